#pragma once

// The console's SSL libraries: two registrations under "libSceSsl". No TLS stands behind
// them (the HTTP library's requests use their own client); the exports are stubs apart
// from the context counter and the certificate lists.

#include <cstddef>

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Ssl {

constexpr s32 ORBIS_SSL_ERROR_INVALID_VALUE = static_cast<s32>(0x8095F007);
/// Returned by the connection and transfer calls, which cannot do their work here.
constexpr s32 ORBIS_SSL_ERROR_NOT_SUPPORTED = static_cast<s32>(0x8095F02D);

struct OrbisSslData {
    char* ptr;
    u64 size;
};

struct OrbisSslCaCerts {
    OrbisSslData* certData;
    u64 certDataNum;
    void* pool;
};
static_assert(sizeof(OrbisSslCaCerts) == 24);

int sceSslInit(u64 poolSize);
int sceSslGetCaCerts(int sslCtxId, OrbisSslCaCerts* certs);

void RegisterLib(Core::Loader::SymbolsResolver* sym);
std::size_t SslExportCount();

} // namespace Libraries::Ssl

namespace Libraries::Ssl2 {

using Libraries::Ssl::OrbisSslCaCerts;

int sceSslInit(u64 poolSize);
int sceSslGetCaCerts(int sslCtxId, OrbisSslCaCerts* certs);
int sceSslFreeCaCerts(int sslCtxId, OrbisSslCaCerts* certs);

void RegisterLib(Core::Loader::SymbolsResolver* sym);
std::size_t SslExportCount();

} // namespace Libraries::Ssl2
