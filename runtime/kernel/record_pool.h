#pragma once

// Type-stable storage for host objects whose addresses are handed to the game.
// Records are carved from chunks that are never given back to the host
// allocator, so a stale or foreign handle word can be checked against the
// chunks and, if it names a record, read without touching freed memory.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

namespace runtime::kernel {

/// T must be default constructible and have a member `T* pool_next`.
template <typename T, std::size_t ChunkRecords = 512, std::size_t MaxChunks = 2048>
class RecordPool {
public:
    /// A free record, or null when the pool cannot grow.
    T* allocate() {
        std::lock_guard lk(lock_);
        if (!free_) {
            const std::size_t n = count_.load(std::memory_order_relaxed);
            if (n == MaxChunks) {
                return nullptr;
            }
            T* chunk = new (std::nothrow) T[ChunkRecords];
            if (!chunk) {
                return nullptr;
            }
            for (std::size_t i = ChunkRecords; i-- > 0;) {
                chunk[i].pool_next = free_;
                free_ = &chunk[i];
            }
            chunks_[n].store(chunk, std::memory_order_release);
            count_.store(n + 1, std::memory_order_release);
        }
        T* r = free_;
        free_ = r->pool_next;
        r->pool_next = nullptr;
        return r;
    }

    void release(T* r) {
        std::lock_guard lk(lock_);
        r->pool_next = free_;
        free_ = r;
    }

    /// True when p is the address of a record of this pool (free or in use).
    bool contains(const void* p) const {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        const std::size_t n = count_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < n; ++i) {
            const auto base = reinterpret_cast<std::uintptr_t>(chunks_[i].load(std::memory_order_acquire));
            if (a >= base && a < base + ChunkRecords * sizeof(T)) {
                return (a - base) % sizeof(T) == 0;
            }
        }
        return false;
    }

private:
    std::mutex lock_;
    T* free_ = nullptr;
    std::array<std::atomic<T*>, MaxChunks> chunks_{};
    std::atomic<std::size_t> count_{0};
};

} // namespace runtime::kernel
