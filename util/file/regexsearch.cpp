// The regular-expression matcher over the scripting engine's object, and the
// recursive file search built on it.
#include "util/file/regexsearch.h"

#include <algorithm>
#include <vector>

#include "platform/com/variant.h"
#include "platform/find.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/utf16.h"
#include "util/file/pathparts.h"

namespace {

// These ids hold per object: 0x2711 is the pattern on the expression object but the first index on
// a match. Use each one only with the driver it belongs to.
constexpr DISPID kPattern = 0x2711;
constexpr DISPID kIgnoreCase = 0x2712;
constexpr DISPID kGlobal = 0x2713;
constexpr DISPID kExecute = 0x2714;
constexpr DISPID kTest = 0x2715;
constexpr DISPID kReplace = 0x2716;
constexpr DISPID kMultiline = 0x2717;
constexpr DISPID kCount = 1;
constexpr DISPID kFirstIndex = 0x2711;
constexpr DISPID kLength = 0x2712;
constexpr DISPID kSubMatches = 0x2713;
// Indexed reads are made the way scripting engines make them.
constexpr WORD kIndexedGet = DISPATCH_METHOD | DISPATCH_PROPERTYGET;

ComVariant Text(LPCWSTR text) { return ComVariant(WStrView(text)); }

// BOOL is an int, so the comparison turns any non-zero value, such as 2, into a plain true.
ComVariant Flag(BOOL value) { return ComVariant(value != FALSE); }

// A property read as `type` into a value of its C++ type.
template <class T>
T Read(COleDispatchDriver& driver, DISPID id, VARTYPE type) {
    // `type` must be the variant type that is stored as T, such as VT_BSTR with CString or VT_I4
    // with LONG. The value is passed on as an untyped pointer, so the compiler cannot catch a
    // wrong pair.
    T value{};
    driver.GetProperty(id, type, &value);
    return value;
}

// A member called with one argument, its result read as `type`.
template <class T>
T Call(COleDispatchDriver& driver, DISPID id, WORD flags, VARTYPE type, const ComVariant& arg) {
    // T and `type` must agree here just as in Read.
    T result{};
    driver.InvokeHelper(id, flags, type, &result, &arg, 1);
    return result;
}

}  // namespace

// ---- drivers -------------------------------------------------------------------------

CString CRegExpDriver::GetPattern() { return Read<CString>(*this, kPattern, VT_BSTR); }
void CRegExpDriver::SetPattern(LPCWSTR pattern) { SetProperty(kPattern, Text(pattern)); }
BOOL CRegExpDriver::GetIgnoreCase() { return Read<BOOL>(*this, kIgnoreCase, VT_BOOL); }
void CRegExpDriver::SetIgnoreCase(BOOL value) { SetProperty(kIgnoreCase, Flag(value)); }
BOOL CRegExpDriver::GetGlobal() { return Read<BOOL>(*this, kGlobal, VT_BOOL); }
void CRegExpDriver::SetGlobal(BOOL value) { SetProperty(kGlobal, Flag(value)); }
BOOL CRegExpDriver::GetMultiline() { return Read<BOOL>(*this, kMultiline, VT_BOOL); }
void CRegExpDriver::SetMultiline(BOOL value) { SetProperty(kMultiline, Flag(value)); }

LPDISPATCH CRegExpDriver::Execute(LPCWSTR source) {
    return Call<LPDISPATCH>(*this, kExecute, DISPATCH_METHOD, VT_DISPATCH, Text(source));
}

BOOL CRegExpDriver::Test(LPCWSTR source) {
    return Call<BOOL>(*this, kTest, DISPATCH_METHOD, VT_BOOL, Text(source));
}

CString CRegExpDriver::Replace(LPCWSTR source, const VARIANT& replacement) {
    ComVariant args[2] = {Text(source), ComVariant(replacement)};
    CString result;
    InvokeHelper(kReplace, DISPATCH_METHOD, VT_BSTR, &result, args, 2);
    return result;
}

LPDISPATCH CMatchCollectionDriver::GetItem(LONG index) {
    return Call<LPDISPATCH>(*this, DISPID_VALUE, kIndexedGet, VT_DISPATCH, ComVariant(index));
}
LONG CMatchCollectionDriver::GetCount() { return Read<LONG>(*this, kCount, VT_I4); }
LPUNKNOWN CMatchCollectionDriver::Get_NewEnum() { return Read<LPUNKNOWN>(*this, DISPID_NEWENUM, VT_UNKNOWN); }

CString CMatchDriver::GetValue() { return Read<CString>(*this, DISPID_VALUE, VT_BSTR); }
LONG CMatchDriver::GetFirstIndex() { return Read<LONG>(*this, kFirstIndex, VT_I4); }
LONG CMatchDriver::GetLength() { return Read<LONG>(*this, kLength, VT_I4); }
LPDISPATCH CMatchDriver::GetSubMatches() { return Read<LPDISPATCH>(*this, kSubMatches, VT_DISPATCH); }

VARIANT CSubMatchesDriver::GetItem(LONG index) {
    return Call<VARIANT>(*this, DISPID_VALUE, kIndexedGet, VT_VARIANT, ComVariant(index));
}
LONG CSubMatchesDriver::GetCount() { return Read<LONG>(*this, kCount, VT_I4); }
LPUNKNOWN CSubMatchesDriver::Get_NewEnum() { return Read<LPUNKNOWN>(*this, DISPID_NEWENUM, VT_UNKNOWN); }

// ---- the matcher -------------------------------------------------------------------

HxRegExp::HxRegExp() {
    // When creation fails, m_valid stays 0 and the other methods test it before they touch the
    // engine.
    if (m_regExp.CreateDispatch(u"VBScript.RegExp")) {
        // With Global off, Execute gives at most one match, and FindNext does the stepping through
        // the text.
        m_regExp.SetGlobal(FALSE);
        m_regExp.SetMultiline(TRUE);
        m_valid = 1;
    }
}

HxRegExp::~HxRegExp() {
    if (m_valid) {
        // Releases from the inside out: the groups, then their match, then the expression object.
        m_subMatches.ReleaseDispatch();
        m_match.ReleaseDispatch();
        m_regExp.ReleaseDispatch();
    }
}

void HxRegExp::SetPattern(LPCWSTR pattern) {
    // The search position is kept, so a FindNext after this goes on in the same text with the new
    // pattern.
    if (m_valid) m_regExp.SetPattern(pattern);
}

void HxRegExp::SetIgnoreCase(BOOL ignoreCase) {
    if (m_valid) m_regExp.SetIgnoreCase(ignoreCase);
}

int HxRegExp::FindFirst(LPCWSTR text) {
    m_text = text;
    m_start = 0;
    m_end = 0;
    // Arms FindNext, which then starts at m_end, that is at 0.
    m_state = 1;
    return FindNext();
}

// Hands the engine the text from m_end on and turns its indexes back into positions in the whole
// text. With (\d)(\d)? on a1b22c3, the first match ends at 2; the next call searches b22c3, gets
// first index 1 and length 2, and so sets 3 and 5.
int HxRegExp::FindNext() {
    if (!m_valid || !m_state) return 0;
    // The check avoids adding an offset to a null pointer.
    const LPCWSTR rest = m_text ? m_text + m_end : nullptr;
    // The local driver takes over the collection's reference and releases it on every way out,
    // also when a later call throws.
    CMatchCollectionDriver matches(m_regExp.Execute(rest));
    m_state = matches.GetCount() > 0 ? 1 : 0;
    // m_state is now 0, which makes further calls return at the top until FindFirst sets it again.
    if (!m_state) {
        m_start = 0;
        m_end = 0;
        return 0;
    }
    m_match.AttachDispatch(matches.GetItem(0));
    // This must come before the next line, since it needs the previous m_end, where the searched
    // rest began.
    m_start = static_cast<int>(m_match.GetFirstIndex()) + m_end;
    m_end = m_start + static_cast<int>(m_match.GetLength());
    // Marks the groups held in m_subMatches as belonging to an earlier match.
    m_newMatch = 1;
    return 1;
}

CString HxRegExp::GetSubMatch(int index) {
    if (!m_valid) return CString();
    // The groups are fetched on the first request after a match and reused for the following ones,
    // so a caller that wants positions alone never pays for them.
    if (m_newMatch) {
        m_subMatches.AttachDispatch(m_match.GetSubMatches());
        m_newMatch = 0;
    }
    if (!m_subMatches.m_lpDispatch || index < 0 || index >= m_subMatches.GetCount()) return CString();
    ComVariant item;
    *item.Out() = m_subMatches.GetItem(index);  // `item` owns the value from here on
    // A group that took no part arrives as an empty variant and becomes an empty string here.
    HRESULT hr = item.ChangeType(VT_BSTR);
    if (FAILED(hr)) AfxThrowOleException(hr);
    return CString(WStrView(item.bstrVal));
}

// ---- the file search ---------------------------------------------------------------

namespace {

// Closes a search handle also when the engine throws.
class FindHandle {
public:
    // Takes ownership of the handle; INVALID_HANDLE_VALUE is allowed and is not closed.
    explicit FindHandle(HANDLE h) : h_(h) {}
    ~FindHandle() {
        if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

bool IsDotEntry(LPCWSTR name) {
    // True for "." and ".." alone; a name like ".cfg" is an ordinary entry. Following these two
    // would make the recursion go round in the same folders.
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

}  // namespace

int FindFilesByRegExp(LPCWSTR folder, LPCWSTR pattern, CStringArray& output) {
    return FindFilesRecursive(folder, u"", pattern, output);
}

int FindFilesRecursive(LPCWSTR folder, LPCWSTR prefix, LPCWSTR pattern, CStringArray& output) {
    if (!folder || !*folder || !pattern || !*pattern) return 0;
    // Each level of the recursion has its own matcher, so a subfolder's search cannot disturb the
    // positions of the one above.
    HxRegExp matcher;
    if (!matcher.IsValid()) return 0;
    matcher.SetPattern(pattern);

    CString dir(folder);
    CString relative(prefix);
    AddBackslash(dir);
    // An empty prefix has to stay empty, or a file of the starting folder would be matched as
    // \a.txt instead of a.txt.
    AddBackslash(relative);

    std::vector<WIN32_FIND_DATAW> hits;
    WIN32_FIND_DATAW data{};
    // The pattern *.* also lists names without a dot. A missing folder gives an invalid handle,
    // which ends in a result of 0.
    FindHandle find(FindFirstFileW(dir + u"*.*", &data));
    if (find.get() != INVALID_HANDLE_VALUE) {
        do {
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // Subfolder matches go to `output` during the listing, ahead of this folder's own,
                // which wait in `hits`. The count of the inner call is dropped, so the result
                // covers this folder alone.
                if (!IsDotEntry(data.cFileName))
                    FindFilesRecursive(dir + data.cFileName, relative + data.cFileName, pattern, output);
                continue;
            }
            const CString path = relative + data.cFileName;
            // The engine looks for a match anywhere, so both ends are checked. [a-d]\.txt finds
            // units 4 to 9 of sub\c.txt, and the start of 4 rules the file out.
            if (matcher.FindFirst(path) && matcher.GetStart() == 0 && matcher.GetEnd() == path.GetLength())
                hits.push_back(data);
        } while (FindNextFileW(find.get(), &data));
    }

    std::sort(hits.begin(), hits.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
        return WStrView(a.cFileName) < WStrView(b.cFileName);
    });
    for (const WIN32_FIND_DATAW& hit : hits) {
        CString full;
        // Built from `dir`, not from `relative`, which serves for matching only.
        full.Format(u"%s%s", dir, hit.cFileName);
        output.Add(full);
    }
    return static_cast<int>(hits.size());
}
