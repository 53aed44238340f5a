/*
 * Declares the fiber records that live in game memory, the switch primitives that save and restore
 * registers, and the guest entry points that operate on fibers. GuestFiber and GuestFiberInfo keep
 * the console's layout byte for byte, so static_asserts pin their field offsets. A switch saves
 * the current point into a FiberJumpBuffer with vt_fiber_setjmp and resumes a saved one with
 * vt_fiber_longjmp. A fiber's first entry instead goes through vt_fiber_switch_entry with a
 * FiberStartRecord. The resolver and counters expose the entry points and their statistics to the
 * rest of the runtime.
 */
#pragma once

// The console's fiber library on the game's own threads: cooperative fibers in
// game memory (the console's layout), switched by a small register-level core.

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kFiberMagic = 0xDEF1649C;
inline constexpr std::uint32_t kFiberEndMagic = 0xB37592A0;
inline constexpr std::uint32_t kFiberOptionMagic = 0xBB40E64D;
inline constexpr std::uint64_t kFiberGuard = 0x7149F2CA7149F2CAull;
inline constexpr std::uint64_t kFiberFill = 0xDEADBEEFDEADBEEFull;

// Status results of the runtime_fiber entry points: zero for success, while every failure value
// has its top bit set and so reads as negative in a signed 32-bit int.
inline constexpr std::uint32_t kFiberOk = 0;
inline constexpr std::uint32_t kFiberNull = 0x80590001;
inline constexpr std::uint32_t kFiberMisaligned = 0x80590002;
inline constexpr std::uint32_t kFiberRange = 0x80590003;
inline constexpr std::uint32_t kFiberInvalid = 0x80590004;
inline constexpr std::uint32_t kFiberPermission = 0x80590005;
inline constexpr std::uint32_t kFiberState = 0x80590006;

// Fiber states are numbered from 1, so a zero-filled state word matches none of them.
inline constexpr std::uint32_t kFiberRunning = 1;
inline constexpr std::uint32_t kFiberIdle = 2;
inline constexpr std::uint32_t kFiberFinalized = 3;

// The fiber record as the game allocates it. The checks below fix name at 0x28, suspended at 0x48,
// flags at 0x50, stack_low at 0x58 and end_magic at 0x68, which makes the record 0x70 bytes with
// 8-byte alignment.
struct GuestFiber {
    std::uint32_t magic;
    std::uint32_t state;
    std::uint64_t entry;
    std::uint64_t argument_on_initialize;
    std::uint64_t context_address;
    std::uint64_t context_size;
    char name[32];
    std::uint64_t suspended;
    std::uint32_t flags;
    std::uint32_t reserved;
    std::uint64_t stack_low;
    std::uint64_t stack_high;
    std::uint32_t end_magic;
    std::uint32_t reserved2;
};
static_assert(offsetof(GuestFiber, name) == 0x28);
static_assert(offsetof(GuestFiber, suspended) == 0x48);
static_assert(offsetof(GuestFiber, flags) == 0x50);
static_assert(offsetof(GuestFiber, stack_low) == 0x58);
static_assert(offsetof(GuestFiber, end_magic) == 0x68);

// Option block of 4 + 124 = 128 bytes, in which the magic word is the only named field.
struct GuestFiberOption {
    std::uint32_t magic;
    std::uint8_t reserved[124];
};

// Its size is asserted to be 128, so the required value of the size field and the struct agree.
// Five 8-byte fields put name at 0x28, and after the 32-byte name unused_stack lands at 0x48, as
// checked below.
struct GuestFiberInfo {
    std::uint64_t size; // must be 128
    std::uint64_t entry;
    std::uint64_t argument_on_initialize;
    std::uint64_t context_address;
    std::uint64_t context_size;
    char name[32];
    std::uint64_t unused_stack;
    std::uint8_t reserved[48];
};
static_assert(sizeof(GuestFiberInfo) == 128);
static_assert(offsetof(GuestFiberInfo, unused_stack) == 0x48);

using GuestFiberEntry = void (*)(std::uint64_t argument_on_initialize,
                                 std::uint64_t argument_on_run);

// Saved state of one point of execution.
struct FiberJumpBuffer {
    // Fourteen 8-byte registers, rip and rsp among them, fill offsets 0 to 111. The x87 control
    // word follows at 112 and MXCSR at 116, and the asserts below hold these offsets for the
    // switch routines, which take the buffer by address.
    std::uint64_t rax, rcx, rip, rbx, rsp, rbp;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint16_t fpu_control;
    std::uint16_t reserved;
    std::uint32_t mxcsr;
};
static_assert(offsetof(FiberJumpBuffer, fpu_control) == 112);
static_assert(offsetof(FiberJumpBuffer, mxcsr) == 116);

// Everything a fiber's first entry is given: the entry and its two arguments, the stack top, and a
// pointer to a state word. The floating-point control values follow; five 8-byte fields place
// fpu_control at 40 and mxcsr at 44.
struct FiberStartRecord {
    std::uint64_t entry;
    std::uint64_t argument_on_initialize;
    std::uint64_t argument_on_run;
    std::uint64_t stack_top;
    std::uint32_t* state;
    std::uint16_t fpu_control;
    std::uint16_t reserved;
    std::uint32_t mxcsr;
};
static_assert(offsetof(FiberStartRecord, fpu_control) == 40);
static_assert(offsetof(FiberStartRecord, mxcsr) == 44);

extern "C" {
// returns_twice tells the compiler that this call can come back a second time, by a
// vt_fiber_longjmp on the same buffer. It therefore keeps no values in registers across the call
// that the jump would make stale.
int vt_fiber_setjmp(FiberJumpBuffer* buffer) __attribute__((returns_twice));
[[noreturn]] void vt_fiber_longjmp(FiberJumpBuffer* buffer);
[[noreturn]] void vt_fiber_switch_entry(const FiberStartRecord* record, int load_fp_state);
[[noreturn]] void vt_fiber_force_quit(std::uint64_t code);
void vt_fiber_arrived();
}

// Library resolver (matches on the NID before the first '#') and exit report.
void* runtime_fiber_resolve(const char* canonical_name);
void runtime_fiber_report();

struct RuntimeFiberCounters {
    std::size_t initialized, runs, switches;
};
RuntimeFiberCounters runtime_fiber_counters();

// Guest entry points (console calling convention).
namespace runtime_fiber {
// fiber_initialize takes no flags, and fiber_initialize_impl takes the same arguments with a flags
// word added.
std::uint32_t fiber_initialize(GuestFiber* fiber, const char* name, GuestFiberEntry entry,
                               std::uint64_t argument, void* context, std::uint64_t context_size,
                               const GuestFiberOption* option, std::uint32_t build_version);
std::uint32_t fiber_initialize_impl(GuestFiber* fiber, const char* name, GuestFiberEntry entry,
                                    std::uint64_t argument, void* context,
                                    std::uint64_t context_size, const GuestFiberOption* option,
                                    std::uint32_t flags, std::uint32_t build_version);
std::uint32_t fiber_opt_param_initialize(GuestFiberOption* option);
std::uint32_t fiber_finalize(GuestFiber* fiber);
std::uint32_t fiber_run(GuestFiber* fiber, std::uint64_t argument_on_run,
                        std::uint64_t* argument_on_return);
std::uint32_t fiber_switch(GuestFiber* fiber, std::uint64_t argument_on_run,
                           std::uint64_t* argument_on_run_out);
std::uint32_t fiber_get_self(GuestFiber** fiber);
std::uint32_t fiber_return_to_thread(std::uint64_t argument_on_return,
                                     std::uint64_t* argument_on_run_out);
// The _impl forms of run and switch also take a context address and its size.
std::uint32_t fiber_run_impl(GuestFiber* fiber, void* context, std::uint64_t context_size,
                             std::uint64_t argument_on_run, std::uint64_t* argument_on_return);
std::uint32_t fiber_switch_impl(GuestFiber* fiber, void* context, std::uint64_t context_size,
                                std::uint64_t argument_on_run, std::uint64_t* argument_on_run_out);
std::uint32_t fiber_get_info(GuestFiber* fiber, GuestFiberInfo* info);
std::uint32_t fiber_start_context_size_check(std::uint32_t flags);
std::uint32_t fiber_stop_context_size_check();
std::uint32_t fiber_rename(GuestFiber* fiber, const char* name);
std::uint32_t fiber_get_thread_frame_pointer_address(std::uint64_t* value);
} // namespace runtime_fiber
