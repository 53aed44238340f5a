#pragma once

// The process-wide mask of disabled optimizations. A set bit switches its
// fast path off (or its investigation mode on). Readers test their bit at the
// point of decision with a relaxed load; there is no notification:
//
//     if (runtime_disabled_optimizations.load(std::memory_order_relaxed) & (1ull << 4)) ...
//
// The mask is changed live by the toggle watcher (which follows the file
// named by VT_TOGGLE_FILE) and by the in-game menu's developer switches.

#include <atomic>
#include <cstddef>
#include <cstdint>

/// The mask's value at start: bits 3, 6, 8, 11, 14-19, 22, 30, 43, 47, 48, 49.
inline constexpr std::uint64_t kRuntimeDefaultDisabledOptimizations = 0x38800404FC948ull;

/// The bit the watcher always sets, whatever the file says.
inline constexpr std::uint64_t kRuntimeAlwaysDisabledOptimizations = 1ull << 14;

extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

/// True when the given bit of the mask is set (relaxed load).
inline bool runtime_optimization_disabled(unsigned bit) {
    return (runtime_disabled_optimizations.load(std::memory_order_relaxed) >> bit) & 1u;
}

/// Parses the toggle file's text: optional leading white space, then one
/// unsigned decimal number (what follows it is ignored). False for text with
/// no number, a sign, or a number that does not fit in 64 bits.
bool runtime_toggle_parse(const char* text, std::size_t length, std::uint64_t* value);

/// State of one watcher: the last value seen (all ones at start) and whether
/// the file was last found unreadable as a number (for the message).
struct RuntimeToggleState {
    std::uint64_t last_seen = ~0ull;
    bool last_garbage = false;
};

/// One poll of the watcher: reads the file (a missing file, or one holding no
/// valid number, gives the starting value), and when the value differs from
/// the last one seen stores it with bit 14 set into the mask and prints
/// "Runtime: disabled optimizations mask=%llu\n". True when the mask changed.
bool runtime_toggle_poll(const char* path, RuntimeToggleState& state);

/// The watcher thread's body: polls every 250 ms until
/// runtime_toggle_watcher_stop is called.
void toggle_watcher(const char* path);

/// Starts the watcher thread for the path (once per process until stopped).
/// False when the path is null or empty or a watcher already runs.
bool runtime_toggle_watcher_start(const char* path);

/// Starts the watcher for the file named by VT_TOGGLE_FILE, when it is set
/// and not empty. False otherwise.
bool runtime_toggle_watcher_start_from_env();

/// Stops the watcher thread and waits for it (no effect when none runs).
void runtime_toggle_watcher_stop();

/// The path of the toggle file (VT_TOGGLE_FILE, read once), or null when it
/// is unset or empty.
const char* runtime_toggle_file();

/// What a writer outside the runtime (the developer switches of the in-game
/// menu) does with a new mask: with a toggle file it writes the whole mask
/// there with "%llu\n" (through a temporary file and a rename, so that the
/// watcher never reads a half-written number); without one, or when the file
/// cannot be written, it stores the mask directly. True when written to the
/// file.
bool runtime_toggle_store(std::uint64_t mask);
