#include "gpu/shim/vtnet/vtnet.h"

#include <cstdio>
#include <filesystem>

#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http2.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/netctl.h"
#include "core/libraries/network/ssl.h"
#include "core/loader/symbols_resolver.h"

extern "C" void vtnet_configure(const char* game_folder, const char* title_id, const char* title,
                                const char* version) {
    Core::Emulator::SetGame(std::filesystem::path(game_folder != nullptr ? game_folder : ""),
                            title_id, title, version);
    const auto& ids = Common::ElfInfo::Instance().npCommIds;
    std::printf("Co-op: %s, NP communication id %s%s\n", title_id != nullptr ? title_id : "?",
                ids.empty() ? "missing" : ids.front().c_str(),
                EmulatorSettingsImpl::IsConnectedToNetwork() ? "; online play on" : "");
    std::fflush(stdout);
}

extern "C" void vtnet_register() {
    auto* symbols = &Core::Loader::g_symbols;
    Libraries::Net::RegisterLib(symbols);
    Libraries::NetCtl::RegisterLib(symbols);
    Libraries::Http::RegisterLib(symbols);
    Libraries::Http2::RegisterLib(symbols);
    // The first SSL library registers before the second: shared NIDs resolve to it.
    Libraries::Ssl::RegisterLib(symbols);
    Libraries::Ssl2::RegisterLib(symbols);
    // The online-service libraries (authentication, common, manager, matchmaking, ...)
    // follow here, in that order, once they are part of the program.
}
