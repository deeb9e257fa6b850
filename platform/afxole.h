// The framework's OLE data source, as far as text is cached in it: blocks of
// global memory kept under clipboard formats, owned by the data source from
// the moment they are cached and freed with it. Where the real class answers
// IDataObject::GetData, this one offers GetCachedData.
#pragma once

#include <map>

#include "platform/wintypes.h"

using CLIPFORMAT = WORD;

struct FORMATETC;

class COleDataSource {
public:
    COleDataSource() = default;
    COleDataSource(const COleDataSource&) = delete;
    COleDataSource& operator=(const COleDataSource&) = delete;
    virtual ~COleDataSource();

    // Takes over `mem` (a block of GlobalAlloc) under `format`, freeing the
    // block cached before under the same format. A null block is ignored.
    // The format description is not used.
    void CacheGlobalData(CLIPFORMAT format, HGLOBAL mem, FORMATETC* formatEtc = nullptr);
    // Frees every cached block.
    void Empty();

    // The block cached under `format` (still the data source's), or null.
    HGLOBAL GetCachedData(CLIPFORMAT format) const;

private:
    std::map<CLIPFORMAT, HGLOBAL> m_cache;
};
