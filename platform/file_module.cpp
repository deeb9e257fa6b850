// GetModuleFileNameW: the program's or a loaded library's path in Windows form.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/winerror.h"

namespace {

// Finds the file behind a module, turns its path into Windows form and copies it into the caller's
// buffer. A null module means the running program, read from its link in /proc; readlink adds no
// terminator, so the path is built from the returned length.
bool programPath(std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return false;
    path.assign(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::string path;
    if (!module) {
        if (!programPath(path)) {
            SetLastErrorFromErrno(errno);
            return 0;
        }
    } else {
        Dl_info info = {};
        // The module value is looked up as an address inside a loaded image.
        if (!dladdr(module, &info) || !info.dli_fname) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = info.dli_fname;
        if (path.empty() || path[0] != '/') {
            // The program itself (or a library loaded by a relative name).
            char* full = path.empty() ? nullptr : realpath(path.c_str(), nullptr);
            if (full) {
                path = full;
                free(full);
            } else if (!programPath(path)) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return 0;
            }
        }
    }
    std::u16string name = WindowsPathFromLinux(path);
    if (size == 0 || !fileName) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator needs room too: a name of 10 characters fits a size of 11. With a size of 10,
    // the first 9 and a terminator are stored and 10 is returned.
    if (name.size() < size) {
        name.copy(fileName, name.size());
        fileName[name.size()] = u'\0';
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(name.size());
    }
    name.copy(fileName, size - 1);
    fileName[size - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}
