/*
 * Runs guest resolver lookups: a start call records the request once, and Resolve later does the
 * host lookup outside the lock, writes the address or record, and stores the outcome as the
 * resolver's error.
 */
#include <cstring>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/network/net_error.h"
#include "core/libraries/network/net_resolver.h"

namespace Libraries::Net {

void FillResolverInfo(OrbisNetResolverInfo* info, OrbisNetInAddr address) {
    // Only the first of the ten records is cleared and written; the other nine keep whatever the
    // guest left there.
    std::memset(&info->records[0], 0, sizeof(info->records[0]));
    std::memcpy(info->records[0].addr, &address, sizeof(address));
    info->records[0].family = 2;
    info->records_num = 1;
    info->recordsv4_num = 1;
}

s32 Resolver::SetUp(const char* hostname_, OrbisNetInAddr* addr, OrbisNetResolverInfo* info_) {
    std::lock_guard guard(lock);
    if (async_set_up) {
        return NetError(ORBIS_NET_ERESOLVER_EBUSY);
    }
    // Only the pointer is kept, so the guest's string must stay alive until Resolve runs.
    hostname = hostname_;
    result = addr;
    info = info_;
    async_set_up = true;
    return 0;
}

s32 Resolver::ResolveAsync(const char* hostname_, OrbisNetInAddr* addr, int, int, int) {
    return SetUp(hostname_, addr, nullptr);
}

s32 Resolver::ResolveAsyncRecords(const char* hostname_, OrbisNetResolverInfo* info_, int, int,
                                  int) {
    return SetUp(hostname_, nullptr, info_);
}

void Resolver::Resolve() {
    // When offline, the error is set even if no lookup was set up.
    if (!EmulatorSettingsImpl::IsConnectedToNetwork()) {
        SetError(ORBIS_NET_ERROR_RESOLVER_ENOTONLINE);
        return;
    }
    const char* name_to_look_up;
    OrbisNetInAddr* target;
    OrbisNetResolverInfo* records;
    {
        std::lock_guard guard(lock);
        if (!async_set_up) {
            LOG_ERROR("Lib.Net", "async resolution has not been set-up");
            return;
        }
        name_to_look_up = hostname;
        target = result;
        records = info;
    }
    // The lookup works on copies taken under the lock, so Error and SetError are not blocked while
    // it runs.
    OrbisNetInAddr address = 0;
    const int r = Common::Singleton<NetUtil::NetUtilInternal>::Instance()->ResolveHostname(
        name_to_look_up, &address);
    if (r == 0) {
        if (target != nullptr) {
            *target = address;
        }
        if (records != nullptr) {
            FillResolverInfo(records, address);
        }
    }
    // For example, r = 205 stores 0x804101CD; the thread's net error cell is left untouched.
    SetError(r == 0 ? 0 : NetErrorCode(r));
}

} // namespace Libraries::Net
