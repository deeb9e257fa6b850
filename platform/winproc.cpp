/*
 * Answers Windows process queries from Linux's /proc: it hands out process handles, lists process
 * ids, turns a process's exe link into a Windows path and reads the system's processor times. A
 * handle from OpenProcess wraps only a process id; K32GetModuleFileNameExW looks that object up
 * and reads /proc afresh, so the handle does not keep the process alive. The path of the
 * statistics file is shared state behind a mutex, and GetSystemTimes fetches it through
 * ProcStatPath on each call.
 */
#include "platform/winproc.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/procid.h"
#include "platform/sysinfo_win.h"
#include "platform/winerror.h"

namespace {

class ProcessObject : public KernelObject {
public:
    explicit ProcessObject(DWORD id) : processId(id) {}
    const DWORD processId;
};

std::mutex g_statMutex;
std::string g_statPath;

bool ProcessExists(DWORD id) {
    struct stat st;
    std::string dir = "/proc/" + std::to_string(id);
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsNumber(const char* name) {
    // The loop below would pass an empty name as a number, so it is refused here.
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

void ToFileTime(ULONGLONG ticks, FILETIME* out) {
    if (!out) return;
    static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    // At 100 ticks a second one tick is 10000000 / 100 = 100000 units, so 250 ticks become
    // 25000000 units, or 2.5 seconds.
    ULONGLONG units = ticks * (10000000ull / static_cast<ULONGLONG>(hz));
    out->dwLowDateTime = static_cast<DWORD>(units);
    out->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

}  // namespace

void SetProcStatPathForTest(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_statMutex);
    g_statPath = path;
}

std::string ProcStatPath() {
    std::lock_guard<std::mutex> lock(g_statMutex);
    return g_statPath.empty() ? std::string("/proc/stat") : g_statPath;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    if (processId == 0 || !ProcessExists(processId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return InsertHandle(std::make_shared<ProcessObject>(processId));
}

BOOL K32EnumProcesses(DWORD* ids, DWORD bytes, DWORD* bytesReturned) {
    if (!bytesReturned || (!ids && bytes > 0)) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    DIR* dir = opendir("/proc");
    if (!dir) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    DWORD room = bytes / 4, count = 0;
    while (dirent* entry = readdir(dir)) {
        // With no room the loop ends before `ids` is touched, which is why a null `ids` is
        // accepted when `bytes` is 0. A full buffer ends the listing with success: 10 bytes give
        // room for 2 ids and 8 bytes reported.
        if (count >= room) break;
        if (!IsNumber(entry->d_name)) continue;
        ids[count++] = static_cast<DWORD>(std::stoul(entry->d_name));
    }
    closedir(dir);
    *bytesReturned = count * 4;
    return TRUE;
}

DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
    DWORD id;
    if (process == GetCurrentProcess()) {
        id = GetCurrentProcessId();
    } else {
        auto object = LookupHandleAs<ProcessObject>(process);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        id = object->processId;
    }
    if (module || !fileName || size == 0) {
        SetLastError(module ? ERROR_INVALID_HANDLE : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char target[PATH_MAX];
    std::string link = "/proc/" + std::to_string(id) + "/exe";
    // readlink writes no terminator; the length n alone bounds the text.
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) {
        SetLastError(errno == ENOENT ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
        return 0;
    }
    std::u16string name = WindowsPathFromLinux(std::string(target, static_cast<size_t>(n)));
    DWORD copied = static_cast<DWORD>(std::min<size_t>(name.size(), size - 1));
    name.copy(fileName, copied);
    fileName[copied] = u'\0';
    return copied;
}

BOOL GetSystemTimes(FILETIME* idleTime, FILETIME* kernelTime, FILETIME* userTime) {
    std::ifstream in(ProcStatPath());
    std::string label;
    ULONGLONG user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    if (!(in >> label) || label != "cpu" ||
        !(in >> user >> nice >> system >> idle >> iowait >> irq >> softirq)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    ToFileTime(idle + iowait, idleTime);
    // Idle time belongs in the kernel figure, so callers subtract it: system 100, irq 5, softirq
    // 15, idle 700 and iowait 50 give kernel 870 and idle 750, hence 120 busy.
    ToFileTime(system + irq + softirq + idle + iowait, kernelTime);
    ToFileTime(user + nice, userTime);
    return TRUE;
}
