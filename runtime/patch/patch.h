#pragma once

// Changes made to the game's code and data at start-up, after the image is bound and
// before its protections are set, in this order:
//   1. the patch file ("GMPATCH2"): byte patches with pointer rebasing, and ranges
//      that stay writable at run time for the host's own features;
//   2. the guest-code hooks, which divert known instruction sequences to host code;
//   3. the frame-pacing rewrite (the end-of-pipe tick check waits for the GPU);
//   4. the thread-pointer rewrite (loads of the console's thread pointer read the
//      host thread's TLS slot).

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/loader.h"

// ---- Patch file ---------------------------------------------------------------

inline constexpr std::size_t kMaxWritableRanges = 8;
inline constexpr std::uint64_t kMaxPatchLength = 4096;

struct PatchSummary {
    std::uint64_t entries = 0; // writable ranges included
    std::uint64_t bytes = 0;   // sum of byte-patch lengths
    std::uint64_t rebased = 0; // pointers rebased
};

// Reads and applies a patch file to the image at image (linked to run at image, with
// the loader's segments and relocations). Returns null, or the message of the first
// rule broken (patches before it stay applied). Writable ranges are recorded.
const char* patch_file_apply(std::FILE* file, std::uint8_t* image, const BootSegment* segments,
                             std::size_t segment_count, const BootRelocation* relocations,
                             std::size_t relocation_count, PatchSummary* summary);

// Start-up's form: applies the file at path to the loaded image and prints
// "Patches: ..."; every failure ends the host through fail() (code 1).
void runtime_patches_apply(const char* path, std::uint8_t* image, const BootSegment* segments,
                           std::size_t segment_count, const BootRelocation* relocations,
                           std::size_t relocation_count);

// Gives the recorded writable ranges execute-read-write protection (after the
// segment protections are set) and marks them ready. A protection change the host
// refuses ends the host through fail().
void runtime_patch_open_writable_ranges(std::uint8_t* image, std::uint64_t page_size);

// image base + offset when the writable ranges are ready and one of them holds
// [offset, offset + size); else null. Safe from any thread.
void* runtime_patch_variable(std::uint64_t offset, std::uint64_t size);

// Forgets the writable ranges (tests).
void runtime_patch_reset();

// ---- Guest-code hooks -----------------------------------------------------------

// Host side of a hook: called on the game's thread with the game's rdi and rsi, the
// image base and the game's r14. Hook functions use the Windows x64 convention
// (the thunk saves only what that convention lets a callee change).
using GuestHookFunction = void(__attribute__((ms_abi)) *)(std::uint64_t rdi, std::uint64_t rsi,
                                                          std::uint64_t image_base,
                                                          std::uint64_t r14);

struct GuestHook {
    const char* name;
    std::uint64_t offset;         // image offset of the site
    const std::uint8_t* expected; // bytes that must stand at the site
    std::uint32_t expected_count;
    std::uint32_t displaced_count;   // bytes replaced at the site (at least 5 with a function)
    GuestHookFunction function;      // null: plain byte patch
    const std::uint8_t* replacement; // displaced_count bytes (byte patch only)
};

inline constexpr std::size_t kThunkPageSize = 4096;
inline constexpr std::size_t kThunkPageLimit = 3840;

// Installs the hooks in order; returns how many were installed.
std::size_t runtime_hooks_apply(std::uint8_t* image, std::uint64_t image_size,
                                std::uint64_t page_size, const BootSegment* segments,
                                std::size_t segment_count, const GuestHook* hooks,
                                std::size_t hook_count);

// Writes the thunk for a hook into out (the thunk will run at address at, and jump
// back to site + displaced count). Returns its length, or 0 when it does not fit.
std::size_t hook_write_thunk(std::uint8_t* out, std::size_t room, std::uint64_t at,
                             const GuestHook& hook, std::uint64_t site, std::uint64_t image_base);

// ---- Code rewrites ---------------------------------------------------------------

// The frame-pacing rewrite; prints its lines and returns the number of rewrites.
std::size_t runtime_rewrite_frame_pacing(std::uint8_t* image, std::uint64_t image_size);

// The thread-pointer rewrite of every executable segment; prints its line and returns
// the number of rewrites. tcb_offset is the GS offset of the thread-pointer slot.
std::size_t runtime_rewrite_thread_pointer(std::uint8_t* image, const BootSegment* segments,
                                           std::size_t segment_count, std::uint32_t tcb_offset);
