#include "util/file/hxmemfile.h"

#include <limits>

HxMemFile::HxMemFile(BOOL autoDelete) : CMemFile(0) { m_bAutoDelete = autoDelete; }

HxMemFile::HxMemFile(BYTE* buffer, UINT bufferSize, UINT growBytes, BOOL autoDelete)
    : CMemFile(buffer, bufferSize, growBytes) {
    m_bAutoDelete = autoDelete;
}

HxMemFile::~HxMemFile() = default;

void HxMemFile::GrowFile(SIZE_T newLength) {
    if (newLength <= m_nBufferSize) return;
    // A caller's block keeps its size: it is never reallocated.
    if (m_lpBuffer && !m_bAutoDelete) AfxThrowMemoryException();

    constexpr SIZE_T kMax = std::numeric_limits<SIZE_T>::max();
    auto grow = [this](SIZE_T size) { return m_lpBuffer ? Realloc(m_lpBuffer, size) : Alloc(size); };
    // First ask for the size needed plus twice the current block, then for
    // a little more than the size needed.
    SIZE_T size = 0;
    BYTE* block = nullptr;
    if (m_nBufferSize <= (kMax - newLength) / 2) {
        size = newLength + 2 * m_nBufferSize;
        block = grow(size);
    }
    if (!block && newLength <= kMax - 256 && m_nBufferSize <= kMax - 256 - newLength) {
        size = m_nBufferSize + 256 + newLength;
        block = grow(size);
    }
    if (!block) AfxThrowMemoryException();
    m_lpBuffer = block;
    m_nBufferSize = size;
    m_bAutoDelete = TRUE;
}
