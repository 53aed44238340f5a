// The first SSL library: the context counter, an empty certificate list, and stubs.

#include <atomic>
#include <cstring>

#include "common/log.h"
#include "core/libraries/network/ssl.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Ssl {

// The counter is static and atomic and is shared by every call, so concurrent callers still get
// distinct ids. The first call returns 1, the next returns 2, and the pool size is never used.
int sceSslInit(u64 poolSize) {
    LOG_ERROR("Lib.Ssl", "(DUMMY) called poolSize = {}", poolSize);
    static std::atomic<int> id{0};
    return ++id;
}

int sceSslGetCaCerts(int sslCtxId, OrbisSslCaCerts* certs) {
    LOG_ERROR("Lib.Ssl", "(STUBBED) called");
    if (certs == nullptr) {
        return ORBIS_SSL_ERROR_INVALID_VALUE;
    }
    // Zeroing leaves certData null and certDataNum 0, which is an empty list. Nothing is allocated
    // here, so the caller has nothing to free.
    std::memset(certs, 0, sizeof(*certs));
    return 0;
}

#define SSL_LOG_CLASS "Lib.Ssl"
#define SSL_LIBRARY_NAME "libSceSsl"
#define SSL_EXPORTS_INC "core/libraries/network/ssl_exports.inc"
#include "core/libraries/network/ssl_export_bodies.inc"

} // namespace Libraries::Ssl
