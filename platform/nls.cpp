/*
 * Compares UTF-16 strings in one fixed order, whatever locale is asked for. WeightOf gives a code
 * unit its weights, KeyOf gathers them into one list per level and applies the flags, and Order
 * compares two such lists. CompareStringW goes through the levels in turn: characters first, then
 * accents, then case, width and kana type, and last the hyphens and apostrophes that were passed
 * over. A level counts only when those before it are equal.
 */
#include "platform/nls.h"

#include <vector>

#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// Full-width forms of the half-width katakana U+FF61..U+FF9F.
constexpr char16_t kHalfKatakana[] =
    u"\x3002\x300C\x300D\x3001\x30FB\x30F2\x30A1\x30A3\x30A5\x30A7\x30A9\x30E3\x30E5\x30E7\x30C3"
    u"\x30FC\x30A2\x30A4\x30A6\x30A8\x30AA\x30AB\x30AD\x30AF\x30B1\x30B3\x30B5\x30B7\x30B9\x30BB"
    u"\x30BD\x30BF\x30C1\x30C4\x30C6\x30C8\x30CA\x30CB\x30CC\x30CD\x30CE\x30CF\x30D2\x30D5\x30D8"
    u"\x30DB\x30DE\x30DF\x30E0\x30E1\x30E2\x30E4\x30E6\x30E8\x30E9\x30EA\x30EB\x30EC\x30ED\x30EF"
    u"\x30F3\x309B\x309C";
// One entry for each of the 63 code units, plus the terminator; WeightOf indexes the table without
// a further check.
static_assert(sizeof(kHalfKatakana) / sizeof(char16_t) == 0x3F + 1);

// Base letters of U+00C0..U+00FF: a letter, '*' for a symbol, '.' for a
// letter of its own.
constexpr char kLatin1Base[] = "AAAAAA.CEEEEIIII.NOOOOO*.UUUUY..aaaaaa.ceeeeiiii.nooooo*.uuuuy.y";
static_assert(sizeof(kLatin1Base) == 0x40 + 1);

// The order of the names is the sort order: symbols before digits, digits before Latin letters.
// Counting starts at 1 so that a primary weight of 0 stays free to mark combining characters.
enum Group : DWORD { kSymbol = 1, kDigit, kLatin, kOtherLetter, kKana, kOther };

constexpr DWORD kCaseBit = 1;
constexpr DWORD kWidthBit = 2;
constexpr DWORD kKanaBit = 4;

struct Weight {
    DWORD primary;    // group << 24 | value; 0 for a combining mark
    DWORD secondary;  // accent
    DWORD tertiary;   // case, width, kana type
};

struct Key {
    std::vector<DWORD> primary;
    std::vector<DWORD> secondary;
    std::vector<DWORD> tertiary;
    std::vector<DWORD> passedOver;   // hyphens and apostrophes of the word sort
};

DWORD Make(Group g, DWORD value) { return (static_cast<DWORD>(g) << 24) | value; }

bool IsAsciiSymbol(char16_t c) {
    return c < 0x80 && !(c >= u'0' && c <= u'9') && !(c >= u'a' && c <= u'z') && !(c >= u'A' && c <= u'Z');
}

// The order of the steps matters: width is folded first, so half-width katakana also reaches the
// kana step. U+FF71 becomes U+30A2, then the hiragana U+3042, with the width and kana bits both
// set (2 + 4 = 6).
Weight WeightOf(char16_t c) {
    DWORD tertiary = 0;
    // Width: full-width ASCII, the ideographic space and half-width katakana
    // weigh as their other form.
    if (c >= 0xFF01 && c <= 0xFF5E) {
        c = static_cast<char16_t>(c - 0xFF01 + 0x21);
        tertiary |= kWidthBit;
    } else if (c == 0x3000) {
        c = u' ';
        tertiary |= kWidthBit;
    } else if (c >= 0xFF61 && c <= 0xFF9F) {
        c = kHalfKatakana[c - 0xFF61];
        tertiary |= kWidthBit;
    }
    if (c >= 0x30A1 && c <= 0x30F6) {
        c = static_cast<char16_t>(c - 0x60);
        tertiary |= kKanaBit;
    }
    if (c >= 0x0300 && c <= 0x036F) return {0, c, 0};
    if (c >= u'0' && c <= u'9') return {Make(kDigit, c - u'0'), 0, tertiary};
    if (c >= u'a' && c <= u'z') return {Make(kLatin, c), 0, tertiary};
    if (c >= u'A' && c <= u'Z') return {Make(kLatin, c + 0x20u), 0, tertiary | kCaseBit};
    if (IsAsciiSymbol(c) || (c >= 0xA0 && c <= 0xBF) || (c >= 0x2000 && c <= 0x2BFF) ||
        (c >= 0x3000 && c <= 0x303F) || c == 0x30FB)
        return {Make(kSymbol, c), 0, tertiary};
    if (c >= 0xC0 && c <= 0xFF) {
        char base = kLatin1Base[c - 0xC0];
        if (base == '*') return {Make(kSymbol, c), 0, tertiary};
        DWORD upper = c < 0xE0 ? kCaseBit : 0;
        // Adding 0x100 puts these letters after z but keeps them in the Latin group.
        if (base == '.') return {Make(kLatin, 0x100u + WCharLower(c)), 0, tertiary | upper};
        DWORD lower = static_cast<DWORD>(base | 0x20);
        // The accent weighs the same in both cases: it is the lower-case
        // letter's; the case is the tertiary level's.
        DWORD accent = upper ? static_cast<DWORD>(c + 0x20) : c;
        // Both cases of an accented letter share primary and accent: U+00C9 and U+00E9 weigh as e
        // with accent 0xE9, and differ in the case bit alone.
        return {Make(kLatin, lower), accent, tertiary | upper};
    }
    if ((c >= 0x3041 && c <= 0x3096) || c == 0x309D || c == 0x309E || c == 0x30FC || c == 0x309B ||
        c == 0x309C)
        return {Make(kKana, c), 0, tertiary};
    char16_t lower = WCharLower(c);
    // The second test catches lower-case letters, which do not change when lowered but do have a
    // capital.
    if (lower != c || WCharUpper(c) != c)
        return {Make(kOtherLetter, lower), 0, tertiary | (lower != c ? kCaseBit : 0)};
    return {Make(kOther, c), 0, tertiary};
}

Key KeyOf(const char16_t* s, int n, DWORD flags) {
    Key key;
    DWORD tertiaryMask = ((flags & NORM_IGNORECASE) ? 0 : kCaseBit) | ((flags & NORM_IGNOREWIDTH) ? 0 : kWidthBit) |
                         ((flags & NORM_IGNOREKANATYPE) ? 0 : kKanaBit);
    for (int i = 0; i < n; ++i) {
        Weight w = WeightOf(s[i]);
        if (w.primary == 0) {
            // A combining mark adds an accent entry but no character, so the lists of one key can
            // differ in length.
            if (!(flags & NORM_IGNORENONSPACE)) key.secondary.push_back(w.secondary);
            continue;
        }
        bool symbol = (w.primary >> 24) == kSymbol;
        if (symbol && (flags & NORM_IGNORESYMBOLS)) continue;
        DWORD base = w.primary & 0xFFFFFF;
        // Without SORT_STRINGSORT these two leave the first three levels. "coop" and "co-op" tie
        // there, and the last level puts "coop" first because its list is empty.
        if (symbol && !(flags & SORT_STRINGSORT) && (base == u'-' || base == u'\'')) {
            key.passedOver.push_back(s[i]);
            continue;
        }
        key.primary.push_back(w.primary);
        key.secondary.push_back((flags & NORM_IGNORENONSPACE) ? 0 : w.secondary);
        key.tertiary.push_back(w.tertiary & tertiaryMask);
    }
    return key;
}

// Vectors compare element by element, and a list that is the beginning of a longer one comes
// first.
int Order(const std::vector<DWORD>& a, const std::vector<DWORD>& b) {
    if (a < b) return CSTR_LESS_THAN;
    if (b < a) return CSTR_GREATER_THAN;
    return CSTR_EQUAL;
}

}  // namespace

int CompareStringW(LCID, DWORD flags, LPCWSTR string1, int count1, LPCWSTR string2, int count2) {
    constexpr DWORD kKnown = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | SORT_STRINGSORT |
                             NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;
    if (flags & ~kKnown) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if ((!string1 && count1 != 0) || (!string2 && count2 != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative count means the string ends at its terminator. Null with count 0 passes as an
    // empty string, while null with a negative count was refused above.
    if (count1 < 0) count1 = static_cast<int>(WStrLen(string1));
    if (count2 < 0) count2 = static_cast<int>(WStrLen(string2));
    Key a = KeyOf(string1, count1, flags);
    Key b = KeyOf(string2, count2, flags);
    for (int r : {Order(a.primary, b.primary), Order(a.secondary, b.secondary), Order(a.tertiary, b.tertiary),
                  Order(a.passedOver, b.passedOver)})
        if (r != CSTR_EQUAL) return r;
    return CSTR_EQUAL;
}
