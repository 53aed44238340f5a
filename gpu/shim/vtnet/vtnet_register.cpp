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
#include "core/libraries/np/np_auth.h"
#include "core/libraries/np/np_common.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_matching2/np_matching2.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_party.h"
#include "core/libraries/np/np_score.h"
#include "core/libraries/np/np_signaling.h"
#include "core/libraries/np/np_tus.h"
#include "core/libraries/np/np_web_api/np_web_api.h"
#include "core/libraries/np/np_web_api2/np_web_api2.h"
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
    Libraries::Np::NpAuth::RegisterLib(symbols);
    Libraries::Np::NpCommon::RegisterLib(symbols);
    // Matchmaking attaches to the client of every sign-in, the first one included, so
    // its side of the NP handler is in place before the manager signs the user in.
    Libraries::Np::NpMatching2::InstallHandlerHooks();
    // The manager starts the NP handler: with online play on, start-up waits here for
    // the server probe and the sign-in of the local user.
    Libraries::Np::NpManager::RegisterLib(symbols);
    Libraries::Np::NpMatching2::RegisterLib(symbols);
    Libraries::Np::NpPartner::RegisterLib(symbols);
    Libraries::Np::NpParty::RegisterLib(symbols);
    Libraries::Np::NpScore::RegisterLib(symbols);
    Libraries::Np::NpSignaling::RegisterLib(symbols);
    Libraries::Np::NpTus::RegisterLib(symbols);
    // Places 16 and 17, the web-API libraries, come last.
    Libraries::Np::NpWebApi::RegisterLib(symbols);
    Libraries::Np::NpWebApi2::RegisterLib(symbols);
}
