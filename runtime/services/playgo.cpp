// PlayGo: every chunk of the game is installed locally.

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/fs/fs.h"
#include "runtime/services/entries.h"

namespace Kv8Services {

namespace {

// Read once per PlayGoInitialize call to learn the chunk count. A missing or short file leaves the
// count at 1.
constexpr const char* kChunkFile = "/app0/sce_sys/playgo-chunk.dat";
// The only locus PlayGoGetLocus ever reports, for every valid chunk id.
constexpr std::int8_t kLocusLocalFast = 3; // installed locally

// Chunk count shared by every query. It stays 1 until PlayGoInitialize reads the file, and ids run
// from 0 to this count minus one.
std::atomic<u32> g_chunks{1};
// Set by PlayGoOpen and cleared only by ResetPlayGoForTests. scePlayGoClose in the offline table
// returns zero without touching it, so the handle stays valid.
std::atomic<std::uint8_t> g_open{0};

// The chunk count of the game's chunk file: the u16 at offset 10 when the
// file's first 12 bytes can be read, else 1.
u32 ReadChunkCount() {
    const int fd = runtime_file_open(kChunkFile, 0 /* read only */);
    if (fd < 0) {
        return 1;
    }
    unsigned char header[12];
    const std::int64_t got = runtime_file_pread(fd, header, sizeof(header), 0);
    runtime_file_close(fd);
    if (got != static_cast<std::int64_t>(sizeof(header))) {
        return 1;
    }
    // Little-endian u16 at offset 10: bytes 0x2C, 0x01 give 300. A stored 0 leaves no valid ids,
    // so GetChunkId reports zero and GetLocus rejects every id.
    return static_cast<u32>(header[10]) | (static_cast<u32>(header[11]) << 8);
}

// Only handle 1 is accepted, and only once PlayGoOpen has run.
bool HandleOk(u32 handle) {
    return handle != 0 && g_open.load() != 0 && handle == 1;
}

} // namespace

// Does not require Open and rereads the file on each call, replacing the stored count.
s32 PlayGoInitialize(const void*) {
    const u32 chunks = ReadChunkCount();
    g_chunks.store(chunks);
    std::printf("Runtime: PlayGo initialized; %d chunks, all installed locally\n",
                static_cast<int>(chunks));
    return 0;
}

s32 PlayGoOpen(u32* handle, const void*) {
    if (handle == nullptr) {
        return kPlayGoBadPointer;
    }
    *handle = 1;
    g_open.store(1);
    return 0;
}

s32 PlayGoGetChunkId(u32 handle, std::uint16_t* list, u32 list_size, u32* count) {
    if (!HandleOk(handle)) {
        return kPlayGoBadHandle;
    }
    if (count == nullptr) {
        return kPlayGoBadPointer;
    }
    const u32 chunks = g_chunks.load();
    // A null list is a size query returning the full count, and list_size is then ignored.
    if (list == nullptr) {
        *count = chunks;
        return 0;
    }
    if (list_size == 0) {
        return kPlayGoBadSize;
    }
    // Ids are written as 0 to n-1, with n capped by list_size. With 5 chunks and list_size 3 the
    // list gets 0, 1, 2 and count is 3.
    const u32 n = list_size < chunks ? list_size : chunks;
    for (u32 i = 0; i < n; ++i) {
        list[i] = static_cast<std::uint16_t>(i);
    }
    *count = n;
    return 0;
}

s32 PlayGoGetLocus(u32 handle, const std::uint16_t* ids, u32 count, std::int8_t* loci) {
    if (!HandleOk(handle)) {
        return kPlayGoBadHandle;
    }
    if (ids == nullptr || loci == nullptr) {
        return kPlayGoBadPointer;
    }
    if (count == 0) {
        return kPlayGoBadSize;
    }
    const u32 chunks = g_chunks.load();
    for (u32 i = 0; i < count; ++i) {
        // Stops at the first out-of-range id. Loci for the ids before it are already written.
        if (ids[i] >= chunks) {
            return kPlayGoBadChunk;
        }
        loci[i] = kLocusLocalFast;
    }
    return 0;
}

s32 PlayGoGetEta(u32 handle, const std::uint16_t*, u32, u64* eta) {
    if (!HandleOk(handle)) {
        return kPlayGoBadHandle;
    }
    if (eta == nullptr) {
        return kPlayGoBadPointer;
    }
    *eta = 0;
    return 0;
}

s32 PlayGoGetInstallSpeed(u32 handle, u32* speed) {
    if (!HandleOk(handle)) {
        return kPlayGoBadHandle;
    }
    if (speed == nullptr) {
        return kPlayGoBadPointer;
    }
    *speed = 2;
    return 0;
}

s32 PlayGoGetLanguageMask(u32 handle, u64* mask) {
    if (!HandleOk(handle)) {
        return kPlayGoBadHandle;
    }
    if (mask == nullptr) {
        return kPlayGoBadPointer;
    }
    *mask = ~0ull;
    return 0;
}

s32 PlayGoGetProgress(u32 handle, const std::uint16_t*, u32, u64* progress) {
    if (!HandleOk(handle)) {
        return kPlayGoBadHandle;
    }
    if (progress == nullptr) {
        return kPlayGoBadPointer;
    }
    // Both words are set to the same value, so the two counters the caller compares always match.
    progress[0] = 1;
    progress[1] = 1;
    return 0;
}

s32 PlayGoGetToDoList(u32 handle, void*, u32, u32* count) {
    if (!HandleOk(handle)) {
        return kPlayGoBadHandle;
    }
    if (count == nullptr) {
        return kPlayGoBadPointer;
    }
    *count = 0;
    return 0;
}

// The speed, mask and prefetch setters only validate the handle and ignore their arguments.
s32 PlayGoSetInstallSpeed(u32 handle, u32) {
    return HandleOk(handle) ? 0 : kPlayGoBadHandle;
}

s32 PlayGoSetLanguageMask(u32 handle, u64) {
    return HandleOk(handle) ? 0 : kPlayGoBadHandle;
}

s32 PlayGoPrefetch(u32 handle, const std::uint16_t*, u32, u32) {
    return HandleOk(handle) ? 0 : kPlayGoBadHandle;
}

u32 PlayGoChunks() {
    return g_chunks.load();
}

void ResetPlayGoForTests() {
    g_chunks.store(1);
    g_open.store(0);
}

} // namespace Kv8Services
