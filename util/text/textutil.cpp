#include "util/text/textutil.h"

#include <cstring>
#include <new>

#include "platform/afxexcept.h"
#include "platform/utf16.h"
#include "util/text/textutil_runtime.h"

namespace {

constexpr WCHAR kQuote = u'"';

bool IsSurrogateUnit(WCHAR c) { return c >= 0xD800 && c <= 0xDFFF; }

// Steps over one unit, or over a surrogate pair; never past the terminator.
template <class P>
P StepUnit(P p) {
    return (IsSurrogateUnit(*p) && p[1] != 0) ? p + 2 : p + 1;
}

// ---- numbers ----

template <class C>
unsigned UnitOf(C c) {
    return static_cast<std::make_unsigned_t<C>>(c);
}

int HexDigit(unsigned c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - 0x30);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 0x37);
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 0x57);
    return -1;
}

// Arithmetic in the unsigned type of the result's width, so that it wraps.
template <class U, class C>
U ParseHexCore(const C* text, int n) {
    if (!text) return 0;
    U value = 0;
    bool negative = false;
    for (int i = 0; i < n; ++i) {
        unsigned c = UnitOf(text[i]);
        if (c == 0) break;
        int digit = HexDigit(c);
        if (digit >= 0) {
            value = static_cast<U>(value * 16u + static_cast<U>(digit));
        } else if (value != 0) {
            break;
        } else if (c == '-') {
            negative = true;
        }
    }
    return negative ? static_cast<U>(U(0) - value) : value;
}

// `Signed` is the result type: the 32-bit forms go on skipping while the
// value, read as signed, is not above zero.
template <class Signed, class C>
Signed ParseDecCore(const C* text, int n) {
    using U = std::make_unsigned_t<Signed>;
    if (!text) return 0;
    U value = 0;
    bool negative = false;
    for (int i = 0; i < n; ++i) {
        unsigned c = UnitOf(text[i]);
        if (c == 0) break;
        if (c >= '0' && c <= '9') {
            value = static_cast<U>(value * 10u + static_cast<U>(c - '0'));
            continue;
        }
        if (c == '-') {
            if (value != 0) break;
            negative = true;
            continue;
        }
        bool started = sizeof(Signed) == 4 ? static_cast<Signed>(value) > 0 : value != 0;
        if (started) break;
    }
    return static_cast<Signed>(negative ? static_cast<U>(U(0) - value) : value);
}

template <class C>
std::size_t Length(const C* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

int ClampLength(std::size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n); }

// ---- tokenizers ----

// Where the next call with a null text goes on, as the runtime's wcstok
// keeps it: one cursor that StrTokQuoted and CsvTok share, and the cursors
// of StrTokQuotedR and CsvTokR for callers that pass none. Not guarded: the
// forms without a caller's cursor are used from one thread at a time.
LPWSTR g_sharedCursor = nullptr;
LPWSTR g_quotedDefaultCursor = nullptr;
LPWSTR g_csvDefaultCursor = nullptr;

// Length of the delimiter entry that matches at `p` (1 or 2), or 0. An entry
// is one unit, or a surrogate pair that only a whole pair matches.
int MatchDelimiter(LPCWSTR p, LPCWSTR delimiters) {
    if (!delimiters || *p == 0) return 0;
    for (LPCWSTR d = delimiters; *d;) {
        int entry = (IsSurrogateUnit(d[0]) && d[1] != 0) ? 2 : 1;
        if (entry == 1 ? p[0] == d[0] : (p[0] == d[0] && p[1] == d[1])) return entry;
        d += entry;
    }
    return 0;
}

// Scans a quoted field whose text begins at `p` (after the opening quote):
// doubled quotes are stepped over, the closing quote is cut. Returns where
// scanning goes on.
LPWSTR ScanQuoted(LPWSTR p) {
    while (*p) {
        if (*p == kQuote) {
            if (p[1] == kQuote) {
                p += 2;
                continue;
            }
            *p = 0;
            return p + 1;
        }
        p = StepUnit(p);
    }
    return p;
}

LPWSTR TokQuoted(LPWSTR text, LPCWSTR delimiters, LPWSTR& cursor, bool emptyFields, bool& quoted) {
    quoted = false;
    LPWSTR p = text ? text : cursor;
    if (!p) return nullptr;
    while (*p != kQuote) {
        int len = MatchDelimiter(p, delimiters);
        if (!len) break;
        if (emptyFields) {
            for (int i = 0; i < len; ++i) p[i] = 0;
            cursor = p + len;
            return p;
        }
        p += len;
    }
    if (*p == 0) {
        cursor = p;
        return nullptr;
    }
    if (*p == kQuote) {
        LPWSTR token = p + 1;
        cursor = ScanQuoted(token);
        quoted = true;
        return CollapseDoubledQuotes(token);
    }
    LPWSTR token = p;
    while (*p) {
        int len = MatchDelimiter(p, delimiters);
        if (len) {
            for (int i = 0; i < len; ++i) p[i] = 0;
            cursor = p + len;
            return CollapseDoubledQuotes(token);
        }
        p = StepUnit(p);
    }
    cursor = p;
    return CollapseDoubledQuotes(token);
}

LPWSTR TokCsv(LPWSTR text, LPWSTR& cursor) {
    LPWSTR p = text ? text : cursor;
    if (!p || *p == 0) {
        if (p) cursor = p;
        return nullptr;
    }
    while (*p == u' ' || *p == u'\t') ++p;
    if (*p == kQuote) {
        LPWSTR token = p + 1;
        p = ScanQuoted(token);
        if (*p) ++p;  // normally the comma after the closing quote
        cursor = p;
        return CollapseDoubledQuotes(token);
    }
    LPWSTR token = p;
    while (*p) {
        if (*p == u',') {
            *p = 0;
            cursor = p + 1;
            return token;
        }
        if (*p == u'\r' || *p == u'\n') {
            *p = 0;  // the cursor stays on it: a line break ends the record
            cursor = p;
            return token;
        }
        p = StepUnit(p);
    }
    cursor = p;
    return token;
}

// A private copy of the text that the copying split functions cut.
std::u16string CopyForSplit(LPCWSTR text) {
    try {
        return std::u16string(text);
    } catch (const std::bad_alloc&) {
        AfxThrowMemoryException();
    } catch (const std::length_error&) {
        AfxThrowMemoryException();
    }
}

// Fields by CsvTok (null delimiters) or StrTokQuoted. The copy is freed when
// the call ends, so the scan keeps its own cursor: the shared one must never
// be left pointing into freed memory.
template <class Add>
void SplitQuotedCopy(std::u16string& copy, LPCWSTR delimiters, Add add) {
    LPWSTR cursor = nullptr;
    LPWSTR start = copy.data();
    if (!delimiters) {
        for (LPWSTR tok = TokCsv(start, cursor); tok; tok = TokCsv(nullptr, cursor)) add(tok);
    } else {
        bool quoted = false;
        for (LPWSTR tok = TokQuoted(start, delimiters, cursor, false, quoted); tok;
             tok = TokQuoted(nullptr, delimiters, cursor, false, quoted))
            add(tok);
    }
}

template <class Add>
void SplitTokCopy(std::u16string& copy, LPCWSTR delimiters, Add add) {
    LPWSTR context = nullptr;
    for (LPWSTR tok = WcsTokR(copy.data(), delimiters, &context); tok;
         tok = WcsTokR(nullptr, delimiters, &context))
        add(tok);
}

bool IsShiftJisLead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool IsShiftJisTrail(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

bool EqualNoCase(LPCWSTR a, LPCWSTR b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (WCharUpper(a[i]) != WCharUpper(b[i])) return false;
    return true;
}

}  // namespace

// ---- Bounded copy ----

int SetStringN(LPWSTR dst, LPCWSTR src, int size) {
    if (size < 1 || !dst) return 0;
    if (!src || !*src || size == 1) {
        if (dst[0] == 0) return 0;
        dst[0] = 0;
        return 1;
    }
    if (WStrView(dst) == WStrView(src)) return 0;
    std::size_t len = WStrLen(src);
    if (len < static_cast<std::size_t>(size)) {
        std::memmove(dst, src, (len + 1) * sizeof(WCHAR));
    } else {
        std::memmove(dst, src, static_cast<std::size_t>(size - 1) * sizeof(WCHAR));
        dst[size - 1] = 0;
    }
    return 1;
}

// ---- Numbers ----

LONG ParseHexN(LPCWSTR text, int n) { return static_cast<LONG>(ParseHexCore<DWORD>(text, n)); }
LONGLONG ParseHexN64(LPCWSTR text, int n) { return static_cast<LONGLONG>(ParseHexCore<ULONGLONG>(text, n)); }
LONG ParseHexNA(LPCSTR text, int n) { return static_cast<LONG>(ParseHexCore<DWORD>(text, n)); }
LONGLONG ParseHexN64A(LPCSTR text, int n) { return static_cast<LONGLONG>(ParseHexCore<ULONGLONG>(text, n)); }

LONG HexToInt(LPCWSTR text) { return (text && *text) ? ParseHexN(text, ClampLength(Length(text))) : 0; }
LONGLONG HexToInt64(LPCWSTR text) {
    return (text && *text) ? ParseHexN64(text, ClampLength(Length(text))) : 0;
}
LONG HexToInt(const CString& text) { return HexToInt(text.GetString()); }
LONGLONG HexToInt64(const CString& text) { return HexToInt64(text.GetString()); }
LONG HexToIntA(LPCSTR text) { return (text && *text) ? ParseHexNA(text, ClampLength(Length(text))) : 0; }
LONGLONG HexToInt64A(LPCSTR text) {
    return (text && *text) ? ParseHexN64A(text, ClampLength(Length(text))) : 0;
}

LONG ParseDecN(LPCWSTR text, int n) { return ParseDecCore<LONG>(text, n); }
LONGLONG ParseDecN64(LPCWSTR text, int n) { return ParseDecCore<LONGLONG>(text, n); }
LONG ParseDecNA(LPCSTR text, int n) { return ParseDecCore<LONG>(text, n); }
LONGLONG ParseDecN64A(LPCSTR text, int n) { return ParseDecCore<LONGLONG>(text, n); }

// A field longer than 99 units is read as its first 99.
double FieldToDouble(LPCWSTR text, int n) {
    if (!text || n <= 0) return 0.0;
    if (n > 99) n = 99;
    WCHAR buffer[100];
    int i = 0;
    for (; i < n && text[i]; ++i) buffer[i] = text[i];
    buffer[i] = 0;
    return WcsToD(buffer);
}

double FieldToDoubleA(LPCSTR text, int n) {
    if (!text || n <= 0) return 0.0;
    if (n > 99) n = 99;
    WCHAR buffer[100];
    int i = 0;
    // Bytes above 0x7F can belong to no number; they stop the conversion.
    for (; i < n && text[i]; ++i) buffer[i] = static_cast<unsigned char>(text[i]) < 0x80 ? text[i] : u'?';
    buffer[i] = 0;
    return WcsToD(buffer);
}

// ---- Trimming ----

LPWSTR TrimRightBlanks(LPCWSTR src, int n, LPWSTR dst) {
    if (n < 0) n = 0;
    if (n > 0) std::memmove(dst, src, static_cast<std::size_t>(n) * sizeof(WCHAR));
    while (n > 0 && (dst[n - 1] == u' ' || dst[n - 1] == 0x3000)) --n;
    dst[n] = 0;
    return dst;
}

// The text is walked from its start by whole Shift_JIS characters: 0x81 is
// also a second byte (82 81 is a full-width a), and such a byte followed by
// '@' is no ideographic space; cutting it would leave a lone first byte.
LPSTR TrimRightBlanksA(LPCSTR src, int n, LPSTR dst) {
    if (n < 0) n = 0;
    if (n > 0) std::memmove(dst, src, static_cast<std::size_t>(n));
    int keep = 0;  // end of the last character that is no blank
    for (int i = 0; i < n;) {
        auto b = static_cast<unsigned char>(dst[i]);
        bool pair = i + 1 < n && IsShiftJisLead(b) && IsShiftJisTrail(static_cast<unsigned char>(dst[i + 1]));
        bool blank = pair ? (b == 0x81 && dst[i + 1] == 0x40) : b == 0x20;
        i += pair ? 2 : 1;
        if (!blank) keep = i;
    }
    dst[keep] = 0;
    return dst;
}

// ---- Tokenizers ----

LPWSTR StrTokQuoted(LPWSTR text, LPCWSTR delimiters, int* quoted) {
    if (quoted) *quoted = 0;
    bool wasQuoted = false;
    LPWSTR token = TokQuoted(text, delimiters, g_sharedCursor, false, wasQuoted);
    if (quoted && wasQuoted) *quoted = 1;
    return token;
}

LPWSTR StrTokQuotedR(LPWSTR text, LPCWSTR delimiters, LPWSTR* cursor, int* mode) {
    bool emptyFields = false;
    if (mode) {
        emptyFields = *mode == kStrTokEmptyFields;
        *mode = 0;
    }
    bool wasQuoted = false;
    LPWSTR token =
        TokQuoted(text, delimiters, cursor ? *cursor : g_quotedDefaultCursor, emptyFields, wasQuoted);
    if (mode && wasQuoted) *mode = 1;
    return token;
}

LPWSTR CsvTok(LPWSTR text) { return TokCsv(text, g_sharedCursor); }

LPWSTR CsvTokR(LPWSTR text, LPWSTR* cursor) { return TokCsv(text, cursor ? *cursor : g_csvDefaultCursor); }

LPWSTR GetTokenCursor() { return g_sharedCursor; }

LPWSTR CollapseDoubledQuotes(LPWSTR text) {
    if (!text) return nullptr;
    LPWSTR read = text;
    LPWSTR write = text;
    while (*read) {
        if (read[0] == kQuote && read[1] == kQuote) {
            *write++ = kQuote;
            read += 2;
        } else {
            *write++ = *read++;
        }
    }
    *write = 0;
    return text;
}

// ---- Splitting ----

int SplitCsvInPlace(LPWSTR text, HxTokenPtrArray& fields) {
    fields.RemoveAll();
    if (!text) return 0;
    for (LPWSTR tok = CsvTok(text); tok; tok = CsvTok(nullptr)) fields.Add(tok);
    return static_cast<int>(fields.GetSize());
}

int SplitText(LPCWSTR text, CStringArray& fields, LPCWSTR delimiters) {
    fields.RemoveAll();
    if (!text || !*text) return 0;
    std::u16string copy = CopyForSplit(text);
    SplitQuotedCopy(copy, delimiters, [&](LPWSTR tok) { fields.Add(CString(tok)); });
    return static_cast<int>(fields.GetSize());
}

int SplitTextToVector(LPCWSTR text, std::vector<std::u16string>& fields, LPCWSTR delimiters) {
    fields.clear();
    if (!text || !*text) return 0;
    std::u16string copy(text);
    SplitQuotedCopy(copy, delimiters, [&](LPWSTR tok) { fields.emplace_back(tok); });
    return static_cast<int>(fields.size());
}

int SplitTokInPlace(LPWSTR text, LPCWSTR delimiters, HxTokenPtrArray& fields) {
    fields.RemoveAll();
    if (!text) return 0;
    LPWSTR context = nullptr;
    for (LPWSTR tok = WcsTokR(text, delimiters, &context); tok; tok = WcsTokR(nullptr, delimiters, &context))
        fields.Add(tok);
    return static_cast<int>(fields.GetSize());
}

int SplitTok(LPCWSTR text, LPCWSTR delimiters, CStringArray& fields) {
    fields.RemoveAll();
    if (!text || !*text) return 0;
    std::u16string copy = CopyForSplit(text);
    SplitTokCopy(copy, delimiters, [&](LPWSTR tok) { fields.Add(CString(tok)); });
    return static_cast<int>(fields.GetSize());
}

int SplitTokToVector(LPCWSTR text, LPCWSTR delimiters, std::vector<std::u16string>& fields) {
    fields.clear();
    if (!text || !*text) return 0;
    std::u16string copy(text);
    SplitTokCopy(copy, delimiters, [&](LPWSTR tok) { fields.emplace_back(tok); });
    return static_cast<int>(fields.size());
}

int SplitBarInPlace(LPWSTR* fields, int maxCount, LPWSTR text) {
    if (!fields || !text || maxCount <= 0) return 0;
    int count = 0;
    LPWSTR start = text;
    for (LPWSTR p = text; *p && count < maxCount;) {
        if (*p == u'|') {
            *p = 0;
            fields[count++] = start;
            start = ++p;
        } else {
            p = StepUnit(p);
        }
    }
    return count;
}

int SplitBar(LPWSTR text, CStringArray& fields) {
    if (!text) return 0;
    int count = 0;
    LPWSTR start = text;
    for (LPWSTR p = text; *p;) {
        if (*p == u'|') {
            *p = 0;
            fields.Add(CString(start));
            ++count;
            start = ++p;
        } else {
            p = StepUnit(p);
        }
    }
    return count;
}

// A break at the very start of a line ends an empty line, so blank lines of
// the text come out as empty elements.
int SplitLines(LPWSTR text, CStringArray& lines) {
    if (!text || !*text) return 0;
    LPWSTR line = text;
    while (*line) {
        LPWSTR p = line;
        while (*p && *p != u'\n' && *p != u'\r') ++p;
        if (!*p) {
            lines.Add(CString(line));
            break;
        }
        LPWSTR next = (p[0] == u'\r' && p[1] == u'\n') ? p + 2 : p + 1;
        *p = 0;
        if (next == p + 2) p[1] = 0;
        lines.Add(CString(line));
        line = next;
    }
    return static_cast<int>(lines.GetSize());
}

// ---- Characters and search ----

int IsDashChar(WCHAR c) {
    return (c == u'-' || c == 0x30FC || (c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFF70) ? 1 : 0;
}

LPCWSTR FindNoCase(LPCWSTR text, LPCWSTR pattern) {
    if (!text || !pattern || !*pattern) return nullptr;
    std::size_t textLen = WStrLen(text);
    std::size_t patLen = WStrLen(pattern);
    for (std::size_t i = 0; i + patLen <= textLen;) {
        if (EqualNoCase(text + i, pattern, patLen)) return text + i;
        i += IsSurrogateUnit(text[i]) ? 2 : 1;
    }
    return nullptr;
}

LPCWSTR FindText(LPCWSTR text, LPCWSTR pattern, BOOL whole, BOOL matchCase) {
    if (!pattern || !*pattern) return (text && !*text) ? text : nullptr;
    if (!text) return nullptr;
    if (!whole) {
        if (!matchCase) return FindNoCase(text, pattern);
        std::size_t at = WStrView(text).find(WStrView(pattern));
        return at == std::u16string_view::npos ? nullptr : text + at;
    }
    bool equal = matchCase ? WStrView(text) == WStrView(pattern)
                           : WStrCompareNoCase(WStrView(text), WStrView(pattern)) == 0;
    return equal ? text : nullptr;
}
