// libFuzzer target: the input is a byte stream from the server. It is cut into packets
// by the client's frame reader and each packet goes through the client's dispatch (sign-in
// replies, replies, every notification kind with its parsers), as the reader thread
// would hand it on; blob extraction and the push-event parser also see the raw input.

#include <cstring>

#include "quillnet/client.h"
#include "quillnet/framing.h"

namespace QuillNet {
struct ClientTestAccess {
    static void Dispatch(QuillNetClient& client, const PacketHeader& h, std::vector<u8>& payload) {
        client.DispatchPacket(h.type, h.command, h.packet_id, payload);
    }
};
} // namespace QuillNet

namespace {
volatile std::size_t g_sink = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace QuillNet;
    const std::span<const u8> input(data, size);
    g_sink = g_sink + ExtractBlob(input, 0).size() + ExtractBlob(input, 1).size();
    const auto push = ParseWebApiPushEvent(input);
    g_sink = g_sink + push.extended.size() + push.data.size();

    QuillNetClient client;
    client.on_login_result = [](const LoginResult& r) { g_sink = g_sink + r.friends.size(); };
    client.on_friend_status = [](const NotifyFriendStatus& n) { g_sink = g_sink + n.npid.size(); };
    client.on_room_event = [](const NotifyRoomEvent& e) {
        g_sink = g_sink + e.room_bin_attrs.size() + e.member_bin_attrs.size();
    };
    client.on_room_message = [](const NotifyRoomMessage& m) {
        g_sink = g_sink + m.dst_member_ids.size() + m.message.size();
    };
    client.on_web_api_push_event = [](const NotifyWebApiPushEvent& p) {
        g_sink = g_sink + p.extended.size();
    };
    client.on_reply = [](CommandType, u64, ErrorType, const std::vector<u8>& body) {
        g_sink = g_sink + body.size();
    };

    std::size_t at = 0;
    const ReceiveExact source = [&](u8* buffer, std::size_t n) {
        if (size - at < n) {
            return false;
        }
        std::memcpy(buffer, data + at, n);
        at += n;
        return true;
    };
    PacketHeader header;
    std::vector<u8> payload;
    while (ReadPacket(source, header, payload) == ReadOutcome::Packet) {
        ClientTestAccess::Dispatch(client, header, payload);
    }
    return 0;
}
