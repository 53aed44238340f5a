#include "gpu/shim/vtnet/vtnet.h"

#include "core/libraries/network/http.h"
#include "core/libraries/network/http2.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/netctl.h"
#include "core/libraries/network/ssl.h"
#include "core/loader/symbols_resolver.h"

extern "C" void vtnet_register() {
    auto* symbols = &Core::Loader::g_symbols;
    Libraries::Net::RegisterLib(symbols);
    Libraries::NetCtl::RegisterLib(symbols);
    Libraries::Http::RegisterLib(symbols);
    Libraries::Http2::RegisterLib(symbols);
    // The first SSL library registers before the second: shared NIDs resolve to it.
    Libraries::Ssl::RegisterLib(symbols);
    Libraries::Ssl2::RegisterLib(symbols);
}
