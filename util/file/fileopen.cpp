#include "util/file/fileopen.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/procid.h"
#include "platform/shellapi.h"
#include "platform/tempfile.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "platform/wintime.h"
#include "util/file/hxfile.h"
#include "util/file/pathparts.h"
#include "util/file/urlread.h"
#include "util/text/textutil.h"

namespace {

// Open flags of the service's reads, locks and new files.
constexpr UINT kOpenSharedRead = 0x8020;   // read, others may read
constexpr UINT kOpenLock = 0x0012;         // read and write, nothing shared
constexpr UINT kOpenTempNamed = 0x80009012;

constexpr DWORD kMoveDelayUntilReboot = 0x4;
constexpr DWORD kDriveProbeMillis = 1000;

// One entry per drive letter: the tick of its last probe in the high half
// and the probe's result in the low bit, changed as one value so that no
// reader pairs one probe's tick with another probe's result. Stale by age
// alone: a drive mapped or lost since is seen once its probe is
// kDriveProbeMillis old.
std::atomic<std::uint64_t> g_drives[26];

bool EmptyPath(LPCWSTR path) { return !path || !*path; }

WCHAR UpperAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }

}  // namespace

// ---- existence and drives ---------------------------------------------------

BOOL IsDriveAvailable(LPCWSTR path) {
    if (EmptyPath(path)) return FALSE;
    WCHAR letter = UpperAscii(path[0]);
    if (letter < u'A' || letter > u'Z' || path[1] != u':') return TRUE;
    std::atomic<std::uint64_t>& entry = g_drives[letter - u'A'];
    const DWORD now = GetTickCount();
    std::uint64_t stored = entry.load(std::memory_order_acquire);
    const DWORD storedTick = static_cast<DWORD>(stored >> 32);
    const std::int32_t age = static_cast<std::int32_t>(now - storedTick);
    if ((age < 0 ? -static_cast<std::int64_t>(age) : age) < kDriveProbeMillis)
        return static_cast<BOOL>(stored & 1);
    WCHAR root[] = u"A:\\";
    root[0] = letter;
    ULARGE_INTEGER freeToCaller, total, totalFree;
    // A drive whose root the caller may not look at (a file root that keeps
    // the thread's calls in a folder below it) is there all the same: its
    // files' own opens decide.
    const bool ok = GetDiskFreeSpaceExW(root, &freeToCaller, &total, &totalFree) != FALSE ||
                    GetLastError() == ERROR_ACCESS_DENIED;
    entry.store((static_cast<std::uint64_t>(now) << 32) | (ok ? 1u : 0u), std::memory_order_release);
    return ok ? TRUE : FALSE;
}

BOOL FileExistsFast(LPCWSTR path) {
    if (!IsDriveAvailable(path)) return FALSE;
    return PathFileExistsW(path);
}

BOOL FileExistsEx(LPCWSTR path, BOOL /*retry*/) { return FileExistsFast(path); }

DWORD GetProcessThreadNumber() { return GetCurrentProcessId() + GetCurrentThreadId(); }

// ---- find record and times ----------------------------------------------------

BOOL GetFileFindData(LPCWSTR path, WIN32_FIND_DATAW* data) {
    if (!path) return FALSE;
    CString longPath = MakeLongPath(path);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(longPath, &found);
    if (search == INVALID_HANDLE_VALUE) return FALSE;
    FindClose(search);
    if (data) *data = found;
    return TRUE;
}

BOOL GetFileWriteTime(LPCWSTR path, FILETIME* lastWrite) {
    WIN32_FIND_DATAW found;
    if (!GetFileFindData(path, &found)) return FALSE;
    if (lastWrite) *lastWrite = found.ftLastWriteTime;
    return TRUE;
}

BOOL GetLastWriteTime(LPCWSTR path, FILETIME* lastWrite) { return GetFileWriteTime(path, lastWrite); }

BOOL IsFileNewerValue(LPCWSTR path, FILETIME time) {
    if (EmptyPath(path)) return FALSE;
    FILETIME written;
    if (!GetFileWriteTime(path, &written)) return FALSE;
    auto value = [](const FILETIME& t) {
        return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return value(time) < value(written) ? TRUE : FALSE;
}

BOOL IsFileNewer(LPCWSTR path, const FILETIME* time) {
    if (!time) return FALSE;
    return IsFileNewerValue(path, *time);
}

BOOL GetFileTimes(LPCWSTR path, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
    if (EmptyPath(path)) return FALSE;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    BOOL ok = GetFileTime(file, creation, lastAccess, lastWrite);
    CloseHandle(file);
    return ok;
}

BOOL SetFileTimes(LPCWSTR path, const FILETIME* creation, const FILETIME* lastAccess,
                  const FILETIME* lastWrite) {
    if (EmptyPath(path)) return FALSE;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    BOOL ok = SetFileTime(file, creation, lastAccess, lastWrite);
    CloseHandle(file);
    return ok;
}

void TouchFile(LPCWSTR path) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    SetFileTimes(path, &now, &now, &now);
}

// ---- opening ---------------------------------------------------------------------

CFile* OpenFileForAccess(LPCWSTR path, int mode) {
    if (mode == 0) return nullptr;
    auto file = std::make_unique<HxFile>(HXFILE_TYPE_PLAIN);
    if (!file->Open(path, mode == 1 ? kOpenSharedRead : kOpenLock, nullptr)) return nullptr;
    return file.release();
}

CFile* OpenAnyForRead(LPCWSTR path) {
    if (EmptyPath(path)) return nullptr;
    if (CFile* file = DownloadHttpToMemory(path)) return file;
    if (CFile* file = DownloadFtpToMemory(path)) return file;
    return OpenLocalForRead(path);
}

HxFile* OpenLocalForRead(LPCWSTR path) {
    // The open itself tells whether the file is there, so the existence
    // test is left to it; only a drive found unreachable within the last
    // second is refused without asking. A path that exists as a local file
    // is never a URL, so nothing is downloaded here either.
    if (EmptyPath(path) || !IsDriveAvailable(path)) return nullptr;
    auto file = std::make_unique<HxFile>(HXFILE_TYPE_PLAIN);
    if (!file->Open(path, kOpenSharedRead, nullptr)) return nullptr;
    return file.release();
}

HxFile* CreateFileForWrite(LPCWSTR path) {
    const int type = HxFile::BuffMode == 1 ? HXFILE_TYPE_BUFFERED : HXFILE_TYPE_PLAIN;
    return HxFile::CreateWriteRetry(path, type, 0);
}

HxFile* CreateFileForWriteAlias(LPCWSTR path) { return CreateFileForWrite(path); }

HxFile* CreateTempNamedFile(LPCWSTR path) {
    auto file = std::make_unique<HxFile>(HXFILE_TYPE_PLAIN);
    if (!file->Open(path, kOpenTempNamed, nullptr)) return nullptr;
    return file.release();
}

// ---- moving and deleting -----------------------------------------------------------

BOOL MoveFileReplace(LPCWSTR source, LPCWSTR destination) {
    if (EmptyPath(source) || EmptyPath(destination)) return FALSE;
    return MoveFileExW(source, destination, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
}

BOOL MoveFileAtReboot(LPCWSTR source, LPCWSTR destination) {
    return MoveFileExW(source, destination, kMoveDelayUntilReboot);
}

int RecycleFile(LPCWSTR path, int mode) {
    if (EmptyPath(path)) return 0;
    if (mode & RECYCLE_CLEAR_ATTRIBUTES) {
        DWORD attributes = GetFileAttributesW(path);
        constexpr DWORD kCleared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kCleared))
            SetFileAttributesW(path, attributes & ~kCleared);
        mode &= ~RECYCLE_CLEAR_ATTRIBUTES;
    }
    if (mode == RECYCLE_DELETE) return DeleteFileW(path) ? 1 : 0;

    // The name list: the path (cut at 4094 characters), its zero and a
    // second zero.
    WCHAR names[4096] = {};
    SetStringN(names, path, 4095);
    names[std::char_traits<char16_t>::length(names) + 1] = 0;
    SHFILEOPSTRUCTW operation{};
    operation.hwnd = nullptr;
    operation.wFunc = FO_DELETE;
    operation.pFrom = names;
    operation.pTo = nullptr;
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI;
    if (SHFileOperationW(&operation) == 0) return 1;
    if (mode == RECYCLE_OR_DELETE) return DeleteFileW(path) ? 2 : 0;
    return 0;
}

BOOL IsTempFile(LPCWSTR path) {
    if (EmptyPath(path)) return FALSE;
    HxPathParts parts(path);
    if (CString(parts.ext).CompareNoCase(u".tmp") == 0) return TRUE;
    WCHAR temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return FALSE;
    return parts.GetFolderPath().CompareNoCase(temp) == 0 ? TRUE : FALSE;
}

void CloseAndDelete(CFile* file, LPCWSTR path) {
    if (file) {
        try {
            file->Close();
        } catch (const CException&) {
            // The object goes anyway; a failed close has nothing left to save.
        }
        delete file;
    }
    if (!EmptyPath(path)) DeleteFileW(path);
}
