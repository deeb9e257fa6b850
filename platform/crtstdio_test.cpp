/*
 * Drives the append stream against real files in a temporary folder and compares the stored bytes.
 * The stream is opened by UTF-16 path, while the checks read the same file through its Linux path,
 * past the stream and its buffer. That makes visible what has reached the file and what is still
 * buffered, so several tests depend on whether they look before or after a flush or close.
 */
#include "platform/crtstdio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/filemode.h"
#include "tests/support/tempdir.h"

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

class CrtStdioTest : public ::testing::Test {
protected:
    TempDir dir_{"crtstdio"};
    // Linux and Path name the same file, one for the direct checks and the other for the stream's
    // API.
    std::string Linux(const char* name) const { return dir_.path() + "/" + name; }
    std::u16string Path(const char* name) const { return Utf8ToUtf16(Linux(name)); }
};

// A file the stream makes gets the mode asked for whatever the umask, or
// without one 0666 less the umask, as the runtime's own; a file that exists
// keeps its mode.
TEST_F(CrtStdioTest, MadeFilesTakeTheModeAskedFor) {
    struct Case {
        mode_t umask;
        int createMode;
        int before;  // -1: no file yet
        int after;
    };
    // The umask must not touch an explicit mode: 0640 stays 0640 under 077. Without one (-1), 0666
    // under 022 becomes 0644. A file that already exists ignores both.
    const Case cases[] = {
        {0, 0640, -1, 0640}, {077, 0640, -1, 0640}, {022, 0600, -1, 0600}, {0, 0640, 0600, 0600},
        {0, 0640, 0666, 0666}, {0, -1, -1, 0666},   {022, -1, -1, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " mode " << c.createMode << " file "
                                        << c.before);
        const std::string file = Linux("mode.log");
        std::remove(file.c_str());
        if (c.before >= 0) {
            WriteAll(file, "old\n");
            // Set explicitly, since the mode WriteAll leaves is not the one under test, and before
            // the umask is switched.
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        testsupport::UmaskSwitch mask(c.umask);
        CrtFile* f = CrtOpenAppend(Path("mode.log").c_str(), u"at", c.createMode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(CrtPuts("line\n", f), 0);
        EXPECT_EQ(CrtClose(f), 0);
        EXPECT_EQ(testsupport::PermissionsOf(file), c.after);
        // Only what the stream writes is expanded; the LF already in the file stays as it was.
        EXPECT_EQ(ReadAll(file), c.before >= 0 ? "old\nline\r\n" : "line\r\n");
    }
}

TEST_F(CrtStdioTest, ModesDecideLineEnds) {
    struct Case {
        const char16_t* mode;
        const char* stored;
    };
    const Case cases[] = {
        {u"a", "one\r\ntwo\r\n\r\n"},
        {u"at", "one\r\ntwo\r\n\r\n"},
        {u"ab", "one\ntwo\n\n"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "f" + std::to_string(i++);
        CrtFile* f = CrtOpenAppend(Path(name.c_str()).c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(CrtPuts("one\ntwo\n", f), 0);
        // A lone LF through CrtWrite makes the empty last line, so both writing calls are covered.
        EXPECT_EQ(CrtWrite("\n", 1, f), 1u);
        EXPECT_EQ(CrtClose(f), 0);
        EXPECT_EQ(ReadAll(Linux(name.c_str())), c.stored) << "mode " << Utf16ToUtf8(c.mode);
    }
}

// Lines whose ends fall on, before and after the buffer's edge, written in
// one piece and in uneven pieces: each line end becomes CR LF exactly once.
TEST_F(CrtStdioTest, LineEndsAcrossTheBufferEdge) {
    std::string text, stored;
    // With 4095 characters the CR takes the buffer's last byte and the LF has to go into the next
    // buffer. 9000 needs more than two buffers, and 0 gives an empty line.
    for (std::size_t length : {4095u, 0u, 4094u, 1u, 9000u, 4096u}) {
        text += std::string(length, 'x') + "\n";
        stored += std::string(length, 'x') + "\r\n";
    }
    // Pieces of 4095 make the first LF the start of a second call; pieces of 1 put every line end
    // in a call of its own.
    for (std::size_t piece : {text.size(), std::size_t{1}, std::size_t{4095}, std::size_t{333}}) {
        const std::string name = "edge" + std::to_string(piece);
        CrtFile* f = CrtOpenAppend(Path(name.c_str()).c_str(), u"at");
        ASSERT_NE(f, nullptr);
        for (std::size_t at = 0; at < text.size(); at += piece) {
            const std::size_t n = std::min(piece, text.size() - at);
            ASSERT_EQ(CrtWrite(text.data() + at, n, f), n);
        }
        EXPECT_EQ(CrtClose(f), 0);
        // Compared with == so that a mismatch does not print two texts of over 20,000 characters.
        EXPECT_TRUE(ReadAll(Linux(name.c_str())) == stored) << "pieces of " << piece;
    }
}

TEST_F(CrtStdioTest, RefusesOtherModesAndMissingFolders) {
    for (const char16_t* mode : {u"w", u"r", u"a+", u"abt", u"", u"x"}) {
        // Cleared for each mode, so an error left by the previous one cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(CrtOpenAppend(Path("x").c_str(), mode), nullptr) << Utf16ToUtf8(mode);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // The mode is checked before the file is opened, so a refused mode must not leave an empty
    // file behind.
    EXPECT_FALSE(testsupport::Exists(Linux("x")));
    // The mode is valid here, so the error has to come from opening the file.
    EXPECT_EQ(CrtOpenAppend(Path("missing/x.log").c_str(), u"a"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(CrtStdioTest, BufferedUntilFlushAndAppendedAfterOthers) {
    WriteAll(Linux("log"), "old\r\n");
    CrtFile* f = CrtOpenAppend(Path("log").c_str(), u"at");
    ASSERT_NE(f, nullptr);
    CrtPuts("mine 1\n", f);
    EXPECT_EQ(ReadAll(Linux("log")), "old\r\n") << "a short line stays in the buffer";

    // Another writer appends meanwhile; the flush lands after its line.
    CrtFile* other = CrtOpenAppend(Path("log").c_str(), u"at");
    ASSERT_NE(other, nullptr);
    CrtPuts("other\n", other);
    EXPECT_EQ(CrtClose(other), 0);
    EXPECT_EQ(CrtFlush(f), 0);
    EXPECT_EQ(ReadAll(Linux("log")), "old\r\nother\r\nmine 1\r\n");

    // More than the buffer holds goes out without a flush.
    const std::string big(5000, 'x');
    // The flush left the buffer empty: 4096 bytes fill it and go out whole, having no line end,
    // when the other 904 need room. Those wait for the close, hence the lower bound in the next
    // check.
    EXPECT_EQ(CrtWrite(big.data(), big.size(), f), big.size());
    EXPECT_GE(ReadAll(Linux("log")).size(), std::string("old\r\nother\r\nmine 1\r\n").size() + 4096);
    EXPECT_EQ(CrtClose(f), 0);
    EXPECT_EQ(ReadAll(Linux("log")), "old\r\nother\r\nmine 1\r\n" + big);
}

TEST_F(CrtStdioTest, SharesReadingAndWritingOnly) {
    CrtFile* f = CrtOpenAppend(Path("log").c_str(), u"a");
    ASSERT_NE(f, nullptr);
    // The reader has to share writing, because the stream already holds the file for appending.
    HANDLE reader = CreateFileW(Path("log").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    // A writer that denies writing cannot open the file while the stream has it.
    HANDLE exclusive = CreateFileW(Path("log").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
    EXPECT_EQ(exclusive, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CrtClose(f), 0);
    EXPECT_EQ(CrtClose(nullptr), 0);
}

}  // namespace
