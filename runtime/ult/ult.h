#pragma once

// The console's user-level thread library as a job queue: every ulthread is a
// job that one worker thread of its runtime runs from start to finish.

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kUltOk = 0;
inline constexpr std::uint32_t kUltNull = 0x80810001;
inline constexpr std::uint32_t kUltInvalid = 0x80810004;
inline constexpr std::uint32_t kUltInvalidThread = 0x80810006;
inline constexpr std::uint32_t kUltBusy = 0x80810007;
inline constexpr std::uint32_t kUltNoResources = 0x80810008;

using GuestUltEntry = int (*)(std::uint64_t argument);

struct RuntimeSymbolEntry;
void* runtime_ult_resolve(const char* canonical_name);
const RuntimeSymbolEntry* runtime_ult_table(std::size_t* count);
void runtime_ult_report();

struct RuntimeUltCounters {
    std::size_t runtimes, created, run, joins;
};
RuntimeUltCounters runtime_ult_counters();

// Guest entry points (console calling convention). The game's runtime and
// ulthread objects hold a pointer to the host record in their first 8 bytes.
namespace runtime_ult {
int ult_initialize();
int ult_finalize();
std::uint32_t ult_runtime_opt_init(void* option);
std::uint64_t ult_runtime_work_area_size(std::uint32_t max_ulthreads, std::uint32_t workers);
std::uint32_t ult_runtime_create(void* runtime, const char* name, std::uint32_t max_ulthreads,
                                 std::uint32_t workers, void* work_area, const void* option);
std::uint32_t ult_runtime_destroy(void* runtime);
std::uint32_t ult_create(void* ulthread, const char* name, GuestUltEntry entry,
                         std::uint64_t argument, void* context, std::uint64_t context_size,
                         void* runtime, const void* option);
std::uint32_t ult_join(void* ulthread, int* status);
std::uint32_t ult_try_join(void* ulthread, int* status);
} // namespace runtime_ult
