// The score library against the scripted QuillNet server, online, with the NP
// communication id of an npbind.dat fixture: a recorded score brings its rank back into
// tmpRank, a synchronous range query returns the filled count, the requests leave as
// protoc decodes them, and Python's struct reads the filled records.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "core/libraries/np/np_common.h"
#include "core/libraries/np/np_score.h"
#include "core/libraries/np/np_tus.h"
#include "tests/gpu/quillon/core/libraries/np/np_routing_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_test_util.h"
#include "tests/support/shell.h"

namespace {

using namespace nptest;
using namespace Libraries::Np::NpScore;
using quillnettest::Serve;
using quillnettest::SignInActions;
using quillnettest::Then;

using TestSupport::Shell;

std::string Hex(const std::string& bytes) {
    // Two lowercase digits per byte. For example, 'N' (0x4e) gives "4e", so a 12-byte id becomes
    // 24 characters.
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

/// The message of a logged score request (after the 12-byte id and the u32 length),
/// as `protoc --decode_raw` prints it.
std::string DecodeRaw(const std::string& hex) {
    // The file name includes the pid so that test processes running at the same time do not share
    // it.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("np_score_msg_" + std::to_string(getpid())))
            .string();
    {
        std::ofstream out(path, std::ios::binary);
        // Starts at hex offset 32, which skips 16 bytes: the 12-byte id and the 4-byte length. The
        // `i + 1` check drops an odd trailing digit.
        for (std::size_t i = 32; i + 1 < hex.size(); i += 2) {
            out.put(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
    }
    const std::string text = Shell("protoc --decode_raw < " + path);
    std::filesystem::remove(path);
    return text;
}

class NpScoreOnline : public testing::Test {
protected:
    void SetUp() override {
        EmulatorSettingsImpl::GetInstance().online_disabled.store(false);
        // Points the title at the fixture directory whose npbind.dat supplies the single
        // communication id checked below.
        Core::Emulator::SetGame(std::filesystem::path(KV8_TEST_DATA_DIR) / "np_score_game",
                                "KVXX00001", "Korvath 8", "01.00");
        // Paired with ResetForTests(-1) in TearDown, after the user is disconnected.
        ResetForTests(0x4500000);
    }
    void TearDown() override {
        NpHandler::GetInstance().DisconnectUser(1);
        ResetForTests(-1);
    }
};

TEST_F(NpScoreOnline, RecordedScoreAndSynchronousRangeQuery) {
    ASSERT_EQ(Common::ElfInfo::Instance().npCommIds.size(), 1u);
    const Json range = {
        {"error", 0},
        {"msg",
         {"GetScoreResponse",
          {{"rankArray",
            {{{"npId", "alice"}, {"rank", 1}, {"score", "1234"}, {"pcId", 5}, {"recordDate", "99"}},
             {{"npId", "bob"}, {"rank", 2}, {"score", "-7"}}}},
           {"lastSortDate", "4321"},
           {"totalRecord", 2}}}}};
    // After sign-in, the server expects command 31 and replies with body 07000000, a little-endian
    // u32 of 7, which becomes tmp_rank. It then expects command 34 and answers with `range`.
    const Json actions = Json::array({{{"expect", 31}},
                                      {{"reply", {{"error", 0}, {"body_hex", "07000000"}}}},
                                      {{"expect", 34}},
                                      {{"reply", range}}});
    ScriptedServer server(Json::array({Then(SignInActions(), Then(actions, Serve()))}));
    UseServer(server);
    auto& handler = NpHandler::GetInstance();
    handler.SetClientTimings(QuickTimings());
    ASSERT_TRUE(handler.ConnectUserById(1));

    const s32 ctx = sceNpScoreCreateNpTitleCtxA(0, 1);
    ASSERT_GT(ctx, 0);
    ASSERT_EQ(sceNpScoreSetPlayerCharacterId(ctx, 5), 0);
    const s32 req = sceNpScoreCreateRequest(ctx);
    OrbisNpScoreComment comment;
    // Fills the whole text with no terminator. The request check below expects exactly 63 'c'
    // characters, so the library cuts the text before the last byte.
    std::memset(comment.text, 'c', sizeof(comment.text)); // no NUL: cut at 63
    u32 tmp_rank = 0;
    ASSERT_EQ(sceNpScoreRecordScore(req, 9, 1234, &comment, nullptr, &tmp_rank, nullptr, nullptr),
              0);
    EXPECT_EQ(tmp_rank, 7u);

    const s32 query = sceNpScoreCreateRequest(ctx);
    OrbisNpScoreRankData ranks[3];
    // The 0xEE fill means the all-zero third record expected below must have been cleared by the
    // call, since the server returns only two entries.
    std::memset(ranks, 0xEE, sizeof(ranks));
    u64 sort_date = 0;
    u32 total = 0;
    // The synchronous call returns the number of records filled, 2, not 0. PollAsync then reports
    // the same 2 as the request's result.
    ASSERT_EQ(sceNpScoreGetRankingByRange(query, 9, 1, ranks, sizeof(ranks), nullptr, 0, nullptr, 0,
                                          3, &sort_date, &total, nullptr),
              2);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(sort_date, 4321u);
    s32 result = 0;
    EXPECT_EQ(sceNpScorePollAsync(query, &result), 0);
    EXPECT_EQ(result, 2);

    // The requests as they left: the fixture's id, then the message.
    const auto record = server.WaitForCommand(31);
    ASSERT_FALSE(record.is_null());
    const std::string hex = record["hex"];
    // The first 24 hex characters are the 12 bytes of the fixture's communication id.
    EXPECT_EQ(hex.substr(0, 24), Hex("NPWR54321_00"));
    const std::string decoded = DecodeRaw(hex);
    // protoc prints fields as "number: value". Board 9 must appear as field 1, and the player
    // character 5 and the score 1234 must appear under some field.
    EXPECT_NE(decoded.find("1: 9"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find(": 5\n"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find(": 1234"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("\"" + std::string(63, 'c') + "\""), std::string::npos) << decoded;
    const auto query_packet = server.WaitForCommand(34);
    ASSERT_FALSE(query_packet.is_null());
    EXPECT_EQ(std::string(query_packet["hex"]).substr(0, 24), Hex("NPWR54321_00"));

    // Python reads the filled records with struct.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("np_score_ranks_" + std::to_string(getpid())))
            .string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(ranks), sizeof(ranks));
    const std::string read =
        Shell("python3 -c \"import struct,sys\n"
              "d = open(sys.argv[1], 'rb').read()\n"
              "for i in range(3):\n"
              "    o = i * 128\n"
              "    name = d[o:o + 16].split(b'\\\\0')[0].decode()\n"
              "    pc, ordinal, rank, best, flag = struct.unpack_from('<iIIIi', d, o + 88)\n"
              "    score, tick = struct.unpack_from('<qQ', d, o + 112)\n"
              "    print(name, pc, ordinal, rank, best, flag, score, tick)\" " +
              path);
    std::filesystem::remove(path);
    EXPECT_EQ(read, "alice 5 1 1 1 0 1234 99\nbob 0 2 2 2 0 -7 0\n 0 0 0 0 0 0 0\n");
}

// Online, the comparison, score and title-storage rows of the service table give way to
// the libraries.
TEST(NpScoreRouting, OnlineRowsGiveWay) {
    // Registers the three libraries so FindByNid can find the exports that each row is expected to
    // bind to.
    Libraries::Np::NpCommon::RegisterLib(&Core::Loader::g_symbols);
    RegisterLib(&Core::Loader::g_symbols);
    Libraries::Np::NpTus::RegisterLib(&Core::Loader::g_symbols);
    const std::pair<const char*, const char*> rows[] = {
        {"i8UmXTSq7N4", "sceNpCmpNpId"},          {"dj+O5aD2a0Q", "sceNpCmpOnlineId"},
        {"zT0XBtgtOSI", "sceNpScoreRecordScore"}, {"KBHxDjyk-jA", "sceNpScoreGetRankingByRange"},
        {"3bh2aBvvmvM", "sceNpTusCreateRequest"}, {"G68xdfQuiyU", "sceNpTusSetDataAsync"}};
    for (const auto& [nid, name] : rows) {
        // The message names the row whose import did not bind to the library export.
        EXPECT_TRUE(nptest::BindsToLibrary(nid, name)) << name;
    }
}

} // namespace
