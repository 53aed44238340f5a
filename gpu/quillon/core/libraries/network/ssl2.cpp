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

#define SSL_LOG_CLASS "Lib.Ssl2"
#define SSL_LIBRARY_NAME "libSceSsl"
#define SSL_EXPORTS_INC "core/libraries/network/ssl2_exports.inc"
#include "core/libraries/network/ssl_export_bodies.inc"

} // namespace Libraries::Ssl2
