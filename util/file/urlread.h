// Reading http, https and ftp URLs whole into memory files.
//
// Each function acts only on a path that begins with its own scheme
// ("http:" or "https:"; "ftp:"; compared without regard to letter case) and
// is longer than it; any other path gives null at once, without any network
// activity, so that the caller goes on to its next way of opening. The
// result is a new memory file positioned at its start that belongs to the
// caller; every failure (bad URL, no connection, a status other than 200, a
// certificate that is not accepted, a broken transfer) gives null.
#pragma once

#include "platform/wintypes.h"

class CFile;

CFile* DownloadHttpToMemory(LPCWSTR path);
CFile* DownloadFtpToMemory(LPCWSTR path);
