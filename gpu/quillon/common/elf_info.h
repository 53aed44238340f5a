#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/singleton.h"
#include "common/types.h"

namespace Common {

/// The process-wide game information (title, serial, version, attributes,
/// SDK version, game folder, NP communication ids).
class ElfInfo {
public:
    /// The process-wide record (the same object as Singleton<ElfInfo>).
    static ElfInfo& Instance() {
        return *Singleton<ElfInfo>::Instance();
    }

    /// The title id (e.g. "KVXX00001"). Stops through the assertion when the
    /// title information was never set.
    std::string_view GameSerial() const;
    /// The title. Same requirement.
    std::string_view Title() const;
    /// The parameter file's attribute word. Same requirement.
    u32 GetPSFAttributes() const;

    bool initialized = false;
    std::string game_serial;
    std::string title;
    std::string app_ver;
    u32 raw_firmware_ver = 0; // the SDK version the game was built with
    u32 psf_attributes = 0;
    std::filesystem::path game_folder;
    std::vector<std::string> npCommIds;
};

} // namespace Common

namespace Core::Emulator {

/// Fills the record from the start-up facts: serial = title id ("UNKNOWN"
/// when null), title (empty when null), SDK version and attributes.
void FillElfInfo(const char* title_id, const char* title, u32 sdk_version, u32 psf_attributes);

/// Sets serial, title and version (empty when null) and the game folder, and
/// replaces the NP communication ids with those of sce_sys/npbind.dat.
void SetGame(const std::filesystem::path& game_folder, const char* title_id, const char* title,
             const char* app_ver);

/// The NP communication ids of an npbind.dat file (empty when missing).
std::vector<std::string> ReadNpCommIds(const std::filesystem::path& path);

/// The same from the file's bytes: a 128-byte header, then big-endian
/// {tag u16, length u16, data} records; tag 0x0010 carries an id.
std::vector<std::string> ParseNpCommIds(std::span<const u8> data);

} // namespace Core::Emulator
