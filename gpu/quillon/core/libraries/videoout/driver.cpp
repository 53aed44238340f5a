/*
 * Models the video-out port: display buffers registered into attribute groups and slots, flips
 * accepted and queued, and flips shown on a paced vblank loop. SubmitFlip raises the pending
 * counts under status_mutex. For export flips it takes a copy of the buffer and runs
 * SubmitFlipInternal on the GPU command processor, or runs it directly when none is connected.
 * SubmitFlipInternal gets a frame from the presenter and appends a Request. Once per vblank period
 * the present thread asks VblankPacing whether to take the oldest request, calls Flip, then
 * SignalVblank. Flip passes the present to the swap thread via RunPresenter and then updates
 * labels, flip status and flip events.
 */
#include "core/libraries/videoout/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/videodec/vt_movie.h"
#include "core/libraries/videoout/frame_stats.h"
#include "gpu/shim/settings/vt_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/capture/vk_frame_capture.h"

namespace Libraries::VideoOut {

namespace {

constexpr const char* kLog = "Lib.VideoOut";
// The single filter used for every event this file triggers or removes.
constexpr s16 kVideoOutFilter = Kernel::OrbisKernelEvent::VideoOut;
// Event idents; the same value goes into the low 16 bits of each event hint and is used again by
// Close to remove the event.
constexpr u64 kFlipEvent = 6;
constexpr u64 kVblankEvent = 7;
// A movie counts as playing while its last decode is less than 250 ms old.
constexpr s64 kMovieWindowNs = 250'000'000;
// One frame at 60 Hz: 1,000,000,000 / 60 rounded down.
constexpr s64 kMovieFrameNs = 16'666'666;

// Release stores and acquire loads, so a thread that reads a pointer also sees the setup done
// before it was published.
std::atomic<FramePresenter*> g_presenter{nullptr};
std::atomic<AmdGpu::Liverpool*> g_liverpool{nullptr};

// The counter is raised while holding eop_flip_mutex, so a WaitEopFlipsReached caller cannot miss
// a wakeup between its check and its wait.
std::mutex eop_flip_mutex;
std::condition_variable eop_flip_cv;
std::atomic<u64> eop_flips_reached{0};

/// The flips' statistics (VT_FRAME_STATS), kept for the whole process.
FrameStats g_frame_stats;

// Steady-clock nanoseconds; wait_request turns these values back into steady_clock time points, so
// both must use the same clock.
s64 Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A target already in the past returns at once without sleeping.
void SleepUntil(s64 target) {
    const s64 now = Now();
    if (target > now) {
        std::this_thread::sleep_for(std::chrono::nanoseconds{target - now});
    }
}

// Each handle is looked up again on every trigger; a queue that no longer exists is skipped.
void Trigger(const std::vector<s64>& queues, u64 ident, u64 hint) {
    for (const s64 handle : queues) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->TriggerEvent(ident, kVideoOutFilter, hint);
        }
    }
}

} // namespace

std::unique_ptr<VideoOutDriver> driver;

void SetPresenter(FramePresenter* presenter) {
    g_presenter.store(presenter, std::memory_order_release);
}

FramePresenter* GetPresenter() {
    return g_presenter.load(std::memory_order_acquire);
}

void SetCommandProcessor(AmdGpu::Liverpool* liverpool) {
    g_liverpool.store(liverpool, std::memory_order_release);
}

// ---- Pacing ----

VblankPacing::VblankPacing(u32 hz, s64 start_ns, bool immediate)
    : vblank_hz{hz == 0 ? 60 : hz}, period{1'000'000'000 / static_cast<s64>(vblank_hz)},
      next_flip_time{start_ns}, high_rate{vblank_hz >= 61}, immediate_flips{immediate} {}

const char* VblankPacing::UpdateLimit(u32 limit, u64 last_decode_ns, s64 now_ns, bool fast_path) {
    frame_ns = limit > 0 ? 1'000'000'000 / static_cast<s64>(limit) : 0;
    bool hold = false;
    if ((fast_path || high_rate) && (limit == 0 || limit >= 61)) {
        hold = last_decode_ns != 0 && now_ns - static_cast<s64>(last_decode_ns) < kMovieWindowNs;
    }
    const char* message = nullptr;
    if (hold != movie_hold) {
        message = hold ? "video playing, held to 60 FPS" : "video finished, frame limit restored";
        movie_hold = hold;
    }
    if (movie_hold) {
        frame_ns = kMovieFrameNs;
    }
    return message;
}

u64 VblankPacing::Divisor(s32 flip_rate) {
    return flip_rate <= 0 ? 1 : static_cast<u64>(flip_rate) + 1;
}

bool VblankPacing::FlipDue(s64 t_now, u64 vblank_count, s32 flip_rate) const {
    return (frame_ns == 0 || t_now >= next_flip_time) && vblank_count % Divisor(flip_rate) == 0;
}

void VblankPacing::FlipTaken(s64 t_now) {
    if (frame_ns > 0) {
        next_flip_time = std::max(next_flip_time + frame_ns, t_now - frame_ns);
    }
}

bool VblankPacing::FastFlips(u32 pacing, s32 flip_rate) const {
    return high_rate && (pacing == 1 || immediate_flips) && flip_rate == 0;
}

// ---- Construction ----

VideoOutDriver::VideoOutDriver(u32 width, u32 height)
    : VideoOutDriver(width, height, Connections{}) {}

// vblank_hz is clamped to at least 1, so the period divisions in PresentThread never divide by
// zero.
VideoOutDriver::VideoOutDriver(u32 width, u32 height, Connections connections_)
    : connections{connections_}, vblank_hz{static_cast<u32>(
                                     std::max(EmulatorSettingsImpl::GetVblankFrequency(), 1))} {
    main_port.resolution.fullWidth = width;
    main_port.resolution.paneWidth = width;
    main_port.resolution.fullHeight = height;
    main_port.resolution.paneHeight = height;
    const char* swap = std::getenv("VT_PRESENT_THREAD");
    // The swap thread is on unless VT_PRESENT_THREAD begins with '0'; when it is off, RunPresenter
    // runs presenter work on the present thread itself.
    use_swap_thread = swap == nullptr || swap[0] != '0';
    if (use_swap_thread) {
        // The swap thread starts before the present thread, so the first RunPresenter task already
        // has a consumer.
        swap_thread = std::jthread{[this](std::stop_token stop) { SwapThread(stop); }};
    }
    present_thread = std::jthread{[this](std::stop_token stop) { PresentThread(stop); }};
}

VideoOutDriver::~VideoOutDriver() {
    // The present thread stops first, and queue_cv is notified so a wait_request waiting on its
    // deadline returns at once.
    present_thread.request_stop();
    queue_cv.notify_all();
    if (present_thread.joinable()) {
        present_thread.join();
    }
    if (swap_thread.joinable()) {
        // On a stop request the swap thread still finishes every queued task before it exits.
        swap_thread.request_stop();
        swap_thread.join();
    }
    // The GPU is unhooked last, once no thread of this driver can reach the port.
    if (AmdGpu::Liverpool* gpu = Gpu(); gpu != nullptr) {
        gpu->SetVideoPort(nullptr);
    }
}

// A command processor given in Connections takes precedence over the one set with
// SetCommandProcessor.
AmdGpu::Liverpool* VideoOutDriver::Gpu() const {
    return connections.liverpool != nullptr ? connections.liverpool
                                            : g_liverpool.load(std::memory_order_acquire);
}

// ---- Port ----

s32 VideoOutDriver::Open(const void*) {
    // exchange makes the open atomic: a second Open before Close returns the error code and does
    // not hook the port again.
    if (main_port.is_open.exchange(true)) {
        return 0x80290009;
    }
    if (AmdGpu::Liverpool* gpu = Gpu(); gpu != nullptr) {
        gpu->SetVideoPort(this);
    }
    return kPortHandle;
}

// Holding queue_mutex for the whole reset blocks TakeRequest and new request pushes while the port
// is being cleared.
void VideoOutDriver::Close(s32) {
    std::scoped_lock queue_lock{queue_mutex};
    VideoOutPort& port = main_port;
    port.is_open = false;
    port.flip_rate = 0;
    port.last_flipped_index = -1;
    std::vector<s64> flip_queues, vblank_queues;
    {
        std::scoped_lock lock{port.tables_mutex};
        port.groups = {};
        port.buffer_slots = {};
        // The event-queue lists are swapped out, so the events are removed after every port lock
        // has been released.
        flip_queues.swap(port.flip_event_queues);
        vblank_queues.swap(port.vblank_event_queues);
    }
    {
        std::scoped_lock lock{port.signal_mutex};
        port.vblank_status = {};
        port.buffer_labels = {};
    }
    {
        std::scoped_lock lock{port.status_mutex};
        port.flip_status = {};
    }
    for (const s64 handle : flip_queues) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->RemoveEvent(kFlipEvent, kVideoOutFilter);
        }
    }
    for (const s64 handle : vblank_queues) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->RemoveEvent(kVblankEvent, kVideoOutFilter);
        }
    }
}

VideoOutPort* VideoOutDriver::GetPort(s32 handle) {
    return handle == kPortHandle ? &main_port : nullptr;
}

// The checks run in a fixed order, so when several fields are bad the first failing one decides
// the returned code; tilingMode accepts only 0 and 1.
s32 VideoOutDriver::CheckAttribute(const BufferAttribute& attribute) {
    if (attribute.reserved0 != 0 || attribute.reserved1 != 0) {
        LOG_ERROR(kLog, "Invalid reserved members");
        return 0x80290001;
    }
    if (attribute.aspectRatio != 0) {
        LOG_ERROR(kLog, "Invalid aspect ratio = {}", attribute.aspectRatio);
        return 0x80290008;
    }
    if (attribute.width > attribute.pitchInPixel) {
        LOG_ERROR(kLog, "Buffer width {} is larger than pitch {}", attribute.width,
                  attribute.pitchInPixel);
        return 0x80290004;
    }
    if (attribute.tilingMode >= 2) {
        LOG_ERROR(kLog, "Invalid tilingMode = {}", attribute.tilingMode);
        return 0x80290007;
    }
    return 0;
}

s32 VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 start_index,
                                    const void* const* addresses, s32 buffer_num,
                                    const BufferAttribute* attribute) {
    std::unique_lock lock{port->tables_mutex};
    // Takes the lowest free attribute group; its index is what the call returns on success.
    s32 group = -1;
    for (u32 i = 0; i < kMaxAttributeGroups; ++i) {
        if (!port->groups[i].is_occupied) {
            group = static_cast<s32>(i);
            break;
        }
    }
    if (group < 0) {
        return 0x8029000F;
    }
    const u32 start = static_cast<u32>(start_index);
    const u32 count = static_cast<u32>(buffer_num);
    // start and count are checked on their own before their sum, so the u32 addition cannot wrap.
    // A negative start_index such as -1 becomes 0xFFFFFFFF and fails the first test.
    if (start > kMaxDisplayBuffers || count > kMaxDisplayBuffers ||
        start + count > kMaxDisplayBuffers) {
        LOG_ERROR(kLog, "Attempted to register too many buffers startIndex = {}, bufferNum = {}",
                  start_index, buffer_num);
        return 0x80290001;
    }
    // One occupied slot rejects the whole call, and nothing has been changed at that point; the
    // group is marked occupied only after every check has passed.
    for (u32 i = start; i < start + count; ++i) {
        if (port->buffer_slots[i].group_index >= 0) {
            return 0x80290010;
        }
    }
    if (const s32 error = CheckAttribute(*attribute); error != 0) {
        return error;
    }
    const auto format = static_cast<PixelFormat>(attribute->pixelFormat);
    LOG_INFO(kLog,
             "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = "
             "{}, width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
             start_index, buffer_num, GetPixelFormatString(format), attribute->aspectRatio,
             attribute->tilingMode, attribute->width, attribute->height, attribute->pitchInPixel,
             attribute->option);
    std::printf("VideoOut: display buffers %ux%u (%u), format %s\n", attribute->width,
                attribute->height, count, std::string{GetPixelFormatString(format)}.c_str());
    BufferAttributeGroup& g = port->groups[group];
    g.is_occupied = true;
    g.attribute = *attribute;
    // A copy for the presenter calls made after the unlock, which cannot then see a later change
    // to the group.
    const BufferAttributeGroup group_copy = g;
    for (u32 i = 0; i < count; ++i) {
        DisplayBufferSlot& slot = port->buffer_slots[start + i];
        slot.group_index = group;
        slot.address_left = reinterpret_cast<u64>(addresses[i]);
        slot.address_right = 0;
    }
    // The lock is released before capture, label and presenter calls, so those calls never run
    // inside tables_mutex.
    lock.unlock();
    for (u32 i = 0; i < count; ++i) {
        const u64 address = reinterpret_cast<u64>(addresses[i]);
        Vulkan::FrameCapture::AddDisplayBuffer(address);
        // A newly registered buffer starts with its label at 0.
        ClearLabel(*port, static_cast<s32>(start + i));
        if (FramePresenter* presenter = GetPresenter(); presenter != nullptr) {
            presenter->RegisterVideoOutSurface(group_copy, address);
        }
        LOG_INFO(kLog, "buffers[{}] = {:#x}", start + i, address);
    }
    return group;
}

s32 VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 attribute_index) {
    std::scoped_lock lock{port->tables_mutex};
    // The u32 cast makes a negative index fail the range test too.
    if (static_cast<u32>(attribute_index) >= kMaxAttributeGroups ||
        !port->groups[attribute_index].is_occupied) {
        LOG_ERROR(kLog, "Invalid attribute index {}", attribute_index);
        return 0x80290001;
    }
    port->groups[attribute_index].is_occupied = false;
    // Slots keep their addresses but are detached; a group_index of -1 is what marks a slot as
    // unregistered.
    for (DisplayBufferSlot& slot : port->buffer_slots) {
        if (slot.group_index == attribute_index) {
            slot.group_index = -1;
        }
    }
    return 0;
}

// The new attributes apply only to flips accepted later; a non-EOP flip that is already queued
// holds its own copy of the group.
s32 VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                                          const BufferAttribute* attribute) {
    std::scoped_lock lock{port->tables_mutex};
    if (static_cast<u32>(attribute_index) >= kMaxAttributeGroups ||
        !port->groups[attribute_index].is_occupied) {
        LOG_ERROR(kLog, "Invalid attribute index {}", attribute_index);
        return 0x80290001;
    }
    if (const s32 error = CheckAttribute(*attribute); error != 0) {
        return error;
    }
    LOG_INFO(kLog,
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = "
             "{}, height = {}, pitchInPixel = {}, option = {:#x}",
             attribute_index,
             GetPixelFormatString(static_cast<PixelFormat>(attribute->pixelFormat)),
             attribute->aspectRatio, attribute->tilingMode, attribute->width, attribute->height,
             attribute->pitchInPixel, attribute->option);
    // status_mutex is taken inside tables_mutex.
    std::scoped_lock status_lock{port->status_mutex};
    port->groups[attribute_index].attribute = *attribute;
    return 0;
}

// ---- Flips ----

bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop) {
    // The exports check the index; one that slipped past would index the slot table.
    ASSERT_MSG(index >= -1 && index < static_cast<s32>(kMaxDisplayBuffers),
               "Flip of buffer index {} outside the slot table", index);
    {
        std::scoped_lock lock{port->status_mutex};
        // A blank flip (index -1) skips the full-queue check but is still counted as pending.
        if (index != -1 && port->flip_status.flipPendingNum >= kMaxPendingFlips) {
            LOG_ERROR(kLog, "Flip queue is full");
            return false;
        }
        if (eop) {
            // gcQueueNum counts EOP flips until Flip or DropRequest lowers it again.
            ++port->flip_status.gcQueueNum;
        }
        ++port->flip_status.flipPendingNum;
        port->flip_status.submitTsc = Kernel::sceKernelReadTsc();
    }
    if (eop) {
        // The EOP flip is queued right away on the calling thread rather than sent as a host
        // command.
        SubmitFlipInternal(port, index, flip_arg, true);
        {
            std::scoped_lock lock{eop_flip_mutex};
            // Raising the counter under eop_flip_mutex pairs with the predicate wait in
            // WaitEopFlipsReached.
            eop_flips_reached.fetch_add(1);
        }
        eop_flip_cv.notify_all();
        return true;
    }
    // The buffer is taken now, when the flip is accepted: an unregistration before the command
    // runs does not change what this flip shows.
    std::optional<std::pair<BufferAttributeGroup, u64>> buffer;
    // Blank flips have no slot to read.
    if (index != -1) {
        std::scoped_lock lock{port->tables_mutex};
        const DisplayBufferSlot& slot = port->buffer_slots[index];
        if (slot.group_index >= 0) {
            buffer.emplace(port->groups[slot.group_index], slot.address_left);
        }
    }
    AmdGpu::Liverpool* gpu = Gpu();
    if (gpu == nullptr) {
        // A slot with no group turns into a blank flip. For example, index 2 with group_index -1
        // queues index -1.
        SubmitFlipInternal(port, buffer ? index : -1, flip_arg, false, buffer);
        return true;
    }
    // The lambda captures the copied buffer by value, so the command processor later shows exactly
    // what was accepted here.
    gpu->SendCommand<false>([this, port, index, flip_arg, buffer] {
        SubmitFlipInternal(port, buffer ? index : -1, flip_arg, false, buffer);
    });
    return true;
}

void VideoOutDriver::SubmitFlipInternal(
    VideoOutPort* port, s32 index, s64 flip_arg, bool eop,
    std::optional<std::pair<BufferAttributeGroup, u64>> buffer) {
    FramePresenter* presenter = GetPresenter();
    Vulkan::Frame* frame = nullptr;
    if (index == -1) {
        // Without a presenter the frame stays null; the present thread then drops the request and
        // lowers its pending count.
        frame = presenter != nullptr ? presenter->PrepareBlankFrame(false) : nullptr;
    } else {
        // Only EOP flips arrive without a copy; they read the slot at the time they are queued.
        if (!buffer) {
            std::scoped_lock lock{port->tables_mutex};
            const DisplayBufferSlot& slot = port->buffer_slots[index];
            if (slot.group_index >= 0) {
                buffer.emplace(port->groups[slot.group_index], slot.address_left);
            }
        }
        ASSERT_MSG(buffer.has_value(), "Trying to flip an unregistered buffer!");
        frame =
            presenter != nullptr ? presenter->PrepareFrame(buffer->first, buffer->second) : nullptr;
    }
    {
        std::scoped_lock lock{queue_mutex};
        // Requests are appended in the order this function runs, and the present thread takes them
        // oldest first.
        requests.push_back(Request{frame, port, flip_arg, index, eop});
    }
    queue_cv.notify_one();
}

u64 EopFlipsReached() {
    return eop_flips_reached.load();
}

// Returns when the counter reaches target or the timeout ends, and does not say which one
// happened.
void WaitEopFlipsReached(u64 target, u32 timeout_ms) {
    std::unique_lock lock{eop_flip_mutex};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{timeout_ms};
    eop_flip_cv.wait_until(lock, deadline, [&] { return eop_flips_reached.load() >= target; });
}

// The raw label array, which the command processor reads directly.
const volatile u64* VideoOutDriver::FlipLabels() const {
    return main_port.buffer_labels.data();
}

bool VideoOutDriver::WaitVoLabel(const std::function<bool()>& test, u32 timeout_us) {
    std::unique_lock lock{main_port.signal_mutex};
    // test runs under signal_mutex each time the wait wakes up, so ClearLabel's notify, which is
    // sent while holding that mutex, cannot arrive between a test and the wait that follows it.
    return main_port.label_cv.wait_for(lock, std::chrono::microseconds{timeout_us}, test);
}

void VideoOutDriver::ClearLabel(VideoOutPort& port, s32 index) {
    // The release store makes the zero visible before any waiter that wakes re-runs its test.
    __atomic_store_n(&port.buffer_labels[index], u64{0}, __ATOMIC_RELEASE);
    std::scoped_lock lock{port.signal_mutex};
    port.label_cv.notify_one();
}

std::size_t VideoOutDriver::QueuedRequests() {
    std::scoped_lock lock{queue_mutex};
    return requests.size();
}

// Oldest first; out is left unchanged when the queue is empty.
bool VideoOutDriver::TakeRequest(Request& out) {
    std::scoped_lock lock{queue_mutex};
    if (requests.empty()) {
        return false;
    }
    out = requests.front();
    requests.pop_front();
    return true;
}

// Lowers the same counters that Flip lowers, but records no status and triggers no event.
void VideoOutDriver::DropRequest(const Request& request) {
    std::scoped_lock lock{request.port->status_mutex};
    if (request.eop) {
        --request.port->flip_status.gcQueueNum;
    }
    --request.port->flip_status.flipPendingNum;
}

// ---- Present side ----

void VideoOutDriver::RunPresenter(Common::UniqueFunction<void> task, bool skip_if_busy) {
    // Without a swap thread the task runs on the caller, and skip_if_busy has no effect.
    if (!use_swap_thread) {
        task();
        return;
    }
    {
        std::scoped_lock lock{swap_mutex};
        // Skippable tasks are dropped while any task is running or waiting; Flip passes false, so
        // flip presents are never dropped.
        if (skip_if_busy && (swap_busy || !swap_tasks.empty())) {
            return;
        }
        swap_tasks.push_back(std::move(task));
    }
    swap_cv.notify_one();
}

void VideoOutDriver::SwapThread(std::stop_token stop) {
    Common::SetCurrentThreadName("vt:Present");
    while (true) {
        Common::UniqueFunction<void> task;
        {
            std::unique_lock lock{swap_mutex};
            // swap_busy is false only while the thread waits for work, and RunPresenter reads it.
            swap_busy = false;
            swap_cv.wait(lock, stop, [&] { return !swap_tasks.empty(); });
            // The wait also returns on a stop request; the thread exits only when the queue is
            // then empty, so any remaining tasks still run.
            if (swap_tasks.empty()) {
                return; // stop requested and nothing left
            }
            task = std::move(swap_tasks.front());
            swap_tasks.pop_front();
            swap_busy = true;
        }
        task();
    }
}

void VideoOutDriver::DrawBlankFrame() {
    RunPresenter(
        [] {
            if (FramePresenter* presenter = GetPresenter(); presenter != nullptr) {
                // true tells the presenter the blank frame comes from the present thread, unlike
                // the false used in SubmitFlipInternal.
                presenter->Present(presenter->PrepareBlankFrame(true), false, false);
            }
        },
        true);
}

void VideoOutDriver::DrawLastFrame() {
    RunPresenter(
        [] {
            if (FramePresenter* presenter = GetPresenter(); presenter != nullptr) {
                // Before the first present there is no last frame, and nothing is drawn.
                if (Vulkan::Frame* frame = presenter->PrepareLastFrame(); frame != nullptr) {
                    presenter->Present(frame, true, true);
                }
            }
        },
        true);
}

void VideoOutDriver::Flip(const Request& request) {
    VideoOutPort& port = *request.port;
    // The HDR flag is read now and captured by value, so the present uses the state from the
    // moment of this flip.
    const bool hdr = port.hdr_output.load();
    Vulkan::Frame* frame = request.frame;
    RunPresenter(
        [frame, hdr] {
            if (FramePresenter* presenter = GetPresenter(); presenter != nullptr) {
                if (presenter->HasHDR()) {
                    presenter->SetHDR(hdr);
                }
                presenter->Present(frame, false, true);
            }
        },
        false);

    u64 address = 0;
    std::vector<s64> flip_queues;
    {
        std::scoped_lock lock{port.tables_mutex};
        if (request.index >= 0) {
            address = port.buffer_slots[request.index].address_left;
        }
        flip_queues = port.flip_event_queues;
    }
    Vulkan::FrameCapture::OnFlip(address);
    // Statistics are stepped once per flip, with the time measured after the present was handed
    // over.
    if (FrameStatsOn()) {
        g_frame_stats.Step(Now(), vblank_hz, stdout);
    }
    // The buffer this flip takes off the screen is free before the game can learn of the flip
    // (status or event): a game that waits for the flip and then renders into that buffer
    // again has its GPU write 1 to the label, and a later clear would make the flip interrupt
    // of that frame find 0 ("Out of order flip IRQ").
    const s32 last = port.last_flipped_index.load();
    if (last != -1) {
        ClearLabel(port, last);
    }
    // The buffer that is now on screen is the one cleared at the next flip.
    port.last_flipped_index = request.index;
    {
        std::scoped_lock lock{port.status_mutex};
        FlipStatus& status = port.flip_status;
        ++status.count;
        VtStats::guest_flips.fetch_add(1, std::memory_order_relaxed);
        status.processTime = Kernel::sceKernelGetProcessTime();
        status.tsc = Kernel::sceKernelReadTsc();
        status.flipArg = request.flip_arg;
        status.currentBuffer = request.index;
        if (request.eop) {
            --status.gcQueueNum;
        }
        // The counters change in the same locked block as count and currentBuffer, so a status
        // read sees them all together.
        --status.flipPendingNum;
    }
    // The hint puts flip_arg above bit 16 and the ident below. For example, flip_arg 3 gives
    // 0x30006.
    Trigger(flip_queues, kFlipEvent, (static_cast<u64>(request.flip_arg) << 16) | kFlipEvent);
}

void VideoOutDriver::SignalVblank() {
    VideoOutPort& port = main_port;
    std::vector<s64> queues;
    {
        std::scoped_lock lock{port.tables_mutex};
        queues = port.vblank_event_queues;
    }
    std::scoped_lock lock{port.signal_mutex};
    // The hint carries the count from before the increment: the first vblank sends 0 << 16 | 7 =
    // 7.
    Trigger(queues, kVblankEvent, (port.vblank_status.count << 16) | kVblankEvent);
    ++port.vblank_status.count;
    port.vblank_status.processTime = Kernel::sceKernelGetProcessTime();
    port.vblank_status.tsc = Kernel::sceKernelReadTsc();
    port.vblank_cv.notify_all();
}

void VideoOutDriver::PresentThread(std::stop_token stop) {
    const u32 hz = vblank_hz;
    Common::SetCurrentThreadName("Quillon:PresentThread");
    // For example, 60 Hz gives 16,666,666 ns.
    const auto period = std::chrono::nanoseconds{1'000'000'000 / hz};
    Common::SetCurrentThreadRealtime(period);
    Common::AccurateTimer timer{period};
    std::printf("VideoOut: vblank %u Hz, frame limit %u FPS\n", hz, VtSettings::LiveFrameLimit());
    const char* immediate = std::getenv("VT_IMMEDIATE_FLIPS");
    // Immediate flips are on unless VT_IMMEDIATE_FLIPS begins with '0'.
    VblankPacing pacing{hz, Now(), immediate == nullptr || immediate[0] != '0'};
    VideoOutPort& port = main_port;
    const auto update_limit = [&](bool fast_path) {
        const char* message = pacing.UpdateLimit(VtSettings::LiveFrameLimit(),
                                                 VtMovie::last_decode_ns.load(), Now(), fast_path);
        if (message != nullptr) {
            std::printf("VideoOut: %s\n", message);
        }
    };
    // True only when a request is actually queued; false at the deadline or on a stop request.
    const auto wait_request = [&](s64 deadline) {
        std::unique_lock lock{queue_mutex};
        return queue_cv.wait_until(
                   lock, std::chrono::steady_clock::time_point{std::chrono::nanoseconds{deadline}},
                   [&] { return !requests.empty() || stop.stop_requested(); }) &&
               !requests.empty();
    };

    while (!stop.stop_requested()) {
        timer.Start();
        const s64 t_now = Now();
        // The vblank after this one is due a period after this one was: a thread that a busy
        // machine held back owes the time it lost (the timer's negative budget), and catches up
        // by not waiting for requests past that point, so the vblank count keeps to the clock.
        const s64 vblank_deadline =
            t_now + pacing.period + std::min<s64>(timer.Budget().count(), 0);
        // The limit and movie state are read again on every vblank, so setting changes take effect
        // without a restart.
        update_limit(false);
        const u32 frame_pacing = VtSettings::Get().frame_pacing.load();
        u64 vblank_count;
        {
            std::scoped_lock lock{port.signal_mutex};
            // A copy of the count, read under signal_mutex, decides flip_rate spacing without
            // holding the lock.
            vblank_count = port.vblank_status.count;
        }
        const s32 flip_rate = port.flip_rate.load();
        if (pacing.FlipDue(t_now, vblank_count, flip_rate)) {
            Request request;
            const bool took = TakeRequest(request);
            // A request without a frame cannot be shown; it is dropped, and this vblank counts as
            // idle.
            if (took && request.frame != nullptr) {
                pacing.FlipTaken(t_now);
                Flip(request);
                pacing.idle_at_vblank = false;
            } else {
                if (took) {
                    DropRequest(request);
                }
                // A blank frame is drawn only when the timer's budget is negative and the port is
                // closed.
                if (timer.Budget().count() < 0 && !port.is_open.load()) {
                    DrawBlankFrame();
                }
                // Under variable pacing (1), an idle vblank lets the next period take a request
                // the moment it arrives.
                pacing.idle_at_vblank = frame_pacing == 1;
            }
        }
        // The vblank is signalled every period, whether or not a flip was taken.
        SignalVblank();
        if (pacing.FastFlips(frame_pacing, flip_rate)) {
            if (frame_pacing == 1) {
                // With no frame limit and an idle last vblank, the first request to arrive before
                // the deadline is flipped at once.
                if (pacing.frame_ns == 0 && pacing.idle_at_vblank) {
                    const bool arrived = wait_request(vblank_deadline);
                    pacing.idle_at_vblank = true;
                    Request request;
                    if (arrived && TakeRequest(request)) {
                        if (request.frame != nullptr) {
                            Flip(request);
                            // The timer restarts from this flip, so the next vblank is a full
                            // period after the early flip.
                            timer = Common::AccurateTimer{period};
                            timer.Start();
                            pacing.idle_at_vblank = false;
                        } else {
                            DropRequest(request);
                        }
                    }
                }
            } else {
                // Immediate flips: every request that arrives before the vblank deadline is
                // flipped, spaced by the frame limit.
                while (!stop.stop_requested()) {
                    if (!wait_request(vblank_deadline)) {
                        break;
                    }
                    if (Now() < pacing.next_flip_time) {
                        // A flip time at or past the deadline is left for the vblank path.
                        if (pacing.next_flip_time >= vblank_deadline) {
                            break;
                        }
                        SleepUntil(pacing.next_flip_time);
                    }
                    const s64 flip_start = Now();
                    Request request;
                    if (!TakeRequest(request)) {
                        continue;
                    }
                    if (request.frame == nullptr) {
                        DropRequest(request);
                        continue;
                    }
                    update_limit(true);
                    // Same rule as FlipTaken; with frame_ns 0 this sets next_flip_time to
                    // flip_start, which is never later than the clock, so no sleep follows.
                    pacing.next_flip_time = std::max(pacing.next_flip_time + pacing.frame_ns,
                                                     flip_start - pacing.frame_ns);
                    Flip(request);
                }
            }
        }
        // End closes the timer interval that Start opened at the top of this iteration.
        timer.End();
    }
}

} // namespace Libraries::VideoOut
