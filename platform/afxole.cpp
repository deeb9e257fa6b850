/*
 * Keeps one global memory block per clipboard format in a map and frees the blocks it owns.
 */
#include "platform/afxole.h"

#include "platform/clipboard.h"

COleDataSource::~COleDataSource() { Empty(); }

void COleDataSource::CacheGlobalData(CLIPFORMAT format, HGLOBAL mem, FORMATETC*) {
    if (!mem) return;
    auto it = m_cache.find(format);
    if (it != m_cache.end()) {
        // Caching the same handle again must not free it, or the map would keep a dead block.
        if (it->second != mem) GlobalFree(it->second);
        it->second = mem;
        return;
    }
    m_cache.emplace(format, mem);
}

void COleDataSource::Empty() {
    for (auto& entry : m_cache) GlobalFree(entry.second);
    m_cache.clear();
}

HGLOBAL COleDataSource::GetCachedData(CLIPFORMAT format) const {
    auto it = m_cache.find(format);
    return it == m_cache.end() ? nullptr : it->second;
}
