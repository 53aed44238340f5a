/*
 * Gives names for event types, event indices and source selects, decodes the addresses of some
 * packet structures, and tests a wait condition. It also keeps optional statistics per packet kind
 * and opcode. Each counted packet adds to an atomic count. The cycles from one call to the next
 * are charged to the previous packet's key. About every five seconds, one caller prints per-second
 * rates for a fixed set of opcodes and the ten largest shares of time, then resets what it
 * printed.
 */
#include "video_core/amdgpu/pm4_cmds.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <x86intrin.h>

#include "common/assert.h"
#include "common/log.h"

namespace AmdGpu {

// Values with no listed name give an empty string.
const char* EventTypeName(u32 type) {
    switch (type) {
    case 1:
        return "SampleStreamoutStats1";
    case 2:
        return "SampleStreamoutStats2";
    case 3:
        return "SampleStreamoutStats3";
    case 4:
        return "CacheFlushTs";
    case 5:
        return "ContextDone";
    case 6:
        return "CacheFlush";
    case 7:
        return "CsPartialFlush";
    case 8:
        return "VgtStreamoutSync";
    case 10:
        return "VgtStreamoutReset";
    case 11:
        return "EndOfPipeIncrDe";
    case 12:
        return "EndOfPipeIbEnd";
    case 13:
        return "RstPixCnt";
    case 15:
        return "VsPartialFlush";
    case 16:
        return "PsPartialFlush";
    case 17:
        return "FlushHsOutput";
    case 18:
        return "FlushLsOutput";
    case 20:
        return "CacheFlushAndInvTsEvent";
    case 21:
        return "ZpassDone";
    case 22:
        return "CacheFlushAndInvEvent";
    case 23:
        return "PerfcounterStart";
    case 24:
        return "PerfcounterStop";
    case 25:
        return "PipelineStatStart";
    case 26:
        return "PipelineStatStop";
    case 27:
        return "PerfcounterSample";
    case 28:
        return "FlushEsOutput";
    case 29:
        return "FlushGsOutput";
    case 30:
        return "SamplePipelineStat";
    case 31:
        return "SoVgtStreamoutFlush";
    case 32:
        return "SampleStreamoutStats";
    case 33:
        return "ResetVtxCnt";
    case 36:
        return "VgtFlush";
    case 39:
        return "ScSendDbVpz";
    case 40:
        return "BottomOfPipeTs";
    case 42:
        return "DbCacheFlushAndInv";
    case 43:
        return "FlushAndInvDbDataTs";
    case 44:
        return "FlushAndInvDbMeta";
    case 45:
        return "FlushAndInvCbDataTs";
    case 46:
        return "FlushAndInvCbMeta";
    case 47:
        return "CsDone";
    case 48:
        return "PsDone";
    case 49:
        return "FlushAndInvCbPixelData";
    case 51:
        return "ThreadTraceStart";
    case 52:
        return "ThreadTraceStop";
    case 54:
        return "ThreadTraceFlush";
    case 55:
        return "ThreadTraceFinish";
    case 56:
        return "PixelPipeStatControl";
    case 57:
        return "PixelPipeStatDump";
    case 58:
        return "PixelPipeStatReset";
    default:
        return "";
    }
}

const char* EventIndexName(u32 index) {
    static constexpr const char* names[] = {"Other",
                                            "ZpassDone",
                                            "SamplePipelineStat",
                                            "SampleStreamoutStatSx",
                                            "CsVsPsPartialFlush",
                                            "EopReserved",
                                            "EosReserved",
                                            "CacheFlush"};
    // An index past the eight names gives an empty string, as in SourceSelectName.
    return index < std::size(names) ? names[index] : "";
}

const char* SourceSelectName(u32 select) {
    static constexpr const char* names[] = {"BufferOffset", "VgtStrmoutBufferFilledSize",
                                            "SrcAddress", "None"};
    return select < std::size(names) ? names[select] : "";
}

void ReportPacketOverrun(size_t count, size_t remaining) {
    LOG_ERROR("Lib.GnmDriver",
              ": packet length exceeds remaining submission size. Packet dword count={}, "
              "remaining submission dwords={}",
              count, remaining);
}

VAddr PM4CmdSetBase::Address() const {
    // The low two address bits are cleared, and only 16 bits of the high dword are used, giving a
    // 48-bit address.
    ASSERT_MSG((base_index & 0xE) == 0, "SetBase address with base index {:#x}", base_index);
    return (address_lo & ~3u) | (VAddr{address_hi & 0xFFFF} << 32);
}

VAddr PM4CmdEventWrite::Address() const {
    const u32 index = Index();
    // Only event indices 1 to 3 carry an address.
    ASSERT_MSG(index >= 1 && index <= 3, "EventWrite address for event index {}", index);
    return address_lo | (VAddr{address_hi} << 32);
}

bool PM4CmdWaitRegMem::TestValue(u32 value) const {
    // Only the read value is masked; the reference is compared as stored. Function 0 always
    // passes, and function 7 is unreachable.
    const u32 m = value & mask;
    const u32 r = reference;
    switch (Function()) {
    case 0:
        return true;
    case 1:
        return m < r;
    case 2:
        return m <= r;
    case 3:
        return m == r;
    case 4:
        return m != r;
    case 5:
        return m >= r;
    case 6:
        return m > r;
    default:
        UNREACHABLE();
    }
}

namespace {

struct Pm4Stats {
    // Keys are kind * 256 + opcode, with kinds 0 constant, 1 graphics and 2 compute, so there are
    // 768 slots.
    std::array<std::atomic<u64>, 3 * 256> counts{};
    std::array<u64, 3 * 256> cycles{};
    // ~0u means no packet has been counted yet, so there is no interval to charge.
    u32 last_key = ~0u;
    u64 last_tsc = 0;
    // Holds 0 until the first counted packet starts the first reporting period.
    std::atomic<s64> last_report_s{0};
};

Pm4Stats& Stats() {
    static Pm4Stats stats;
    return stats;
}

s64 SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Report(Pm4Stats& s, s64 elapsed) {
    static constexpr const char* kinds[] = {"constant", "graphics", "compute"};
    static constexpr std::pair<u32, const char*> shown[] = {
        {0x83, "DumpConstRam"},    {0x81, "WriteConstRam"},  {0x50, "DmaData"},
        {0x37, "WriteData"},       {0x40, "CopyData"},       {0x49, "ReleaseMem"},
        {0x47, "EventWriteEop"},   {0x48, "EventWriteEos"},  {0x3C, "WaitRegMem"},
        {0x86, "WaitOnCeCounter"}, {0x15, "DispatchDirect"}, {0x33, "IBConst"},
    };
    for (u32 kind = 0; kind < 3; ++kind) {
        std::string line;
        for (const auto& [opcode, name] : shown) {
            // exchange reads each count and resets it in one step. For example, 600 DmaData
            // packets over 5 s print as 120/s. Opcodes outside this list keep counting and are
            // never reset.
            const u64 n = s.counts[kind * 256 + opcode].exchange(0);
            if (n != 0) {
                line += fmt::format(" {}={}/s", name, n / static_cast<u64>(elapsed));
            }
        }
        if (!line.empty()) {
            std::printf("PM4 %s:%s\n", kinds[kind], line.c_str());
        }
    }
    std::vector<std::pair<u64, u32>> entries;
    u64 total = 0;
    // Collects every non-zero cycle total and clears it. The sort puts the largest first and
    // breaks ties by the higher key.
    for (u32 key = 0; key < s.cycles.size(); ++key) {
        if (s.cycles[key] != 0) {
            entries.emplace_back(s.cycles[key], key);
            total += s.cycles[key];
            s.cycles[key] = 0;
        }
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    std::string line;
    for (size_t i = 0; i < entries.size() && i < 10; ++i) {
        const u32 key = entries[i].second;
        const char* name = PM4OpcodeName(key % 256);
        // The letter comes from key / 256. The name falls back to hex when PM4OpcodeName has none,
        // and a total of 0 is divided as 1.
        line += fmt::format(" {}:{}={:.1f}%", "cgx"[key / 256],
                            *name ? std::string(name) : fmt::format("{:#x}", key % 256),
                            100.0 * static_cast<double>(entries[i].first) /
                                static_cast<double>(total == 0 ? 1 : total));
    }
    std::printf("PM4 time (command thread, c/g/x = constant/graphics/compute):%s\n", line.c_str());
}

} // namespace

bool Pm4StatsEnabled() {
    const char* v = std::getenv("VT_PM4_STATS");
    // Only a value starting with '1' turns the statistics on.
    return v != nullptr && v[0] == '1';
}

void CountPm4Slow(u32 kind, u32 opcode) {
    Pm4Stats& s = Stats();
    const u32 key = kind * 256 + (opcode & 0xFF);
    s.counts[key].fetch_add(1, std::memory_order_relaxed);
    const u64 now_tsc = __rdtsc();
    // The cycles since the previous call are charged to the previous key. For example, a call at
    // 1000 after a graphics packet at 400 adds 600 to that packet's total.
    if (s.last_key != ~0u) {
        s.cycles[s.last_key] += now_tsc - s.last_tsc;
    }
    s.last_key = key;
    s.last_tsc = now_tsc;
    const s64 now = SteadySeconds();
    s64 last = s.last_report_s.load();
    if (last == 0) {
        // The first call only starts the period. Both compare-exchanges let exactly one racing
        // caller win, so a period is reported once.
        s.last_report_s.compare_exchange_strong(last, now);
        return;
    }
    if (now - last >= 5 && s.last_report_s.compare_exchange_strong(last, now)) {
        Report(s, now - last);
    }
}

} // namespace AmdGpu
