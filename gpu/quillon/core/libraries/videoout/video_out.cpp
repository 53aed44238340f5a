/*
 * Provides the guest entry points of the video out library. Each checks its pointers and handle,
 * turns the handle into a port of the global driver through Port, and then either answers from the
 * port's state under the matching mutex or passes the call to the driver. Flip and vblank events
 * are added to kernel event queues and those queues are remembered on the port, while the event
 * readers decode an event's ident and data. An end-of-pipe flip is only checked here and is
 * submitted later from a one-shot GfxFlip interrupt handler. RegisterLib runs first: it chooses
 * the interrupt controller, creates the driver and publishes Exports to the symbol resolver.
 */
#include "core/libraries/videoout/video_out.h"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/videoout/driver.h"
#include "core/loader/symbols_resolver.h"
#include "video_core/amdgpu/irq_controller.h"

namespace Libraries::VideoOut {

namespace {

// Log channel of every message in this library.
constexpr const char* kLog = "Lib.VideoOut";
// Filter given to every event this library adds or removes, and the only one the event readers
// accept.
constexpr s16 kVideoOutFilter = Kernel::OrbisKernelEvent::VideoOut;
// Error results handed to the guest unchanged; each is named after the check that returns it.
constexpr s32 kErrorValue = 0x80290001;
constexpr s32 kErrorAddress = 0x80290002;
constexpr s32 kErrorIndex = 0x8029000A;
constexpr s32 kErrorHandle = 0x8029000B;
constexpr s32 kErrorQueue = 0x8029000C;
constexpr s32 kErrorEvent = 0x8029000D;
constexpr s32 kErrorFlipFull = 0x80290012;
// The bit of the game's PSF attributes that GameAllowsHdr tests.
constexpr u32 kHdrAttributeBit = 1u << 29;

// Set by RegisterLib; while null, Irq falls back to the controller's shared instance.
Platform::IrqController* g_irq = nullptr;

Platform::IrqController& Irq() {
    return g_irq != nullptr ? *g_irq : Platform::IrqController::Instance();
}

// Null when no driver exists or the driver gives no port for the handle; every entry point answers
// that with kErrorHandle.
VideoOutPort* Port(s32 handle) {
    return driver ? driver->GetPort(handle) : nullptr;
}

/// The index check of both flip roads: a display slot from 0 to 15 that is registered, or -1 (a
/// blank flip) where `blank_allowed`. Anything else answers kErrorIndex before a flip is armed.
s32 CheckFlipIndex(VideoOutPort* port, s64 index, bool blank_allowed) {
    // The blank test comes first, since -1 would otherwise fail the range check.
    if (index == -1 && blank_allowed) {
        return 0;
    }
    if (index < 0 || index >= static_cast<s64>(kMaxDisplayBuffers)) {
        LOG_ERROR(kLog, "Invalid bufferIndex = {}", index);
        return kErrorIndex;
    }
    // Slots are read under tables_mutex, the lock also held while the event lists change; a
    // negative group_index marks a slot with no buffer. Example: 16 fails the range check, while a
    // registered 3 passes.
    std::scoped_lock lock{port->tables_mutex};
    if (port->buffer_slots[index].group_index < 0) {
        LOG_ERROR(kLog, "Slot in bufferIndex = {} is not registered", index);
        return kErrorIndex;
    }
    return 0;
}

bool GameAllowsHdr() {
    return (Common::ElfInfo::Instance().GetPSFAttributes() & kHdrAttributeBit) != 0;
}

// Adds the event to the kernel queue, then records the queue on the port's flip or vblank list.
// Handle and queue are both checked before anything changes, so a failure leaves queue and port
// untouched. Adding the same queue twice records it twice.
s32 AddEvent(Kernel::SceKernelEqueue eq, s32 handle, void* udata, u64 ident, bool flip) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return kErrorHandle;
    }
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return kErrorQueue;
    }
    Kernel::EqueueEvent event{};
    event.event.ident = ident;
    event.event.filter = kVideoOutFilter;
    event.event.flags = Kernel::OrbisKernelEvent::Add;
    event.event.udata = reinterpret_cast<u64>(udata);
    queue->AddEvent(std::move(event));
    std::scoped_lock lock{port->tables_mutex};
    (flip ? port->flip_event_queues : port->vblank_event_queues).push_back(eq);
    return 0;
}

// Removes the event from the queue, then only the first matching entry from the port's list, so a
// queue added twice stays recorded once. A queue that was never recorded still answers 0.
s32 DeleteEvent(Kernel::SceKernelEqueue eq, s32 handle, u64 ident, bool flip) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return kErrorHandle;
    }
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return kErrorQueue;
    }
    queue->RemoveEvent(ident, kVideoOutFilter);
    std::scoped_lock lock{port->tables_mutex};
    auto& list = flip ? port->flip_event_queues : port->vblank_event_queues;
    if (const auto it = std::find(list.begin(), list.end(), eq); it != list.end()) {
        list.erase(it);
    }
    return 0;
}

} // namespace

s32 sceVideoOutOpen(s32, s32 bus_type, s32 index, const void* param) {
    LOG_INFO(kLog, "called");
    // The bus type is asserted rather than answered with an error code.
    ASSERT(bus_type == 0);
    if (index != 0) {
        LOG_ERROR(kLog, "Index != 0");
        return kErrorValue;
    }
    // driver is used without a null test, so RegisterLib must already have run. A negative handle
    // is logged and handed back as the result.
    const s32 handle = driver->Open(param);
    if (handle < 0) {
        LOG_ERROR(kLog, "All available handles are open");
    }
    return handle;
}

s32 sceVideoOutClose(s32 handle) {
    // Always answers 0; the handle is not checked here.
    driver->Close(handle);
    return 0;
}

void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, u32 pixel_format, u32 tiling_mode,
                                   u32 aspect_ratio, u32 width, u32 height, u32 pitch_in_pixel) {
    LOG_INFO(kLog,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             GetPixelFormatString(static_cast<PixelFormat>(pixel_format)), tiling_mode,
             aspect_ratio, width, height, pitch_in_pixel);
    if (attribute == nullptr) {
        return; // nothing to fill, and no result to say so
    }
    // Zeroing first leaves every field not set below at 0.
    std::memset(attribute, 0, sizeof(BufferAttribute));
    attribute->pixelFormat = pixel_format;
    attribute->tilingMode = tiling_mode;
    attribute->aspectRatio = aspect_ratio;
    attribute->width = width;
    attribute->height = height;
    attribute->pitchInPixel = pitch_in_pixel;
}

s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, const void* const* addresses,
                               s32 buffer_num, const BufferAttribute* attribute) {
    // Pointers are checked before the handle, so null addresses on a bad handle answer
    // kErrorAddress.
    if (addresses == nullptr || attribute == nullptr) {
        LOG_ERROR(kLog, "Addresses are null");
        return kErrorAddress;
    }
    VideoOutPort* port = Port(handle);
    // Registering needs an open port, whereas flipping only needs the port to exist.
    if (port == nullptr || !port->is_open) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return kErrorHandle;
    }
    return driver->RegisterBuffers(port, start_index, addresses, buffer_num, attribute);
}

s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr || !port->is_open) {
        return kErrorHandle;
    }
    return driver->UnregisterBuffers(port, attribute_index);
}

s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr || !port->is_open) {
        return kErrorHandle;
    }
    // Here the handle is checked before the attribute pointer, the opposite order to registration.
    if (attribute == nullptr) {
        return kErrorAddress;
    }
    return driver->ChangeBufferAttribute(port, attribute_index, attribute);
}

s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return kErrorHandle;
    }
    // Flip modes other than 1 are logged and then handled the same way.
    if (flip_mode != 1) {
        LOG_WARNING(kLog, "flipmode = {}", flip_mode);
    }
    // A blank flip (-1) is allowed here, and the index is checked before the driver queues
    // anything.
    if (const s32 result = CheckFlipIndex(port, buffer_index, true); result != 0) {
        return result;
    }
    LOG_DEBUG(kLog, "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index, flip_mode,
              flip_arg);
    // The driver answers false when it cannot take another flip, which becomes kErrorFlipFull.
    if (!driver->SubmitFlip(port, buffer_index, flip_arg, false)) {
        LOG_ERROR(kLog, "Flip queue is full");
        return kErrorFlipFull;
    }
    return 0;
}

s32 sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE(kLog, "called");
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return kErrorHandle;
    }
    std::scoped_lock lock{port->status_mutex};
    // The pending count itself is the result, read under status_mutex.
    return port->flip_status.flipPendingNum;
}

s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_TRACE(kLog, "called");
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return kErrorHandle;
    }
    // Stored without taking a port lock.
    port->flip_rate = rate;
    return 0;
}

s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    if (status == nullptr) {
        LOG_ERROR(kLog, "Flip status is null");
        return kErrorAddress;
    }
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        LOG_ERROR(kLog, "Invalid port handle = {}", handle);
        return kErrorHandle;
    }
    {
        // Copied under status_mutex so the guest gets one consistent record; the trace below reads
        // that copy outside the lock.
        std::scoped_lock lock{port->status_mutex};
        *status = port->flip_status;
    }
    LOG_TRACE(kLog,
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, gcQueueNum = "
              "{}, flipPendingNum = {}, currentBuffer = {}",
              status->count, status->processTime, status->tsc, status->submitTsc, status->flipArg,
              status->gcQueueNum, status->flipPendingNum, status->currentBuffer);
    return 0;
}

s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status) {
    if (status == nullptr) {
        return kErrorAddress;
    }
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        LOG_ERROR(kLog, "Invalid port handle = {}", handle);
        return kErrorHandle;
    }
    // signal_mutex is also the lock sceVideoOutWaitVblank waits on.
    std::scoped_lock lock{port->signal_mutex};
    *status = port->vblank_status;
    return 0;
}

s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    LOG_INFO(kLog, "called");
    VideoOutPort* port = Port(handle);
    // The handle is checked before the pointer and must belong to an open port.
    if (port == nullptr || !port->is_open) {
        return kErrorHandle;
    }
    if (status == nullptr) {
        return kErrorAddress;
    }
    std::memcpy(static_cast<void*>(status), &port->resolution, 44);
    return 0;
}

s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr) {
    if (label_addr == nullptr) {
        return kErrorAddress;
    }
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return kErrorHandle;
    }
    *label_addr = reinterpret_cast<u64>(port->buffer_labels.data());
    // Success answers 16 rather than 0, with the address of the port's label array stored through
    // label_addr.
    return 16;
}

s32 sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return kErrorHandle;
    }
    // The count seen on entry is the baseline: the wait returns only once vblank_status.count
    // differs from it, and the predicate sends any wakeup without a change back to waiting.
    std::unique_lock lock{port->signal_mutex};
    const u64 count = port->vblank_status.count;
    port->vblank_cv.wait(lock, [&] { return port->vblank_status.count != count; });
    return 0;
}

s32 sceVideoOutAddFlipEvent(Kernel::SceKernelEqueue eq, s32 handle, void* udata) {
    LOG_INFO(kLog, "handle = {}", handle);
    // Ident 6 marks flip events and 7 vblank events; sceVideoOutGetEventId maps them to 0 and 1.
    return AddEvent(eq, handle, udata, 6, true);
}

s32 sceVideoOutAddVblankEvent(Kernel::SceKernelEqueue eq, s32 handle, void* udata) {
    LOG_INFO(kLog, "handle = {}", handle);
    return AddEvent(eq, handle, udata, 7, false);
}

s32 sceVideoOutDeleteFlipEvent(Kernel::SceKernelEqueue eq, s32 handle) {
    return DeleteEvent(eq, handle, 6, true);
}

s32 sceVideoOutDeleteVblankEvent(Kernel::SceKernelEqueue eq, s32 handle) {
    return DeleteEvent(eq, handle, 7, false);
}

s32 sceVideoOutGetEventId(const Kernel::OrbisKernelEvent* ev) {
    if (ev == nullptr) {
        return kErrorAddress;
    }
    if (ev->filter != kVideoOutFilter) {
        return kErrorEvent;
    }
    // Only the low 16 bits of the ident pick the id: 0x10006 gives 6 and so 0. Both 7 and 0x63
    // give 1.
    switch (ev->ident & 0xFFFF) {
    case 6:
        return 0;
    case 7:
        return 1;
    case 0x51:
        return 8;
    case 0x58:
        return 12;
    case 0x59:
        return 2;
    case 0x63:
        return 1;
    default:
        return kErrorEvent;
    }
}

// The cast to unsigned makes the shift fill with zeros, so the upper 48 bits of data come down as
// a non-negative number: data 0x30000 gives 3.
s32 sceVideoOutGetEventData(const Kernel::OrbisKernelEvent* ev, s64* data) {
    if (ev == nullptr || data == nullptr) {
        return kErrorAddress;
    }
    if (ev->filter != kVideoOutFilter) {
        return kErrorEvent;
    }
    *data = static_cast<s64>(static_cast<u64>(ev->data) >> 16);
    return 0;
}

s32 sceVideoOutGetEventCount(const Kernel::OrbisKernelEvent* ev) {
    if (ev == nullptr) {
        return kErrorAddress;
    }
    if (ev->filter != kVideoOutFilter) {
        return kErrorEvent;
    }
    // A video out event always answers a count of 0 here.
    return 0;
}

s32 sceVideoOutGetDeviceCapabilityInfo(s32, SceVideoOutDeviceCapabilityInfo* info) {
    if (info == nullptr) {
        return kErrorAddress;
    }
    // Capability starts at 0; the HDR bit is added only when a presenter exists, it reports HDR
    // and the game's attributes allow it.
    info->capability = 0;
    FramePresenter* presenter = GetPresenter();
    if (presenter != nullptr && presenter->HasHDR() && GameAllowsHdr()) {
        info->capability |= 0x80;
    }
    return 0;
}

s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void*, u32,
                                    u32) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return kErrorHandle;
    }
    if (reserved != 0 || mode == nullptr) {
        return kErrorValue;
    }
    // Colorimetry 0xFF turns HDR output off.
    if (mode->colorimetry == 0xFF) {
        port->hdr_output = false;
        return 0;
    }
    // 12 turns HDR on only when the game allows it; otherwise the port keeps its setting and the
    // call still answers 0.
    if (mode->colorimetry == 12) {
        if (GameAllowsHdr()) {
            port->hdr_output = true;
        }
        return 0;
    }
    // Any other colorimetry is refused.
    return kErrorValue;
}

void sceVideoOutModeSetAny_(Mode* mode, u32 size) {
    // A record smaller than its own size field is left alone, so the write of size stays inside
    // the bytes the caller gave.
    if (mode == nullptr || size < sizeof(mode->size)) {
        return; // no record, or none that can hold its own size
    }
    // Every byte of the caller's record, size bytes in all, becomes 0xFF before size is stored.
    std::memset(mode, 0xFF, size);
    mode->size = size;
}

s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, f32 gamma) {
    // A NaN passes both comparisons; it is refused like any value outside the range.
    if (!(gamma >= 0.1f && gamma <= 2.0f)) {
        return kErrorValue;
    }
    // The range is checked before the pointer, so an out-of-range gamma with null settings answers
    // kErrorValue.
    if (settings == nullptr) {
        return kErrorAddress;
    }
    settings->gamma = gamma;
    return 0;
}

s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    if (settings == nullptr) {
        return kErrorAddress;
    }
    if (Port(handle) == nullptr) {
        return kErrorHandle;
    }
    // Without a presenter the gamma is dropped and the call still answers 0.
    if (FramePresenter* presenter = GetPresenter(); presenter != nullptr) {
        presenter->SetGamma(settings->gamma);
    }
    return 0;
}

s32 sceVideoOutSetWindowModeMargins(s32, s32 top, s32 bottom) {
    // Logs the margins and answers 0 without applying them.
    LOG_ERROR(kLog, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buf_id, u32, s64 flip_arg, void**) {
    VideoOutPort* port = Port(handle);
    if (port == nullptr) {
        return kErrorHandle;
    }
    // The index comes from the guest and becomes a label address the GPU writes and a slot the
    // flip reads: an end-of-pipe flip always shows a registered buffer, never a blank.
    if (const s32 result = CheckFlipIndex(port, buf_id, false); result != 0) {
        return result;
    }
    // Nothing is flipped now: a one-shot handler on the GfxFlip interrupt submits the flip when
    // that interrupt arrives. The guest has already been answered 0 by then, so a failure there
    // can only assert. The handler keeps the port pointer, which must stay valid until it runs;
    // buf_id was checked to lie from 0 to 15, so the cast to s32 keeps its value.
    Irq().RegisterOnce(
        Platform::InterruptId::GfxFlip, [port, buf_id, flip_arg](Platform::InterruptId irq) {
            ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
            // An acquire load of the slot's label, which must already be 1 when the interrupt
            // arrives.
            ASSERT_MSG(__atomic_load_n(&port->buffer_labels[buf_id], __ATOMIC_ACQUIRE) == 1,
                       "Out of order flip IRQ");
            const bool ok = driver->SubmitFlip(port, static_cast<s32>(buf_id), flip_arg, true);
            ASSERT_MSG(ok, "EOP flip submission failed");
        });
    return 0;
}

std::span<const ExportEntry> Exports() {
// E builds one entry from a NID, the function's name as text and its address.
#define E(nid, fn)                                                                                 \
    ExportEntry {                                                                                  \
        nid, #fn, reinterpret_cast<const void*>(&fn)                                               \
    }
    // Built once, on the first call. The array holds 30 entries; a shorter list would leave
    // value-initialized entries that RegisterLib still registers. Some functions appear under two
    // NIDs.
    static const std::array<ExportEntry, 30> table{
        E("SbU3dwp80lQ", sceVideoOutGetFlipStatus),
        E("U46NwOiJpys", sceVideoOutSubmitFlip),
        E("w3BY+tAEiQY", sceVideoOutRegisterBuffers),
        E("HXzjK9yI30k", sceVideoOutAddFlipEvent),
        E("Xru92wHJRmg", sceVideoOutAddVblankEvent),
        E("CBiu4mCE1DA", sceVideoOutSetFlipRate),
        E("i6-sR91Wt-4", sceVideoOutSetBufferAttribute),
        E("6kPnj51T62Y", sceVideoOutGetResolutionStatus),
        E("8XGijEoThE0", sceVideoOutGetResolutionStatus),
        E("Ek+VR4lcJQI", sceVideoOutAddVblankEvent),
        E("Up36PTk687E", sceVideoOutOpen),
        E("zgXifHT9ErY", sceVideoOutIsFlipPending),
        E("N5KDtkIjjJ4", sceVideoOutUnregisterBuffers),
        E("OcQybQejHEY", sceVideoOutGetBufferLabelAddress),
        E("uquVH4-Du78", sceVideoOutClose),
        E("1FZBKy8HeNU", sceVideoOutGetVblankStatus),
        E("d1AjT2uZJn0", sceVideoOutGetVblankStatus),
        E("kGVLc3htQE8", sceVideoOutGetDeviceCapabilityInfo),
        E("j6RaAUlaLv0", sceVideoOutWaitVblank),
        E("U2JJtSqNKZI", sceVideoOutGetEventId),
        E("rWUTcKdkUzQ", sceVideoOutGetEventData),
        E("Mt4QHHkxkOc", sceVideoOutGetEventCount),
        E("DYhhWbJSeRg", sceVideoOutColorSettingsSetGamma),
        E("pv9CI5VC+R0", sceVideoOutAdjustColor),
        E("-Ozn0F1AFRg", sceVideoOutDeleteFlipEvent),
        E("oNOQn3knW6s", sceVideoOutDeleteVblankEvent),
        E("pjkDsgxli6c", sceVideoOutModeSetAny_),
        E("N1bEoJ4SRw4", sceVideoOutConfigureOutputMode_),
        E("MTxxrOCeSig", sceVideoOutSetWindowModeMargins),
        E("IOdgHlCGU-k", sceVideoOutSubmitChangeBufferAttribute),
    };
#undef E
    return table;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym, Platform::IrqController* irq,
                 AmdGpu::Liverpool* liverpool) {
    // A null irq makes Irq use the shared instance.
    g_irq = irq;
    if (liverpool != nullptr) {
        SetCommandProcessor(liverpool);
    }
    // Static locals: the screen size is read at the first registration only and reused if
    // RegisterLib runs again.
    static const u32 width = static_cast<u32>(EmulatorSettingsImpl::GetInternalScreenWidth());
    static const u32 height = static_cast<u32>(EmulatorSettingsImpl::GetInternalScreenHeight());
    // The old driver is destroyed before the new one is built, so two never exist at once.
    driver.reset();
    driver = std::make_unique<VideoOutDriver>(width, height);
    for (const ExportEntry& e : Exports()) {
        // Each table entry is published under the library name libSceVideoOut.
        sym->AddSymbol(e.nid, "libSceVideoOut", "libSceVideoOut", 0, e.address);
    }
}

} // namespace Libraries::VideoOut
