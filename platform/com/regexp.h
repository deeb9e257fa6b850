// The scripting engine's regular-expression object, "VBScript.RegExp", built
// into the platform so that CoCreateInstance finds it in every process.
//
// Its dispatch interface:
//   Pattern (0x2711), IgnoreCase (0x2712), Global (0x2713), Multiline (0x2717)
//       read/write; defaults "", False, False, False
//   Execute(source) (0x2714) -> a match collection: the first match, or every
//       match when Global is set (an empty match moves the next search one
//       character on)
//   Test(source) (0x2715) -> whether the pattern matches anywhere
//   Replace(source, replacement) (0x2716) -> the source with the first (or,
//       when Global, every) match replaced; "$1", "$&", "$`", "$'", "$$" in
//       the replacement refer to the match
// A match collection: Item(index) (0) -> a match, Count (1), _NewEnum (-4)
//   -> an enumerator (IEnumVARIANT) of the matches.
// A match: Value (0), FirstIndex (0x2711), Length (0x2712) in UTF-16 units of
//   the searched text, SubMatches (0x2713).
// Sub-matches: Item(index) (0) -> the group's text, or Empty when the group
//   took no part in the match; Count (1); _NewEnum (-4) -> an enumerator
//   of the items.
//
// Patterns use the ECMAScript grammar. Ignoring case folds ASCII letters.
// A pattern that does not compile makes Execute, Test and Replace fail
// with DISP_E_EXCEPTION ("Syntax error in regular expression").
#pragma once

#include "platform/com/guid.h"
#include "platform/com/unknwn.h"

constexpr CLSID CLSID_VBScriptRegExp = *ParseGuid(u"{3F4DACA4-160D-11D2-A8E9-00104B365C9F}");

// A new RegExp object answering riid.
HRESULT CreateRegExpObject(REFIID riid, void** ppv);
