#pragma once

// One question before anyone signs in: does a QuillNet server listen at the address and
// speak our protocol version? The probe connects, reads the server-information packet
// every connection begins with, closes, and reports; it sends nothing.

#include <string>

#include "common/types.h"

namespace QuillNet {

enum class ProbeStatus : u32 {
    Ok = 0,              // reachable; version 1, or no version field
    Unreachable = 1,     // empty host, resolution, socket or connect failed
    VersionMismatch = 2, // reachable, but the server's version is not 1
    ProtocolError = 3,   // connected, but no well-formed server-information packet
};

/// Status in the low 32 bits, the server's version in the high 32 bits (0 unless the
/// status is Ok or VersionMismatch and the server sent a version).
struct ProbeResult {
    ProbeStatus status = ProbeStatus::Unreachable;
    u32 server_version = 0;
};
static_assert(sizeof(ProbeResult) == 8);

/// Blocks the caller for at most about three times the time-out (connect, header,
/// payload). Never throws; every failure is a status and a warning line.
ProbeResult ProbeServer(const std::string& host, u16 port, u32 timeout_ms);

} // namespace QuillNet
