// CString: the framework's wide string class as the system's code uses it.
// Text is UTF-16 (WCHAR = char16_t); narrow text given to a constructor is in
// the process's ANSI code page. Comparisons are ordinal, by code unit.
//
// Indexes and counts are `int`, as the framework has them. Out-of-range
// character access (GetAt/SetAt/operator[]) and negative sizes throw
// CInvalidArgException (afxexcept.h); failed growth throws CMemoryException.
#pragma once

#include <compare>
#include <cstdarg>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/wintypes.h"

class CString {
public:
    CString() = default;
    CString(std::nullptr_t) {}
    CString(LPCWSTR text);                 // null reads as empty
    CString(LPCWSTR text, int length);     // the first `length` units (no NUL scan)
    CString(LPCSTR ansi);                  // ANSI code page; null reads as empty
    CString(LPCSTR ansi, int length);      // `length` bytes in the ANSI code page
    CString(WCHAR ch, int repeat = 1);
    CString(std::u16string_view text) : m_str(text) {}
    CString(const std::u16string& text) : m_str(text) {}
    CString(std::u16string&& text) : m_str(std::move(text)) {}
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;

    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(LPCWSTR text);
    CString& operator=(LPCSTR ansi);
    CString& operator=(WCHAR ch);

    // UTF-8 at the edges of the system (file names from Linux, texts for the
    // automation boundary and logs).
    static CString FromUtf8(std::string_view utf8);
    std::string ToUtf8() const;

    // Access.
    operator LPCWSTR() const noexcept { return m_str.c_str(); }
    LPCWSTR GetString() const noexcept { return m_str.c_str(); }
    const std::u16string& Str() const noexcept { return m_str; }
    std::u16string_view View() const noexcept { return m_str; }
    int GetLength() const noexcept { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const noexcept { return m_str.empty(); }
    void Empty() noexcept { m_str.clear(); }

    // Index 0..GetLength(); the index GetLength() reads the terminating 0.
    WCHAR GetAt(int index) const;
    void SetAt(int index, WCHAR ch);       // 0..GetLength()-1
    template <class I>
        requires std::is_integral_v<I>
    WCHAR operator[](I index) const {
        return GetAt(static_cast<int>(index));
    }

    void SetString(LPCWSTR text);
    void SetString(LPCWSTR text, int length);
    CString& Append(LPCWSTR text);
    CString& Append(LPCWSTR text, int length);
    CString& AppendChar(WCHAR ch);
    void Truncate(int length);             // keeps the first `length` units

    CString& operator+=(const CString& s);
    CString& operator+=(LPCWSTR text);
    CString& operator+=(WCHAR ch);
    CString& operator+=(LPCSTR ansi);

    // Comparison: <0, 0, >0.
    int Compare(LPCWSTR other) const;
    int CompareNoCase(LPCWSTR other) const;   // ordinal by upper-cased units
    int Collate(LPCWSTR other) const { return Compare(other); }
    int CollateNoCase(LPCWSTR other) const { return CompareNoCase(other); }

    // Extraction. Negative or excessive counts and starts are clamped.
    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Left(int count) const;
    CString Right(int count) const;
    CString SpanIncluding(LPCWSTR charSet) const;
    CString SpanExcluding(LPCWSTR charSet) const;

    // Searching: index of the match or -1.
    int Find(WCHAR ch, int start = 0) const;
    int Find(LPCWSTR sub, int start = 0) const;
    int ReverseFind(WCHAR ch) const;
    int FindOneOf(LPCWSTR charSet) const;

    // Changing in place.
    CString& MakeUpper();
    CString& MakeLower();
    CString& MakeReverse();
    CString& Trim();                       // whitespace
    CString& Trim(WCHAR ch);
    CString& Trim(LPCWSTR charSet);
    CString& TrimLeft();
    CString& TrimLeft(WCHAR ch);
    CString& TrimLeft(LPCWSTR charSet);
    CString& TrimRight();
    CString& TrimRight(WCHAR ch);
    CString& TrimRight(LPCWSTR charSet);
    int Replace(WCHAR oldCh, WCHAR newCh);            // count replaced
    int Replace(LPCWSTR oldText, LPCWSTR newText);    // count replaced; empty old: 0
    int Remove(WCHAR ch);                             // count removed
    int Insert(int index, WCHAR ch);                  // new length
    int Insert(int index, LPCWSTR text);              // new length
    int Delete(int index, int count = 1);             // new length

    // Next token after `start` delimited by any unit of `delimiters`; leading
    // delimiters are skipped. At the end returns empty and sets start to -1.
    CString Tokenize(LPCWSTR delimiters, int& start) const;

    // printf-style formatting with the framework's wide rules (format.h).
    // CString and std::u16string arguments may be passed for %s directly.
    template <class... Args>
    void Format(LPCWSTR format, const Args&... args) {
        FormatRaw(format, FormatArg(args)...);
    }
    template <class... Args>
    void AppendFormat(LPCWSTR format, const Args&... args) {
        AppendFormatRaw(format, FormatArg(args)...);
    }
    void FormatV(LPCWSTR format, va_list args);
    void AppendFormatV(LPCWSTR format, va_list args);

    // Direct buffer access. GetBuffer gives room for at least `minLength`
    // units plus a terminating 0; ReleaseBuffer(-1) sets the length to the
    // first 0 unit, ReleaseBuffer(n) to n.
    LPWSTR GetBuffer();
    LPWSTR GetBuffer(int minLength);
    LPWSTR GetBufferSetLength(int length);
    void ReleaseBuffer(int newLength = -1);
    void ReleaseBufferSetLength(int newLength);
    LPWSTR LockBuffer() { return GetBuffer(); }
    void UnlockBuffer() {}
    void FreeExtra() { m_str.shrink_to_fit(); }

    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, LPCWSTR b);
    friend CString operator+(LPCWSTR a, const CString& b);
    friend CString operator+(const CString& a, WCHAR b);
    friend CString operator+(WCHAR a, const CString& b);

    friend bool operator==(const CString& a, const CString& b) noexcept { return a.m_str == b.m_str; }
    friend bool operator==(const CString& a, LPCWSTR b);
    friend std::strong_ordering operator<=>(const CString& a, const CString& b) noexcept {
        return a.m_str.compare(b.m_str) <=> 0;
    }
    friend std::strong_ordering operator<=>(const CString& a, LPCWSTR b);

private:
    // Arguments handed to the C variadic core: strings become const WCHAR*,
    // everything else must be a scalar.
    static LPCWSTR FormatArg(const CString& s) noexcept { return s.GetString(); }
    static LPCWSTR FormatArg(const std::u16string& s) noexcept { return s.c_str(); }
    template <class T>
    static T FormatArg(const T& v) noexcept {
        static_assert(std::is_scalar_v<T>, "only scalars, CString and std::u16string can be formatted");
        return v;
    }
    template <std::size_t N>
    static const WCHAR* FormatArg(const WCHAR (&s)[N]) noexcept { return s; }
    template <std::size_t N>
    static const char* FormatArg(const char (&s)[N]) noexcept { return s; }

    void FormatRaw(LPCWSTR format, ...);
    void AppendFormatRaw(LPCWSTR format, ...);

    std::u16string m_str;
};
