#pragma once

// The guest C library functions the host owns: exit handlers and process exit,
// static-initialisation guards, the stack canary, module TLS, process parameters,
// the application heap table and the hottest memory functions.

#include <cstddef>
#include <cstdint>

#include "runtime/memory.h"

// Host side.
void runtime_start(std::uint64_t capabilities);
std::uint64_t runtime_capabilities();
void runtime_set_procparam(void* address);
void* runtime_procparam();
void* runtime_application_heap_api();
void runtime_set_module_tls(std::uint64_t id, const void* image, std::uint64_t init_size,
                            std::uint64_t total_size);
void runtime_set_libc_tls(const void* image, std::uint64_t init_size, std::uint64_t total_size);
// runtime_set_cpu_write_hook, which the guest memory functions here call, is kept with
// the guest address space (runtime/memory.h).
// Runs the active exit handlers of owner (all when null), newest first.
void runtime_finalize(void* owner);
// Prints the runtime's counters and every runtime library's report.
void runtime_report();

// Addresses of the two data imports the runtime serves.
std::uint64_t* runtime_stack_canary_address();
std::uint32_t* runtime_need_libc_internal_address();

// Guest-callable functions (System V x86-64 convention).
namespace runtime_libc {
void init_env();
int guest_atexit(void (*function)());
int guest_cxa_atexit(void (*function)(void*), void* argument, void* owner);
[[noreturn]] void guest_libc_exit(int status);
void guest_finalize(void* owner);
int guard_acquire(std::uint64_t* guard);
void guard_release(std::uint64_t* guard);
void guard_abort(std::uint64_t* guard);
[[noreturn]] void stack_fail();
void* guest_memset(void* destination, int value, std::size_t length);
void* guest_memcpy(void* destination, const void* source, std::size_t length);
void* guest_memmove(void* destination, const void* source, std::size_t length);
int guest_memcmp(const void* a, const void* b, std::size_t length);
std::size_t guest_strlen(const char* text);
void* guest_tls_get_addr(const std::uint64_t* index);
void* guest_procparam();
void guest_set_heap_api(void* table);
} // namespace runtime_libc
