/*
 * Provides Linux versions of the runtime's host services: error-code mapping, positioned file I/O,
 * time, random bytes, directory removal, CPU counts, futex waits and wakes, and regions for
 * generated code. A code region is a memfd mapped once read-execute. Each write maps only the
 * touched pages read-write for the copy, then unmaps them and clears the instruction cache over
 * the executable bytes. So compat_code_region_create must come before any write, and destroy
 * releases both the mapping and the descriptor. Apart from the page size cached by
 * compat_page_size, the functions keep no state between calls.
 */
#include "runtime/compat/compat.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Unlisted codes give EIO: 183 gives EEXIST, while 9999 gives EIO.
int compat_errno_from_win32(std::uint32_t error) {
    switch (error) {
    case 0:  // success
    case 38: // handle end of file
        return 0;
    case 2:   // file not found
    case 3:   // path not found
    case 15:  // invalid drive
    case 53:  // bad network path
    case 67:  // bad network name
    case 123: // invalid name
        return ENOENT;
    case 4: // too many open files
        return EMFILE;
    case 5:  // access denied
    case 19: // write protected
    case 32: // sharing violation
    case 33: // lock violation
        return EACCES;
    case 6: // invalid handle
        return EBADF;
    case 8:    // not enough memory
    case 14:   // out of memory
    case 1455: // commitment limit
        return ENOMEM;
    case 39:  // handle disk full
    case 112: // disk full
        return ENOSPC;
    case 80:  // file exists
    case 183: // already exists
        return EEXIST;
    case 87:  // invalid parameter
    case 131: // negative seek
        return EINVAL;
    case 111: // buffer overflow
    case 206: // file name too long
        return ENAMETOOLONG;
    case 145: // directory not empty
        return ENOTEMPTY;
    case 267: // not a directory
        return ENOTDIR;
    case 998: // invalid access to memory
        return EFAULT;
    default:
        return EIO;
    }
}

namespace {

// Each pread or pwrite asks for at most this many bytes, so a longer length takes several calls.
constexpr std::size_t kPieceBytes = std::size_t{1} << 30;

template <bool Write, typename Buffer>
std::int64_t Positioned(int fd, Buffer buffer, std::size_t length, std::int64_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    // Saved so that a partial transfer ending in an error returns its count with errno as the
    // caller left it.
    const int saved_errno = errno;
    // Never ask for bytes past the largest representable offset.
    const auto room = static_cast<std::uint64_t>(INT64_MAX - offset);
    // Offset INT64_MAX - 10 with length 100 is cut to 10 bytes, so offset + done never overflows.
    if (length > room) {
        length = static_cast<std::size_t>(room);
    }
    std::size_t done = 0;
    while (done < length) {
        const std::size_t piece = std::min(length - done, kPieceBytes);
        const auto at = static_cast<off_t>(offset + static_cast<std::int64_t>(done));
        ssize_t n;
        if constexpr (Write) {
            n = ::pwrite(fd, static_cast<const char*>(buffer) + done, piece, at);
        } else {
            n = ::pread(fd, static_cast<char*>(buffer) + done, piece, at);
        }
        // EINTR retries the same piece. Any other error returns the bytes moved so far when there
        // are some, like a short transfer, and -1 with errno set when there are none.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (done > 0) {
                errno = saved_errno;
                return static_cast<std::int64_t>(done);
            }
            return -1;
        }
        done += static_cast<std::size_t>(n);
        // A short count means end of file or a partial write, so the loop stops there. Zero length
        // or a start at end of file returns 0.
        if (static_cast<std::size_t>(n) < piece) {
            break;
        }
    }
    return static_cast<std::int64_t>(done);
}

// Removes one entry of the directory dirfd; never follows a symbolic link.
int RemoveAt(int dirfd, const char* name) {
    struct stat st;
    // A missing entry counts as already removed.
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    // Symbolic links land here too, so the link itself is removed, never its target.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) {
            return 0;
        }
        return -1;
    }
    // O_NOFOLLOW with O_DIRECTORY refuses a link swapped in after the fstatat, so the walk never
    // leaves the tree.
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // A directory we may not list: give its owner access, as the
        // removal of a read-only entry would.
        if (::fchmodat(dirfd, name, (st.st_mode & 07777) | S_IRWXU, 0) == 0) {
            fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
    }
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            // Replaced by a link or a file meanwhile: remove just that.
            return ::unlinkat(dirfd, name, 0) == 0 ? 0 : -1;
        }
        return errno == ENOENT ? 0 : -1;
    }
    // The owner needs write and search permission on the directory to remove its children. Only
    // owner bits are added.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) {
        ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    }
    int result = 0;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        result = -1;
    } else {
        // All names are collected before any removal, so the directory is not changed while
        // readdir walks it.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            names.emplace_back(entry->d_name);
        }
        for (const auto& child : names) {
            // Children are removed relative to this directory's descriptor. A failure is
            // remembered, but the other children are still tried.
            if (RemoveAt(::dirfd(dir), child.c_str()) != 0) {
                result = -1;
            }
        }
        ::closedir(dir);
    }
    // The directory itself goes last. ENOENT means it is already gone.
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        result = -1;
    }
    return result;
}

} // namespace

std::int64_t compat_pread(int fd, void* buffer, std::size_t length, std::int64_t offset) {
    return Positioned<false>(fd, buffer, length, offset);
}

std::int64_t compat_pwrite(int fd, const void* buffer, std::size_t length, std::int64_t offset) {
    return Positioned<true>(fd, buffer, length, offset);
}

// tm_gmtoff is seconds east of UTC, so UTC+2 gives 7200. A failed conversion gives 0.
std::int64_t compat_utc_offset(std::time_t time) {
    struct tm local;
    if (::localtime_r(&time, &local) == nullptr) {
        return 0;
    }
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

int compat_random(void* buffer, std::size_t length) {
    constexpr std::size_t kRandomPiece = std::size_t{256} << 20;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const std::size_t piece_end = done + std::min(length - done, kRandomPiece);
        while (done < piece_end) {
            // getrandom may fill less than asked, so the inner loop goes on, and EINTR retries.
            // Any other error returns -1 with the buffer partly filled.
            const ssize_t n = ::getrandom(out + done, piece_end - done, 0);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -1;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    return 0;
}

void compat_sleep_ns(std::uint64_t nanoseconds) {
    // Zero gives up the CPU instead of sleeping.
    if (nanoseconds == 0) {
        ::sched_yield();
        return;
    }
    // An absolute deadline on the monotonic clock means EINTR retries do not lengthen the sleep,
    // and changes to the wall clock do not affect it.
    struct timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const std::uint64_t secs = nanoseconds / 1000000000ull;
    const long rest = static_cast<long>(nanoseconds % 1000000000ull);
    // Seconds are capped at INT32_MAX.
    deadline.tv_sec += static_cast<time_t>(std::min<std::uint64_t>(secs, INT32_MAX));
    // When now's tv_nsec is 900,000,000 and rest is 200,000,000, the sum is 1,100,000,000; the
    // carry leaves 100,000,000 and adds one second.
    deadline.tv_nsec += rest;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    // Only EINTR resumes the wait; any other result ends it.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

int compat_remove_tree(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return RemoveAt(AT_FDCWD, path);
}

int compat_cpu_times(int thread, std::uint64_t* user_us, std::uint64_t* system_us) {
    struct rusage usage;
    // A non-zero thread asks for the calling thread's times only; zero asks for the whole process.
    if (::getrusage(thread != 0 ? RUSAGE_THREAD : RUSAGE_SELF, &usage) != 0) {
        return -1;
    }
    // 2 s plus 500 µs gives 2,000,500.
    const auto us = [](const timeval& tv) {
        return static_cast<std::uint64_t>(tv.tv_sec) * 1000000ull +
               static_cast<std::uint64_t>(tv.tv_usec);
    };
    if (user_us != nullptr) {
        *user_us = us(usage.ru_utime);
    }
    if (system_us != nullptr) {
        *system_us = us(usage.ru_stime);
    }
    return 0;
}

int compat_wait_address(const std::uint32_t* address, std::uint32_t expected,
                        const timespec* deadline, bool realtime) {
    // FUTEX_WAIT_BITSET takes an absolute deadline, on the monotonic clock unless realtime is set.
    // A null deadline waits with no limit.
    const int op = FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | (realtime ? FUTEX_CLOCK_REALTIME : 0);
    const int saved = errno;
    // The kernel sleeps only while *address still equals expected; otherwise the call returns at
    // once.
    const long r =
        syscall(SYS_futex, address, op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    const int e = errno;
    errno = saved;
    // Only a timeout is reported. A wake, a changed value or a signal all give 0, so callers must
    // re-check the value. errno comes back as it was.
    return r != 0 && e == ETIMEDOUT ? ETIMEDOUT : 0;
}

void compat_wake_address(const std::uint32_t* address, int count) {
    const int saved = errno;
    // A negative count wakes every waiter.
    syscall(SYS_futex, address, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count < 0 ? INT_MAX : count,
            nullptr, nullptr, 0);
    errno = saved;
}

std::uint64_t compat_page_size() {
    // Read once on first call; the static's initialisation is thread-safe.
    static const std::uint64_t size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

int compat_process_affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed affinity query gives 0 rather than an error.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 0;
    }
    return CPU_COUNT(&set);
}

// Generated code: a memfd mapped once read-execute; writes go through a short-lived
// read-write mapping of the same pages, so no page is ever writable and executable at once.
int compat_code_region_create(std::size_t size, CompatCodeRegion* region) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // A size of 0 or above 1 TiB is rejected.
    if (region == nullptr || size == 0 || size > (std::size_t{1} << 40)) {
        errno = EINVAL;
        return -1;
    }
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
    const std::size_t bytes = (size + page - 1) / page * page;
    const int fd = memfd_create("kv8-code", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // MAP_SHARED lets bytes written through a second mapping of the same memfd show in this one.
    void* exec = mmap(nullptr, bytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    if (exec == MAP_FAILED) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // The region is filled in only on success; every failure closes the descriptor and keeps
    // errno.
    region->exec = exec;
    region->size = bytes;
    region->handle = fd;
    return 0;
}

int compat_code_region_write(const CompatCodeRegion* region, std::size_t offset, const void* data,
                             std::size_t length) {
    // Writing length > size - offset after offset <= size keeps the bounds test itself from
    // overflowing.
    if (region == nullptr || region->exec == nullptr || offset > region->size ||
        length > region->size - offset) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // With offset 5000, length 100 and 4096-byte pages, first is 4096 and end is 8192, so one page
    // is mapped and the copy lands at byte 904 of it.
    const std::size_t first = offset / page * page;
    const std::size_t end = (offset + length + page - 1) / page * page;
    void* view = mmap(nullptr, end - first, PROT_READ | PROT_WRITE, MAP_SHARED,
                      static_cast<int>(region->handle), static_cast<off_t>(first));
    if (view == MAP_FAILED) {
        return -1;
    }
    std::memcpy(static_cast<char*>(view) + (offset - first), data, length);
    // Unmapped at once, so the writable view exists only for the copy.
    munmap(view, end - first);
    char* const code = static_cast<char*>(region->exec) + offset;
    // Clears the cache over the executable addresses so that instruction fetch sees the new bytes.
    __builtin___clear_cache(code, code + length);
    return 0;
}

void compat_code_region_destroy(CompatCodeRegion* region) {
    // Does nothing for null or an already-destroyed region; resetting the fields makes a second
    // destroy harmless.
    if (region == nullptr || region->exec == nullptr) {
        return;
    }
    munmap(region->exec, region->size);
    close(static_cast<int>(region->handle));
    region->exec = nullptr;
    region->size = 0;
    region->handle = -1;
}
