// The body of an upload: a 304-byte file-information header, FILEINFO_HD,
// then an information block enciphered with the system's own stream cipher
// (file name, reference path, user name and password as UTF-16 strings),
// then the file's bytes. All integers are little-endian.
//
//   offset 0            FILEINFO_HD (304 bytes)
//   offset 304          information block (nInfoLen bytes, enciphered)
//   304 + nInfoLen      file data (nDataLen bytes)
//
// Also here: writing an uploaded file in the place of the one it replaces,
// which is kept as its next numbered version; both components store their
// uploads so.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/cstring.h"
#include "platform/wintypes.h"
#include "util/file/resolve.h"

// One string of the information block: present when nExist is nonzero, at
// nOffset bytes from the block's start, UTF-16LE ended by a NUL.
struct FILEINFO_ENTRY {
    INT nExist;
    INT nOffset;
};

struct FILEINFO_HD {
    INT nSize;              // 0: must be 304
    UINT nMagic;            // 4: must be 0x024B19BF
    INT nVer;               // 8: must be 1
    BYTE reserved1[4];        // 12
    INT nInfoLen;           // 16: bytes of the information block
    INT nDataLen;           // 20: bytes of the file data
    BYTE reserved2[4];        // 24
    UINT nAttr;             // 28: bit 0: store the data as a zlib stream
    INT nSum;               // 32: sum of the deciphered block's bytes
    BYTE reserved3[12];       // 36
    FILEINFO_ENTRY lpInfo[4]; // 48: file name, reference path, user, password
    BYTE reserved4[224];      // 80
};

static_assert(sizeof(FILEINFO_HD) == 304);
static_assert(offsetof(FILEINFO_HD, nInfoLen) == 16);
static_assert(offsetof(FILEINFO_HD, nAttr) == 28);
static_assert(offsetof(FILEINFO_HD, lpInfo) == 48);

constexpr INT kFileInfoHeaderSize = 304;
constexpr UINT kFileInfoMagic = 0x024B19BF;
constexpr INT kFileInfoVersion = 1;
constexpr UINT kFileInfoAttrCompress = 0x1;

// Entries of lpInfo.
constexpr int kInfoFileName = 0;
constexpr int kInfoRefPath = 1;
constexpr int kInfoUserName = 2;
constexpr int kInfoPassword = 3;

// Longest string of the information block, in characters.
constexpr int kInfoStringMaxChars = 1000;

// One string of the block: TRUE and `text` set when the entry is present,
// its string starts inside the block, its NUL lies inside the block and it
// has at most 1000 characters; otherwise FALSE and `text` unchanged.
BOOL GetHeaderInfoString(const FILEINFO_ENTRY& entry, CString& text, const BYTE* block,
                         INT blockLength);

// What CheckFileInfoHeader takes out of a body.
struct FileInfoStrings {
    CString fileName;  // as the header names it (ResolveUploadFileName resolves it)
    CString refPath;   // empty when absent
    CString user;      // empty when absent
    CString password;  // empty when absent
};

// Checks the header of a received body of `bodyLength` bytes, deciphers the
// information block in place with `key` (keyLength bytes) and takes out its
// strings. It looks at nothing but the body: the file name is resolved
// against the reference path by ResolveUploadFileName, once the user and
// password have passed. FALSE with `error` naming the check that failed:
//   "pHd->nSize != sizeof(FILEINFO_HD)", "pHd->nMagic", "pHd->nVer",
//   "pHd->nSum <computed> <nSum> (<nInfoLen>)", "pHd->lpInfo[0]",
// and, for a body that cannot hold what its header announces (checked
// before anything is deciphered), "body <n> bytes < sizeof(FILEINFO_HD)" or
// "body <n> bytes < 304 + nInfoLen <i> + nDataLen <d>".
BOOL CheckFileInfoHeader(BYTE* body, DWORD bodyLength, const BYTE* key, int keyLength,
                         FileInfoStrings& strings, CString& error);

// How far the search for a file name that the header's reference path
// resolves may go: the header's strings are as long as 1000 characters, and
// the search grows with the square of each one's folder count. Within these
// bounds a name of 6 folders and a reference of as many are searched whole;
// a search cut short costs some 10 ms and 1 MiB.
constexpr ResolveLimits kUploadResolveLimits{8192, 512u * 1024};

// For a header whose user and password have passed: the file name resolved
// against the reference path (ResolveFilePath) when one is given, within
// kUploadResolveLimits. FALSE, the name left as it is and `error`
// "pHd->lpInfo[1] ..." when the search would pass them.
BOOL ResolveUploadFileName(FileInfoStrings& strings, CString& error);

// The header of a checked body (aligned copy).
FILEINFO_HD ReadFileInfoHeader(const BYTE* body);

class HxFile;

// How WriteInPlaceOf ended. Every outcome but Written leaves the target and
// every version as they were.
enum class ReplaceOutcome {
    Written,       // the new content stands whole at the target
    CreateFailed,  // the new content could not be put in place: no file for
                   // it could be made beside the target, the target is a
                   // folder or held by another without sharing deletion, or
                   // no version name is free
    WriteFailed,   // `write` failed, or its bytes could not be put on disk
    Refused,       // `mayReplace` said no
    Busy,          // the folder's update lock, or the end of the target's
                   // readers, was waited for in vain (FolderLockWaitSeconds,
                   // ReaderWaitSeconds), or as many uploads as may wait at
                   // once (WaitingUploads) were waiting already
};

// Writes new content in the place of the file at `target`, so that the
// target holds the old content or the new one whole at every moment, also
// when the process dies on the way:
// 1. `write` fills a new, empty file beside the target (a "ZEL….TMP" file in
//    the target's folder, which the system flushes to disk afterwards);
// 2. under the update lock of the target's folder, which orders every
//    replacement in that folder among threads and processes (waited for
//    FolderLockWaitSeconds at most): `mayReplace`
//    (may be empty) is asked; with `keepVersion` the old file also takes
//    the next numbered version name (one above the highest present; a name
//    that is taken meanwhile is stepped over, never replaced); the new file
//    then takes the target's name at once, and the folder is flushed.
// With `options.waitForReaders`, opens that only read the target (a
// download) are waited for, at most ReaderWaitSeconds, before and under the
// lock; an open kept as a lock, or one that writes, refuses the replacement
// at once (CreateFailed). Once the readers of the moment are gone, later
// ones are refused until the target is replaced, so that downloads that
// follow each other do not starve the upload. While it waits for either,
// the call counts among the process's waiting uploads,
// of which at most WaitingUploads wait at once; one more is Busy at once.
// A failure removes the new file and undoes the version name. Without
// `keepVersion` the old file is replaced outright. The temporary file is
// all a crash can leave behind, besides the version name of an old file
// that still stands at the target; the next replacement takes that name
// as the old file's version instead of a second one. The new file starts with the permission
// bits of the file it replaces (TakeModeOf; `write` may give it others),
// else 0666 less the umask.
struct ReplaceOptions {
    // Wait for opens that only read the target (downloads) to end, up to
    // ReaderWaitSeconds, as uploads do; otherwise such an open makes the
    // replacement Busy at once.
    bool waitForReaders = false;
    // The caller's own open of the target (a lock that `mayReplace` lets
    // go), which the wait for readers before the folder's lock leaves out.
    HANDLE ownHold = INVALID_HANDLE_VALUE;
};
ReplaceOutcome WriteInPlaceOf(LPCWSTR target, BOOL keepVersion, const std::function<bool(HxFile&)>& write,
                              const std::function<bool()>& mayReplace = {}, const ReplaceOptions& options = {});

// Gives `file` the permission bits of the open file `model`, whatever the
// umask; its owner may always write it (a new file is never made read-only
// by them). A copy built through WriteInPlaceOf takes its source's so.
void TakeModeOf(HANDLE model, HxFile& file);

// Starts putting `count` bytes written at `offset` of `file` on disk
// without waiting for them: a writer of large content calls it as it goes,
// so that the flush of WriteInPlaceOf finds little left to wait for. Only a
// hint; the flush still makes the content durable.
void StartWriteBack(HxFile& file, ULONGLONG offset, ULONGLONG count);

// Puts the bytes written to `file` so far on disk (its data, not its
// information), for a writer of large content that does so now and then
// while it writes: the disk's own cache takes time to flush in proportion
// to what it holds, so the flush of WriteInPlaceOf then finds little left.
// Only a speed-up: the flush still makes the content durable.
void FlushWrittenData(HxFile& file);

// The steps of WriteInPlaceOf, for tests that stop a process at one of them.
enum class ReplaceStep {
    TempCreated,  // the new, empty file stands beside the target (its path given)
    TempWritten,  // the new content is whole and on disk in that file
    VersionKept,  // the old file stands at the target and under its version name (given)
    Replaced,     // the new file stands at the target (given)
    WaitingForFolder,   // the folder's update lock is held by another: the call waits (target given)
    WaitingForReaders,  // opens that read the target keep it from being replaced: the call waits (target given)
};
using ReplaceStepObserver = void (*)(ReplaceStep step, LPCWSTR path);
// Null (the default) observes nothing.
void SetReplaceStepObserver(ReplaceStepObserver observer);
