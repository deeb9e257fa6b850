// The Windows profile functions over ini files. A file that begins with the
// UTF-16LE mark (FF FE) is read and written as UTF-16LE, any other in the
// ANSI code page; a file they create is ANSI. Section and key names compare
// without regard to case and to blanks around them; a value loses the blanks
// around it and one pair of enclosing quotes (" or ') when read. Lines end in
// CR LF when written (CR LF, LF or CR are read). A line beginning with ';'
// is a comment.
//
// Reads open the file shared for reading and writing; writes open it for
// reading and writing, shared for reading only, so a file that another
// holder opened without write sharing refuses them (ERROR_SHARING_VIOLATION).
#pragma once

#include "platform/wintypes.h"

// Copies the value of `key` in `section` (or, when missing, `def` without
// its trailing blanks; null reads as empty) into `buffer` of `size`
// characters, cut to size - 1 characters; returns the characters copied.
// A null section lists the section names, a null key the section's keys:
// each name ends in a terminator and the list in another; a list that does
// not fit is cut and the call returns size - 2. A missing file gives the
// default and ERROR_FILE_NOT_FOUND.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR def, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName);

// Sets `key` in `section` to `value`, creating the file, the section (at the
// end) and the key (after the section's last entry) as needed. A null value
// removes the key, a null key the whole section. A null section is
// ERROR_INVALID_PARAMETER (unless key and value are null too: nothing to do,
// TRUE).
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);

// The entries "key=value" of `section`, each ending in a terminator and the
// list in another; returns the characters written without the last
// terminator, size - 2 when the list had to be cut.
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName);
