/*
 * Exercises the path helpers against the real file system and environment: picking unused names,
 * opening temporary files, relative paths, quoting, environment expansion and shortcut resolving.
 * The tests that touch files share a fixture that keeps its temporary folder in Windows form, and
 * they map a name back to its Linux path whenever they create or inspect the file directly. The
 * pure string helpers are checked from tables that include null and empty input.
 */
#include "util/file/pathutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/com/activation.h"
#include "platform/pathmap.h"
#include "platform/shelllink.h"
#include "platform/tempfile.h"
#include "platform/utf16.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/hxmemfile.h"
#include "platform/winerror.h"
#include "tests/support/bytes.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::Exists;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::Utf16LeBytes;
using testsupport::WriteAll;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed mapping
// is recorded, and the caller goes on with whatever `out` holds.
std::string Linux(const CString& windowsPath) {
    std::string out;
    EXPECT_TRUE(MapWindowsPath(windowsPath, out)) << windowsPath.ToUtf8();
    return out;
}

class PathUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        // The closing backslash is added once here, so the tests can append a bare file name.
        win = CString(WindowsPathFromLinux(dir.path())) + u"\\";
        // Taken on the thread that runs the test body, so it equals the number that the generated
        // names contain.
        number.Format(u"%u", static_cast<unsigned>(GetProcessThreadNumber()));
    }
    void Touch(const CString& name) { WriteAll(Linux(name), "x"); }

    TempDir dir{"pathutil"};
    CString win;     // the folder, Windows form, closing backslash
    CString number;  // process-and-thread number
};

TEST_F(PathUtilTest, UniqueNameSkipsTakenNamesAndTheirDashForms) {
    const CString plain = win + u"p" + number + u".dat";
    EXPECT_EQ(MakeUniqueFileName(win, u"p", u".dat"), plain);
    Touch(plain);
    // The plain name now exists, so a five-digit counter starting at 00000 goes between the number
    // and the extension.
    EXPECT_EQ(MakeUniqueFileName(win, u"p", u".dat"), win + u"p" + number + u"00000.dat");
    // The name followed by "-" also takes the name.
    Touch(win + u"p" + number + u"00000.dat-");
    // 00000.dat itself was never created; its dash form alone moves the counter on to 00001.
    EXPECT_EQ(MakeUniqueFileName(win, u"p", u".dat"), win + u"p" + number + u"00001.dat");
    // Without an extension the plain form is never tried.
    EXPECT_EQ(MakeUniqueFileName(win, u"q", u""), win + u"q" + number + u"00000");
}

TEST_F(PathUtilTest, UniqueNameDefaultsToTheTemporaryFolder) {
    WCHAR temp[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    CString folder(temp);
    // The comparison below cuts the name at the folder's length, so the folder must end in a
    // backslash for the rest to be the bare file name.
    if (folder.Right(1) != u"\\") folder += u"\\";
    const CString name = MakeUniqueTempName(nullptr, nullptr);
    EXPECT_EQ(name.Left(folder.GetLength()).CompareNoCase(folder), 0) << name.ToUtf8();
    EXPECT_EQ(name.Mid(folder.GetLength()), u"zel" + number + u".tmp");
    // An empty folder with null parts gives the same name again, because making a name does not
    // create the file.
    EXPECT_EQ(MakeUniqueFileName(u"", nullptr, nullptr), name);
}

TEST_F(PathUtilTest, NewTempFileIsHiddenAndGoneAfterClose) {
    CString name;
    {
        // The inner block ends the life of `f` and so closes the file before its absence is
        // checked.
        std::unique_ptr<CFile> f(OpenNewTempFile(name, HXFILE_MODE_TEMPORARY));
        ASSERT_TRUE(f);
        ASSERT_FALSE(name.IsEmpty());
        // A null cast shows that the file is on disk and not the in-memory fallback.
        EXPECT_EQ(dynamic_cast<HxMemFile*>(f.get()), nullptr);
        EXPECT_TRUE(Exists(Linux(name)));
        f->Write("abc", 3);
    }
    EXPECT_FALSE(Exists(Linux(name)));

    // Flags of 0 leave out HXFILE_MODE_TEMPORARY, so this file outlives its object and the test
    // has to delete it itself.
    std::unique_ptr<CFile> kept(OpenUniqueTempFile(u"k", u".txt", name, 0));
    ASSERT_FALSE(name.IsEmpty());
    EXPECT_EQ(name.Right(4), u".txt");
    kept->Write("abc", 3);
    kept.reset();
    EXPECT_EQ(testsupport::ReadAll(Linux(name)), "abc");
    DeleteFileW(name);
}

TEST_F(PathUtilTest, NewTempFileFallsBackToMemory) {
    // The private temporary folder's name taken by a plain file.
    WriteAll(dir.path() + "/zelsv-" + std::to_string(getuid()), "not a folder");
    // Moves the temporary folder to the fixture's folder, where the plain file written above
    // blocks the private subfolder.
    ScopedEnv tmp("TMPDIR", dir.path());
    for (DWORD flags : {0u, HXFILE_MODE_TEMPORARY}) {
        // Starts non-empty so that the later check proves the call cleared the name.
        CString name = u"old";
        std::unique_ptr<CFile> f(OpenNewTempFile(name, flags));
        ASSERT_TRUE(f);
        EXPECT_TRUE(name.IsEmpty());
        EXPECT_NE(dynamic_cast<HxMemFile*>(f.get()), nullptr);
        f->Write("mem", 3);
        // Writing leaves the position at 3; without going back to 0 the read would get no bytes.
        f->Seek(0, CFile::begin);
        char buf[3];
        ASSERT_EQ(f->Read(buf, 3), 3u);
        EXPECT_EQ(std::string(buf, 3), "mem");
    }
}

TEST(MakeRelativePath, Cases) {
    struct Case {
        const char16_t* from;
        BOOL fromFolder;
        const char16_t* to;
        BOOL toFolder;
        const char16_t* expected;
    } cases[] = {
        {u"C:\\a", TRUE, u"C:\\a\\b\\c.txt", FALSE, u"b\\c.txt"},
        {u"C:\\a\\x.txt", FALSE, u"C:\\a\\b\\c.txt", FALSE, u"b\\c.txt"},
        {u"C:\\a\\x", TRUE, u"C:\\a\\b\\c.txt", FALSE, u"..\\b\\c.txt"},
        {u"C:\\a", TRUE, u"D:\\a\\c.txt", FALSE, u"D:\\a\\c.txt"},
        {u"", TRUE, u"C:\\a\\c.txt", FALSE, u"C:\\a\\c.txt"},
        {nullptr, TRUE, u"C:\\a\\c.txt", FALSE, u"C:\\a\\c.txt"},
        {u"C:\\a", TRUE, nullptr, FALSE, u""},
    };
    // In the second row x.txt is a file, so its folder C:\a is the base and the result is b\c.txt.
    // In the third row x is a folder, so one "..\" is needed. Another drive or an empty or null
    // start gives the target unchanged.
    for (const Case& c : cases)
        EXPECT_EQ(MakeRelativePath(c.from, c.fromFolder, c.to, c.toFolder), c.expected)
            << CString(c.from).ToUtf8() << " -> " << CString(c.to).ToUtf8();
}

TEST(QuoteIfSpacedAndUnquote, Cases) {
    struct Case {
        const char16_t* in;
        const char16_t* quoted;
        const char16_t* unquoted;
    } cases[] = {
        {u"C:\\Program Files\\a.txt", u"\"C:\\Program Files\\a.txt\"", u"C:\\Program Files\\a.txt"},
        {u"C:\\x.txt", u"C:\\x.txt", u"C:\\x.txt"},
        {u"\"C:\\x.txt\"", u"\"C:\\x.txt\"", u"C:\\x.txt"},
        {u"\"", u"\"", u""},
        {u"\"\"", u"\"\"", u""},
        {u"\"a", u"\"a", u"\"a"},
        {u"", u"", u""},
        {nullptr, u"", u""},
    };
    // Unquoting needs a quote at both ends, so "a with just the opening one stays as it is, while
    // a lone quote becomes empty. Null is treated as empty by both functions.
    for (const Case& c : cases) {
        EXPECT_EQ(QuoteIfSpaced(c.in), c.quoted) << CString(c.in).ToUtf8();
        EXPECT_EQ(Unquote(c.in), c.unquoted) << CString(c.in).ToUtf8();
    }
}

TEST(ExpandEnvironment, IntoStringAndBuffer) {
    ScopedEnv v("ZELSV_PU_ROOT", "/srv/data");
    CString buffer = u"untouched";
    // Held in a variable because the check compares pointers: empty and null input come back as
    // the very pointer passed in, with the buffer untouched.
    LPCWSTR empty = u"";
    EXPECT_EQ(ExpandEnvironment(empty, buffer), empty);
    EXPECT_EQ(ExpandEnvironment(nullptr, buffer), nullptr);
    EXPECT_EQ(buffer, u"untouched");
    EXPECT_EQ(CString(ExpandEnvironment(u"%ZELSV_PU_ROOT%\\x", buffer)), u"/srv/data\\x");
    EXPECT_EQ(buffer, u"/srv/data\\x");

    WCHAR out[32];
    // The count includes the terminating null: 9 units for /srv/data, 2 for \x, plus 1.
    EXPECT_EQ(ExpandEnvironmentToBuffer(u"%ZELSV_PU_ROOT%\\x", out, 32), 12u);
    EXPECT_EQ(CString(out), u"/srv/data\\x");
    // Too small: the text is cut to the buffer before it is expanded, so the
    // cut reference stays as written.
    EXPECT_EQ(ExpandEnvironmentToBuffer(u"%ZELSV_PU_ROOT%\\x", out, 8), 8u);
    // Seven units and the terminating null fill the buffer of 8.
    EXPECT_EQ(CString(out), u"%ZELSV_");
    EXPECT_EQ(ExpandEnvironmentToBuffer(u"", out, 32), 0u);
    EXPECT_EQ(out[0], 0);
}

// A minimal shortcut: header and a UTF-16 relative path.
std::string RelativeShortcut(const std::u16string& relative) {
    std::string b;
    // Writes the lowest byte first, whatever the byte order of the machine.
    auto put32 = [&b](DWORD v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put32(0x4C);
    GUID clsid = CLSID_ShellLink;
    b.append(reinterpret_cast<const char*>(&clsid), sizeof clsid);
    put32(0x80 | 0x8);  // UTF-16 strings, relative path
    // The header has 4 + 16 + 4 = 24 bytes so far; zeros fill it up to its stated size of 76.
    b.append(0x4C - b.size(), '\0');
    // The length is a two-byte count of UTF-16 units with its high byte fixed at 0, so `relative`
    // may have at most 255 units. For .\target.txt it is 12.
    b.push_back(static_cast<char>(relative.size()));
    b.push_back(0);
    b += Utf16LeBytes(relative);
    // A zero size closes the list of extra data blocks.
    put32(0);
    return b;
}

TEST_F(PathUtilTest, ShortcutsResolveToExistingTargets) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    WriteAll(dir.path() + "/target.txt", "t");
    WriteAll(dir.path() + "/good.lnk", RelativeShortcut(u".\\target.txt"));
    WriteAll(dir.path() + "/broken.lnk", RelativeShortcut(u".\\missing.txt"));
    // x.txt is no shortcut; x.txt.lnk beside it is one.
    WriteAll(dir.path() + "/x.txt", "plain text");
    WriteAll(dir.path() + "/x.txt.lnk", RelativeShortcut(u".\\target.txt"));

    // Stale values show that success overwrites both outputs and that failure empties the target.
    CString target = u"stale", args = u"stale";
    EXPECT_TRUE(ResolveLnk(win + u"good.lnk", target, args));
    EXPECT_EQ(target, win + u"target.txt");
    EXPECT_EQ(args, u"");
    EXPECT_FALSE(ResolveLnk(win + u"broken.lnk", target, args));
    EXPECT_EQ(target, u"");
    EXPECT_FALSE(ResolveLnk(win + u"x.txt", target, args));

    // The same x.txt that ResolveLnk refused works here, because the x.txt.lnk beside it is tried.
    EXPECT_TRUE(ResolveShortcut(win + u"x.txt", target, args));
    EXPECT_EQ(target, win + u"target.txt");
    EXPECT_FALSE(ResolveShortcut(win + u"nothing.txt", target, args));
    CoUninitialize();
}

}  // namespace
