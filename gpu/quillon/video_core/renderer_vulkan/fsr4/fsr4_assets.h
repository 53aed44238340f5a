#pragma once

// Where the FSR 4 assets come from and how they are checked before use. Folders resolve next to
// the executable (an absolute folder named by the environment stays as it is; a relative one is
// taken below the executable's folder), never the working directory. The build's own set must
// match the SHA-256 manifest compiled in; a set named by the environment may differ (one warning).
// Reads are bounded. Every module must pass the SPIR-V validator (Vulkan 1.3) before any GPU
// object is made from it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Fsr4Assets {

/// The hint that follows a missing file.
inline constexpr const char* kMissingHint = "(build the fsr4_assets target)";

struct Source {
    std::string folder;   ///< absolute, without a trailing separator
    std::string manifest; ///< the manifest's folder name ("fsr4_shaders" or "fsr4_411")
    bool own = true;      ///< the build's own set: every file must match the manifest
    bool warned = false;  ///< the one warning about a differing set was printed
};

/// The executable's folder (empty when it cannot be found).
std::string ExecutableDirectory();

/// The source for an asset set: the folder named by `env_name` when set and not empty (relative
/// to the executable's folder unless absolute), else `default_folder` next to the executable.
Source Resolve(const char* env_name, const char* default_folder);

enum class Load {
    Ok,
    Missing,  ///< absent, unreadable, or larger than the limit
    Mismatch, ///< the build's own set, and the file differs from the manifest
};

/// Reads `relative` below the source's folder, at most `limit` bytes; checks it against the
/// manifest (own set: must match; other sets: the first difference prints one warning).
Load Read(Source& source, const std::string& relative, size_t limit, std::vector<uint8_t>& out);

/// The SHA-256 of the data as 64 lowercase hex digits.
std::string Sha256(const uint8_t* data, size_t size);

/// The manifest's digest of a path (folder/relative), or null when the build wrote no such file.
const char* ManifestDigest(const std::string& path);

/// SPIR-V validation for Vulkan 1.3; false with the validator's message.
bool ValidateSpirv(const uint32_t* words, size_t bytes, std::string* message);

} // namespace Fsr4Assets
