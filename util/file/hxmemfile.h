// HxMemFile: the system's growable memory file. It grows without limit
// (to the size needed plus twice the current block), unless it sits over a
// caller's block, which it never reallocates: writing past that block's end
// throws CMemoryException.
#pragma once

#include "platform/afxfile.h"

class HxMemFile : public CMemFile {
public:
    // An empty memory file. A block that it makes for itself is always its
    // own (freed by Close and the destructor, or handed out by Detach).
    explicit HxMemFile(BOOL autoDelete = TRUE);
    // Over the caller's block: the whole block is the content, it keeps its
    // size and is never freed by this object (with `growBytes` 0 and
    // `autoDelete` FALSE, as the file object passes them).
    HxMemFile(BYTE* buffer, UINT bufferSize, UINT growBytes, BOOL autoDelete);
    ~HxMemFile() override;

    // The content's block as it is (not detached); null when empty.
    BYTE* GetBuffer() const { return m_lpBuffer; }
    // TRUE unless the content sits in a caller's block that this object
    // must neither free nor hand out as its own.
    BOOL OwnsBuffer() const { return m_bAutoDelete; }

protected:
    void GrowFile(SIZE_T newLength) override;
};
