/*
 * Implements the handshake between the recording thread and the helper. Post stores the task and
 * argument, then increments generation. Run spins for up to SpinNs watching generation, then
 * sleeps on it, runs the task, and stores the served generation in completed. Join spins, pausing
 * and then yielding, until completed reaches the generation last posted. The destructor joins any
 * outstanding task, requests stop, increments generation to wake the helper, and joins the thread.
 */
#include "video_core/renderer_vulkan/vk_bind_helper.h"

#include <chrono>

#include <x86intrin.h>

#include "common/thread.h"

namespace Vulkan {

thread_local bool BindHelper::on_helper = false;

namespace {

/// Pauses of the joining thread before it yields (a machine with two processors may need this
/// one for the helper).
constexpr u32 kJoinSpinsBeforeYield = 4096;

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

BindHelper::BindHelper(bool enabled) {
    if (enabled) {
        running = true;
        thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
    }
}

BindHelper::~BindHelper() {
    if (!running) {
        return;
    }
    Join();
    thread.request_stop();
    // The increment wakes a helper blocked in wait and ends its spin; the stop check after the
    // spin then exits without running a task.
    generation.fetch_add(1);
    generation.notify_one();
    thread.join();
}

void BindHelper::Post(Task task_, void* argument_) {
    task = task_;
    argument = argument_;
    posted = true;
    // The seq_cst increment and the load of sleeping pair with the helper's store of sleeping and
    // reload of generation: either the poster sees sleeping and notifies, or the helper sees the
    // new generation and skips the wait.
    generation.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) {
        generation.notify_one();
    }
}

void BindHelper::Join() {
    if (!posted) {
        return;
    }
    // spins is never reset within one Join, so after 4096 pauses it yields on every pass;
    // wait_cycles adds the TSC cycles spent waiting.
    const u64 target = generation.load(std::memory_order_relaxed);
    const u64 start = __rdtsc();
    u32 spins = 0;
    while (completed.load(std::memory_order_acquire) != target) {
        if (++spins < kJoinSpinsBeforeYield) {
            _mm_pause();
        } else {
            std::this_thread::yield();
        }
    }
    wait_cycles += __rdtsc() - start;
    posted = false;
}

void BindHelper::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("vt:TexBind");
    on_helper = true;
    u64 seen = 0;
    while (!stop.stop_requested()) {
        const u64 start = NowNs();
        u32 turns = 0;
        u64 current = generation.load(std::memory_order_acquire);
        while (current == seen) {
            _mm_pause();
            // The clock is read only every 256 pauses; with SpinNs 100000, the helper blocks after
            // about 0.1 ms without a post.
            if ((++turns & 255) == 0 && NowNs() - start >= SpinNs) {
                sleeping.store(true, std::memory_order_seq_cst);
                if (generation.load(std::memory_order_seq_cst) == seen) {
                    generation.wait(seen);
                }
                sleeping.store(false, std::memory_order_seq_cst);
            }
            current = generation.load(std::memory_order_acquire);
        }
        if (stop.stop_requested()) {
            break;
        }
        const u64 cycles = __rdtsc();
        task(argument);
        task_cycles.fetch_add(__rdtsc() - cycles, std::memory_order_relaxed);
        tasks_run.fetch_add(1, std::memory_order_relaxed);
        seen = current;
        // The release store comes after the task, so a Join that sees this value also sees
        // everything the task wrote.
        completed.store(current, std::memory_order_release);
    }
}

} // namespace Vulkan
