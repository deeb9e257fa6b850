#include "platform/sharelock.h"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

constexpr int kKinds = 3;


int lockCall(int fd, int cmd, short type, off_t start, off_t len) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    fl.l_pid = 0;  // must be 0 for OFD locks
    int rc;
    do {
        rc = fcntl(fd, cmd, &fl);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// Where each kind's bytes lie (sharelock.h): by kind read, write, delete.
constexpr const int (&kAccessByte)[kKinds] = kShareAccessByte;
constexpr const int (&kDenyByte)[kKinds] = kShareDenyByte;

// The bytes at `onAccess` for each kind the open uses and at `onDeny` for
// each kind it does not share, as a mask over the six bytes (bit i: base + i).
unsigned ByteMask(unsigned access, unsigned share, const int (&onAccess)[kKinds], const int (&onDeny)[kKinds]) {
    unsigned mask = 0;
    for (int k = 0; k < kKinds; ++k) {
        if (access >> k & 1u) mask |= 1u << onAccess[k];
        if (!(share >> k & 1u)) mask |= 1u << onDeny[k];
    }
    return mask;
}
// The bytes an open holds, and the bytes whose holders conflict with it.
unsigned heldBytes(unsigned access, unsigned share) { return ByteMask(access, share, kAccessByte, kDenyByte); }
unsigned conflictBytes(unsigned access, unsigned share) { return ByteMask(access, share, kDenyByte, kAccessByte); }

// Calls fn(start, length) for each run of consecutive bytes in the mask, so
// that adjacent bytes take one lock call; false as soon as fn gives false.
template <class F>
bool forEachRun(unsigned mask, F fn) {
    for (int b = 0; b < 2 * kKinds;) {
        if (!(mask >> b & 1u)) {
            ++b;
            continue;
        }
        int e = b;
        while (e < 2 * kKinds && (mask >> e & 1u)) ++e;
        if (!fn(kShareLockBase + b, static_cast<off_t>(e - b))) return false;
        b = e;
    }
    return true;
}

// True when an open description other than fd's holds a lock on one of
// the bytes. A failed query counts as held: refusing is the safe side.
bool heldByOther(int fd, off_t start, off_t len) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    fl.l_pid = 0;
    if (fcntl(fd, F_OFD_GETLK, &fl) == -1) return true;
    return fl.l_type != F_UNLCK;
}

bool conflictNow(int fd, unsigned access, unsigned share) {
    return !forEachRun(conflictBytes(access, share), [fd](off_t start, off_t len) { return !heldByOther(fd, start, len); });
}

}  // namespace

void ReleaseShareLocks(int fd) {
    lockCall(fd, F_OFD_SETLK, F_UNLCK, kShareLockBase, kShareLockMarkByte + 1);
}

DWORD MarkShareLocksAsLock(int fd) {
    if (lockCall(fd, F_OFD_SETLK, F_RDLCK, kShareLockBase + kShareLockMarkByte, 1) == -1)
        return SetLastErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

unsigned ShareBytesHeldByOthers(int fd, unsigned mask) {
    unsigned held = 0;
    for (int b = 0; b <= kShareLockMarkByte; ++b)
        if ((mask >> b & 1u) && heldByOther(fd, kShareLockBase + b, 1)) held |= 1u << b;
    return held;
}

DWORD AcquireShareLocks(int fd, unsigned access, unsigned share) {
    access &= kShareKindAll;
    share &= kShareKindAll;
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const bool held = forEachRun(heldBytes(access, share), [fd](off_t start, off_t len) {
            return lockCall(fd, F_OFD_SETLK, F_RDLCK, start, len) != -1;
        });
        if (!held) {
            int err = errno;
            ReleaseShareLocks(fd);
            // Only a foreign write lock on our bytes makes a shared lock
            // fail with EAGAIN; somebody outside this scheme holds them.
            if (err == EAGAIN || err == EACCES) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return ERROR_SHARING_VIOLATION;
            }
            return SetLastErrorFromErrno(err);
        }
        if (!conflictNow(fd, access, share)) return ERROR_SUCCESS;
        ReleaseShareLocks(fd);
        // A holder that is still there once our bytes are gone is a real
        // one; a racer that saw us and backed off is not.
        if (conflictNow(fd, access, share)) break;
        sched_yield();
    }
    SetLastError(ERROR_SHARING_VIOLATION);
    return ERROR_SHARING_VIOLATION;
}
