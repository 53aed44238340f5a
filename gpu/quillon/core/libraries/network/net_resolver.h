#pragma once

// Guest resolvers: a lookup runs at once (synchronous start) or later, inside the guest
// epoll wait that has the resolver queued (asynchronous start).

#include <mutex>
#include <string>

#include "common/types.h"
#include "core/libraries/network/net_util.h"

namespace Libraries::Net {

struct OrbisNetResolverAddr {
    u8 addr[16]; // IPv4 in the first four bytes
    u32 family;
    u8 reserved[12];
};
static_assert(sizeof(OrbisNetResolverAddr) == 32);

struct OrbisNetResolverInfo {
    OrbisNetResolverAddr records[10];
    u32 records_num;
    u32 recordsv4_num;
};
static_assert(sizeof(OrbisNetResolverInfo) == 0x148);

/// Writes one IPv4 record and the counts 1 and 1.
void FillResolverInfo(OrbisNetResolverInfo* info, OrbisNetInAddr address);

class Resolver {
public:
    explicit Resolver(const char* name_) : name(name_ != nullptr ? name_ : "") {}

    /// Sets up the deferred lookup of `hostname` into `addr`; 0x804101DD (net error 221)
    /// when one was set up before.
    s32 ResolveAsync(const char* hostname, OrbisNetInAddr* addr, int timeout, int retry, int flags);
    /// The same for the many-records form: the result goes to `info`.
    s32 ResolveAsyncRecords(const char* hostname, OrbisNetResolverInfo* info, int timeout,
                            int retry, int flags);
    /// Runs the set-up lookup and stores its outcome.
    void Resolve();

    s32 Error() {
        std::lock_guard guard(lock);
        return resolution_error;
    }
    void SetError(s32 error) {
        std::lock_guard guard(lock);
        resolution_error = error;
    }

    std::string name;

private:
    s32 SetUp(const char* hostname, OrbisNetInAddr* addr, OrbisNetResolverInfo* info);

    std::mutex lock;
    s32 resolution_error = 0;
    const char* hostname = nullptr;
    OrbisNetInAddr* result = nullptr;
    OrbisNetResolverInfo* info = nullptr;
    bool async_set_up = false;
};

} // namespace Libraries::Net
