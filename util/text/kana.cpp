// Width and kana conversions. The mappings are those between the single-byte
// and the double-byte characters of Shift_JIS, written out over UTF-16 so
// that they do not depend on the narrow code page the process converts with.
#include "util/text/kana.h"

#include "platform/nls.h"
#include "platform/utf16.h"
#include "util/text/codepages.h"

namespace {

constexpr WCHAR kVoicedMark = 0x309B;
constexpr WCHAR kSemiVoicedMark = 0x309C;
constexpr WCHAR kHalfVoicedMark = 0xFF9E;
constexpr WCHAR kHalfSemiVoicedMark = 0xFF9F;

// Voiced kana and their unvoiced bases, hiragana then katakana. ヴ and its
// base ウ come last: Shift_JIS has ヴ, and its half-width form needs the mark
// as much as ガ's does.
constexpr char16_t kVoiced[] = u"がぎぐげござじずぜぞだぢづでどばびぶべぼ"
                               u"ガギグゲゴザジズゼゾダヂヅデドバビブベボヴ";
constexpr char16_t kVoicedBase[] = u"かきくけこさしすせそたちつてとはひふへほ"
                                   u"カキクケコサシスセソタチツテトハヒフヘホウ";
constexpr char16_t kSemiVoiced[] = u"ぱぴぷぺぽパピプペポ";
constexpr char16_t kSemiVoicedBase[] = u"はひふへほハヒフヘホ";
static_assert(sizeof(kVoiced) == sizeof(kVoicedBase) && sizeof(kVoiced) / 2 == 42);
static_assert(sizeof(kSemiVoiced) == sizeof(kSemiVoicedBase) && sizeof(kSemiVoiced) / 2 == 11);

// Full-width forms of the half-width katakana U+FF61..U+FF9F.
constexpr char16_t kHalfKatakanaFull[] = u"。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソ"
                                         u"タチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン゛゜";
static_assert(sizeof(kHalfKatakanaFull) / 2 == 0x3F + 1);

int IndexOf(const char16_t* table, WCHAR c) {
    for (int i = 0; table[i]; ++i)
        if (table[i] == c) return i;
    return -1;
}

// The half-width katakana of a full-width katakana or kana punctuation, or 0.
WCHAR HalfKatakanaOf(WCHAR c) {
    if (c == 0x30FC) return 0;  // the prolonged sound mark stays as it is
    int i = IndexOf(kHalfKatakanaFull, c);
    return i < 0 ? 0 : static_cast<WCHAR>(0xFF61 + i);
}

bool IsHiragana(WCHAR c) { return c >= 0x3041 && c <= 0x3093; }

}  // namespace

int IsZenkaku(WCHAR c) {
    WORD type = 0;
    GetStringTypeExW(LOCALE_SYSTEM_DEFAULT, CT_CTYPE3, &c, 1, &type);
    return (type & C3_HALFWIDTH) ? 0 : 1;
}

int IsHankaku(WCHAR c) { return IsZenkaku(c) ? 0 : 1; }

WCHAR ToFullWidthChar(WCHAR c) {
    if (c < 0x20) return c;
    if (c == 0x20) return 0x3000;
    if (c <= 0x7E) return static_cast<WCHAR>(c + 0xFEE0);
    if (c >= 0xFF61 && c <= 0xFF9F) return kHalfKatakanaFull[c - 0xFF61];
    return c;
}

WCHAR ToHalfWidthChar(WCHAR c, int convertHiragana) {
    if (c < 0x20 || c == 0x30FC || (c >= 0x2010 && c <= 0x2015)) return c;
    if (c == 0x3000) return 0x20;
    if (c >= 0xFF01 && c <= 0xFF5E) return static_cast<WCHAR>(c - 0xFEE0);
    if (IsHiragana(c) && !convertHiragana) return c;
    // A voiced or semi-voiced kana loses its mark; hiragana becomes the
    // katakana of the same sound.
    WCHAR base = c;
    if (int i = IndexOf(kVoiced, c); i >= 0)
        base = kVoicedBase[i];
    else if (int k = IndexOf(kSemiVoiced, c); k >= 0)
        base = kSemiVoicedBase[k];
    if (IsHiragana(base)) base = static_cast<WCHAR>(base + 0x60);
    WCHAR half = HalfKatakanaOf(base);
    return half ? half : c;  // no half-width form (kanji, ヰ, ヵ ...)
}

int ToHalfWidthKana(WCHAR c, int convertHiragana, WCHAR out[2]) {
    WCHAR half = ToHalfWidthChar(c, convertHiragana);
    out[0] = half;
    if (half == c) return 1;
    if (IndexOf(kVoiced, c) >= 0) {
        out[1] = kHalfVoicedMark;
        return 2;
    }
    if (IndexOf(kSemiVoiced, c) >= 0) {
        out[1] = kHalfSemiVoicedMark;
        return 2;
    }
    return 1;
}

LPWSTR ToHalfWidthString(LPCWSTR src, LPWSTR dst, int convertHiragana) {
    if (!dst) return nullptr;
    LPWSTR out = dst;
    if (src) {
        for (; *src; ++src) {
            if (IsZenkaku(*src)) {
                out += ToHalfWidthKana(*src, convertHiragana, out);
            } else {
                *out++ = *src;
            }
        }
    }
    *out = 0;
    return dst;
}

LPWSTR ToFullWidthKana(LPCWSTR src, LPWSTR dst) {
    if (!dst) return nullptr;
    LPWSTR out = dst;
    if (src) {
        for (; *src; ++src) {
            WCHAR c = ToFullWidthChar(*src);
            if (out > dst && (c == kVoicedMark || c == kSemiVoicedMark)) {
                const char16_t* bases = c == kVoicedMark ? kVoicedBase : kSemiVoicedBase;
                const char16_t* joined = c == kVoicedMark ? kVoiced : kSemiVoiced;
                if (int i = IndexOf(bases, out[-1]); i >= 0) {
                    out[-1] = joined[i];
                    continue;
                }
            }
            *out++ = c;
        }
    }
    *out = 0;
    return dst;
}

LPWSTR DigitsToFullWidth(LPCWSTR src, LPWSTR dst) {
    if (!dst) return nullptr;
    LPWSTR out = dst;
    if (src)
        for (; *src; ++src) *out++ = (*src >= u'0' && *src <= u'9') ? ToFullWidthChar(*src) : *src;
    *out = 0;
    return dst;
}

LPWSTR DigitsToHalfWidth(LPCWSTR src, LPWSTR dst) {
    if (!dst) return nullptr;
    LPWSTR out = dst;
    if (src) {
        for (; *src; ++src) {
            WCHAR c = *src;
            if (IsZenkaku(c)) {
                WCHAR half[2];
                ToHalfWidthKana(c, 0, half);
                if (half[0] >= u'0' && half[0] <= u'9') c = half[0];
            }
            *out++ = c;
        }
    }
    *out = 0;
    return dst;
}

int GetAnsiByteLength(LPCWSTR text) {
    if (!text || !*text) return 0;
    int bytes = WcToMb(text, static_cast<int>(WStrLen(text)), nullptr, 0);
    return bytes > 0 ? bytes : 0;
}

int GetDisplayWidth(LPCWSTR text) {
    if (!text) return 0;
    int width = 0;
    for (; *text; ++text) width += IsZenkaku(*text) ? 2 : 1;
    return width;
}
