// The first SSL library: the context counter, an empty certificate list, and stubs.

#include <atomic>
#include <cstring>

#include "common/log.h"
#include "core/libraries/network/ssl.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Ssl {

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
    std::memset(certs, 0, sizeof(*certs));
    return 0;
}

#define SSL_EXPORT(name, nid)
#define SSL_STUB(name, nid)                                                                        \
    int name() {                                                                                   \
        LOG_ERROR("Lib.Ssl", "(STUBBED) called");                                                  \
        return 0;                                                                                  \
    }
#define SSL_UNSUPPORTED(name, nid)                                                                 \
    int name() {                                                                                   \
        LOG_ERROR("Lib.Ssl", "(STUBBED) called: no TLS connection stands behind this call");       \
        return ORBIS_SSL_ERROR_NOT_SUPPORTED;                                                      \
    }
#include "core/libraries/network/ssl_exports.inc"
#undef SSL_EXPORT
#undef SSL_STUB
#undef SSL_UNSUPPORTED

std::size_t SslExportCount() {
    std::size_t n = 0;
#define SSL_EXPORT(name, nid) ++n;
#define SSL_STUB SSL_EXPORT
#define SSL_UNSUPPORTED SSL_EXPORT
#include "core/libraries/network/ssl_exports.inc"
#undef SSL_EXPORT
#undef SSL_STUB
#undef SSL_UNSUPPORTED
    return n;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
#define SSL_EXPORT(name, nid)                                                                      \
    sym->AddSymbol(nid, "libSceSsl", "libSceSsl", 0, reinterpret_cast<const void*>(&name));
#define SSL_STUB SSL_EXPORT
#define SSL_UNSUPPORTED SSL_EXPORT
#include "core/libraries/network/ssl_exports.inc"
#undef SSL_EXPORT
#undef SSL_STUB
#undef SSL_UNSUPPORTED
}

} // namespace Libraries::Ssl
