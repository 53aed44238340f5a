// The network-control library: online state, address facts, NAT information and callback
// slots (callbacks are registered but never called).

#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include <arpa/inet.h>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/netctl.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::NetCtl {

namespace {
// One object holds both slot arrays; g_slot_lock guards both of them.
NetCtlInternal g_netctl;
std::mutex g_slot_lock;

// The address facts are shared with the rest of the process through one singleton.
NetUtil::NetUtilInternal& Facts() {
    return *Common::Singleton<NetUtil::NetUtilInternal>::Instance();
}

// At most 16 bytes of the text; the rest of the 16 zero-filled.
void Write16(void* out, const std::string& text) {
    char field[16] = {};
    std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), sizeof(field)));
    std::memcpy(out, field, sizeof(field));
}
} // namespace

// The first slot with a null function is taken. Example: with slots 0 and 1 used, this returns 2;
// when all eight are used, it returns the error constant, which is negative as s32.
s32 NetCtlInternal::Take(Slot (&slots)[8], OrbisNetCtlCallback function, void* arg) {
    std::lock_guard guard(g_slot_lock);
    for (s32 i = 0; i < 8; ++i) {
        if (slots[i].function == nullptr) {
            slots[i] = Slot{function, arg};
            return i;
        }
    }
    return ORBIS_NET_CTL_ERROR_CALLBACK_MAX;
}

s32 NetCtlInternal::RegisterCallback(OrbisNetCtlCallback function, void* arg) {
    return Take(callback_slots, function, arg);
}

s32 NetCtlInternal::RegisterNpToolkitCallback(OrbisNetCtlCallback function, void* arg) {
    return Take(toolkit_slots, function, arg);
}

s32 sceNetCtlGetInfo(int code, OrbisNetCtlInfo* info) {
    LOG_DEBUG("Lib.NetCtl", "code = {}", code);
    // The connection check comes before the null check, so a disconnected host reports
    // NOT_CONNECTED even for a null info.
    if (!EmulatorSettingsImpl::IsConnectedToNetwork()) {
        return ORBIS_NET_CTL_ERROR_NOT_CONNECTED;
    }
    if (info == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    // Each code writes one member of the union; an unknown code only logs, still returns 0, and
    // leaves info unchanged.
    switch (code) {
    case 1:
        info->device = 0;
        break;
    case 2: {
        // The retrieval result is ignored; on failure the MAC already stored is copied, all zeros
        // before any success.
        Facts().RetrieveEthernetAddr();
        const auto mac = Facts().GetEthernetAddr();
        std::memcpy(info->ether_addr, mac.data(), mac.size());
        break;
    }
    case 3:
        info->mtu = 1500;
        break;
    case 4:
        info->link = 1;
        break;
    case 11:
        info->ip_config = 1;
        LOG_DEBUG("Lib.NetCtl", "ip config: {}", info->ip_config);
        break;
    case 12:
        LOG_DEBUG("Lib.NetCtl", "dhcp hostname: none");
        break;
    case 14: {
        // The loopback text is written first so that a failed retrieval leaves it in place.
        std::strcpy(info->ip_address, "127.0.0.1");
        if (Facts().RetrieveIp()) {
            Write16(info->ip_address, Facts().GetIp());
        } else {
            LOG_WARNING("Lib.NetCtl", "local ip: failed to retrieve");
        }
        break;
    }
    case 15:
        // On failure the field keeps whatever bytes the caller passed in.
        if (Facts().RetrieveNetmask()) {
            const std::string text = Facts().GetNetmask();
            Write16(info->netmask, text);
            LOG_DEBUG("Lib.NetCtl", "netmask: {}", text);
        } else {
            LOG_WARNING("Lib.NetCtl", "netmask: failed to retrieve");
        }
        break;
    case 16:
        if (Facts().RetrieveDefaultGateway()) {
            const std::string text = Facts().GetDefaultGateway();
            Write16(info->default_route, text);
            LOG_DEBUG("Lib.NetCtl", "default gateway: {}", text);
        } else {
            LOG_WARNING("Lib.NetCtl", "default gateway: failed to retrieve");
        }
        break;
    case 17:
        // Both DNS answers name the same resolver, whose text fits the 16-byte field.
        std::strcpy(info->primary_dns, NetUtil::kPublicResolverAddress);
        LOG_DEBUG("Lib.NetCtl", "http primary dns: {}", info->primary_dns);
        break;
    case 18:
        std::strcpy(info->secondary_dns, NetUtil::kPublicResolverAddress);
        LOG_DEBUG("Lib.NetCtl", "http secondary dns: {}", info->secondary_dns);
        break;
    case 19:
        info->http_proxy_config = 0;
        LOG_DEBUG("Lib.NetCtl", "http proxy config: {}", info->http_proxy_config);
        break;
    case 20:
        info->http_proxy_server[0] = '\0';
        LOG_DEBUG("Lib.NetCtl", "http proxy server: none");
        break;
    case 21:
        info->http_proxy_port = 0;
        LOG_DEBUG("Lib.NetCtl", "http proxy config: {}", info->http_proxy_port);
        break;
    default:
        LOG_ERROR("Lib.NetCtl", "{} unsupported code", code);
        break;
    }
    return 0;
}

s32 sceNetCtlGetNatInfo(OrbisNetCtlNatInfo* info) {
    if (info == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    // The caller must set size to 16, the size of the record.
    if (info->size != sizeof(OrbisNetCtlNatInfo)) {
        return ORBIS_NET_CTL_ERROR_INVALID_SIZE;
    }
    info->nat_type = Facts().GetNatType();
    const u32 external = Facts().GetExternalIp();
    if (external != 0) {
        info->stun_status = 1;
        info->mapped_addr = external;
    } else {
        info->stun_status = 0;
        info->mapped_addr = htonl(INADDR_LOOPBACK);
        if (Facts().RetrieveIp()) {
            in_addr local{};
            if (inet_pton(AF_INET, Facts().GetIp().c_str(), &local) == 1) {
                info->mapped_addr = local.s_addr;
            }
        }
    }
    LOG_DEBUG("Lib.NetCtl", "stun_status={} nat_type={} mapped_addr={:#x}", info->stun_status,
              info->nat_type, info->mapped_addr);
    return 0;
}

s32 sceNetCtlGetResult(int event_type, int* error_code) {
    if (error_code == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    LOG_DEBUG("Lib.NetCtl", "(STUBBED) called eventType = {} ", event_type);
    *error_code = 0;
    return 0;
}

s32 sceNetCtlGetState(int* state) {
    const bool connected = EmulatorSettingsImpl::IsConnectedToNetwork();
    LOG_DEBUG("Lib.NetCtl", "connected = {}", connected);
    // The setting is read and logged before the null check.
    if (state == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    *state = connected ? ORBIS_NET_CTL_STATE_IPOBTAINED : ORBIS_NET_CTL_STATE_DISCONNECTED;
    return 0;
}

s32 sceNetCtlRegisterCallback(OrbisNetCtlCallback func, void* arg, int* cid) {
    if (func == nullptr || cid == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    // On success cid gets the slot index 0..7; a full table returns its error unchanged and leaves
    // cid untouched.
    const s32 r = g_netctl.RegisterCallback(func, arg);
    if (r < 0) {
        return r;
    }
    *cid = r;
    return 0;
}

s32 sceNetCtlRegisterCallbackForNpToolkit(OrbisNetCtlCallback func, void* arg, int* cid) {
    if (func == nullptr || cid == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    // The toolkit callbacks use their own array of eight, so they do not compete with ordinary
    // registrations.
    const s32 r = g_netctl.RegisterNpToolkitCallback(func, arg);
    if (r < 0) {
        return r;
    }
    *cid = r;
    return 0;
}

#define NETCTL_EXPORT(name, nid, library)
#define NETCTL_ALIAS(name, nid, library)
// The first inclusion of the list defines a function only for stub entries: it logs and returns 0.
// EXPORT and ALIAS entries expand to nothing because those functions are written out above.
#define NETCTL_STUB(name, nid, library)                                                            \
    s32 name() {                                                                                   \
        LOG_ERROR("Lib.NetCtl", "(STUBBED) called");                                               \
        return 0;                                                                                  \
    }
#define NETCTL_STUB_DEBUG(name, nid, library)                                                      \
    s32 name() {                                                                                   \
        LOG_DEBUG("Lib.NetCtl", "(STUBBED) called");                                               \
        return 0;                                                                                  \
    }
#include "core/libraries/network/netctl_exports.inc"
#undef NETCTL_EXPORT
#undef NETCTL_ALIAS
#undef NETCTL_STUB
#undef NETCTL_STUB_DEBUG

namespace {
// The second inclusion turns every entry, of every kind, into a name, nid and library row.
#define NETCTL_EXPORT(name, nid, library) {#name, nid, library},
#define NETCTL_ALIAS NETCTL_EXPORT
#define NETCTL_STUB NETCTL_EXPORT
#define NETCTL_STUB_DEBUG NETCTL_EXPORT
constexpr NetCtlExport kExports[] = {
#include "core/libraries/network/netctl_exports.inc"
};
#undef NETCTL_EXPORT
#undef NETCTL_ALIAS
#undef NETCTL_STUB
#undef NETCTL_STUB_DEBUG
} // namespace

const NetCtlExport* NetCtlExports(std::size_t* count) {
    *count = std::size(kExports);
    return kExports;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
// The third inclusion registers the address of each entry's function under its nid and library,
// with the module name libSceNetCtl.
#define NETCTL_EXPORT(name, nid, library)                                                          \
    sym->AddSymbol(nid, library, "libSceNetCtl", 0, reinterpret_cast<const void*>(&name));
#define NETCTL_ALIAS NETCTL_EXPORT
#define NETCTL_STUB NETCTL_EXPORT
#define NETCTL_STUB_DEBUG NETCTL_EXPORT
#include "core/libraries/network/netctl_exports.inc"
#undef NETCTL_EXPORT
#undef NETCTL_ALIAS
#undef NETCTL_STUB
#undef NETCTL_STUB_DEBUG
}

} // namespace Libraries::NetCtl
