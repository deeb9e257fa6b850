/*
 * Defines the process-wide settings with the values they hold until start-up writes over them, so
 * code that runs before then works with these defaults.
 */
#include "server/settings.h"

std::atomic<LONG> DebugLevel{10};
LONG BufferKB = 1024;
LONG Buffer = 0;
LONG FileTxMode = 1;
LONG LockLimit = kDefaultLockLimit;
LONG LockLimitTotal = kDefaultLockLimitTotal;
LONG RangeCopyKB = kDefaultRangeCopyKB;
LONG LogLimitMB = kDefaultLogLimitMB;
LONG FolderLockWaitSeconds = kDefaultFolderLockWaitSeconds;
LONG ReaderWaitSeconds = kDefaultReaderWaitSeconds;
LONG WaitingUploads = 0;

const char kDefaultDownloadPassPhrase[] = "KtRivQuel19x73";
const char kDefaultUploadHeaderKey[] = "Dwoq8r1547";
const WCHAR kDefaultSessionKeySuffix[] = u"812kqwe703!!~~]#=RbnxKtLoop7319,,,68!!~!~%%*[]Z";
// Chosen so that every byte value encodes into three hexadecimal digits
// (K1 <= K0, K0 + 255 <= 0xFFF).

std::string DownloadPassPhrase = kDefaultDownloadPassPhrase;
// The setting is a copy of its default, so start-up can replace the one while the constant array
// stays as it is.
std::string UploadHeaderKey = kDefaultUploadHeaderKey;
CString SessionKeySuffix = kDefaultSessionKeySuffix;
ScrambleKeyBlock ScrambleKey = kDefaultScrambleKey;
