#pragma once

// Guest threads: every host thread that runs game code carries a guest thread
// block (the game's static TLS area followed by a 256-byte control block) and a
// guest thread record. The game reaches its thread pointer through one TLS slot
// of a small per-thread environment block: on Linux that block is the thread's
// GS base (glibc keeps FS for itself), and the slot sits at GS offset
// 0x1480 + 8 x slot, where the game's rewritten thread-pointer loads read it.
//
// Also here: the guest errno word and the host-to-console errno conversion,
// thread-specific keys (run when a guest thread ends) and the kernel's other
// small calls.

#include <cstddef>
#include <cstdint>

struct GuestThread;

// ---- Host side ---------------------------------------------------------------

// GS-relative offset of the thread-pointer slot (0x1480 + 8 x slot); takes the
// slot on first use.
std::uint32_t runtime_thread_tcb_offset();

// Registers the main executable's static TLS template (alignment 0 means 16).
void runtime_set_main_tls(const void* image, std::uint64_t init_size, std::uint64_t total_size,
                          std::uint64_t alignment);

// The calling thread's record; a thread without one is attached as "host".
GuestThread* runtime_thread_current();
// Attaches the calling thread as the game's main thread ("main").
GuestThread* runtime_thread_attach_main();
// Attaches the calling host thread under the name (null: "host"). A thread that
// already has a record keeps it and only takes the new name.
GuestThread* runtime_thread_attach_host(const char* name);

// Starts a guest-style thread running entry(argument). A non-zero stack size
// below 16 KiB gives 22. Returns 0 or an errno number (22, 12).
using runtime_thread_entry = void* (*)(void* argument);
int runtime_thread_spawn(GuestThread** handle, runtime_thread_entry entry, void* argument,
                         std::uint64_t stack_size, const char* name);
// Joins a thread made by runtime_thread_spawn. Returns 0 or an errno number (3, 11, 22).
int runtime_thread_join_spawned(GuestThread* handle, void** value);

// Identity of a record (0 for null) and of the calling thread.
std::uint32_t runtime_thread_id(const GuestThread* thread);
std::uint32_t runtime_thread_current_id();
// The thread pointer of the calling thread (attaching it when needed).
std::uint64_t runtime_thread_pointer();
// The record's name (at most 31 characters).
const char* runtime_thread_name(const GuestThread* thread);

// Applies the record's affinity to the calling host thread (only with VT_AFFINITY=1).
void apply_affinity_here(GuestThread* thread);

// "Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n".
void runtime_thread_report();

// The calling thread's guest errno word (what the game's __error returns).
int* runtime_errno();
// A host errno value as the console's errno value (unknown values give 5, EIO).
int runtime_guest_errno(int host_errno);

// Runs the key destructors of the calling thread (up to four passes).
void runtime_thread_keys_cleanup();

// Library resolvers: canonical import name -> entry point, or null.
void* runtime_thread_resolve(const char* canonical_name);
void* runtime_kernel_resolve(const char* canonical_name);

// The kernel library's table of {symbol name, entry point} rows (46 rows).
struct RuntimeSymbolEntry;
const RuntimeSymbolEntry* runtime_kernel_table(std::size_t* count);
