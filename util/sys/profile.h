// The settings store: one process-wide ini file (the library's name with
// ".ini", next to it), read and written through the Windows profile
// functions, guarded by the settings locks (util/sys/profilelock.h).
//
// Every operation takes a file argument: null or empty stands for the
// settings file; "@None" (any case) for no store at all (readers give their
// default, writers report 1 and write nothing); "@Reg" (any case) for the
// registry profile of the process's application object (CWinApp, through
// its GetProfileString and WriteProfileString), or, while there is no
// application object, a file of that name; anything else names an ini file.
//
// Besides strings and integers the store keeps typed values as text:
//   64-bit integer   "%I64d"
//   hexadecimal      "%X" (no prefix)
//   floating-point   "1.5(AAAAAAAAAAAAPIDP)": 15 significant digits, then the
//                    value's 8 bytes in letter form (util/crypt/letters.h),
//                    which win when they decode to exactly 8 bytes
//   colour           "RGB(r,g,b)", or "-1"; also read: "#rrggbb",
//                    "ARGB(a,r,g,b)", "CMYK(c,m,y,k)", "CMY(c,m,y)" (percent),
//                    a plain decimal number (util/sys/profilevalues.h)
//   bytes, fonts     letter form (a font also reads "face,height")
// An HxProfile object binds a section and a default key.
#pragma once

#include <string>

#include "platform/cstring.h"
#include "platform/wingdi.h"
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

    // ---- typed values: writers (results as WriteProfileString) ----
    static int WriteProfileInt64(LPCWSTR section, LPCWSTR key, LONGLONG value, LPCWSTR file = nullptr);
    static int WriteProfileHex(LPCWSTR section, LPCWSTR key, LONG value, LPCWSTR file = nullptr);
    static int WriteProfileDouble(LPCWSTR section, LPCWSTR key, double value, LPCWSTR file = nullptr);
    static int WriteProfileColor(LPCWSTR section, LPCWSTR key, COLORREF color, LPCWSTR file = nullptr);
    static int WriteProfileBinary(LPCWSTR section, LPCWSTR key, const void* bytes, int length,
                                  LPCWSTR file = nullptr);
    static int WriteProfileFont(LPCWSTR section, LPCWSTR key, const LOGFONTW* font, LPCWSTR file = nullptr);
    // A null block removes the key.
    static int WriteProfileGlobal(LPCWSTR section, LPCWSTR key, HGLOBAL block, LPCWSTR file = nullptr);
    // A null value removes the key. Scrambled values are enciphered under
    // the scramble key ([Profile] ScrambleKey of the settings file, default
    // "@JvWeldKom@") and stored as bytes.
    static int WriteProfileStringEx(LPCWSTR section, LPCWSTR key, LPCWSTR value, BOOL scramble,
                                    LPCWSTR file = nullptr);

    // ---- typed values: readers ----
    static LONGLONG GetProfileInt64(LPCWSTR section, LPCWSTR key, LONGLONG def, LPCWSTR file = nullptr);
    static LONG GetProfileHex(LPCWSTR section, LPCWSTR key, LONG def, LPCWSTR file = nullptr);
    static double GetProfileDouble(LPCWSTR section, LPCWSTR key, double def, LPCWSTR file = nullptr);
    static COLORREF GetProfileColor(LPCWSTR section, LPCWSTR key, COLORREF def, LPCWSTR file = nullptr);
    // The bytes decoded into `buffer`; 0 (buffer untouched) when the value
    // holds more than `size` bytes or none.
    static int GetProfileBinary(LPCWSTR section, LPCWSTR key, void* buffer, int size,
                                LPCWSTR file = nullptr);
    // Exactly 92 stored bytes, else `def`.
    static LOGFONTW GetProfileLogFont(LPCWSTR section, LPCWSTR key, const LOGFONTW& def,
                                      LPCWSTR file = nullptr);
    // 92 stored bytes, or "face,height" (width set to 0, the other fields
    // kept), changing `font` in place; returns it.
    static LOGFONTW GetProfileFont(LPCWSTR section, LPCWSTR key, LOGFONTW& font, LPCWSTR file = nullptr);
    // A new movable block (GlobalAlloc) of the stored bytes; an empty value
    // gives a block of 0 bytes, no store null.
    static HGLOBAL GetProfileGlobal(LPCWSTR section, LPCWSTR key, LPCWSTR file = nullptr);
    // Every "key=value" of the section of an ini file, each followed by
    // CR LF; empty for "@None" and for the application's registry profile,
    // which is read by key only.
    static CString GetProfileSection(LPCWSTR section, LPCWSTR file = nullptr);
    static CString GetProfileStringEx(LPCWSTR section, LPCWSTR key, BOOL scrambled, LPCWSTR def,
                                      LPCWSTR file = nullptr);

    // Both null: the settings path. Else the settings file's drive and
    // folder, then `name` (null: the settings file's title) and `extension`
    // (with its dot; null: the settings file's).
    static CString GetProfileSiblingPath(LPCWSTR name, LPCWSTR extension);

    // The key of scrambled values, as bytes.
    static std::string GetScrambleKey();

    // ---- object form: a section and a default key ----
    HxProfile(LPCWSTR section, LPCWSTR defaultKey);
    virtual ~HxProfile();
    HxProfile(const HxProfile&) = delete;
    HxProfile& operator=(const HxProfile&) = delete;

    // The value of `key` (null or empty: the default key) in the settings
    // file, kept as the last value; with an empty section `def`.
    CString GetString(LPCWSTR key, LPCWSTR def);
    // With a section: writes `value` under `key` (or the default key).
    void WriteString(LPCWSTR value, LPCWSTR key);

    CString m_section;
    CString m_defaultKey;
    CString m_lastValue;

private:
    // `path` names an ini file: not empty, not "@None", not the application's
    // registry profile.
    static BOOL IsIniFile(LPCWSTR path);
    // The text of section/key in the store `file` names (null or empty: the
    // settings path, not initialised), `def` when it is missing, at most
    // size - 1 characters. FALSE, with `text` untouched, when there is no
    // store: no settings path yet, or "@None".
    static BOOL ReadStoreText(LPCWSTR section, LPCWSTR key, LPCWSTR def, LPCWSTR file, DWORD size,
                              CString& text);
};

// Converts the settings file `path` to UTF-16LE (bit 0 of `flags`), keeping
// the old file as `path`.bak; a missing file is created holding one empty
// line. 1 when the file was written, 0 when it was left alone (already
// UTF-16, conversion not asked for, settings mutex not obtained, a file that
// exists but cannot be read), -1 when its lock files could not be taken or
// it could not be created.
int __ToUTF16(LPCWSTR path, int flags);

// Sets the settings store's read-only flag (HxProfile::SetProfileReadOnly)
// for a scope and puts the previous value back when it ends. It lives with
// the flag it sets, so that the locks below the store need nothing of it.
class _csReadOnly {
public:
    explicit _csReadOnly(int flag);
    virtual ~_csReadOnly();
    _csReadOnly(const _csReadOnly&) = delete;
    _csReadOnly& operator=(const _csReadOnly&) = delete;

private:
    int m_saved;
};
