// The wire format and the message schema: golden encodings byte for byte (checked
// against fixed bytes and against Python's own protobuf runtime built from the same
// schema), header and size limits, blob extraction, reply error and body, and the
// hand-built push-event payload.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillnet/client.h"
#include "quillnet/framing.h"
#include "quillnet/quillnet.pb.h"
#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"

using namespace QuillNet;
using quillnettest::Hex;
using quillnettest::Json;
using quillnettest::Unhex;

namespace {

// Widens the serialized std::string into a u8 vector so the shared Hex helper renders it as
// lowercase hex, the same form as the goldens' expected strings.
std::string HexOf(const std::string& bytes) {
    return Hex(std::vector<u8>(bytes.begin(), bytes.end()));
}

// Serializes each [class, fields] entry with Python's protobuf runtime; hex per entry.
std::vector<std::string> PythonEncodings(const Json& entries) {
    // The process id in the temp file name keeps parallel test runs from reading each other's
    // input file.
    const std::string input = std::filesystem::temp_directory_path() /
                              ("kv8-quillnet-enc-" + std::to_string(getpid()) + ".json");
    std::ofstream(input) << entries.dump();
    // For each [class, fields] entry, the Python side builds the named message with
    // json_format.ParseDict, serializes it and prints the bytes as hex, one line per entry in
    // input order.
    const std::string command =
        std::string(KV8_PYTHON) + " -c \"import sys, json; sys.path.insert(0, '" +
        QUILLNET_PYTHON_DIR +
        "'); from quillnet import quillnet_pb2 as q; from google.protobuf import json_format; "
        "[print(json_format.ParseDict(f, getattr(q, c)()).SerializeToString().hex()) "
        "for c, f in json.load(open(sys.argv[1]))]\" " +
        input;
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    // If popen fails, the loop never runs and the vector comes back empty, which the caller's size
    // assertion reports rather than indexing past the end.
    while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line = buffer;
        // Strips the newline (and a CR, if present) so each entry compares equal to the bare
        // expected hex.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        lines.push_back(line);
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    // The file is removed only after pclose, so Python has finished reading it.
    std::filesystem::remove(input);
    return lines;
}

// Each golden is checked twice: the C++ bytes against the fixed hex, and Python's encoding of the
// same fields against that same hex.
struct Golden {
    const char* what;
    std::string cpp_bytes; // the C++ serialization
    const char* expected;  // fixed hex, from the protocol's examples
    Json python;           // the same message for Python: [class, fields]
};

std::vector<Golden> Goldens() {
    std::vector<Golden> g;
    {
        // Worked bytes: 08 is field 1 varint, then 05; 12 is field 2 length-delimited, length 02,
        // then "ab" as 6162. On the Python side json_format wants bytes fields in base64, hence
        // "YWI=".
        quillnet::MatchingBinAttr m;
        m.set_id(5);
        m.set_data("ab");
        g.push_back({"bin attr id 5 data ab",
                     m.SerializeAsString(),
                     "08051202"
                     "6162",
                     {"MatchingBinAttr", {{"id", 5}, {"data", "YWI="}}}});
    }
    // Every field at its default is left out, so an empty message encodes to zero bytes in both
    // runtimes.
    g.push_back({"empty bin attr",
                 quillnet::MatchingBinAttr().SerializeAsString(),
                 "",
                 {"MatchingBinAttr", Json::object()}});
    {
        // Field 21 varint gives tag (21<<3)|0 = 168, written as the two-byte varint a8 01; the
        // enum value 1 follows as 01.
        quillnet::CreateRoomRequest m;
        m.set_user_id_kind(quillnet::MATCHING_USER_ID_ACCOUNT_ID);
        g.push_back({"account-id create request",
                     m.SerializeAsString(),
                     "a80101",
                     {"CreateRoomRequest", {{"user_id_kind", 1}}}});
    }
    g.push_back({"plain create request",
                 quillnet::CreateRoomRequest().SerializeAsString(),
                 "",
                 {"CreateRoomRequest", Json::object()}});
    {
        // cast_type is field 2 (tag 10, value 03); the repeated ids are packed under one tag 1a,
        // length 02, values 01 02.
        quillnet::SendRoomMessageRequest m;
        m.set_cast_type(3);
        m.add_dst_member_ids(1);
        m.add_dst_member_ids(2);
        g.push_back({"room message to two",
                     m.SerializeAsString(),
                     "1003"
                     "1a020102",
                     {"SendRoomMessageRequest", {{"cast_type", 3}, {"dst_member_ids", {1, 2}}}}});
    }
    {
        quillnet::SendRoomMessageRequest m;
        m.set_cast_type(1);
        g.push_back({"room message to all",
                     m.SerializeAsString(),
                     "1001",
                     {"SendRoomMessageRequest", {{"cast_type", 1}}}});
    }
    {
        // A negative value is sign-extended to 64 bits before varint encoding, so -1 takes ten
        // bytes: nine ff then 01.
        quillnet::RecordScoreRequest m;
        m.set_boardid(2);
        m.set_pcid(-1);
        g.push_back({"score with pcId -1",
                     m.SerializeAsString(),
                     "0802"
                     "10ffffffffffffffffff01",
                     {"RecordScoreRequest", {{"boardId", 2}, {"pcId", -1}}}});
    }
    g.push_back({"empty features reply",
                 quillnet::ServerFeaturesReply().SerializeAsString(),
                 "",
                 {"ServerFeaturesReply", Json::object()}});
    g.push_back({"set-user-info reply",
                 quillnet::SetUserInfoReply().SerializeAsString(),
                 "",
                 {"SetUserInfoReply", Json::object()}});
    {
        // Field tags 0a, 12, 22, 2a are fields 1, 2, 4, 5 length-delimited; field 3 is unset and
        // so absent.
        quillnet::LoginRequest m;
        m.set_npid("al");
        m.set_password("pw");
        m.set_title_id("K1");
        m.set_title_name("T");
        g.push_back(
            {"login without token",
             m.SerializeAsString(),
             "0a02616c"
             "12027077"
             "22024b31"
             "2a0154",
             {"LoginRequest",
              {{"npid", "al"}, {"password", "pw"}, {"title_id", "K1"}, {"title_name", "T"}}}});
    }
    {
        // Setters in reverse order: the output is still by field number.
        quillnet::NotifyFriendStatus m;
        // 300 as a varint: low seven bits 0x2c plus the continuation bit give ac, and 300>>7 = 2
        // gives 02; tag 18 is field 3.
        m.set_extra_value(300);
        m.set_online(true);
        m.set_npid("b");
        g.push_back(
            {"friend status",
             m.SerializeAsString(),
             "0a0162"
             "1001"
             "18ac02",
             {"NotifyFriendStatus", {{"npid", "b"}, {"online", true}, {"extra_value", 300}}}});
    }
    {
        quillnet::GetScoreRangeRequest m;
        m.set_boardid(1);
        m.set_startrank(1);
        m.set_numranks(10);
        g.push_back(
            {"range without comments or game info",
             m.SerializeAsString(),
             "0801"
             "1001"
             "180a",
             {"GetScoreRangeRequest", {{"boardId", 1}, {"startRank", 1}, {"numRanks", 10}}}});
    }
    {
        quillnet::NotifyRoomEvent m;
        // Calling mutable_member gives the sub-message presence, so tag 32 (field 6,
        // length-delimited) is written with length 00.
        m.mutable_member(); // an empty sub-message is still written
        g.push_back({"room event with empty member",
                     m.SerializeAsString(),
                     "3200",
                     {"NotifyRoomEvent", {{"member", Json::object()}}}});
    }
    {
        quillnet::CreateRoomRequest m;
        // Tag 38 is field 7. Field 24 length-delimited gives tag 194, the varint c2 01. 1<<40
        // takes five 0x80 groups (35 zero bits) then 0x20, six bytes in all. json_format takes
        // 64-bit integers as strings.
        m.set_group_config_count(3); // count without configurations
        m.add_allowed_account_ids(1ull << 40);
        g.push_back({"create request lists",
                     m.SerializeAsString(),
                     "3803"
                     "c20106808080808020",
                     {"CreateRoomRequest",
                      {{"group_config_count", 3}, {"allowed_account_ids", {"1099511627776"}}}}});
    }
    return g;
}

// All entries go to one Python process; ASSERT_EQ on the count guards the py[i] indexing below.
TEST(QuillNetSchema, GoldenEncodingsMatchFixedBytesAndPython) {
    const auto goldens = Goldens();
    Json python = Json::array();
    for (const auto& g : goldens) {
        python.push_back(g.python);
    }
    const auto py = PythonEncodings(python);
    ASSERT_EQ(py.size(), goldens.size());
    for (std::size_t i = 0; i < goldens.size(); ++i) {
        SCOPED_TRACE(goldens[i].what);
        EXPECT_EQ(HexOf(goldens[i].cpp_bytes), goldens[i].expected);
        EXPECT_EQ(py[i], goldens[i].expected);
    }
}

TEST(QuillNetSchema, PresenceOrderEnumsAndUnknownFields) {
    // Implicit presence: false is not written, so online=false is two bytes shorter.
    quillnet::NotifyFriendNew on, off;
    on.set_npid("x");
    on.set_online(true);
    off.set_npid("x");
    // With online true, the tag and the value 01 add exactly two bytes.
    EXPECT_EQ(on.SerializeAsString().size(), off.SerializeAsString().size() + 2);

    // An all-default login request is zero bytes; its payload is the four-byte count 0.
    EXPECT_EQ(Hex(MakeProtoPayload(quillnet::LoginRequest())), "00000000");
    quillnet::ServerFeaturesReply features;
    EXPECT_EQ(Hex(MakeProtoPayload(features)), "00000000");
    features.set_matching2_enabled(true);
    EXPECT_EQ(Hex(MakeProtoPayload(features)), "02000000"
                                               "0801");

    EXPECT_EQ(quillnet::MatchingUserIdKind_Name(1), "MATCHING_USER_ID_ACCOUNT_ID");
    // A number with no enumerator name yields an empty string rather than failing.
    EXPECT_EQ(quillnet::MatchingUserIdKind_Name(2), "");
    quillnet::MatchingUserIdKind kind = quillnet::MATCHING_USER_ID_ACCOUNT_ID;
    // The successful parse writes 0; the failed parse returns false and kind still reads 0.
    EXPECT_TRUE(quillnet::MatchingUserIdKind_Parse("MATCHING_USER_ID_ONLINE_ID", &kind));
    EXPECT_EQ(kind, 0);
    EXPECT_FALSE(quillnet::MatchingUserIdKind_Parse("ACCOUNT", &kind));
    EXPECT_EQ(kind, 0);

    // An open enumeration: 7 parses and stays 7.
    quillnet::JoinRoomRequest join;
    // 0x48 is field 9 varint; the value 7 is not an enumerator but is kept and written back
    // unchanged.
    ASSERT_TRUE(join.ParseFromString(std::string("\x48\x07", 2)));
    EXPECT_EQ(join.user_id_kind(), 7);
    EXPECT_EQ(HexOf(join.SerializeAsString()), "4807");

    // Unknown fields (here 15 as a varint, then 3) are kept and written after the known.
    quillnet::FriendEntry entry;
    // The known fields, 1 and 3, are written first in field order, and the retained field-15
    // varint (0x78, value 0x0b) is written after them.
    ASSERT_TRUE(entry.ParseFromString(std::string("\x78\x0b\x0a\x01\x61\x1a\x03\x01\x02\x03", 10)));
    EXPECT_EQ(entry.npid(), "a");
    EXPECT_EQ(entry.extra_data(), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(HexOf(entry.SerializeAsString()), "0a0161"
                                                "1a03010203"
                                                "780b");

    // Unpacked repeated scalars are accepted too.
    quillnet::GetRoomDataExternalListRequest list;
    // Tag 10 is field 2 as a plain varint, given twice, so both elements land in the repeated
    // field.
    ASSERT_TRUE(list.ParseFromString(std::string("\x10\x05\x10\x06", 4)));
    ASSERT_EQ(list.attr_ids_size(), 2);
    EXPECT_EQ(list.attr_ids(1), 6u);
}

TEST(QuillNetSchema, InvalidUtf8IsWrittenButNotParsed) {
    // The capture collects the protobuf runtime's log so the test can check that serializing a
    // string field with invalid UTF-8 reports the full field name.
    quillnettest::StderrCapture capture;
    quillnet::NotifyFriendLost m;
    m.set_npid(std::string("\xff\xfe", 2));
    const std::string bytes = m.SerializeAsString();
    const std::string log = capture.Text();
    EXPECT_EQ(HexOf(bytes), "0a02fffe");
    EXPECT_NE(log.find("quillnet.NotifyFriendLost.npid"), std::string::npos) << log;
    quillnet::NotifyFriendLost back;
    // Parsing the same bytes back into the string field fails.
    EXPECT_FALSE(back.ParseFromString(bytes));
    // bytes fields are not checked.
    quillnet::ScoreInfo info;
    // Tag 0a, length 02: the same invalid bytes go into a bytes field and are taken as they are.
    ASSERT_TRUE(info.ParseFromString(std::string("\x0a\x02\xff\xfe", 4)));
    EXPECT_EQ(info.data(), std::string("\xff\xfe", 2));
}

TEST(QuillNetFraming, HeaderLayoutAndLittleEndianHelpers) {
    const std::vector<u8> payload = {0xAA, 0xBB};
    const auto packet =
        QuillNetClient::BuildPacket(CommandType::GetScoreRange, 0x0102030405060708ull, payload);
    // Header layout: type byte 00, command 0x22 as two little-endian bytes, total size 17 (15
    // header plus 2 payload) as four, packet id as eight, then the payload.
    EXPECT_EQ(Hex(packet), "00"
                           "2200"
                           "11000000"
                           "0807060504030201"
                           "aabb");
    const PacketHeader h = DecodeHeader(packet.data());
    EXPECT_EQ(h.type, 0);
    EXPECT_EQ(h.command, 34);
    EXPECT_EQ(h.total_size, 17u);
    EXPECT_EQ(h.packet_id, 0x0102030405060708ull);

    // The Put helpers write at an offset inside an existing vector without growing it, so fields
    // at offsets 0, 2 and 6 fill the 14 bytes exactly.
    std::vector<u8> out(14, 0);
    QuillNetClient::PutLE16(out, 0, 0xBEEF);
    QuillNetClient::PutLE32(out, 2, 0xDEADBEEF);
    QuillNetClient::PutLE64(out, 6, 0x1122334455667788ull);
    EXPECT_EQ(out.size(), 14u);
    EXPECT_EQ(Hex(out), "efbe"
                        "efbeadde"
                        "8877665544332211");
    EXPECT_EQ(QuillNetClient::GetLE16(out.data()), 0xBEEF);
    EXPECT_EQ(QuillNetClient::GetLE32(out.data() + 2), 0xDEADBEEFu);
    EXPECT_EQ(QuillNetClient::GetLE64(out.data() + 6), 0x1122334455667788ull);
}

TEST(QuillNetFraming, PacketSizeLimits) {
    struct Case {
        u32 total;
        ReadOutcome outcome;
    };
    // Accepted totals run from the header size, 15, up to 8388608 inclusive; 14, 8388609,
    // 0xFFFFFFFF and 0 are all Corrupt.
    const Case cases[] = {
        {14, ReadOutcome::Corrupt},      {15, ReadOutcome::Packet},
        {16, ReadOutcome::Packet},       {8388608, ReadOutcome::Packet},
        {8388609, ReadOutcome::Corrupt}, {0xFFFFFFFF, ReadOutcome::Corrupt},
        {0, ReadOutcome::Corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        // Byte 0 is the type and the total sits at offset 3; only accepted sizes get 0x5A payload
        // bytes appended, so rejected cases hold just the header.
        std::vector<u8> stream(kHeaderSize, 0);
        stream[0] = 1;
        PutLE32(stream, 3, c.total);
        if (c.total >= kHeaderSize && c.total <= kMaxPacketSize) {
            stream.resize(c.total, 0x5A);
        }
        std::size_t at = 0;
        std::size_t largest_read = 0;
        // The source fails when fewer than n bytes remain and records the largest request, so a
        // rejected size is shown never to ask for payload.
        const ReceiveExact source = [&](u8* buffer, std::size_t n) {
            largest_read = std::max(largest_read, n);
            if (stream.size() - at < n) {
                return false;
            }
            std::memcpy(buffer, stream.data() + at, n);
            at += n;
            return true;
        };
        PacketHeader header;
        // The payload is pre-filled so the test can see it replaced by exactly total minus 15
        // bytes, e.g. empty for a total of 15.
        std::vector<u8> payload = {1, 2, 3};
        EXPECT_EQ(ReadPacket(source, header, payload), c.outcome);
        EXPECT_EQ(IsValidTotalSize(c.total), c.outcome == ReadOutcome::Packet);
        if (c.outcome == ReadOutcome::Packet) {
            EXPECT_EQ(payload.size(), c.total - kHeaderSize);
        } else {
            EXPECT_EQ(largest_read, kHeaderSize); // nothing beyond the header was asked for
        }
    }
    // A stream that ends in the header or in the payload.
    std::vector<u8> stream = BuildPacket(PacketType::Reply, 31, 9, std::vector<u8>(10, 1));
    for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{15}, std::size_t{24}}) {
        std::size_t at = 0;
        const ReceiveExact source = [&](u8* buffer, std::size_t n) {
            if (cut - at < n) {
                return false;
            }
            std::memcpy(buffer, stream.data() + at, n);
            at += n;
            return true;
        };
        PacketHeader header;
        std::vector<u8> payload;
        EXPECT_EQ(ReadPacket(source, header, payload),
                  cut < kHeaderSize ? ReadOutcome::HeaderFailed : ReadOutcome::PayloadFailed)
            << cut;
    }
}

TEST(QuillNetFraming, BlobExtractionAndReplyParts) {
    struct Case {
        const char* payload;
        std::size_t offset;
        const char* blob;
    };
    // ExtractBlob reads a four-byte little-endian count at the offset and then that many bytes. A
    // count past the end, a count with no room for itself, or an offset at or past the end all
    // give an empty blob.
    const Case cases[] = {
        {"03000000616263", 0, "616263"},
        {"0003000000616263", 1, "616263"},
        {"00000000", 0, ""},
        {"0a000000616263646566676869", 0, ""}, // count 10, nine bytes
        {"0a00000061626364656667686970", 0, "61626364656667686970"},
        {"ffffffff61", 0, ""}, // a count that would overflow
        {"030000", 0, ""},     // no room for the count
        {"03000000616263", 7, ""},
        {"03000000616263", 99, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto blob = QuillNetClient::ExtractBlob(Unhex(c.payload), c.offset);
        EXPECT_EQ(HexOf(blob), c.blob);
    }
    // An empty reply maps to Failed; otherwise the first byte is the error code and the body is
    // everything after it.
    EXPECT_EQ(ReplyError({}), ErrorType::Failed);
    EXPECT_TRUE(ReplyBody({}).empty());
    const std::vector<u8> one = {23};
    EXPECT_EQ(static_cast<int>(ReplyError(one)), 23);
    EXPECT_TRUE(ReplyBody(one).empty());
    const std::vector<u8> three = {0, 7, 8};
    EXPECT_EQ(ReplyError(three), ErrorType::NoError);
    EXPECT_EQ(ReplyBody(three), (std::vector<u8>{7, 8}));
}

TEST(QuillNetFraming, PushEventPayload) {
    // Round trip of a full event.
    NotifyWebApiPushEvent full;
    full.service_name = "sessionInvitation";
    full.label = 7;
    full.data_type = "application/json";
    // The embedded NUL shows that strings carry their length and are not cut at a terminator.
    full.data = std::string("{\"a\":1}\0x", 9);
    full.from = "alice";
    full.to = "bob";
    // An empty pair and a 300-byte value must both survive the round trip.
    full.extended = {{"k1", "v1"}, {"", ""}, {"k3", std::string(300, 'z')}};
    const auto back = ParseWebApiPushEvent(BuildWebApiPushEvent(full));
    EXPECT_EQ(back.service_name, full.service_name);
    EXPECT_EQ(back.label, 7u);
    EXPECT_EQ(back.data, full.data);
    EXPECT_EQ(back.to, "bob");
    EXPECT_EQ(back.extended, full.extended);

    // Ends right after the service name: label 0, empty strings, no pairs.
    auto bytes = Unhex("03000000737663");
    auto e = ParseWebApiPushEvent(bytes);
    EXPECT_EQ(e.service_name, "svc");
    EXPECT_EQ(e.label, 0u);
    EXPECT_TRUE(e.data_type.empty() && e.data.empty() && e.from.empty() && e.to.empty());
    EXPECT_TRUE(e.extended.empty());
    EXPECT_TRUE(ParseWebApiPushEvent({}).service_name.empty());

    // A string that does not fit moves the position by 4 only: here the count 100 is
    // skipped and the next word is the label.
    e = ParseWebApiPushEvent(Unhex("64000000"
                                   "07000000"));
    EXPECT_EQ(e.service_name, "");
    EXPECT_EQ(e.label, 7u);

    // 1000 pairs announced, 300 present: 256 kept.
    NotifyWebApiPushEvent many;
    for (int i = 0; i < 300; ++i) {
        many.extended.emplace_back("k" + std::to_string(i), "v");
    }
    bytes = BuildWebApiPushEvent(many);
    // With every string empty, each of the six leading fields (service name count, label, data
    // type, data, from, to) is one four-byte word, so the pair count sits at offset 24.
    const std::size_t count_at = 4 + 4 + 4 + 4 + 4 + 4;
    // Overwriting the pair count with 1000 while 300 pairs are present shows the parser stops at
    // 256 pairs, the last being k255.
    PutLE32(bytes, count_at, 1000);
    e = ParseWebApiPushEvent(bytes);
    ASSERT_EQ(e.extended.size(), 256u);
    EXPECT_EQ(e.extended.back().first, "k255");

    // A key at the end without room for its value's count is dropped; a value whose
    // count overruns is kept empty.
    NotifyWebApiPushEvent two;
    two.extended = {{"a", "b"}};
    bytes = BuildWebApiPushEvent(two);
    // The count is raised to 2 while one pair is present; appending key "k" with no value count
    // gives one pair, and then a value count of 9 with a single byte behind it gives the pair
    // {"k", ""}.
    PutLE32(bytes, count_at, 2);
    auto with_key = bytes;
    with_key.insert(with_key.end(), {1, 0, 0, 0, 'k'});
    EXPECT_EQ(ParseWebApiPushEvent(with_key).extended.size(), 1u);
    with_key.insert(with_key.end(), {9, 0, 0, 0, 'v'});
    e = ParseWebApiPushEvent(with_key);
    ASSERT_EQ(e.extended.size(), 2u);
    EXPECT_EQ(e.extended[1], (std::pair<std::string, std::string>{"k", ""}));
}

} // namespace
