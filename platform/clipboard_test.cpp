/*
 * Checks the process's global memory blocks and clipboard through their public calls. The memory
 * tests take a block from allocation through locking to its release, then try dead and foreign
 * handles. The clipboard tests hand over blocks built by TextBlock, and from then on the clipboard
 * frees them. The clipboard is shared by the whole process, so both of its tests end by closing
 * it.
 */
#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

TEST(GlobalMemoryTest, MovableBlockCountsItsLocks) {
    HGLOBAL h = GlobalAlloc(GHND, 10);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 10u);
    EXPECT_EQ(GlobalFlags(h), 0u);
    auto* p = static_cast<BYTE*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(static_cast<void*>(p), h);  // a movable handle is not the address
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0) << i;  // zero-filled
    // A second lock yields the same address and only raises the count, so two unlocks are needed
    // to bring it back to 0.
    EXPECT_EQ(GlobalLock(h), p);
    EXPECT_EQ(GlobalFlags(h), 2u);
    EXPECT_EQ(GlobalHandle(p), h);
    EXPECT_TRUE(GlobalUnlock(h));          // still locked once
    EXPECT_FALSE(GlobalUnlock(h));         // reached 0
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // FALSE has two meanings here, and the last error tells them apart: 0 after the final unlock,
    // 158 when there was no lock to release.
    EXPECT_FALSE(GlobalUnlock(h));         // was not locked
    EXPECT_EQ(GetLastError(), 158u);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemoryTest, FixedBlockHandleIsItsAddress) {
    HGLOBAL h = GlobalAlloc(GPTR, 4);
    ASSERT_NE(h, nullptr);
    // Locking a fixed block hands back the handle itself, and unlocking it reports TRUE because it
    // keeps no count that could reach 0.
    EXPECT_EQ(GlobalLock(h), h);
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemoryTest, FreedAndUnknownHandlesAreRefused) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
    ASSERT_EQ(GlobalFree(h), nullptr);
    int local = 0;
    // One handle was valid once, the other is a plain stack address that was never allocated; both
    // must be refused without the memory behind them being touched.
    for (HGLOBAL bad : {h, static_cast<HGLOBAL>(&local)}) {
        SetLastError(0);
        EXPECT_EQ(GlobalLock(bad), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GlobalSize(bad), 0u);
        EXPECT_EQ(GlobalFlags(bad), GMEM_INVALID_HANDLE);
        EXPECT_EQ(GlobalFree(bad), bad);
    }
    EXPECT_EQ(GlobalAlloc(0x8000, 4), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Builds a movable block holding the text with its terminating zero, the form CF_UNICODETEXT data
// takes. For u"first" that is (5 + 1) * 2 = 12 bytes. The caller owns the block until the
// clipboard accepts it.
HGLOBAL TextBlock(const char16_t* text) {
    const SIZE_T bytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes);
    std::memcpy(GlobalLock(h), text, bytes);
    GlobalUnlock(h);
    return h;
}

TEST(ClipboardTest, HoldsOneBlockPerFormatAndOwnsIt) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    // Blocks stay in the clipboard after it is closed, so it is emptied first to start from a
    // known state.
    ASSERT_TRUE(EmptyClipboard());
    HGLOBAL first = TextBlock(u"first");
    HGLOBAL second = TextBlock(u"second");
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, first), first);
    EXPECT_EQ(GlobalFree(first), first);  // the clipboard's now
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, second), second);
    EXPECT_EQ(GlobalSize(first), 0u);     // the replaced block is gone
    // Text stored as CF_UNICODETEXT is not offered as CF_TEXT as well.
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    ASSERT_TRUE(CloseClipboard());

    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);  // closed
    EXPECT_EQ(GetLastError(), 1418u);
    EXPECT_FALSE(CloseClipboard());

    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE held = GetClipboardData(CF_UNICODETEXT);
    ASSERT_EQ(held, second);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(held))), u"second");
    GlobalUnlock(held);
    EXPECT_EQ(SetClipboardData(99, TextBlock(u"x")), nullptr);
    EXPECT_TRUE(EmptyClipboard());
    EXPECT_EQ(GlobalSize(second), 0u);
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);
    EXPECT_TRUE(CloseClipboard());
}

TEST(ClipboardTest, OneThreadAtATime) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    BOOL other = TRUE;
    DWORD error = 0;
    // The error is read inside the thread that made the failing call, and the join makes both
    // results ready before they are checked.
    std::thread([&] {
        other = OpenClipboard(nullptr);
        error = GetLastError();
    }).join();
    EXPECT_FALSE(other);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseClipboard());
    std::thread([&] {
        other = OpenClipboard(nullptr);
        // Closing is up to the thread that opened the clipboard, so the second thread does it
        // before it ends.
        if (other) CloseClipboard();
    }).join();
    EXPECT_TRUE(other);
}

}  // namespace
