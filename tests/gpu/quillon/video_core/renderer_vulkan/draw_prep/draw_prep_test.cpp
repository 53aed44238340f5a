// Draw preparation with a fake pipeline cache: the register state a worker prepares each draw
// from must be the state the GPU thread reaches at that draw.

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "runtime/common/optimization_toggles.h"
#include "shader_recompiler/info.h"
#include "tests/gpu/quillon/video_core/amdgpu/liverpool/liverpool_test_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_prep_pipeline.h"

using namespace std::chrono_literals;
using AmdGpu::Liverpool;
using AmdGpu::Regs;
using Op = AmdGpu::PM4ItOpcode;
using Pm4Kit::GuestArena;
using Pm4Kit::Pm4Builder;
using Vulkan::DrawPreparation;
using Vulkan::PreparedDraw;

namespace {

u64 RegsHash(const Regs& regs) {
    return XXH3_64bits(regs.reg_array.data(), sizeof(regs.reg_array));
}

/// Stands in for the pipeline cache: the key carries a hash of the register file the draw was
/// prepared from. A draw whose NUM_INSTANCES register is 0xDEAD cannot be prepared.
class FakePipelineCache final : public Vulkan::PrepPipelineSource {
public:
    bool PrepareGraphicsPipeline(Vulkan::PipelineSelection& sel) override {
        if ((*sel.regs)[Regs::NumInstances] == 0xDEAD) {
            sel.worker->failed = true;
            return false;
        }
        const u64 h = RegsHash(*sel.regs);
        std::memcpy(&sel.key, &h, sizeof(h));
        auto& info = sel.worker->infos[&program];
        if (!info) {
            info = std::make_unique<Shader::Info>();
        }
        Vulkan::PrepStageEntry& stage = sel.worker->stages[0];
        stage.program = &program;
        stage.shader_hash = 0x1234;
        stage.hw_stage = 3;
        stage.base_address = 0x5000;
        stage.user_data.assign(sel.regs->reg_array.begin() + 0x2C4C,
                               sel.regs->reg_array.begin() + 0x2C4C + 16);
        sel.worker->num_stages = 1;
        return true;
    }
    int program = 0;
};

/// Makes draw preparation with the given worker count, quietly.
std::unique_ptr<DrawPreparation> MakePrep(Vulkan::PrepPipelineSource& cache, const char* workers,
                                          bool idle = false) {
    setenv("VT_PREP_WORKERS", workers, 1);
    testing::internal::CaptureStdout();
    auto prep = std::make_unique<DrawPreparation>(cache, idle);
    testing::internal::GetCapturedStdout();
    unsetenv("VT_PREP_WORKERS");
    return prep;
}

/// A random stream of register packets and draws.
std::vector<u32> RandomStream(std::mt19937& rng, u32 packets) {
    Pm4Builder b;
    std::uniform_int_distribution<u32> pick(0, 99);
    std::uniform_int_distribution<u32> value;
    for (u32 i = 0; i < packets; ++i) {
        const u32 p = pick(rng);
        if (p < 35) {
            const u32 count = 1 + pick(rng) % 6;
            std::vector<u32> payload{pick(rng) * 8 + (value(rng) % 8)};
            for (u32 k = 0; k < count; ++k) {
                payload.push_back(value(rng));
            }
            b.Packet(Op::SetContextReg, payload);
        } else if (p < 50) {
            b.SetShReg(0x4C + value(rng) % 16, {value(rng), value(rng)});
        } else if (p < 55) {
            b.SetShReg(0x204, {value(rng)}); // compute registers: per queue, not in the file
        } else if (p < 60) {
            b.SetUconfigReg(0x24C + value(rng) % 4, {value(rng)});
        } else if (p < 63) {
            b.ClearState();
        } else if (p < 66) {
            b.Packet(Op::IndexBase, {value(rng), value(rng)});
        } else if (p < 69) {
            b.EventWrite(31, 0);
        } else if (p < 72) {
            b.Nop(pick(rng) % 4 + 1).Filler();
        } else if (p < 80) {
            b.NumInstances(pick(rng) < 10 ? 0xDEAD : value(rng) % 16);
        } else if (p < 87) {
            b.DrawIndexAuto(value(rng) % 1000);
        } else if (p < 94) {
            b.DrawIndex2(value(rng) % 1000, 0x100000);
        } else {
            b.DrawIndexOffset2(value(rng) % 1000, value(rng) % 100);
        }
    }
    return b.Words();
}

/// Applies every whole type-3 packet of a buffer to a register file.
void ApplyAll(std::span<const u32> dcb, Regs& regs, u64& hash) {
    size_t i = 0;
    while (i < dcb.size()) {
        const u32 header = dcb[i];
        if ((header >> 30) == 2) {
            ++i;
            continue;
        }
        const u32 words = 1 + (((header >> 16) + 1) & 0x3FFF);
        if (i + words > dcb.size()) {
            return;
        }
        Liverpool::ApplyGraphicsRegisterPacket(regs, dcb.data() + i, hash, nullptr);
        i += words;
    }
}

TEST(DrawPrep, WorkerCount) {
    EXPECT_EQ(DrawPreparation::WorkerCount("0", 8), 0u);
    EXPECT_EQ(DrawPreparation::WorkerCount("-3", 8), 0u);
    EXPECT_EQ(DrawPreparation::WorkerCount("abc", 8), 0u);
    EXPECT_EQ(DrawPreparation::WorkerCount("40", 8), 16u);
    EXPECT_EQ(DrawPreparation::WorkerCount("3x", 8), 3u);
    EXPECT_EQ(DrawPreparation::WorkerCount(nullptr, 1), 1u);
    EXPECT_EQ(DrawPreparation::WorkerCount(nullptr, 6), 3u);
    EXPECT_EQ(DrawPreparation::WorkerCount(nullptr, 24), 8u);
}

TEST(DrawPrep, SwitchedOffItPreparesNothing) {
    setenv("VT_PREP_WORKERS", "0", 1);
    FakePipelineCache cache;
    testing::internal::CaptureStdout();
    DrawPreparation prep(cache);
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("VT_PREP_WORKERS");
    EXPECT_NE(out.find("GPU: draw preparation workers: 0 (+1 scanner, "), std::string::npos) << out;
    EXPECT_EQ(prep.NumWorkers(), 0u);
    const u32 dcb[] = {0xC0012D00, 3, 2};
    EXPECT_EQ(prep.Build(dcb), nullptr);
    auto regs = std::make_unique<Regs>();
    prep.BeginSubmission(0, *regs, 0);
    EXPECT_EQ(prep.NextDraw(), nullptr);
    prep.EndSubmission();
}

TEST(DrawPrep, BuildCountsWholeDrawPackets) {
    FakePipelineCache cache;
    auto prep = MakePrep(cache, "1");
    Pm4Builder b;
    b.DrawIndexAuto(3).Filler().DrawIndex2(3, 0).Nop(2).DrawIndexOffset2(1, 2);
    b.Raw({0xC0012D00, 5}); // runs past the end: not counted
    EXPECT_EQ(prep->Build(b.Words())->num_draws, 3u);
    Pm4Builder cut;
    cut.DrawIndexAuto(3).Raw({0x00000000}).DrawIndexAuto(4); // a type-0 header ends the walk
    EXPECT_EQ(prep->Build(cut.Words())->num_draws, 1u);
    Pm4Builder none;
    none.Nop(3);
    EXPECT_EQ(prep->Build(none.Words())->num_draws, 0u);
    // A chained indirect buffer ends the walk: the command processor jumps into it and runs
    // nothing after it (and prepares no draws of indirect buffers). Without the chain bit it is
    // a call, after which the buffer goes on.
    Pm4Builder chained;
    chained.DrawIndexAuto(3).IndirectBuffer(none.Words(), true).DrawIndexAuto(4);
    EXPECT_EQ(prep->Build(chained.Words())->num_draws, 1u);
    Pm4Builder called;
    called.DrawIndexAuto(3).IndirectBuffer(none.Words()).DrawIndexAuto(4);
    EXPECT_EQ(prep->Build(called.Words())->num_draws, 2u);
}

TEST(DrawPrep, FlatArenaAlignsAndNeverMoves) {
    Vulkan::FlatArena arena;
    const u32 one = 7;
    const u32* a = arena.Append(&one, 1);
    const u32* b = arena.Append(&one, 1);
    EXPECT_EQ(b - a, 2); // 8-byte aligned
    std::vector<u32> big(20000, 3);
    const u32* c = arena.Append(big.data(), 20000); // larger than a block: a block of its own
    EXPECT_EQ(arena.NumBlocks(), 2u);
    EXPECT_EQ(c[19999], 3u);
    const u32* d = arena.Append(&one, 1);
    EXPECT_EQ(arena.NumBlocks(), 3u);
    EXPECT_EQ(*a, 7u);
    EXPECT_EQ(*d, 7u);
}

TEST(DrawPrep, RegDeltaCarriesChangedBlocks) {
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    AmdGpu::RegDirty dirty;
    u64 h = 0;
    const u32 p1[] = {0xC0016900, 0x1B1, 5};
    Liverpool::ApplyGraphicsRegisterPacket(*regs, p1, h, &dirty);
    Vulkan::RegDelta delta;
    delta.Capture(*regs, dirty);
    EXPECT_EQ(delta.blocks, (std::vector<u16>{static_cast<u16>(0xA1B1 / 32)}));
    auto other = std::make_unique<Regs>();
    other->SetDefaults();
    delta.Apply(*other);
    EXPECT_TRUE(other->reg_array == regs->reg_array);
    // A reset delta reloads the defaults first.
    const u32 clear[] = {0xC0001200, 0};
    dirty.Clear();
    Liverpool::ApplyGraphicsRegisterPacket(*regs, clear, h, &dirty);
    delta.Capture(*regs, dirty);
    EXPECT_TRUE(delta.reset);
    delta.Apply(*other);
    EXPECT_TRUE(other->reg_array == regs->reg_array);
}

/// Plays the GPU thread over queued submissions: applies their packets to live registers and
/// checks every draw's record against them.
struct GpuSide {
    std::unique_ptr<Regs> regs = std::make_unique<Regs>();
    u64 hash = 0;
    u32 checked = 0;
    u32 failed = 0;

    void Run(DrawPreparation& prep, u64 seq, std::span<const u32> dcb) {
        prep.BeginSubmission(seq, *regs, hash);
        size_t i = 0;
        while (i < dcb.size()) {
            const u32 header = dcb[i];
            if ((header >> 30) == 2) {
                ++i;
                continue;
            }
            const u32 words = 1 + (((header >> 16) + 1) & 0x3FFF);
            if (i + words > dcb.size()) {
                break;
            }
            Liverpool::ApplyGraphicsRegisterPacket(*regs, dcb.data() + i, hash, nullptr);
            const u32 op = (header >> 8) & 0xFF;
            if (op == 0x27 || op == 0x2D || op == 0x35) {
                Check(prep.NextDraw(), seq, i);
            }
            i += words;
        }
        prep.EndSubmission();
    }

    void Check(const PreparedDraw* d, u64 seq, size_t at) {
        ASSERT_NE(d, nullptr);
        const u32 status = d->status.load(std::memory_order_acquire);
        if (status == 2) {
            ++failed;
            EXPECT_EQ((*regs)[Regs::NumInstances], 0xDEADu);
            return;
        }
        ASSERT_EQ(status, 1u);
        EXPECT_TRUE(d->Matches(hash));
        u64 key = 0;
        std::memcpy(&key, d->key.data(), sizeof(key));
        EXPECT_EQ(key, RegsHash(*regs)) << "seq " << seq << " dword " << at;
        EXPECT_EQ(d->num_stages, 1u);
        EXPECT_EQ(d->stages[0].num_user_data, 16u);
        EXPECT_EQ(std::memcmp(d->stages[0].user_data, &(*regs).reg_array[0x2C4C], 64), 0);
        ++checked;
    }
};

/// Waits until every record of the submissions is prepared (the workers run at normal
/// priority here).
bool WaitPrepared(std::span<const std::shared_ptr<DrawPreparation::Submission>> subs) {
    for (int i = 0; i < 2000; ++i) {
        bool all = true;
        for (const auto& s : subs) {
            for (u32 k = 0; k < s->num_draws; ++k) {
                all &= s->draws[k].status.load(std::memory_order_acquire) != 0;
            }
        }
        if (all) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(DrawPrep, RandomStreamsMatchTheLiveRegisters) {
    FakePipelineCache cache;
    auto prep = MakePrep(cache, "3");
    std::mt19937 rng(1234);
    std::vector<std::vector<u32>> streams;
    std::vector<std::shared_ptr<DrawPreparation::Submission>> subs;
    for (u64 seq = 0; seq < 24; ++seq) {
        streams.push_back(RandomStream(rng, 200));
        subs.push_back(prep->Build(streams.back()));
        prep->Enqueue(seq, subs.back());
    }
    GpuSide gpu;
    gpu.regs->SetDefaults();
    // The first submission starts the scanner from the live state.
    prep->BeginSubmission(0, *gpu.regs, gpu.hash);
    ASSERT_TRUE(WaitPrepared(subs));
    for (u64 seq = 0; seq < subs.size(); ++seq) {
        gpu.Run(*prep, seq, streams[seq]);
    }
    EXPECT_GT(gpu.checked, 100u);
    EXPECT_GT(gpu.failed, 0u);
    EXPECT_EQ(prep->Rebases(), 0u);
}

TEST(DrawPrep, TheOrdinalAdvancesWhilePreparedDrawsAreOff) {
    FakePipelineCache cache;
    auto prep = MakePrep(cache, "1");
    Pm4Builder b;
    b.DrawIndexAuto(1).DrawIndexAuto(2).DrawIndexAuto(3);
    auto sub = prep->Build(b.Words());
    prep->Enqueue(0, sub);
    auto regs = std::make_unique<Regs>();
    prep->BeginSubmission(0, *regs, 0);
    const u64 saved = runtime_disabled_optimizations.load();
    runtime_disabled_optimizations = saved | (1ull << 13);
    EXPECT_EQ(prep->NextDraw(), nullptr);
    runtime_disabled_optimizations = saved;
    EXPECT_EQ(prep->NextDraw(), &sub->draws[1]);
    EXPECT_EQ(prep->NextDraw(), &sub->draws[2]);
    EXPECT_EQ(prep->NextDraw(), nullptr);
    prep->EndSubmission();
}

TEST(DrawPrep, RunningFarAheadResynchronises) {
    // A long first submission keeps the scanner busy while the GPU side runs far ahead. The
    // scanner may still win the race on a loaded machine; then the scene is played again.
    std::vector<u32> slow;
    for (u32 i = 0; i < 700000; ++i) {
        slow.insert(slow.end(), {0xC0016900u, 0x100u + i % 64, i});
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        FakePipelineCache cache;
        auto prep = MakePrep(cache, "2");
        std::mt19937 rng(99);
        std::vector<std::vector<u32>> streams{slow};
        std::vector<std::shared_ptr<DrawPreparation::Submission>> subs;
        for (u64 seq = 1; seq < 80; ++seq) {
            streams.push_back(RandomStream(rng, 40));
        }
        for (u64 seq = 0; seq < 80; ++seq) {
            subs.push_back(prep->Build(streams[seq]));
            prep->Enqueue(seq, subs.back());
        }
        GpuSide gpu;
        gpu.regs->SetDefaults();
        auto start = std::make_unique<Regs>(*gpu.regs);
        for (u64 seq = 0; seq < 70; ++seq) {
            ApplyAll(streams[seq], *gpu.regs, gpu.hash);
        }
        // The GPU side starts at submission 0, and is found at 70 with its own live state
        // while the scanner is still in the first submission.
        prep->BeginSubmission(0, *start, 0);
        prep->BeginSubmission(70, *gpu.regs, gpu.hash);
        prep->EndSubmission();
        if (prep->Rebases() == 0) {
            continue;
        }
        EXPECT_EQ(prep->Rebases(), 1u);
        // Preparation restarts from the live state: what it prepares from 71 on matches.
        ASSERT_TRUE(WaitPrepared(std::span(subs).subspan(71)));
        ApplyAll(streams[70], *gpu.regs, gpu.hash);
        for (u64 seq = 71; seq < 80; ++seq) {
            gpu.Run(*prep, seq, streams[seq]);
        }
        EXPECT_GT(gpu.checked, 10u);
        return;
    }
    FAIL() << "the scanner finished the long submission first every time";
}

/// A pipeline cache whose vertex shader fetches two attributes from a descriptor table.
class VertexInputCache final : public Vulkan::PrepPipelineSource {
public:
    bool PrepareGraphicsPipeline(Vulkan::PipelineSelection& sel) override {
        sel.worker->num_stages = 0;
        sel.vs_info = &info;
        sel.fetch_shader = &fetch;
        return true;
    }
    Shader::Info info;
    std::vector<u32> user_data;
    Shader::Gcn::FetchShaderData fetch;
};

TEST(DrawPrep, VertexInputsFormatsAndMergedRanges) {
    Shader::SetGuestMemoryReader([](VAddr address, void* dst, std::size_t size) {
        std::memcpy(dst, reinterpret_cast<const void*>(address), size);
        return true;
    });
    GuestArena arena;
    auto* table = arena.Alloc<u32>(12);
    // Two touching buffers of 16 records of 16 bytes, and an empty one.
    const u32 descs[3][4] = {{0x1000, 16u << 16, 16, (14u << 15) | (7u << 12)},
                             {0x1100, 16u << 16, 16, (10u << 15) | (0u << 12)},
                             {0, 0, 0, (14u << 15) | (7u << 12)}};
    std::memcpy(table, descs, sizeof(descs));
    VertexInputCache cache;
    const VAddr t = GuestArena::Address(table);
    cache.user_data = {static_cast<u32>(t), static_cast<u32>(t >> 32)};
    cache.info.user_data = cache.user_data;
    // Slot, first register, components, table register, dword offset, step mode, ...
    cache.fetch.attributes = {
        {0, 0, 4, 0, 0, 0, 0, 0, 0}, {1, 4, 4, 0, 4, 1, 0, 0, 0}, {2, 8, 4, 0, 8, 2, 0, 0, 0}};
    auto prep = MakePrep(cache, "1");
    Pm4Builder b;
    b.SetContextReg(0x2A8, {3, 5}).DrawIndexAuto(3); // instance step rates 0 and 1
    auto sub = prep->Build(b.Words());
    prep->Enqueue(0, sub);
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    prep->BeginSubmission(0, *regs, 0);
    ASSERT_TRUE(WaitPrepared(std::span(&sub, 1)));
    const PreparedDraw& d = sub->draws[0];
    ASSERT_EQ(d.status.load(), 1u);
    const auto& vi = d.vertex_inputs;
    ASSERT_TRUE(vi.valid);
    ASSERT_EQ(vi.num_attributes, 3u);
    EXPECT_EQ(vi.attributes[0].format, VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(vi.attributes[1].format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(vi.attributes[1].location, 1u);
    EXPECT_EQ(vi.bindings[0].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
    EXPECT_EQ(vi.bindings[0].stride, 16u);
    EXPECT_EQ(vi.bindings[1].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
    EXPECT_EQ(vi.bindings[1].divisor, 3u);
    EXPECT_EQ(vi.bindings[2].divisor, 5u);
    // Touching ranges merge; the empty buffer adds none.
    ASSERT_EQ(vi.num_merged, 1u);
    EXPECT_EQ(vi.merged[0].begin, 0x1000u);
    EXPECT_EQ(vi.merged[0].end, 0x1200u);
    EXPECT_EQ(vi.range_index[0], 0u);
    EXPECT_EQ(vi.range_index[1], 0u);
    EXPECT_EQ(vi.buffers_hash, XXH3_64bits(vi.buffers, 3 * sizeof(AmdGpu::Buffer)));
    prep->EndSubmission();
    Shader::SetGuestMemoryReader(nullptr);
}

// ---- On the command processor ----

class DrawPrepLiverpool : public LiverpoolTest {};

TEST_F(DrawPrepLiverpool, PreparedDrawsMatchWhenUsed) {
    FakePipelineCache cache;
    // At idle priority, as in the host: nothing waits for preparation.
    auto prep = MakePrep(cache, "2", true);
    Start(true, false);
    raster->draw_prep = prep.get();
    std::mt19937 rng(7);
    u32 draws = 0;
    const u32 quiet = irqs.QuietCount();
    for (int i = 0; i < 20; ++i) {
        const auto words = RandomStream(rng, 150);
        const auto dcb = arena.Place(words);
        draws += prep->Build(dcb)->num_draws;
        lp->SubmitGfx(dcb, {});
    }
    WaitIdle(quiet);
    // A record is used only when it is prepared and its hash equals the live one at the
    // draw; then the registers it was prepared from were the live ones.
    const auto records = raster->PreparedDraws();
    ASSERT_EQ(records.size(), draws);
    for (const auto& r : records) {
        EXPECT_TRUE(r.has_record);
        if (r.matched) {
            EXPECT_EQ(r.key, r.live_regs_hash);
        }
    }
    EXPECT_EQ(raster->Calls("RetireSubmission").size(), 20u);
    lp.reset();
}

// A submission whose stream goes on in another buffer that writes registers and draws (a
// chained segment, or an indirect buffer that is its last packet): draw preparation follows the
// jump as the command processor does, so the registers it prepares later submissions from are
// the live ones, and their draws are prepared and used as after a submission written inline.
TEST_F(DrawPrepLiverpool, LaterSubmissionsMatchAfterAJump) {
    enum class Shape { Inline, Chained, Last };
    constexpr u32 kLater = 100;
    for (const Shape shape : {Shape::Inline, Shape::Chained, Shape::Last}) {
        SCOPED_TRACE(shape == Shape::Inline    ? "inline"
                     : shape == Shape::Chained ? "chained"
                                               : "last");
        FakePipelineCache cache;
        auto prep = MakePrep(cache, "2");
        Start(true, false);
        raster->draw_prep = prep.get();
        auto* gate = arena.Alloc<u32>();
        const u32 quiet = irqs.QuietCount();
        // Everything waits until the later submissions have had time to be prepared.
        Pm4Builder hold;
        hold.WaitRegMem(true, GuestArena::Address(gate), 3, 1);
        lp->SubmitGfx(hold.Place(arena), {});
        Pm4Builder segment;
        segment.SetContextReg(0x2A0, {0x11, 0x22}).SetShReg(0x4C, {0x33}).DrawIndexAuto(4);
        Pm4Builder first;
        first.SetContextReg(0x2A4, {0x44}).DrawIndexAuto(3);
        if (shape == Shape::Inline) {
            for (const u32 word : segment.Words()) {
                first.Raw({word});
            }
        } else {
            first.IndirectBuffer(segment.Place(arena), shape == Shape::Chained);
        }
        lp->SubmitGfx(first.Place(arena), {});
        for (u32 k = 0; k < kLater; ++k) {
            Pm4Builder b;
            b.SetContextReg(0x2A8 + k % 4, {k}).DrawIndexAuto(3);
            lp->SubmitGfx(b.Place(arena), {});
        }
        std::this_thread::sleep_for(300ms);
        __atomic_store_n(gate, 1u, __ATOMIC_RELEASE);
        WaitIdle(quiet);
        const auto records = raster->PreparedDraws();
        ASSERT_EQ(records.size(), kLater + 2);
        u32 matched = 0;
        for (size_t i = 2; i < records.size(); ++i) {
            matched += records[i].matched;
            if (records[i].matched) {
                EXPECT_EQ(records[i].key, records[i].live_regs_hash);
            }
        }
        EXPECT_EQ(matched, kLater) << "later draws matched: " << matched << " of " << kLater;
        lp.reset();
    }
}

} // namespace
