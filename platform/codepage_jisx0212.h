// JIS X 0212, the supplementary kanji set that EUC-JP writes as three bytes
// after 0x8F, from the system's EUC-JP table (glibc iconv). No Windows code
// page carries it in that form, so it is looked up by its code.
#pragma once

#include "platform/wintypes.h"

// The character of the code j1 j2 (each 0x21..0x7E); 0 when the table holds
// none for it or a byte is out of range.
WCHAR JisX0212ToUnicode(int j1, int j2);
