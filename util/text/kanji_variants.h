// Interchangeable kanji forms: 559 groups, each a standard form and one to
// five variants (関 and 關, 対 and 對, ...). Two characters are variants
// when one is the standard form of the other or both share a standard form.
#pragma once

#include <unordered_map>

#include "platform/wintypes.h"

class HxCharVariantTable {
public:
    HxCharVariantTable() = default;
    ~HxCharVariantTable();
    HxCharVariantTable(const HxCharVariantTable&) = delete;
    HxCharVariantTable& operator=(const HxCharVariantTable&) = delete;

    // Builds the map and the member flags from the groups; later calls do
    // nothing.
    void Build();
    // 1 when a equals b or the two are forms of one group, else 0. Builds
    // the table when it is not built yet. Remembers the last pair found.
    int IsVariant(WCHAR a, WCHAR b);

    int IsBuilt() const { return m_built; }
    // The standard form of `c` (c itself when it is none's variant).
    WCHAR StandardForm(WCHAR c);

    // The groups, each a NUL-terminated string: its first character is the
    // standard form.
    static const char16_t* const* Groups();
    static int GroupCount();

private:
    int m_built = 0;
    std::unordered_map<WCHAR, WCHAR> m_variants;  // variant -> standard form
    BYTE* m_members = nullptr;                    // 65,536 flags once built
    WCHAR m_lastPair[2] = {0, 0};
};

// The process-wide table. It is built on first use without a lock and keeps
// a last-pair cache: use it from one thread at a time.
HxCharVariantTable& CharVariantTable();

// 1 when a equals b or both are forms of one group of the table, else 0.
int IsVariantChar(WCHAR a, WCHAR b);
// IsVariantChar of the first characters; 0 when either text is null.
int IsVariantCharOf(LPCWSTR a, LPCWSTR b);
