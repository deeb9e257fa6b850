// Registry, shell and key-text routines: registry subtrees saved to and
// restored from a file, classes registration with the per-user redirect,
// shell file-type registration, the browser-emulation setting of the
// embedded web control, and the line-oriented key-and-value texts.
//
// Key texts are lines separated by CR, LF or CR LF, each a key followed
// immediately by its value; the key includes its own separator ("a=").
//
// The registry-tree file (ExportRegKey / ImportRegKey): 32-bit
// little-endian numbers, UTF-16LE texts without terminator, three records:
//   key    0, name length n (characters), name, class length m, class,
//          then the key's own contents up to and including its end record;
//   value  1, REG_ type, name length n, name, data length d (bytes), data;
//   end    2.
// A key's contents: each subkey's key record (followed by its contents),
// then every value record, then one end record.
#pragma once

#include "platform/afxfile.h"
#include "platform/cstring.h"
#include "platform/registry.h"
#include "platform/wintypes.h"

// ---- registry ----------------------------------------------------------------

// Under the framework's per-user registration, HKEY_CLASSES_ROOT and `key`
// become HKEY_CURRENT_USER and "Software\Classes\<key>"; otherwise both stay.
void RedirectClassesRoot(HKEY& root, CString& key);

// Sets the default value of the classes key `key` (created when missing) to
// `value`, or with `valueName` that named value (a subkey of the same name is
// deleted first). On failure `error` receives the text and FALSE comes back.
BOOL SetClassesRegKey(LPCWSTR key, LPCWSTR value, CString& error, LPCWSTR valueName = nullptr);

// Deletes the key with everything under it.
void DeleteRegKeyTree(HKEY root, LPCWSTR key);
// Deletes every subkey of an open key.
void DeleteRegSubkeys(HKEY key);

// Writes the contents of the key (created when missing) as records.
void ExportRegKey(HKEY root, LPCWSTR key, CFile* file);
void ExportRegKeyContents(HKEY key, CFile* file);
// Reads records into the key (created when missing); a record that cannot
// be read in full, or a name or data block longer than the export writes,
// ends the import.
void ImportRegKey(HKEY root, LPCWSTR key, CFile* file);
void ImportRegKeyContents(HKEY key, CFile* file);

// The embedded web control's emulation version for the running program
// (0: from the installed browser's version or the system, then settings
// [BROWSER2] VER); a version below 1 removes the setting.
void SetBrowserEmulation(int version);

// ---- shell -----------------------------------------------------------------------

// Registers the extension as the file type `typeKey` opened (and with
// flags bit 0 printed) by `program` (empty: the running program). FALSE when
// the open command could not be written; `error` holds the last failure.
// An empty type key or extension changes nothing and gives FALSE.
BOOL RegisterShellFileType(LPCWSTR typeKey, LPCWSTR extension, int iconIndex, LPCWSTR program,
                           DWORD flags, CString& error);
// TRUE once both are gone; FALSE, deleting nothing, for an empty name.
BOOL UnregisterShellFileType(LPCWSTR typeKey, LPCWSTR extension);

// ---- key texts ---------------------------------------------------------------------

// The value after `key` at a line start, up to the line's end (at most 4095
// characters); TRUE when found and not empty.
BOOL GetTextKeyValue(LPCWSTR key, LPCWSTR text, CString& value);
CString GetTextKeyString(LPCWSTR key, LPCWSTR text, LPCWSTR def = nullptr);
int GetTextKeyInt(LPCWSTR key, LPCWSTR text, int def);
double GetTextKeyDouble(LPCWSTR key, LPCWSTR text, double def);
// Removes the first occurrence of `key` anywhere in the text together with
// the rest of its line and the line breaks after it; TRUE when one was.
BOOL RemoveTextKeyLine(LPCWSTR key, CString& text);
// Removes every line of the key, then (value not null) appends
// key + value + CR LF.
void SetTextKeyString(LPCWSTR key, LPCWSTR value, CString& text);
void SetTextKeyInt(LPCWSTR key, int value, CString& text);
void SetTextKeyDouble(LPCWSTR key, double value, CString& text);
