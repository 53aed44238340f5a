// libFuzzer target: the PM4 command processor over command buffers built from the input, in a
// guest arena, with the test kit's fake rasterizer. The input is a list of packets: a selector
// byte (the opcode, from those the graphics and constant engines serve; bit 7 sends the packet
// to the constant engine), a payload length byte and the payload words. The target keeps what
// the console's rules make a guest's own business out of the packets: every address names the
// arena's scratch area (with room for the largest write a packet can make), conditional skips
// land on packet boundaries further on, waits are ones that end, and the register setups that
// need a NOP hint have it. Indirect buffers go where the input says, as a faulty game's may
// (bits of their third word): bit 30 sets the chain bit (a jump); bit 31 makes a stretch from its
// own packet on (it calls or jumps to itself); otherwise bits 28-29 choose packet boundaries
// further on (0), address 0 (1), memory outside the guest's (2: an inaccessible mapping the
// guest does not own), or any packets of the buffer, earlier ones too (3: buffers that call and
// jump into each other). Each indirect buffer is at most kMaxIndirectWords long, and a buffer
// that may run its whole budget of indirect buffers keeps only packets cheap enough for that. Each
// buffer ends at an inaccessible page, as does the scratch area. Whatever the payloads, the command
// processor must not stop, hang, or read or write outside the arena; a run that starts more
// indirect buffers than the budgets of its two buffers allow, more packets than those buffers
// can hold, or that takes more than a few seconds, is a finding.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "tests/gpu/quillon/video_core/amdgpu/kit/pm4_test_kit.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_internal.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace {

using Op = AmdGpu::PM4ItOpcode;

constexpr Op kGfxOps[] = {
    Op::Nop,
    Op::SetBase,
    Op::ClearState,
    Op::IndexBufferSize,
    Op::DispatchDirect,
    Op::DispatchIndirect,
    Op::SetPredication,
    Op::CondExec,
    Op::DrawIndirect,
    Op::DrawIndexIndirect,
    Op::IndexBase,
    Op::DrawIndex2,
    Op::ContextControl,
    Op::IndexType,
    Op::DrawIndirectMulti,
    Op::DrawIndexAuto,
    Op::NumInstances,
    Op::StrmoutBufferUpdate,
    Op::DrawIndexOffset2,
    Op::WriteData,
    Op::DrawIndexIndirectMulti,
    Op::MemSemaphore,
    Op::WaitRegMem,
    Op::IndirectBuffer,
    Op::CopyData,
    Op::PfpSyncMe,
    Op::EventWrite,
    Op::EventWriteEop,
    Op::EventWriteEos,
    Op::DmaData,
    Op::AcquireMem,
    Op::Rewind,
    Op::SetConfigReg,
    Op::SetContextReg,
    Op::SetShReg,
    Op::SetUconfigReg,
    Op::IncrementDeCounter,
    Op::WaitOnCeCounter,
    Op::GetLodStats,
    Op::DrawIndexIndirectCountMulti,
};
constexpr Op kCeOps[] = {
    Op::Nop,          Op::IndirectBufferConst, Op::WriteConstRam,
    Op::DumpConstRam, Op::IncrementCeCounter,  Op::WaitOnDeCounterDiff,
};

constexpr size_t kPage = 4096;
/// Addresses fall in the first half of the scratch area; no packet writes more than the rest.
constexpr size_t kScratchBytes = 1u << 20;
constexpr u32 kMaxWriteBytes = kScratchBytes / 2;
constexpr u32 kMaxPacketWords = 512;
constexpr u32 kMaxIndirect = 16;
/// Indirect buffers that lead back into their buffer start the whole budget of indirect
/// buffers, each running up to this many words: short enough for a run of a few seconds.
constexpr size_t kMaxIndirectWords = 64;
/// A run that takes longer is a finding.
constexpr auto kMaxRunTime = std::chrono::seconds(5);

/// An inaccessible mapping the guest does not own: indirect buffers there must not be read.
const u32* Forbidden() {
    static const u32* const region = [] {
        void* p = mmap(nullptr, 16 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return static_cast<const u32*>(p == MAP_FAILED ? nullptr : p);
    }();
    return region;
}

class Input {
public:
    Input(const u8* d, size_t n) : data(d), size(n) {}
    bool Empty() const {
        return at >= size;
    }
    u8 Byte() {
        return at < size ? data[at++] : 0;
    }
    u32 Word() {
        u32 w = 0;
        for (int i = 0; i < 4; ++i) {
            w |= u32{Byte()} << (8 * i);
        }
        return w;
    }

private:
    const u8* data;
    size_t size;
    size_t at = 0;
};

/// One packet of a buffer under construction: where it starts and what it is.
struct Unit {
    size_t start;
    Op op;
};

/// A command buffer in the arena, its last word against an inaccessible page.
std::span<u32> PlaceGuarded(Pm4Kit::GuestArena& arena, const std::vector<u32>& words) {
    const size_t bytes = std::max<size_t>(words.size() * 4, 4);
    const size_t pages = (bytes + kPage - 1) / kPage;
    u8* region = static_cast<u8*>(arena.Alloc((pages + 1) * kPage, kPage));
    mprotect(region + pages * kPage, kPage, PROT_NONE);
    u32* first = reinterpret_cast<u32*>(region + pages * kPage - words.size() * 4);
    std::copy(words.begin(), words.end(), first);
    return {first, words.size()};
}

class Builder {
public:
    Builder(Input& in, VAddr scratch, bool ce) : in(in), scratch(scratch), ce(ce) {}

    /// Appends one packet read from the input.
    void Packet(Op op, u32 payload) {
        units.push_back({words.size(), op});
        const size_t at = words.size();
        words.push_back(0xC0000000u | ((std::max(payload, 1u) - 1) << 16) | (u32(op) << 8));
        if (payload == 0) {
            // A count field of zero still carries one payload word.
            payload = 1;
        }
        for (u32 i = 0; i < payload; ++i) {
            words.push_back(in.Word());
        }
        Fix(at, payload);
    }

    /// Points indirect buffers where their words ask (see the top of the file) and conditional
    /// skips at later packet boundaries.
    void Link(const u32* base) {
        units.push_back({words.size(), Op::Nop});
        // The last boundary from `first` on that keeps a buffer within kMaxIndirectWords.
        auto within = [&](size_t first, size_t last) {
            while (last > first && units[last].start - units[first].start > kMaxIndirectWords) {
                --last;
            }
            return last;
        };
        Lighten();
        for (size_t i = 0; i + 1 < units.size(); ++i) {
            const Unit& u = units[i];
            u32* p = words.data() + u.start;
            const u32 payload = ((p[0] >> 16) & 0x3FFF) + 1;
            const size_t later = units.size() - 1 - i; // boundaries after this packet
            if (payload < 3) {
                continue;
            }
            if (u.op == Op::IndirectBuffer || u.op == Op::IndirectBufferConst) {
                const bool itself = (p[2] & 0x80000000u) != 0;
                const u32 chain = (p[2] & 0x40000000u) != 0 ? 1u << 20 : 0u;
                const u32 target = itself ? 4 : (p[2] >> 28) & 3;
                VAddr address = 0;
                size_t dwords = 1 + p[3] % kMaxIndirectWords;
                if (target == 1) {
                    address = 0;
                } else if (target == 2) {
                    address = reinterpret_cast<VAddr>(Forbidden() + p[1] % (16 * kPage / 4 - 64));
                } else {
                    const size_t first = target == 4   ? i
                                         : target == 3 ? p[1] % (units.size() - 1)
                                                       : i + 1 + p[1] % later;
                    const size_t last =
                        within(first, target == 4 ? i + 1 + p[3] % later
                                                  : first + p[3] % (units.size() - first));
                    address = reinterpret_cast<VAddr>(base + units[first].start);
                    dwords = units[last].start - units[first].start;
                }
                p[1] = static_cast<u32>(address);
                p[2] = static_cast<u32>(address >> 32);
                p[3] = static_cast<u32>(dwords) | chain;
            } else if (u.op == Op::CondExec) {
                const size_t end = units[i + 1].start;
                size_t to = i + 1 + p[3] % later;
                while (to > i + 1 && units[to].start - end > 0x3FFF) {
                    --to; // the count has 14 bits
                }
                p[3] = static_cast<u32>(units[to].start - end);
            }
        }
        units.pop_back();
    }

    std::vector<u32> words;

private:
    /// Packets cheap enough to run once for every indirect buffer of the budget.
    static bool Light(Op op) {
        switch (op) {
        case Op::Nop:
        case Op::IndirectBuffer:
        case Op::IndirectBufferConst:
        case Op::MemSemaphore:
        case Op::SetConfigReg:
        case Op::SetContextReg:
        case Op::SetShReg:
        case Op::SetUconfigReg:
        case Op::IncrementDeCounter:
        case Op::IncrementCeCounter:
        case Op::WaitOnCeCounter:
        case Op::WaitOnDeCounterDiff:
        case Op::IndexType:
        case Op::NumInstances:
        case Op::IndexBase:
        case Op::IndexBufferSize:
        case Op::SetBase:
        case Op::ContextControl:
        case Op::PfpSyncMe:
        case Op::AcquireMem:
        case Op::CondExec:
        case Op::WaitRegMem:
        case Op::Rewind:
            return true;
        default:
            return false;
        }
    }

    /// A buffer whose indirect buffers lead back into it, or that has more than a few of them,
    /// may run the whole budget of indirect buffers: its heavier packets (state clears, copies,
    /// draws, fence writes, warnings) become NOPs of the same length, and its NOPs carry nothing,
    /// so that the budget bounds the run to seconds.
    void Lighten() {
        size_t count = 0;
        bool loops = false;
        for (size_t i = 0; i + 1 < units.size(); ++i) {
            const u32* p = words.data() + units[i].start;
            if (units[i].op != Op::IndirectBuffer && units[i].op != Op::IndirectBufferConst) {
                continue;
            }
            ++count;
            const u32 payload = ((p[0] >> 16) & 0x3FFF) + 1;
            loops =
                loops || (payload >= 3 && ((p[2] & 0x80000000u) != 0 || ((p[2] >> 28) & 3) == 3));
        }
        if (!loops && count <= 4) {
            return;
        }
        for (size_t i = 0; i + 1 < units.size(); ++i) {
            u32* p = words.data() + units[i].start;
            if (!Light(units[i].op)) {
                p[0] = (p[0] & ~0xFF00u) | (u32(Op::Nop) << 8);
                units[i].op = Op::Nop;
            }
            if (units[i].op == Op::Nop) {
                p[1] = 0;
            }
        }
    }

    VAddr Address(u32 value, u32 align) const {
        return scratch + (value % kMaxWriteBytes & ~(align - 1));
    }
    void SetAddress(u32* lo, u32* hi, u32 hi_keep_mask, u32 align) {
        const VAddr a = Address(*lo, align);
        *lo = static_cast<u32>(a);
        *hi = (*hi & hi_keep_mask) | static_cast<u32>(a >> 32);
    }

    void Fix(size_t at, u32 payload) {
        u32* p = words.data() + at;
        const Op op = static_cast<Op>((p[0] >> 8) & 0xFF);
        const u32 n = payload; // payload words present: p[1] .. p[n]
        switch (op) {
        case Op::SetBase:
            if (n >= 3) {
                p[1] = 1;
                SetAddress(&p[2], &p[3], 0, 4);
            }
            break;
        case Op::CondExec:
            if (n >= 3) {
                SetAddress(&p[1], &p[2], 0xF0000000u, 4);
            }
            break;
        case Op::WriteData:
            if (n >= 3) {
                p[1] = (p[1] & ~0x10F00u) | ((p[1] & 1) ? 5u << 8 : 2u << 8);
                SetAddress(&p[2], &p[3], 0, 4);
            }
            break;
        case Op::MemSemaphore:
            if (n >= 2) {
                // Signals only: a wait on a semaphore nothing signals never ends.
                p[2] = (p[2] & 0x1FFFFF00u) | (6u << 29);
                SetAddress(&p[1], &p[2], 0xFFFFFF00u, 8);
            }
            break;
        case Op::WaitRegMem:
            if (n >= 5) {
                // "Always": any other function can wait for ever.
                p[1] &= ~7u;
                if (p[1] & 0x10) {
                    SetAddress(&p[2], &p[3], 0, 4);
                }
            }
            break;
        case Op::EventWrite:
            if (n >= 3) {
                SetAddress(&p[2], &p[3], 0, 8);
            }
            break;
        case Op::EventWriteEop:
            if (n >= 3) {
                // Data selects 0-4; interrupt selects 0 and 2, or 1 without data.
                u32 data_sel = (p[3] >> 29) % 5;
                u32 int_sel = (p[3] >> 24) & 3;
                if (int_sel == 3 || (int_sel == 1 && data_sel != 0)) {
                    int_sel = 2;
                }
                p[3] = (p[3] & 0x1CFFFFFFu & ~(3u << 24)) | (data_sel << 29) | (int_sel << 24);
                SetAddress(&p[2], &p[3], 0xFFFF0000u, 8);
            }
            break;
        case Op::EventWriteEos:
            if (n >= 3) {
                // Commands 1 (one GDS dword) and 2 (the data).
                const u32 command = 1 + ((p[3] >> 29) & 1);
                p[3] = (p[3] & 0x1FFFFFFFu) | (command << 29);
                if (command == 1 && n >= 4) {
                    p[4] = (p[4] & 0xFFFF) | (1u << 16);
                }
                SetAddress(&p[2], &p[3], 0xFFFF0000u, 8);
            }
            break;
        case Op::DmaData:
            if (n >= 6) {
                // Memory to memory, or a fill, within the scratch area.
                p[1] &= ~((3u << 20) | (3u << 29));
                if (p[1] & 1) {
                    p[1] |= 2u << 29;
                }
                SetAddress(&p[2], &p[3], 0, 4);
                SetAddress(&p[4], &p[5], 0, 4);
                p[6] = (p[6] & ~(0x1FFFFFu | (1u << 27))) | (p[6] & 0xFFFF);
            }
            break;
        case Op::Rewind:
            p[1] |= 1u << 31;
            break;
        case Op::DumpConstRam:
            if (n >= 4) {
                SetAddress(&p[3], &p[4], 0, 4);
            }
            break;
        case Op::SetContextReg:
            if (n >= 1) {
                NopHint(at, n);
            }
            break;
        default:
            break;
        }
        (void)ce;
    }

    /// Register setups the console's driver always follows with a NOP hint get one.
    void NopHint(size_t at, u32 payload) {
        u32* p = words.data() + at;
        const u32 offset = p[1] & 0xFFFF;
        const u32 count = payload - 1;
        if (offset == 0x010) {
            // The depth setup's hint lies further on than one packet: keep clear of it.
            p[1] = (p[1] & ~0xFFFFu) | 0x011;
            return;
        }
        const bool cb_base = offset >= 0x318 && offset < 0x318 + 15 * 8 &&
                             (offset - 0x318) % 15 == 0 &&
                             (count == 0x0B || count == 0x0D || count == 0x0E);
        const bool cb_size =
            offset >= 0x31F && offset < 0x31F + 15 * 8 && (offset - 0x31F) % 15 == 0 && count == 4;
        if (cb_base || cb_size) {
            words.push_back(0xC0001000u);
            words.push_back(in.Word());
            words.push_back(0x80000000u); // a type-2 filler, so the hint is not the last word
        }
    }

    Input& in;
    VAddr scratch;
    bool ce;
    std::vector<Unit> units;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Platform::IrqController irq;
    static Pm4Kit::IrqRecorder irqs{irq};
    static Pm4Kit::GuestArena arena{kScratchBytes + kPage};
    static u8* scratch = [] {
        u8* s = static_cast<u8*>(arena.Alloc(kScratchBytes + kPage, kPage));
        mprotect(s + kScratchBytes, kPage, PROT_NONE);
        return s;
    }();
    Input in{data, size};
    const VAddr scratch_address = reinterpret_cast<VAddr>(scratch);
    Builder de{in, scratch_address, false};
    Builder ce{in, scratch_address, true};
    u32 indirect = 0;
    while (!in.Empty() && de.words.size() + ce.words.size() < 16384) {
        const u8 select = in.Byte();
        const u32 payload = std::min<u32>(in.Byte(), kMaxPacketWords);
        const bool to_ce = (select & 0x80) != 0;
        Op op = to_ce ? kCeOps[(select & 0x7F) % std::size(kCeOps)]
                      : kGfxOps[(select & 0x7F) % std::size(kGfxOps)];
        if (op == Op::IndirectBuffer || op == Op::IndirectBufferConst) {
            if (++indirect > kMaxIndirect) {
                op = Op::Nop;
            }
        }
        (to_ce ? ce : de).Packet(op, payload);
    }
    if (de.words.empty()) {
        return 0;
    }

    std::memset(scratch, 0, kScratchBytes);
    // The buffers come from a second arena, made again when it runs out (its allocator only
    // moves forward); their addresses are known once they are placed, and linking then points
    // the indirect buffers at them.
    static std::unique_ptr<Pm4Kit::GuestArena> pool;
    if (!pool) {
        pool = std::make_unique<Pm4Kit::GuestArena>(128ull << 20);
    }
    const size_t need = (de.words.size() + ce.words.size()) * 4 + 4 * kPage;
    static size_t used = 0;
    used += need;
    if (used > (120ull << 20)) {
        pool.reset();
        pool = std::make_unique<Pm4Kit::GuestArena>(128ull << 20);
        used = need;
    }
    std::span<u32> dcb = PlaceGuarded(*pool, de.words);
    de.Link(dcb.data());
    std::copy(de.words.begin(), de.words.end(), dcb.begin());
    std::span<u32> ccb;
    if (!ce.words.empty()) {
        ccb = PlaceGuarded(*pool, ce.words);
        ce.Link(ccb.data());
        std::copy(ce.words.begin(), ce.words.end(), ccb.begin());
    }

    {
        AmdGpu::Liverpool lp{irq};
        Pm4Kit::FakeRasterizer raster{true};
        raster.liverpool = &lp;
        lp.SetRasterizer(&raster);
        irqs.SetIdleProbe([p = &lp] { return p->IsGpuIdle(); });
        const u32 quiet = irqs.QuietCount();
        const auto start = std::chrono::steady_clock::now();
        lp.SubmitGfx(dcb, ccb);
        if (!irqs.WaitQuiet(quiet, std::chrono::milliseconds(8000))) {
            std::fprintf(stderr, "the command processor did not go idle\n");
            __builtin_trap();
        }
        for (int i = 0; i < 8000 && !lp.IsGpuIdle(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!lp.IsGpuIdle()) {
            std::fprintf(stderr, "the command processor did not go idle\n");
            __builtin_trap();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        if (took > kMaxRunTime) {
            std::fprintf(stderr, "the command processor took %.1f s\n",
                         std::chrono::duration<double>(took).count());
            __builtin_trap();
        }
        // Each engine's buffer has its own budget; every buffer started runs at most as many
        // packets as the longer of the two buffers holds.
        const u64 started = lp.indirect_buffers_started;
        if (started > 2ull * AmdGpu::MaxIndirectBuffers) {
            std::fprintf(stderr, "%llu indirect buffers started\n",
                         static_cast<unsigned long long>(started));
            __builtin_trap();
        }
        const u64 longest = std::max(dcb.size(), ccb.size()) + 1;
        if (lp.Progress() > (started + 2) * longest * 2 + 64) {
            std::fprintf(stderr, "%llu packets run after %llu indirect buffers\n",
                         static_cast<unsigned long long>(lp.Progress()),
                         static_cast<unsigned long long>(started));
            __builtin_trap();
        }
        raster.ConsumePipe();
        irqs.SetIdleProbe(nullptr);
    }
    return 0;
}
