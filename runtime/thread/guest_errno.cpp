// The guest errno word and the conversion of host errno values to the console's.

#include <cerrno>

#include "runtime/thread/thread.h"

namespace {
// Each host thread has its own guest errno word, starting at 0, and the kernel calls write it
// through runtime_errno.
thread_local int t_guest_errno = 0;
} // namespace

// Returns the calling thread's word, so a guest that stores through the pointer changes only its
// own thread's value.
int* runtime_errno() {
    return &t_guest_errno;
}

// A host value without a case, such as ENOTSOCK, falls to the default and becomes 5, the same
// number EIO gets.
int runtime_guest_errno(int host_errno) {
    // Matched by symbol: the host's numbers are its own, the console's are fixed.
    switch (host_errno) {
    case 0:
        return 0;
    case EPERM:
        return 1;
    case ENOENT:
        return 2;
    case ESRCH:
        return 3;
    case EINTR:
        return 4;
    case EIO:
        return 5;
    case ENXIO:
        return 6;
    case E2BIG:
        return 7;
    case ENOEXEC:
        return 8;
    case EBADF:
        return 9;
    case ECHILD:
        return 10;
    case ENOMEM:
        return 12;
    case EACCES:
        return 13;
    case EFAULT:
        return 14;
    case EBUSY:
        return 16;
    case EEXIST:
        return 17;
    case EXDEV:
        return 18;
    case ENODEV:
        return 19;
    case ENOTDIR:
        return 20;
    case EISDIR:
        return 21;
    case EINVAL:
        return 22;
    case ENFILE:
        return 23;
    case EMFILE:
        return 24;
    case ENOTTY:
        return 25;
    case EFBIG:
        return 27;
    case ENOSPC:
        return 28;
    case ESPIPE:
        return 29;
    case EROFS:
        return 30;
    case EMLINK:
        return 31;
    case EPIPE:
        return 32;
    case ERANGE:
        return 34;
    // On Linux EAGAIN is 11 and EDEADLK is 35, and the console's numbers are the other way round,
    // so only matching by symbol keeps each one right.
    case EAGAIN:
        return 35;
    case EDEADLK:
        return 11;
    case ENAMETOOLONG:
        return 63;
    case ENOSYS:
        return 78;
    case ENOTEMPTY:
        return 66;
    case ECANCELED:
        return 85;
    case ELOOP:
        return 62;
    case EOVERFLOW:
        return 84;
    case ETIMEDOUT:
        return 60;
    default:
        return 5;
    }
}
