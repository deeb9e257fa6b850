/*
 * Drives the clipboard and data source functions and then inspects the raw blocks they leave, so
 * that terminators and byte lengths are checked along with the returned strings. The fixture sets
 * the conversion code page to 932, which fixes the expected narrow bytes, and empties the
 * clipboard so that no test sees text left by an earlier one. One test needs a second thread to
 * hold the clipboard open.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/afxole.h"
#include "platform/clipboard.h"
#include "util/text/codepages.h"
#include "util/text/jmatch.h"

namespace {

class ClipboardText : public ::testing::Test {
protected:
    void SetUp() override {
        savedPage_ = GetConversionCodePage();
        SetConversionCodePage(932);
        ASSERT_TRUE(OpenClipboard(nullptr));
        EmptyClipboard();
        CloseClipboard();
    }
    void TearDown() override { SetConversionCodePage(savedPage_); }

    // The clipboard's block under `format` as bytes, or "<none>".
    static std::string Held(UINT format) {
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(OpenClipboard(nullptr));
        std::string bytes = "<none>";
        if (HANDLE mem = GetClipboardData(format)) {
            const char* p = static_cast<const char*>(GlobalLock(mem));
            // GlobalSize counts the terminator, so expected values must include it.
            bytes.assign(p, GlobalSize(mem));
            GlobalUnlock(mem);
        }
        CloseClipboard();
        return bytes;
    }

    UINT savedPage_ = 0;
};

TEST_F(ClipboardText, WideTextRoundTrip) {
    ASSERT_EQ(SetClipboardText(u"東京都 ｶﾞ abc"), 1);
    CString text(u"old");
    ASSERT_EQ(GetClipboardText(text), 1);
    EXPECT_EQ(text, CString(u"東京都 ｶﾞ abc"));
    // The block holds the text with its terminator.
    EXPECT_EQ(Held(CF_UNICODETEXT).size(), (std::u16string_view(u"東京都 ｶﾞ abc").size() + 1) * 2);

    // Empty text still makes a block holding just the terminator, so reading it returns 1, unlike
    // an empty clipboard.
    ASSERT_EQ(CopyTextToClipboard(u""), 1);
    ASSERT_EQ(GetClipboardText(text), 1);
    EXPECT_TRUE(text.IsEmpty());
}

TEST_F(ClipboardText, NewTextReplacesTheOtherFormat) {
    ASSERT_EQ(SetClipboardTextA("narrow"), 1);
    ASSERT_EQ(SetClipboardText(u"wide"), 1);
    EXPECT_EQ(Held(CF_TEXT), "<none>");
    CString text;
    ASSERT_EQ(GetClipboardText(text), 1);
    EXPECT_EQ(text, CString(u"wide"));
}

TEST_F(ClipboardText, NarrowTextIsConvertedOnTheWayBack) {
    ASSERT_EQ(SetClipboardTextA("\x93\xfa\x96\x7b abc"), 1);  // 日本 in Shift_JIS
    // Two double-byte characters, four single bytes and the terminator make 9; the explicit length
    // takes in the literal's NUL.
    EXPECT_EQ(Held(CF_TEXT), std::string("\x93\xfa\x96\x7b abc", 9));
    CString text;
    ASSERT_EQ(GetClipboardText(text), 1);
    EXPECT_EQ(text, CString(u"日本 abc"));
}

TEST_F(ClipboardText, NullsAndAnEmptyClipboard) {
    EXPECT_EQ(SetClipboardText(nullptr), 0);
    EXPECT_EQ(SetClipboardTextA(nullptr), 0);
    CString text(u"kept");
    EXPECT_EQ(GetClipboardText(text), 0);
    EXPECT_EQ(text, CString(u"kept"));
}

TEST_F(ClipboardText, ClipboardHeldElsewhereRefusesAndKeepsItsText) {
    ASSERT_EQ(SetClipboardText(u"first"), 1);
    bool opened = false;
    bool release = false;
    std::mutex m;
    std::condition_variable cv;
    // Opens and closes the clipboard on the same thread. Waiting on cv gives up m, which lets the
    // main thread see that opened is set.
    std::thread holder([&] {
        std::unique_lock<std::mutex> lock(m);
        opened = OpenClipboard(nullptr) != FALSE;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        CloseClipboard();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return opened; });
    }
    // The refusal comes from OpenClipboard, before anything is emptied, which is why "first" can
    // still be read at the end.
    EXPECT_EQ(SetClipboardText(u"second"), 0);
    CString text;
    EXPECT_EQ(GetClipboardText(text), 0);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    ASSERT_EQ(GetClipboardText(text), 1);
    EXPECT_EQ(text, CString(u"first"));
}

TEST_F(ClipboardText, CacheTextPutsBothFormsIntoTheDataSource) {
    COleDataSource source;
    EXPECT_EQ(CacheText(nullptr, u"x"), 0);
    EXPECT_EQ(CacheText(&source, nullptr), 0);
    EXPECT_EQ(source.GetCachedData(CF_UNICODETEXT), nullptr);

    ASSERT_EQ(CacheText(&source, u"日本a"), 1);
    HGLOBAL wide = source.GetCachedData(CF_UNICODETEXT);
    HGLOBAL narrow = source.GetCachedData(CF_TEXT);
    ASSERT_NE(wide, nullptr);
    ASSERT_NE(narrow, nullptr);
    ASSERT_EQ(GlobalSize(wide), 8u);
    EXPECT_EQ(std::memcmp(GlobalLock(wide), u"日本a", 8), 0);
    GlobalUnlock(wide);
    // 日 and 本 take two bytes each, then come a and the terminator: 2 + 2 + 1 + 1 = 6.
    ASSERT_EQ(GlobalSize(narrow), 6u);
    // The literal is split because a is a hex digit and would otherwise be read as part of the
    // \x7b escape.
    EXPECT_EQ(std::memcmp(GlobalLock(narrow), "\x93\xfa\x96\x7b" "a", 6), 0);
    GlobalUnlock(narrow);
}

}  // namespace
