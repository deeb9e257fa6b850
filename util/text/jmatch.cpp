#include "util/text/jmatch.h"

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "platform/nls.h"
#include "platform/utf16.h"
#include "util/text/textutil.h"

// The engine works on wchar_t, which holds whole code points here: UTF-16
// is turned into code points before compiling or matching (a lone surrogate
// stays a unit of its own).
struct HxRegex {
    std::wregex engine;
};

namespace {

std::wstring ToCodePoints(LPCWSTR text) {
    std::wstring out;
    if (!text) return out;
    for (; *text; ++text) {
        char32_t c = *text;
        if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
            ++text;
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

// Case-insensitive ordinal comparison as the C runtime makes it: units
// compared in lower case, so that '_' sorts before letters.
int CompareNoCaseOrdinal(LPCWSTR a, LPCWSTR b) {
    for (;; ++a, ++b) {
        WCHAR x = WCharLower(*a);
        WCHAR y = WCharLower(*b);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

}  // namespace

// ---- Regular expressions ----------------------------------------------------

HxRegex* CreateRegex(LPCWSTR pattern) {
    if (!pattern) return nullptr;
    std::wstring points = ToCodePoints(pattern);
#if defined(__GLIBCXX__)
    // The engine's default matcher recurses once per character and
    // overflows the stack on texts of some ten thousand characters; the
    // breadth-first one does not, and gives the same answer to "is there a
    // match". It refuses back-references, which keep the default one.
    try {
        return new HxRegex{std::wregex(points, std::regex_constants::ECMAScript | std::regex_constants::__polynomial)};
    } catch (...) {
    }
#endif
    try {
        return new HxRegex{std::wregex(points, std::regex_constants::ECMAScript)};
    } catch (...) {
        return nullptr;
    }
}

void DeleteRegex(HxRegex* expression) { delete expression; }

int MatchText(const HxRegex* expression, LPCWSTR pattern, LPCWSTR text, int mode) {
    if (!text) return 0;
    if (expression) {
        try {
            std::wstring subject = ToCodePoints(text);
            bool found;
            if (mode == 0)
                found = std::regex_search(subject, expression->engine);
            else if (mode == 1)
                found = std::regex_search(subject, expression->engine, std::regex_constants::match_continuous);
            else
                found = std::regex_match(subject, expression->engine);
            return found ? 1 : 0;
        } catch (...) {
            return 0;
        }
    }
    if (!pattern) pattern = u"";
    switch (mode) {
    case 0:
        return FindText(text, pattern, FALSE, FALSE) ? 1 : 0;
    case 1:
        return FindText(text, pattern, FALSE, FALSE) == text ? 1 : 0;
    case 2:
        return WStrView(text) == WStrView(pattern) ? 1 : 0;
    case 3: {
        constexpr DWORD kLoose = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | NORM_IGNOREKANATYPE |
                                 NORM_IGNOREWIDTH;
        return CompareStringW(LOCALE_USER_DEFAULT, kLoose, text, -1, pattern, -1) == CSTR_EQUAL ? 1 : 0;
    }
    case 4: {
        std::vector<WCHAR> wide(2 * WStrLen(text) + 16);
        ToFullWidthKana(text, wide.data());
        return WStrView(wide.data()).find(WStrView(pattern)) != std::u16string_view::npos ? 1 : 0;
    }
    default:
        return 0;
    }
}

// ---- Comparison -------------------------------------------------------------

int CompareTextEx(LPCWSTR a, LPCWSTR b, DWORD flags) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    if (flags & kCompareOrdinal) {
        if (flags & kCompareIgnoreCase) return CompareNoCaseOrdinal(a, b);
        return WStrView(a).compare(WStrView(b)) < 0 ? -1 : (WStrView(a) == WStrView(b) ? 0 : 1);
    }
    if (IsDashChar(a[0]) && IsDashChar(b[0])) {
        ++a;
        ++b;
    }
    static constexpr struct {
        DWORD option;
        DWORD nls;
    } kFlags[] = {
        {kCompareIgnoreCase, NORM_IGNORECASE},         {kCompareIgnoreNonSpace, NORM_IGNORENONSPACE},
        {kCompareIgnoreSymbols, NORM_IGNORESYMBOLS},   {kCompareIgnoreKanaType, NORM_IGNOREKANATYPE},
        {kCompareIgnoreWidth, NORM_IGNOREWIDTH},       {kCompareStringSort, SORT_STRINGSORT},
    };
    DWORD nls = 0;
    for (const auto& f : kFlags)
        if (flags & f.option) nls |= f.nls;
    return CompareStringW(LOCALE_USER_DEFAULT, nls, a, -1, b, -1) - CSTR_EQUAL;
}

int CompareNoCaseSkipDash(LPCWSTR a, LPCWSTR b) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    if (IsDashChar(a[0]) && IsDashChar(b[0])) {
        ++a;
        ++b;
    }
    return CompareNoCaseOrdinal(a, b);
}

// ---- Boyer-Moore search -----------------------------------------------------

namespace {

// The shift tables of one pattern: the bad-character rule and the full
// good-suffix rule.
class BoyerMoore {
public:
    BoyerMoore(const BYTE* pattern, int m) : m_pattern(pattern), m_length(m), m_goodSuffix(m) {
        for (int& entry : m_badChar) entry = m;
        for (int k = 0; k + 1 < m; ++k) m_badChar[pattern[k]] = m - 1 - k;
        int lastPrefix = m - 1;
        for (int p = m - 1; p >= 0; --p) {
            if (IsPrefix(p + 1)) lastPrefix = p + 1;
            m_goodSuffix[p] = lastPrefix + (m - 1 - p);
        }
        for (int p = 0; p + 1 < m; ++p) {
            int s = SuffixLength(p);
            if (pattern[p - s] != pattern[m - 1 - s]) m_goodSuffix[m - 1 - s] = m - 1 - p + s;
        }
    }

    // First occurrence at or after `from`, or -1.
    int Find(const BYTE* text, int n, int from) const {
        const int m = m_length;
        if (m == 0) return from <= n ? from : -1;
        int i = from + m - 1;
        while (i < n) {
            int j = m - 1;
            while (j >= 0 && text[i] == m_pattern[j]) {
                --i;
                --j;
            }
            if (j < 0) return i + 1;
            i += std::max(m_goodSuffix[j], m_badChar[text[i]]);
        }
        return -1;
    }

private:
    // Whether the bytes from `pos` to the end equal the pattern's beginning.
    bool IsPrefix(int pos) const {
        return std::memcmp(m_pattern, m_pattern + pos, static_cast<size_t>(m_length - pos)) == 0;
    }
    // Longest common suffix of the first pos + 1 bytes and the whole
    // pattern, at most pos.
    int SuffixLength(int pos) const {
        int s = 0;
        while (s < pos && m_pattern[pos - s] == m_pattern[m_length - 1 - s]) ++s;
        return s;
    }

    const BYTE* m_pattern;
    int m_length;
    int m_badChar[256];
    std::vector<int> m_goodSuffix;
};

}  // namespace

int BoyerMooreSearch(const BYTE* text, int textLength, const BYTE* pattern, int patternLength) {
    if (!text || !pattern || textLength < 0 || patternLength < 0) return -1;
    return BoyerMoore(pattern, patternLength).Find(text, textLength, 0);
}

int BoyerMooreSearchA(LPCSTR text, int textLength, LPCSTR pattern, int patternLength) {
    if (!pattern) return -1;
    if (patternLength < 1) patternLength = static_cast<int>(std::strlen(pattern));
    return BoyerMooreSearch(reinterpret_cast<const BYTE*>(text), textLength,
                            reinterpret_cast<const BYTE*>(pattern), patternLength);
}

int BoyerMooreSearchW(LPCWSTR text, LPCWSTR pattern) {
    if (!text || !pattern) return -1;
    const auto* bytes = reinterpret_cast<const BYTE*>(text);
    int n = static_cast<int>(WStrLen(text)) * 2;
    BoyerMoore search(reinterpret_cast<const BYTE*>(pattern), static_cast<int>(WStrLen(pattern)) * 2);
    // A match that begins inside a unit is no match of the units: go on.
    for (int from = 0;;) {
        int at = search.Find(bytes, n, from);
        if (at < 0) return -1;
        if (at % 2 == 0) return at / 2;
        from = at + 1;
    }
}
