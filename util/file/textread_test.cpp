/*
 * Feeds byte strings in many encodings to the text readers and checks the UTF-16 text, the
 * reported code and the file position that come back. The first two groups work on memory files,
 * so they see the raw converted bytes; the fixture's tests write real files and go in by path,
 * where the text arrives as a CString. Two sets of codes are in play: OpenAsUnicode and
 * ReadTextFile report WriteTextFile codes, the detectors HXFILEENC codes, so 3 is marked UTF-8 in
 * one and UTF-16BE in the other.
 */
#include "util/file/textread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/pathmap.h"
#include "util/file/hxmemfile.h"
#include "util/file/tempfiles.h"
#include "tests/support/bytes.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::TempDir;
using testsupport::Utf16LeBytes;
using testsupport::Utf16LeFile;
using testsupport::WriteAll;

// The write leaves the position at the end, and OpenAsUnicode reads from the current position,
// hence the seek back to 0.
std::unique_ptr<HxMemFile> MemOf(const std::string& bytes) {
    auto f = std::make_unique<HxMemFile>();
    if (!bytes.empty()) f->Write(bytes.data(), static_cast<UINT>(bytes.size()));
    f->Seek(0, CFile::begin);
    return f;
}

// Appends by the count read, so zero bytes inside UTF-16 text are kept; the file is left at its
// end.
std::string Rest(CFile* f) {
    std::string out;
    char buf[256];
    for (UINT n; (n = f->Read(buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
}

// Matches none of the encoding codes (0 to 3 and 5), so finding it afterwards proves that nothing
// was stored.
constexpr int kNotStored = 99;

TEST(OpenAsUnicode, ConvertsEachEncoding) {
    const std::string hiragana = "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86";  // あいう
    struct Case {
        const char* name;
        std::string bytes;
        int code;
        // Text converted from UTF-8 or the code page ends with a zero character, UTF-16 text does
        // not: "AB" gives six bytes from UTF-8 but four from UTF-16BE.
        std::string expected;  // the memory file's bytes
    } cases[] = {
        {"UTF-16BE with mark", std::string("\xFE\xFF\x00\x41\x00\x42", 6), 2, std::string("A\0B\0", 4)},
        {"UTF-8 with mark", "\xEF\xBB\xBF" "AB", 3, std::string("A\0B\0\0\0", 6)},
        {"two plain bytes", "AB", 0, std::string("A\0B\0\0\0", 6)},
        {"UTF-16LE without mark", Utf16LeBytes(u"abcdefgh"), 1, Utf16LeBytes(u"abcdefgh")},
        {"UTF-8 recognised", hiragana + "   ", 5, Utf16LeBytes(u"\u3042\u3044\u3046   ") + std::string(2, '\0')},
        {"XML declares utf-8", "<?xml version=\"1.0\" encoding='utf-8'?><a>\xC3\xA9</a>", 5,
         Utf16LeBytes(u"<?xml version=\"1.0\" encoding='utf-8'?><a>\u00E9</a>") + std::string(2, '\0')},
        {"XML declares Shift_JIS", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\x93\xFA\x96\x7B", 0,
         Utf16LeBytes(u"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\u65E5\u672C") + std::string(2, '\0')},
        {"HTML meta charset", "<html><meta charset=\"utf-8\"><p>\xC3\xA9</p>", 5,
         Utf16LeBytes(u"<html><meta charset=\"utf-8\"><p>\u00E9</p>") + std::string(2, '\0')},
        {"EF BB without BF", std::string("\xEF\xBB" "abcdefg"), 0, ""},  // bytes checked by code only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = MemOf(c.bytes);
        int code = kNotStored;
        // The result is a second object for each of these rows, so input and output each have
        // their own owner.
        std::unique_ptr<CFile> out(OpenAsUnicode(in.get(), &code));
        ASSERT_TRUE(out);
        EXPECT_NE(out.get(), in.get());
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(out->GetPosition(), 0u);
        if (!c.expected.empty()) {
            EXPECT_EQ(Rest(out.get()), c.expected);
        }
    }
}

TEST(OpenAsUnicode, SameObjectForShortAndLittleEndianMarkedFiles) {
    auto one = MemOf("A");
    int code = kNotStored;
    // The result is the input itself, already owned by `one`, so it is compared and not wrapped in
    // a second owner.
    EXPECT_EQ(OpenAsUnicode(one.get(), &code), one.get());
    EXPECT_EQ(code, kNotStored);

    auto marked = MemOf(Utf16LeFile(u"ab"));
    EXPECT_EQ(OpenAsUnicode(marked.get(), &code), marked.get());
    EXPECT_EQ(code, 1);
    EXPECT_EQ(marked->GetPosition(), 2u);

    EXPECT_EQ(OpenAsUnicode(nullptr, &code), nullptr);
    // Not read from its start: the whole length cannot be read from there.
    auto moved = MemOf("xABCDEFGH");
    // Eight of the nine bytes remain from here, fewer than the file's length, so the result is
    // null.
    moved->Seek(1, CFile::begin);
    EXPECT_EQ(OpenAsUnicode(moved.get(), nullptr), nullptr);
}

TEST(GetFileEncoding, NamesTheEncoding) {
    struct Case {
        const char* name;
        std::string bytes;
        int code;
        ULONGLONG position;  // where the last read ended
    } cases[] = {
        {"empty", "", HXFILEENC_UNKNOWN, 0},
        {"UTF-8 mark", "\xEF\xBB\xBFxyz", HXFILEENC_UTF8, 3},
        {"UTF-16LE mark", "\xFF\xFE" "a\0", HXFILEENC_UTF16LE, 2},
        {"UTF-16BE mark", std::string("\xFE\xFF\0a", 4), HXFILEENC_UTF16BE, 2},
        {"UTF-16BE without mark", std::string("\0a\0b\0c\0d", 8), HXFILEENC_UTF16BE, 8},
        {"ASCII", "abcdefghij", HXFILEENC_UNKNOWN, 10},
        {"Shift_JIS", "ab\x93\xFA\x96\x7B    ", HXFILEENC_ANSI, 10},
        {"UTF-8", "\xE3\x81\x82     ", HXFILEENC_UTF8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = MemOf(c.bytes);
        f->Seek(static_cast<LONGLONG>(c.bytes.size()), CFile::begin);  // read from the start regardless
        EXPECT_EQ(GetFileEncoding(f.get()), c.code);
        EXPECT_EQ(f->GetPosition(), c.position);
        f->Seek(1, CFile::begin);
        // Position 1 lies beyond the end of an empty file, so that row has no position to restore.
        if (!c.bytes.empty()) {
            // No row's last read ends at 1, so a position left unrestored would show.
            EXPECT_EQ(DetectFileEncoding(f.get()), c.code);
            EXPECT_EQ(f->GetPosition(), 1u);  // restored
        }
    }
}

class TextFileReaders : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without its directory.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    // Writes through the Linux path but returns the Windows form, which the readers take.
    CString Put(const char* name, const std::string& bytes) {
        WriteAll(dir.path() + "/" + name, bytes);
        return CString(WindowsPathFromLinux(dir.path() + "/" + name));
    }
    TempDir dir{"textread"};
};

TEST_F(TextFileReaders, TextWithoutMarkOrTerminator) {
    struct Case {
        const char* name;
        std::string bytes;
        std::u16string text;
        int code;
    } cases[] = {
        {"le.txt", std::string("\xFF\xFE" "a\0b\0c\0", 8), u"abc", 1},
        {"be.txt", std::string("\xFE\xFF\0a\0b", 6), u"ab", 2},
        {"u8.txt", "\xEF\xBB\xBF" "AB", u"AB", 3},
        {"oem.txt", "x\x93\xFA", u"x\u65E5", 0},
        {"empty8.txt", "\xEF\xBB\xBF", u"", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CString path = Put(c.name, c.bytes);
        CString text = u"old";
        // Counts bytes of UTF-16, not of the file: the three bytes of oem.txt become two
        // characters, so 4. For empty8.txt the 0 looks like a failure, and only the replaced "old"
        // tells them apart.
        EXPECT_EQ(ReadUnicodeText(path, text), static_cast<int>(c.text.size() * 2));
        EXPECT_EQ(text.Str(), c.text);
        text = u"old";
        int code = kNotStored;
        EXPECT_TRUE(ReadTextFile(path, text, &code));
        EXPECT_EQ(text.Str(), c.text);
        EXPECT_EQ(code, c.code);
        std::unique_ptr<CFile> f(OpenAnyAsUnicode(path));
        ASSERT_TRUE(f);
    }
    const CString one = Put("one.txt", "A");
    CString text = u"old";
    int code = kNotStored;
    // Succeeds although there is no text: the file opens and comes back as itself, with no code
    // stored.
    EXPECT_TRUE(ReadTextFile(one, text, &code));
    EXPECT_EQ(text, u"");  // half a character is no character
    EXPECT_EQ(code, kNotStored);
}

TEST_F(TextFileReaders, MissingFiles) {
    const CString missing = CString(WindowsPathFromLinux(dir.path())) + u"\\missing.txt";
    CString text = u"old";
    EXPECT_EQ(ReadUnicodeText(missing, text), 0);
    EXPECT_FALSE(ReadTextFile(missing, text));
    EXPECT_FALSE(ReadTextFile(u"", text));
    // One check covers the three failing calls above, since none of them may touch `text`.
    EXPECT_EQ(text, u"old");
    EXPECT_EQ(OpenAnyAsUnicode(missing), nullptr);
    EXPECT_EQ(DetectPathEncoding(missing), -1);
    // The same call on an existing file shows that the -1 above comes from the missing path.
    EXPECT_EQ(DetectPathEncoding(Put("u8.txt", "\xEF\xBB\xBFxy")), HXFILEENC_UTF8);
}

}  // namespace
