#pragma once

// Fault handling: the host's handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP,
// guarded accesses that recover from faults, and the fatal fault report.
//
// Order of a fault: access faults are first offered to the class layer's handlers
// (vtgpu_handle_fault, in priority order); then, when the thread is inside a guarded
// access, the thread resumes in vt_longjmp; otherwise a fault in the game, in the
// host program or in code outside any module (stubs, thunks, generated code) ends
// the process with the fault report and code 3, and a fault inside another module is
// passed to the handler that was installed before ours.

#include <cstddef>
#include <cstdint>

// Jump buffer of a guarded access: rbx, rbp, rdi, rsi, r12 to r15, the stack pointer
// after return, the return address, xmm6 to xmm15, MXCSR and the x87 control word.
struct alignas(16) VtJmpBuf {
    std::uint64_t gpr[8];
    std::uint64_t rsp;
    std::uint64_t rip;
    std::uint8_t xmm[10][16];
    std::uint32_t mxcsr;
    std::uint16_t fpu_cw;
    std::uint16_t pad[5];
};
static_assert(sizeof(VtJmpBuf) == 256);

extern "C" {
// Saves the callee-saved state; returns 0, or the value passed to vt_longjmp.
__attribute__((returns_twice)) int vt_setjmp(VtJmpBuf* buffer);
// Restores the state saved by vt_setjmp and makes it return value (1 when value is 0).
[[noreturn]] void vt_longjmp(VtJmpBuf* buffer, int value);
}

// Installs the handlers (keeping the previous actions for chaining) and the calling
// thread's alternate signal stack. Call once at start-up, before the boot file is read.
void runtime_fault_install();

// Gives the calling thread an alternate signal stack (does nothing when it has one).
// Every thread that runs game code or touches tracked guest memory calls it.
void runtime_fault_thread_init();

// The image whose faults are the game's ("guest offset" in descriptions).
void runtime_fault_set_image(const void* base);

// The calling thread's fault recovery slot: while set, an access fault that no
// handler claims resumes in vt_longjmp(buffer, 1) (and clears the slot).
void runtime_fault_set_recovery(VtJmpBuf* buffer);
VtJmpBuf* runtime_fault_recovery();

// Copies length bytes from source, recovering from a fault; false when some byte
// could not be read (destination is then partly written).
bool runtime_guarded_read(const void* source, void* destination, std::size_t length);

// Reads without faulting (through the kernel); usable inside a signal handler.
bool runtime_fault_safe_read(const void* source, void* destination, std::size_t length);

// Formats an address: "guest offset 0x%llx" within 512 MiB above the image base, else
// "<module file>+0x%llx", else "%p". The buffer holds 324 bytes.
inline constexpr std::size_t kDescribeSize = 324;
void describe_address(char* buffer, std::uint64_t address);

// The fatal report for a handler context (Core::SignalContext); never returns.
[[noreturn]] void fatal_exception(void* context);

// Starts the VT_WATCH thread when the variable is set (after the image is mapped).
void runtime_watch_start();
