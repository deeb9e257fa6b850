#include "util/text/kanji_variants.h"

#include <cstdlib>

#include "util/text/kanji_variants_data.h"

HxCharVariantTable::~HxCharVariantTable() { std::free(m_members); }

const char16_t* const* HxCharVariantTable::Groups() { return kKanjiVariantGroups; }

int HxCharVariantTable::GroupCount() { return kKanjiVariantGroupCount; }

void HxCharVariantTable::Build() {
    if (m_built) return;
    auto* members = static_cast<BYTE*>(std::calloc(0x10000, 1));
    if (!members) return;  // stays unbuilt: only equal characters are variants
    m_members = members;
    m_variants.reserve(1024);
    for (int g = 0; g < kKanjiVariantGroupCount; ++g) {
        const char16_t* group = kKanjiVariantGroups[g];
        WCHAR standard = group[0];
        m_members[standard] = 1;
        for (const char16_t* p = group + 1; *p; ++p) {
            m_variants[*p] = standard;
            m_members[*p] = 1;
        }
    }
    m_built = 1;
}

WCHAR HxCharVariantTable::StandardForm(WCHAR c) {
    Build();
    auto it = m_variants.find(c);
    return it == m_variants.end() ? c : it->second;
}

int HxCharVariantTable::IsVariant(WCHAR a, WCHAR b) {
    if (a == b) return 1;
    Build();
    if (!m_built || !m_members[a]) return 0;
    if (a == m_lastPair[0] && b == m_lastPair[1]) return 1;
    auto ia = m_variants.find(a);
    if (ia != m_variants.end()) {
        if (ia->second == b) {
            m_lastPair[0] = a;
            m_lastPair[1] = b;
            return 1;
        }
        a = ia->second;
    }
    auto ib = m_variants.find(b);
    if (ib != m_variants.end() && ib->second == a) {
        // Remembered with a as replaced by its standard form, so the cache
        // answers the next query of a standard form and this variant.
        m_lastPair[0] = a;
        m_lastPair[1] = b;
        return 1;
    }
    return 0;
}

HxCharVariantTable& CharVariantTable() {
    // Built once from the fixed variant data, which nothing changes: never stale.
    static HxCharVariantTable table;
    return table;
}

int IsVariantChar(WCHAR a, WCHAR b) { return CharVariantTable().IsVariant(a, b); }

int IsVariantCharOf(LPCWSTR a, LPCWSTR b) {
    if (!a || !b) return 0;
    return IsVariantChar(a[0], b[0]);
}
