/*
 * Checks how the memory file grows and who owns its block. A small subclass exposes the protected
 * block size, so the tests can compare it after each write. Blocks the object made itself grow and
 * can be detached; a caller's block must keep its address and size even when a write or SetLength
 * asks for more.
 */
#include "util/file/hxmemfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class InspectMem : public HxMemFile {
public:
    using HxMemFile::HxMemFile;
    SIZE_T BufferSize() const { return m_nBufferSize; }
};

TEST(HxMemFile, GrowsToTheSizeNeededPlusTwiceTheBlock) {
    InspectMem m;
    // Length needed plus twice the old block: 100 + 0 = 100, 101 + 200 = 301, then 301 just fits,
    // then 302 + 602 = 904.
    struct Step {
        UINT write;
        SIZE_T buffer;
    } steps[] = {{100, 100}, {1, 301}, {200, 301}, {1, 904}};
    SIZE_T length = 0;
    for (const auto& s : steps) {
        m.Write(std::string(s.write, 'x').data(), s.write);
        length += s.write;
        EXPECT_EQ(m.BufferSize(), s.buffer) << "after " << length << " bytes";
    }
    // The content survives every reallocation.
    m.SeekToBegin();
    std::string back(length, '\0');
    EXPECT_EQ(m.Read(back.data(), static_cast<UINT>(length)), length);
    EXPECT_EQ(back, std::string(length, 'x'));
}

TEST(HxMemFile, ACallersBlockKeepsItsSize) {
    BYTE block[16];
    std::memset(block, 'c', sizeof block);
    InspectMem m(block, 16, 0, FALSE);
    EXPECT_EQ(m.GetLength(), 16u);
    m.Seek(10, CFile::begin);
    m.Write("zz", 2);  // inside the block: fine
    EXPECT_EQ(block[10], 'z');
    m.Seek(0, CFile::end);
    EXPECT_THROW(m.Write("!", 1), CMemoryException);
    EXPECT_THROW(m.SetLength(17), CMemoryException);
    EXPECT_EQ(m.GetBuffer(), block);
    EXPECT_EQ(m.BufferSize(), 16u);
    EXPECT_EQ(m.GetLength(), 16u);
}

TEST(HxMemFile, DetachHandsOutAHeapBlock) {
    HxMemFile m;
    m.Write("abc", 3);
    BYTE* block = m.Detach();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "abc", 3), 0);
    // Detach passes ownership to the caller, so the block is freed here and the object is left
    // empty.
    std::free(block);
    EXPECT_EQ(m.GetLength(), 0u);
    EXPECT_EQ(m.GetBuffer(), nullptr);
}

}  // namespace
