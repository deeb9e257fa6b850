// Named parameters filled from a list of words.

#include "util/sys/params.h"

#include <climits>

#include "util/sys/profilevalues.h"
#include "util/text/textutil.h"

namespace {

// Blanks, an optional sign, digits up to the first other character;
// clamped to 64 bits.
LONGLONG DecimalInt64(const CString& text) {
    const WCHAR* p = text;
    while (*p == u' ' || *p == u'\t') ++p;
    bool negative = false;
    if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
    unsigned long long value = 0;
    const unsigned long long limit = negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL;
    while (*p >= u'0' && *p <= u'9') {
        const unsigned digit = static_cast<unsigned>(*p++ - u'0');
        value = (value > (limit - digit) / 10) ? limit : value * 10 + digit;
    }
    if (negative) return value == 0x8000000000000000ULL ? LLONG_MIN : -static_cast<LONGLONG>(value);
    return static_cast<LONGLONG>(value);
}

int DecimalInt(const CString& text) {
    const LONGLONG v = DecimalInt64(text);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

template <class Map, class T>
void Bind(Map& table, LPCWSTR name, T* address) {
    if (!name || !address) return;
    table.emplace(ToUpperCopy(name), address);  // the first binding stays
}

template <class Map>
auto Find(Map& table, const CString& name) -> typename Map::mapped_type {
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace

HxDlgParser::HxDlgParser() = default;

HxDlgParser::~HxDlgParser() = default;

void HxDlgParser::BindInt(LPCWSTR name, int* address, int flags) {
    if (flags & 1)
        Bind(m_switches, name, address);
    else
        Bind(m_ints, name, address);
}

void HxDlgParser::BindInt64(LPCWSTR name, LONGLONG* address) { Bind(m_int64s, name, address); }

void HxDlgParser::BindLong(LPCWSTR name, LONG* address) { Bind(m_longs, name, address); }

void HxDlgParser::BindColor(LPCWSTR name, COLORREF* address) { Bind(m_colors, name, address); }

void HxDlgParser::BindDouble(LPCWSTR name, double* address) { Bind(m_doubles, name, address); }

void HxDlgParser::BindString(LPCWSTR name, CString* address) { Bind(m_strings, name, address); }

int HxDlgParser::Parse(const CStringArray& words) {
    int set = 0;
    const INT_PTR count = words.GetSize();
    for (INT_PTR i = 0; i < count; ++i) {
        const CString& word = words[i];
        if (word.IsEmpty() || !IsDashChar(word[0])) continue;
        const CString name = ToUpperCopy(word.Mid(1));
        if (int* flag = Find(m_switches, name)) {
            *flag = 1;
            ++set;
            continue;
        }
        if (i + 1 >= count) break;
        const CString& value = words[++i];
        if (int* v = Find(m_ints, name)) {
            *v = DecimalInt(value);
        } else if (LONGLONG* v64 = Find(m_int64s, name)) {
            *v64 = DecimalInt64(value);
        } else if (LONG* vl = Find(m_longs, name)) {
            *vl = DecimalInt(value);
        } else if (COLORREF* vc = Find(m_colors, name)) {
            *vc = ParseColorSpec(value);
        } else if (double* vd = Find(m_doubles, name)) {
            *vd = FieldToDouble(value, value.GetLength());
        } else if (CString* vs = Find(m_strings, name)) {
            *vs = value;
        } else {
            continue;  // bound nowhere: the value is consumed all the same
        }
        ++set;
    }
    return set;
}
