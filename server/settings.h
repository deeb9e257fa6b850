// The service's process-wide settings values ([SvApp] of the settings file).
// The application's start-up (app.h) writes them once; the log and the
// components only read them, so they need nothing of the application
// object. Only DebugLevel changes after the start.
#pragma once

#include <atomic>
#include <string>

#include "platform/cstring.h"
#include "platform/wintypes.h"
#include "util/crypt/scramble.h"

// Log verbosity ("DebugLevel", 1 when missing; 10 until the start has read
// it). Pages may change it at any time through the page component.
extern std::atomic<LONG> DebugLevel;
// Transfer chunk in KiB ("BufferKB", 1024): 0 or less 1 MiB, 65536 or more
// 64 MiB; above 1024 response buffering and the per-chunk flush are off.
extern LONG BufferKB;
// Response buffering switch and per-chunk flush while BufferKB <= 1024
// ("Buffer", 0).
extern LONG Buffer;
// Printed in the settings line only ("FileTxMode", 1).
extern LONG FileTxMode;
// Files one object may hold open as locks ("LockLimit", 64; less than 1
// takes the default), and all the objects of the process together
// ("LockLimitTotal", 4096; the same). Past either a lock request fails as
// a lock that cannot be taken; what is held can always be released.
extern LONG LockLimit;
extern LONG LockLimitTotal;
constexpr LONG kDefaultLockLimit = 64;
constexpr LONG kDefaultLockLimitTotal = 4096;
// The disk that the compressed copies of byte ranges of one file may take
// together, in KiB ("RangeCopyKB", 16384); each copy counts at least one
// 4 KiB block. A new copy that would pass it removes the oldest ones first;
// one that cannot be kept within it serves its own call only. 0 or less:
// no range copy is kept.
extern LONG RangeCopyKB;
constexpr LONG kDefaultRangeCopyKB = 16384;
// The most a day's log file grows to, in MiB ("LogLimitMB", 1024; 0 or
// less: no bound): past it the day's later lines are dropped, after one
// line that says so, since clients without credentials can make lines.
extern LONG LogLimitMB;
constexpr LONG kDefaultLogLimitMB = 1024;
// How long an upload waits for the update lock of its target's folder, in
// seconds ("FolderLockWaitSeconds", 10; 0 not at all, less than 0 takes
// the default); past it the upload fails as busy, changing nothing.
extern LONG FolderLockWaitSeconds;
constexpr LONG kDefaultFolderLockWaitSeconds = 10;
// How long an upload waits for opens that only read its target (downloads)
// to end, in seconds ("ReaderWaitSeconds", 10; the same rules); past it the
// upload fails as busy. A file held as a lock refuses an upload at once.
extern LONG ReaderWaitSeconds;
constexpr LONG kDefaultReaderWaitSeconds = 10;
// How many uploads of the process may wait at once for either
// ("WaitingUploads"; less than 1: the number of processors, a third of the
// HTTP host's page workers); one more fails as busy at once, so that
// waiting uploads never take every page worker.
extern LONG WaitingUploads;

// Keys that clients share with the service. They are settings so that an
// installation can change them together with its clients; the defaults are
// the values the existing clients use. They are never logged.
//
// The pass phrase of enciphered downloads ("DownloadPassPhrase"): its bytes
// in the ANSI code page, without a terminator.
extern std::string DownloadPassPhrase;
// The cipher key of the upload header's information block
// ("UploadHeaderKey"): its bytes in the ANSI code page, without a terminator.
extern std::string UploadHeaderKey;
// Appended to a handle component's session identifier to form its session
// key ("SessionKeySuffix").
extern CString SessionKeySuffix;
// The key block of the scrambled texts that CyriptoDecode reads
// ("ScrambleKey0", "ScrambleKey1", "ScrambleKey2"; each 0 to 65535).
extern ScrambleKeyBlock ScrambleKey;

// The defaults of the settings above.
extern const char kDefaultDownloadPassPhrase[];
extern const char kDefaultUploadHeaderKey[];
extern const WCHAR kDefaultSessionKeySuffix[];
