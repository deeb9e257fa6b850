/*
 * Passes write-back, data flushes and link tests on to Linux calls without reporting errors: a
 * failed link test just answers FALSE.
 */
#include "platform/filedata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file.h"
#include "platform/pathmap.h"

void StartFileWriteBack(HANDLE file, ULONGLONG offset, ULONGLONG count) {
    const int fd = FileDescriptorOfHandle(file);
    // To sync_file_range a count of 0 means everything up to the end of the file, so it is kept
    // out.
    if (fd >= 0 && count > 0)
        sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
}

void FlushFileData(HANDLE file) {
    const int fd = FileDescriptorOfHandle(file);
    if (fd >= 0) fdatasync(fd);
}

BOOL IsSymbolicLinkPath(LPCWSTR path) {
    std::string linux;
    struct stat st {};
    return path && MapWindowsPath(path, linux) && lstat(linux.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? TRUE
                                                                                                          : FALSE;
}
