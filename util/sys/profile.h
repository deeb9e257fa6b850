// The settings store: one process-wide ini file (the library's name with
// ".ini", next to it), read and written through the Windows profile
// functions, guarded by the settings locks (util/sys/profilelock.h).
//
// Every operation takes a file argument: null or empty stands for the
// settings file; "@None" (any case) for no store at all (readers give their
// default, writers report 1 and write nothing); "@Reg" for the application's
// registry profile, which this platform's application class does not have,
// so the text is taken as a file name; anything else names an ini file.
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"

class HxProfile {
public:
    // Names the settings file (null or empty: the library's own path with
    // ".ini") and opens it: reads [Profile] UTF16 and Semaphore, then
    // converts the file (__ToUTF16). Creates a missing file.
    static void InitProfile(LPCWSTR path = nullptr);

    // The settings path; when it is empty and `initialise` is nonzero,
    // InitProfile runs first.
    static CString GetProfilePath(BOOL initialise = TRUE);

    // The value, or `def` (empty when null). Values are cut to 8,191 characters.
    static CString GetProfileString(LPCWSTR section, LPCWSTR key, LPCWSTR def = nullptr,
                                    LPCWSTR file = nullptr);
    // Decimal text (blanks, sign, digits up to the first other character,
    // clamped to 32 bits); a missing or empty value gives `def`.
    static int GetProfileInt(LPCWSTR section, LPCWSTR key, int def = 0, LPCWSTR file = nullptr);

    // Writers: 1 for "@None", else WritePrivateProfile's result. A null
    // value removes the key.
    static int WriteProfileString(LPCWSTR section, LPCWSTR key, LPCWSTR value,
                                  LPCWSTR file = nullptr);
    static int WriteProfileInt(LPCWSTR section, LPCWSTR key, int value, LPCWSTR file = nullptr);

    // The lookup chain into `buffer` (`size` characters); returns the value's
    // length. `named` is nonzero when the caller named the file itself: the
    // override and default files and maps are then skipped.
    static DWORD ReadProfileString(LPCWSTR section, LPCWSTR key, LPCWSTR def, LPWSTR buffer,
                                   DWORD size, LPCWSTR file, BOOL named);

    // The guarded write into an ini file: 2 while the store is read-only,
    // nonzero when the line was written, 0 when the guard could not be taken
    // or the write failed.
    static int WritePrivateProfile(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file);

    // A file whose values win over the settings file's (override) or stand
    // in for missing ones (default). Null, empty or not an existing file:
    // cleared. Paths are cut to 2,047 characters.
    static void SetOverrideProfile(LPCWSTR path);
    static void SetDefaultProfile(LPCWSTR path);

    // Values kept in memory: the override map (override nonzero) or the
    // default map; an existing entry is replaced.
    static void SetProfileValue(LPCWSTR section, LPCWSTR key, LPCWSTR value, BOOL override);
    // A value found before a file's own under the name `fileTitle` (a file's
    // name without folder and extension) and `section`; the first value put
    // under a key stays.
    static void SetProfileCacheValue(LPCWSTR section, LPCWSTR key, LPCWSTR value,
                                     LPCWSTR fileTitle);
    static void ClearProfileMaps();

    // While the flag is 1 or more no write reaches a file.
    static void SetProfileReadOnly(int flag);
    static int GetProfileReadOnly();
};

// Converts the settings file `path` to UTF-16LE (bit 0 of `flags`), keeping
// the old file as `path`.bak; a missing file is created holding one empty
// line. 1 when the file was written, 0 when it was left alone (already
// UTF-16, conversion not asked for, settings mutex not obtained, a file that
// exists but cannot be read), -1 when its lock files could not be taken or
// it could not be created.
int __ToUTF16(LPCWSTR path, int flags);
