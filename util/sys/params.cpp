// Named parameters filled from a list of words.

#include "util/sys/params.h"

#include "util/sys/profilevalues.h"
#include "util/text/numtext.h"
#include "util/text/textutil.h"

namespace {

// Names are folded to upper case here and again in Parse, so the map's exact lookup ignores case.
// A null name or address is dropped without a report.
template <class Map, class T>
void Bind(Map& table, LPCWSTR name, T* address) {
    if (!name || !address) return;
    table.emplace(ToUpperCopy(name), address);  // the first binding stays
}

// A null result can only mean an unbound name, because Bind stores no null address.
template <class Map>
auto Find(Map& table, const CString& name) -> typename Map::mapped_type {
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace

HxDlgParser::HxDlgParser() = default;

HxDlgParser::~HxDlgParser() = default;

// Switches have a table of their own, so one name may be bound both as a switch and as an integer;
// Parse then sets only the switch.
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
        // Only one dash is removed, so "--color" is looked up as "-COLOR".
        const CString name = ToUpperCopy(word.Mid(1));
        if (int* flag = Find(m_switches, name)) {
            *flag = 1;
            ++set;
            continue;
        }
        if (i + 1 >= count) break;
        // Advancing i before the lookups keeps the value from being examined as a name, so "-5"
        // can be a value.
        const CString& value = words[++i];
        // The first table holding the name takes the value: a name bound as both integer and
        // string sets only the integer.
        if (int* v = Find(m_ints, name)) {
            *v = ParseClampedInt(value);
        } else if (LONGLONG* v64 = Find(m_int64s, name)) {
            *v64 = ParseClampedInt64(value);
        } else if (LONG* vl = Find(m_longs, name)) {
            *vl = ParseClampedInt(value);
        } else if (COLORREF* vc = Find(m_colors, name)) {
            *vc = ParseColorSpec(value);
        } else if (double* vd = Find(m_doubles, name)) {
            *vd = FieldToDouble(value, value.GetLength());
        } else if (CString* vs = Find(m_strings, name)) {
            *vs = value;
        } else {
            continue;  // bound nowhere: the value is consumed all the same
        }
        // Counts assignments: "-w 1 -w 2" adds 2 and leaves 2 in the variable.
        ++set;
    }
    return set;
}
