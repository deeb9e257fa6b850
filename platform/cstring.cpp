/*
 * A UTF-16 string in the manner of MFC's CString, kept in one std::u16string, m_str, with lengths
 * and positions given as int counts of UTF-16 units. Narrow text is converted from the ANSI code
 * page on the way in. Single-unit access, Truncate and negative buffer sizes throw on a bad
 * argument, while the substring, Insert and Delete calls clamp theirs. GetBuffer hands out m_str's
 * own storage, and ReleaseBuffer must follow to set the length to what the caller wrote.
 */
#include "platform/cstring.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/afxexcept.h"
#include "platform/codepage.h"
#include "platform/format.h"
#include "platform/utf16.h"

namespace {

// Narrow text in the ANSI code page -> UTF-16; text too long for the
// conversion is the framework's memory exception.
std::u16string AnsiToWide(const char* text, std::size_t bytes) {
    if (!text || bytes == 0) return {};
    // The Win32 style conversion counts in int, so a longer text is turned away before its size
    // could be narrowed.
    if (bytes > static_cast<std::size_t>(INT32_MAX)) AfxThrowMemoryException();
    return MultiByteToUtf16String(CP_ACP, std::string_view(text, bytes));
}

// Whitespace as the runtime's iswspace sees it, including the ideographic
// space of Japanese text.
bool IsSpace(WCHAR c) {
    // The no-break space 0xA0 counts as whitespace; the zero-width space U+200B, just past the
    // 0x2000 to 0x200A range, does not.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// An empty set contains nothing, so trimming by one removes nothing and SpanExcluding by one
// returns the whole string.
bool InSet(std::u16string_view set, WCHAR c) { return set.find(c) != std::u16string_view::npos; }

// Length of a caller's (text, length) pair; a negative length or a null text
// with a length is the caller's fault.
std::u16string_view Counted(LPCWSTR text, int length) {
    // A null text with length 0 is allowed and reads as empty.
    if (length < 0 || (!text && length > 0)) AfxThrowInvalidArgException();
    return text ? std::u16string_view(text, static_cast<std::size_t>(length)) : std::u16string_view();
}

// Counts first and erases once, so the remaining units move a single time however many are
// trimmed.
template <class Pred>
void TrimLeftIf(std::u16string& s, Pred pred) {
    std::size_t i = 0;
    while (i < s.size() && pred(s[i])) ++i;
    s.erase(0, i);
}

template <class Pred>
void TrimRightIf(std::u16string& s, Pred pred) {
    std::size_t n = s.size();
    while (n > 0 && pred(s[n - 1])) --n;
    s.resize(n);
}

// Resizes for a caller's buffer; running out of memory is the framework's
// memory exception.
void Grow(std::u16string& s, std::size_t size) {
    // Added units are zero. ReleaseBuffer(-1) relies on a 0 unit to find where the caller's text
    // ends. Sizes beyond the string's maximum raise length_error and failed allocations bad_alloc;
    // callers see one exception for both.
    try {
        s.resize(size, u'\0');
    } catch (const std::bad_alloc&) {
        AfxThrowMemoryException();
    } catch (const std::length_error&) {
        AfxThrowMemoryException();
    }
}

}  // namespace

CString::CString(LPCWSTR text) : m_str(WStrView(text)) {}
CString::CString(LPCWSTR text, int length) : m_str(Counted(text, length)) {}
CString::CString(LPCSTR ansi) : m_str(ansi ? AnsiToWide(ansi, std::strlen(ansi)) : std::u16string()) {}
// The check sits in the body ahead of the conversion, since a negative length cast to size_t would
// become a huge count.
CString::CString(LPCSTR ansi, int length) {
    if (length < 0 || (!ansi && length > 0)) AfxThrowInvalidArgException();
    m_str = AnsiToWide(ansi, static_cast<std::size_t>(length));
}
// A repeat of zero or less gives an empty string rather than an exception.
CString::CString(WCHAR ch, int repeat) {
    if (repeat > 0) m_str.assign(static_cast<std::size_t>(repeat), ch);
}

CString& CString::operator=(LPCWSTR text) {
    m_str.assign(WStrView(text));  // text may point into this string
    return *this;
}
CString& CString::operator=(LPCSTR ansi) {
    m_str = ansi ? AnsiToWide(ansi, std::strlen(ansi)) : std::u16string();
    return *this;
}
CString& CString::operator=(WCHAR ch) {
    m_str.assign(1, ch);
    return *this;
}

CString CString::FromUtf8(std::string_view utf8) { return CString(Utf8ToUtf16(utf8)); }
std::string CString::ToUtf8() const { return Utf16ToUtf8(m_str); }

// The index may equal the length, which reads the terminating 0: in "abc", GetAt(3) is 0 and
// GetAt(4) throws. SetAt stops one earlier, as the terminator must not be overwritten.
WCHAR CString::GetAt(int index) const {
    if (index < 0 || index > GetLength()) AfxThrowInvalidArgException();
    return m_str.c_str()[index];
}

void CString::SetAt(int index, WCHAR ch) {
    if (index < 0 || index >= GetLength()) AfxThrowInvalidArgException();
    m_str[static_cast<std::size_t>(index)] = ch;
}

void CString::SetString(LPCWSTR text) { m_str.assign(WStrView(text)); }
void CString::SetString(LPCWSTR text, int length) { m_str.assign(Counted(text, length)); }

CString& CString::Append(LPCWSTR text) {
    m_str.append(WStrView(text));
    return *this;
}
CString& CString::Append(LPCWSTR text, int length) {
    m_str.append(Counted(text, length));
    return *this;
}
CString& CString::AppendChar(WCHAR ch) {
    m_str += ch;
    return *this;
}
// Only shortens; a length above the current one throws instead of padding with zeros.
void CString::Truncate(int length) {
    if (length < 0 || length > GetLength()) AfxThrowInvalidArgException();
    m_str.resize(static_cast<std::size_t>(length));
}

CString& CString::operator+=(const CString& s) {
    m_str += s.m_str;
    return *this;
}
CString& CString::operator+=(LPCWSTR text) { return Append(text); }
CString& CString::operator+=(WCHAR ch) { return AppendChar(ch); }
CString& CString::operator+=(LPCSTR ansi) {
    if (ansi) m_str += AnsiToWide(ansi, std::strlen(ansi));
    return *this;
}

int CString::Compare(LPCWSTR other) const {
    // Compares unit values, not language order, so "Z" comes before "a". The result is reduced to
    // -1, 0 or 1 because the library promises only the sign.
    int c = std::u16string_view(m_str).compare(WStrView(other));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CString::CompareNoCase(LPCWSTR other) const {
    int c = WStrCompareNoCase(m_str, WStrView(other));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The whole length is always enough as a count; the other overload cuts it to what follows first.
CString CString::Mid(int first) const { return Mid(first, GetLength()); }

// A negative first counts as 0 without shortening count. In "hello", Mid(3, 10) has n cut to 5 - 3
// = 2 and gives "lo"; Mid(5, 1) starts at the end and gives an empty string.
CString CString::Mid(int first, int count) const {
    long long len = GetLength();
    long long f = std::max(first, 0);
    long long n = std::max(count, 0);
    if (f >= len) return CString();
    n = std::min(n, len - f);
    return CString(std::u16string_view(m_str).substr(static_cast<std::size_t>(f), static_cast<std::size_t>(n)));
}

CString CString::Left(int count) const {
    std::size_t n = static_cast<std::size_t>(std::clamp(count, 0, GetLength()));
    return CString(std::u16string_view(m_str).substr(0, n));
}

// The clamp keeps n within the length, so the subtraction cannot wrap: Right(2) of "hello" starts
// at 5 - 2 = 3, and Right(9) at 0.
CString CString::Right(int count) const {
    std::size_t n = static_cast<std::size_t>(std::clamp(count, 0, GetLength()));
    return CString(std::u16string_view(m_str).substr(m_str.size() - n));
}

// Takes the leading run only: "12ab3" with the set "0123456789" gives "12".
CString CString::SpanIncluding(LPCWSTR charSet) const {
    std::u16string_view set = WStrView(charSet);
    std::size_t n = 0;
    while (n < m_str.size() && InSet(set, m_str[n])) ++n;
    return Left(static_cast<int>(n));
}

CString CString::SpanExcluding(LPCWSTR charSet) const {
    std::u16string_view set = WStrView(charSet);
    std::size_t n = 0;
    while (n < m_str.size() && !InSet(set, m_str[n])) ++n;
    return Left(static_cast<int>(n));
}

int CString::Find(WCHAR ch, int start) const {
    if (start < 0 || start >= GetLength()) return -1;
    std::size_t at = m_str.find(ch, static_cast<std::size_t>(start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

// Unlike the single-unit search, start may equal the length, so an empty sub is found at the very
// end: position 3 in "abc".
int CString::Find(LPCWSTR sub, int start) const {
    if (!sub || start < 0 || start > GetLength()) return -1;
    std::size_t at = m_str.find(WStrView(sub), static_cast<std::size_t>(start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(WCHAR ch) const {
    std::size_t at = m_str.rfind(ch);
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::FindOneOf(LPCWSTR charSet) const {
    std::u16string_view set = WStrView(charSet);
    if (set.empty()) return -1;
    std::size_t at = m_str.find_first_of(set);
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

// Maps one unit to one unit in place, so the length never changes and mappings that need more
// units cannot be expressed.
CString& CString::MakeUpper() {
    for (auto& c : m_str) c = WCharUpper(c);
    return *this;
}

CString& CString::MakeLower() {
    for (auto& c : m_str) c = WCharLower(c);
    return *this;
}

CString& CString::MakeReverse() {
    std::reverse(m_str.begin(), m_str.end());
    return *this;
}

// The end is trimmed first, so the erase at the front has fewer units to move.
CString& CString::Trim() { return TrimRight().TrimLeft(); }
CString& CString::Trim(WCHAR ch) { return TrimRight(ch).TrimLeft(ch); }
CString& CString::Trim(LPCWSTR charSet) { return TrimRight(charSet).TrimLeft(charSet); }

CString& CString::TrimLeft() {
    TrimLeftIf(m_str, IsSpace);
    return *this;
}
CString& CString::TrimLeft(WCHAR ch) {
    TrimLeftIf(m_str, [ch](WCHAR c) { return c == ch; });
    return *this;
}
CString& CString::TrimLeft(LPCWSTR charSet) {
    std::u16string set(WStrView(charSet));  // the set may point into this string
    TrimLeftIf(m_str, [&set](WCHAR c) { return InSet(set, c); });
    return *this;
}

CString& CString::TrimRight() {
    TrimRightIf(m_str, IsSpace);
    return *this;
}
CString& CString::TrimRight(WCHAR ch) {
    TrimRightIf(m_str, [ch](WCHAR c) { return c == ch; });
    return *this;
}
CString& CString::TrimRight(LPCWSTR charSet) {
    std::u16string set(WStrView(charSet));
    TrimRightIf(m_str, [&set](WCHAR c) { return InSet(set, c); });
    return *this;
}

int CString::Replace(WCHAR oldCh, WCHAR newCh) {
    // Equal characters report 0 even where the character occurs, since nothing would change.
    if (oldCh == newCh) return 0;
    int count = 0;
    for (auto& c : m_str) {
        if (c == oldCh) {
            c = newCh;
            ++count;
        }
    }
    return count;
}

// Builds the result apart from m_str and searches only the old text, so inserted text is never
// matched again: "a" to "aa" turns "aba" into "aabaa" with a count of 2. Matches do not overlap;
// the search resumes after each one.
int CString::Replace(LPCWSTR oldText, LPCWSTR newText) {
    std::u16string from(WStrView(oldText));  // either may point into this string
    std::u16string to(WStrView(newText));
    // An empty pattern would match at every position without moving pos, and the loop would not
    // end.
    if (from.empty()) return 0;
    std::u16string result;
    int count = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = m_str.find(from, pos);
        if (at == std::u16string::npos) break;
        result.append(m_str, pos, at - pos);
        result += to;
        pos = at + from.size();
        ++count;
    }
    if (count == 0) return 0;
    result.append(m_str, pos, std::u16string::npos);
    m_str = std::move(result);
    return count;
}

int CString::Remove(WCHAR ch) {
    // Moves the kept units forward in order and returns the new end; what lies behind it is the
    // number removed.
    auto end = std::remove(m_str.begin(), m_str.end(), ch);
    int count = static_cast<int>(m_str.end() - end);
    m_str.erase(end, m_str.end());
    return count;
}

// A negative index inserts at the front and one past the end appends. The return value is the new
// length, not the position.
int CString::Insert(int index, WCHAR ch) {
    index = std::clamp(index, 0, GetLength());
    m_str.insert(static_cast<std::size_t>(index), 1, ch);
    return GetLength();
}

int CString::Insert(int index, LPCWSTR text) {
    index = std::clamp(index, 0, GetLength());
    // Copied first, because text may point into this string, whose storage the insertion moves.
    std::u16string copy(WStrView(text));
    m_str.insert(static_cast<std::size_t>(index), copy);
    return GetLength();
}

// Returns the length left, also when nothing was deleted. Delete(3, 10) on "hello" has n cut to 2,
// leaves "hel" and returns 3.
int CString::Delete(int index, int count) {
    long long i = std::max(index, 0);
    long long n = std::max(count, 0);
    long long len = GetLength();
    if (i < len && n > 0) {
        n = std::min(n, len - i);
        m_str.erase(static_cast<std::size_t>(i), static_cast<std::size_t>(n));
    }
    return GetLength();
}

// The caller's start carries the position between calls, beginning at 0. Runs of delimiters are
// skipped, so no empty tokens arise: "a,,b" with "," gives "a" (start 2), "b" (start 5), then an
// empty string with start -1. The loop has to test start, as a further call with -1 throws.
CString CString::Tokenize(LPCWSTR delimiters, int& start) const {
    if (start < 0) AfxThrowInvalidArgException();
    std::u16string_view set = WStrView(delimiters);
    std::size_t len = m_str.size();
    std::size_t pos = static_cast<std::size_t>(start);
    if (pos < len) {
        if (set.empty()) {
            // No delimiters: the rest is one token, and the next call ends.
            start = GetLength() + 1;
            return Mid(static_cast<int>(pos));
        }
        while (pos < len && InSet(set, m_str[pos])) ++pos;
        if (pos < len) {
            std::size_t end = pos;
            while (end < len && !InSet(set, m_str[end])) ++end;
            // Steps over the delimiter that ended the token. After the last token this may be the
            // length plus one, which the pos < len test catches on the next call.
            start = static_cast<int>(end + 1);
            return CString(std::u16string_view(m_str).substr(pos, end - pos));
        }
    }
    start = -1;
    return CString();
}

// The text is complete before m_str is replaced, so arguments may point into this string.
void CString::FormatV(LPCWSTR format, va_list args) { m_str = FormatStringV(format, args); }

void CString::AppendFormatV(LPCWSTR format, va_list args) { m_str += FormatStringV(format, args); }

void CString::FormatRaw(LPCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string text = FormatStringV(format, ap);
    va_end(ap);
    m_str = std::move(text);  // the arguments may have pointed into this string
}

void CString::AppendFormatRaw(LPCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string text = FormatStringV(format, ap);
    va_end(ap);
    m_str += text;
}

// The pointer holds until the string next changes its storage. Writing may not go beyond the
// current length.
LPWSTR CString::GetBuffer() { return m_str.data(); }

// Grows the string itself, not just its capacity, so GetLength reports at least minLength until
// ReleaseBuffer sets the real length. A smaller minLength leaves the string as it is.
LPWSTR CString::GetBuffer(int minLength) {
    if (minLength < 0) AfxThrowInvalidArgException();
    if (static_cast<std::size_t>(minLength) > m_str.size()) {
        Grow(m_str, static_cast<std::size_t>(minLength));
    }
    return m_str.data();
}

// Unlike GetBuffer, this also cuts a longer string, so the length is exact at once.
LPWSTR CString::GetBufferSetLength(int length) {
    if (length < 0) AfxThrowInvalidArgException();
    Grow(m_str, static_cast<std::size_t>(length));
    return m_str.data();
}

// A negative newLength means the caller's text ends at its first 0 unit; the string's own
// terminator bounds that search even when the buffer was filled completely.
void CString::ReleaseBuffer(int newLength) {
    std::size_t n;
    if (newLength < 0) {
        n = std::u16string_view(m_str.c_str()).size();  // up to the first 0 unit
    } else {
        // Never beyond the buffer that was handed out.
        n = std::min(static_cast<std::size_t>(newLength), m_str.size());
    }
    m_str.resize(n);
}

void CString::ReleaseBufferSetLength(int newLength) {
    // Refused here because ReleaseBuffer would take a negative length as a request to search for
    // the end.
    if (newLength < 0) AfxThrowInvalidArgException();
    ReleaseBuffer(newLength);
}

CString operator+(const CString& a, const CString& b) { return CString(a.m_str + b.m_str); }
CString operator+(const CString& a, LPCWSTR b) {
    std::u16string s = a.m_str;
    s += WStrView(b);
    return CString(std::move(s));
}
CString operator+(LPCWSTR a, const CString& b) {
    std::u16string s(WStrView(a));
    s += b.m_str;
    return CString(std::move(s));
}
CString operator+(const CString& a, WCHAR b) {
    std::u16string s = a.m_str;
    s += b;
    return CString(std::move(s));
}
CString operator+(WCHAR a, const CString& b) {
    std::u16string s(1, a);
    s += b.m_str;
    return CString(std::move(s));
}

bool operator==(const CString& a, LPCWSTR b) { return std::u16string_view(a.m_str) == WStrView(b); }

// Orders by unit value and by case, in agreement with == above. Comparing the int result with 0
// turns its sign into the ordering, from which C++20 derives <, >, <= and >=, also with the
// operands swapped.
std::strong_ordering operator<=>(const CString& a, LPCWSTR b) {
    return std::u16string_view(a.m_str).compare(WStrView(b)) <=> 0;
}
