// Hot paths of the online client next to natural references: the reader thread receiving
// 1 KiB and 1 MiB replies over loopback (framing, dispatch and one payload copy per
// packet to the reply callback) against a raw recv loop reading the same byte stream,
// and the payload parsers (blob extraction, the push-event payload) against memcpy of
// the same bytes. Compare the times (or byte rates) of each pair as a ratio.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "quillnet/client.h"
#include "quillnet/framing.h"
#include "quillnet/quillnet.pb.h"

using namespace QuillNet;

namespace {

// Packets of one round: at least 64 and about 1 MiB in all.
int PacketsPerRound(std::size_t size) {
    // Integer division, floored at 64 packets. With 1024-byte replies that gives 1024 packets (1
    // MiB). With 1 << 20 bytes, 1 becomes 64, so a round is 64 MiB.
    return static_cast<int>(std::max<std::size_t>(64, (1u << 20) / size));
}

// A loopback listener on an ephemeral port.
int Listen(u16& port) {
    // With the address's port left at 0 the kernel picks a free port, and getsockname reads it
    // back into port. The backlog of 1 serves the single connection each benchmark makes.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 1);
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

bool SendAll(int fd, const std::vector<u8>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error instead of
        // raising SIGPIPE, and any n <= 0 gives false.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool RecvAll(int fd, u8* buffer, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        // A return of 0 (peer closed) or an error gives false. This is how BM_RawRecvLoop's reader
        // thread notices the end of the stream.
        const ssize_t n = recv(fd, buffer + got, count - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one request and answers it with the payload.
bool Answer(int fd, const std::vector<u8>& payload) {
    u8 header[kHeaderSize];
    if (!RecvAll(fd, header, kHeaderSize)) {
        return false;
    }
    const PacketHeader h = DecodeHeader(header);
    // total_size counts the header too, so the body is what remains after it. The body is read and
    // discarded to keep the stream aligned on the next packet.
    std::vector<u8> body(h.total_size - kHeaderSize);
    if (!body.empty() && !RecvAll(fd, body.data(), body.size())) {
        return false;
    }
    // The reply repeats the request's command and packet id. The payload does not depend on the
    // request, so the caller decides which reply goes with which request.
    return SendAll(fd, BuildPacket(PacketType::Reply, h.command, h.packet_id, payload));
}

std::vector<u8> ReplyWith(const google::protobuf::MessageLite& message) {
    // The payload is a 0 byte followed by the framed message bytes from MakeProtoPayload.
    std::vector<u8> payload = {0};
    const auto framed = MakeProtoPayload(message);
    payload.insert(payload.end(), framed.begin(), framed.end());
    return payload;
}

// One round of replies of the size, as one byte stream.
std::vector<u8> Round(std::size_t size) {
    std::vector<u8> stream;
    const std::vector<u8> payload(size, 0x5A);
    for (int i = 0; i < PacketsPerRound(size); ++i) {
        // Every packet carries the same payload of size bytes of 0x5A and command 31, with packet
        // ids counting up from 100.
        const auto p = BuildPacket(PacketType::Reply, 31, static_cast<u64>(i + 100), payload);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    return stream;
}

void BM_ClientReader(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    u16 port = 0;
    const int listener = Listen(port);
    const std::vector<u8> round = Round(size);
    std::atomic<int> rounds_wanted{0};
    std::atomic<bool> done{false};
    std::thread server([&] {
        const int fd = accept(listener, nullptr, nullptr);
        std::vector<u8> info(4);
        PutLE32(info, 0, 1);
        // The server speaks first with a ServerInfo packet whose 4-byte little-endian body holds
        // 1.
        SendAll(fd, BuildPacket(PacketType::ServerInfo, 0, 0, info));
        quillnet::LoginReply login;
        login.set_user_id(1);
        quillnet::GetTokenReply token;
        token.set_token("t");
        quillnet::ServerFeaturesReply features;
        features.set_matching2_enabled(true);
        // Answer ignores which command arrived, so login, token and features replies reach the
        // client's first three requests purely in this order.
        Answer(fd, ReplyWith(login));
        Answer(fd, ReplyWith(token));
        Answer(fd, ReplyWith(features));
        int sent = 0;
        // Sends one whole round each time rounds_wanted grows and yields otherwise. done is only
        // checked between rounds, so a round already started is always finished.
        while (!done) {
            if (sent < rounds_wanted.load()) {
                SendAll(fd, round);
                ++sent;
            } else {
                std::this_thread::yield();
            }
        }
        close(fd);
    });
    QuillNetClient client;
    std::atomic<u64> received{0};
    client.on_reply = [&](CommandType, u64, ErrorType, const std::vector<u8>& body) {
        // The per-reply count body.size() + 2 must add up to per_round, PacketsPerRound × (size +
        // 1), or the spin-wait below never ends.
        received.fetch_add(body.size() + 2, std::memory_order_relaxed);
    };
    client.Start("127.0.0.1", port, "bench", "pw", "");
    if (client.WaitForAuthenticated() != 0) {
        state.SkipWithError("sign-in failed");
    }
    // For 1024-byte replies: 1024 packets × 1025 = 1,049,600 counted per round.
    const u64 per_round = static_cast<u64>(PacketsPerRound(size)) * (size + 1);
    u64 expected = 0;
    for (auto _ : state) {
        expected += per_round;
        // Each iteration asks for one more round and spins until the running total reaches the
        // running expected count. The time therefore covers the server's send, loopback and the
        // client's reader thread.
        rounds_wanted.fetch_add(1);
        // A busy spin with relaxed loads and no yield, so it keeps a core busy while waiting.
        while (received.load(std::memory_order_relaxed) < expected) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(expected));
    // done is set before Stop so the server loop ends and closes its socket, and join can then
    // return.
    done = true;
    client.Stop();
    server.join();
    close(listener);
}
BENCHMARK(BM_ClientReader)->Arg(1024)->Arg(1 << 20)->UseRealTime();

// The same byte stream read by a raw recv loop on its own thread that only walks the
// headers, handing its progress over the same way as the client's callback.
void BM_RawRecvLoop(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    u16 port = 0;
    const int listener = Listen(port);
    const std::vector<u8> round = Round(size);
    std::atomic<int> rounds_wanted{0};
    std::atomic<bool> done{false};
    // No handshake is done here; the server only streams rounds on request.
    std::thread server([&] {
        const int fd = accept(listener, nullptr, nullptr);
        int sent = 0;
        while (!done) {
            if (sent < rounds_wanted.load()) {
                SendAll(fd, round);
                ++sent;
            } else {
                std::this_thread::yield();
            }
        }
        // Shutting down the connection makes the reader's recv return 0, which ends its loop. That
        // is why server is joined before reader.
        shutdown(fd, SHUT_RDWR);
        close(fd);
    });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    std::atomic<u64> received{0};
    std::thread reader([&] {
        std::vector<u8> buffer(kMaxPacketSize);
        u8 header[kHeaderSize];
        while (RecvAll(fd, header, kHeaderSize)) {
            // The packet's total length, header included, read as a little-endian 32-bit value at
            // byte 3 of the header.
            const u32 total = GetLE32(header + 3);
            if (!RecvAll(fd, buffer.data(), total - kHeaderSize)) {
                break;
            }
            // Payload length plus one per packet, the same size + 1 that per_round counts.
            received.fetch_add(total - kHeaderSize + 1, std::memory_order_relaxed);
        }
    });
    const u64 per_round = static_cast<u64>(PacketsPerRound(size)) * (size + 1);
    u64 expected = 0;
    for (auto _ : state) {
        expected += per_round;
        rounds_wanted.fetch_add(1);
        while (received.load(std::memory_order_relaxed) < expected) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(expected));
    done = true;
    server.join();
    reader.join();
    close(fd);
    close(listener);
}
BENCHMARK(BM_RawRecvLoop)->Arg(1024)->Arg(1 << 20)->UseRealTime();

void BM_ExtractBlob(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    // Layout: a 0 byte, a 4-byte little-endian length at offset 1, then size bytes of 0x33. For
    // size 1024 that is 1029 bytes, and ExtractBlob starts at offset 1.
    std::vector<u8> payload(1 + 4 + size, 0x33);
    payload[0] = 0;
    PutLE32(payload, 1, static_cast<u32>(size));
    for (auto _ : state) {
        auto blob = ExtractBlob(payload, 1);
        benchmark::DoNotOptimize(blob.data());
    }
    // Only the blob's bytes are counted, not the 5-byte prefix, matching the memcpy reference.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ExtractBlob)->Arg(1024)->Arg(64 << 10);

void BM_MemcpyToString(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::vector<u8> payload(size, 0x33);
    for (auto _ : state) {
        // One allocation plus a copy of size bytes per iteration. Both sizes are above the
        // small-string limit of common standard libraries.
        std::string copy(reinterpret_cast<const char*>(payload.data()), size);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MemcpyToString)->Arg(1024)->Arg(64 << 10);

NotifyWebApiPushEvent PushEvent() {
    NotifyWebApiPushEvent e;
    e.service_name = "sessionInvitation";
    e.label = 1;
    e.data_type = "application/json";
    // A 2 KiB body and 256 extended pairs of "key-N" and 24 'v' characters, so the parser has many
    // strings to copy.
    e.data = std::string(2048, 'd');
    e.from = "alice";
    e.to = "bob";
    for (int i = 0; i < 256; ++i) {
        e.extended.emplace_back("key-" + std::to_string(i), std::string(24, 'v'));
    }
    return e;
}

void BM_ParsePushEvent(benchmark::State& state) {
    // Encoded once outside the loop, so only parsing is timed.
    const auto payload = BuildWebApiPushEvent(PushEvent());
    for (auto _ : state) {
        auto e = ParseWebApiPushEvent(payload);
        benchmark::DoNotOptimize(e.extended.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ParsePushEvent);

// Reference: copying the same strings (one allocation each) without parsing.
void BM_CopyPushEventStrings(benchmark::State& state) {
    const auto event = PushEvent();
    const auto payload = BuildWebApiPushEvent(event);
    for (auto _ : state) {
        // Copying the event copies every string and pair without any decoding. The encoded size is
        // used for the byte rate, so both benchmarks report the same bytes per iteration.
        auto copy = event;
        benchmark::DoNotOptimize(copy.extended.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_CopyPushEventStrings);

} // namespace

BENCHMARK_MAIN();
