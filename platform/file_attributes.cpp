// File attributes (kept in a user extended attribute) and file times.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "platform/file_object.h"
#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/winerror.h"

namespace {

// Presents Linux file metadata as Windows attributes and file times. Reading attributes merges a
// decimal number kept in an extended attribute with the write bits of the mode; times are
// converted between timespec and 100 ns counts from 1601. Writing tries the extended attribute
// first and falls back to the write bits where the file system refuses it, so both sources have to
// be read to know whether a file is read-only. The shared helpers use the descriptor when it is
// not negative and the path otherwise, which lets the by-handle and by-name calls run through the
// same code.
constexpr const char* kAttributeName = "user.zelsv.attributes";
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// EPERM counts as having no store because Linux answers it for user attributes on special files
// such as pipes and devices.
bool noStore(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == EPERM; }

// Without a store, read-only is the absence of every write bit.
bool writeReadOnlyBits(int fd, const std::string& linuxPath, bool readOnly) {
    struct stat st;
    if ((fd >= 0 ? fstat(fd, &st) : rooted::Stat(linuxPath, &st)) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    // Clearing read-only gives back the owner's write bit alone, and leaves a mode that still has
    // some write bit as it is. So setting turns 0644 into 0444, clearing turns 0444 into 0644, and
    // clearing 0664 changes nothing.
    mode_t want = readOnly ? (mode & ~kWriteBits) : (mode & kWriteBits ? mode : mode | S_IWUSR);
    if (want == mode) return true;
    return (fd >= 0 ? fchmod(fd, want)
                    : rooted::OnFile(linuxPath, true, [&](const char* name) { return chmod(name, want); })) == 0;
}

}  // namespace

DWORD ReadStoredAttributes(int fd, const std::string& linuxPath) {
    char text[16];
    ssize_t n = -1;
    if (fd >= 0) {
        // One byte is held back for the terminator added below. A stored value longer than 15
        // bytes makes the call fail and so reads as no attributes.
        n = fgetxattr(fd, kAttributeName, text, sizeof text - 1);
    } else {
        rooted::OnFile(linuxPath, true, [&](const char* name) {
            n = getxattr(name, kAttributeName, text, sizeof text - 1);
            // The result travels in n, not in the return value. If the callback never runs, n
            // stays -1 and the answer is 0.
            return 0;
        });
    }
    if (n <= 0) return 0;
    text[n] = '\0';
    return static_cast<DWORD>(std::strtoul(text, nullptr, 10)) & kStoredAttributeBits;
}

bool WriteStoredAttributes(int fd, const std::string& linuxPath, DWORD bits) {
    bits &= kStoredAttributeBits;
    int rc;
    // An empty set of bits is kept as no attribute at all, so removing one that is not there
    // counts as success.
    if (bits == 0) {
        rc = fd >= 0 ? fremovexattr(fd, kAttributeName)
                     : rooted::OnFile(linuxPath, true,
                                      [&](const char* name) { return removexattr(name, kAttributeName); });
        if (rc != 0 && errno == ENODATA) rc = 0;
    } else {
        char text[16];
        int len = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(bits));
        rc = fd >= 0 ? fsetxattr(fd, kAttributeName, text, len, 0)
                     : rooted::OnFile(linuxPath, true, [&](const char* name) {
                           return setxattr(name, kAttributeName, text, len, 0);
                       });
    }
    if (rc != 0) {
        // Without a store, read-only is the one bit carried over, as mode bits; the others are
        // dropped and the call can still succeed. A different error leaves errno for the caller to
        // report.
        if (!noStore(errno)) return false;
        return writeReadOnlyBits(fd, linuxPath, bits & FILE_ATTRIBUTE_READONLY);
    }
    // Clearing read-only must also make a file without write bits writable,
    // or it would still read as read-only.
    if (!(bits & FILE_ATTRIBUTE_READONLY)) {
        struct stat st;
        if ((fd >= 0 ? fstat(fd, &st) : rooted::Stat(linuxPath, &st)) == 0 && S_ISREG(st.st_mode) &&
            !(st.st_mode & kWriteBits))
            return writeReadOnlyBits(fd, linuxPath, false);
    }
    return true;
}

bool IsReadOnlyFile(int fd, const std::string& linuxPath, const struct stat& st) {
    // The mode is tested first, which saves reading the attribute. It is tested for regular files
    // only, so a directory is read-only just when the stored bit says so.
    if (S_ISREG(st.st_mode) && !(st.st_mode & kWriteBits)) return true;
    return ReadStoredAttributes(fd, linuxPath) & FILE_ATTRIBUTE_READONLY;
}

namespace {

DWORD attributesFrom(DWORD bits, const struct stat& st) {
    // The write bits of a directory are not looked at here.
    if (S_ISDIR(st.st_mode)) return (bits & ~FILE_ATTRIBUTE_TEMPORARY) | FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & kWriteBits)) bits |= FILE_ATTRIBUTE_READONLY;
    // FILE_ATTRIBUTE_NORMAL is given only when no other bit is set: mode 0644 with nothing stored
    // gives NORMAL, while mode 0444 gives READONLY alone.
    return bits ? bits : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

DWORD FileAttributesOfLinuxPath(const std::string& linuxPath, const struct stat& st) {
    return attributesFrom(ReadStoredAttributes(-1, linuxPath), st);
}

FILETIME FileTimeFromTimespec(const struct timespec& ts) {
    constexpr LONGLONG kEpoch = 116444736000000000LL;  // 1601 to 1970 in 100 ns
    // A remainder below 100 ns is cut off: 1 s and 250 ns after 1970 gives kEpoch + 10000002.
    LONGLONG v = static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + kEpoch;
    // FILETIME is unsigned, so a time before 1601 is reported as 0.
    if (v < 0) v = 0;
    ULONGLONG u = static_cast<ULONGLONG>(v);
    return FILETIME{static_cast<DWORD>(u), static_cast<DWORD>(u >> 32)};
}

struct timespec TimespecFromFileTime(const FILETIME& ft) {
    constexpr LONGLONG kEpoch = 116444736000000000LL;
    ULONGLONG u = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    LONGLONG v = static_cast<LONGLONG>(u) - kEpoch;
    LONGLONG sec = v / 10000000LL;
    LONGLONG rem = v % 10000000LL;
    // Division rounds toward zero, but tv_nsec may not be negative, so a time before 1970 borrows
    // a second. One tick before 1970 has v = -1, giving sec 0 and rem -1, which become sec -1 and
    // tv_nsec 999999900.
    if (rem < 0) {
        rem += 10000000LL;
        --sec;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>(rem * 100);
    return ts;
}

FILETIME CreationTimeOf(int fd, const std::string& linuxPath, const struct stat& st) {
    struct statx sx;
    int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx)
                     : rooted::Statx(linuxPath, STATX_BTIME, &sx);
    // statx can succeed without knowing the birth time; the mask tells whether the field was
    // filled. If it was not, the last write time stands in.
    if (rc == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec ts;
        ts.tv_sec = sx.stx_btime.tv_sec;
        ts.tv_nsec = sx.stx_btime.tv_nsec;
        return FileTimeFromTimespec(ts);
    }
    return FileTimeFromTimespec(st.st_mtim);
}

namespace {

// The Linux path of a caller's file name and what stat says of it; false
// with the last error set when the name is missing, maps nowhere or names
// nothing.
bool StatByName(LPCWSTR fileName, std::string& path, struct stat& st) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!MapWindowsPath(fileName, path)) return false;
    if (rooted::Stat(path, &st) != 0) {
        SetLastErrorForPath(path, errno);
        return false;
    }
    return true;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string path;
    struct stat st;
    if (!StatByName(fileName, path, st)) return INVALID_FILE_ATTRIBUTES;
    return FileAttributesOfLinuxPath(path, st);
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation) {
    if (infoLevel != GetFileExInfoStandard || !fileInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path;
    struct stat st;
    if (!StatByName(fileName, path, st)) return FALSE;
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation);
    data->dwFileAttributes = FileAttributesOfLinuxPath(path, st);
    data->ftCreationTime = CreationTimeOf(-1, path, st);
    data->ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
    data->ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
    // What stat gives as a directory's size depends on the file system, so callers get 0.
    ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    std::string path;
    struct stat st;
    if (!StatByName(fileName, path, st)) return FALSE;
    // Bits outside kStoredAttributeBits are ignored without an error, and a value holding none of
    // the stored bits clears whatever was kept.
    if (!WriteStoredAttributes(-1, path, attributes & kStoredAttributeBits)) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    auto obj = LookupFile(file);
    if (!obj) return FALSE;
    struct stat st;
    if (!information) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fstat(obj->fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // From the open file itself, whatever its name names by now.
    information->dwFileAttributes = attributesFrom(ReadStoredAttributes(obj->fd, obj->linuxPath), st);
    information->ftCreationTime = CreationTimeOf(obj->fd, obj->linuxPath, st);
    information->ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
    information->ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
    // Device and inode number together identify a file; the device number is cut to its low 32
    // bits here.
    information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    ULONGLONG index = static_cast<ULONGLONG>(st.st_ino);
    information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    information->nFileIndexLow = static_cast<DWORD>(index);
    return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
    auto obj = LookupFile(file);
    if (!obj) return FALSE;
    struct stat st;
    if (fstat(obj->fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // Each pointer may be null, and one fstat serves all three times.
    if (creation) *creation = CreationTimeOf(obj->fd, obj->linuxPath, st);
    if (lastAccess) *lastAccess = FileTimeFromTimespec(st.st_atim);
    if (lastWrite) *lastWrite = FileTimeFromTimespec(st.st_mtim);
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
    (void)creation;  // Linux keeps no settable birth time
    auto obj = LookupFile(file);
    if (!obj) return FALSE;
    if (!obj->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto pick = [](const FILETIME* ft) {
        struct timespec ts;
        // A null pointer, a zero time and a time of all ones each leave the file's time as it is,
        // since UTIME_OMIT makes futimens skip the entry. Without this test a zero FILETIME would
        // be set as a date in 1601.
        if (!ft || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
            (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu)) {
            ts.tv_sec = 0;
            ts.tv_nsec = UTIME_OMIT;
        } else {
            ts = TimespecFromFileTime(*ft);
        }
        return ts;
    };
    // futimens expects the access time first and the write time second.
    struct timespec times[2] = {pick(lastAccess), pick(lastWrite)};
    if (futimens(obj->fd, times) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CopyFilePermissions(HANDLE model, HANDLE file) {
    auto from = LookupFile(model);
    auto to = LookupFile(file);
    if (!from || !to) return FALSE;
    struct stat st;
    // Set-user, set-group and sticky bits are not carried over. The owner's write bit is added, so
    // a model with mode 0444 gives 0644.
    if (fstat(from->fd, &st) != 0 || fchmod(to->fd, (st.st_mode & 0777) | S_IWUSR) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}
