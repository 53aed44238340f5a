#pragma once

// Type-stable storage for host objects whose addresses are handed to the game.
// All records lie in one address range reserved up front and never given back,
// so a stale or foreign handle word is checked with a range-and-stride test
// and, if it names a record, read without touching freed memory. Records are
// cache-line aligned, so objects used by different threads never share a line.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace runtime::kernel {

/// T must be default constructible and have a member `T* pool_next`.
template <typename T, std::size_t MaxRecords = 1u << 20>
class RecordPool {
public:
    static constexpr std::size_t kStride = (sizeof(T) + 63) / 64 * 64;

    RecordPool() {
        // Address space only: pages are committed as records are first used.
        void* p = mmap(nullptr, kStride * MaxRecords, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::fflush(stdout);
            std::fputs("Cannot reserve the kernel object records\n", stderr);
            std::fflush(nullptr);
            _exit(1);
        }
        base_ = reinterpret_cast<std::uintptr_t>(p);
    }
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    /// A free record, or null when the pool is full.
    T* allocate() {
        std::lock_guard lk(lock_);
        if (free_) {
            T* r = free_;
            free_ = r->pool_next;
            r->pool_next = nullptr;
            return r;
        }
        const std::size_t n = carved_.load(std::memory_order_relaxed);
        if (n == MaxRecords) {
            return nullptr;
        }
        T* r = new (reinterpret_cast<void*>(base_ + n * kStride)) T;
        carved_.store(n + 1, std::memory_order_release);
        return r;
    }

    void release(T* r) {
        std::lock_guard lk(lock_);
        r->pool_next = free_;
        free_ = r;
    }

    /// True when p is the address of a record of this pool (free or in use).
    bool contains(const void* p) const {
        const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(p) - base_;
        return offset < carved_.load(std::memory_order_acquire) * kStride && offset % kStride == 0;
    }

private:
    std::uintptr_t base_ = 0;
    std::atomic<std::size_t> carved_{0};
    std::mutex lock_;
    T* free_ = nullptr;
};

} // namespace runtime::kernel
