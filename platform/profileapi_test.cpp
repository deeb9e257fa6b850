/*
 * Checks the ini-file calls against real files in a temporary folder: the tests write exact bytes,
 * make the calls and compare the returned text, the last error or the bytes left on disk. The
 * fixture makes a folder for each test and wraps the calls, so that a test passes a narrow path
 * and gets a string back. Code page 932 is set before each test, because the expected bytes of
 * Japanese text depend on it. The last error is set to 0 ahead of the checks on it, so that an old
 * code cannot pass for a new one.
 */
#include "platform/profileapi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/bytes.h"
#include "tests/support/filemode.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::ReadAll;
using testsupport::Utf16LeFile;
using testsupport::WriteAll;

class ProfileFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        SetProcessCodePages(932, 932);
    }
    std::string Path(const char* name) const { return m_dir.path() + "/" + name; }

    // The buffer starts full of '#', so the check at index n fails if the call put no terminator
    // there. The text is cut by the returned count and not at the first terminator, so a list
    // keeps the terminators between its names.
    static std::u16string Get(const char16_t* section, const char16_t* key, const char16_t* def,
                              const std::string& file, DWORD size = 256) {
        std::u16string buffer(size, u'#');
        const DWORD n = GetPrivateProfileStringW(section, key, def, buffer.data(), size, U16(file).c_str());
        EXPECT_EQ(buffer[n], u'\0');
        return buffer.substr(0, n);
    }
    static BOOL Put(const char16_t* section, const char16_t* key, const char16_t* value,
                    const std::string& file) {
        return WritePrivateProfileStringW(section, key, value, U16(file).c_str());
    }

    testsupport::TempDir m_dir{"profileapi"};
};

// [App] and [APP] are the same name to a lookup and both hold a Count: a read that went on to the
// second would give 99 instead of 5.
constexpr char kIni[] =
    "; settings\r\n"
    "[App]\r\n"
    " Count = 5 \r\n"
    "Name=\"quoted value\"\r\n"
    "Single='x'\r\n"
    "Empty=\r\n"
    "\r\n"
    "[app2]\r\n"
    "k=v\r\n"
    "[APP]\r\n"
    "Count=99\r\n";

TEST_F(ProfileFile, ReadsValuesWithoutRegardToCase) {
    const std::string file = Path("a.ini");
    WriteAll(file, kIni);
    const struct {
        const char16_t *section, *key, *def;
        std::u16string expected;
    } cases[] = {
        {u"App", u"Count", u"d", u"5"},
        {u"  app ", u"COUNT", u"d", u"5"},  // the first section of that name
        {u"App", u"Name", u"d", u"quoted value"},
        {u"App", u"Single", u"d", u"x"},
        {u"App", u"Empty", u"d", u""},       // present but empty: no default
        {u"App", u"Missing", u"dflt  ", u"dflt"},
        {u"App", u"Missing", nullptr, u""},
        {u"Nope", u"k", u"z", u"z"},
        {u"app2", u"K", nullptr, u"v"},
        {u"App", u"; settings", nullptr, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.section) + "/" + Utf16ToUtf8(c.key));
        EXPECT_EQ(Get(c.section, c.key, c.def, file), c.expected);
    }
    // Room for three characters leaves two for the text and one for the terminator.
    EXPECT_EQ(Get(u"App", u"Name", nullptr, file, 3), u"qu");
}

TEST_F(ProfileFile, ListsSectionsKeysAndEntries) {
    const std::string file = Path("a.ini");
    WriteAll(file, kIni);
    // 4 + 5 + 4 = 13: each name counts its own terminator, but the one that closes the list is not
    // counted. Sections that differ only in case are listed separately, in file order.
    EXPECT_EQ(Get(nullptr, nullptr, nullptr, file), std::u16string(u"App\0app2\0APP\0", 13));
    // The keys come from the first matching section only, so the Count of [APP] is not listed
    // again: 6 + 5 + 7 + 6 = 24.
    EXPECT_EQ(Get(u"app", nullptr, nullptr, file), std::u16string(u"Count\0Name\0Single\0Empty\0", 24));
    // A list that does not fit is cut and ends in two terminators.
    char16_t small[8];
    EXPECT_EQ(GetPrivateProfileStringW(u"App", nullptr, nullptr, small, 8, U16(file).c_str()), 6u);
    EXPECT_EQ(std::u16string(small, 8), std::u16string(u"Count\0\0\0", 8));

    char16_t entries[128];
    const DWORD n = GetPrivateProfileSectionW(u"App", entries, 128, U16(file).c_str());
    // 10 + 20 + 11 + 7 with the terminators. The quotes and the blanks beside '=' stay, unlike in
    // a value read by its key. The check is fatal because n is an index in the next line.
    ASSERT_EQ(n, 48u);
    EXPECT_EQ(entries[n], u'\0');
    EXPECT_EQ(std::u16string(entries, n),
              std::u16string(u"Count = 5\0Name=\"quoted value\"\0Single='x'\0Empty=\0", 48));
}

TEST_F(ProfileFile, MissingFileGivesTheDefault) {
    SetLastError(0);
    EXPECT_EQ(Get(u"S", u"k", u"def", Path("none.ini")), u"def");
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ProfileFile, WritesChangeOnlyTheirLines) {
    const std::string file = Path("a.ini");
    // LF-only line ends and a byte sequence that is not valid code page 932
    // on lines the writes do not touch.
    WriteAll(file, "[A]\nx=\x81\x20\xFF\n\n\n[B]\r\nb=1\r\n\r\n[C]\r\nc=1");
    // The steps build on each other: each `after` is the whole file as the next step finds it. A
    // replaced line takes the caller's spelling of the key (b=1 becomes B=2), a new key goes above
    // the blank line that ends its section, and c=1, which had no line end, gets one before d=4
    // follows.
    const struct {
        const char16_t *section, *key, *value;
        std::string after;
    } steps[] = {
        {u"B", u"B", u"2", "[A]\nx=\x81\x20\xFF\n\n\n[B]\r\nB=2\r\n\r\n[C]\r\nc=1"},
        {u"b", u"new", u"日本", "[A]\nx=\x81\x20\xFF\n\n\n[B]\r\nB=2\r\nnew=\x93\xFA\x96\x7B\r\n\r\n[C]\r\nc=1"},
        {u"C", u"d", u"4", "[A]\nx=\x81\x20\xFF\n\n\n[B]\r\nB=2\r\nnew=\x93\xFA\x96\x7B\r\n\r\n[C]\r\nc=1\r\nd=4\r\n"},
        {u"D", u"e", u"5", "[A]\nx=\x81\x20\xFF\n\n\n[B]\r\nB=2\r\nnew=\x93\xFA\x96\x7B\r\n\r\n[C]\r\nc=1\r\nd=4\r\n[D]\r\ne=5\r\n"},
        {u"B", u"b", nullptr, "[A]\nx=\x81\x20\xFF\n\n\n[B]\r\nnew=\x93\xFA\x96\x7B\r\n\r\n[C]\r\nc=1\r\nd=4\r\n[D]\r\ne=5\r\n"},
        {u"C", nullptr, nullptr, "[A]\nx=\x81\x20\xFF\n\n\n[B]\r\nnew=\x93\xFA\x96\x7B\r\n\r\n[D]\r\ne=5\r\n"},
        {u"B", u"gone", nullptr, "[A]\nx=\x81\x20\xFF\n\n\n[B]\r\nnew=\x93\xFA\x96\x7B\r\n\r\n[D]\r\ne=5\r\n"},
    };
    for (const auto& s : steps) {
        EXPECT_TRUE(Put(s.section, s.key, s.value, file));
        EXPECT_EQ(ReadAll(file), s.after);
    }
    EXPECT_EQ(Get(u"B", u"NEW", nullptr, file), u"日本");
}

TEST_F(ProfileFile, Utf16FilesStayUtf16) {
    const std::string file = Path("u.ini");
    WriteAll(file, Utf16LeFile(u"\r\n[App]\r\nCount=1\r\n"));
    EXPECT_EQ(Get(u"App", u"Count", nullptr, file), u"1");
    EXPECT_TRUE(Put(u"App", u"Count", u"2", file));
    EXPECT_TRUE(Put(u"SvApp", u"LogFile", u"ログ\\", file));
    EXPECT_EQ(ReadAll(file), Utf16LeFile(u"\r\n[App]\r\nCount=2\r\n[SvApp]\r\nLogFile=ログ\\\r\n"));
    EXPECT_EQ(Get(u"svapp", u"logfile", nullptr, file), u"ログ\\");
}

TEST_F(ProfileFile, WriteCreatesAMissingFileButADeleteDoesNot) {
    const std::string file = Path("new.ini");
    // Removing a key from a file that does not exist succeeds, as there is nothing to do.
    EXPECT_TRUE(Put(u"S", u"k", nullptr, file));
    EXPECT_FALSE(testsupport::Exists(file));
    EXPECT_TRUE(Put(u"S", u"k", u"v", file));
    EXPECT_EQ(ReadAll(file), "[S]\r\nk=v\r\n");

    SetLastError(0);
    EXPECT_FALSE(Put(nullptr, u"k", u"v", file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Put(u"S", u"k", u"v", Path("no-folder/x.ini")));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A settings file that a write makes is writable by its owner alone,
// whatever the umask; one that exists keeps its mode.
TEST_F(ProfileFile, WriteMakesASettingsFileOnlyItsOwnerWrites) {
    struct Case {
        mode_t umask;
        int before;  // -1: no file yet
        int after;
    };
    const Case cases[] = {{0, -1, 0644}, {022, -1, 0644}, {077, -1, 0644}, {0, 0600, 0600}, {0, 0664, 0664}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " file " << c.before);
        const std::string file = Path("modes.ini");
        std::remove(file.c_str());
        if (c.before >= 0) {
            WriteAll(file, "[S]\r\n");
            // The mode is set outright, since the one a new file gets from WriteAll may depend on
            // the umask in force.
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        // The umask must be in place before Put, which is the call that may create the file.
        testsupport::UmaskSwitch mask(c.umask);
        ASSERT_TRUE(Put(u"S", u"k", u"v", file));
        EXPECT_EQ(testsupport::PermissionsOf(file), c.after);
    }
}

TEST_F(ProfileFile, FileHeldWithoutWriteSharingRefusesWrites) {
    const std::string file = Path("held.ini");
    WriteAll(file, "[S]\r\nk=1\r\n");
    // The handle shares reading only, so an open that asks for write access conflicts with it
    // until CloseHandle.
    HANDLE h = CreateFileW(U16(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(Put(u"S", u"k", u"2", file));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Get(u"S", u"k", nullptr, file), u"1");  // reading still works
    CloseHandle(h);
    // The refused write left the bytes as they were; the same write succeeds now that the handle
    // is closed.
    EXPECT_EQ(ReadAll(file), "[S]\r\nk=1\r\n");
    EXPECT_TRUE(Put(u"S", u"k", u"2", file));
    EXPECT_EQ(ReadAll(file), "[S]\r\nk=2\r\n");
}

}  // namespace
