/*
 * Checks the list of application objects and the registry profile of CWinApp. Each test runs in
 * the fixture, which hands a path in a temporary directory to ZELSV_REGISTRY. Results are checked
 * from two sides: through the profile methods, and through Stored, which opens the registry key
 * itself and so shows where and as what type a value was written.
 */
#include "platform/afxwin.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

namespace {

class WinAppTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without its directory.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    // The string stored under HKEY_CURRENT_USER\path, read straight from
    // the registry; "(none)" when there is none.
    static std::string Stored(const char16_t* path, const char16_t* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "(none)";
        WCHAR text[256] = {};
        // One character is held back from the size, so the zero-filled buffer stays terminated
        // whatever is read.
        DWORD type = 0, bytes = sizeof text - sizeof(WCHAR);
        const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &bytes);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return "(none)";
        return (type == REG_SZ ? "" : "type " + std::to_string(type) + " ") + Utf16ToUtf8(text);
    }

    // Declared before registry, whose initializer needs dir.path(); members are also destroyed in
    // reverse, so the directory outlives the setting.
    testsupport::TempDir dir{"afxwin"};
    testsupport::ScopedEnv registry{"ZELSV_REGISTRY", dir.path() + "/registry"};
};

TEST_F(WinAppTest, AfxGetAppGivesTheNewestLivingApplication) {
    EXPECT_EQ(AfxGetApp(), nullptr);
    {
        CWinApp first(u"First");
        EXPECT_EQ(AfxGetApp(), &first);
        {
            CWinApp second(u"Second");
            EXPECT_EQ(AfxGetApp(), &second);
        }
        EXPECT_EQ(AfxGetApp(), &first);
    }
    EXPECT_EQ(AfxGetApp(), nullptr);
}

TEST_F(WinAppTest, RegistryProfileKeepsStringsBySectionAndEntry) {
    CWinApp app(u"ProfileApp");
    EXPECT_EQ(app.GetProfileString(u"Sec", u"Key", u"def").Str(), u"def");
    EXPECT_EQ(app.GetProfileString(u"Sec", u"Key").Str(), u"");

    ASSERT_TRUE(app.WriteProfileString(u"Sec", u"Key", u"値 one"));
    ASSERT_TRUE(app.WriteProfileString(u"Sec", u"Other", u""));
    EXPECT_EQ(Stored(u"Software\\ProfileApp\\Sec", u"Key"), "値 one");
    // Section and entry names are found regardless of case.
    EXPECT_EQ(app.GetProfileString(u"sec", u"KEY", u"def").Str(), u"値 one");
    // A stored empty string counts as present, so the default is not used.
    EXPECT_EQ(app.GetProfileString(u"Sec", u"Other", u"def").Str(), u"");

    // A value of another type is no string of the profile.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\ProfileApp\\Sec", 0, KEY_WRITE, &key), ERROR_SUCCESS);
    const DWORD number = 7;
    RegSetValueExW(key, u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);
    EXPECT_EQ(app.GetProfileString(u"Sec", u"Number", u"def").Str(), u"def");

    // A null value removes the entry, a null entry the section.
    ASSERT_TRUE(app.WriteProfileString(u"Sec", u"Key", nullptr));
    EXPECT_EQ(Stored(u"Software\\ProfileApp\\Sec", u"Key"), "(none)");
    // Removing one entry leaves its neighbour, whose empty string differs from (none).
    EXPECT_EQ(Stored(u"Software\\ProfileApp\\Sec", u"Other"), "");
    ASSERT_TRUE(app.WriteProfileString(u"Sec", nullptr, nullptr));
    EXPECT_EQ(Stored(u"Software\\ProfileApp\\Sec", u"Other"), "(none)");
    EXPECT_EQ(app.GetProfileString(u"Sec", u"Other", u"def").Str(), u"def");
}

TEST_F(WinAppTest, WithoutANameTheProfileBearsTheModulesTitle) {
    CWinApp app;
    // Expects the test program's file to be called afxwin_test, with or without an extension.
    EXPECT_EQ(app.GetProfileName().Str(), u"afxwin_test");
    ASSERT_TRUE(app.WriteProfileString(u"S", u"k", u"v"));
    EXPECT_EQ(Stored(u"Software\\afxwin_test\\S", u"k"), "v");
}

}  // namespace
