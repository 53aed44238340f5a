#pragma once

// Portability layer of the runtime: POSIX-style primitives with the same
// semantics on every host. Callers use these instead of the host calls so
// that their behaviour does not depend on the platform.

#include <cstddef>
#include <cstdint>
#include <ctime>

/// Maps a Windows system error code to a host errno value (0 for success and
/// end of file, EIO for anything unknown). A pure table; usable on any host.
int compat_errno_from_win32(std::uint32_t error);

/// Positioned read: reads up to length bytes at offset without moving the
/// descriptor's file position. Returns the bytes read (0 at or past the end
/// of the file, errno unchanged) or -1 with errno set (EBADF, EINVAL for a
/// negative offset, or the host's error). A failure after some bytes were
/// transferred returns those bytes.
std::int64_t compat_pread(int fd, void* buffer, std::size_t length, std::int64_t offset);

/// Positioned write with the same rules as compat_pread. A later ordinary
/// write on the same descriptor still lands at its old position.
std::int64_t compat_pwrite(int fd, const void* buffer, std::size_t length, std::int64_t offset);

/// Local time minus UTC, in seconds, at the given time (daylight saving
/// included); 0 when the conversion fails.
std::int64_t compat_utc_offset(std::time_t time);

/// Fills the buffer from the system's cryptographic random source, in pieces
/// of at most 256 MiB. 0 on success, -1 (errno set) at the first failing piece.
int compat_random(void* buffer, std::size_t length);

/// Sleeps at least the given number of nanoseconds on the monotonic clock
/// (interruptions resume the remaining time); 0 yields the processor once.
void compat_sleep_ns(std::uint64_t nanoseconds);

/// Removes a file or a whole directory tree. Symbolic links are removed
/// themselves and never followed. A missing path gives 0. A failing entry
/// makes the result -1, but the walk goes on with the other entries.
int compat_remove_tree(const char* path);

/// User and system CPU time in microseconds of the calling thread (thread
/// non-zero) or of the whole process (thread 0). 0 on success, -1 on failure.
int compat_cpu_times(int thread, std::uint64_t* user_us, std::uint64_t* system_us);

/// Blocks while the 32-bit word at address holds expected, until a wake through
/// compat_wake_address, the absolute deadline (null: none) on the monotonic clock
/// (the real-time clock when realtime is set), or a spurious wake-up. Returns 0
/// (woken, or the word no longer held expected) or ETIMEDOUT.
int compat_wait_address(const std::uint32_t* address, std::uint32_t expected,
                        const timespec* deadline, bool realtime);

/// Wakes up to count threads blocked on the address in compat_wait_address (all
/// of them for a negative count).
void compat_wake_address(const std::uint32_t* address, int count);

/// The host's page size, from the operating system (read once).
std::uint64_t compat_page_size();

/// The number of logical processors the process may run on (the bits of its
/// affinity mask); 0 when the mask cannot be read.
int compat_process_affinity_count();

/// Memory for generated machine code, seen through two views of the same pages: an
/// executable view that is never writable, and a writable view that is never executable
/// and exists only while `compat_code_region_write` copies code in. The executable view
/// never moves.
struct CompatCodeRegion {
    void* exec;           ///< the executable (read and execute) view
    std::size_t size;     ///< its size in bytes, a multiple of the page size
    std::intptr_t handle; ///< the memory object behind both views
};

/// Creates a region of at least size bytes, zero-filled. 0 on success, -1 (errno set).
int compat_code_region_create(std::size_t size, CompatCodeRegion* region);

/// Copies length bytes to offset in the region through a temporary writable view of the
/// pages they cover, then unmaps that view and makes the bytes visible to instruction
/// fetches. 0 on success, -1 with errno set (EINVAL when the range leaves the region).
int compat_code_region_write(const CompatCodeRegion* region, std::size_t offset, const void* data,
                             std::size_t length);

/// Unmaps both views and frees the memory object.
void compat_code_region_destroy(CompatCodeRegion* region);
