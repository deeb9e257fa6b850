/*
 * Checks the drop queries against blocks built by hand: a wide list for count, length, cutting and
 * errors, and a narrow one for the code page conversion. MakeDrop lays out header and names, and
 * DragFinish frees the block.
 */
#include "platform/shelldrop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/clipboard.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// A drop block over `list` (names with their zeros, closing zero included).
HDROP MakeDrop(const void* list, size_t bytes, BOOL wide) {
    HGLOBAL mem = GlobalAlloc(GHND, sizeof(DROPFILES) + bytes);
    auto* p = static_cast<BYTE*>(GlobalLock(mem));
    DROPFILES head{};
    // The names follow the header directly, so their offset is the header's own size.
    head.pFiles = sizeof(DROPFILES);
    head.fWide = wide;
    std::memcpy(p, &head, sizeof head);
    std::memcpy(p + sizeof head, list, bytes);
    GlobalUnlock(mem);
    return mem;
}

TEST(DragQueryFile, CountLengthAndCutNames) {
    const char16_t list[] = u"C:\\a.txt\0D:\\longer\\b.txt\0";  // the literal adds the closing zero
    HDROP drop = MakeDrop(list, sizeof list, TRUE);
    EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 2u);
    // D:\longer\b.txt has 15 characters; the terminator is not counted.
    EXPECT_EQ(DragQueryFileW(drop, 1, nullptr, 0), 15u);
    WCHAR buf[8];
    EXPECT_EQ(DragQueryFileW(drop, 1, buf, 8), 7u);
    EXPECT_EQ(std::u16string(buf), u"D:\\long");
    EXPECT_EQ(DragQueryFileW(drop, 0, buf, 8), 7u);
    EXPECT_EQ(std::u16string(buf), u"C:\\a.tx");
    // Cleared first so that the code read below must come from this query.
    SetLastError(0);
    EXPECT_EQ(DragQueryFileW(drop, 2, buf, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DragFinish(drop);
    SetLastError(0);
    EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 0u);  // freed
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(DragQueryFile, NarrowNamesInTheAnsiCodePage) {
    const char list[] = "C:\\x\0C:\\\x93\xFA\x96\x7B.txt\0";  // Shift_JIS of two kanji
    HDROP drop = MakeDrop(list, sizeof list, FALSE);
    WCHAR buf[32];
    ASSERT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 2u);
    // Three characters of C:\, two kanji from four bytes and four of .txt make 9, though the
    // narrow name has 11 bytes.
    EXPECT_EQ(DragQueryFileW(drop, 1, buf, 32), 9u);
    EXPECT_EQ(std::u16string(buf), u"C:\\\u65E5\u672C.txt");
    DragFinish(drop);
}

}  // namespace
