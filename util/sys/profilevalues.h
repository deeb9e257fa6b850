// Typed values in the settings store: 64-bit and hexadecimal integers,
// floating-point numbers that survive a round trip bit for bit, colours in
// several notations, fonts, arbitrary bytes, movable memory blocks, whole
// sections, and strings with escapes that may also be scrambled. They are
// kept as text in the same ini files as the store's strings and follow its
// store names (util/sys/profile.h): a null or empty file is the settings
// file, "@None" no store (readers give their default, writers 1), anything
// else an ini file. Every operation runs under the settings lock.
//
// Text forms:
//   64-bit integer   "%I64d"
//   hexadecimal      "%X" (no prefix)
//   floating-point   "1.5(AAAAAAAAAAAAPIDP)": 15 significant digits, then the
//                    value's 8 bytes in letter form (util/crypt/letters.h),
//                    which win when they decode to exactly 8 bytes
//   colour           "RGB(r,g,b)", or "-1"; also read: "#rrggbb",
//                    "ARGB(a,r,g,b)", "CMYK(c,m,y,k)", "CMY(c,m,y)" (percent),
//                    a plain decimal number
//   bytes, fonts     letter form (a font also reads "face,height")
//
// The typed operations extend HxProfile: HxProfileValues is HxProfile with
// them, and its objects bind a section and a default key.
#pragma once

#include <string>

#include "platform/cstring.h"
#include "platform/wintypes.h"
#include "util/sys/profile.h"
#include "util/text/codepages.h"  // LOGFONTW

class HxProfileValues : public HxProfile {
public:
    // ---- writers (results as HxProfile::WriteProfileString) ----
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

    // ---- readers ----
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
    // Every "key=value" of the section, each followed by CR LF.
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
    HxProfileValues(LPCWSTR section, LPCWSTR defaultKey);
    virtual ~HxProfileValues();
    HxProfileValues(const HxProfileValues&) = delete;
    HxProfileValues& operator=(const HxProfileValues&) = delete;

    // The value of `key` (null or empty: the default key) in the settings
    // file, kept as the last value; with an empty section `def`.
    CString GetString(LPCWSTR key, LPCWSTR def);
    // With a section: writes `value` under `key` (or the default key).
    void WriteString(LPCWSTR value, LPCWSTR key);

    CString m_section;
    CString m_defaultKey;
    CString m_lastValue;
};

// The colour notations above; 0 when none applies.
COLORREF ParseColorSpec(LPCWSTR text);
CString ToUpperCopy(LPCWSTR text);
// Percentages 0 to 100.
COLORREF CmykToRgb(int c, int m, int y, int k);
// Fractions 0 to 1: each channel 1 - min(1, x * (1 - k) + k).
void CmykToRgbUnit(double c, double m, double y, double k, double* r, double* g, double* b);
// fraction * 255 + 0.5, truncated; below 1 gives 0, above 254 gives 255.
BYTE UnitToByte(double fraction);
// The decimal value plus 0.5, truncated; no number gives 0.
int ParsePercent(LPCWSTR text);
