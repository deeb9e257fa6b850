// A regular-expression matcher over the scripting engine's "VBScript.RegExp"
// automation object, called late-bound through dispatch drivers, and a
// recursive file search that lists every file of a folder tree whose path
// relative to the starting folder matches a pattern as a whole.
//
// The engine is created through COM: the calling thread must have COM
// initialised (CoInitialize), or no matcher can be made and every search
// finds nothing.
#pragma once

#include "platform/afxcoll.h"
#include "platform/com/dispdriver.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

// ---- dispatch drivers of the engine's objects ---------------------------------
// Each call throws COleDispatchException when the object's call fails.

// The RegExp object.
class CRegExpDriver : public COleDispatchDriver {
public:
    CRegExpDriver() = default;
    explicit CRegExpDriver(LPDISPATCH dispatch) : COleDispatchDriver(dispatch) {}

    CString GetPattern();
    void SetPattern(LPCWSTR pattern);
    BOOL GetIgnoreCase();
    void SetIgnoreCase(BOOL value);
    BOOL GetGlobal();
    void SetGlobal(BOOL value);
    BOOL GetMultiline();
    void SetMultiline(BOOL value);
    // A match collection; the caller releases it.
    LPDISPATCH Execute(LPCWSTR source);
    BOOL Test(LPCWSTR source);
    CString Replace(LPCWSTR source, const VARIANT& replacement);
};

// A match collection.
class CMatchCollectionDriver : public COleDispatchDriver {
public:
    CMatchCollectionDriver() = default;
    explicit CMatchCollectionDriver(LPDISPATCH dispatch) : COleDispatchDriver(dispatch) {}

    // A match; the caller releases it.
    LPDISPATCH GetItem(LONG index);
    LONG GetCount();
    // An enumerator (IEnumVARIANT) of the matches; the caller releases it.
    LPUNKNOWN Get_NewEnum();
};

// One match.
class CMatchDriver : public COleDispatchDriver {
public:
    CMatchDriver() = default;
    explicit CMatchDriver(LPDISPATCH dispatch) : COleDispatchDriver(dispatch) {}

    CString GetValue();
    LONG GetFirstIndex();
    LONG GetLength();
    // The sub-matches; the caller releases them.
    LPDISPATCH GetSubMatches();
};

// The sub-matches of one match.
class CSubMatchesDriver : public COleDispatchDriver {
public:
    CSubMatchesDriver() = default;
    explicit CSubMatchesDriver(LPDISPATCH dispatch) : COleDispatchDriver(dispatch) {}

    // The group's value (a string, or empty when the group took no part);
    // the caller clears it.
    VARIANT GetItem(LONG index);
    LONG GetCount();
    // An enumerator (IEnumVARIANT) of the items; the caller releases it.
    LPUNKNOWN Get_NewEnum();
};

// ---- the matcher -------------------------------------------------------------------

// Searches one caller's text (not copied: it must outlive the searches) for
// successive matches. Global is off and Multiline on; the search is
// case-sensitive unless SetIgnoreCase says otherwise.
class HxRegExp {
public:
    HxRegExp();
    ~HxRegExp();
    HxRegExp(const HxRegExp&) = delete;
    HxRegExp& operator=(const HxRegExp&) = delete;

    // 1 when the engine could be created.
    int IsValid() const { return m_valid; }
    // Nothing when not valid.
    void SetPattern(LPCWSTR pattern);
    void SetIgnoreCase(BOOL ignoreCase);

    // Searches `text` from its start: 1 when a match is found, else 0.
    int FindFirst(LPCWSTR text);
    // Searches on from the end of the last match: 1 or 0. After a failed
    // search it finds nothing more (until FindFirst). After a match of
    // length 0 it finds that same match again: a caller that loops must
    // step on by itself.
    int FindNext();
    // The text of group `index` (0 is the first parenthesised group) of the
    // last match; empty when not valid or the index is out of range. A value
    // that cannot be turned into text throws COleException.
    CString GetSubMatch(int index);

    // Unit index of the last match's first unit, and just past its end.
    int GetStart() const { return m_start; }
    int GetEnd() const { return m_end; }

private:
    int m_state = 0;
    int m_start = 0;
    int m_end = 0;
    LPCWSTR m_text = nullptr;
    CRegExpDriver m_regExp;
    CMatchDriver m_match;
    int m_newMatch = 0;
    CSubMatchesDriver m_subMatches;
    int m_valid = 0;
};

// ---- the file search ---------------------------------------------------------------

// FindFilesRecursive with an empty relative prefix.
int FindFilesByRegExp(LPCWSTR folder, LPCWSTR pattern, CStringArray& output);
// Appends to `output` the full path of every file under `folder` whose path
// relative to the starting folder (`prefix` + name, subfolders joined with
// '\') matches `pattern` as a whole: first the matches of each subfolder in
// the order the system lists them, then this folder's own, sorted by name
// (ordinal, case-sensitive). Returns the number of this folder's own
// matches; 0 for a null or empty folder or pattern, or when no matcher can
// be made. The output is never emptied. A pattern that the engine rejects
// throws COleDispatchException; what was appended before stays.
int FindFilesRecursive(LPCWSTR folder, LPCWSTR prefix, LPCWSTR pattern, CStringArray& output);
