// The second SSL library: its own context counter, a placeholder certificate list and
// stubs. Most of its NIDs are registered by the first library too and resolve there.

#include <atomic>
#include <cstring>

#include "common/log.h"
#include "core/libraries/network/ssl.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Ssl2 {

using Libraries::Ssl::ORBIS_SSL_ERROR_INVALID_VALUE;
using Libraries::Ssl::ORBIS_SSL_ERROR_NOT_SUPPORTED;
using Libraries::Ssl::OrbisSslData;

int sceSslInit(u64 poolSize) {
    LOG_ERROR("Lib.Ssl2", "(DUMMY) called poolSize = {}", poolSize);
    static std::atomic<int> id{0};
    return ++id;
}

int sceSslGetCaCerts(int sslCtxId, OrbisSslCaCerts* certs) {
    LOG_ERROR("Lib.Ssl2", "(DUMMY) called");
    if (certs == nullptr) {
        return ORBIS_SSL_ERROR_INVALID_VALUE;
    }
    char* text = new char[6];
    std::memcpy(text, "dummy", 6);
    certs->certData = new OrbisSslData[1]{{text, 6}};
    certs->certDataNum = 1;
    certs->pool = nullptr;
    return 0;
}

int sceSslFreeCaCerts(int sslCtxId, OrbisSslCaCerts* certs) {
    LOG_ERROR("Lib.Ssl2", "(DUMMY) called");
    if (certs == nullptr) {
        return ORBIS_SSL_ERROR_INVALID_VALUE;
    }
    if (certs->certData == nullptr) {
        return 0;
    }
    for (u64 i = 0; i < certs->certDataNum; ++i) {
        delete[] certs->certData[i].ptr;
    }
    delete[] certs->certData;
    return 0;
}

#define SSL_EXPORT(name, nid)
#define SSL_STUB(name, nid)                                                                        \
    int name() {                                                                                   \
        LOG_ERROR("Lib.Ssl2", "(STUBBED) called");                                                 \
        return 0;                                                                                  \
    }
#define SSL_UNSUPPORTED(name, nid)                                                                 \
    int name() {                                                                                   \
        LOG_ERROR("Lib.Ssl2", "(STUBBED) called: no TLS connection stands behind this call");      \
        return ORBIS_SSL_ERROR_NOT_SUPPORTED;                                                      \
    }
#include "core/libraries/network/ssl2_exports.inc"
#undef SSL_EXPORT
#undef SSL_STUB
#undef SSL_UNSUPPORTED

std::size_t SslExportCount() {
    std::size_t n = 0;
#define SSL_EXPORT(name, nid) ++n;
#define SSL_STUB SSL_EXPORT
#define SSL_UNSUPPORTED SSL_EXPORT
#include "core/libraries/network/ssl2_exports.inc"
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
#include "core/libraries/network/ssl2_exports.inc"
#undef SSL_EXPORT
#undef SSL_STUB
#undef SSL_UNSUPPORTED
}

} // namespace Libraries::Ssl2
