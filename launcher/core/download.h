// Downloads over HTTP and HTTPS (certificates verified) into a file that is
// kept only when its size and SHA-256 digest match what was expected.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "launcher/core/text.h"

namespace kv8l {

struct DownloadRequest {
    std::string url;        // http:// or https:// address
    fs::path destination;   // the file kept after a verified download
    std::string sha256;     // expected digest, 64 hexadecimal digits
    std::uint64_t size = 0; // expected size in bytes
    // Trusted certificates for HTTPS (a PEM file); empty: the system's.
    std::string caFile;
};

// Fetches `request.url` into destination + ".part", hashing as it goes, and
// renames it over the destination only when the size and the digest match.
// Any failure (transfer, certificate, size, digest, cancel, an exception of the
// client library) removes the .part file and leaves the destination as it
// was; no exception leaves the call. `progress` receives the
// bytes of this file received so far; `cancel` (may be null) stops the
// transfer when it becomes true. False with `error` set on failure;
// `error` is exactly "cancelled" after a cancel.
bool DownloadFile(const DownloadRequest& request,
                  const std::function<void(std::uint64_t)>& progress,
                  const std::atomic<bool>* cancel, std::string& error);

// SHA-256 of a file as 64 lower-case hexadecimal digits; empty when the file
// cannot be read.
std::string FileSha256(const fs::path& path);

} // namespace kv8l
