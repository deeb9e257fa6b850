// Named parameters bound to the caller's variables and filled from a list
// of words such as a split command line: a word beginning with a dash
// ('-' or another dash character) names a parameter, and for every
// parameter that is not a switch the next word is its value. Names match
// without regard to case. The variables stay the caller's and must outlive
// the parser's use.
#pragma once

#include <map>

#include "platform/afxcoll.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

class HxDlgParser {
public:
    HxDlgParser();
    virtual ~HxDlgParser();
    HxDlgParser(const HxDlgParser&) = delete;
    HxDlgParser& operator=(const HxDlgParser&) = delete;

    // Bit 0 of `flags` binds a switch (set to 1 when named, takes no
    // value); otherwise a decimal integer. A name already bound in the same
    // table keeps its first binding.
    void BindInt(LPCWSTR name, int* address, int flags = 0);
    void BindInt64(LPCWSTR name, LONGLONG* address);
    void BindLong(LPCWSTR name, LONG* address);
    // Colour notations of the settings store ("RGB(1,2,3)", "#rrggbb", ...).
    void BindColor(LPCWSTR name, COLORREF* address);
    void BindDouble(LPCWSTR name, double* address);
    void BindString(LPCWSTR name, CString* address);

    // Goes through the words and returns the number of variables it set.
    // Words that neither name a parameter nor serve as a value are skipped;
    // a name bound nowhere still takes its value word; a name without a
    // value word ends the parsing.
    int Parse(const CStringArray& words);

private:
    template <class T>
    using Table = std::map<CString, T*>;

    Table<int> m_ints;
    Table<int> m_switches;
    Table<LONGLONG> m_int64s;
    Table<LONG> m_longs;
    Table<COLORREF> m_colors;
    Table<double> m_doubles;
    Table<CString> m_strings;
};
