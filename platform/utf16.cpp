/*
 * Converts text between UTF-8 and UTF-16 and maps case for comparisons. Both directions go through
 * single code points: Utf8ToUtf16 assembles and checks one before AppendUtf16 splits it into
 * units, while AppendUtf16AsUtf8 joins surrogates before AppendUtf8 spreads the result over bytes.
 * The two helpers that append one code point do not check it and leave that to their callers. No
 * state is kept between calls.
 */
#include "platform/utf16.h"

#include <algorithm>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
        // 0x200, give 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

std::u16string Utf8ToUtf16(std::string_view in) {
    std::u16string out;
    // One unit per input byte is enough: a four-byte sequence gives two units and a bad byte gives
    // one.
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards only values past
        // U+10FFFF, so they leave `len` at 0, as does a stray continuation byte. `min` is the
        // smallest value that needs this length.
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
        if (len == 0) {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        int got = 1;
        // Stops at the first byte that is no continuation, leaving it to be read as a new start:
        // E2 82 41 gives one U+FFFD for two bytes and then 'A', while E2 82 AC gives 0x20AC.
        while (got < len && i + got < n &&
               (static_cast<unsigned char>(in[i + got]) & 0xC0) == 0x80) {
            cp = (cp << 6) | (static_cast<unsigned char>(in[i + got]) & 0x3F);
            ++got;
        }
        if (got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // One replacement per maximal bad subpart.
            out.push_back(static_cast<char16_t>(kReplacement));
            i += got;
            continue;
        }
        AppendUtf16(out, cp);
        i += len;
    }
    return out;
}

bool AppendUtf16AsUtf8(std::string& out, std::u16string_view in, bool strict) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (strict) return false;
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return true;
}

std::string Utf16ToUtf8(std::u16string_view in) {
    std::string out;
    // Most text is ASCII (names, headers, statuses): a string of its own
    // length, short ones without an allocation, rather than room for the
    // widest characters.
    if (std::all_of(in.begin(), in.end(), [](char16_t c) { return c < 0x80; })) {
        out.resize(in.size());
        std::transform(in.begin(), in.end(), out.begin(), [](char16_t c) { return static_cast<char>(c); });
        return out;
    }
    // One unit needs three bytes at most; a surrogate pair takes four for its two units.
    out.reserve(in.size() * 3);
    AppendUtf16AsUtf8(out, in, false);
    return out;
}

std::size_t WStrLen(const WCHAR* s) {
    if (!s) return 0;
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

WCHAR WCharUpperBeyondAscii(WCHAR c) {
    // 0xF7 is the division sign, which has no case; 0xFF has its capital outside Latin-1, at
    // 0x178.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<WCHAR>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs: even upper, odd lower (with the usual gaps).
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : static_cast<WCHAR>(c - 1);
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c & 1) ? static_cast<WCHAR>(c - 1) : c;
    }
    // 0x3C2, the final sigma, stays as it is, since 0x3A2 holds no letter.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<WCHAR>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<WCHAR>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<WCHAR>(c - 80);
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<WCHAR>(c - 32);
    return c;
}

WCHAR WCharLower(WCHAR c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<WCHAR>(c + 32);
    if (c == 0x178) return 0xFF;
    if (c >= 0x100 && c <= 0x17F) {
        // In these two runs the parity is reversed: 0x139 is the capital of 0x13A, whereas
        // elsewhere 0x100 is that of 0x101.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? static_cast<WCHAR>(c + 1) : c;
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c & 1) ? c : static_cast<WCHAR>(c + 1);
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<WCHAR>(c + 32);
    if (c >= 0x410 && c <= 0x42F) return static_cast<WCHAR>(c + 32);
    if (c >= 0x400 && c <= 0x40F) return static_cast<WCHAR>(c + 80);
    if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<WCHAR>(c + 32);
    return c;
}

// The first differing unit decides, and a prefix sorts before the longer text. Upper-casing puts
// '_' (0x5F) after the ASCII letters: "a_" is greater than "ab", whose 'b' counts as 0x42.
int WStrCompareNoCase(std::u16string_view a, std::u16string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        WCHAR x = WCharUpper(a[i]);
        WCHAR y = WCharUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}
