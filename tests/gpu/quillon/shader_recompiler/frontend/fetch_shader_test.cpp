#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../fake_guest_memory.h"
#include "llvm_mc.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

using namespace Shader;
using Shader::Gcn::FetchShaderData;
using Shader::Gcn::ParseFetchShader;
using Shader::Gcn::VertexAttribute;

namespace {

#define REQUIRE_LLVM_MC()                                                                          \
    do {                                                                                           \
        if (!Kv8Test::HaveLlvmMc()) {                                                              \
            GTEST_SKIP() << "llvm-mc-14 not installed";                                            \
        }                                                                                          \
    } while (0)

// Guest pages for the fetch shader's code; the fetch shader sits at kFetchAddress unless a test
// places it elsewhere.
constexpr VAddr kPageBase = 0x2'0000'1000ull;
constexpr VAddr kFetchAddress = kPageBase;
constexpr std::size_t kPageWords = 1024;

std::vector<u32> Assemble(const std::string& source) {
    auto words = Kv8Test::Assemble(source);
    EXPECT_TRUE(words.has_value()) << source;
    return words.value_or(std::vector<u32>{});
}

// Whole mapped pages of guest memory starting at kPageBase; everything else is unmapped.
struct GuestPages {
    explicit GuestPages(std::size_t pages = 1) : words(pages * kPageWords, 0) {
        memory.Map(kPageBase, words.data(), words.size() * 4);
    }
    /// Copies code to a word offset from kPageBase and returns its guest address.
    VAddr Put(const std::vector<u32>& code, std::size_t word_offset = 0) {
        std::copy(code.begin(), code.end(), words.begin() + word_offset);
        return kPageBase + word_offset * 4;
    }

    std::vector<u32> words;
    Kv8Test::FakeGuestMemory memory;
};

// A vertex shader whose user-data registers 0 and 1 hold the fetch shader's address.
struct VertexShader {
    explicit VertexShader(VAddr fetch = kFetchAddress)
        : user_data{static_cast<u32>(fetch), static_cast<u32>(fetch >> 32)} {
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = 0;
    }

    std::array<u32, 16> user_data{};
    Info info{HwStage::Vertex, SwStage::Vertex, 0x1a2b, user_data, 0};
};

// The six-instruction fetch shader of two attributes.
const char* kTwoAttributes = R"(
    s_load_dwordx4 s[8:11], s[2:3], 0x0
    s_load_dwordx4 s[12:15], s[2:3], 0x4
    buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
    buffer_load_format_xy v[8:9], v0, s[12:15], 0 idxen
    s_waitcnt vmcnt(0)
    s_setpc_b64 s[0:1]
)";

TEST(FetchShader, TwoAttributesInProgramOrder) {
    REQUIRE_LLVM_MC();
    const auto code = Assemble(kTwoAttributes);
    GuestPages guest;
    guest.Put(code);
    VertexShader vs;
    const auto data = ParseFetchShader(vs.info);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->code_bytes, code.size() * 4);
    ASSERT_EQ(data->attributes.size(), 2u);
    EXPECT_EQ(data->attributes[0], (VertexAttribute{0, 4, 4, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(data->attributes[1], (VertexAttribute{1, 8, 2, 2, 4, 0, 0, 0, 0}));
    EXPECT_EQ(data->base_vertex_sgpr, 0xFF);
    EXPECT_EQ(data->base_instance_sgpr, 0xFF);
}

TEST(FetchShader, OffsetsIndexRegistersBaseRegistersAndTypedFormats) {
    REQUIRE_LLVM_MC();
    const auto code = Assemble(R"(
        s_load_dwordx4 s[16:19], s[4:5], 0x8
        v_add_i32 v0, vcc, s6, v0
        v_add_i32 v3, vcc, s7, v3
        tbuffer_load_format_xyz v[10:12], v3, s[16:19], 0 format:125 idxen offset:20
        buffer_load_format_x v13, v1, s[16:19], 0 idxen offset:4
        s_setpc_b64 s[0:1]
    )");
    GuestPages guest;
    guest.Put(code);
    VertexShader vs;
    const auto data = ParseFetchShader(vs.info);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->base_vertex_sgpr, 6);
    EXPECT_EQ(data->base_instance_sgpr, 7);
    ASSERT_EQ(data->attributes.size(), 2u);
    // Data format 13 (32_32_32) and number format 7 (float), format 125 = 13 + 16 x 7, come from
    // the typed load.
    EXPECT_EQ(data->attributes[0], (VertexAttribute{0, 10, 3, 4, 8, 3, 20, 13, 7}));
    EXPECT_EQ(data->attributes[1], (VertexAttribute{1, 13, 1, 4, 8, 1, 4, 0, 0}));
}

TEST(FetchShader, CacheHitsWhileTheCodeStaysAndParsesAgainAfterAWrite) {
    REQUIRE_LLVM_MC();
    const auto code = Assemble(kTwoAttributes);
    GuestPages guest;
    guest.Put(code);
    VertexShader vs;
    const auto first = ParseFetchShader(vs.info);
    ASSERT_TRUE(first.has_value());
    const std::size_t reads_after_first = guest.memory.reads;
    const auto second = ParseFetchShader(vs.info);
    ASSERT_TRUE(second.has_value());
    // A hit reads the cached words once to compare them, and decodes nothing.
    EXPECT_EQ(guest.memory.reads, reads_after_first + 1);
    EXPECT_EQ(second->attributes, first->attributes);

    // The game rewrites the second load's destination registers: v[8:9] becomes v[20:21].
    const auto changed = Assemble(R"(
        s_load_dwordx4 s[8:11], s[2:3], 0x0
        s_load_dwordx4 s[12:15], s[2:3], 0x4
        buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
        buffer_load_format_xy v[20:21], v0, s[12:15], 0 idxen
        s_waitcnt vmcnt(0)
        s_setpc_b64 s[0:1]
    )");
    ASSERT_EQ(changed.size(), code.size());
    guest.Put(changed);
    const auto third = ParseFetchShader(vs.info);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->attributes[1].first_vgpr, 20);
}

// The parse stamp vouches for the cached parse while guest memory holds its code: a rewrite
// takes it away, the parse of the new code has a new stamp, and writing the old code back does
// not bring the old stamp back.
TEST(FetchShader, ParseStampFollowsTheCachedParseAndItsCode) {
    REQUIRE_LLVM_MC();
    const auto code = Assemble(kTwoAttributes);
    const auto other = Assemble(R"(
        s_load_dwordx4 s[8:11], s[2:3], 0x0
        s_load_dwordx4 s[12:15], s[2:3], 0x4
        buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
        buffer_load_format_xy v[20:21], v0, s[12:15], 0 idxen
        s_waitcnt vmcnt(0)
        s_setpc_b64 s[0:1]
    )");
    ASSERT_EQ(other.size(), code.size());
    GuestPages guest;
    VertexShader vs(kFetchAddress + 0x400); // an address no other test of this thread parsed
    guest.Put(code, 0x100);
    EXPECT_EQ(Gcn::FetchShaderParseStamp(vs.info), 0u) << "nothing parsed yet";
    ASSERT_TRUE(ParseFetchShader(vs.info).has_value());
    const u64 first = Gcn::FetchShaderParseStamp(vs.info);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, Gcn::NoFetchShaderStamp);
    ASSERT_TRUE(ParseFetchShader(vs.info).has_value()); // a hit keeps the stamp
    EXPECT_EQ(Gcn::FetchShaderParseStamp(vs.info), first);

    guest.Put(other, 0x100);
    EXPECT_EQ(Gcn::FetchShaderParseStamp(vs.info), 0u);
    ASSERT_TRUE(ParseFetchShader(vs.info).has_value());
    const u64 second = Gcn::FetchShaderParseStamp(vs.info);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    guest.Put(code, 0x100);
    EXPECT_EQ(Gcn::FetchShaderParseStamp(vs.info), 0u);
    ASSERT_TRUE(ParseFetchShader(vs.info).has_value());
    EXPECT_NE(Gcn::FetchShaderParseStamp(vs.info), first);

    vs.info.has_fetch_shader = false;
    EXPECT_EQ(Gcn::FetchShaderParseStamp(vs.info), Gcn::NoFetchShaderStamp);
}

TEST(FetchShader, DisabledCacheParsesEveryTime) {
    REQUIRE_LLVM_MC();
    const auto code = Assemble(kTwoAttributes);
    GuestPages guest;
    guest.Put(code);
    VertexShader vs;
    static u64 mask = 0;
    Gcn::SetOptimizationMaskReader([] { return mask; });
    // A hit reads just the cached words to compare them; a parse reads the code page.
    ASSERT_TRUE(ParseFetchShader(vs.info).has_value());
    ASSERT_TRUE(ParseFetchShader(vs.info).has_value());
    EXPECT_EQ(guest.memory.read_sizes.back(), code.size() * 4);
    mask = 0x2;
    ASSERT_TRUE(ParseFetchShader(vs.info).has_value());
    EXPECT_EQ(guest.memory.read_sizes.back(), kPageWords * 4);
    const auto again = ParseFetchShader(vs.info);
    EXPECT_EQ(guest.memory.read_sizes.back(), kPageWords * 4);
    mask = 0;
    Gcn::SetOptimizationMaskReader(nullptr);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->attributes.size(), 2u);
}

TEST(FetchShader, ReplayReturnsTheRecordedDataWithoutReadingMemory) {
    Kv8Test::FakeGuestMemory memory;
    VertexShader vs;
    FetchShaderData recorded{};
    recorded.code_bytes = 12;
    recorded.attributes.push_back({0, 1, 2, 3, 4, 5, 6, 7, 8});
    Info::ReplayRecord replay{};
    replay.fetch_data = &recorded;
    Info::replay = &replay;
    const auto data = ParseFetchShader(vs.info);
    Info::replay = nullptr;
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->attributes, recorded.attributes);
    EXPECT_EQ(memory.reads, 0u);
}

TEST(FetchShader, NoFetchShaderGivesNothing) {
    VertexShader vs;
    vs.info.has_fetch_shader = false;
    EXPECT_FALSE(ParseFetchShader(vs.info).has_value());
}

TEST(FetchShader, CodeWithoutReturnStopsAtTheBound) {
    REQUIRE_LLVM_MC();
    // Two whole pages of waits and no return: the parse stops at its bound, reads nothing past
    // it and refuses the code.
    const auto wait = Assemble("s_waitcnt vmcnt(0)");
    ASSERT_EQ(wait.size(), 1u);
    GuestPages guest{2};
    std::fill(guest.words.begin(), guest.words.end(), wait[0]);
    VertexShader vs;
    EXPECT_FALSE(ParseFetchShader(vs.info).has_value());
    static_assert(Gcn::MaxFetchShaderBytes < 2 * kPageWords * 4);
}

TEST(FetchShader, CodeRunningOffMappedMemoryIsRefused) {
    REQUIRE_LLVM_MC();
    // The fetch shader starts 12 bytes before the end of the last mapped page, so the page ends
    // in the middle of its first buffer load: the parse never reads beyond the mapping and
    // refuses the code.
    const auto code = Assemble(kTwoAttributes);
    GuestPages guest;
    const VAddr address = guest.Put({code.begin(), code.begin() + 3}, kPageWords - 3);
    VertexShader vs{address};
    EXPECT_FALSE(ParseFetchShader(vs.info).has_value());

    // Nothing mapped at all.
    VertexShader elsewhere{0x7'0000'1000ull};
    EXPECT_FALSE(ParseFetchShader(elsewhere.info).has_value());
}

TEST(FetchShader, CodeNearThePageEndIsReadPageByPage) {
    REQUIRE_LLVM_MC();
    // The fetch shader ends 8 bytes before the end of the only mapped page: reading bound-sized
    // pieces would fail, page-sized ones succeed.
    const auto code = Assemble(kTwoAttributes);
    GuestPages guest;
    const VAddr address = guest.Put(code, kPageWords - code.size() - 2);
    VertexShader vs{address};
    const auto data = ParseFetchShader(vs.info);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->attributes.size(), 2u);
}

TEST(FetchShader, EachThreadKeepsItsOwnCache) {
    REQUIRE_LLVM_MC();
    GuestPages guest;
    guest.Put(Assemble(kTwoAttributes));
    VertexShader vs;
    ASSERT_TRUE(ParseFetchShader(vs.info).has_value());
    std::optional<FetchShaderData> other;
    std::thread worker{[&] { other = ParseFetchShader(vs.info); }};
    worker.join();
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->attributes.size(), 2u);
}

} // namespace
