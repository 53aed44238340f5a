/*
 * Downloads one file with the cpp-httplib client and checks it with OpenSSL's SHA-256.
 * DownloadFile splits the address and refuses a request without a valid pinned digest before
 * touching the network. It then streams the body into a ".part" file while hashing it, and only
 * after the transfer picks one outcome: a rename over the destination on a size and digest match,
 * otherwise an error text and removal of the .part file. FileSha256 hashes a file already on disk
 * with the same digest helpers.
 */
#include "launcher/core/download.h"

#include <cstdio>
#include <memory>

#include <httplib.h>
#include <openssl/evp.h>

namespace kv8l {

namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const {
        EVP_MD_CTX_free(ctx);
    }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest NewSha256() {
    // An allocation or init failure yields a null context, which both callers treat as failure.
    Digest ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ctx.reset();
    }
    return ctx;
}

// Ends the digest and writes it as lower-case hex, two digits per byte with the high nibble first;
// empty when OpenSSL fails. It finalises ctx, so each context may be finished only once.
std::string Finish(EVP_MD_CTX* ctx) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, hash, &length) != 1) {
        return {};
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[hash[i] >> 4];
        text += kHex[hash[i] & 15];
    }
    return text;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f)
            std::fclose(f);
    }
};

// "https://host:port" and "/path?query" of an address; false when it is not
// an http or https address.
bool SplitUrl(const std::string& url, std::string& origin, std::string& path) {
    std::size_t start;
    if (url.rfind("https://", 0) == 0) {
        start = 8;
    } else if (url.rfind("http://", 0) == 0) {
        start = 7;
    } else {
        return false;
    }
    const std::size_t slash = url.find('/', start);
    // An address with nothing between the scheme and the first slash has no host. Without any
    // slash the whole address is the origin and the path is "/".
    if (slash == start)
        return false;
    origin = url.substr(0, slash);
    path = slash == std::string::npos ? "/" : url.substr(slash);
    return true;
}

} // namespace

std::string FileSha256(const fs::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    Digest ctx = NewSha256();
    if (!file || !ctx)
        return {};
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
        EVP_DigestUpdate(ctx.get(), buffer, n);
    }
    // A read error stops fread just as the end of the file does, so ferror tells them apart and a
    // partly read file gives no digest.
    if (std::ferror(file.get()))
        return {};
    return Finish(ctx.get());
}

bool DownloadFile(const DownloadRequest& request,
                  const std::function<void(std::uint64_t)>& progress,
                  const std::atomic<bool>* cancel, std::string& error) {
    std::string origin, path;
    if (!SplitUrl(request.url, origin, path)) {
        error = "not a web address: " + request.url;
        return false;
    }
    // Checked before any file or connection is made; lower-casing lets a pinned digest in upper
    // case match Finish's lower-case text.
    std::string expected = Lower(request.sha256);
    if (expected.size() != 64 ||
        expected.find_first_not_of("0123456789abcdef") != std::string::npos) {
        error = "no valid SHA-256 digest is pinned for " + PathText(request.destination.filename());
        return false;
    }
    std::error_code ec;
    fs::create_directories(request.destination.parent_path(), ec);
    fs::path part = request.destination;
    part += ".part";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "wb"));
    Digest ctx = NewSha256();
    if (!file || !ctx) {
        error = "cannot write " + PathText(part);
        return false;
    }

    std::uint64_t received = 0;
    bool tooLong = false, writeFailed = false, cancelled = false, answered = false;
    int status = 0;
    httplib::Error libraryError = httplib::Error::Success;
    // What the client library threw. It may throw while it reads an address, the
    // first one or a redirect's (a port beyond its range), and nothing of that may
    // leave this call: the .part file is removed below on every path.
    bool threw = false;
    std::string thrown;
    try {
        httplib::Client client(origin);
        client.enable_server_certificate_verification(true);
        if (!request.caFile.empty()) {
            client.set_ca_cert_path(request.caFile);
        }
        client.set_follow_location(true);
        client.set_connection_timeout(std::chrono::seconds(20));
        client.set_read_timeout(std::chrono::seconds(60));

        httplib::Result result = client.Get(
            path, httplib::Headers(),
            [&](const httplib::Response& response) {
                status = response.status;
                return response.status == 200;
            },
            [&](const char* data, std::size_t length) {
                if (cancel && cancel->load()) {
                    cancelled = true;
                    return false;
                }
                // Checked before writing, so the .part file never grows past the expected size.
                if (received + length > request.size) {
                    tooLong = true;
                    return false;
                }
                if (std::fwrite(data, 1, length, file.get()) != length) {
                    writeFailed = true;
                    return false;
                }
                EVP_DigestUpdate(ctx.get(), data, length);
                received += length;
                if (progress)
                    progress(received);
                return true;
            });
        answered = static_cast<bool>(result);
        libraryError = result.error();
    } catch (const std::exception& e) {
        threw = true;
        thrown = e.what();
    } catch (...) {
        threw = true;
        thrown = "unknown error";
    }
    // The data is flushed and synced to disk before any rename, so a kept file is complete; a
    // failure here counts as a write error.
    const bool flushed = std::fflush(file.get()) == 0 && ::fsync(fileno(file.get())) == 0;
    file.reset();

    // The order picks one reason when several hold. Cancel comes first, so error is exactly
    // "cancelled". A rejected status also makes the request fail, so the status is reported before
    // the library's generic error.
    if (cancelled) {
        error = "cancelled";
    } else if (threw) {
        error = "download failed: the server's answer could not be handled (" + thrown + ")";
    } else if (tooLong) {
        error = "the server sent more than the expected " + std::to_string(request.size) + " bytes";
    } else if (writeFailed || !flushed) {
        error = "cannot write " + PathText(part);
    } else if (status != 0 && status != 200) {
        error = "the server answered " + std::to_string(status) + " for " + request.url;
    } else if (!answered) {
        error = "download failed: " + httplib::to_string(libraryError);
        if (libraryError == httplib::Error::SSLServerVerification) {
            error += " (the server's certificate is not trusted)";
        }
    } else if (received != request.size) {
        error = "size mismatch: " + std::to_string(received) + " bytes instead of " +
                std::to_string(request.size);
    } else if (Finish(ctx.get()) != expected) {
        error = "SHA-256 mismatch for " + PathText(request.destination.filename()) +
                ": the file was not kept";
    } else {
        fs::rename(part, request.destination, ec);
        if (!ec)
            return true;
        error = "cannot place " + PathText(request.destination) + ": " + ec.message();
    }
    // Every failure path ends here, so the destination keeps its old content and no .part file
    // remains.
    fs::remove(part, ec);
    return false;
}

} // namespace kv8l
