/*
 * Implements the wire format declared in framing.h. DecodeHeader and BuildPacket convert the
 * 15-byte header. ReadPacket pulls one packet through a caller-supplied ReceiveExact function.
 * ExtractBlob, ReplyError and ReplyBody split message and reply payloads. ParseWebApiPushEvent and
 * BuildWebApiPushEvent share one field order for notification 17, so a change to either must be
 * made in both. No state is kept between calls; every function works only on its arguments.
 */
#include "quillnet/framing.h"

namespace QuillNet {

// The caller must supply at least 15 readable bytes; nothing here checks the length. The fields
// sit at offsets 0, 1, 3 and 7, the same offsets BuildPacket writes.
PacketHeader DecodeHeader(const u8* p) {
    PacketHeader h;
    h.type = p[0];
    h.command = GetLE16(p + 1);
    h.total_size = GetLE32(p + 3);
    h.packet_id = GetLE64(p + 7);
    return h;
}

std::vector<u8> BuildPacket(PacketType type, u16 command, u64 packet_id,
                            std::span<const u8> payload) {
    std::vector<u8> out(kHeaderSize + payload.size());
    out[0] = static_cast<u8>(type);
    PutLE16(out, 1, command);
    // The total includes the header: a 10-byte payload gives 25.
    PutLE32(out, 3, static_cast<u32>(out.size()));
    PutLE64(out, 7, packet_id);
    if (!payload.empty()) {
        std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
    }
    return out;
}

std::string ExtractBlob(std::span<const u8> payload, std::size_t offset) {
    const std::size_t n = payload.size();
    // Testing offset > n first keeps n - offset from wrapping. For example, n = 6 and offset = 3
    // leave 3 bytes, too few for the count word, so the result is empty.
    if (offset > n || n - offset < 4) {
        return {};
    }
    const std::size_t count = GetLE32(payload.data() + offset);
    // The earlier check guarantees n - offset >= 4, so this subtraction cannot wrap. For example,
    // n = 10, offset = 0 and count = 7 need 7 bytes but only 6 follow, so the result is empty.
    if (count > n - offset - 4) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(payload.data() + offset + 4), count);
}

ErrorType ReplyError(std::span<const u8> payload) {
    // An empty payload has no error byte, so it counts as Failed (1).
    return payload.empty() ? ErrorType::Failed : static_cast<ErrorType>(payload[0]);
}

std::vector<u8> ReplyBody(std::span<const u8> payload) {
    // A one-byte payload is only the error byte.
    if (payload.size() <= 1) {
        return {};
    }
    return std::vector<u8>(payload.begin() + 1, payload.end());
}

namespace {

// One counted string of notification 17. The position moves by 4 plus the bytes kept,
// so a string that does not fit (or a missing count) moves it by 4 only.
std::string ReadCountedString(std::span<const u8> payload, std::size_t& pos) {
    // After a failed read, pos can point past the payload's end. The next ExtractBlob or HasWord
    // then yields empty or false instead of reading out of bounds.
    std::string value = ExtractBlob(payload, pos);
    pos += 4 + value.size();
    return value;
}

bool HasWord(std::span<const u8> payload, std::size_t pos) {
    // The pos <= size test comes first so the subtraction cannot wrap when pos is past the end.
    return pos <= payload.size() && payload.size() - pos >= 4;
}

void AppendCountedString(std::vector<u8>& out, const std::string& value) {
    const std::size_t at = out.size();
    out.resize(at + 4 + value.size());
    PutLE32(out, at, static_cast<u32>(value.size()));
    std::memcpy(out.data() + at + 4, value.data(), value.size());
}

void AppendWord(std::vector<u8>& out, u32 value) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    PutLE32(out, at, value);
}

} // namespace

NotifyWebApiPushEvent ParseWebApiPushEvent(std::span<const u8> payload) {
    NotifyWebApiPushEvent event;
    std::size_t pos = 0;
    event.service_name = ReadCountedString(payload, pos);
    // The label is optional on the wire; it is read only when four bytes remain, otherwise it
    // stays 0.
    if (HasWord(payload, pos)) {
        event.label = GetLE32(payload.data() + pos);
        pos += 4;
    }
    event.data_type = ReadCountedString(payload, pos);
    event.data = ReadCountedString(payload, pos);
    event.from = ReadCountedString(payload, pos);
    event.to = ReadCountedString(payload, pos);
    // A payload that ends before the pair count returns the event with no extended pairs.
    if (!HasWord(payload, pos)) {
        return event;
    }
    u32 pairs = GetLE32(payload.data() + pos);
    pos += 4;
    // The count comes from the wire, so it is capped before reserve: 1,000,000 becomes 256.
    if (pairs > kMaxPushEventPairs) {
        pairs = kMaxPushEventPairs;
    }
    event.extended.reserve(pairs);
    for (u32 i = 0; i < pairs; ++i) {
        // These checks stop the loop at the payload's end, so no empty pair is added. A key
        // without its value is dropped.
        if (!HasWord(payload, pos)) {
            break;
        }
        std::string key = ReadCountedString(payload, pos);
        if (!HasWord(payload, pos)) {
            break;
        }
        std::string value = ReadCountedString(payload, pos);
        event.extended.emplace_back(std::move(key), std::move(value));
    }
    return event;
}

std::vector<u8> BuildWebApiPushEvent(const NotifyWebApiPushEvent& event) {
    std::vector<u8> out;
    AppendCountedString(out, event.service_name);
    AppendWord(out, event.label);
    AppendCountedString(out, event.data_type);
    AppendCountedString(out, event.data);
    AppendCountedString(out, event.from);
    AppendCountedString(out, event.to);
    AppendWord(out, static_cast<u32>(event.extended.size()));
    for (const auto& [key, value] : event.extended) {
        AppendCountedString(out, key);
        AppendCountedString(out, value);
    }
    return out;
}

ReadOutcome ReadPacket(const ReceiveExact& receive, PacketHeader& header,
                       std::vector<u8>& payload) {
    u8 raw[kHeaderSize];
    if (!receive(raw, kHeaderSize)) {
        return ReadOutcome::HeaderFailed;
    }
    header = DecodeHeader(raw);
    // The size is checked before resize, so a corrupt header cannot make it allocate up to 4 GiB.
    if (!IsValidTotalSize(header.total_size)) {
        return ReadOutcome::Corrupt;
    }
    payload.resize(header.total_size - kHeaderSize);
    // A total of exactly 15 leaves an empty payload, and receive is not called again.
    if (!payload.empty() && !receive(payload.data(), payload.size())) {
        return ReadOutcome::PayloadFailed;
    }
    return ReadOutcome::Packet;
}

} // namespace QuillNet
