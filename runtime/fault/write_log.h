#pragma once

// The guest write log: a ring of recent writes into guest memory made by the host
// side (backing-store writes, GPU write packets, fences), kept only when VT_WRITE_LOG
// asks for it, and dumped by the fault report.

#include <cstdint>

namespace VtWriteLog {

// Sources of a recorded write.
enum Source : std::uint32_t {
    kBacking = 0,
    kWriteData = 1,
    kFence = 2,
    kEopDecoded = 3,
    kWriteDataDecoded = 4,
    kEosDecoded = 5,
};

inline constexpr std::uint64_t kRingEntries = 1u << 20;
inline constexpr std::uint64_t kHitEntries = 256;
inline constexpr std::uint64_t kPattern = 0x5300000000ull;

struct Entry {
    std::uint64_t address;
    std::uint64_t length;
    std::uint64_t first;
    std::uint64_t tsc;
    std::uint32_t source;
    std::uint32_t tid;
};
static_assert(sizeof(Entry) == 40);

// VT_WRITE_LOG as a decimal number, read once (0 when unset).
int Mode();
// True in mode 1.
bool Enabled();
// Records in mode 1 only.
void Note(std::uint64_t address, const void* data, std::uint64_t length, std::uint32_t source);
// Records in mode 2 only.
void NoteIntent(std::uint64_t address, const void* data, std::uint64_t length,
                std::uint32_t source);
// Records whatever the mode.
void Record(std::uint64_t address, const void* data, std::uint64_t length, std::uint32_t source);

// Total number of recorded writes.
std::uint64_t Count();
// Copies the entry recorded n-th (0 = oldest ever); false when it was overwritten or
// not yet written.
bool Get(std::uint64_t n, Entry* out);

// Name of a source ("?" for unknown values).
const char* SourceName(std::uint32_t source);

} // namespace VtWriteLog

// Prints the write log around the faulting state of a handler context
// (Core::SignalContext); does nothing when the mode is 0. Signal-safe.
void vtgpu_dump_guest_writes(void* context);
