// The remaining path utilities: names for new files that do not collide
// with existing ones (numbered, random or dated), new temporary files that
// fall back to memory, relative paths, quoting, environment expansion and
// the resolution of shell shortcuts (.lnk files).
//
// A name is free when neither the name itself nor the name followed by "-"
// exists (MakeDatedName tests only the name itself). A free name is only
// tested, not reserved: two threads asking at the same moment may get the
// same one (the process-and-thread number in the names keeps threads apart
// in the ordinary case). Random numbers come from the runtime's shared
// generator.
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"

class CFile;

// ---- unique and dated names -------------------------------------------------

// folder + prefix + the process-and-thread number + extension when that is
// free (a non-empty extension only); else the same with a five-digit counter
// 00000..09999 before the extension; else up to 10,000 tries with two random
// five-digit numbers. Empty when none was free. A null or empty folder is
// the system's temporary folder; a folder that is passed must end with a
// backslash itself. A null prefix is "zel", a null extension ".tmp".
CString MakeUniqueFileName(LPCWSTR folder, LPCWSTR prefix, LPCWSTR extension);
// MakeUniqueFileName in the temporary folder.
CString MakeUniqueTempName(LPCWSTR prefix, LPCWSTR extension);

// A name in `folder` (a closing backslash is added when missing) made of
// the current local date and time, "YYYYMMDD-hhmmss-<n><extension>", with
// the first counter n from 0 whose name does not exist; after 10,000 taken
// counters, up to 10,000 random four-digit ones. FALSE when none was free
// (`name` then holds the last name tried).
BOOL MakeDatedName(CString& name, LPCWSTR folder, LPCWSTR extension);

// ---- temporary files -----------------------------------------------------------

// A new file that the system names in its temporary folder (ZEL....TMP),
// its name in `name`. With the bit 0x80000000 in `flags` the file is hidden
// and deleted when closed; otherwise it stays. Never null: when the file
// cannot be made the result is a new memory file and `name` is empty. The
// caller deletes the object.
CFile* OpenNewTempFile(CString& name, DWORD flags);
// The same under the name MakeUniqueTempName(prefix, extension) gives.
CFile* OpenUniqueTempFile(LPCWSTR prefix, LPCWSTR extension, CString& name, DWORD flags);

// ---- relative paths, quoting, environment ------------------------------------------

// `to` relative to `from` (each flagged as a folder or a file), without a
// leading ".\"; `to` itself (empty when null) when `from` is empty or the
// two share no root.
CString MakeRelativePath(LPCWSTR from, BOOL fromIsFolder, LPCWSTR to, BOOL toIsFolder);
// The path in double quotes when it contains a space; empty for null.
CString QuoteIfSpaced(LPCWSTR path);
// The text between a leading and a closing double quote, else the path
// itself; empty for null. A lone '"' gives an empty string.
CString Unquote(LPCWSTR path);
// `text` with its "%NAME%" references expanded, kept in `buffer` (room for
// 65,000 characters); a null or empty text is returned as it is. When the
// expansion fails the buffer receives the text unchanged. The result points
// into `buffer` (or is `text`).
LPCWSTR ExpandEnvironment(LPCWSTR text, CString& buffer);
// Expands `text` into `buffer` of `size` characters and returns what the
// system returns: the characters needed with the terminator (the buffer
// holds the result only when that is not above `size`), 0 on failure. The
// buffer is emptied first; a null or empty text gives 0.
DWORD ExpandEnvironmentToBuffer(LPCWSTR text, LPWSTR buffer, int size);

// ---- shortcuts -------------------------------------------------------------------------

// Reads the shortcut file `path` through the shell's link object (COM must
// be initialised on the thread), resolves it (the target must exist) and
// gives its target and arguments. TRUE when the target is not empty; FALSE
// when the link object cannot be made, loaded or resolved. Both strings are
// emptied first.
BOOL ResolveLnk(LPCWSTR path, CString& target, CString& arguments);
// FALSE when `path` does not exist; ResolveLnk(path) when that succeeds;
// otherwise ResolveLnk of the path with ".lnk" appended.
BOOL ResolveShortcut(LPCWSTR path, CString& target, CString& arguments);
