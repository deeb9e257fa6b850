/*
 * Keeps one Win32 error code per thread and translates errno values into such codes.
 */
#include "platform/lasterror.h"

#include <cerrno>

#include "platform/winerror.h"

namespace {
// Each thread starts at 0 and sees only the codes set on that thread.
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

// Several errno values share a code, so the mapping cannot be reversed. On Linux EAGAIN equals
// EWOULDBLOCK and ENOTSUP equals EOPNOTSUPP; adding a case for either would be a duplicate label.
DWORD Win32ErrorFromErrno(int err, bool missingFolder) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return missingFolder ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case ENOLCK: return ERROR_LOCK_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EIO: return ERROR_GEN_FAILURE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME_LOOP;
    case EBUSY: return ERROR_BUSY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ESPIPE: return ERROR_SEEK;
    case EFBIG: return ERROR_ARITHMETIC_OVERFLOW;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    // An unlisted errno still gives a nonzero code, so a failure is not mistaken for success.
    default: return ERROR_GEN_FAILURE;
    }
}

// An err of 0 resets the thread's last error to ERROR_SUCCESS.
DWORD SetLastErrorFromErrno(int err, bool missingFolder) {
    DWORD code = Win32ErrorFromErrno(err, missingFolder);
    SetLastError(code);
    return code;
}
