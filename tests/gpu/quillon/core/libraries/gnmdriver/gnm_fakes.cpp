/*
 * A fake video-out port shared by the whole process. VideoOut() builds one FakeVideoOut on first
 * use, and the Libraries::VideoOut functions at the end of the file forward to it, so driver code
 * under test reaches the fake. Flips and wait targets are recorded under one mutex, and tests read
 * copies of them. FlipReached counts progress and wakes WaitEopFlipsReached. The instance outlives
 * each test, so tests call Reset before relying on its state.
 */
#include "tests/gpu/quillon/core/libraries/gnmdriver/gnm_fakes.h"

#include <chrono>

#include "core/libraries/gnmdriver/gnmdriver_videoout.h"

namespace kv8test {

FakeVideoOut& VideoOut() {
    static FakeVideoOut fake;
    return fake;
}

// Takes the lock so that a reset cannot interleave with a flip or wait that another thread is
// recording.
void FakeVideoOut::Reset() {
    std::scoped_lock lk{mutex};
    std::fill(std::begin(labels), std::end(labels), 0);
    flip_result = 0;
    flips.clear();
    wait_targets.clear();
    reached = 0;
}

std::vector<FlipRequest> FakeVideoOut::Flips() {
    std::scoped_lock lk{mutex};
    return flips;
}

std::vector<u64> FakeVideoOut::WaitTargets() {
    std::scoped_lock lk{mutex};
    return wait_targets;
}

void FakeVideoOut::FlipReached() {
    std::scoped_lock lk{mutex};
    ++reached;
    cv.notify_all();
}

s32 FakeVideoOut::SubmitEopFlip(s32 handle, u32 buf_id, u32 mode, s64 arg) {
    if (handle != kHandle) {
        return static_cast<s32>(0x8029000B);
    }
    // A forced answer returns before the flip is recorded, so a refused flip never shows up in
    // Flips().
    if (const s32 forced = flip_result.load(); forced != 0) {
        return forced;
    }
    std::scoped_lock lk{mutex};
    flips.push_back({handle, buf_id, mode, arg});
    return 0;
}

s32 FakeVideoOut::GetBufferLabelAddress(s32 handle, u64* out) {
    if (out == nullptr) {
        return static_cast<s32>(0x80290002);
    }
    if (handle != kHandle) {
        return static_cast<s32>(0x8029000B);
    }
    *out = reinterpret_cast<u64>(labels);
    // On success this returns 16, the length of labels, rather than 0.
    return 16;
}

// The target is recorded before waiting, so a wait that times out still shows in WaitTargets. A
// timeout returns silently, and the predicate means a target that has already been reached returns
// at once.
void FakeVideoOut::WaitEopFlipsReached(u64 target, u32 timeout_ms) {
    std::unique_lock lk{mutex};
    wait_targets.push_back(target);
    cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return reached >= target; });
}

} // namespace kv8test

// The video-out entry points the graphics driver calls, answered by the fake port.
namespace Libraries::VideoOut {
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buf_id, u32 mode, s64 flip_arg, void** unk) {
    return kv8test::VideoOut().SubmitEopFlip(handle, buf_id, mode, flip_arg);
}
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr) {
    return kv8test::VideoOut().GetBufferLabelAddress(handle, label_addr);
}
void WaitEopFlipsReached(u64 target, u32 timeout_ms) {
    kv8test::VideoOut().WaitEopFlipsReached(target, timeout_ms);
}
} // namespace Libraries::VideoOut
