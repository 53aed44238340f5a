/*
 * Checks a QuillNet server before sign-in. It resolves the host to IPv4 and connects within the
 * time-out. It then reads the server-information header and payload, each under its own deadline,
 * closes the socket and compares the first four payload bytes with kProtocolVersion. The result
 * starts as Unreachable and becomes ProtocolError once connected, so each early return reports the
 * phase that failed. Every path after a successful CreateTcp closes the socket before returning.
 */
#include "quillnet/server_probe.h"

#include <chrono>
#include <vector>

#include <netinet/in.h>

#include "common/log.h"
#include "quillnet/framing.h"
#include "quillnet/socket_io.h"

namespace QuillNet {

namespace {
constexpr const char* kLog = "QuillNet";
}

ProbeResult ProbeServer(const std::string& host, u16 port, u32 timeout_ms) {
    ProbeResult result;
    if (host.empty()) {
        LOG_WARNING(kLog, "probe skipped: empty quillNet host");
        return result;
    }
    sockaddr_in address{};
    if (!SocketIo::ResolveIPv4(host, port, address)) {
        LOG_WARNING(kLog, "probe: DNS resolution failed for '{}'", host);
        return result;
    }
    const int fd = SocketIo::CreateTcp();
    if (fd == SocketIo::kInvalid) {
        return result;
    }
    const std::chrono::milliseconds timeout(timeout_ms);
    if (!SocketIo::ConnectWithin(fd, address, timeout, nullptr)) {
        SocketIo::Close(fd);
        LOG_WARNING(kLog, "probe: server {}:{} is unreachable (timeout {} ms)", host, port,
                    timeout_ms);
        return result;
    }
    // From here on, any failure means the server answered the connect, so it is reported as a
    // protocol error rather than as unreachable.
    result.status = ProbeStatus::ProtocolError;
    u8 raw[kHeaderSize];
    // The deadline is computed at each call, so the header and the payload each get the whole
    // time-out.
    if (!SocketIo::ReceiveExact(fd, raw, kHeaderSize, SocketIo::Clock::now() + timeout, nullptr)) {
        SocketIo::Close(fd);
        LOG_WARNING(kLog, "probe: {}:{} reachable but no ServerInfo header received", host, port);
        return result;
    }
    const PacketHeader header = DecodeHeader(raw);
    if (header.type != static_cast<u8>(PacketType::ServerInfo)) {
        SocketIo::Close(fd);
        LOG_WARNING(kLog, "probe: {}:{} sent packet type {:02x} instead of ServerInfo", host, port,
                    header.type);
        return result;
    }
    // These are the same bounds ReadPacket uses; the check runs before the payload buffer is
    // allocated.
    if (!IsValidTotalSize(header.total_size)) {
        SocketIo::Close(fd);
        LOG_WARNING(kLog, "probe: {}:{} sent corrupt ServerInfo (total_sz={})", host, port,
                    header.total_size);
        return result;
    }
    std::vector<u8> payload(header.total_size - kHeaderSize);
    if (!payload.empty() && !SocketIo::ReceiveExact(fd, payload.data(), payload.size(),
                                                    SocketIo::Clock::now() + timeout, nullptr)) {
        SocketIo::Close(fd);
        LOG_WARNING(kLog, "probe: {}:{} ServerInfo payload read failed", host, port);
        return result;
    }
    SocketIo::Close(fd);
    // A payload shorter than four bytes still counts as reachable and reports version 0.
    if (payload.size() < 4) {
        LOG_INFO(kLog, "probe: server {}:{} is reachable (no version field in ServerInfo)", host,
                 port);
        return {ProbeStatus::Ok, 0};
    }
    const u32 version = GetLE32(payload.data());
    // Any version other than 1 is a mismatch, and the server's value is reported to the caller.
    if (version == kProtocolVersion) {
        LOG_INFO(kLog, "probe: server {}:{} is reachable (protocol v{})", host, port,
                 kProtocolVersion);
        return {ProbeStatus::Ok, version};
    }
    LOG_WARNING(kLog, "probe: server {}:{} protocol version mismatch (server v{}, ours v{})", host,
                port, version, kProtocolVersion);
    return {ProbeStatus::VersionMismatch, version};
}

} // namespace QuillNet
