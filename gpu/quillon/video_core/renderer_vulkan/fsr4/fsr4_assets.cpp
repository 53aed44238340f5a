/*
 * Locates, reads and checks FSR 4 asset files. Resolve picks a folder from an environment variable
 * or a default name and anchors a relative folder at ExecutableDirectory. Read loads a
 * size-bounded file from that Source, hashes it with Sha256 and compares the result with the
 * digest ManifestDigest finds in kManifest under the default folder's name. The Source's own flag
 * decides whether a differing file is rejected or accepted with one printed warning per Source.
 * ValidateSpirv runs the SPIRV-Tools validator for the Vulkan 1.3 environment over a loaded
 * module.
 */
#include "video_core/renderer_vulkan/fsr4/fsr4_assets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <openssl/evp.h>
#include <spirv-tools/libspirv.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "video_core/renderer_vulkan/fsr4/fsr4_manifest.h"

namespace Fsr4Assets {

namespace {

// On Windows a drive letter ("C:...") or a leading slash or backslash counts as absolute;
// elsewhere only a leading '/'. An empty path is relative.
bool IsAbsolute(const std::string& path) {
#ifdef _WIN32
    return (path.size() > 1 && path[1] == ':') ||
           (!path.empty() && (path[0] == '\\' || path[0] == '/'));
#else
    return !path.empty() && path[0] == '/';
#endif
}

} // namespace

std::string ExecutableDirectory() {
#ifdef _WIN32
    wchar_t buffer[4096];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
    // A result of 0 is failure, and 4096 means the path may have been cut short, so both give an
    // empty string.
    if (n == 0 || n >= 4096) {
        return {};
    }
    char utf8[4096 * 3];
    const int m = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), utf8, sizeof(utf8),
                                      nullptr, nullptr);
    // A failed conversion (m of 0) leaves path empty, so no separator is found below and the
    // result is empty.
    std::string path{utf8, static_cast<size_t>(m > 0 ? m : 0)};
    const size_t slash = path.find_last_of("\\/");
#else
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return {};
    }
    std::string path{buffer, static_cast<size_t>(n)};
    const size_t slash = path.find_last_of('/');
#endif
    // Drops the file name: /opt/app/bin/emu gives /opt/app/bin. A path with no separator gives an
    // empty string.
    return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

// manifest keeps default_folder even when the variable names another folder, so every set is
// checked against the default set's digests. own is true only when the variable is unset or empty.
// Example: a value of "assets/" is trimmed to "assets" and becomes <exe dir>/assets. The trimming
// loop keeps at least one character, so a bare "/" survives.
Source Resolve(const char* env_name, const char* default_folder) {
    Source s;
    s.manifest = default_folder;
    const char* named = env_name != nullptr ? std::getenv(env_name) : nullptr;
    std::string folder =
        named != nullptr && named[0] != '\0' ? std::string{named} : std::string{default_folder};
    s.own = named == nullptr || named[0] == '\0';
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) {
        folder.pop_back();
    }
    s.folder = IsAbsolute(folder) ? folder : ExecutableDirectory() + "/" + folder;
    return s;
}

std::string Sha256(const uint8_t* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success; on failure the empty result can never equal a manifest
    // digest.
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: the byte 0xA7 becomes "a7".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// Linear search over the compiled manifest; a null result is treated by Read as a difference.
const char* ManifestDigest(const std::string& path) {
    for (const ManifestEntry& e : kManifest) {
        if (path == e.path) {
            return e.sha256;
        }
    }
    return nullptr;
}

Load Read(Source& source, const std::string& relative, size_t limit, std::vector<uint8_t>& out) {
    out.clear();
    // std::ios::ate opens at the end, so tellg gives the file size without reading the data.
    std::ifstream f{source.folder + "/" + relative, std::ios::binary | std::ios::ate};
    if (!f) {
        return Load::Missing;
    }
    const std::streamoff size = f.tellg();
    // A file over the limit is reported as Missing, not Mismatch, and none of it is read.
    if (size < 0 || static_cast<uint64_t>(size) > limit) {
        return Load::Missing;
    }
    out.resize(static_cast<size_t>(size));
    f.seekg(0);
    if (size > 0 && !f.read(reinterpret_cast<char*>(out.data()), size)) {
        out.clear();
        return Load::Missing;
    }
    // The key uses the manifest folder name rather than source.folder, so "fsr4_shaders/rcas.spv"
    // is looked up whichever folder was resolved.
    const char* expected = ManifestDigest(source.manifest + "/" + relative);
    const bool matches = expected != nullptr && Sha256(out.data(), out.size()) == expected;
    if (matches) {
        return Load::Ok;
    }
    // Only the build's own set rejects a difference; out is cleared so the caller cannot use the
    // bytes.
    if (source.own) {
        out.clear();
        return Load::Mismatch;
    }
    // warned lives in the Source, which is why source is not const: the message prints once per
    // Source, not once per file.
    if (!source.warned) {
        source.warned = true;
        std::printf("Upscaler: FSR 4 assets in %s differ from this build's own set; using them\n",
                    source.folder.c_str());
        std::fflush(stdout);
    }
    return Load::Ok;
}

bool ValidateSpirv(const uint32_t* words, size_t bytes, std::string* message) {
    // The validator needs whole 32-bit words; a byte count that is not a multiple of 4 is rejected
    // before it runs.
    if (words == nullptr || bytes == 0 || bytes % 4 != 0) {
        if (message != nullptr) {
            *message = "not a whole number of words";
        }
        return false;
    }
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_3);
    spv_diagnostic diagnostic = nullptr;
    spv_const_binary_t binary{words, bytes / 4};
    const spv_result_t r = spvValidate(context, &binary, &diagnostic);
    // diagnostic may stay null on failure, so the fallback text is used then.
    if (r != SPV_SUCCESS && message != nullptr) {
        *message = diagnostic != nullptr && diagnostic->error != nullptr ? diagnostic->error
                                                                         : "invalid module";
    }
    spvDiagnosticDestroy(diagnostic);
    spvContextDestroy(context);
    return r == SPV_SUCCESS;
}

} // namespace Fsr4Assets
