/*
 * Checks the platform layer's text conversion, per-thread error code and handle table through
 * their public calls. The text and errno tests compare against tables of literal results, while
 * the handle tests insert Probe objects whose destructor bumps a counter, which shows when the
 * last owner lets go. The handle table is shared by the whole process, so those tests compare
 * HandleCount() with a value taken at their start, not with zero.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

TEST(Utf16, RoundTripsAllPlanes) {
    // The `z` may follow `\x80` directly because it is no hex digit; a letter from a to f there
    // would be read as part of the escape.
    const std::string text = "a\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80z";  // aé日本😀z
    std::u16string w = Utf8ToUtf16(text);
    ASSERT_EQ(w, std::u16string(u"a\u00E9\u65E5\u672C\U0001F600z"));
    // Five characters take one unit each and the emoji two: 5 + 2 = 7.
    EXPECT_EQ(w.size(), 7u);  // the emoji is a surrogate pair
    EXPECT_EQ(Utf16ToUtf8(w), text);
}

TEST(Utf16, MalformedInputBecomesReplacement) {
    struct Case { std::string in; std::u16string out; };
    // The number of replacements matters too: C0 AF gives two, one for each byte, but the three
    // bytes of an encoded surrogate give one.
    const Case cases[] = {
        {"\xFF", u"\uFFFD"},
        {"a\xC3", u"a\uFFFD"},              // truncated sequence
        {"\xE6\x97z", u"\uFFFDz"},           // cut short by an ASCII byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},       // overlong lead bytes are invalid
        {"\xED\xA0\x80", u"\uFFFD"},         // encoded surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
    // A high surrogate with no partner turns into EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Utf16, CaseInsensitiveCompare) {
    EXPECT_EQ(WStrCompareNoCase(u"ABC\u00E9", u"abc\u00C9"), 0);
    EXPECT_EQ(WStrCompareNoCase(u"\u0434", u"\u0414"), 0);  // Cyrillic
    // Equal as far as the shorter string goes, so the shorter one sorts first.
    EXPECT_LT(WStrCompareNoCase(u"ab", u"ABC"), 0);
    // '_' (0x5F) sorts after upper-cased letters, as NTFS orders names.
    EXPECT_GT(WStrCompareNoCase(u"_", u"z"), 0);
    EXPECT_EQ(WStrLen(nullptr), 0u);
    EXPECT_TRUE(WStrView(nullptr).empty());
}

TEST(LastError, ErrnoTableAndThreadLocality) {
    // `folder` picks between two codes for the same errno: ENOENT gives file-not-found without it
    // and path-not-found with it.
    struct Case { int err; bool folder; DWORD code; };
    const Case cases[] = {
        {ENOENT, false, ERROR_FILE_NOT_FOUND}, {ENOENT, true, ERROR_PATH_NOT_FOUND},
        {EACCES, false, ERROR_ACCESS_DENIED},   {EPERM, false, ERROR_ACCESS_DENIED},
        {EEXIST, false, ERROR_FILE_EXISTS},     {ENOSPC, false, ERROR_DISK_FULL},
        {ENAMETOOLONG, false, ERROR_FILENAME_EXCED_RANGE},
        {EWOULDBLOCK, false, ERROR_SHARING_VIOLATION},
        {EXDEV, false, ERROR_NOT_SAME_DEVICE},  {EINVAL, false, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetLastErrorFromErrno(c.err, c.folder), c.code) << c.err;
        EXPECT_EQ(GetLastError(), c.code);
    }
    SetLastError(1234);
    // Starts at 99 so that the 0 expected below can only have come from the new thread's own error
    // code.
    DWORD other = 99;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

namespace {
struct Probe : KernelObject {
    // Must outlive the last handle to the probe, since the destructor writes through it.
    int* destroyed;
    explicit Probe(int* d) : destroyed(d) {}
    ~Probe() override { ++*destroyed; }
};
}  // namespace

TEST(Handles, ValuesFitIn32BitsAndCloseByCount) {
    int destroyed = 0;
    const std::size_t before = HandleCount();
    // No shared_ptr is kept here, so `destroyed` tells exactly when the last handle has let go of
    // the probe.
    HANDLE h = InsertHandle(std::make_shared<Probe>(&destroyed));
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h) >> 32, 0u);
    // Bit 40 is set on top of the 32-bit value and must be ignored on the way back.
    EXPECT_EQ(HandleFromValue(static_cast<std::int64_t>(HandleToValue(h)) | (1LL << 40)), h);

    HANDLE dup = DuplicateKernelHandle(h);
    ASSERT_NE(dup, nullptr);
    EXPECT_NE(dup, h);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(destroyed, 0);  // the duplicate keeps it alive
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_NE(LookupHandleAs<Probe>(dup), nullptr);
    EXPECT_TRUE(CloseHandle(dup));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(HandleCount(), before);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

TEST(Handles, ThreadsOpeningAndClosingAtOnceGetDistinctHandles) {
    constexpr int kThreads = 8, kEach = 2000;
    const std::size_t before = HandleCount();
    std::vector<std::vector<HANDLE>> held(kThreads);
    // One slot for each thread, sized before any thread starts, so the plain ints need no lock.
    std::vector<int> wrongObject(kThreads, 0), destroyed(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < kEach; ++n) {
                auto probe = std::make_shared<Probe>(&destroyed[i]);
                HANDLE h = InsertHandle(probe);
                if (LookupHandleAs<Probe>(h) != probe) ++wrongObject[i];
                // Every other handle stays open, the rest close at once.
                if (n % 2) held[i].push_back(h);
                else if (!CloseHandle(h)) ++wrongObject[i];
            }
        });
    for (auto& t : threads) t.join();
    std::set<HANDLE> distinct;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(wrongObject[i], 0) << "thread " << i;
        distinct.insert(held[i].begin(), held[i].end());
    }
    // 8 * 2000 / 2 = 8000. The set drops repeats, so a value handed out twice would make it
    // smaller.
    EXPECT_EQ(distinct.size(), std::size_t(kThreads) * kEach / 2);
    EXPECT_EQ(HandleCount(), before + distinct.size());
    for (HANDLE h : distinct) EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(HandleCount(), before);
    // Of each thread's 2000 probes, 1000 went inside its loop and 1000 in the closing loop above.
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(destroyed[i], kEach) << "thread " << i;
}
