/*
 * Records host-side writes into guest memory in a process-wide ring and prints the relevant ones
 * from a fault handler. Note and NoteIntent filter by the VT_WRITE_LOG mode and call Record.
 * Record stores the address, length, first 8 bytes, TSC, source and thread id, and copies any
 * aligned word equal to kPattern into a second, small ring. Count and Get read entries back by
 * their global sequence number. vtgpu_dump_guest_writes prints registers, pattern hits, words
 * around rax and filtered recent entries through SafeLine.
 */
#include "runtime/fault/write_log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include "core/signals/signals.h"
#include "runtime/fault/fault.h"
#include "runtime/fault/fault_internal.h"
#include "runtime/fault/safe_format.h"

namespace VtWriteLog {
namespace {

// Mapped on the first Record; if the mapping fails it stays null and every write is dropped.
std::atomic<Entry*> g_ring{nullptr};
Entry g_hits[kHitEntries];
// Total writes ever recorded; a write's slot is its number modulo kRingEntries.
std::atomic<std::uint64_t> g_head{0};
std::atomic<std::uint64_t> g_hit_head{0};
std::once_flag g_ring_once;
thread_local std::uint32_t t_tid = 0;

Entry* ring() {
    Entry* r = g_ring.load(std::memory_order_acquire);
    if (r) {
        return r;
    }
    std::call_once(g_ring_once, [] {
        // 2^20 entries of 40 bytes reserve 40 MiB of address space; anonymous MAP_NORESERVE pages
        // are committed only as slots are written.
        void* memory = mmap(nullptr, kRingEntries * sizeof(Entry), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory != MAP_FAILED) {
            g_ring.store(static_cast<Entry*>(memory), std::memory_order_release);
        }
    });
    return g_ring.load(std::memory_order_acquire);
}

// Cached per thread, so each record after a thread's first needs no system call.
std::uint32_t thread_id() {
    if (t_tid == 0) {
        t_tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
    }
    return t_tid;
}

} // namespace

int Mode() {
    static const int mode = [] {
        const char* value = std::getenv("VT_WRITE_LOG");
        return value ? std::atoi(value) : 0;
    }();
    return mode;
}

bool Enabled() {
    return Mode() == 1;
}

void Note(std::uint64_t address, const void* data, std::uint64_t length, std::uint32_t source) {
    if (Mode() == 1) {
        Record(address, data, length, source);
    }
}

void NoteIntent(std::uint64_t address, const void* data, std::uint64_t length,
                std::uint32_t source) {
    if (Mode() == 2) {
        Record(address, data, length, source);
    }
}

void Record(std::uint64_t address, const void* data, std::uint64_t length, std::uint32_t source) {
    Entry* r = ring();
    if (!r) {
        return;
    }
    Entry e{};
    e.address = address;
    e.length = length;
    if (data) {
        // Only the first min(length, 8) bytes are kept; for length 3 the upper 5 bytes of first
        // stay 0.
        std::memcpy(&e.first, data, length < 8 ? length : 8);
    }
    e.tsc = __rdtsc();
    e.source = source;
    e.tid = thread_id();
    // Slots are claimed with a relaxed fetch_add and overwritten without a lock, so write n + 2^20
    // lands in the slot of write n.
    std::uint64_t n = g_head.fetch_add(1, std::memory_order_relaxed);
    r[n % kRingEntries] = e;
    // Only writes of at most 64 bytes are scanned, and only at 8-byte-aligned guest addresses. For
    // address 0x1004 and length 16, the one window checked is at offset 4 (0x1008).
    if (length <= 64 && data) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::uint64_t at = 0; at + 8 <= length; ++at) {
            if ((address + at) % 8 != 0) {
                continue;
            }
            std::uint64_t word;
            std::memcpy(&word, bytes + at, 8);
            if (word == kPattern) {
                Entry hit = e;
                hit.address = address + at;
                hit.first = word;
                std::uint64_t h = g_hit_head.fetch_add(1, std::memory_order_relaxed);
                g_hits[h % kHitEntries] = hit;
            }
        }
    }
}

std::uint64_t Count() {
    return g_head.load(std::memory_order_relaxed);
}

// An entry is valid only when n is below the head and among the last kRingEntries: with head 2^20
// + 4, n = 3 has been overwritten and the call fails.
bool Get(std::uint64_t n, Entry* out) {
    Entry* r = g_ring.load(std::memory_order_acquire);
    std::uint64_t head = Count();
    if (!r || n >= head || head - n > kRingEntries) {
        return false;
    }
    *out = r[n % kRingEntries];
    return true;
}

const char* SourceName(std::uint32_t source) {
    static const char* const kNames[] = {"backing",       "WriteData",           "fence",
                                         "EOP (decoded)", "WriteData (decoded)", "EOS (decoded)"};
    // The indexes match the Source enum.
    return source < 6 ? kNames[source] : "?";
}

} // namespace VtWriteLog

namespace {

using runtime_fault::SafeLine;
using VtWriteLog::Entry;

void print_entry(const char* label, const Entry& e, std::uint64_t now) {
    // Age in thousandths of a second at 3 GHz.
    std::uint64_t age = now > e.tsc ? (now - e.tsc) / 3000000 : 0;
    SafeLine{runtime_fault::kReportFd}
        .str("Write log: ")
        .str(label)
        .str(" ")
        .str(VtWriteLog::SourceName(e.source))
        .str(" ")
        .alt_hex(e.address)
        .str(" +")
        .dec(e.length)
        .str(" first ")
        .alt_hex(e.first)
        .str(" tid ")
        .dec(e.tid)
        .str(", ")
        .milli(age)
        .str(" s before the fault\n");
}

} // namespace

void vtgpu_dump_guest_writes(void* raw_context) {
    if (VtWriteLog::Mode() == 0) {
        return;
    }
    auto* context = static_cast<Core::SignalContext*>(raw_context);
    const greg_t* g = context->uc->uc_mcontext.gregs;
    // The register snapshot is printed first; rax also centres the block dumps below.
    static const struct {
        const char* name;
        int index;
    } kRegisters[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                      {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r14", REG_R14}, {"r15", REG_R15}};
    std::uint64_t values[8];
    for (int i = 0; i < 8; ++i) {
        values[i] = static_cast<std::uint64_t>(g[kRegisters[i].index]);
        SafeLine{runtime_fault::kReportFd}
            .str("Write log: ")
            .str(kRegisters[i].name)
            .str("=")
            .alt_hex(values[i])
            .str("\n");
    }
    std::uint64_t now = __rdtsc();
    // Only the newest kHitEntries pattern hits are still held, and they print oldest first.
    std::uint64_t hit_head = VtWriteLog::g_hit_head.load(std::memory_order_relaxed);
    std::uint64_t hit_first =
        hit_head > VtWriteLog::kHitEntries ? hit_head - VtWriteLog::kHitEntries : 0;
    for (std::uint64_t h = hit_first; h < hit_head; ++h) {
        print_entry("pattern", VtWriteLog::g_hits[h % VtWriteLog::kHitEntries], now);
    }
    std::uint64_t rax = values[0];
    // 18 words, from rax - 48 to rax + 88.
    for (int i = 0; i < 18; ++i) {
        std::uint64_t address = rax - 48 + 8 * static_cast<std::uint64_t>(i);
        std::uint64_t word;
        // Words that cannot be read are left out.
        if (!runtime_fault_safe_read(reinterpret_cast<const void*>(address), &word, 8)) {
            continue;
        }
        SafeLine{runtime_fault::kReportFd}
            .str("Write log: [")
            .alt_hex(address)
            .str("] = ")
            .alt_hex(word)
            .str("\n");
    }
    std::uint64_t head = VtWriteLog::Count();
    std::uint64_t oldest = head > VtWriteLog::kRingEntries ? head - VtWriteLog::kRingEntries : 0;
    Entry e;
    int shown = 0;
    // Newest first, up to 200 entries that overlap [rax - 48, rax + 96).
    for (std::uint64_t n = head; n > oldest && shown < 200; --n) {
        if (VtWriteLog::Get(n - 1, &e) && e.address < rax + 96 && e.address + e.length > rax - 48) {
            print_entry("in block", e, now);
            ++shown;
        }
    }
    shown = 0;
    for (std::uint64_t n = head; n > oldest && shown < 40; --n) {
        if (!VtWriteLog::Get(n - 1, &e)) {
            continue;
        }
        if ((e.first & 0xFFFFFFFFu) == 0x53 ||
            (e.first >= 0x5300000000ull && e.first <= 0x53FFFFFFFFull)) {
            print_entry("value 0x53", e, now);
            ++shown;
        }
    }
    shown = 0;
    // Newest first, up to 64 entries within 4096 bytes of any of the eight saved registers; each
    // prints once even when several registers match.
    for (std::uint64_t n = head; n > oldest && shown < 64; --n) {
        if (!VtWriteLog::Get(n - 1, &e)) {
            continue;
        }
        for (std::uint64_t v : values) {
            if (e.address < v + 4096 && e.address + e.length + 4096 > v) {
                print_entry("near", e, now);
                ++shown;
                break;
            }
        }
    }
    SafeLine{runtime_fault::kReportFd}.str("Write log: ").dec(head).str(" writes logged\n");
}
