// Win32 code-page conversion over glibc iconv.
//
// Pages: 932 (Japanese, glibc's "CP932", which maps 0x5C/0x7E to ASCII and
// 0x8160 to U+FF5E as Windows does), 437 and 1252 through iconv; 65001 by the
// own UTF-8 decoder below and the encoder of utf16.h (Windows' U+FFFD rules
// are easier to follow exactly by hand than around iconv). 0 (ANSI), 1 (OEM)
// and 3 (thread ANSI) name the process settings.
//
// Where Windows' tables hold bytes that glibc's do not, the Windows mapping is
// added here (it is a real mapping, so MB_ERR_INVALID_CHARS accepts it):
//   1252: 0x81 0x8D 0x8F 0x90 0x9D <-> U+0081 U+008D U+008F U+0090 U+009D
//   932:  0x80 <-> U+0080, 0xA0 <-> U+F8F0, 0xFD 0xFE 0xFF <-> U+F8F1..U+F8F3
//
// Substitution without MB_ERR_INVALID_CHARS, narrow -> UTF-16:
//   932: a lead byte with a proper trail byte that has no mapping -> U+30FB
//        (the page's default character), both bytes used; a lead byte followed
//        by a byte that cannot be a trail byte, or at the end of the input ->
//        U+30FB for the lead byte alone, the next byte converts on its own
//        (so a stray lead byte never swallows a quote or a line feed).
//   UTF-8: each maximal invalid subpart -> U+FFFD.
// With MB_ERR_INVALID_CHARS each of these fails with 1113.
//
// UTF-16 -> narrow: a character that the page lacks (a surrogate pair counts
// as one character, a lone surrogate too) becomes the default character ('?',
// or the caller's), and *usedDefaultChar is set. glibc's own near-equivalents
// (e.g. U+00A5 -> 0x5C in 932) are used as Windows uses its best-fit table;
// WC_NO_BEST_FIT_CHARS keeps only characters that convert back to themselves.
// UTF-8: a lone surrogate becomes U+FFFD (EF BF BD), or fails with 1113 under
// WC_ERR_INVALID_CHARS.
#include "platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

constexpr UINT kDefaultCodePage = 932;
constexpr const char* kUtf16Name = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

enum class Kind { Utf8, SingleByte, Japanese };

struct ExtraMapping {
    unsigned char byte;
    WCHAR unit;
};

constexpr ExtraMapping kExtra1252[] = {
    {0x81, 0x0081}, {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090}, {0x9D, 0x009D}};
constexpr ExtraMapping kExtra932[] = {
    {0x80, 0x0080}, {0xA0, 0xF8F0}, {0xFD, 0xF8F1}, {0xFE, 0xF8F2}, {0xFF, 0xF8F3}};

struct Page {
    UINT id;
    Kind kind;
    const char* iconvName;
    WCHAR unicodeDefault;  // for narrow input that has no mapping
    const ExtraMapping* extra;
    std::size_t extraCount;
};

constexpr Page kPages[] = {
    {932, Kind::Japanese, "CP932", 0x30FB, kExtra932, std::size(kExtra932)},
    {437, Kind::SingleByte, "CP437", 0x003F, nullptr, 0},
    {1252, Kind::SingleByte, "CP1252", 0x003F, kExtra1252, std::size(kExtra1252)},
    {CP_UTF8, Kind::Utf8, nullptr, 0xFFFD, nullptr, 0},
};

const Page* FindPage(UINT id) {
    for (const Page& p : kPages)
        if (p.id == id) return &p;
    return nullptr;
}

// ---- process settings ------------------------------------------------------

UINT ReadSetting(const char* name, UINT fallback, bool zeroAllowed) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT_MAX) return fallback;
    UINT cp = static_cast<UINT>(v);
    if (cp == 0 && zeroAllowed) return 0;
    return FindPage(cp) ? cp : fallback;
}

struct Settings {
    std::atomic<UINT> acp{ReadSetting("ZELSV_ACP", kDefaultCodePage, false)};
    std::atomic<UINT> oemcp{ReadSetting("ZELSV_OEMCP", kDefaultCodePage, false)};
    std::atomic<UINT> consolecp{ReadSetting("ZELSV_CONSOLECP", 0, true)};
};

Settings& TheSettings() {
    static Settings s;
    return s;
}

// The page a code-page argument names, or null (last error set) when it is
// not one of ours.
const Page* ResolvePage(UINT codePage) {
    switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP: codePage = GetACP(); break;
    case CP_OEMCP: codePage = GetOEMCP(); break;
    default: break;
    }
    const Page* p = FindPage(codePage);
    if (!p) SetLastError(ERROR_INVALID_PARAMETER);
    return p;
}

bool IsLeadByte(const Page& p, unsigned char c) {
    return p.kind == Kind::Japanese && ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC));
}

bool IsTrailByte932(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

// ---- iconv handles: one set per thread, never shared -----------------------

iconv_t OpenIconv(const Page& p, bool toWide) {
    return toWide ? iconv_open(kUtf16Name, p.iconvName) : iconv_open(p.iconvName, kUtf16Name);
}

// Set when the thread's cache has been destroyed. Plain data stays valid
// for the whole life of its thread: at process exit the runtime destroys
// the exiting thread's objects before the exit handlers run, and those
// (a library's end, say) may still convert text.
thread_local bool t_iconvCacheGone = false;

class IconvCache {
public:
    ~IconvCache() {
        t_iconvCacheGone = true;
        for (const Entry& e : entries_) iconv_close(e.handle);
    }
    // A handle in its initial state, or (iconv_t)-1.
    iconv_t Get(const Page& p, bool toWide) {
        for (const Entry& e : entries_) {
            if (e.page == p.id && e.toWide == toWide) {
                iconv(e.handle, nullptr, nullptr, nullptr, nullptr);
                return e.handle;
            }
        }
        iconv_t h = OpenIconv(p, toWide);
        if (h != reinterpret_cast<iconv_t>(-1)) entries_.push_back({p.id, toWide, h});
        return h;
    }

private:
    struct Entry {
        UINT page;
        bool toWide;
        iconv_t handle;
    };
    std::vector<Entry> entries_;
};

thread_local IconvCache t_iconv;

// A converter for one conversion: the thread's cached one, or, once the
// thread's cache is gone, one of its own that is closed afterwards.
class IconvLease {
public:
    IconvLease(const Page& p, bool toWide)
        : owned_(t_iconvCacheGone), handle_(owned_ ? OpenIconv(p, toWide) : t_iconv.Get(p, toWide)) {}
    ~IconvLease() {
        if (owned_ && ok()) iconv_close(handle_);
    }
    IconvLease(const IconvLease&) = delete;
    IconvLease& operator=(const IconvLease&) = delete;
    bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return handle_; }

private:
    bool owned_;
    iconv_t handle_;
};

// Outcome of a conversion into a temporary string.
enum class Result { Ok, NoTranslation, Unavailable };

// ---- narrow -> UTF-16 --------------------------------------------------------

Result DecodeUtf8(const unsigned char* s, std::size_t n, bool strict, std::u16string& out) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;  // no overlong forms
            if (b == 0xED) hi = 0x9F;  // no encoded surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        }
        // Count the continuation bytes that fit; the lead byte with them is
        // the maximal subpart that one U+FFFD replaces when it falls short.
        int got = 0;
        if (need > 0) {
            while (got < need && i + 1 + got < n) {
                unsigned char c = s[i + 1 + got];
                unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
                if (c < l || c > h) break;
                cp = (cp << 6) | (c & 0x3F);
                ++got;
            }
        }
        if (need == 0 || got < need) {
            if (strict) return Result::NoTranslation;
            out.push_back(0xFFFD);
            i += 1 + got;
            continue;
        }
        AppendUtf16(out, cp);
        i += 1 + need;
    }
    return Result::Ok;
}

Result DecodeIconv(const Page& p, const unsigned char* s, std::size_t n, bool strict, std::u16string& out) {
    IconvLease lease(p, true);
    if (!lease.ok()) return Result::Unavailable;
    iconv_t h = lease.get();
    char* in = const_cast<char*>(reinterpret_cast<const char*>(s));
    std::size_t inLeft = n;
    char16_t chunk[2048];
    while (inLeft > 0) {
        char* outPtr = reinterpret_cast<char*>(chunk);
        std::size_t outLeft = sizeof(chunk);
        std::size_t r = iconv(h, &in, &inLeft, &outPtr, &outLeft);
        int err = errno;
        out.append(chunk, (sizeof(chunk) - outLeft) / sizeof(char16_t));
        if (r != static_cast<std::size_t>(-1)) break;
        if (err == E2BIG) continue;
        if (err != EILSEQ && err != EINVAL) return Result::Unavailable;

        // iconv stopped at a byte it has no mapping for.
        unsigned char b = static_cast<unsigned char>(*in);
        bool mapped = false;
        for (std::size_t k = 0; k < p.extraCount; ++k) {
            if (p.extra[k].byte == b) {
                out.push_back(p.extra[k].unit);
                mapped = true;
                break;
            }
        }
        std::size_t used = 1;
        if (!mapped) {
            if (strict) return Result::NoTranslation;
            if (IsLeadByte(p, b) && inLeft >= 2 && IsTrailByte932(static_cast<unsigned char>(in[1]))) used = 2;
            out.push_back(p.unicodeDefault);
        }
        in += used;
        inLeft -= used;
        iconv(h, nullptr, nullptr, nullptr, nullptr);
    }
    return Result::Ok;
}

// ---- UTF-16 -> narrow --------------------------------------------------------

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

Result EncodeUtf8(const char16_t* s, std::size_t n, bool strict, std::string& out) {
    return AppendUtf16AsUtf8(out, std::u16string_view(s, n), strict) ? Result::Ok : Result::NoTranslation;
}

// Units of the character that starts at s[0] (a surrogate pair is one).
std::size_t CharUnits(const char16_t* s, std::size_t left) {
    return (left >= 2 && IsHigh(s[0]) && IsLow(s[1])) ? 2 : 1;
}

// Converts s[0..n) with iconv; at a character iconv cannot take, the page's
// own extra mapping or the default character goes in its place.
Result EncodeIconv(const Page& p, const char16_t* s, std::size_t n, const std::string& defaultChar,
                   bool& usedDefault, std::string& out) {
    // Every page here keeps ASCII as it is: plain text (log lines, paths,
    // numbers) needs no converter.
    if (std::all_of(s, s + n, [](char16_t c) { return c < 0x80; })) {
        out.append(s, s + n);
        return Result::Ok;
    }
    IconvLease lease(p, false);
    if (!lease.ok()) return Result::Unavailable;
    iconv_t h = lease.get();
    char* in = const_cast<char*>(reinterpret_cast<const char*>(s));
    std::size_t inLeft = n * sizeof(char16_t);
    char chunk[4096];
    while (inLeft > 0) {
        char* outPtr = chunk;
        std::size_t outLeft = sizeof(chunk);
        std::size_t r = iconv(h, &in, &inLeft, &outPtr, &outLeft);
        int err = errno;
        out.append(chunk, sizeof(chunk) - outLeft);
        if (r != static_cast<std::size_t>(-1)) break;
        if (err == E2BIG) continue;
        if (err != EILSEQ && err != EINVAL) return Result::Unavailable;

        const char16_t* at = reinterpret_cast<const char16_t*>(in);
        std::size_t unitsLeft = inLeft / sizeof(char16_t);
        bool mapped = false;
        for (std::size_t k = 0; k < p.extraCount; ++k) {
            if (p.extra[k].unit == at[0]) {
                out.push_back(static_cast<char>(p.extra[k].byte));
                mapped = true;
                break;
            }
        }
        std::size_t used = mapped ? 1 : CharUnits(at, unitsLeft);
        if (!mapped) {
            out += defaultChar;
            usedDefault = true;
        }
        in += used * sizeof(char16_t);
        inLeft -= used * sizeof(char16_t);
        iconv(h, nullptr, nullptr, nullptr, nullptr);
    }
    return Result::Ok;
}

// WC_NO_BEST_FIT_CHARS: character by character, and a character whose bytes
// do not convert back to it takes the default character.
Result EncodeIconvExact(const Page& p, const char16_t* s, std::size_t n, const std::string& defaultChar,
                        bool& usedDefault, std::string& out) {
    for (std::size_t i = 0; i < n;) {
        std::size_t units = CharUnits(s + i, n - i);
        std::string bytes;
        bool unmapped = false;
        Result r = EncodeIconv(p, s + i, units, defaultChar, unmapped, bytes);
        if (r != Result::Ok) return r;
        std::u16string back;
        if (!unmapped) {
            r = DecodeIconv(p, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), true, back);
            if (r == Result::Unavailable) return r;
            unmapped = r != Result::Ok || back != std::u16string_view(s + i, units);
        }
        if (unmapped) {
            out += defaultChar;
            usedDefault = true;
        } else {
            out += bytes;
        }
        i += units;
    }
    return Result::Ok;
}

// The caller's default character: its first character in the page (two bytes
// for a lead byte with a byte after it), or '?'.
std::string DefaultCharFor(const Page& p, LPCSTR defaultChar) {
    if (!defaultChar || !*defaultChar) return "?";
    std::size_t len = IsLeadByte(p, static_cast<unsigned char>(defaultChar[0])) && defaultChar[1] ? 2 : 1;
    return std::string(defaultChar, len);
}

// Common tail: the result count, the "does not fit" check and the copy.
template <typename Char>
int Deliver(const std::basic_string<Char>& text, Char* dst, int dstSize) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    int count = static_cast<int>(text.size());
    if (dstSize == 0) return count;
    if (count > dstSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, text.data(), text.size() * sizeof(Char));
    return count;
}

// Runs `convert`, which fills a temporary string, and hands its text over
// as the Win32 calls do: the count, or 0 with the last error set when the
// text does not convert, the converter cannot be had, the buffer is too small
// or memory runs out.
template <typename Char, class Convert>
int ConvertAndDeliver(Char* dst, int dstSize, Convert convert) {
    try {
        std::basic_string<Char> text;
        switch (convert(text)) {
        case Result::Ok: return Deliver(text, dst, dstSize);
        case Result::NoTranslation: SetLastError(ERROR_NO_UNICODE_TRANSLATION); return 0;
        case Result::Unavailable: break;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

std::size_t NarrowLength(LPCSTR s) { return std::strlen(s); }
std::size_t WideLength(LPCWSTR s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars) {
    if (!src || srcBytes == 0 || srcBytes < -1 || dstChars < 0 || (dstChars > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Page* page = ResolvePage(codePage);
    if (!page) return 0;
    const DWORD allowed = page->kind == Kind::Utf8 ? MB_ERR_INVALID_CHARS : (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
    if (flags & ~allowed) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    // -1: up to and including the terminator, which is converted (and counted)
    // like any other character.
    std::size_t n = srcBytes == -1 ? NarrowLength(src) + 1 : static_cast<std::size_t>(srcBytes);
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    return ConvertAndDeliver(dst, dstChars, [&](std::u16string& text) {
        return page->kind == Kind::Utf8 ? DecodeUtf8(bytes, n, strict, text)
                                        : DecodeIconv(*page, bytes, n, strict, text);
    });
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (!src || srcChars == 0 || srcChars < -1 || dstBytes < 0 || (dstBytes > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Page* page = ResolvePage(codePage);
    if (!page) return 0;
    const bool utf8 = page->kind == Kind::Utf8;
    if (utf8 && (defaultChar || usedDefaultChar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD allowed = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    if (flags & ~allowed) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    std::size_t n = srcChars == -1 ? WideLength(src) + 1 : static_cast<std::size_t>(srcChars);
    bool usedDefault = false;
    int count = ConvertAndDeliver(dst, dstBytes, [&](std::string& text) {
        if (utf8) return EncodeUtf8(src, n, (flags & WC_ERR_INVALID_CHARS) != 0, text);
        std::string def = DefaultCharFor(*page, defaultChar);
        return (flags & WC_NO_BEST_FIT_CHARS) ? EncodeIconvExact(*page, src, n, def, usedDefault, text)
                                              : EncodeIconv(*page, src, n, def, usedDefault, text);
    });
    if (count && usedDefaultChar) *usedDefaultChar = usedDefault ? TRUE : FALSE;
    return count;
}

std::u16string MultiByteToUtf16String(UINT codePage, std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return {};
    }
    const int bytes = static_cast<int>(text.size());
    int units = MultiByteToWideChar(codePage, 0, text.data(), bytes, nullptr, 0);
    if (units <= 0) return {};
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    units = MultiByteToWideChar(codePage, 0, text.data(), bytes, wide.data(), units);
    wide.resize(units > 0 ? static_cast<std::size_t>(units) : 0);
    return wide;
}

UINT GetACP() { return TheSettings().acp.load(std::memory_order_relaxed); }
UINT GetOEMCP() { return TheSettings().oemcp.load(std::memory_order_relaxed); }
UINT GetConsoleCP() { return TheSettings().consolecp.load(std::memory_order_relaxed); }
UINT GetConsoleOutputCP() { return TheSettings().consolecp.load(std::memory_order_relaxed); }

BOOL SetProcessCodePages(UINT acp, UINT oemcp) {
    if (!FindPage(acp) || !FindPage(oemcp)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TheSettings().acp.store(acp, std::memory_order_relaxed);
    TheSettings().oemcp.store(oemcp, std::memory_order_relaxed);
    return TRUE;
}

BOOL SetProcessConsoleCodePage(UINT codePage) {
    if (codePage != 0 && !FindPage(codePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TheSettings().consolecp.store(codePage, std::memory_order_relaxed);
    return TRUE;
}

BOOL IsValidCodePage(UINT codePage) { return FindPage(codePage) ? TRUE : FALSE; }

BOOL IsDBCSLeadByteEx(UINT codePage, BYTE c) {
    const Page* page = ResolvePage(codePage);
    return page && IsLeadByte(*page, c) ? TRUE : FALSE;
}

BOOL IsDBCSLeadByte(BYTE c) { return IsDBCSLeadByteEx(CP_ACP, c); }
