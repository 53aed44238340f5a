/*
 * Sets and reads the process-wide ElfInfo record. Its getters stop through ASSERT until
 * FillElfInfo or SetGame has set initialized. SetGame also replaces the NP communication ids by
 * reading sce_sys/npbind.dat from the game folder. ParseNpCommIds walks the file's big-endian tag
 * and length records after a fixed header.
 */
#include "common/elf_info.h"

#include <cstdio>

#include "common/assert.h"

namespace Common {

// The view points into the record's string and stays valid only until FillElfInfo or SetGame
// reassigns that field.
std::string_view ElfInfo::GameSerial() const {
    ASSERT(initialized);
    return game_serial;
}

std::string_view ElfInfo::Title() const {
    ASSERT(initialized);
    return title;
}

u32 ElfInfo::GetPSFAttributes() const {
    ASSERT(initialized);
    return psf_attributes;
}

} // namespace Common

namespace Core::Emulator {

namespace {
constexpr std::size_t kNpBindHeaderBytes = 128;
constexpr u16 kNpCommIdTag = 0x0010;
} // namespace

void FillElfInfo(const char* title_id, const char* title, u32 sdk_version, u32 psf_attributes) {
    auto& info = Common::ElfInfo::Instance();
    info.initialized = true;
    // A null title id gives "UNKNOWN" here but an empty serial in SetGame.
    info.game_serial = title_id ? title_id : "UNKNOWN";
    info.title = title ? title : "";
    info.raw_firmware_ver = sdk_version;
    info.psf_attributes = psf_attributes;
}

void SetGame(const std::filesystem::path& game_folder, const char* title_id, const char* title,
             const char* app_ver) {
    auto& info = Common::ElfInfo::Instance();
    info.game_serial = title_id ? title_id : "";
    info.title = title ? title : "";
    info.app_ver = app_ver ? app_ver : "";
    info.game_folder = game_folder;
    info.initialized = true;
    // A missing or unopenable file yields an empty list, which clears any earlier ids.
    info.npCommIds = ReadNpCommIds(game_folder / "sce_sys" / "npbind.dat");
}

std::vector<std::string> ParseNpCommIds(std::span<const u8> data) {
    std::vector<std::string> ids;
    std::size_t at = kNpBindHeaderBytes;
    // The first test stops the subtraction from wrapping when the data is shorter than the header.
    // With 100 bytes, at is 128, so the loop is skipped and the result is empty.
    while (at <= data.size() && data.size() - at >= 4) {
        const u16 tag = static_cast<u16>((data[at] << 8) | data[at + 1]);
        const std::size_t length = static_cast<std::size_t>((data[at + 2] << 8) | data[at + 3]);
        at += 4;
        // When a declared length runs past the end, parsing stops and the ids already found are
        // kept.
        if (length > data.size() - at) {
            break;
        }
        if (length != 0 && tag == kNpCommIdTag) {
            std::size_t n = 0;
            // An id ends at the first zero byte or at length, whichever comes first.
            while (n < length && data[at + n] != 0) {
                ++n;
            }
            ids.emplace_back(reinterpret_cast<const char*>(data.data() + at), n);
        }
        at += length;
    }
    return ids;
}

std::vector<std::string> ReadNpCommIds(const std::filesystem::path& path) {
    // fread returns 0 on both end of file and error, so a read error simply ends the loop and the
    // bytes read so far are parsed.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return {};
    }
    std::vector<u8> data;
    u8 buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        data.insert(data.end(), buffer, buffer + n);
    }
    std::fclose(f);
    return ParseNpCommIds(data);
}

} // namespace Core::Emulator
