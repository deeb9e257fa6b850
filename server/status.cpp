/*
 * Maps a page status code to its fixed response line by searching a constant table, which holds no
 * state that changes between calls.
 */
#include "server/status.h"

namespace {

struct StatusLine {
    int code;
    LPCWSTR text;
};

// Each text repeats its code's digits by hand, so change the two together; a code without a row,
// such as 921, yields null.
constexpr StatusLine kPageStatusLines[] = {
    {kStatusOK, u"200 OK"},
    {kStatusNoSuchFile, u"903 No such file"},
    {kStatusFileLocked, u"911 File Locked"},
    {kStatusFileLockFailed, u"912 FileLock Failed"},
    {kStatusCacheOpenWriteFailed, u"922 CacheFileOpenWrite Failed"},
    {kStatusCacheCompressionFailed, u"923 Cache Compression Failed"},
    {kStatusUploadProcessError, u"924 Upload process error"},
    {kStatusUploadHeaderError, u"925 Upload Header error"},
    {kStatusUploadUserUnmatch, u"926 Upload Username unmatch "},
    {kStatusUploadPasswordUnmatch, u"927 Upload Password unmatch"},
    {kStatusUploadOpenWriteFail, u"928 Upload OpenWrite fail"},
    {kStatusTotalBytesZero, u"929 TotalBytes = 0"},
    {kStatusBinaryWriteFailed, u"930 BinaryWrite failed"},
    {kStatusBinaryReadFailed, u"931 BinaryRead failed"},
    {kStatusOpenTempFileFailed, u"949 OpenTempFile failed"},
};

}  // namespace

// The result points to a string literal, so it stays valid for the library's lifetime and must not
// be freed.
LPCWSTR PageStatusText(int code) {
    for (const StatusLine& line : kPageStatusLines) {
        if (line.code == code) return line.text;
    }
    return nullptr;
}
