/*
 * Provides a per-user temporary folder and creates uniquely named files in a folder the caller
 * chooses. GetTempPathW gets the Linux folder from PrivateTempFolderPath, which creates and checks
 * it, and translates it to Windows form. GetTempFileNameW works the other way: it builds Windows
 * names, maps each to Linux and lets an exclusive create decide whether the name is free. The
 * threads of the process share one atomic counter that sets where each search starts.
 */
#include "platform/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// Where the next search for a free number starts; spread over processes by
// the clock and the process id so that two processes rarely collide.
std::atomic<unsigned> g_nextNumber{[] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned>(ts.tv_nsec) ^ static_cast<unsigned>(ts.tv_sec) ^
           (static_cast<unsigned>(getpid()) << 8);
}()};

bool IsSep(WCHAR c) { return c == u'\\' || c == u'/'; }

}  // namespace

bool PrivateTempFolderPath(std::string& folder) {
    const char* env = std::getenv("TMPDIR");
    // A relative or empty TMPDIR falls back to /tmp. Trailing slashes are then dropped, so
    // "/var/tmp//" gives "/var/tmp/zelsv-1000" for user 1000, while a bare "/" survives the loop
    // and is handled in the join.
    std::string base = (env && env[0] == '/') ? env : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    folder = (base == "/" ? "" : base) + "/zelsv-" + std::to_string(geteuid());
    // An existing entry is accepted here only provisionally; its type and owner are checked next.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno(errno, true);
        return false;
    }
    struct stat st;
    // lstat describes a link itself rather than its target, so a link fails the directory test
    // below.
    if (lstat(folder.c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno, true);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        // A link or someone else's folder in a shared /tmp: not ours to use.
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // Comes after the type and owner checks because chmod follows links. Mode 0755, for example,
    // has group and other bits set and is narrowed to 0700.
    if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

namespace {

// Puts each lower digit in first and the higher ones before it, without leading zeros: 0x1A2
// becomes "1A2". The do-while makes 0 yield "0" instead of an empty string.
std::u16string HexNumber(unsigned n) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string s;
    do {
        s.insert(s.begin(), digits[n & 0xF]);
        n >>= 4;
    } while (n != 0);
    return s;
}

}  // namespace

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    std::string folder;
    if (!PrivateTempFolderPath(folder)) return 0;
    std::u16string path = WindowsPathFromLinux(folder);
    // This prefix marks a folder that the drive map gives no drive path.
    if (path.substr(0, 4) == u"\\\\?\\") {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    if (!IsSep(path.back())) path.push_back(u'\\');
    const DWORD length = static_cast<DWORD>(path.size());
    // A 20-character path needs room for 21: with that the result is 20, with less it is 21, so a
    // result not below bufferLength means nothing was copied.
    if (buffer == nullptr || bufferLength < length + 1) return length + 1;
    std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return length;
}

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
    if (pathName == nullptr || tempFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string head(WStrView(pathName));
    // Room for a separator, three prefix characters, four digits, ".TMP"
    // and the terminator in the caller's MAX_PATH buffer.
    if (head.size() > MAX_PATH - 14) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    if (!head.empty() && !IsSep(head.back())) head.push_back(u'\\');
    head += WStrView(prefixString).substr(0, 3);
    auto nameFor = [&](unsigned number) { return head + HexNumber(number & 0xFFFF) + u".TMP"; };
    auto copyOut = [&](const std::u16string& name) {
        std::memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    };

    // Only the name is cut to 16 bits: 0x12345 gives "2345.TMP" after the prefix, yet 0x12345 is
    // returned.
    if (unique != 0) {
        copyOut(nameFor(unique));
        return unique;
    }
    const unsigned start = g_nextNumber.fetch_add(1);
    for (unsigned i = 0; i < 0xFFFF; ++i) {
        // Never 0, which callers read as failure: a start of 0xFFFE gives 0xFFFF, and the next
        // step wraps to 1.
        const unsigned number = (start + i) % 0xFFFF + 1;  // 1 to 0xFFFF
        std::u16string name = nameFor(number);
        std::string linuxPath;
        if (!MapWindowsPath(name.c_str(), linuxPath)) return 0;
        // O_EXCL makes the test for existence and the creation one step, so two processes trying
        // the same name cannot both get it.
        int fd = rooted::Open(linuxPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            copyOut(name);
            return number;
        }
        // Only a taken name moves the search on; other errors would recur with the next number, so
        // they end it.
        if (errno == EEXIST) continue;
        if (errno == ENOENT || errno == ENOTDIR) {
            SetLastError(ERROR_DIRECTORY);
        } else {
            SetLastErrorFromErrno(errno);
        }
        return 0;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}
