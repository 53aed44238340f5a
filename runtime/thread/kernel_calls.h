/*
 * Declares the guest entry points of the kernel's small calls that kernel_calls.cpp defines and
 * lists in its import table, plus the destructor type used by thread-specific keys. The
 * std::uint32_t functions return the console's thread codes, and each posix_ variant returns the
 * low 16 bits of the same code. hard_exit and raise_exception never return because both end the
 * host with _exit.
 */
#pragma once

// Guest entry points of the kernel's small calls (console calling convention).

#include <cstddef>
#include <cstdint>

using runtime_key_destructor = void (*)(void* value);

namespace runtime_kernel {
int name_range(void* address, std::uint64_t length, const char* name);
int lock_range(void* address, std::uint64_t length);
int get_pagesize();
int get_pid();
int yield();
[[noreturn]] void hard_exit(int code);
[[noreturn]] void raise_exception(std::uint32_t code, std::uint64_t argument);
int print_backtrace();
void* guest_signal(int signal, void* handler);
int guest_sigprocmask(int how, const std::uint32_t* set, std::uint32_t* old_set);
int guest_sigfillset(std::uint32_t* set);
int guest_sigemptyset(std::uint32_t* set);
int guest_getrusage(int who, void* record);
int guest_sysctl(const int* name, std::uint32_t name_length, void* old_value,
                 std::size_t* old_length, const void* new_value, std::size_t new_length);
std::uint32_t thread_once(std::uint32_t* control, void (*routine)());
int posix_once(std::uint32_t* control, void (*routine)());
std::uint32_t key_create(int* key, runtime_key_destructor destructor);
int posix_key_create(int* key, runtime_key_destructor destructor);
std::uint32_t key_delete(int key);
int posix_key_delete(int key);
std::uint32_t key_set(int key, const void* value);
int posix_key_set(int key, const void* value);
// A key outside 1 to 255 gives null, as does a key never set on this thread.
void* key_get(int key);
} // namespace runtime_kernel
