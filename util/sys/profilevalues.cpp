// Typed values in the settings store.

#include "util/sys/profilevalues.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/clipboard.h"
#include "platform/codepage.h"
#include "platform/profileapi.h"
#include "platform/utf16.h"
#include "util/crypt/letters.h"
#include "util/crypt/streamcipher.h"
#include "util/file/pathparts.h"
#include "util/file/textfiles.h"
#include "util/sys/profilelock.h"
#include "util/text/numtext.h"
#include "util/text/textutil.h"

namespace {

constexpr DWORD kValueSize = 8192;                // values of at most 8,191 characters
constexpr DWORD kGlobalTextSize = 4194560;        // a movable block's letters
constexpr DWORD kSectionSize = 1048576;           // first buffer of a section
// The section buffer doubles between reads, so the tenth and last read has 536,870,912 characters.
constexpr int kSectionReads = 10;
// The check comes before a character is added, so a two-character escape at length 8,189 or a
// single character at 8,190 ends at 8,191, the longest value that can be read back.
constexpr int kEscapedMax = 8190;                 // escaping stops here
constexpr int kTextMax = 8191;
// Escaped text has at most 8,191 units, or 16,382 bytes, so a scrambled value fits.
constexpr int kScrambledBytes = 16384;
// Five 4-byte fields, eight single bytes and 32 two-byte characters of the face name. Readers tell
// a stored font by exactly this length.
constexpr int kFontBytes = static_cast<int>(sizeof(LOGFONTW));  // 92
const char16_t kScrambleSection[] = u"Profile";
const char16_t kScrambleKeyName[] = u"ScrambleKey";
const char16_t kScrambleDefault[] = u"@JvWeldKom@";

double ParseDouble(const CString& text) { return FieldToDouble(text, text.GetLength()); }

// Pieces of `text` between any of `separators`; empty pieces are skipped.
std::vector<CString> Split(const CString& text, const char16_t* separators) {
    std::vector<CString> parts;
    CString piece;
    for (int i = 0; i < text.GetLength(); ++i) {
        const WCHAR c = text[i];
        // Any character of the set separates on its own. With the set used for colours,
        // "RGB(255,0,0)" becomes 255, 0 and 0, the letters having gone the same way as the
        // brackets.
        if (std::char_traits<char16_t>::find(separators, std::char_traits<char16_t>::length(separators), c)) {
            if (!piece.IsEmpty()) parts.push_back(piece);
            piece.Empty();
        } else {
            piece += c;
        }
    }
    if (!piece.IsEmpty()) parts.push_back(piece);
    return parts;
}

// Without an output buffer the decoder just counts, which lets callers check the size before
// writing anything.
int DecodedCount(const CString& letters) { return DecodeLettersW(letters, nullptr); }

CString Letters(const void* bytes, int length) {
    CString text;
    EncodeLetters(static_cast<const BYTE*>(bytes), length, text, 0);
    return text;
}

// The colour notation; `def` when the text holds no number. A text of one
// or two numbers is the first number, except for the parser of colour
// specifications (`spec`), for which such a text is no colour (0).
COLORREF ParseColorText(LPCWSTR raw, COLORREF def, bool spec) {
    if (!raw || !*raw) return def;
    // The searches and the separators below are in capitals, so "rgb(1,2,3)" has to be raised
    // first.
    const CString text = ToUpperCopy(raw);
    int first = 0;
    while (first < text.GetLength() && (text[first] == u' ' || text[first] == u'\t')) ++first;
    // This must come before the split, which would take the hex digits A, B and C for separators
    // and tear the number apart.
    if (first < text.GetLength() && text[first] == u'#') return ParseColor(text);

    const std::vector<CString> numbers = Split(text, u"ARGBCMYK(,)");
    if (numbers.size() < 3) {
        if (numbers.empty()) return def;
        // The text "-1" becomes 0xFFFFFFFF here, the counterpart of what WriteProfileColor stores
        // for that value.
        return spec ? 0 : static_cast<COLORREF>(ParseClampedInt(numbers[0]));
    }
    // A missing fourth number counts as 0, so CMYK with three numbers has no black part.
    const auto percent = [&](size_t i) { return i < numbers.size() ? ParsePercent(numbers[i]) : 0; };
    // CMYK is tested before CMY because it contains it.
    if (text.Find(u"CMYK") >= 0) return CmykToRgb(percent(0), percent(1), percent(2), percent(3));
    if (text.Find(u"CMY") >= 0) return CmykToRgb(percent(0), percent(1), percent(2), 0);
    // Components are cut to their low 8 bits, not clamped: 256 gives 0.
    const auto byte = [&](size_t i) { return static_cast<COLORREF>(ParseClampedInt(numbers[i]) & 0xFF); };
    // Alpha goes to the top byte and red to the lowest: ARGB(128,1,2,3) is 0x80030201. With just
    // three numbers the text is read as plain RGB below.
    if (text.Find(u"ARGB") >= 0 && numbers.size() >= 4)
        return static_cast<COLORREF>(ParseClampedInt(numbers[0])) << 24 | byte(1) | byte(2) << 8 | byte(3) << 16;
    return byte(0) | byte(1) << 8 | byte(2) << 16;
}

// Makes a value fit on one line of the settings file, since a raw CR or LF would end the entry.
// The backslash is doubled so that Unescape can tell it from the start of an escape. `value` must
// not be null.
CString Escape(LPCWSTR value) {
    CString out;
    int taken = 0;
    for (const WCHAR* p = value; *p && taken < kTextMax && out.GetLength() < kEscapedMax; ++p, ++taken) {
        switch (*p) {
            case u'\\': out += u"\\\\"; break;
            case u'\r': out += u"\\r"; break;
            case u'\n': out += u"\\n"; break;
            case u' ': out += u"\\t"; break;
            default: out += *p; break;
        }
    }
    return out;
}

CString Unescape(const CString& text) {
    CString out;
    const int n = text.GetLength();
    for (int i = 0; i < n && out.GetLength() < kTextMax; ++i) {
        const WCHAR c = text[i];
        // A backslash at the very end has nothing to combine with and is kept.
        if (c != u'\\' || i + 1 >= n) {
            out += c;
            continue;
        }
        const WCHAR next = text[i + 1];
        WCHAR plain = 0;
        switch (next) {
            case u'r': plain = u'\r'; break;
            case u'n': plain = u'\n'; break;
            case u'\\': plain = u'\\'; break;
            case u't': plain = u' '; break;
            default: break;
        }
        if (plain) {
            out += plain;
            // Skipping the second character keeps a doubled backslash from starting another
            // escape: backslash, backslash, n gives a backslash and an n, not a line feed.
            ++i;
        } else {
            out += c;  // an unknown escape keeps both characters
        }
    }
    return out.Left(kTextMax);
}

}  // namespace

// ---- free helpers ------------------------------------------------------------------

CString ToUpperCopy(LPCWSTR text) {
    // Null becomes an empty text, and the caller's own text is left alone.
    CString copy(text ? text : u"");
    copy.MakeUpper();
    return copy;
}

int ParsePercent(LPCWSTR text) {
    if (!text || !*text) return 0;
    // Adding 0.5 before the cut rounds positive values, 12.5 to 13. Nothing is limited to 100
    // here; the colour conversion handles larger values.
    return static_cast<int>(FieldToDouble(text, static_cast<int>(WStrLen(text))) + 0.5);
}

// Rounds a fraction to 0..255, for example 0.5 to 128.
BYTE UnitToByte(double fraction) {
    const double v = std::trunc(fraction * 255.0 + 0.5);
    // Written as a negated comparison so that a NaN, which fails every comparison, also gives 0
    // and never reaches the cast.
    if (!(v >= 1.0)) return 0;
    if (v > 254.0) return 255;
    return static_cast<BYTE>(v);
}

void CmykToRgbUnit(double c, double m, double y, double k, double* r, double* g, double* b) {
    const auto channel = [k](double x) {
        double f = x * (1.0 - k) + k;
        // More than full ink is cut to full. A negative input can still give more than 1, which
        // UnitToByte limits to 255.
        if (f > 1.0) f = 1.0;
        return 1.0 - f;
    };
    if (r) *r = channel(c);
    if (g) *g = channel(m);
    if (b) *b = channel(y);
}

COLORREF CmykToRgb(int c, int m, int y, int k) {
    double r = 0, g = 0, b = 0;
    CmykToRgbUnit(c / 100.0, m / 100.0, y / 100.0, k / 100.0, &r, &g, &b);
    // Red goes into the lowest byte, as COLORREF lays it out. No ink at all gives 0xFFFFFF.
    return static_cast<COLORREF>(UnitToByte(r)) | static_cast<COLORREF>(UnitToByte(g)) << 8 |
           static_cast<COLORREF>(UnitToByte(b)) << 16;
}

// Null, empty and too short texts give 0 here, where GetProfileColor would return its default or
// the single number.
COLORREF ParseColorSpec(LPCWSTR text) { return ParseColorText(text, 0, true); }

// ---- writers -----------------------------------------------------------------------

int HxProfile::WriteProfileInt64(LPCWSTR section, LPCWSTR key, LONGLONG value, LPCWSTR file) {
    // The lock is recursive, so writers that call one another, such as the block and binary forms,
    // can take it again on the same thread.
    _csLock lock(u"Profile");
    CString text;
    text.Format(u"%I64d", value);
    return WriteProfileString(section, key, text, file);
}

int HxProfile::WriteProfileHex(LPCWSTR section, LPCWSTR key, LONG value, LPCWSTR file) {
    _csLock lock(u"Profile");
    CString text;
    // The cast writes a negative value as its 32-bit pattern: -1 is stored as FFFFFFFF.
    text.Format(u"%X", static_cast<unsigned>(value));
    return WriteProfileString(section, key, text, file);
}

int HxProfile::WriteProfileDouble(LPCWSTR section, LPCWSTR key, double value, LPCWSTR file) {
    _csLock lock(u"Profile");
    BYTE bytes[8];
    std::memcpy(bytes, &value, sizeof bytes);  // the value's own 8 bytes, little-endian here
    CString text;
    // The decimal part is for people and the letters in brackets carry the exact bits, since 15
    // digits do not identify every double.
    text.Format(u"%s(%s)", FormatDouble(value, 15), Letters(bytes, 8));
    return WriteProfileString(section, key, text, file);
}

int HxProfile::WriteProfileColor(LPCWSTR section, LPCWSTR key, COLORREF color, LPCWSTR file) {
    _csLock lock(u"Profile");
    CString text;
    // The RGB form has no room for the top byte, so this one value gets a text of its own, which
    // GetProfileColor turns back into 0xFFFFFFFF. For other colours the top byte is dropped.
    if (color == 0xFFFFFFFFu)
        text = u"-1";
    else
        text.Format(u"RGB(%d,%d,%d)", static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                    static_cast<int>((color >> 16) & 0xFF));
    return WriteProfileString(section, key, text, file);
}

int HxProfile::WriteProfileBinary(LPCWSTR section, LPCWSTR key, const void* bytes, int length,
                                        LPCWSTR file) {
    _csLock lock(u"Profile");
    // Null bytes write the key with an empty value. They do not remove it as a null text does.
    return WriteProfileString(section, key, Letters(bytes, bytes ? length : 0), file);
}

int HxProfile::WriteProfileFont(LPCWSTR section, LPCWSTR key, const LOGFONTW* font, LPCWSTR file) {
    // Stores the structure's raw bytes, so its layout is part of the file format. A null font
    // writes an empty value.
    return WriteProfileBinary(section, key, font, font ? kFontBytes : 0, file);
}

int HxProfile::WriteProfileGlobal(LPCWSTR section, LPCWSTR key, HGLOBAL block, LPCWSTR file) {
    _csLock lock(u"Profile");
    // No block means no entry: the null text removes the key.
    if (!block) return WriteProfileString(section, key, nullptr, file);
    const SIZE_T size = GlobalSize(block);
    const void* bytes = GlobalLock(block);
    // If the block cannot be locked, an empty value is written and the unlock is skipped.
    const int result = WriteProfileBinary(section, key, bytes, bytes ? static_cast<int>(size) : 0, file);
    if (bytes) GlobalUnlock(block);
    return result;
}

// Reads the key from the settings store even when the scrambled value lives in a named file, and
// replaces an empty entry with the built-in text. The conversion uses the ANSI code page, so a key
// with characters outside ASCII gives different bytes under another code page.
std::string HxProfile::GetScrambleKey() {
    const CString key = GetProfileString(kScrambleSection, kScrambleKeyName, kScrambleDefault, nullptr);
    return WideToMultiByteString(key.IsEmpty() ? kScrambleDefault : key.GetString(), CP_ACP);
}

// Escapes the text, splits it into bytes, enciphers those in place and stores them as letters.
// GetProfileStringEx undoes the steps in reverse order and needs the same key, so values stored
// before a change of ScrambleKey no longer read back. A null value removes the key.
int HxProfile::WriteProfileStringEx(LPCWSTR section, LPCWSTR key, LPCWSTR value, BOOL scramble,
                                          LPCWSTR file) {
    _csLock lock(u"Profile");
    if (!value) return WriteProfileString(section, key, nullptr, file);
    const CString escaped = Escape(value);
    if (!scramble) return WriteProfileString(section, key, escaped, file);
    std::vector<BYTE> bytes(static_cast<size_t>(escaped.GetLength()) * 2);
    for (int i = 0; i < escaped.GetLength(); ++i) {
        // Low byte first, whatever the machine's own order: A becomes 41 00. The reader puts the
        // units together the same way.
        bytes[2 * static_cast<size_t>(i)] = static_cast<BYTE>(escaped[i] & 0xFF);
        bytes[2 * static_cast<size_t>(i) + 1] = static_cast<BYTE>(escaped[i] >> 8);
    }
    const std::string scrambleKey = GetScrambleKey();
    EncipherBytes(bytes.data(), static_cast<DWORD>(bytes.size()), scrambleKey.data(),
                  static_cast<int>(scrambleKey.size()));
    return WriteProfileBinary(section, key, bytes.data(), static_cast<int>(bytes.size()), file);
}

// ---- readers -----------------------------------------------------------------------

LONGLONG HxProfile::GetProfileInt64(LPCWSTR section, LPCWSTR key, LONGLONG def, LPCWSTR file) {
    CString text;
    // An empty value counts as missing and gives the default, as it does for the hex and double
    // readers.
    if (!ReadStoreText(section, key, u"", file, kValueSize, text) || text.IsEmpty()) return def;
    return ParseClampedInt64(text);
}

LONG HxProfile::GetProfileHex(LPCWSTR section, LPCWSTR key, LONG def, LPCWSTR file) {
    CString text;
    if (!ReadStoreText(section, key, u"", file, kValueSize, text) || text.IsEmpty()) return def;
    return HexToInt(text);
}

double HxProfile::GetProfileDouble(LPCWSTR section, LPCWSTR key, double def, LPCWSTR file) {
    CString text;
    if (!ReadStoreText(section, key, u"", file, kValueSize, text) || text.IsEmpty()) return def;
    // "0.1(letters)" splits into the decimal text and the letters.
    const std::vector<CString> parts = Split(text, u"()");
    if (parts.empty()) return def;
    // Letters that decode to exactly 8 bytes win, so editing just the decimal part by hand changes
    // nothing while they remain. A plain number without them is parsed as text.
    if (parts.size() >= 2 && DecodedCount(parts[1]) == 8) {
        BYTE bytes[8];
        DecodeLettersW(parts[1], bytes);
        double value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    return ParseDouble(parts[0]);
}

COLORREF HxProfile::GetProfileColor(LPCWSTR section, LPCWSTR key, COLORREF def, LPCWSTR file) {
    CString text;
    if (!ReadStoreText(section, key, u"", file, kValueSize, text)) return def;
    // An empty text also ends in `def`, inside the parser.
    return ParseColorText(text, def, false);
}

// Returns the number of bytes decoded, or 0 when nothing was read or the data is larger than
// `size`. The count is taken before decoding, so in those cases the buffer is left untouched.
int HxProfile::GetProfileBinary(LPCWSTR section, LPCWSTR key, void* buffer, int size, LPCWSTR file) {
    if (!buffer || size < 1) return 0;
    CString text;
    if (!ReadStoreText(section, key, u"", file, static_cast<DWORD>(size) * 4 + 256, text)) return 0;
    const int count = DecodedCount(text);
    if (count > size) return 0;
    DecodeLettersW(text, static_cast<BYTE*>(buffer));
    return count;
}

LOGFONTW HxProfile::GetProfileLogFont(LPCWSTR section, LPCWSTR key, const LOGFONTW& def, LPCWSTR file) {
    LOGFONTW font;
    // Anything but a whole structure gives the default, so a partly filled font is never returned.
    if (GetProfileBinary(section, key, &font, kFontBytes, file) == kFontBytes) return font;
    return def;
}

// Accepts both the stored structure and a handwritten "face,height". `font` serves as the default
// and is changed in place: "Face,-12" sets name and height and keeps the other fields apart from
// the width. The result is a copy of it.
LOGFONTW HxProfile::GetProfileFont(LPCWSTR section, LPCWSTR key, LOGFONTW& font, LPCWSTR file) {
    CString text;
    if (!ReadStoreText(section, key, u"", file, kValueSize, text)) return font;
    if (DecodedCount(text) == kFontBytes) {
        DecodeLettersW(text, reinterpret_cast<BYTE*>(&font));
        return font;
    }
    const int comma = text.Find(u',');
    const CString face = comma >= 0 ? text.Left(comma) : text;
    // An empty name, as in ",20", keeps the caller's face and changes just the height.
    if (!face.IsEmpty()) SetStringN(font.lfFaceName, face, LF_FACESIZE);
    if (comma >= 0) {
        CString rest = text.Mid(comma + 1);
        const int next = rest.Find(u',');
        // Whatever follows a second comma is ignored.
        if (next >= 0) rest = rest.Left(next);
        if (!rest.IsEmpty()) {
            font.lfHeight = ParseClampedInt(rest);
            // Width 0 lets the font mapper choose one to suit the new height; the old width would
            // distort the letters.
            font.lfWidth = 0;
        }
    }
    return font;
}

// The caller owns the returned block and has to free it. Null means that the text could not be
// read or memory ran out.
HGLOBAL HxProfile::GetProfileGlobal(LPCWSTR section, LPCWSTR key, LPCWSTR file) {
    CString text;
    if (!ReadStoreText(section, key, u"", file, kGlobalTextSize, text)) return nullptr;
    const int count = DecodedCount(text);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(count));
    if (!block) return nullptr;
    // An empty value gives a block of size 0, which has no bytes to lock or fill.
    if (count > 0) {
        DecodeLettersW(text, static_cast<BYTE*>(GlobalLock(block)));
        GlobalUnlock(block);
    }
    return block;
}

CString HxProfile::GetProfileSection(LPCWSTR section, LPCWSTR file) {
    _csLock lock(u"Profile");
    // Without a file name the section comes from the current settings file.
    const CString path = (file && *file) ? CString(file) : GetProfilePath(0);
    CString result;
    // Stores that are not settings files, such as "@Reg", have no section text and give an empty
    // result.
    if (!IsIniFile(path)) return result;
    DWORD size = kSectionSize;
    WCHAR* buffer = nullptr;
    DWORD n = 0;
    for (int read = 0; read < kSectionReads; ++read) {
        // The previous contents are not needed, since the section is read again from the start;
        // this frees nothing on the first round.
        std::free(buffer);
        buffer = static_cast<WCHAR*>(std::malloc(static_cast<size_t>(size) * sizeof(WCHAR)));
        if (!buffer) return result;
        n = GetPrivateProfileSectionW(section, buffer, size, path);
        // A result of size - 2 is how the call reports a section cut to fit, the last two places
        // being terminators. Any other length means the section is complete.
        if (n != size - 2 || size > 0x7FFFFFFFu / 2) break;
        size *= 2;
    }
    // Entries follow one another, each ended by a zero, with an empty one closing the list. They
    // are joined as lines, so k=1 and j=2 give two lines ending in CR LF.
    for (const WCHAR* entry = buffer; entry < buffer + n && *entry; entry += WStrLen(entry) + 1) {
        result += entry;
        result += u"\r\n";
    }
    std::free(buffer);
    return result;
}

CString HxProfile::GetProfileStringEx(LPCWSTR section, LPCWSTR key, BOOL scrambled, LPCWSTR def,
                                            LPCWSTR file) {
    const CString fallback(def ? def : u"");
    CString text;
    if (!scrambled) {
        if (!ReadStoreText(section, key, u"", file, kValueSize, text)) return fallback;
    } else {
        std::vector<BYTE> bytes(kScrambledBytes + 2, 0);
        const int n = GetProfileBinary(section, key, bytes.data(), kScrambledBytes, file);
        // A missing value, an empty one and one too large for the buffer all end at the default.
        if (n <= 0) return fallback;
        const std::string scrambleKey = GetScrambleKey();
        DecipherBytes(bytes.data(), static_cast<DWORD>(n), scrambleKey.data(), static_cast<int>(scrambleKey.size()));
        // An odd last byte cannot form a unit and is dropped.
        int units = n / 2;
        if (units > kTextMax) units = kTextMax;
        std::u16string plain;
        for (int i = 0; i < units; ++i)
            plain += static_cast<char16_t>(bytes[2 * static_cast<size_t>(i)] | (bytes[2 * static_cast<size_t>(i) + 1] << 8));
        text = CString(plain.c_str(), static_cast<int>(plain.size()));
    }
    // The default is returned as given; escapes are resolved in stored text alone.
    if (text.IsEmpty()) return fallback;
    return Unescape(text);
}

// ---- support ---------------------------------------------------------------------

CString HxProfile::GetProfileSiblingPath(LPCWSTR name, LPCWSTR extension) {
    _csLock lock(u"Profile");
    const CString settings = GetProfilePath(1);
    if (!name && !extension) return settings;
    HxPathParts parts(settings);
    CString path;
    path.Format(u"%s%s%s%s", parts.drive, parts.folder, name ? name : parts.title,
                extension ? extension : parts.ext);
    return path;
}

// ---- object form ---------------------------------------------------------------------

HxProfile::HxProfile(LPCWSTR section, LPCWSTR defaultKey)
    : m_section(section ? section : u""), m_defaultKey(defaultKey ? defaultKey : u"") {}

HxProfile::~HxProfile() = default;

CString HxProfile::GetString(LPCWSTR key, LPCWSTR def) {
    // Without a section the store is not asked, and m_lastValue keeps its earlier text.
    if (m_section.IsEmpty()) return CString(def ? def : u"");
    // A null or empty key stands for the default key given to the constructor.
    const CString name = (key && *key) ? CString(key) : m_defaultKey;
    m_lastValue = GetProfileString(m_section, name, def, nullptr);
    return m_lastValue;
}

// Does nothing without a section and gives no sign of a refused write, as the result is dropped.
// m_lastValue is not updated; it holds what GetString last returned from the store.
void HxProfile::WriteString(LPCWSTR value, LPCWSTR key) {
    if (m_section.IsEmpty()) return;
    const CString name = (key && *key) ? CString(key) : m_defaultKey;
    WriteProfileString(m_section, name, value, nullptr);
}
