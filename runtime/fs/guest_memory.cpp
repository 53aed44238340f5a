// Host system calls on guest memory, and the guest errno bridge.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "runtime/compat/compat.h"
#include "runtime/fs/internal.h"
#include "runtime/thread/thread.h"

namespace Kv8Fs {

namespace {
// Page size the touch loops step by; the loops need only that no host page is smaller than this.
constexpr std::uintptr_t kTouchPage = 4096;
// Upper bound of the fallback copy buffer: a 3 MiB read that meets EFAULT goes through one 1 MiB
// buffer in three rounds, while a 100-byte read allocates only 100 bytes.
constexpr std::size_t kBounceChunk = 1u << 20;
// Loaded relaxed because it only selects whether to touch; no other data is published through it.
std::atomic<bool> g_touch_enabled{true};
} // namespace

void SetPageTouchForTests(bool enabled) {
    g_touch_enabled.store(enabled);
}

bool PageTouchOn() {
    return g_touch_enabled.load(std::memory_order_relaxed);
}

// The first page is touched at the buffer's own first byte and later pages at their start, so no
// byte outside the buffer is accessed: buffer 0x1ff0 with size 0x20 touches 0x1ff0 and 0x2000,
// then stops because 0x3000 lies past last, 0x200f.
void TouchForWrite(void* buffer, std::size_t size) {
    if (size == 0 || buffer == nullptr) {
        return;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t last = first + size - 1;
    for (std::uintptr_t page = first & ~(kTouchPage - 1); page <= last; page += kTouchPage) {
        auto* p = reinterpret_cast<unsigned char*>(std::max(page, first));
        // An atomic read-modify-write that changes nothing: a concurrent
        // guest write to the same byte can never be lost.
        asm volatile("lock orb $0, %0" : "+m"(*p) : : "memory", "cc");
    }
}

// Same walk as TouchForWrite, but with a volatile load that the compiler may not drop, so only
// read access to each page is needed.
void TouchForRead(const void* buffer, std::size_t size) {
    if (size == 0 || buffer == nullptr) {
        return;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t last = first + size - 1;
    for (std::uintptr_t page = first & ~(kTouchPage - 1); page <= last; page += kTouchPage) {
        const auto* p = reinterpret_cast<const volatile unsigned char*>(std::max(page, first));
        (void)*p;
    }
}

std::int64_t GuestRead(int fd, void* buffer, std::size_t size, std::int64_t offset) {
    if (g_touch_enabled.load(std::memory_order_relaxed)) {
        TouchForWrite(buffer, size);
    }
    // A negative offset selects a plain read at the descriptor's position, otherwise pread leaves
    // the position alone. Any result but EFAULT, including short reads and other errors, goes back
    // unchanged with errno as the call set it.
    std::int64_t n = offset < 0 ? ::read(fd, buffer, size) : compat_pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EFAULT) {
        return n;
    }
    // The destination was protected again between the touch and the call:
    // read into host memory and copy, which takes any fault in this thread.
    const std::size_t chunk = std::min(size, kBounceChunk);
    std::unique_ptr<char[]> bounce(new (std::nothrow) char[chunk]);
    if (!bounce) {
        errno = ENOMEM;
        return -1;
    }
    // Each round reads into host memory and copies, so a fault on the guest buffer happens in
    // memcpy in this thread rather than inside the kernel. An error after some bytes returns the
    // count so far instead of -1, and a short round (end of file or partial read) ends the loop.
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = std::min(chunk, size - done);
        const std::int64_t got =
            offset < 0
                ? ::read(fd, bounce.get(), want)
                : compat_pread(fd, bounce.get(), want, offset + static_cast<std::int64_t>(done));
        if (got < 0) {
            if (done > 0) {
                break;
            }
            return -1;
        }
        std::memcpy(static_cast<char*>(buffer) + done, bounce.get(), static_cast<std::size_t>(got));
        done += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < want) {
            break;
        }
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t GuestWrite(int fd, const void* buffer, std::size_t size, std::int64_t offset) {
    if (g_touch_enabled.load(std::memory_order_relaxed)) {
        TouchForRead(buffer, size);
    }
    std::int64_t n =
        offset < 0 ? ::write(fd, buffer, size) : compat_pwrite(fd, buffer, size, offset);
    if (n >= 0 || errno != EFAULT) {
        return n;
    }
    // The guest bytes are copied into the host buffer before each write, so any fault on them is
    // taken by memcpy here. Partial progress follows the same rules as in GuestRead: an error
    // after some bytes returns the count, and a short write ends the loop.
    const std::size_t chunk = std::min(size, kBounceChunk);
    std::unique_ptr<char[]> bounce(new (std::nothrow) char[chunk]);
    if (!bounce) {
        errno = ENOMEM;
        return -1;
    }
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = std::min(chunk, size - done);
        std::memcpy(bounce.get(), static_cast<const char*>(buffer) + done, want);
        const std::int64_t put =
            offset < 0
                ? ::write(fd, bounce.get(), want)
                : compat_pwrite(fd, bounce.get(), want, offset + static_cast<std::int64_t>(done));
        if (put < 0) {
            if (done > 0) {
                break;
            }
            return -1;
        }
        done += static_cast<std::size_t>(put);
        if (static_cast<std::size_t>(put) < want) {
            break;
        }
    }
    return static_cast<std::int64_t>(done);
}

int GuestErrno(int e) {
    return runtime_guest_errno(e);
}

int* GuestErrnoSlot() {
    return runtime_errno();
}

void SetGuestErrno(int guest_value) {
    *GuestErrnoSlot() = guest_value;
}

} // namespace Kv8Fs
