// Status lines of the page component: a three-digit code, a blank and a
// reason, put on the response as its status. The texts are what clients
// read and compare, so they are exact (926 keeps its trailing blank).
//
// The handle component keeps the same codes as numbers and has its own,
// partly different wording; it uses only the codes from here.
#pragma once

#include "platform/wintypes.h"

enum PageStatus : int {
    kStatusNone = 0,  // no status to set
    kStatusOK = 200,
    kStatusNoSuchFile = 903,
    kStatusFileLocked = 911,
    kStatusFileLockFailed = 912,
    kStatusCacheOpenFailed = 921,  // handle component only
    kStatusCacheOpenWriteFailed = 922,
    kStatusCacheCompressionFailed = 923,
    kStatusUploadProcessError = 924,
    kStatusUploadHeaderError = 925,
    kStatusUploadUserUnmatch = 926,
    kStatusUploadPasswordUnmatch = 927,
    kStatusUploadOpenWriteFail = 928,
    kStatusTotalBytesZero = 929,
    kStatusBinaryWriteFailed = 930,
    kStatusBinaryReadFailed = 931,  // a file too long to be counted in one send
    kStatusOpenTempFileFailed = 949,
};

// The page component's status line for a code, or null for a code that has
// no page text (kStatusNone, the handle component's own codes, anything
// else).
LPCWSTR PageStatusText(int code);
