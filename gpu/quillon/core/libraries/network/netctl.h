#pragma once

// The console's network-control library: the online state (VT_ONLINE), the host's address
// facts, NAT information and callback registration.

#include <cstddef>

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::NetCtl {

constexpr s32 ORBIS_NET_CTL_ERROR_CALLBACK_MAX = static_cast<s32>(0x80412103);
constexpr s32 ORBIS_NET_CTL_ERROR_INVALID_ADDR = static_cast<s32>(0x80412107);
constexpr s32 ORBIS_NET_CTL_ERROR_NOT_CONNECTED = static_cast<s32>(0x80412108);
constexpr s32 ORBIS_NET_CTL_ERROR_INVALID_SIZE = static_cast<s32>(0x80412111);

constexpr int ORBIS_NET_CTL_STATE_DISCONNECTED = 0;
constexpr int ORBIS_NET_CTL_STATE_IPOBTAINED = 3;

/// The guest's answer record of sceNetCtlGetInfo (a union; every answer starts at 0).
union OrbisNetCtlInfo {
    u32 device;
    u8 ether_addr[6];
    u32 mtu;
    u32 link;
    u32 ip_config;
    char dhcp_hostname[256];
    char ip_address[16];
    char netmask[16];
    char default_route[16];
    char primary_dns[16];
    char secondary_dns[16];
    u32 http_proxy_config;
    char http_proxy_server[256];
    u16 http_proxy_port;
};

struct OrbisNetCtlNatInfo {
    u32 size;
    int stun_status;
    int nat_type;
    u32 mapped_addr;
};
static_assert(sizeof(OrbisNetCtlNatInfo) == 16);

using OrbisNetCtlCallback = void (*)(int event, void* arg);

class NetCtlInternal {
public:
    /// The slot index 0..7, or 0x80412103 when all eight are taken.
    s32 RegisterCallback(OrbisNetCtlCallback function, void* arg);
    s32 RegisterNpToolkitCallback(OrbisNetCtlCallback function, void* arg);

private:
    struct Slot {
        OrbisNetCtlCallback function;
        void* arg;
    };
    static s32 Take(Slot (&slots)[8], OrbisNetCtlCallback function, void* arg);
    Slot toolkit_slots[8]{};
    Slot callback_slots[8]{};
};

s32 sceNetCtlGetInfo(int code, OrbisNetCtlInfo* info);
s32 sceNetCtlGetNatInfo(OrbisNetCtlNatInfo* info);
s32 sceNetCtlGetResult(int event_type, int* error_code);
s32 sceNetCtlGetState(int* state);
s32 sceNetCtlRegisterCallback(OrbisNetCtlCallback func, void* arg, int* cid);
s32 sceNetCtlRegisterCallbackForNpToolkit(OrbisNetCtlCallback func, void* arg, int* cid);
s32 sceNetCtlCheckCallback();
s32 sceNetCtlCheckCallbackForNpToolkit();

/// Registers the 98 symbols of the six network-control libraries.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

struct NetCtlExport {
    const char* name;
    const char* nid;
    const char* library;
};
const NetCtlExport* NetCtlExports(std::size_t* count);

} // namespace Libraries::NetCtl
