#pragma once

// Pieces shared by the tracking tests: a protection function that records its calls, a clock
// the test moves, and rasterizer hooks that answer as the test says.

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/common/optimization_toggles.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/buffer_cache/page_manager.h"

namespace TrackTest {

using Core::MemoryPermission;

struct ProtectCall {
    VAddr address;
    u64 size;
    MemoryPermission permission;
    bool operator==(const ProtectCall&) const = default;
};

/// Records every protection call, and the permission each page was last given.
struct ProtectRecorder {
    std::mutex mutex;
    std::vector<ProtectCall> calls;
    std::map<u64, MemoryPermission> page_permission;

    static void Record(void* context, VAddr address, u64 size, MemoryPermission permission) {
        auto* self = static_cast<ProtectRecorder*>(context);
        std::scoped_lock guard{self->mutex};
        self->calls.push_back({address, size, permission});
        for (u64 page = address >> 12; page < (address + size) >> 12; ++page) {
            self->page_permission[page] = permission;
        }
    }
    /// The page's permission as last set (read-write when never set).
    MemoryPermission Permission(VAddr address) {
        std::scoped_lock guard{mutex};
        auto it = page_permission.find(address >> 12);
        return it == page_permission.end() ? MemoryPermission::ReadWrite : it->second;
    }
    std::vector<ProtectCall> Take() {
        std::scoped_lock guard{mutex};
        return std::exchange(calls, {});
    }
};

/// A clock the test sets (nanoseconds).
struct FakeClock {
    static inline std::atomic<u64> now{1'000'000'000'000ull};
    static u64 Read() {
        return now.load();
    }
    static void AdvanceMs(u64 ms) {
        now += ms * 1'000'000ull;
    }
    FakeClock() {
        VideoCore::TrackClock::SetSourceForTesting(&Read);
    }
    ~FakeClock() {
        VideoCore::TrackClock::SetSourceForTesting(nullptr);
    }
};

/// Sets and clears bits of the disabled-optimizations mask for a scope.
class ScopedMask {
public:
    ScopedMask(u64 set, u64 clear) : saved{runtime_disabled_optimizations.load()} {
        runtime_disabled_optimizations.store((saved | set) & ~clear);
    }
    ~ScopedMask() {
        runtime_disabled_optimizations.store(saved);
    }
    ScopedMask(const ScopedMask&) = delete;
    ScopedMask& operator=(const ScopedMask&) = delete;

private:
    u64 saved;
};

/// Rasterizer hooks with fixed answers; write and read faults are counted and answered with
/// `owned`.
struct FakeHooks final : VideoCore::RasterizerHooks {
    bool OnStageA() const override {
        return stage_a;
    }
    bool IsGpuSideThread() const override {
        return gpu_side;
    }
    bool WalkerPatchActive() const override {
        return false;
    }
    bool IsSrtWalkerCode(u64) const override {
        return false;
    }
    bool IsMapped(VAddr, u64) override {
        return mapped;
    }
    bool OnWriteFault(VAddr address, bool gpu) override {
        write_faults.push_back(address);
        last_gpu = gpu;
        return owned;
    }
    bool ReadMemory(VAddr address, u64 size, bool gpu) override {
        read_faults.push_back(address);
        last_size = size;
        last_gpu = gpu;
        return owned;
    }

    bool stage_a = false;
    bool gpu_side = false;
    bool mapped = true;
    bool owned = true;
    bool last_gpu = false;
    u64 last_size = 0;
    std::vector<VAddr> write_faults;
    std::vector<VAddr> read_faults;
};

} // namespace TrackTest
