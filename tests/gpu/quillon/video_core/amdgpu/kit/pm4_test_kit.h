#pragma once

// Test kit for the command processor and everything that drives it.
//
// - GuestArena: guest-like memory mapped below 2^40 (packets carry 40- and 48-bit addresses,
//   and the host heap lies above that), from which tests take command buffers, rings,
//   fences and labels.
// - Pm4Builder: emits the PM4 packets the tests need.
// - FakeRasterizer: stands in for the rasterizer, which does not exist yet, behind the
//   command processor's rasterizer interface. It keeps a log of every call and a draw pipe
//   whose read and write positions the test controls: operations run in order are queued
//   and only run when the test consumes them or the command processor drains the pipe.
// - IrqRecorder: records the interrupts of an interrupt controller of the test's own (not
//   the process-wide one) and waits for the GPU-idle interrupt that ends a batch.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {
class Liverpool;
}

namespace Pm4Kit {

/// Guest-like memory below 2^40, mapped with MAP_FIXED_NOREPLACE at a fixed address.
class GuestArena {
public:
    explicit GuestArena(size_t size = 64ull << 20);
    ~GuestArena();
    GuestArena(const GuestArena&) = delete;
    GuestArena& operator=(const GuestArena&) = delete;

    /// Zeroed memory from the arena, aligned (a power of two).
    void* Alloc(size_t bytes, size_t align = 256);
    template <typename T>
    T* Alloc(size_t count = 1, size_t align = alignof(T) < 256 ? 256 : alignof(T)) {
        return static_cast<T*>(Alloc(sizeof(T) * count, align));
    }
    /// Copies words into the arena.
    std::span<u32> Place(std::span<const u32> words, size_t align = 256);

    u8* Base() const {
        return base;
    }
    size_t Size() const {
        return size;
    }
    static VAddr Address(const void* p) {
        return reinterpret_cast<VAddr>(p);
    }

private:
    u8* base = nullptr;
    size_t size = 0;
    size_t used = 0;
};

/// Builds PM4 packets into a word vector.
class Pm4Builder {
public:
    using Op = AmdGpu::PM4ItOpcode;

    /// A type-3 packet with the given payload.
    Pm4Builder& Packet(Op op, std::initializer_list<u32> payload, u32 shader_type = 0);
    Pm4Builder& Packet(Op op, std::span<const u32> payload, u32 shader_type = 0);
    Pm4Builder& Raw(std::initializer_list<u32> words);
    Pm4Builder& Filler(); // one type-2 word

    Pm4Builder& Nop(u32 payload_words = 1);
    Pm4Builder& Marker(u32 code, const std::string& name);
    Pm4Builder& ColorMarker(const std::string& name, u32 color);
    Pm4Builder& FlipNop();
    Pm4Builder& SetContextReg(u32 offset, std::initializer_list<u32> values);
    Pm4Builder& SetShReg(u32 offset, std::initializer_list<u32> values, u32 shader_type = 0);
    Pm4Builder& SetUconfigReg(u32 offset, std::initializer_list<u32> values);
    Pm4Builder& SetConfigReg(u32 offset, std::initializer_list<u32> values);
    Pm4Builder& ClearState();
    Pm4Builder& NumInstances(u32 n);
    Pm4Builder& IndexType(u32 type);
    Pm4Builder& DrawIndexAuto(u32 count);
    Pm4Builder& DrawIndex2(u32 count, VAddr index_base);
    Pm4Builder& DrawIndexOffset2(u32 count, u32 offset);
    Pm4Builder& SetBase(VAddr address);
    Pm4Builder& DrawIndirect(bool indexed, u32 data_offset, u16 vtx_loc, u16 inst_loc);
    Pm4Builder& DrawIndirectMulti(bool indexed, u32 data_offset, u32 count, u32 stride);
    Pm4Builder& DrawIndexIndirectCountMulti(u32 data_offset, u32 max_count, VAddr count_addr,
                                            u32 stride);
    Pm4Builder& DispatchDirect(u32 x, u32 y, u32 z, u32 initiator = 1);
    Pm4Builder& DispatchIndirect(u32 data_offset);
    Pm4Builder& DispatchIndirectAddr(VAddr address);
    Pm4Builder& WriteData(VAddr address, std::initializer_list<u32> data);
    Pm4Builder& EventWrite(u32 type, u32 index, VAddr address = 0);
    Pm4Builder& EventWriteEop(VAddr address, u32 data_sel, u32 int_sel, u64 data, u32 event = 0x28);
    Pm4Builder& EventWriteEos(VAddr address, u32 command, u32 data);
    Pm4Builder& ReleaseMem(VAddr address, u32 data_sel, u32 int_sel, u64 data);
    Pm4Builder& WaitRegMem(bool memory, VAddr address_or_reg, u32 function, u32 ref,
                           u32 mask = 0xFFFFFFFF);
    Pm4Builder& MemSemaphore(VAddr address, bool signal, bool signal_one = false);
    /// An indirect buffer; `chained` sets the chain bit (bit 20 of the size word).
    Pm4Builder& IndirectBuffer(std::span<const u32> ib, bool chained = false);
    Pm4Builder& IndirectBufferConst(std::span<const u32> ib, bool chained = false);
    Pm4Builder& CondExec(VAddr flag_address, u32 exec_count);
    Pm4Builder& DmaData(u32 src_sel, u32 dst_sel, u64 src, u64 dst, u32 bytes);
    Pm4Builder& WriteConstRam(u32 offset, std::initializer_list<u32> data);
    Pm4Builder& DumpConstRam(u32 offset, u32 dwords, VAddr dst);
    Pm4Builder& IncrementCeCounter();
    Pm4Builder& IncrementDeCounter();
    Pm4Builder& WaitOnCeCounter();
    Pm4Builder& WaitOnDeCounterDiff(u32 diff);
    /// A Rewind whose valid bit (bit 31 of its dword 1) is set or clear.
    Pm4Builder& Rewind(bool valid);

    std::vector<u32>& Words() {
        return words;
    }
    size_t Size() const {
        return words.size();
    }
    /// Copies the packets into the arena.
    std::span<const u32> Place(GuestArena& arena) const;

private:
    std::vector<u32> words;
};

/// Points the indirect buffer packet (either kind) at word `at` of a placed buffer at that
/// whole buffer, so that the buffer calls itself (or, with its chain bit, jumps to itself).
void CallItself(std::span<const u32> placed, size_t at);

/// How many times a line stands in captured output (a line logged once: 1).
size_t Occurrences(const std::string& output, const std::string& line);

/// One call the command processor made on the rasterizer.
struct RasterizerCall {
    std::string what; // "Draw", "DrawIndirect", "DispatchDirect", "RunInOrder", ...
    std::vector<u64> args;
    bool operator==(const RasterizerCall&) const = default;
};
std::string ToString(const RasterizerCall& call);

class FakeRasterizer final : public AmdGpu::RasterizerInterface {
public:
    /// With a draw pipe, operations run in order are queued until consumed; without one they
    /// run at once.
    explicit FakeRasterizer(bool draw_pipe = true) : pipe(draw_pipe) {}

    /// The call log (a copy).
    std::vector<RasterizerCall> Calls() const;
    /// Calls of one kind.
    std::vector<RasterizerCall> Calls(const std::string& what) const;
    void ClearCalls();

    /// Runs the queued in-order operations (the recording thread consuming the pipe).
    void ConsumePipe();
    size_t QueuedOps() const;
    /// Sets where the consumer stands (operations are not run).
    void SetReadPosition(u64 position) {
        read_pos = position;
    }

    std::atomic<bool> markers{false};
    /// When false, drains only log and the queued operations wait for ConsumePipe (a
    /// recording thread that has not got there yet).
    std::atomic<bool> drains_consume{true};
    /// Set while queued operations run, as on the recording thread.
    std::atomic<bool> on_recording_thread{false};

    bool HasDrawPipe() const override {
        return pipe;
    }
    u64 DrawPipeWritePosition() const override {
        return write_pos.load();
    }
    u64 DrawPipeReadPosition() const override {
        return read_pos.load();
    }
    void DrainDrawPipe(u32 reason, u32 line, const char* site) override;
    bool RunInOrder(InOrderFunc fn, const void* payload, u32 length, u64 mask) override;
    bool OnRecordingThread() const override {
        return on_recording_thread.load();
    }
    void NotePendingGpuWrite(VAddr address, u64 size) override;
    void Draw(bool is_indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) override;
    void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u16 base_vertex_location,
                      u16 start_instance_location) override;
    void DispatchDirect() override;
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override;
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override;
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) override;
    u32 ReadDataFromGds(u32 gds_offset) override;
    void ProcessDownloadImages() override {}
    bool HostMarkersEnabled() const override {
        return markers.load();
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override;
    void RetireSubmission() override;
    void OnSubmit() override;
    void Flush() override;
    void Finish() override;
    Vulkan::DrawPreparation* GetDrawPreparation() override {
        return draw_prep;
    }
    void WaitDeferredSignals() override {}
    void WaitHostCopies() override {}
    void SignalAfterHostCopies(Common::UniqueFunction<void> fn) override;

    /// Draw preparation handed to the command processor (none by default).
    Vulkan::DrawPreparation* draw_prep = nullptr;
    /// The command processor whose state the draws and dispatches are logged with.
    const AmdGpu::Liverpool* liverpool = nullptr;

    /// Per Draw call, taken at the call (a prepared record lives only while its submission
    /// runs): whether a prepared record came with it, whether it was prepared and matched the
    /// command processor's running register hash, the first 8 bytes of its pipeline key, and
    /// a hash of the live register file at that draw.
    struct DrawRecord {
        bool has_record;
        bool matched;
        u64 key;
        u64 live_regs_hash;
    };
    std::vector<DrawRecord> PreparedDraws() const;
    /// Emulated GDS.
    std::array<u32, 1024> gds{};

private:
    void Log(std::string what, std::vector<u64> args);

    struct QueuedOp {
        InOrderFunc fn;
        std::vector<u8> payload;
        u64 position;
    };
    const bool pipe;
    mutable std::mutex mutex;
    std::vector<RasterizerCall> calls;
    std::vector<DrawRecord> draws;
    std::vector<QueuedOp> queued;
    std::atomic<u64> write_pos{0};
    std::atomic<u64> read_pos{0};
};

/// Records every interrupt of a controller and waits for the end of a batch.
class IrqRecorder {
public:
    explicit IrqRecorder(Platform::IrqController& irq);
    ~IrqRecorder();

    /// Asked at each GPU-idle interrupt (on the signalling thread): whether nothing is left
    /// to do. Such interrupts are counted as quiet.
    void SetIdleProbe(std::function<bool()> probe);

    /// Interrupt ids in signal order (GPU idle left out).
    std::vector<u32> Log() const;
    void ClearLog();
    u32 IdleCount() const;
    u32 QuietCount() const;
    /// Waits (at most `timeout`) for a quiet GPU-idle interrupt after `after` of them; false
    /// on a time-out.
    bool WaitQuiet(u32 after, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    Platform::IrqController& irq;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::function<bool()> probe;
    std::vector<u32> log;
    u32 idle = 0;
    u32 quiet = 0;
};

} // namespace Pm4Kit
