// Reads arbitrary bytes as an ini file, looks keys up, edits and renders it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/core/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kv8l::IniFile ini;
    ini.Parse(text);
    for (const auto& [key, value] : ini.values) {
        (void)ini.GetInt(key, 7);
        if (ini.Get(key, "") != value)
            std::abort();
    }
    kv8l::LauncherSettings settings;
    settings.Load(ini);
    settings.Store(ini);
    if (ini.Get("page", "") != std::to_string(settings.page))
        std::abort();
    const std::string rendered = ini.Render(kv8l::kLauncherIniHeader);
    kv8l::IniFile again;
    again.Parse(rendered);
    // Every key that Store wrote reads back with the same value.
    for (const char* key : {"game_dir", "python", "dll_dir", "extra_env", "physics120", "page"}) {
        if (again.Get(key, "?") != ini.Get(key, "!"))
            std::abort();
    }
    return 0;
}
