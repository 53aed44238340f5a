#include "gpu/shim/vtnet/vtnet.h"

#include "core/libraries/network/net.h"
#include "core/libraries/network/netctl.h"
#include "core/loader/symbols_resolver.h"

extern "C" void vtnet_register() {
    auto* symbols = &Core::Loader::g_symbols;
    Libraries::Net::RegisterLib(symbols);
    Libraries::NetCtl::RegisterLib(symbols);
}
