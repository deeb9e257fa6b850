#include "platform/sharelock.h"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

constexpr int kKinds = 3;

off_t accessByte(int kind) { return kShareLockBase + kind; }
off_t denyByte(int kind) { return kShareLockBase + kKinds + kind; }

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

// True when an open description other than fd's holds a lock on the byte.
// A failed query counts as held: refusing is the safe side.
bool heldByOther(int fd, off_t byte) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    fl.l_pid = 0;
    if (fcntl(fd, F_OFD_GETLK, &fl) == -1) return true;
    return fl.l_type != F_UNLCK;
}

bool conflictNow(int fd, unsigned access, unsigned share) {
    for (int k = 0; k < kKinds; ++k) {
        unsigned bit = 1u << k;
        if ((access & bit) && heldByOther(fd, denyByte(k))) return true;
        if (!(share & bit) && heldByOther(fd, accessByte(k))) return true;
    }
    return false;
}

}  // namespace

void ReleaseShareLocks(int fd) {
    lockCall(fd, F_OFD_SETLK, F_UNLCK, kShareLockBase, 2 * kKinds);
}

DWORD AcquireShareLocks(int fd, unsigned access, unsigned share) {
    access &= kShareKindAll;
    share &= kShareKindAll;
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        for (int k = 0; k < kKinds; ++k) {
            unsigned bit = 1u << k;
            bool fail = false;
            if ((access & bit) && lockCall(fd, F_OFD_SETLK, F_RDLCK, accessByte(k), 1) == -1)
                fail = true;
            if (!fail && !(share & bit) &&
                lockCall(fd, F_OFD_SETLK, F_RDLCK, denyByte(k), 1) == -1)
                fail = true;
            if (fail) {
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
