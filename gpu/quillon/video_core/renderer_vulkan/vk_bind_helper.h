#pragma once

// The bind helper: an optional worker thread "vt:TexBind" that binds the textures of a draw's
// shader stages while the recording thread binds the same draw's buffers. The recording thread
// posts one task per eligible bind and joins it before the descriptors are used; the transfer
// runtime joins it too before it touches its barrier lists. The generation counter is the only
// synchronisation: the poster increments it after writing the task, the helper stores the
// generation it served as completed.

#include <atomic>
#include <stop_token>
#include <thread>

#include <array>

#include "common/types.h"
#include "shader_recompiler/bindings.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

struct PreparedStage;

/// One stage of a bind that forks its textures to the helper: where its buffers and its
/// textures go (binding counters and the descriptor-write position of each).
struct BindHelperEntry {
    const Shader::Info* info = nullptr;
    const PreparedStage* prepared = nullptr;
    Shader::Backend::Bindings buffers{};
    u32 buffer_position = 0;
    Shader::Backend::Bindings textures{};
    u32 texture_position = 0;
};

/// The stage entries of the current helper bind and the helper's results.
struct BindHelperState {
    std::array<BindHelperEntry, 6> entries{};
    u32 count = 0;
    u32 finished = 0;
    bool barrier = false;
};

class BindHelper {
public:
    using Task = void (*)(void* argument);

    /// Spins before sleeping, in nanoseconds.
    static constexpr u64 SpinNs = 100'000;

    /// The thread starts only when `enabled`.
    explicit BindHelper(bool enabled);
    ~BindHelper();

    BindHelper(const BindHelper&) = delete;
    BindHelper& operator=(const BindHelper&) = delete;

    bool Running() const {
        return running;
    }
    bool Posted() const {
        return posted;
    }
    /// Posts a task (recording thread; at most one outstanding).
    void Post(Task task, void* argument);
    /// Waits until the posted task has completed (no effect when none is posted).
    void Join();
    /// Set on the helper thread.
    static thread_local bool on_helper;

    u64 wait_cycles = 0;
    std::atomic<u64> task_cycles{0};
    /// Tasks run (tests).
    std::atomic<u64> tasks_run{0};
    bool Sleeping() const {
        return sleeping.load();
    }

private:
    void Run(std::stop_token stop);

    bool running = false;
    bool posted = false;
    Task task = nullptr;
    void* argument = nullptr;
    std::atomic<u64> generation{0};
    std::atomic<u64> completed{0};
    std::atomic<bool> sleeping{false};
    std::jthread thread;
};

} // namespace Vulkan
