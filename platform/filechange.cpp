/*
 * Turns the inode's ctime, read by fstat on the handle's descriptor, into a FILETIME; `changeTime`
 * is written only on success.
 */
#include "platform/filechange.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "platform/wintime.h"

BOOL GetFileChangeTime(HANDLE file, LPFILETIME changeTime) {
    if (!changeTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int fd = FileDescriptorOfHandle(file);
    // FileDescriptorOfHandle has already set the last error here.
    if (fd < 0) return FALSE;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    *changeTime = TimespecToFileTime(st.st_ctim);
    return TRUE;
}
