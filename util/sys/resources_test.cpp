/*
 * Exercises the helpers against live windows, child processes and memory blocks, running on a
 * POSIX system beneath the Win32-style calls. The resource and string tables registered at the top
 * supply what the resource tests look up. Tests create the windows, processes and handles they
 * need and release them, because title searches and process counts look beyond a single test. The
 * memory tests check exact sizes and offsets, so they also pin down the pool's layout.
 */
#include "util/sys/resources.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/afxwnd.h"
#include "platform/clipboard.h"
#include "platform/file.h"
#include "platform/utf16.h"
#include "platform/winres.h"
#include "tests/support/tempdir.h"
#include "util/sys/sysinfo.h"

namespace {

const BYTE kBlob[] = {1, 2, 3, 4, 5};
const char kNamed[] = "named resource";
// Longer than the loader's 16384-unit buffer, to force a cut. It is defined ahead of the string
// table because that table takes its c_str() pointer, which needs the string already constructed.
const std::u16string kLongString(20000, u'L');

}  // namespace

// The named entry's size leaves out the terminator, so the reader must use the reported size to
// find the end.
ZELSV_RESOURCES({RT_RCDATA, MAKEINTRESOURCEW(7), kBlob, sizeof(kBlob)},
                {u"TEXT", u"Readme", kNamed, sizeof(kNamed) - 1})
ZELSV_STRING_TABLE({101, u"Ready"}, {102, u"処理中"}, {103, kLongString.c_str()})

namespace {

// ---- resources ----------------------------------------------------------------------

TEST(Resources, DataByNumberAndByName) {
    DWORD size = 99;
    const void* blob = LoadResourceData(MAKEINTRESOURCEW(7), RT_RCDATA, &size);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob, kBlob);  // the module's own bytes
    EXPECT_EQ(size, 5u);
    const void* named = LoadResourceData(u"README", u"text", &size);  // names ignore case
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(named), size), "named resource");

    // `size` still holds 14 from the named look-up, so the 0 expected next shows that a failed
    // look-up resets it.
    EXPECT_EQ(LoadResourceData(MAKEINTRESOURCEW(8), RT_RCDATA, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // The id exists, but under another type; the omitted size also covers the null-pointer path.
    EXPECT_EQ(LoadResourceData(MAKEINTRESOURCEW(7), u"TEXT"), nullptr);
    // Another module's handle finds nothing of this program.
    HMODULE other = reinterpret_cast<HMODULE>(&GetModuleFileNameW);
    EXPECT_EQ(LoadResourceData(MAKEINTRESOURCEW(7), RT_RCDATA, nullptr, other), nullptr);
}

TEST(Resources, MemoryFileOverTheBytes) {
    CMemFile* file = LoadResourceMemFile(MAKEINTRESOURCEW(7), RT_RCDATA);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetLength(), 5u);
    BYTE got[8] = {};
    // Asking for 8 bytes of a 5-byte file gives a short read, not an error.
    EXPECT_EQ(file->Read(got, 8), 5u);
    EXPECT_EQ(std::memcmp(got, kBlob, 5), 0);
    // The caller owns the file object but not the bytes under it, which belong to the module.
    delete file;
    EXPECT_EQ(kBlob[4], 5);  // left as it was
    EXPECT_EQ(LoadResourceMemFile(u"none", RT_RCDATA), nullptr);
}

TEST(Resources, Strings) {
    EXPECT_EQ(LoadResourceString(101).Str(), u"Ready");
    EXPECT_EQ(LoadResourceString(102).Str(), u"処理中");
    EXPECT_TRUE(LoadResourceString(999).IsEmpty());
    // 20000 characters are cut to 16383, the buffer less its terminator.
    EXPECT_EQ(LoadResourceString(103).GetLength(), 16383);
    EXPECT_EQ(GetResourceText(MAKEINTRESOURCEW(101)).Str(), u"Ready");
    EXPECT_EQ(GetResourceText(u"plain text").Str(), u"plain text");
}

// ---- windows ----------------------------------------------------------------------------

TEST(WindowSearch, ComboAndListItems) {
    HWND combo = CreateWindowExW(0, u"COMBOBOX", u"", 0, 0, 0, 100, 20, nullptr, nullptr, nullptr, nullptr);
    HWND list = CreateWindowExW(0, u"LISTBOX", u"", 0, 0, 0, 100, 20, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(combo && list);
    // Neither control has a sort style, so indexes follow this order: "beta" is 1, "Beta" is 2 and
    // the empty item is 3.
    for (const char16_t* item : {u"Alpha", u"beta", u"Beta", u""}) {
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    }
    struct Case {
        const char16_t* text;
        BOOL exact;
        int index;
    };
    // Ignoring case, "Beta" stops at the earlier "beta", index 1; exactly, it goes on to 2. "Alp"
    // fails because whole items are compared, and the empty text finds item 3 because a length of
    // 0 is not an error.
    for (const Case& c : {Case{u"Beta", TRUE, 2}, Case{u"Beta", FALSE, 1}, Case{u"ALPHA", FALSE, 0},
                          Case{u"ALPHA", TRUE, -1}, Case{u"Alp", FALSE, -1}, Case{u"", TRUE, 3},
                          Case{u"gamma", FALSE, -1}}) {
        EXPECT_EQ(FindComboString(combo, c.text, c.exact), c.index);
        EXPECT_EQ(FindListString(list, c.text, c.exact), c.index);
    }
    DestroyWindow(combo);
    // The handle is stale now, so the search must answer -1 from its window test.
    EXPECT_EQ(FindComboString(combo, u"Alpha", FALSE), -1);
    DestroyWindow(list);
    EXPECT_EQ(FindListString(list, u"Alpha", FALSE), -1);
}

// Without WS_CHILD the parent argument of CreateWindowExW sets the owner, and the window remains
// top-level.
HWND TopWindow(const char16_t* title, HWND owner = nullptr) {
    return CreateWindowExW(0, u"STATIC", title, WS_POPUP, 0, 0, 10, 10, owner, nullptr, nullptr, nullptr);
}

TEST(WindowSearch, TopWindowByTitle) {
    HWND report = TopWindow(u"Alpha Report");
    HWND owned = TopWindow(u"Alpha Owned", report);
    HWND beta = TopWindow(u"beta view");
    ASSERT_TRUE(report && owned && beta);

    EXPECT_EQ(FindTopWindowByTitle(u"alpha"), report);       // beginning, any case
    EXPECT_EQ(FindTopWindowByTitle(u"Report"), report);      // contained, exact case
    EXPECT_EQ(FindTopWindowByTitle(u"report"), nullptr);     // contained, other case
    EXPECT_EQ(FindTopWindowByTitle(u"Alpha Owned"), nullptr);  // owned windows are left out
    EXPECT_EQ(FindTopWindowByTitle(u"BETA VIEW"), beta);
    EXPECT_EQ(FindTopWindowByTitle(u"beta view and more"), nullptr);  // longer than every title
    EXPECT_EQ(FindTopWindowByTitle(u""), nullptr);
    EXPECT_EQ(FindTopWindowByTitle(nullptr), nullptr);

    // The application's main window is never the answer.
    CWnd main;
    // The object only borrows the handle, so that beta counts as the main window.
    main.m_hWnd = beta;
    AfxSetMainWnd(&main);
    EXPECT_EQ(FindTopWindowByTitle(u"beta"), nullptr);
    // `main` is a local object; its pointer must not remain registered after the test ends.
    AfxSetMainWnd(nullptr);
    main.m_hWnd = nullptr;

    DestroyWindow(beta);
    // Destroying an owner destroys the windows it owns, so `owned` needs no call of its own.
    DestroyWindow(report);
    EXPECT_FALSE(IsWindow(owned));
    EXPECT_EQ(FindTopWindowByTitle(u"alpha"), nullptr);
}

TEST(WindowSearch, NoDesktopMeansNoForegroundProcess) {
    // Holds only where the session has no foreground window; on a live desktop the answer would be
    // 0 or 1.
    EXPECT_EQ(IsForegroundOtherProcess(), -1);
}

// ---- processes ------------------------------------------------------------------------------

TEST(Processes, ImagePathAndCounting) {
    WCHAR self[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    EXPECT_EQ(GetProcessImagePath(static_cast<DWORD>(getpid())).Str(), std::u16string(self));
    // This id lies far above those the system hands out, so opening the process fails and the path
    // is empty.
    EXPECT_TRUE(GetProcessImagePath(0x7FFFFFF0).IsEmpty());

    // At least 1, not exactly 1, since another run of the same test program may be active.
    EXPECT_GE(CountProcessesByName(self), 1);

    // Two processes of a program copied under a name of its own.
    testsupport::TempDir dir("processes");
    ASSERT_TRUE(dir.ok());
    // The process id in the name keeps parallel test runs from counting each other's children. The
    // capital C here against the lower-case search name tests the case folding.
    const std::string program = dir.path() + "/Counted-" + std::to_string(getpid());
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::u16string name = u"counted-" + U16(std::to_string(getpid()));  // any case
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The copy sleeps 30 seconds, which bounds the children's life if the test stops
            // before killing them.
            execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit keeps the child from running the rest of the
            // tests or the parent's exit handlers.
            _exit(127);
        }
        children.push_back(pid);
    }
    // Wait (bounded) until both have replaced themselves with the copy.
    for (int tries = 0; tries < 200 && CountProcessesByName(name.c_str()) < 2; ++tries) usleep(10000);
    // The loop gives up after 200 waits of 10 ms, about 2 seconds plus the counting, so a child
    // that never starts shows as a failure here rather than a hang.
    EXPECT_EQ(CountProcessesByName(name.c_str()), 2);
    for (pid_t pid : children) {
        kill(pid, SIGKILL);
        // Waiting reaps the child, so it has left the process table before the count of 0 is
        // checked.
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(CountProcessesByName(name.c_str()), 0);
    EXPECT_EQ(CountProcessesByName(u"no-such-program-name-x"), 0);
    EXPECT_EQ(CountProcessesByName(u""), 0);
}

TEST(Processes, ProcessorLoadHasOneValuePerProcessorAndATotal) {
    CDWordArray values;
    // A value already present shows that the array is resized, not appended to: the size must be n
    // + 1.
    values.Add(12345);
    int n = SampleProcessorLoad(values, 50);
    EXPECT_EQ(n, static_cast<int>(GetProcessorCount()));
    ASSERT_EQ(values.GetSize(), n + 1);
    // The elements are unsigned, so a negative reading would appear as a huge number and fail this
    // too.
    for (INT_PTR i = 0; i < values.GetSize(); ++i) EXPECT_LE(values[i], 100u);
}

// ---- memory -----------------------------------------------------------------------------------

TEST(Memory, BufferHolder) {
    HxBuffer b;
    EXPECT_EQ(b.GetData(), nullptr);
    auto* p = static_cast<BYTE*>(b.Alloc(16, TRUE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.GetSize(), 16u);
    EXPECT_EQ(std::vector<BYTE>(p, p + 16), std::vector<BYTE>(16, 0));
    // A non-zero pattern tells bytes kept by Realloc from bytes it has newly cleared.
    std::memset(p, 0xAB, 16);
    p = static_cast<BYTE*>(b.Realloc(32, TRUE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[15], 0xAB);
    EXPECT_EQ(std::vector<BYTE>(p + 16, p + 32), std::vector<BYTE>(16, 0));
    EXPECT_EQ(b.Alloc(0, TRUE), nullptr);

    auto* text = static_cast<WCHAR*>(b.SetText(u"abc"));
    ASSERT_NE(text, nullptr);
    // Three characters and the terminator, two bytes each.
    EXPECT_EQ(b.GetSize(), 8u);
    EXPECT_EQ(std::u16string(text), u"abc");
    text = static_cast<WCHAR*>(b.SetText(nullptr));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(b.GetSize(), 2u);
    EXPECT_EQ(text[0], 0);

    auto* array = static_cast<DWORD*>(b.AllocArray(10, 4));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array[9], 0u);
    EXPECT_EQ(b.AllocArray(0x10000, 0x10000), nullptr);  // does not fit 32 bits
    b.Free();
    EXPECT_EQ(b.GetData(), nullptr);
}

// Reads the length word the pool stores in the four bytes before each place it returns.
DWORD LengthWord(const void* p) {
    DWORD n;
    std::memcpy(&n, static_cast<const BYTE*>(p) - 4, 4);
    return n;
}

TEST(Memory, BlockPool) {
    // 100 is below the minimum and is raised to 16384, which the offsets below depend on.
    HxBlockPool pool(100);
    EXPECT_EQ(pool.GetBlockSize(), 16384u);
    auto* a = static_cast<BYTE*>(pool.Alloc(10));
    auto* big = static_cast<BYTE*>(pool.Alloc(8192));  // half a block or more: on its own
    // The largest request that still shares a block: 14 + 4 + 8191 = 8209 bytes, below 16384.
    auto* b = static_cast<BYTE*>(pool.AllocZero(8191));
    ASSERT_TRUE(a && big && b);
    EXPECT_EQ(b, a + 14);  // the block goes on after a's bytes and length word
    EXPECT_EQ(LengthWord(a), 10u);
    EXPECT_EQ(LengthWord(big), 8192u);
    EXPECT_EQ(LengthWord(b), 8191u);
    EXPECT_EQ(b[8190], 0);

    // 14 + 8195 used: the next 8191 bytes do not fit and take a fresh block.
    auto* c = static_cast<BYTE*>(pool.Alloc(8191));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c < a || c > b + 8191);
    auto* d = static_cast<BYTE*>(pool.Alloc(1));
    // The length word and 8191 bytes of c take 8195, so d's data starts that far after c's.
    EXPECT_EQ(d, c + 8195);

    std::memcpy(a, "0123456789", 10);
    // Both requests are within the recorded length of 10, so the place stays; asking for 4 does
    // not shorten it.
    EXPECT_EQ(pool.Grow(a, 10), a);
    EXPECT_EQ(pool.Grow(a, 4), a);
    auto* grown = static_cast<BYTE*>(pool.Grow(a, 20));
    ASSERT_NE(grown, a);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(grown), 10), "0123456789");
    EXPECT_EQ(std::vector<BYTE>(grown + 10, grown + 20), std::vector<BYTE>(10, 0));
    EXPECT_EQ(LengthWord(grown), 20u);
}

TEST(Memory, CheckedAllocation) {
    EXPECT_EQ(CheckedAlloc(65536, 65536, TRUE), nullptr);
    EXPECT_EQ(CheckedAlloc(0x40000000, 2, FALSE), nullptr);  // 2^31 needs 32 bits
    auto* p = static_cast<DWORD*>(CheckedAlloc(1000, 4, TRUE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[999], 0u);
    std::free(p);
    // 0x1000 x 0x1000 is 16 MiB, within the limit, and takes the path without zero-filling.
    void* q = CheckedAlloc(0x1000, 0x1000, FALSE);
    EXPECT_NE(q, nullptr);
    std::free(q);
}

TEST(Memory, GlobalHandles) {
    EXPECT_FALSE(IsValidGlobal(nullptr));
    EXPECT_FALSE(IsValidGlobal(reinterpret_cast<HGLOBAL>(0x12345)));
    // A zero-byte request may give no handle at all, hence the guard; if it gives one, its size of
    // 0 makes it invalid.
    HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (empty) {
        EXPECT_FALSE(IsValidGlobal(empty));
        GlobalFree(empty);
    }
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 6);
    ASSERT_TRUE(IsValidGlobal(h));
    // Six bytes take in the terminator, which lets the copy be compared as a C string below.
    std::memcpy(GlobalLock(h), "bytes", 6);
    GlobalUnlock(h);
    HGLOBAL copy = CopyGlobal(h);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, h);
    EXPECT_EQ(GlobalSize(copy), 6u);
    EXPECT_STREQ(static_cast<const char*>(GlobalLock(copy)), "bytes");
    GlobalLock(copy);  // locked twice now
    FreeGlobal(copy);
    // Only the handle's value is used here, to ask whether the system still knows it.
    EXPECT_EQ(GlobalFlags(copy), GMEM_INVALID_HANDLE);
    EXPECT_EQ(CopyGlobal(nullptr), nullptr);

    // The block is freed while locked, through its address alone; the handle must then be unknown.
    void* address = GlobalLock(h);
    FreeGlobalPtr(address);
    EXPECT_FALSE(IsValidGlobal(h));

    EXPECT_FALSE(IsValidReadPtr(nullptr));
    EXPECT_TRUE(IsValidReadPtr(&h));
    EXPECT_FALSE(IsValidWritePtr(nullptr));
    EXPECT_TRUE(IsValidWritePtr(&h));
}

}  // namespace
