// What the draw pipe does for the data of a posted dispatch, on a machine of any size: the rig
// says the process may use two processors (below the eight from which the pipe is on by
// default), and VT_DRAW_PIPE=1 turns the pipe on all the same. Stage B is held while stage A
// posts, so stage A decides with stage B behind it, as on a busy machine:
// - a small read-only buffer is copied into the constant ring when posted (a snapshot): the
//   dispatch sees what the buffer held then, not what the CPU wrote afterwards;
// - a buffer that an earlier posted dispatch writes is not snapshotted (pending-write
//   exclusion): the reader sees the GPU's data;
// - stage B walks the resource table again and replaces a copy that changed since stage A;
// - a table word that the walker of a draw had to read from guest memory while the GPU holds
//   newer data is patched in the ring copy on the GPU (a ring patch) before the draw;
// - a generated walker whose direct load faults on stage A (its page test ran before the GPU's
//   read watch reached the page) has the load answered by the page manager from the backing
//   store, and the word is patched in the ring copy like a slow load.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <sys/mman.h>

#include "copy_comp_spv.h"
#include "runtime/common/sanitizers.h"
#include "runtime/fault/fault.h"
#include "runtime/fault/walker_patch.h"
#include "runtime/memory.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/table_word_walker.h"
#include "solid_frag_spv.h"
#include "solid_vert_spv.h"
#include "store_comp_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/amdgpu/pipeline_regs.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_record_log.h"

namespace VtStats {
extern std::atomic<u64> rewalked_tables;
}

namespace RasterTest {
namespace {

constexpr u32 kStoreSelect = 0x310;
constexpr u32 kCopySelect = 0x311;
constexpr u32 kFlatSelect = 0x312;
constexpr u32 kWords = 64;

struct PipeSwitch {
    explicit PipeSwitch(const char* value) {
        if (const char* old = std::getenv("VT_DRAW_PIPE")) {
            saved = old;
        }
        if (value != nullptr) {
            setenv("VT_DRAW_PIPE", value, 1);
        } else {
            unsetenv("VT_DRAW_PIPE");
        }
    }
    ~PipeSwitch() {
        if (saved) {
            setenv("VT_DRAW_PIPE", saved->c_str(), 1);
        } else {
            unsetenv("VT_DRAW_PIPE");
        }
    }
    std::optional<std::string> saved;
};

RigOptions TwoProcessors() {
    RigOptions options;
    options.affinity = [] { return 2; };
    return options;
}

std::atomic<bool> g_release{false};
std::atomic<bool> g_held{false};
std::atomic<bool> g_hold_expired{false};

/// Run on stage B: holds it until the test lets it go, or for 30 seconds at the most (a stage A
/// that waits for stage B then fails its test instead of hanging it).
void HoldStageB(AmdGpu::RasterizerInterface&, const u8*) {
    g_held = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!g_release.load()) {
        if (std::chrono::steady_clock::now() > end) {
            g_hold_expired = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
}

/// A flat buffer of 32-bit words (the one the walker fills).
Shader::BufferResource FlatBuffer() {
    Shader::BufferResource buffer{};
    buffer.buffer_type = Shader::BufferType::Flatbuf;
    buffer.used_types = Shader::IR::Type::U32;
    return buffer;
}

/// Adds the dispatch that stores 0xC0DE into the buffer of user-data words 0 to 3.
void AddStore(RasterRig& rig, std::span<const u32> user_data, u64 hash) {
    FakePipelines::Compute store{.cs = k_store_comp};
    store.info.pgm_hash = hash;
    store.info.user_data = user_data;
    store.info.AddBuffer(UserDataBuffer(0, true));
    rig.pipelines.AddCompute(store, kStoreSelect);
}

/// Adds the dispatch that copies its flat buffer, which `walker` fills, into the buffer of
/// user-data words 4 to 7; returns its shader's info.
const Shader::Info* AddFlatCopy(RasterRig& rig, std::span<const u32> user_data, u64 hash,
                                Shader::PersistentSrtInfo::Walker walker) {
    FakePipelines::Compute flat{.cs = k_copy_comp};
    flat.info.pgm_hash = hash;
    flat.info.user_data = user_data;
    flat.info.AddBuffer(FlatBuffer());
    flat.info.AddBuffer(UserDataBuffer(4, true));
    flat.info.srt_info.walker = walker;
    flat.info.srt_info.flat_buf_size = 17;
    return rig.pipelines.AddCompute(flat, kFlatSelect)->GetStages()[5];
}

/// A resource-table walker: flat-buffer word 16 is word 0 of the table that user-data words 8
/// and 9 point to.
void TableWalker(const u32* user_data, u32* flat) {
    const u64 table = u64{user_data[8]} | (u64{user_data[9]} << 32);
    flat[16] = *reinterpret_cast<const volatile u32*>(table);
}

/// A walker whose table word lies in memory the GPU writes: it reads it through the runtime's
/// slow load, as generated walkers do for read-protected pages.
void PatchedWalker(const u32* user_data, u32* flat) {
    const u64 table = u64{user_data[8]} | (u64{user_data[9]} << 32);
    flat[16] = VtWalkerPatch::SlowLoad(table, reinterpret_cast<u64>(flat), 16 * 4);
}

u32 ReadOnGuestThread(VAddr address) {
    u32 value = 0;
    std::thread reader{[&] {
        runtime_fault_thread_init();
        value = *reinterpret_cast<volatile u32*>(address);
    }};
    reader.join();
    return value;
}

void SetBuffer(u32* user_data, u32 first, VAddr address) {
    user_data[first] = static_cast<u32>(address);
    user_data[first + 1] = static_cast<u32>(address >> 32) | (4u << 16); // stride 4
    user_data[first + 2] = kWords;
    user_data[first + 3] = 0;
}

TEST(DrawPipePaths, BelowEightProcessorsThePipeIsOffUnlessSwitchedOn) {
    {
        PipeSwitch unset{nullptr};
        RasterRig rig{TwoProcessors()};
        EXPECT_FALSE(rig.Raster().HasDrawPipe());
    }
    PipeSwitch on{"1"};
    RasterRig rig{TwoProcessors()};
    EXPECT_TRUE(rig.Raster().HasDrawPipe());
    EXPECT_TRUE(rig.Raster().UseDrawPipe());
    EXPECT_TRUE(rig.Raster().WalkerPatchActive());
}

TEST(DrawPipePaths, SnapshotsPendingWritesAndTheStageBWalk) {
#if defined(KV8_SANITIZE_THREAD)
    GTEST_SKIP() << "guest memory cannot be reserved beside ThreadSanitizer's shadow";
#endif
    PipeSwitch on{"1"};
    RasterRig rig{TwoProcessors()};
    Vulkan::Rasterizer& raster = rig.Raster();
    ASSERT_TRUE(raster.UseDrawPipe());

    const VAddr g = MapGuestRange(0x20000);
    const VAddr written = g;               // stored by the first dispatch
    const VAddr written_copy = g + 0x4000; // its copy
    const VAddr constants = g + 0x8000;    // a small read-only buffer
    const VAddr constants_copy = g + 0xC000;
    const VAddr table = g + 0x10000; // the resource table
    const VAddr flat_copy = g + 0x14000;
    for (u32 i = 0; i < kWords; ++i) {
        const u32 value = 0x5A00 + i;
        ASSERT_EQ(runtime_memory_write_backing(constants + 4 * i, &value, 4), 1);
    }
    const u32 table_word = 0x7100;
    ASSERT_EQ(runtime_memory_write_backing(table, &table_word, 4), 1);

    auto& cs = const_cast<AmdGpu::ComputeProgram&>(rig.lp->CurrentComputeProgram());
    u32* const user_data = &cs.regs[AmdGpu::Reg::ComputeUserData0];
    rig.Gpu([&] {
        SetWorkgroups(cs, 1);
        const std::span<const u32> live{user_data, 16};
        AddStore(rig, live, 0x3A1);
        FakePipelines::Compute copy{.cs = k_copy_comp};
        copy.info.pgm_hash = 0x3A2;
        copy.info.user_data = live;
        copy.info.AddBuffer(UserDataBuffer(0, false));
        copy.info.AddBuffer(UserDataBuffer(4, true));
        rig.pipelines.AddCompute(copy, kCopySelect);
        SetBuffer(user_data, 4, flat_copy);
        user_data[8] = static_cast<u32>(table);
        user_data[9] = static_cast<u32>(table >> 32);
        AddFlatCopy(rig, live, 0x3A3, &TableWalker);
    });

    g_release = false;
    g_held = false;
    const u64 rewalks = VtStats::rewalked_tables.load();
    rig.Gpu([&] {
        ASSERT_TRUE(raster.RunInOrder(&HoldStageB, nullptr, 0, 0));
        // Stores 0xC0DE into word 0 of `written`.
        cs.regs[AmdGpu::Reg::ComputePgmLo] = kStoreSelect;
        SetBuffer(user_data, 0, written);
        raster.DispatchDirect();
        // Reads `written`: the earlier dispatch's write is pending, so it is not copied.
        cs.regs[AmdGpu::Reg::ComputePgmLo] = kCopySelect;
        SetBuffer(user_data, 0, written);
        SetBuffer(user_data, 4, written_copy);
        raster.DispatchDirect();
        // Reads `constants`: copied now.
        SetBuffer(user_data, 0, constants);
        SetBuffer(user_data, 4, constants_copy);
        raster.DispatchDirect();
        // Reads its flat table, walked now from `table`.
        cs.regs[AmdGpu::Reg::ComputePgmLo] = kFlatSelect;
        SetBuffer(user_data, 4, flat_copy);
        raster.DispatchDirect();
        raster.PublishDrawPipe();
    });
    // After stage A: the CPU rewrites the constants and the table.
    for (u32 i = 0; i < kWords; ++i) {
        const u32 value = 0x6B00 + i;
        ASSERT_EQ(runtime_memory_write_backing(constants + 4 * i, &value, 4), 1);
    }
    const u32 new_table_word = 0x7200;
    ASSERT_EQ(runtime_memory_write_backing(table, &new_table_word, 4), 1);
    g_release = true;
    rig.Gpu([&] { raster.DrainDrawPipe(0, __LINE__, "test"); });
    rig.Finish();
    EXPECT_TRUE(g_held.load());

    EXPECT_EQ(ReadOnGuestThread(written), 0xC0DEu);
    EXPECT_EQ(ReadOnGuestThread(written_copy), 0xC0DEu) << "a pending write was snapshotted";
    for (const u32 i : {0u, 1u, kWords - 1}) {
        EXPECT_EQ(ReadOnGuestThread(constants_copy + 4 * i), 0x5A00 + i) << i;
    }
    EXPECT_EQ(ReadOnGuestThread(flat_copy + 4 * 16), new_table_word);
    EXPECT_EQ(ReadOnGuestThread(flat_copy + 4 * 8), static_cast<u32>(table));
    EXPECT_GT(VtStats::rewalked_tables.load(), rewalks);
}

TEST(DrawPipePaths, AWalkerWordTheGpuHoldsIsPatchedIntoTheRingCopy) {
#if defined(KV8_SANITIZE_THREAD)
    GTEST_SKIP() << "guest memory cannot be reserved beside ThreadSanitizer's shadow";
#endif
    PipeSwitch on{"1"};
    RasterRig rig{TwoProcessors()};
    Vulkan::Rasterizer& raster = rig.Raster();
    ASSERT_TRUE(raster.WalkerPatchActive());
    const VAddr table = MapGuestRange(0x4000);
    auto& cs = const_cast<AmdGpu::ComputeProgram&>(rig.lp->CurrentComputeProgram());
    u32* const cs_user_data = &cs.regs[AmdGpu::Reg::ComputeUserData0];
    u32* const vs_user_data =
        &rig.Regs().reg_array[AmdGpu::Reg::ShaderPgmLo(1) + AmdGpu::Reg::UserDataOffset];
    constexpr u32 kPsSelect = 0x320;
    Vulkan::RecordingLog log;
    rig.Gpu([&] {
        SetWorkgroups(cs, 1);
        AddStore(rig, std::span<const u32>{cs_user_data, 16}, 0x3A4);

        vs_user_data[8] = static_cast<u32>(table);
        vs_user_data[9] = static_cast<u32>(table >> 32);
        FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
        g.vs_info.pgm_hash = 0x3A5;
        g.fs_info.pgm_hash = 0x3A6;
        g.fs_info.mrt_mask = 1;
        g.vs_info.AddBuffer(FlatBuffer());
        g.vs_info.srt_info.walker = &PatchedWalker;
        g.vs_info.srt_info.flat_buf_size = 17;
        g.key = FakePipelines::SimpleKey(0x3A5, 0x3A6);
        rig.pipelines.AddGraphics(g, kPsSelect);
        rig.Regs()[FakePipelines::PsProgramLo] = kPsSelect;
        rig.SetColorTarget(0, 0x10000000, 64, 64);
        rig.SetViewport(0, 0, 0, 64, 64);
        rig.SetScissors(64, 64);
        log.Attach(*rig.scheduler);
    });
    rig.Gpu([&] {
        // A posted dispatch stores 0xC0DE into the table word; the draw's walker then reads the
        // word from guest memory, where the GPU's value is not yet.
        cs.regs[AmdGpu::Reg::ComputePgmLo] = kStoreSelect;
        SetBuffer(cs_user_data, 0, table);
        raster.DispatchDirect();
        raster.Draw(false, 0, nullptr);
        raster.DrainDrawPipe(0, __LINE__, "test");
        log.Detach();
    });
    rig.Finish();
    u32 patches = 0;
    for (const auto& entry : log.Entries()) {
        patches += entry.type.find("ApplyRingPatches") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(patches, 1u);
    EXPECT_EQ(ReadOnGuestThread(table), 0xC0DEu);
}

/// The recompiler's walker of a table that user-data words 8 and 9 point to: flat-buffer word
/// 16 is the table's word 0.
Shader::PersistentSrtInfo::Walker GeneratedTableWalker() {
    Shader::PersistentSrtInfo srt{};
    return Shader::GenerateWalker(Shader::TableWordWalkerInputs(8), srt) ? srt.walker : nullptr;
}

TEST(DrawPipePaths, AGeneratedWalkerFaultingOnStageAIsAnsweredAndPatched) {
#if defined(KV8_SANITIZE_THREAD)
    GTEST_SKIP() << "guest memory cannot be reserved beside ThreadSanitizer's shadow";
#endif
    PipeSwitch on{"1"};
    RasterRig rig{TwoProcessors()};
    Vulkan::Rasterizer& raster = rig.Raster();
    ASSERT_TRUE(raster.WalkerPatchActive());
    ASSERT_EQ(VideoCore::ReadbacksMode(), 2) << "GPU-written pages carry the read watch";
    const Shader::PersistentSrtInfo::Walker walker = GeneratedTableWalker();
    ASSERT_NE(walker, nullptr);
    // The rasterizer knows the code through the check the walker registry installs.
    ASSERT_TRUE(raster.IsSrtWalkerCode(reinterpret_cast<u64>(walker)));

    const VAddr g = MapGuestRange(0x8000);
    const VAddr table = g;
    const VAddr flat_copy = g + 0x4000;
    const u32 stale = 0x7100; // what guest memory holds while the GPU has 0xC0DE
    ASSERT_EQ(runtime_memory_write_backing(table, &stale, 4), 1);
    auto& cs = const_cast<AmdGpu::ComputeProgram&>(rig.lp->CurrentComputeProgram());
    u32* const user_data = &cs.regs[AmdGpu::Reg::ComputeUserData0];
    const Shader::Info* flat_info = nullptr;
    rig.Gpu([&] {
        SetWorkgroups(cs, 1);
        const std::span<const u32> live{user_data, 16};
        AddStore(rig, live, 0x3A7);
        flat_info = AddFlatCopy(rig, live, 0x3A8, walker);
        // The GPU stores 0xC0DE into the table word; once recorded, the page carries the read
        // watch (the CPU's copy is stale).
        cs.regs[AmdGpu::Reg::ComputePgmLo] = kStoreSelect;
        SetBuffer(user_data, 0, table);
        raster.DispatchDirect();
        raster.DrainDrawPipe(0, __LINE__, "test");
    });
    u8* const page_table = VtWalkerPatch::globals.page_table;
    ASSERT_NE(page_table, nullptr);
    ASSERT_NE(std::atomic_ref<u8>(page_table[table >> 12]).load() & 0x80, 0)
        << "the GPU's write left no read watch";
    // What the walker's page test saw if it ran just before the watch came: no page marked.
    void* const unmarked = mmap(nullptr, VideoCore::PageManager::NumPages, PROT_READ,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(unmarked, MAP_FAILED);

    g_release = false;
    g_held = false;
    g_hold_expired = false;
    Vulkan::RecordingLog log;
    log.Attach(*rig.scheduler);
    u64 deferred = 0;
    u64 read_back = 0;
    u64 walker_handler = 0;
    u32 stage_a_word = 0;
    rig.Gpu([&] {
        ASSERT_TRUE(raster.RunInOrder(&HoldStageB, nullptr, 0, 0));
        cs.regs[AmdGpu::Reg::ComputePgmLo] = kFlatSelect;
        SetBuffer(user_data, 4, flat_copy);
        user_data[8] = static_cast<u32>(table);
        user_data[9] = static_cast<u32>(table >> 32);
        // The walker tests the page before the watch is there and loads after it came: its
        // direct load faults on stage A.
        VtWalkerPatch::globals.page_table = static_cast<u8*>(unmarked);
        const u64 patches = VtStats::walker_patches.load();
        const u64 reads = VtStats::read_faults_cmd.load();
        const u64 answered = Shader::SrtWalkerFaultCount();
        raster.DispatchDirect();
        deferred = VtStats::walker_patches.load() - patches;
        read_back = VtStats::read_faults_cmd.load() - reads;
        walker_handler = Shader::SrtWalkerFaultCount() - answered;
        VtWalkerPatch::globals.page_table = page_table;
        stage_a_word = flat_info->flat_buf.size() > 16 ? flat_info->flat_buf[16] : 0;
        raster.PublishDrawPipe();
    });
    g_release = true;
    rig.Gpu([&] {
        raster.DrainDrawPipe(0, __LINE__, "test");
        log.Detach();
    });
    rig.Finish();
    munmap(unmarked, VideoCore::PageManager::NumPages);
    EXPECT_TRUE(g_held.load());
    EXPECT_FALSE(g_hold_expired.load()) << "stage A waited for stage B";

    EXPECT_EQ(deferred, 1u) << "the page manager did not emulate the walker's load";
    EXPECT_EQ(read_back, 0u) << "the walker's fault went to a readback on stage A";
    EXPECT_EQ(walker_handler, 0u) << "the walker's own handler answered instead";
    // Stage A's copy holds the backing store's word; the ring patch brings the GPU's.
    EXPECT_EQ(stage_a_word, stale);
    u32 patch_runs = 0;
    for (const auto& entry : log.Entries()) {
        patch_runs += entry.type.find("ApplyRingPatches") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(patch_runs, 1u);
    // The dispatch saw the GPU's word in its table, and the guest reads it after a readback.
    EXPECT_EQ(ReadOnGuestThread(flat_copy + 4 * 16), 0xC0DEu);
    EXPECT_EQ(ReadOnGuestThread(flat_copy + 4 * 8), static_cast<u32>(table));
    EXPECT_EQ(ReadOnGuestThread(table), 0xC0DEu);
}

} // namespace
} // namespace RasterTest
