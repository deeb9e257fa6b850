/*
 * Checks who frees cached memory blocks: the data source does, on replacement, on Empty and on
 * destruction. The tests keep copies of the handles and probe them with GlobalFlags, which gives
 * GMEM_INVALID_HANDLE for a freed block.
 */
#include "platform/afxole.h"

#include <gtest/gtest.h>

#include "platform/clipboard.h"

namespace {

TEST(OleDataSource, OwnsWhatItCaches) {
    HGLOBAL first = GlobalAlloc(GMEM_MOVEABLE, 4);
    HGLOBAL second = GlobalAlloc(GMEM_MOVEABLE, 6);
    HGLOBAL other = GlobalAlloc(GMEM_FIXED, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(other, nullptr);
    {
        // The inner scope ends the data source's life while the handles can still be probed.
        COleDataSource source;
        EXPECT_EQ(source.GetCachedData(CF_TEXT), nullptr);
        source.CacheGlobalData(CF_TEXT, first);
        source.CacheGlobalData(CF_UNICODETEXT, other);
        EXPECT_EQ(source.GetCachedData(CF_TEXT), first);
        // A second block under the same format replaces and frees the first.
        source.CacheGlobalData(CF_TEXT, second);
        EXPECT_EQ(source.GetCachedData(CF_TEXT), second);
        EXPECT_EQ(GlobalFlags(first), GMEM_INVALID_HANDLE);
        EXPECT_EQ(GlobalSize(second), 6u);
        source.CacheGlobalData(CF_TEXT, nullptr);  // ignored
        EXPECT_EQ(source.GetCachedData(CF_TEXT), second);
    }
    // Gone with the data source.
    EXPECT_EQ(GlobalFlags(second), GMEM_INVALID_HANDLE);
    EXPECT_EQ(GlobalFlags(other), GMEM_INVALID_HANDLE);
}

TEST(OleDataSource, EmptyFreesEverything) {
    COleDataSource source;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 1);
    source.CacheGlobalData(CF_TEXT, block);
    // The destructor calls Empty again at the end of the test; by then the map is clear, so the
    // block is not freed twice.
    source.Empty();
    EXPECT_EQ(source.GetCachedData(CF_TEXT), nullptr);
    EXPECT_EQ(GlobalFlags(block), GMEM_INVALID_HANDLE);
}

}  // namespace
