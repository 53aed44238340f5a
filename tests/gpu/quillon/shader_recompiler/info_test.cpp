/*
 * Exercises the shader Info record: adding and merging resources, rebuilding buffer, image and
 * sampler descriptors from flat-buffer or inline words with pattern rewrites, the raw byte layout
 * of the persistent block, and fetching user data, the flat buffer and tessellation constants. The
 * helpers build resources that read consecutive flat-buffer words, or that carry their words
 * inline. InfoFixture binds a 16-word user data array into an Info and grows flat_buf on demand,
 * so a test can put descriptor words at chosen indices. Tests that set static Info state
 * (ud_snapshots, replay) or the global walker hooks reset it before they return, because later
 * tests share it.
 */
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_guest_memory.h"
#include "shader_recompiler/info.h"

using namespace Shader;

namespace {

// Points each of the four words at flat_buf[first + i], so FlatBuffer(4) reads words 4-7. Setting
// all four low bits of word_from_flat, like 0xFF for the eight image words below, marks every word
// as coming from the flat buffer.
BufferResource FlatBuffer(u16 first) {
    BufferResource r{};
    for (u16 i = 0; i < 4; ++i) {
        r.word_index[i] = first + i;
    }
    r.word_from_flat = 0xF;
    return r;
}

// Keeps the descriptor words in inline_words. word_from_flat stays zero from value initialisation
// and every word_index is zeroed, so no flat-buffer index is named.
BufferResource InlineBuffer(u32 w0, u32 w1, u32 w2, u32 w3) {
    BufferResource r{};
    r.inline_words[0] = w0;
    r.inline_words[1] = w1;
    r.inline_words[2] = w2;
    r.inline_words[3] = w3;
    for (auto& i : r.word_index) {
        i = 0;
    }
    return r;
}

// Image descriptors span eight words, so this names flat_buf[first..first+7] and sets eight bits
// in word_from_flat.
ImageResource FlatImage(u16 first) {
    ImageResource r{};
    for (u16 i = 0; i < 8; ++i) {
        r.word_index[i] = first + i;
    }
    r.word_from_flat = 0xFF;
    return r;
}

// user_data is declared before info, so it is already constructed when info's initialiser receives
// it. Members initialise in declaration order.
struct InfoFixture {
    std::array<u32, 16> user_data{};
    Info info{HwStage::Fragment, SwStage::Fragment, 0x1234, user_data, 0};

    // Grows flat_buf only when the words would run past its end, then overwrites starting at
    // index. For example, SetFlat(4, {a, b, c, d}) on an empty buffer resizes it to 8 and leaves
    // words 0-3 as resize filled them.
    void SetFlat(u32 index, std::initializer_list<u32> words) {
        if (info.flat_buf.size() < index + words.size()) {
            info.flat_buf.resize(index + words.size());
        }
        std::copy(words.begin(), words.end(), info.flat_buf.begin() + index);
    }
};

// Pins the defaults of a fresh Info, the byte offsets of fields in InfoPersistent, and the rule
// that Sanitize clamps a list count read back from storage. Changing the layout of InfoPersistent
// moves these offsets and fails the checks.
TEST(Info, PersistentBlockIsRawCopyable) {
    Info info;
    EXPECT_EQ(info.tess_consts_dword_offset, -1);
    EXPECT_EQ(info.tess_consts_ptr_base, 104u);
    EXPECT_EQ(info.srt_info.flat_buf_size, 16u);
    info.AddBuffer(InlineBuffer(1, 2, 3, 4));
    info.AddImage(FlatImage(16));
    info.pgm_hash = 0xABCDEF;
    info.mrt_mask = 0x5;

    // Copies only the InfoPersistent base of info, byte for byte, the way it would be written to
    // storage.
    std::array<u8, sizeof(InfoPersistent)> raw;
    std::memcpy(raw.data(), static_cast<const InfoPersistent*>(&info), raw.size());
    // The counts sit right after each list.
    u64 count = 0;
    // Byte 1600 holds the buffer count and 5704 the image count. Each is 1 after one AddBuffer and
    // one AddImage. Offset 6288 is the count of a later list that nothing was added to.
    std::memcpy(&count, raw.data() + 1600, 8);
    EXPECT_EQ(count, 1u);
    std::memcpy(&count, raw.data() + 5704, 8);
    EXPECT_EQ(count, 1u);
    std::memcpy(&count, raw.data() + 6288, 8);
    EXPECT_EQ(count, 0u);
    u64 hash = 0;
    // pgm_hash sits at byte 6336 as a u64, and mrt_mask is read as a single byte at 6360.
    std::memcpy(&hash, raw.data() + 6336, 8);
    EXPECT_EQ(hash, 0xABCDEFu);
    EXPECT_EQ(raw[6360], 0x5);
    // Unused slots are zero, so equal records give equal bytes.
    Info copy;
    // Assigning through the base reference copies only the persistent block. The memcmp below then
    // shows that two equal records give identical bytes, padding and unused slots included.
    static_cast<InfoPersistent&>(copy) = info;
    EXPECT_EQ(std::memcmp(static_cast<const InfoPersistent*>(&copy), raw.data(), raw.size()), 0);

    // A damaged count read back from storage is clamped.
    InfoPersistent loaded;
    u64 bad = 1000;
    // Overwrites the buffer count with 1000. Sanitize must bring buffers.size() back to
    // MaxBuffers, so that no later loop walks past the fixed array.
    std::memcpy(raw.data() + 1600, &bad, 8);
    std::memcpy(static_cast<void*>(&loaded), raw.data(), raw.size());
    loaded.Sanitize();
    EXPECT_EQ(loaded.buffers.size(), MaxBuffers);
}

// Two buffers with the same word indices merge into slot 0: used_types is OR-ed (U32 | F32) and
// is_written carries over. A differing buffer_type makes a new slot. For images, is_atomic is
// OR-ed in, is_depth keeps the value from the first discovery, and a differing is_array makes a
// new slot.
TEST(Info, ResourceMergeRules) {
    Info info;
    BufferResource a = FlatBuffer(4);
    a.used_types = IR::Type::U32;
    BufferResource b = FlatBuffer(4);
    b.used_types = IR::Type::F32;
    b.is_written = true;
    EXPECT_EQ(info.AddBuffer(a), 0u);
    EXPECT_EQ(info.AddBuffer(b), 0u);
    EXPECT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].used_types, IR::Type::U32 | IR::Type::F32);
    EXPECT_TRUE(info.buffers[0].is_written);
    BufferResource c = FlatBuffer(4);
    c.buffer_type = BufferType::Flatbuf;
    EXPECT_EQ(info.AddBuffer(c), 1u);

    ImageResource i1 = FlatImage(8);
    ImageResource i2 = FlatImage(8);
    i2.is_atomic = true;
    i2.is_depth = true; // kept from the first discovery
    EXPECT_EQ(info.AddImage(i1), 0u);
    EXPECT_EQ(info.AddImage(i2), 0u);
    EXPECT_TRUE(info.images[0].is_atomic);
    EXPECT_FALSE(info.images[0].is_depth);
    ImageResource i3 = FlatImage(8);
    i3.is_array = true;
    EXPECT_EQ(info.AddImage(i3), 1u);
}

// Adds 41 buffers whose word ranges start 0, 4, 8, ... 160, so none of them merge. Overflowing the
// buffer list ends the process with the shared stop code.
TEST(InfoDeathTest, TooManyBuffers) {
    Info info;
    EXPECT_EXIT(
        {
            for (u16 i = 0; i < 41; ++i) {
                info.AddBuffer(FlatBuffer(static_cast<u16>(i * 4)));
            }
        },
        ::testing::ExitedWithCode(23), "Too many buffer resources");
}

// Word 0 of a buffer descriptor gives base_address and word 2 gives num_records. Here these are
// 0x1000 and 64.
TEST(Info, BufferSharps) {
    InfoFixture f;
    f.SetFlat(0, {0x1000, 0x20000, 64, 0x2FAC});
    EXPECT_EQ(FlatBuffer(0).GetSharp(f.info).num_records, 64u);
    EXPECT_EQ(FlatBuffer(0).GetSharp(f.info).base_address, 0x1000u);

    // Type bits 30-31 set: the null buffer.
    f.SetFlat(4, {0x1000, 0, 64, 0x40000000});
    // The type bits in word 3 turn the whole result into Buffer::Null(), even though words 0 and 2
    // are valid.
    const auto null = FlatBuffer(4).GetSharp(f.info);
    EXPECT_EQ(null, AmdGpu::Buffer::Null());
    EXPECT_EQ(null.Word(0), 1u);
    EXPECT_EQ(null.Word(3), 0u);

    // An unlocated word, or a word outside the flat buffer: the null buffer.
    BufferResource unlocated = FlatBuffer(0);
    unlocated.word_index[2] = UnlocatedWord;
    EXPECT_EQ(unlocated.GetSharp(f.info), AmdGpu::Buffer::Null());
    // FlatBuffer(1000) names words 1000-1003, but flat_buf only holds 8 words, so GetSharp falls
    // back to the null buffer.
    EXPECT_EQ(FlatBuffer(1000).GetSharp(f.info), AmdGpu::Buffer::Null());

    // Stride patch.
    BufferResource stride = InlineBuffer(0x1000, 0, 10, 0);
    // The stride-patch pattern takes the stride from pattern_value: 16 << 16 gives stride 16,
    // while the inline words give none.
    stride.sharp_pattern = SharpPatternStridePatch;
    stride.pattern_value = 16u << 16;
    EXPECT_EQ(stride.GetSharp(f.info).stride, 16u);

    // Inline constant buffer relative to the program: the 40-bit address wraps and the upper
    // bits of word 1 stay.
    f.info.pgm_base = 0x20;
    // Worked example: with pgm_base 0x20, the 40-bit address 0xFF_FFFFFFF0 becomes 0xFF_FFFFFFF0 +
    // 0x20 = 0x100_00000010, which wraps to 0x10. Word 0 becomes 0x10, the low byte of word 1
    // becomes 0, and 12 << 16 stays, so stride is 12.
    BufferResource inline_cb = InlineBuffer(0xFFFFFFF0, 0xFF | (12u << 16), 4, 0);
    inline_cb.sharp_pattern = SharpPatternInlineConstant;
    const auto sharp = inline_cb.GetSharp(f.info);
    EXPECT_EQ(sharp.Word(0), 0x10u);
    EXPECT_EQ(sharp.Word(1), 12u << 16);
    EXPECT_EQ(sharp.stride, 12u);
}

// Builds one eight-word image descriptor at flat words 0-7. Its word 3 type field reads as Cube,
// and the later checks rewrite it through patterns and flags.
TEST(Info, ImageSharps) {
    InfoFixture f;
    const u32 desc[8] = {0x100, (10u << 20), 63 | (63u << 14), 0xFAC | (11u << 28), 1, 0, 0, 0};
    f.SetFlat(0, {desc[0], desc[1], desc[2], desc[3], desc[4], desc[5], desc[6], desc[7]});
    const auto img = FlatImage(0).GetSharp(f.info);
    EXPECT_EQ(img.GetType(), AmdGpu::ImageType::Cube);
    EXPECT_EQ(img.base_address, 0x100u);

    // Cube read as a 2D array of six layers per cube.
    ImageResource cube = FlatImage(0);
    // SharpPatternCubeAsArray turns the Cube into Color2DArray. The test expects depth 11 after
    // the rewrite.
    cube.sharp_pattern = SharpPatternCubeAsArray;
    const auto as_array = cube.GetSharp(f.info);
    EXPECT_EQ(as_array.GetType(), AmdGpu::ImageType::Color2DArray);
    EXPECT_EQ(as_array.depth, 11u);

    // Depth resource with a colour format: the null depth image.
    ImageResource depth = FlatImage(0);
    // Marking the resource as depth while its format is a colour format makes GetSharp return
    // NullDepth, which carries Format32.
    depth.is_depth = true;
    EXPECT_EQ(depth.GetSharp(f.info), AmdGpu::Image::NullDepth());
    EXPECT_EQ(AmdGpu::Image::NullDepth().GetDataFmt(), AmdGpu::DataFormat::Format32);

    // Type field naming no image: the null image.
    f.SetFlat(8, {0x100, (10u << 20), 0, 0x0FAC, 0, 0, 0, 0});
    EXPECT_EQ(FlatImage(8).GetSharp(f.info), AmdGpu::Image::Null());
    EXPECT_EQ(AmdGpu::Image::Null().GetType(), AmdGpu::ImageType::Color2D);
    EXPECT_EQ(AmdGpu::Image::Null().GetDataFmt(), AmdGpu::DataFormat::Format8_8_8_8);

    // 128-bit descriptor: the pitch follows the width.
    ImageResource r128 = FlatImage(0);
    // A 128-bit descriptor reads only words 0-3. Words 4-7 are left unlocated, which would
    // otherwise force the null image. The result shows pitch copied from width 99 and word 5 left
    // zero.
    r128.is_r128 = true;
    for (u32 i = 4; i < 8; ++i) {
        r128.word_index[i] = UnlocatedWord; // words 4-7 are never read
    }
    f.SetFlat(16, {0x200, (10u << 20), 99, 0xFAC | (9u << 28)});
    for (u16 i = 0; i < 4; ++i) {
        r128.word_index[i] = 16 + i;
    }
    const auto small = r128.GetSharp(f.info);
    EXPECT_EQ(small.width, 99u);
    EXPECT_EQ(small.pitch, 99u);
    EXPECT_EQ(small.Word(5), 0u);
}

// Builds samplers from flat words 0-3 whose image word is flat word 4, then applies each sharp
// pattern in turn. Pattern 0 leaves word 0 exactly as stored.
TEST(Info, SamplerPatterns) {
    InfoFixture f;
    const u32 w0 = 0x1FF | (4u << 9) | (5u << 16) | (1u << 15);
    f.SetFlat(0, {w0, 1, 2, 3});
    f.SetFlat(4, {0x0}); // image word 1 with a minimum LOD below 1/16
    const auto make = [](u8 pattern) {
        SamplerResource s{};
        for (u16 i = 0; i < 4; ++i) {
            s.word_index[i] = i;
        }
        s.word_from_flat = 0xF;
        s.sharp_pattern = pattern;
        s.image_word_index = 4;
        return s;
    };
    EXPECT_EQ(make(0).GetSharp(f.info).Word(0), w0);
    // SharpPatternAnisoLevel0 drops max_aniso_ratio to 0 while the image's minimum LOD is below
    // 1/16. With a minimum LOD of 1.0, the ratio of 4 from word 0 stays.
    EXPECT_EQ(make(SharpPatternAnisoLevel0).GetSharp(f.info).max_aniso_ratio, 0u);
    f.SetFlat(4, {0x100u << 8}); // min LOD 1.0
    EXPECT_EQ(make(SharpPatternAnisoLevel0).GetSharp(f.info).max_aniso_ratio, 4u);
    // ForceWrap clears all three clamp fields, and ClampLast rewrites the low nine bits of word 0
    // from 0x1FF to 0x12.
    const auto wrap = make(SharpPatternForceWrap).GetSharp(f.info);
    EXPECT_EQ(wrap.clamp_x + wrap.clamp_y + wrap.clamp_z, 0u);
    EXPECT_EQ(make(SharpPatternClampLast).GetSharp(f.info).Word(0) & 0x1FF, 0x12u);
    // NoAniso zeroes both the ratio and the threshold, and the result reports force_unnormalized
    // 1.
    const auto no_aniso = make(SharpPatternNoAniso).GetSharp(f.info);
    EXPECT_EQ(no_aniso.max_aniso_ratio, 0u);
    EXPECT_EQ(no_aniso.aniso_threshold, 0u);
    EXPECT_EQ(no_aniso.force_unnormalized, 1u);
    // One unlocated word makes the whole sampler all zeros, not only that word.
    SamplerResource unlocated = make(0);
    unlocated.word_index[1] = UnlocatedWord;
    EXPECT_EQ(unlocated.GetSharp(f.info), AmdGpu::Sampler::FromWords(0, 0, 0, 0));
}

// A snapshot registered on this thread points at f.info but supplies its own user data and flat
// words. GetSharp here reads num_records 7 from draw_flat, while a second thread still sees 5 from
// the Info's own flat_buf. Once num_ud_snapshots is reset, this thread sees 5 again.
TEST(Info, SnapshotsArePerThread) {
    InfoFixture f;
    f.SetFlat(0, {0x1000, 0, 5, 0});
    std::vector<u32> draw_flat = {0x2000, 0, 7, 0};
    std::array<u32, 16> draw_ud{};
    Info::ud_snapshots[0] = {&f.info, draw_ud.data(), 16, draw_flat.data(), 4, 0};
    Info::num_ud_snapshots = 1;
    EXPECT_EQ(FlatBuffer(0).GetSharp(f.info).num_records, 7u);
    u32 other_thread_records = 0;
    std::thread([&] { other_thread_records = FlatBuffer(0).GetSharp(f.info).num_records; }).join();
    EXPECT_EQ(other_thread_records, 5u);
    Info::num_ud_snapshots = 0;
    EXPECT_EQ(FlatBuffer(0).GetSharp(f.info).num_records, 5u);
}

TEST(Info, PushUserData) {
    InfoFixture f;
    for (u32 i = 0; i < 16; ++i) {
        f.user_data[i] = 100 + i;
    }
    // ud_mask 0x8001 selects user data 0 and 15. They are pushed from ud_regs[3], the slot
    // bindings.user_data names, and that slot then advances by the two words pushed, to 5.
    f.info.ud_mask = 0x8001;
    Backend::Bindings bindings{};
    bindings.user_data = 3;
    PushData push{};
    f.info.PushUd(bindings, push);
    EXPECT_EQ(bindings.user_data, 5u);
    EXPECT_EQ(push.ud_regs[3], 100u);
    EXPECT_EQ(push.ud_regs[4], 115u);
    // Index 39 and value 255 are accepted here. The death test below shows that 40 and 256 stop.
    push.AddOffset(39, 255);
    EXPECT_EQ(push.buf_offsets[39], 255);
}

TEST(InfoDeathTest, PushLimits) {
    InfoFixture f;
    f.info.ud_mask = 0x3;
    Backend::Bindings bindings{};
    // Two words starting at slot 15 run past the user data registers, so PushUd asserts.
    bindings.user_data = 15;
    PushData push{};
    EXPECT_EXIT(f.info.PushUd(bindings, push), ::testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(push.AddOffset(40, 0), ::testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(push.AddOffset(0, 256), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

// Globals the walker and hooks write into, because the walker and hook signatures take no context
// pointer. TestWalker logs user_data[0] and writes words 16 and 20 of the flat buffer.
std::vector<u32> g_walk_log;
void TestWalker(const u32* user_data, u32* flat_buf) {
    g_walk_log.push_back(user_data[0]);
    flat_buf[16] = 0xAAAA;
    flat_buf[20] = 0xBBBB;
}
u32* g_dma_dest = nullptr;
u32 g_dma_count = 0;
std::vector<Shader::WalkerTouch> g_touched;

TEST(Info, RefreshFlatBuffer) {
    InfoFixture f;
    f.user_data[0] = 7;
    f.user_data[15] = 9;
    // Without a walker, flat_buf becomes a copy of the 16 user data words, and no word is marked
    // GPU-written.
    f.info.RefreshFlatBuf();
    EXPECT_EQ(f.info.flat_buf.size(), 16u);
    EXPECT_EQ(f.info.flat_buf[0], 7u);
    EXPECT_EQ(f.info.flat_buf[15], 9u);
    EXPECT_TRUE(f.info.gpu_written_words.empty());

    // With a walker that reads through the fault-time load emulation.
    f.info.srt_info.walker = &TestWalker;
    // flat_buf_size 24 with dma_start 18 splits the flat buffer. The buffer descriptor at words
    // 16-19 straddles the split, so only words 16 and 17 are passed to the DMA hook as sharp bits.
    f.info.srt_info.flat_buf_size = 24;
    f.info.srt_info.dma_start = 18;
    f.info.AddBuffer(FlatBuffer(16)); // words 16-19 name a descriptor
    SetWalkerHooks({[](u32* dest, u32 count, const u32* bits) {
                        g_dma_dest = dest;
                        g_dma_count = count;
                        if (dest) {
                            EXPECT_EQ(bits[0], 0x30000u); // words 16 and 17 (below 18)
                        }
                    },
                    []() { return &g_touched; }});
    // Fills every word with 0xFFFF so the check that word 22 ends up 0 shows the refresh clears
    // words at and past dma_start.
    f.info.flat_buf.assign(24, 0xFFFF); // stale words past dma_start are cleared
    g_touched.clear();
    const std::size_t words_before = GetWalkerStats().gpu_sharp_words.load();
    const std::size_t data_before = GetWalkerStats().gpu_data_words.load();
    // The walker's touches are recorded against this flat buffer after the resize.
    f.info.flat_buf.resize(24);
    // Touches are byte offsets into flat_buf: 16 * 4 and 21 * 4 become words 16 and 21. Word 16
    // lies in the descriptor and word 21 does not, which is why gpu_sharp_words and gpu_data_words
    // each rise by one. The {nullptr, 0} entry adds no word.
    g_touched = {{f.info.flat_buf.data(), 16 * 4}, {f.info.flat_buf.data(), 21 * 4}, {nullptr, 0}};
    f.info.RefreshFlatBuf();
    EXPECT_EQ(g_walk_log.back(), 7u);
    EXPECT_EQ(f.info.flat_buf[16], 0xAAAAu);
    EXPECT_EQ(f.info.flat_buf[22], 0u);
    EXPECT_EQ(g_dma_dest, nullptr); // registration cleared after the walk
    EXPECT_EQ(f.info.gpu_written_words, (std::vector<u32>{16, 21}));
    EXPECT_EQ(GetWalkerStats().gpu_sharp_words.load(), words_before + 1);
    EXPECT_EQ(GetWalkerStats().gpu_data_words.load(), data_before + 1);
    // The refresh empties the touch list it was given, and the null dest shows the DMA
    // registration is withdrawn after the walk.
    EXPECT_TRUE(g_touched.empty());
    SetWalkerHooks({});

    // Replay: the recorded words, sized to the flat buffer.
    std::vector<u32> recorded = {1, 2, 3};
    Info::ReplayRecord record{};
    record.flat_buf = &recorded;
    Info::replay = &record;
    f.info.RefreshFlatBuf();
    Info::replay = nullptr;
    EXPECT_EQ(f.info.flat_buf.size(), 24u);
    EXPECT_EQ(f.info.flat_buf[2], 3u);
    EXPECT_EQ(f.info.flat_buf[3], 0u);
}

TEST(Info, SharpWordBits) {
    Info info;
    info.srt_info.dma_start = 0;
    // With dma_start 0 there are no words below the split, so no bit words are built.
    info.SharpWordBits();
    EXPECT_TRUE(info.sharp_word_bits.empty());
    info.srt_info.dma_start = 40;
    // Worked example: the buffer at word 2 sets bits 2-5 (0x3C). The FMASK at word 30 covers eight
    // words, 30-37: bits 30 and 31 of the first bit word, and bits 0-5 of the second. Words up to
    // dma_start 40 need two 32-bit words.
    info.AddFMask({30});
    info.AddBuffer(FlatBuffer(2));
    const u32* bits = info.SharpWordBits();
    EXPECT_EQ(info.sharp_word_bits.size(), 2u);
    EXPECT_EQ(bits[0], 0x3Cu | 0xC0000000u);
    EXPECT_EQ(bits[1], 0x3Fu); // words 32-37 of the FMASK
}

TEST(Info, TessellationConstants) {
    Kv8Test::FakeGuestMemory memory;
    TessellationDataConstantBuffer guest{};
    guest.ls_stride = 16;
    guest.hs_cp_stride = 32;
    guest.hs_output_base = 0x100;
    // The constant buffer address lies above 32 bits, so both user data halves matter. The
    // FakeGuestMemory mapping serves reads from the local struct.
    const u64 address = 0x12'3456'7000;
    memory.Map(address, &guest, sizeof(guest));

    // In the user data themselves.
    InfoFixture f;
    // A dword offset of 4 with the default ptr_base reads the 64-bit address from user data words
    // 4 and 5. The 0xFF in the top byte is masked away because only 40 address bits are used.
    f.info.tess_consts_dword_offset = 4;
    f.user_data[4] = static_cast<u32>(address);
    f.user_data[5] = static_cast<u32>(address >> 32) | 0xFF000000u; // bits above 40 are dropped
    TessellationDataConstantBuffer out{};
    f.info.ReadTessConstantBuffer(out);
    EXPECT_EQ(out.ls_stride, 16u);
    EXPECT_EQ(out.hs_output_base, 0x100u);

    // Through a table in guest memory.
    std::array<u64, 4> table{0, address, 0, 0};
    const u64 table_address = 0x8000'0000'1000;
    memory.Map(table_address, table.data(), sizeof(table));
    // ptr_base 2 takes the table address from user data words 2 and 3. Dword offset 2 is byte 8 of
    // the table, which is table[1], the constant buffer's address.
    f.info.tess_consts_ptr_base = 2;
    f.info.tess_consts_dword_offset = 2;
    f.user_data[2] = static_cast<u32>(table_address);
    f.user_data[3] = static_cast<u32>(table_address >> 32);
    out = {};
    f.info.ReadTessConstantBuffer(out);
    EXPECT_EQ(out.hs_cp_stride, 32u);

    // Unmapped memory or indices outside the user data read as zeros.
    f.info.tess_consts_dword_offset = 6;
    out.ls_stride = 99;
    f.info.ReadTessConstantBuffer(out);
    EXPECT_EQ(out.ls_stride, 0u);
    f.info.tess_consts_ptr_base = 15;
    out.ls_stride = 99;
    f.info.ReadTessConstantBuffer(out);
    EXPECT_EQ(out.ls_stride, 0u);

    // Replay: a missing recorded sharp sets the flag and reads nothing.
    Info::ReplayRecord record{};
    // An empty replay record has no sharp for the constants, so the read sets missed and leaves
    // memory.reads unchanged.
    Info::replay = &record;
    const std::size_t reads = memory.reads;
    f.info.ReadTessConstantBuffer(out);
    Info::replay = nullptr;
    EXPECT_TRUE(record.missed);
    EXPECT_EQ(memory.reads, reads);
}

TEST(InfoDeathTest, TessellationConstantsOfAShaderWithout) {
    // A default Info keeps tess_consts_dword_offset at -1, so asking it for tessellation constants
    // asserts.
    Info info;
    TessellationDataConstantBuffer out{};
    EXPECT_EXIT(info.ReadTessConstantBuffer(out), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
