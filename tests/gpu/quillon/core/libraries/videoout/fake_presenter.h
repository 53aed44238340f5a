/*
 * Implements the driver's frame presenter for tests. Each prepare, blank, last, register and
 * present call appends a text line to a log guarded by a mutex. Frame requests return frames from
 * a fixed ring of four whose ids are 0 to 3. Tests read the log with Calls, optionally filtered by
 * a prefix, and count presents through an atomic. on_prepare lets a test observe or delay frame
 * preparation on the thread that calls PrepareFrame.
 */
#pragma once

// A presenter for the video-out tests (the driver's presenter interface): hands out frame
// records and logs every call; `gate` can hold frame preparation (the GPU command thread).

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/libraries/videoout/driver.h"
#include "video_core/renderer_vulkan/vk_frame.h"

class FakePresenter final : public Libraries::VideoOut::FramePresenter {
public:
    Vulkan::Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup&,
                                u64 address) override {
        Log("prepare " + std::to_string(address));
        if (on_prepare) {
            // Runs on the thread that prepares the frame, before the mutex is taken in Next, so a
            // hook that blocks holds back that thread alone.
            on_prepare();
        }
        return Next();
    }
    Vulkan::Frame* PrepareBlankFrame(bool present_thread) override {
        Log(present_thread ? "blank present" : "blank flip");
        return Next();
    }
    Vulkan::Frame* PrepareLastFrame() override {
        Log("last");
        // Returns no frame, so a following Present of it logs the id 255 chosen for null.
        return nullptr;
    }
    void Present(Vulkan::Frame* frame, bool reused, bool measured) override {
        // A line reads, for example, "present 2 r m" for frame 2 reused and measured; the present
        // counter is bumped after the log line, so a test that sees the count also sees the line.
        Log("present " + std::to_string(frame != nullptr ? frame->id : 255) + (reused ? " r" : "") +
            (measured ? " m" : ""));
        presents.fetch_add(1);
    }
    void RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup&,
                                 u64 address) override {
        Log("register " + std::to_string(address));
    }
    bool HasHDR() const override {
        return has_hdr;
    }
    void SetHDR(bool on) override {
        hdr = on;
    }
    void SetGamma(f32 value) override {
        gamma = value;
    }

    std::vector<std::string> Calls() {
        std::scoped_lock lock{mutex};
        return calls;
    }
    // rfind with position 0 matches only at the start, so "prepare" selects prepare lines without
    // matching "blank present".
    std::vector<std::string> Calls(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& c : Calls()) {
            if (c.rfind(prefix, 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }

    std::atomic<int> presents{0};
    std::atomic<bool> hdr{false};
    std::atomic<f32> gamma{1.0f};
    bool has_hdr = false;
    std::function<void()> on_prepare;

private:
    Vulkan::Frame* Next() {
        std::scoped_lock lock{mutex};
        // Cycles through the four frames, so the fifth request gets frame 0 again; next is read
        // and bumped under the mutex so concurrent callers get distinct frames.
        Vulkan::Frame* f = &frames[next++ % frames.size()];
        return f;
    }
    void Log(std::string text) {
        std::scoped_lock lock{mutex};
        calls.push_back(std::move(text));
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::array<Vulkan::Frame, 4> frames = [] {
        std::array<Vulkan::Frame, 4> f{};
        for (u8 i = 0; i < 4; ++i) {
            f[i].id = i;
        }
        return f;
    }();
    u32 next = 0;
};
