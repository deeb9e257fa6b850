#include "server/upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/afxexcept.h"
#include "platform/file.h"
#include "platform/filedata.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/procid.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "platform/wintime.h"
#include "server/settings.h"
#include "util/crypt/streamcipher.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/pathparts.h"
#include "util/file/resolve.h"
#include "util/file/tempfiles.h"
#include "util/file/versions.h"

FILEINFO_HD ReadFileInfoHeader(const BYTE* body) {
    FILEINFO_HD header;
    std::memcpy(&header, body, sizeof header);
    return header;
}

BOOL GetHeaderInfoString(const FILEINFO_ENTRY& entry, CString& text, const BYTE* block,
                         INT blockLength) {
    if (entry.nExist == 0 || !block || blockLength <= 0) return FALSE;
    if (entry.nOffset < 0 || entry.nOffset >= blockLength) return FALSE;

    // Units are read byte by byte: a string may start at an odd offset.
    const BYTE* start = block + entry.nOffset;
    INT unitsLeft = (blockLength - entry.nOffset) / 2;
    std::u16string value;
    for (INT i = 0; i < unitsLeft; ++i) {
        char16_t unit = static_cast<char16_t>(start[2 * i] | (start[2 * i + 1] << 8));
        if (unit == 0) {
            text = CString(std::move(value));
            return TRUE;
        }
        if (i >= kInfoStringMaxChars) return FALSE;
        value.push_back(unit);
    }
    return FALSE;  // no NUL inside the block
}

BOOL CheckFileInfoHeader(BYTE* body, DWORD bodyLength, const BYTE* key, int keyLength,
                         FileInfoStrings& strings, CString& error) {
    if (!body || bodyLength < static_cast<DWORD>(kFileInfoHeaderSize)) {
        error.Format(u"body %u bytes < sizeof(FILEINFO_HD)", bodyLength);
        return FALSE;
    }
    FILEINFO_HD header = ReadFileInfoHeader(body);
    if (header.nSize != kFileInfoHeaderSize) {
        error = u"pHd->nSize != sizeof(FILEINFO_HD)";
        return FALSE;
    }
    if (header.nMagic != kFileInfoMagic) {
        error = u"pHd->nMagic";
        return FALSE;
    }
    if (header.nVer != kFileInfoVersion) {
        error = u"pHd->nVer";
        return FALSE;
    }
    // Nothing outside the received bytes is ever read.
    ULONGLONG needed = static_cast<ULONGLONG>(kFileInfoHeaderSize) +
                       static_cast<ULONGLONG>(header.nInfoLen < 0 ? 0 : header.nInfoLen) +
                       static_cast<ULONGLONG>(header.nDataLen < 0 ? 0 : header.nDataLen);
    if (header.nInfoLen < 0 || header.nDataLen < 0 || needed > bodyLength) {
        error.Format(u"body %u bytes < 304 + nInfoLen %d + nDataLen %d", bodyLength, header.nInfoLen,
                     header.nDataLen);
        return FALSE;
    }

    BYTE* block = body + kFileInfoHeaderSize;
    if (header.nInfoLen > 0 &&
        !DecipherBytes(block, static_cast<DWORD>(header.nInfoLen), key, keyLength)) {
        // Without a key the block stays enciphered; its sum cannot match
        // but must not be taken for plain text either.
        error = u"pHd->nSum (no key)";
        return FALSE;
    }
    UINT sum = 0;
    for (INT i = 0; i < header.nInfoLen; ++i) sum += block[i];
    if (sum != static_cast<UINT>(header.nSum)) {
        error.Format(u"pHd->nSum %d %d (%d)", static_cast<INT>(sum), header.nSum, header.nInfoLen);
        return FALSE;
    }

    CString fileName;
    if (!GetHeaderInfoString(header.lpInfo[kInfoFileName], fileName, block, header.nInfoLen)) {
        error = u"pHd->lpInfo[0]";
        return FALSE;
    }
    CString refPath, user, password;
    GetHeaderInfoString(header.lpInfo[kInfoRefPath], refPath, block, header.nInfoLen);
    GetHeaderInfoString(header.lpInfo[kInfoUserName], user, block, header.nInfoLen);
    GetHeaderInfoString(header.lpInfo[kInfoPassword], password, block, header.nInfoLen);

    strings.fileName = fileName;
    strings.refPath = refPath;
    strings.user = user;
    strings.password = password;
    return TRUE;
}

BOOL ResolveUploadFileName(FileInfoStrings& strings, CString& error) {
    if (strings.refPath.IsEmpty()) return TRUE;
    CString resolved;
    if (ResolveFilePathWithin(strings.fileName, strings.refPath, kUploadResolveLimits, resolved) ==
        ResolveResult::TooLarge) {
        error = u"pHd->lpInfo[1] cannot be resolved (too many folders)";
        return FALSE;
    }
    strings.fileName = resolved;
    return TRUE;
}

namespace {

// Whoever watches the steps of a replacement in this process (tests and
// benchmarks); the steps happen deep inside a component's call.
std::atomic<ReplaceStepObserver> g_stepObserver{nullptr};

void Observe(ReplaceStep step, LPCWSTR path) {
    if (ReplaceStepObserver observer = g_stepObserver.load()) observer(step, path);
}

// The full form of a path, or the path as it is when it has none.
CString FullPathOf(LPCWSTR path) {
    std::u16string buffer(4096, u'\0');
    DWORD n = GetFullPathNameW(path, static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n == 0 || n >= buffer.size()) return CString(path);
    buffer.resize(n);
    return CString(std::move(buffer));
}

// A new, empty file in `folder` under a name of its own ("ZEL" + eight hex
// digits + ".TMP"), open for reading and writing with nothing shared.
// Null when none could be made.
std::unique_ptr<HxFile> CreateTempBeside(const CString& folder, CString& name) {
    // The next name to try, shared by every thread of the process so that
    // two uploads into one folder rarely try the same name.
    static std::atomic<UINT> next{GetTickCount() ^ (GetCurrentProcessId() << 16)};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name.Format(u"%sZEL%08X.TMP", folder, next.fetch_add(0x9E3779B1u));
        // Made exclusively, so that the name is ours alone. The name is
        // taken as written: a folder of many files is not read through for
        // a name that differs in case (one of this form is ours alone).
        HANDLE made = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_POSIX_SEMANTICS, nullptr);
        if (made == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return nullptr;
        }
        CloseHandle(made);
        auto file = std::make_unique<HxFile>(HxFile::BuffMode == 1 ? HXFILE_TYPE_BUFFERED : HXFILE_TYPE_PLAIN);
        if (file->Open(name, CFile::modeReadWrite | CFile::shareExclusive)) return file;
        DeleteFileW(name);
        return nullptr;
    }
    return nullptr;
}

// Lets `write` fill the new file, then puts its bytes on disk and closes it.
ReplaceOutcome FillTemp(HxFile& file, const std::function<bool(HxFile&)>& write) {
    try {
        if (!write(file)) return ReplaceOutcome::WriteFailed;
        file.Flush();
        file.Close();
    } catch (const CException&) {
        return ReplaceOutcome::WriteFailed;
    }
    return ReplaceOutcome::Written;
}

bool IsFolder(LPCWSTR path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// ---- waits -------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Uploads of the process that wait at this moment, for a folder's lock or
// for the readers of their target.
std::atomic<LONG> g_waitingUploads{0};

// How many may wait at once: WaitingUploads, else one for each processor
// (the HTTP host runs three page workers for each, so waiting uploads take
// a third of them at most).
LONG WaitingUploadLimit() {
    if (WaitingUploads >= 1) return WaitingUploads;
    // Counted once: processors brought on or off line while the library is
    // loaded are not seen (the bound only keeps waits from taking every worker).
    static const unsigned processors = std::thread::hardware_concurrency();
    return processors > 0 ? static_cast<LONG>(processors) : 1;
}

// A place among the waiting uploads, held while one wait lasts.
class WaitPlace {
public:
    WaitPlace() = default;
    WaitPlace(const WaitPlace&) = delete;
    WaitPlace& operator=(const WaitPlace&) = delete;
    ~WaitPlace() {
        if (held_) g_waitingUploads.fetch_sub(1);
    }
    // False when as many uploads as may wait are waiting already.
    bool Take() {
        if (held_) return true;
        LONG now = g_waitingUploads.load();
        do {
            if (now >= WaitingUploadLimit()) return false;
        } while (!g_waitingUploads.compare_exchange_weak(now, now + 1));
        held_ = true;
        return true;
    }

private:
    bool held_ = false;
};

DWORD WaitMilliseconds(LONG seconds) {
    constexpr LONG kLongest = 24 * 60 * 60;  // a day: far past any client's patience
    return seconds <= 0 ? 0 : static_cast<DWORD>(std::min(seconds, kLongest)) * 1000u;
}

// Waits while opens that only read `target` keep it from being replaced,
// up to `until`: Written once none holds it (or it is gone), CreateFailed
// for a holder that keeps it as a lock or writes it (never waited for),
// Busy when the time is up or no upload more may wait. Readers end
// unannounced (in other processes too): the file is looked at again, soon
// at first, then every 16 ms.
ReplaceOutcome WaitForReaders(const CString& target, Clock::time_point until,
                              HANDLE ownHold = INVALID_HANDLE_VALUE) {
    WaitPlace place;
    bool told = false;
    for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 16)) {
        const DWORD holders = QueryFileHolders(target, ownHold);
        if (holders == FILE_HOLDERS_NONE) return ReplaceOutcome::Written;
        if (holders == FILE_HOLDERS_OTHER) return ReplaceOutcome::CreateFailed;
        if (Clock::now() >= until || !place.Take()) return ReplaceOutcome::Busy;
        if (!told) Observe(ReplaceStep::WaitingForReaders, target);
        told = true;
        Sleep(pause);
    }
}

// The update lock of the folder of `target`, waited for FolderLockWaitSeconds
// at most. INVALID_HANDLE_VALUE with `busy` set when it was waited for in
// vain or no upload more may wait.
HANDLE TakeFolderLock(const CString& target, bool& busy) {
    busy = false;
    HANDLE lock = LockFolderOfPathWithin(target, 0);
    if (lock != INVALID_HANDLE_VALUE || GetLastError() != ERROR_TIMEOUT) return lock;
    WaitPlace place;
    if (!place.Take()) {
        busy = true;
        return INVALID_HANDLE_VALUE;
    }
    Observe(ReplaceStep::WaitingForFolder, target);
    lock = LockFolderOfPathWithin(target, WaitMilliseconds(FolderLockWaitSeconds));
    busy = lock == INVALID_HANDLE_VALUE && GetLastError() == ERROR_TIMEOUT;
    return lock;
}

// Whether the entry `name` is the file that `held` holds open.
bool IsHeldFile(HANDLE held, const CString& name) {
    BY_HANDLE_FILE_INFORMATION a, b;
    if (!GetFileInformationByHandle(held, &a) || a.nNumberOfLinks < 2) return false;
    const HANDLE other = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    const bool same = GetFileInformationByHandle(other, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(other);
    return same;
}

// An open of `target` for deletion that shares everything (the guard of
// PutInPlace): Written with `guard` open, otherwise the outcome to report.
// While readers refuse it, it is asked for again every millisecond, up to
// `readersUntil`: downloads that follow each other leave the file free for
// a moment now and then, and the guard, once had, keeps later ones out. A
// holder that keeps the file as a lock, or writes it, refuses it at once.
ReplaceOutcome OpenGuard(const CString& target, Clock::time_point readersUntil, HANDLE& guard) {
    WaitPlace place;
    bool told = false;
    for (int vanished = 0;;) {
        guard = CreateFileW(target, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (guard != INVALID_HANDLE_VALUE) return ReplaceOutcome::Written;
        if (GetLastError() != ERROR_SHARING_VIOLATION) return ReplaceOutcome::CreateFailed;
        const DWORD holders = QueryFileHolders(target);
        if (holders == FILE_HOLDERS_OTHER) return ReplaceOutcome::CreateFailed;
        if (holders == FILE_HOLDERS_NONE) {
            // Gone already: an open that was only on its way in (it gives up
            // by itself when it sees the guard), or a reader that just ended.
            if (++vanished >= 100) return ReplaceOutcome::Busy;
            continue;
        }
        if (Clock::now() >= readersUntil || !place.Take()) return ReplaceOutcome::Busy;
        if (!told) Observe(ReplaceStep::WaitingForReaders, target);
        told = true;
        Sleep(1);
    }
}

// The second step of WriteInPlaceOf, under the folder's update lock: the
// written file `temp` takes the name `target`.
// `early`, when open, is a guard of the target taken before the lock; it is
// used or closed.
ReplaceOutcome PutInPlace(const CString& temp, const CString& target, bool keepVersion,
                          const std::function<bool()>& mayReplace, Clock::time_point readersUntil,
                          HANDLE& early) {
    if (IsFolder(target)) return ReplaceOutcome::CreateFailed;
    if (mayReplace && !mayReplace()) return ReplaceOutcome::Refused;
    const DWORD attributes = GetFileAttributesW(target);
    const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    // A name that may not be looked through (a link that a file root keeps
    // from leading out) is there all the same: the rename replaces the
    // entry itself, never what it leads to.
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
        error != ERROR_ACCESS_DENIED)
        return ReplaceOutcome::CreateFailed;
    const bool exists = error == ERROR_SUCCESS || error == ERROR_ACCESS_DENIED;
    // A read-only file cannot be replaced, only moved; a name that may not
    // be looked through cannot be held.
    bool link = exists && error == ERROR_SUCCESS && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
    if (early != INVALID_HANDLE_VALUE && !link) {
        CloseHandle(early);
        early = INVALID_HANDLE_VALUE;
    }
    if (!exists || (!keepVersion && !link)) {
        // The first file of that name, or the old one replaced outright; a
        // file that appeared meanwhile is not replaced without its version.
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (exists ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!MoveFileExW(temp, target, flags)) return ReplaceOutcome::CreateFailed;
        Observe(ReplaceStep::Replaced, target);
        return ReplaceOutcome::Written;
    }

    // The old file gets its version name as a second name while it still
    // stands at the target, and the new file then takes the target's name in
    // one step: the target is never missing. The guard, a handle that
    // shares everything but asks for deletion, keeps anybody from opening
    // the old file without sharing deletion meanwhile, so neither the last
    // step nor the undo of the version name asks the share modes again: an
    // open merely on its way in (it sees the guard and gives up) refuses
    // neither. A file system without second names moves the file instead:
    // there the target is missing between the two moves.
    HANDLE guard = INVALID_HANDLE_VALUE;
    auto release = [&] {
        if (guard != INVALID_HANDLE_VALUE) CloseHandle(guard);
        guard = INVALID_HANDLE_VALUE;
    };
    if (early != INVALID_HANDLE_VALUE) {
        std::swap(guard, early);
    } else if (link) {
        const ReplaceOutcome opened = OpenGuard(target, readersUntil, guard);
        if (opened != ReplaceOutcome::Written) return opened;
    }
    if (!keepVersion) {
        const BOOL replaced = ReplaceHeldFileW(guard, target, temp, MOVEFILE_WRITE_THROUGH);
        release();
        if (!replaced) return ReplaceOutcome::CreateFailed;
        Observe(ReplaceStep::Replaced, target);
        return ReplaceOutcome::Written;
    }
    // The highest version present, named by the folder's listing alone. When
    // it is the old file itself (an earlier replacement was cut short after
    // the old file took it), that is the old file's version already.
    CString version;
    const UINT highest = GetHighestGeneration(target, &version);
    const bool named = link && highest > 0 && IsHeldFile(guard, version);
    UINT number = highest + 1;
    int refusals = 0;
    while (!named) {
        if (number == 0) {  // every number up to the top is taken
            release();
            return ReplaceOutcome::CreateFailed;
        }
        version = MakeGenerationName(target, number, FALSE);
        if (link ? LinkHeldFileW(guard, target, version) : MoveFileExW(target, version, 0)) break;
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            ++number;  // taken meanwhile, or by something that is no version: the next one
        } else if (link && error == ERROR_NOT_SUPPORTED) {
            link = false;  // the same number, moved
            release();
        } else if (!link && error == ERROR_SHARING_VIOLATION && ++refusals < 100) {
            const ReplaceOutcome waited = WaitForReaders(target, readersUntil);
            if (waited != ReplaceOutcome::Written) return waited;
        } else {
            release();
            return ReplaceOutcome::CreateFailed;
        }
    }
    if (link) {
        Observe(ReplaceStep::VersionKept, version);
        const BOOL replaced = ReplaceHeldFileW(guard, target, temp, MOVEFILE_WRITE_THROUGH);
        // A name that stood before this replacement stays; one it made goes.
        if (!replaced && !named) DeleteHeldFileNameW(guard, version);
        release();
        if (!replaced) return ReplaceOutcome::CreateFailed;
    } else if (!MoveFileExW(temp, target, MOVEFILE_WRITE_THROUGH)) {
        MoveFileExW(version, target, MOVEFILE_WRITE_THROUGH);
        return ReplaceOutcome::CreateFailed;
    }
    Observe(ReplaceStep::Replaced, target);
    return ReplaceOutcome::Written;
}

}  // namespace

void StartWriteBack(HxFile& file, ULONGLONG offset, ULONGLONG count) {
    StartFileWriteBack(file.m_hFile, offset, count);
}

void FlushWrittenData(HxFile& file) { FlushFileData(file.m_hFile); }

void SetReplaceStepObserver(ReplaceStepObserver observer) { g_stepObserver.store(observer); }

void TakeModeOf(HANDLE model, HxFile& file) { CopyFilePermissions(model, file.m_hFile); }

ReplaceOutcome WriteInPlaceOf(LPCWSTR target, BOOL keepVersion, const std::function<bool(HxFile&)>& write,
                              const std::function<bool()>& mayReplace, const ReplaceOptions& options) {
    if (!target || !*target) return ReplaceOutcome::CreateFailed;
    const CString full = FullPathOf(target);
    // A folder is never replaced; nothing is written for it.
    if (IsFolder(full)) return ReplaceOutcome::CreateFailed;
    HxPathParts parts(full);
    CString temp;
    std::unique_ptr<HxFile> file = CreateTempBeside(parts.GetFolderPath(), temp);
    if (!file) return ReplaceOutcome::CreateFailed;
    // Ours until it is put in place or removed: never served, nor taken for
    // an orphan (util/file/tempfiles.h).
    const HxTempFileMark mark(temp);
    // The mode of the file it replaces: looked at without any access, so
    // that no share mode of its holders refuses the look.
    const HANDLE old = CreateFileW(full, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (old != INVALID_HANDLE_VALUE) {
        TakeModeOf(old, *file);
        CloseHandle(old);
    }
    Observe(ReplaceStep::TempCreated, temp);
    ReplaceOutcome outcome = FillTemp(*file, write);
    file.reset();
    if (outcome == ReplaceOutcome::Written) {
        Observe(ReplaceStep::TempWritten, temp);
        const Clock::time_point readersUntil =
            Clock::now() + std::chrono::milliseconds(options.waitForReaders ? WaitMilliseconds(ReaderWaitSeconds) : 0);
        // Downloads of the target are waited for before the folder's lock is
        // asked for (and before the caller lets go of its own lock), so that
        // neither the uploads of other files of the folder nor the process's
        // lock requests wait for them too. Without a lock of the caller's
        // own in the way, the guard of the last step is taken at the first
        // moment without readers and kept: later downloads are refused from
        // then on, as they are while a file is replaced. A lock found here
        // is left to the look under the folder's lock.
        HANDLE early = INVALID_HANDLE_VALUE;
        if (options.waitForReaders && QueryFileHolders(full, options.ownHold) == FILE_HOLDERS_READERS) {
            const ReplaceOutcome waited = options.ownHold == INVALID_HANDLE_VALUE
                                              ? OpenGuard(full, readersUntil, early)
                                              : WaitForReaders(full, readersUntil, options.ownHold);
            if (waited == ReplaceOutcome::Busy) outcome = ReplaceOutcome::Busy;
        }
        if (outcome == ReplaceOutcome::Written) {
            bool busy = false;
            const HANDLE lock = TakeFolderLock(full, busy);
            if (lock == INVALID_HANDLE_VALUE) {
                outcome = busy ? ReplaceOutcome::Busy : ReplaceOutcome::CreateFailed;
            } else {
                RemoveOrphanTempFilesBeside(full);
                outcome = PutInPlace(temp, full, keepVersion != FALSE, mayReplace, readersUntil, early);
                CloseHandle(lock);
            }
        }
        if (early != INVALID_HANDLE_VALUE) CloseHandle(early);
    }
    if (outcome != ReplaceOutcome::Written) DeleteFileW(temp);
    return outcome;
}
