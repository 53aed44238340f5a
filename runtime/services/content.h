#pragma once

// System modules and app content. Every system library is already present in
// the host, so loading a module only counts a reference; the app-content
// library answers the game's application parameters from the content profile
// and reports no add-ons.

#include <cstdint>

extern "C" {

/// Takes the content profile's five application parameters. Ends start-up with
/// "ERROR: invalid or late content profile" (code 1) when app content is
/// already loaded or initialised, or parameter 0 is neither 1 nor 3.
void runtime_content_configure(const std::uint32_t values[5]);

/// The import lookup of this library: the import's full text (NID#l#m) is
/// compared exactly; null when it is not ours.
void* runtime_content_resolve(const char* import_name);

/// Prints the counter line of this library.
void runtime_content_report(void);

} // extern "C"

namespace Kv8Content {

// Result codes.
constexpr std::int32_t kSysmoduleInvalidId = static_cast<std::int32_t>(0x805A1000u);
constexpr std::int32_t kSysmoduleNotLoaded = static_cast<std::int32_t>(0x805A1001u);
constexpr std::int32_t kAppContentParameter = static_cast<std::int32_t>(0x80D90002u);
constexpr std::int32_t kAppContentBusy = static_cast<std::int32_t>(0x80D90003u);
constexpr std::int32_t kAppContentNotMounted = static_cast<std::int32_t>(0x80D90005u);

constexpr std::uint32_t kAppContentModule = 0xB4;

// Guest entry points (System V convention; guest pointers are host pointers).
std::int32_t LoadModule(std::uint32_t id);
std::int32_t IsLoaded(std::uint32_t id);
std::int32_t UnloadModule(std::uint32_t id);
std::int32_t Initialize(const void* init_parameter, void* boot_parameter);
std::int32_t AppParamGetInt(std::uint32_t id, std::int32_t* value);
std::int32_t GetAddcontInfoList(std::uint32_t service_label, void* list, std::uint32_t list_size,
                                std::uint32_t* hit_count);

// The add-on entries served by the service tables.
std::int32_t AddcontMount(std::uint32_t service_label, const void* entitlement_label,
                          void* mount_point);
std::int32_t AddcontEnqueueDownload(std::uint32_t service_label, const void* entitlement_label);
std::int32_t DownloadDataGetAvailableSpaceKb(const void* mount_point, std::uint64_t* space_kb);
std::int32_t AddcontUnmount(const void* mount_point);

// State queries for tests.
std::uint32_t ModuleRefs(std::uint32_t id);
std::uint32_t Refs();
bool Initialized();
bool Configured();
std::uint32_t Queries();
std::uint32_t Lists();

/// Sets a module's reference count (tests only).
void SetModuleRefsForTests(std::uint32_t id, std::uint32_t count);

/// Forgets every count and the profile (tests only).
void ResetForTests();

/// Writes the message (a "STOP: " or "ERROR: " line) to standard error, flushes
/// every stream and ends the process at once with the code. Exit handlers and
/// static destructors do not run: guest threads may still be running.
[[noreturn]] void Stop(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace Kv8Content
