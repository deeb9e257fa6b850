/*
 * Checks the key-text and registry routines by their results: edited texts are compared whole, and
 * registry effects are mostly read back with plain Reg calls. The key-text tests are tables of
 * cases plus short sequences and need no setup. The registry tests share a fixture that points the
 * process-wide registry at a file in a temporary directory and switches the per-user mode off
 * around each test. SetValue plants raw data, ReadText and KeyExists inspect single entries, and
 * Describe flattens a whole tree into lines so that two trees, or a tree and an expected count,
 * can be compared.
 */
#include "util/sys/regshell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/afxfile.h"
#include "platform/afxreg.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/tempdir.h"
#include "util/file/pathparts.h"
#include "util/sys/profile.h"

namespace {

std::string U8(const CString& s) { return s.ToUtf8(); }

// ---- key texts --------------------------------------------------------------------

struct GetCase {
    const char16_t* key;
    const char16_t* text;
    const char16_t* expected;  // null: the default comes back
};

class TextKeyGet : public ::testing::TestWithParam<GetCase> {};

// For "m=" in "xm=1\r\nm=2\r\n" the first hit is at index 1, behind the x, so the search has to go
// on to index 6, where a line starts. The next row has only the hit behind the x and must count as
// not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextKeyGet,
    ::testing::Values(
        GetCase{u"a=", u"a=1\r\nb=2\r\n", u"1"},
        GetCase{u"b=", u"a=1\r\nb=2\r\n", u"2"},
        GetCase{u"b=", u"a=1\nb=two words\n", u"two words"},   // LF alone
        GetCase{u"b=", u"a=1\rb=x", u"x"},                     // CR alone, no final break
        GetCase{u"m=", u"xm=1\r\nm=2\r\n", u"2"},              // first hit not at a line start
        GetCase{u"m=", u"xm=1\r\n", nullptr},
        GetCase{u"a=", u"a=\r\nb=2", nullptr},                 // empty value
        GetCase{u"", u"a=1", nullptr}, GetCase{u"a=", u"", nullptr},
        GetCase{u"A=", u"a=1", nullptr}));                     // case counts

// One expected field drives both readers: where it is null, GetTextKeyString must return the
// default and GetTextKeyValue FALSE. An empty value therefore counts the same as a missing key.
TEST_P(TextKeyGet, StringValueOrDefault) {
    const GetCase& c = GetParam();
    CString got = GetTextKeyString(c.key, c.text, u"dflt");
    EXPECT_EQ(got.Str(), std::u16string(c.expected ? c.expected : u"dflt"));
    CString raw;
    EXPECT_EQ(GetTextKeyValue(c.key, c.text, raw), c.expected ? TRUE : FALSE);
}

TEST(TextKey, NumbersAndDefaults) {
    EXPECT_EQ(GetTextKeyInt(u"n=", u"n=42\r\n", -1), 42);
    // A leading blank is skipped and parsing stops at the first character that is no digit, so "
    // -7x" gives -7.
    EXPECT_EQ(GetTextKeyInt(u"n=", u"n= -7x\r\n", -1), -7);
    // An empty value falls back to the default, unlike the next case, where text that is present
    // but not numeric gives 0.
    EXPECT_EQ(GetTextKeyInt(u"n=", u"n=\r\n", -1), -1);
    EXPECT_EQ(GetTextKeyInt(u"n=", u"n=abc\r\n", -1), 0);  // present, not a number
    // A number too large for an int is held at the maximum instead of wrapping round; the default
    // of 0 shows that the result is not a fallback.
    EXPECT_EQ(GetTextKeyInt(u"n=", u"n=99999999999\r\n", 0), 2147483647);
    EXPECT_EQ(GetTextKeyInt(u"n=", u"m=1\r\n", 5), 5);
    EXPECT_DOUBLE_EQ(GetTextKeyDouble(u"d=", u"d=2.5e3\r\n", 0.0), 2500.0);
    EXPECT_DOUBLE_EQ(GetTextKeyDouble(u"d=", u"d=\r\n", 1.5), 1.5);
    // A null default is allowed and comes back as an empty string.
    EXPECT_EQ(GetTextKeyString(u"x=", u"a=1", nullptr).GetLength(), 0);

    // Values are cut at 4095 characters.
    std::u16string long_text = u"v=" + std::u16string(5000, u'z');
    EXPECT_EQ(GetTextKeyString(u"v=", long_text.c_str()).GetLength(), 4095);
}

struct RemoveCase {
    const char16_t* key;
    const char16_t* before;
    BOOL removed;
    const char16_t* after;
};

class TextKeyRemove : public ::testing::TestWithParam<RemoveCase> {};

// In the third row removal starts at index 1, inside the first line: "m=1\r\n" goes and the x that
// stood before it joins the next line, giving "xm=2\r\n". In the fourth row the three line feeds
// stand before the key, so they stay; just the breaks after a removed line go with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextKeyRemove,
    ::testing::Values(
        RemoveCase{u"a=", u"a=1\r\nb=2\r\n", TRUE, u"b=2\r\n"},
        RemoveCase{u"b=", u"a=1\r\nb=2\r\n", TRUE, u"a=1\r\n"},
        // The key may stand anywhere: the rest of that line goes with it.
        RemoveCase{u"m=", u"xm=1\r\nm=2\r\n", TRUE, u"xm=2\r\n"},
        RemoveCase{u"b=", u"a=1\n\n\nb=2", TRUE, u"a=1\n\n\n"},
        // A key that ends exactly at the end of the text is not found.
        RemoveCase{u"b=", u"a=1\r\nb=", FALSE, u"a=1\r\nb="},
        RemoveCase{u"c=", u"a=1\r\n", FALSE, u"a=1\r\n"}, RemoveCase{u"", u"a=1", FALSE, u"a=1"}));

// In the rows marked FALSE the text after equals the text before, so a failed removal must leave
// the string untouched.
TEST_P(TextKeyRemove, FirstOccurrenceAndItsLineBreaks) {
    const RemoveCase& c = GetParam();
    CString text(c.before);
    EXPECT_EQ(RemoveTextKeyLine(c.key, text), c.removed);
    EXPECT_EQ(text.Str(), std::u16string(c.after));
}

TEST(TextKey, SettersReplaceEveryLineAndAppend) {
    CString text(u"n=3\r\nm=2\r\n");
    // The new line is appended, not written in place: n stood first and ends up behind m, so
    // callers can't rely on the order of lines.
    SetTextKeyInt(u"n=", 5, text);
    EXPECT_EQ(text.Str(), u"m=2\r\nn=5\r\n");

    text = u"k=1\r\nx=0\r\nk=2\r\n";
    // Both k lines have to go. If k=2 survived, it would stand ahead of the appended line and a
    // reader would meet the old value first.
    SetTextKeyString(u"k=", u"new", text);
    EXPECT_EQ(text.Str(), u"x=0\r\nk=new\r\n");
    EXPECT_EQ(GetTextKeyString(u"k=", text).Str(), u"new");

    SetTextKeyString(u"k=", nullptr, text);  // null value: only removes
    EXPECT_EQ(text.Str(), u"x=0\r\n");

    SetTextKeyInt(u"neg=", -12, text);
    EXPECT_EQ(GetTextKeyInt(u"neg=", text, 0), -12);

    // Reals in the general number text with up to 20 digits.
    text = u"r=1\r\nq=2\r\n";
    // As a double, 0.1 + 0.2 is 0.30000000000000004, yet the stored text is 0.3, so the last
    // digits of a real may be lost on the way through the text.
    SetTextKeyDouble(u"r=", 0.1 + 0.2, text);
    SetTextKeyDouble(u"s=", -2.5e-7, text);
    EXPECT_EQ(text.Str(), u"q=2\r\nr=0.3\r\ns=-0.00000025\r\n");
    // Exact comparison is intended: the decimal text without an exponent must parse back to the
    // very same double.
    EXPECT_EQ(GetTextKeyDouble(u"s=", text, 0.0), -2.5e-7);
}

// ---- registry ------------------------------------------------------------------------

// A registry of the test's own; the per-user mode off before and after.
class RegShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here makes gtest skip the test body, so no test goes on to write keys
        // without its directory.
        ASSERT_TRUE(m_dir.ok());
        RegistrySetFile(m_dir.path() + "/registry");
        AfxSetPerUserRegistration(FALSE);
    }
    // gtest calls this even when SetUp stopped early. The directory member is destroyed later,
    // together with the fixture object.
    void TearDown() override {
        AfxSetPerUserRegistration(FALSE);
        RegistrySetFile("");
    }

    // A null name reads the key's default value. The two marker texts tell a missing key from a
    // missing value in the failure output.
    static std::u16string ReadText(HKEY root, const std::u16string& key, LPCWSTR name = nullptr) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<no key>";
        WCHAR buffer[1024] = {};
        // Two bytes are held back from the zeroed buffer, so the text stays terminated even if the
        // stored data has no terminator. Data over 2046 bytes does not fit and is reported as no
        // value.
        DWORD size = sizeof(buffer) - 2, type = 0;
        LSTATUS rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(h);
        if (rc != ERROR_SUCCESS) return u"<no value>";
        return buffer;
    }
    static bool KeyExists(HKEY root, const std::u16string& key) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
        RegCloseKey(h);
        return true;
    }
    // Returns void because gtest's ASSERT macros need that. The data is stored as given, so a text
    // must be passed as UTF-16LE bytes with its terminator: {'x', 0, 0, 0} is "x". Missing parent
    // keys are created along the path.
    static void SetValue(HKEY root, const std::u16string& key, const std::u16string& name,
                         DWORD type, const std::vector<BYTE>& data) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyW(root, key.c_str(), &h), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(h, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(h);
    }

    // gtest builds a new fixture object for each test, so this member is constructed anew each
    // time.
    testsupport::TempDir m_dir{"regshell"};
};

TEST_F(RegShellTest, ClassesKeysFollowThePerUserMode) {
    CString error;
    ASSERT_TRUE(SetClassesRegKey(u".zz1", u"Zz.File", error));
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u".zz1"), u"Zz.File");
    EXPECT_TRUE(error.IsEmpty());

    AfxSetPerUserRegistration(TRUE);
    HKEY root = HKEY_CLASSES_ROOT;
    CString key(u".zz2");
    RedirectClassesRoot(root, key);
    EXPECT_EQ(root, HKEY_CURRENT_USER);
    EXPECT_EQ(key.Str(), u"Software\\Classes\\.zz2");
    // Even with the per-user mode on, a root other than HKEY_CLASSES_ROOT must pass through with
    // its key unchanged.
    HKEY other = HKEY_LOCAL_MACHINE;
    CString kept(u"x");
    RedirectClassesRoot(other, kept);
    EXPECT_EQ(other, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(kept.Str(), u"x");

    ASSERT_TRUE(SetClassesRegKey(u".zz2", u"Zz.Other", error));
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, u"Software\\Classes\\.zz2"), u"Zz.Other");
    // This holds because the registry used here keeps the two places apart. On Windows
    // HKEY_CLASSES_ROOT is a merged view that would also show the per-user key.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u".zz2"));
}

TEST_F(RegShellTest, NamedClassesValueReplacesASubkeyOfItsName) {
    HKEY h = nullptr;
    // Creates both the key and its subkey, so the named value written below collides with an
    // existing subkey name.
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"Zz.Named\\Handler", &h), ERROR_SUCCESS);
    RegCloseKey(h);
    CString error;
    ASSERT_TRUE(SetClassesRegKey(u"Zz.Named", u"value text", error, u"Handler"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Zz.Named\\Handler"));
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Zz.Named", u"Handler"), u"value text");

    // An empty name is the key's own value: the key and its other values stay.
    ASSERT_TRUE(SetClassesRegKey(u"Zz.Named", u"own text", error, u""));
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Zz.Named", u""), u"own text");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Zz.Named", u"Handler"), u"value text");
}

TEST_F(RegShellTest, FailedWriteGivesTheErrorText) {
    // A key path with an empty component cannot be created.
    CString error;
    EXPECT_FALSE(SetClassesRegKey(u"a\\\\b", u"v", error));
    EXPECT_EQ(U8(error), "registration database update failed for key 'a\\\\b'");
    // The same error variable is passed again and must end up with one message, so the text is
    // replaced, not appended. The named-value path ends its message with CR LF; the default-value
    // path does not.
    EXPECT_FALSE(SetClassesRegKey(u"a\\\\b", u"v", error, u"name"));
    EXPECT_EQ(U8(error), "registration database update failed for key 'a\\\\b'\r\n");
}

TEST_F(RegShellTest, ShellFileTypeWithAndWithoutPrintVerbs) {
    CString error;
    ASSERT_TRUE(RegisterShellFileType(u"Zz.Doc", u".zzd", 3, u"/opt/zz/viewer", 0, error));
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u".zzd"), u"Zz.Doc");
    // The Unix path is expected in its drive form under Z:. The icon text is unquoted with the
    // index after a comma, while the open command below quotes the program so that a path with
    // blanks stays one argument.
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Zz.Doc\\DefaultIcon"), u"Z:\\opt\\zz\\viewer,3");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Zz.Doc\\shell\\open\\command"),
              u"\"Z:\\opt\\zz\\viewer\" \"%1\"");
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Zz.Doc\\shell\\print"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Zz.Doc\\shell\\printto"));

    // A stale DDE verb goes; print verbs come with flag bit 0.
    HKEY h = nullptr;
    // The extra topic key gives ddeexec a subkey, so registering again has to remove a subtree and
    // not just an empty key.
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"Zz.Doc\\shell\\open\\ddeexec\\topic", &h), ERROR_SUCCESS);
    RegCloseKey(h);
    ASSERT_TRUE(RegisterShellFileType(u"Zz.Doc", u".zzd", 0, u"/opt/zz/viewer", 1, error));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Zz.Doc\\shell\\open\\ddeexec"));
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Zz.Doc\\shell\\print\\command"),
              u"\"Z:\\opt\\zz\\viewer\" -Print \"%1\"");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Zz.Doc\\shell\\printto\\command"),
              u"\"Z:\\opt\\zz\\viewer\" -Print \"%1\" \"%2\" \"%3\" \"%4\" \"%5\"");

    EXPECT_TRUE(UnregisterShellFileType(u"Zz.Doc", u".zzd"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u".zzd"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Zz.Doc"));
}

// An empty type key or extension names no key of its own: nothing else in
// the classes root may go with it.
TEST_F(RegShellTest, ShellFileTypeWithAnEmptyNameDeletesNothingElse) {
    CString error;
    // Registered while the per-user mode is still off, so it lands in HKEY_CLASSES_ROOT, where the
    // last two checks look for it.
    ASSERT_TRUE(RegisterShellFileType(u"Zz.Keep", u".zzk", 0, u"/opt/zz/viewer", 0, error));
    for (bool perUser : {false, true}) {
        AfxSetPerUserRegistration(perUser ? TRUE : FALSE);
        HKEY h = nullptr;
        // A direct Reg call is not redirected, so this bystander key sits in HKEY_CLASSES_ROOT in
        // both rounds.
        ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"Zz.Other\\shell", &h), ERROR_SUCCESS);
        RegCloseKey(h);
        // Cleared so that the check after the next call sees a message from that call and not one
        // left from the previous round.
        error.Empty();
        EXPECT_FALSE(RegisterShellFileType(u"Zz.Doc", u"", 0, u"/opt/zz/viewer", 0, error));
        EXPECT_FALSE(error.IsEmpty());
        EXPECT_FALSE(RegisterShellFileType(u"", u".zzd", 0, u"/opt/zz/viewer", 0, error));
        EXPECT_FALSE(UnregisterShellFileType(u"", u".zzd"));
        EXPECT_FALSE(UnregisterShellFileType(u"Zz.Doc", u""));
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Zz.Other\\shell")) << perUser;
    }
    AfxSetPerUserRegistration(FALSE);
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u".zzk"), u"Zz.Keep");
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Zz.Keep\\shell\\open\\command"));
}

TEST_F(RegShellTest, ShellFileTypeDefaultsToTheRunningProgram) {
    WCHAR program[MAX_PATH] = {};
    // A return of 0 means failure; going on would build the expected command from an empty path.
    ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
    CString error;
    ASSERT_TRUE(RegisterShellFileType(u"Zz.Self", u".zzs", 0, u"", 0, error));
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Zz.Self\\shell\\open\\command"),
              u"\"" + std::u16string(program) + u"\" \"%1\"");
}

TEST_F(RegShellTest, DeleteTreeRemovesEverythingBeneath) {
    // A chain of nested keys makes the deletion work from the bottom up, since on Windows
    // RegDeleteKey refuses a key that still has subkeys.
    SetValue(HKEY_CURRENT_USER, u"T\\a\\b\\c", u"v", REG_DWORD, {1, 0, 0, 0});
    SetValue(HKEY_CURRENT_USER, u"T\\d", u"", REG_SZ, {'x', 0, 0, 0});
    SetValue(HKEY_CURRENT_USER, u"Keep", u"v", REG_DWORD, {2, 0, 0, 0});
    DeleteRegKeyTree(HKEY_CURRENT_USER, u"T");
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"T"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Keep"));
}

// The tree as text: "path|name|type|bytes" lines in enumeration order.
void Describe(HKEY key, const std::u16string& path, std::vector<std::u16string>& out) {
    for (DWORD i = 0;; ++i) {
        WCHAR name[2100] = {};
        // Reset on each pass, because the call overwrites it with the length of the name found.
        // 2100 leaves room for the 2047-character names used below.
        DWORD n = 2100;
        if (RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        ASSERT_EQ(RegOpenKeyExW(key, name, 0, KEY_READ, &sub), ERROR_SUCCESS);
        // A key's line comes before those of its subtree, and the values of a key follow all of
        // its subkeys.
        out.push_back(path + u"\\" + name);
        Describe(sub, path + u"\\" + name, out);
        RegCloseKey(sub);
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[2100] = {};
        BYTE data[9000];
        DWORD n = 2100, d = sizeof(data), type = 0;
        // Any failure ends the loop, not just the end of the list, so a value larger than the
        // buffers would cut the listing short. The 9000 bytes cover the 8192-byte value used
        // below.
        if (RegEnumValueW(key, i, name, &n, nullptr, &type, data, &d) != ERROR_SUCCESS) break;
        // The type becomes one character counted from '0', so REG_DWORD, which is 4, shows as 4.
        std::u16string line = path + u"|" + name + u"|" + static_cast<char16_t>(u'0' + type) + u"|";
        // Each byte becomes one character, zeros included, so binary data is compared exactly and
        // in full length.
        for (DWORD k = 0; k < d; ++k) line += static_cast<char16_t>(data[k]);
        out.push_back(line);
    }
}

std::vector<std::u16string> Describe(HKEY root, const std::u16string& key) {
    std::vector<std::u16string> out;
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
    // The path starts empty, so the name of the top key never appears and trees under different
    // keys can compare equal. A key that can't be opened gives an empty list, just as an empty key
    // does.
    Describe(h, u"", out);
    RegCloseKey(h);
    return out;
}

TEST_F(RegShellTest, ExportedTreeImportsUnderAnotherKey) {
    const std::u16string longName(2047, u'N');
    SetValue(HKEY_CURRENT_USER, u"Src", u"", REG_SZ, {'d', 0, 0, 0});
    SetValue(HKEY_CURRENT_USER, u"Src", u"count", REG_DWORD, {7, 0, 0, 0});
    SetValue(HKEY_CURRENT_USER, u"Src\\child\\grand", u"bin", REG_BINARY, {0, 1, 2, 255});
    // Zero-length data must survive too: its record has a data length of 0 and no bytes after it.
    SetValue(HKEY_CURRENT_USER, u"Src\\child", u"empty", REG_BINARY, {});
    SetValue(HKEY_CURRENT_USER, u"Src\\" + longName, longName, REG_SZ, {'L', 0, 0, 0});
    SetValue(HKEY_CURRENT_USER, u"Src\\second", u"big", REG_BINARY, std::vector<BYTE>(8192, 0x5A));

    CMemFile file;
    ExportRegKey(HKEY_CURRENT_USER, u"Src", &file);
    // The export leaves the position at the end of the file, so without this the import would find
    // nothing to read.
    file.SeekToBegin();
    ImportRegKey(HKEY_CURRENT_USER, u"Copy\\Here", &file);
    // The import must also consume the final end record, so that data stored behind the tree could
    // be read next.
    EXPECT_EQ(file.GetPosition(), file.GetLength());

    std::vector<std::u16string> source = Describe(HKEY_CURRENT_USER, u"Src");
    // The keys are child, grand, the long name and second. The fixed count also keeps two empty
    // lists from passing as equal.
    EXPECT_EQ(source.size(), 10u);  // 4 keys, 6 values
    EXPECT_EQ(Describe(HKEY_CURRENT_USER, u"Copy\\Here"), source);
}

TEST_F(RegShellTest, ExportWritesTheRecordLayout) {
    SetValue(HKEY_CURRENT_USER, u"R\\k", u"v", REG_DWORD, {9, 0, 0, 0});
    CMemFile file;
    ExportRegKey(HKEY_CURRENT_USER, u"R", &file);
    // R itself gets no key record, just its contents and an end record. Name lengths count
    // characters, so a length of 1 is followed by two bytes; the whole comes to 44 bytes.
    const std::vector<BYTE> expected = {
        0, 0, 0, 0,  1, 0, 0, 0,  'k', 0,  0, 0, 0, 0,       // key "k", no class
        1, 0, 0, 0,  4, 0, 0, 0,  1, 0, 0, 0,  'v', 0,       // value "v", REG_DWORD
        4, 0, 0, 0,  9, 0, 0, 0,                             // its 4 bytes
        2, 0, 0, 0,                                          // end of "k"
        2, 0, 0, 0};                                         // end of "R"
    std::vector<BYTE> got(static_cast<size_t>(file.GetLength()));
    file.SeekToBegin();
    file.Read(got.data(), static_cast<UINT>(got.size()));
    EXPECT_EQ(got, expected);
}

TEST_F(RegShellTest, DamagedRecordsEndTheImportKeepingWhatCameBefore) {
    // Appends the number lowest byte first, as the file format wants: 8193 is 0x2001 and becomes
    // 01 20 00 00.
    auto dword = [](std::vector<BYTE>& b, DWORD v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    std::vector<BYTE> bytes;
    dword(bytes, 1); dword(bytes, REG_DWORD); dword(bytes, 1); bytes.push_back('a'); bytes.push_back(0);
    dword(bytes, 4); dword(bytes, 5);
    // A value whose data claims more than the importer takes.
    dword(bytes, 1); dword(bytes, REG_BINARY); dword(bytes, 1); bytes.push_back('b'); bytes.push_back(0);
    // One byte more than the 8192 that the round-trip test gets through.
    dword(bytes, 8193);
    CMemFile file;
    file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    file.SeekToBegin();
    ImportRegKey(HKEY_CURRENT_USER, u"Dst", &file);
    std::vector<std::u16string> got = Describe(HKEY_CURRENT_USER, u"Dst");
    ASSERT_EQ(got.size(), 1u);
    // The five characters are the empty path, the name a and type 4, so the intact record before
    // the damaged one was kept.
    EXPECT_EQ(got[0].substr(0, 5), u"|a|4|");

    // A name cut short by the end of the file.
    std::vector<BYTE> cut;
    // The record promises ten characters, 20 bytes, but two bytes follow. No key may be created
    // from the partial name.
    dword(cut, 0); dword(cut, 10); cut.push_back('x'); cut.push_back(0);
    CMemFile second;
    second.Write(cut.data(), static_cast<UINT>(cut.size()));
    second.SeekToBegin();
    ImportRegKey(HKEY_CURRENT_USER, u"Dst2", &second);
    EXPECT_TRUE(Describe(HKEY_CURRENT_USER, u"Dst2").empty());
}

TEST_F(RegShellTest, BrowserEmulationForTheRunningProgram) {
    WCHAR program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::vector<WCHAR> title(HXPATH_PART_SIZE), ext(HXPATH_PART_SIZE);
    SplitPathEx(program, nullptr, nullptr, title.data(), ext.data());
    // The setting is stored under the program's file name with its extension and without the
    // folder.
    const std::u16string name = std::u16string(title.data()) + ext.data();
    const std::u16string key =
        u"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION";
    // Gives -2 when the key is missing and -1 when just the value is, so a removed setting can be
    // told from a removed key.
    auto read = [&]() -> LONG {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return -2;
        DWORD v = 0, size = 4, type = 0;
        LSTATUS rc = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(h);
        if (rc != ERROR_SUCCESS) return -1;
        EXPECT_EQ(type, REG_DWORD);
        return static_cast<LONG>(v);
    };
    SetBrowserEmulation(11001);
    EXPECT_EQ(read(), 11001);
    SetBrowserEmulation(-5);
    // Expecting -1 and not -2 means that the value was deleted while the key stayed.
    EXPECT_EQ(read(), -1);

    // Version 0: the settings value, with the system's default behind it.
    const std::string ini = m_dir.path() + "/settings.ini";
    HxProfile::InitProfile(CString::FromUtf8(ini));
    SetBrowserEmulation(0);
    EXPECT_EQ(read(), 9000);  // no browser version known, no system facts read
    HxProfile::WriteProfileInt(u"BROWSER2", u"VER", 10001);
    // The stored version changes only when the routine runs, so the new settings value needs
    // another call to take effect.
    SetBrowserEmulation(0);
    EXPECT_EQ(read(), 10001);
}

}  // namespace
