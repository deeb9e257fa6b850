/*
 * Checks how modules are loaded, searched and released through three kinds of name: system modules
 * whose functions are entered by hand, a real shared object given by its path, and files that are
 * absent or cannot be loaded. Handles carry a reference count, so the tests pair loads with frees.
 * GetLastError is read straight after the failing call it belongs to.
 */
#include "platform/libloader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "platform/wintime.h"
#include "tests/support/tempdir.h"

namespace {

int Twice(int x) { return 2 * x; }

TEST(LibLoader, SystemModulesAnswerWithTheirEnteredFunctions) {
    HMODULE k1 = LoadLibraryW(u"Kernel32.dll");
    // Case and a left-out extension make no difference: both spellings give one handle. The second
    // load adds a reference, so two FreeLibrary calls are needed below before the handle goes bad.
    HMODULE k2 = LoadLibraryW(u"KERNEL32");
    ASSERT_NE(k1, nullptr);
    EXPECT_EQ(k1, k2);
    FARPROC tick = GetProcAddress(k1, "GetTickCount64");
    ASSERT_NE(tick, nullptr);
    EXPECT_EQ(FromFarProc<ULONGLONG (*)()>(tick), &GetTickCount64);
    EXPECT_EQ(GetProcAddress(k1, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(k1, reinterpret_cast<LPCSTR>(5)), nullptr);  // ordinals: none

    // A module with nothing entered loads all the same.
    HMODULE dwm = LoadLibraryW(u"dwmapi.dll");
    ASSERT_NE(dwm, nullptr);
    EXPECT_EQ(GetProcAddress(dwm, "DwmIsCompositionEnabled"), nullptr);
    // Entered under another spelling and after dwm was loaded: the open handle finds the new
    // entry, and loses it again once null is entered below.
    SetSystemExport(u"DwmApi", "Twice", ToFarProc(&Twice));
    FARPROC twice = GetProcAddress(dwm, "Twice");
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(FromFarProc<int (*)(int)>(twice)(21), 42);
    SetSystemExport(u"dwmapi", "Twice", nullptr);
    EXPECT_EQ(GetProcAddress(dwm, "Twice"), nullptr);

    EXPECT_TRUE(FreeLibrary(k1));
    EXPECT_NE(GetProcAddress(k2, "GetTickCount64"), nullptr);  // one reference left
    EXPECT_TRUE(FreeLibrary(k2));
    EXPECT_EQ(GetProcAddress(k2, "GetTickCount64"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FreeLibrary(k2));
    EXPECT_TRUE(FreeLibrary(dwm));
}

TEST(LibLoader, SharedObjectsByPathAndTheirSymbols) {
    Dl_info info{};
    // Asking dladdr where strlen lives gives the path and base address of a library already in
    // this process, so no path has to be written into the test.
    ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&strlen), &info));
    std::u16string path = WindowsPathFromLinux(info.dli_fname);
    HMODULE libc = LoadLibraryW(path.c_str());
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(libc, info.dli_fbase);  // the load address
    FARPROC found = GetProcAddress(libc, "strlen");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(FromFarProc<size_t (*)(const char*)>(found)("four"), 4u);
    EXPECT_EQ(GetProcAddress(libc, "NoSuchSymbolHere"), nullptr);
    EXPECT_TRUE(FreeLibrary(libc));
}

TEST(LibLoader, MissingAndForeignFiles) {
    EXPECT_EQ(LoadLibraryW(u"ZelUWPApi.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(u""), nullptr);

    testsupport::TempDir dir("libloader");
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir.path() + "/NotElf.dll") << "plain text";
    WCHAR saved[1024] = {};
    // The current directory belongs to the whole process, so it is kept here and set back at the
    // end.
    GetCurrentDirectoryW(1024, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(WindowsPathFromLinux(dir.path()).c_str()));
    // Found in the current folder, ".dll" added to the bare name.
    EXPECT_EQ(LoadLibraryW(u"NotElf"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(LoadLibraryW(u"Other"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    SetCurrentDirectoryW(saved);
}

}  // namespace
