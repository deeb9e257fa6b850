#include "util/text/textutil_runtime.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

bool IsDelimiter(WCHAR c, LPCWSTR delimiters) {
    for (LPCWSTR d = delimiters; d && *d; ++d)
        if (*d == c) return true;
    return false;
}

bool IsBlank(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// WcsTok's place in the text it cuts, per thread as the runtime's wcstok
// keeps it, so that threads cutting their own texts do not meet.
thread_local LPWSTR t_tokenPosition = nullptr;

}  // namespace

LPWSTR WcsTokR(LPWSTR text, LPCWSTR delimiters, LPWSTR* context) {
    LPWSTR p = text ? text : *context;
    if (!p) return nullptr;
    while (*p && IsDelimiter(*p, delimiters)) ++p;
    if (!*p) {
        *context = p;
        return nullptr;
    }
    LPWSTR token = p;
    while (*p && !IsDelimiter(*p, delimiters)) ++p;
    if (*p) *p++ = 0;
    *context = p;
    return token;
}

LPWSTR WcsTok(LPWSTR text, LPCWSTR delimiters) { return WcsTokR(text, delimiters, &t_tokenPosition); }

double WcsToD(LPCWSTR text, LPCWSTR* end) {
    if (end) *end = text;
    if (!text) return 0.0;
    // Only ASCII can belong to a number: copy the ASCII run and let strtod
    // decide how much of it is one.
    std::string narrow;
    for (LPCWSTR p = text; *p && *p < 0x80; ++p) narrow.push_back(static_cast<char>(*p));
    char* stop = nullptr;
    int savedErrno = errno;
    double value = std::strtod(narrow.c_str(), &stop);
    errno = savedErrno;
    if (end) *end = text + (stop - narrow.c_str());
    return value;
}

INT WcsToI(LPCWSTR text) {
    if (!text) return 0;
    LPCWSTR p = text;
    while (IsBlank(*p)) ++p;
    bool negative = false;
    if (*p == u'-' || *p == u'+') negative = (*p++ == u'-');
    long long value = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        value = value * 10 + (*p - u'0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<INT>(value);
}
