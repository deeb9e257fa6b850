/*
 * Exercises HxApiLoader before Load, after it and after FreeAll, together with the process-wide
 * DPI and font routines. System functions are swapped through FakeExport, whose destructor puts
 * the earlier address back at the end of the scope. VarDecTable is filled during Load, so fakes
 * for decimal entries must be installed first, while GetTickCount64 is looked up at the call and
 * notices a later fake. DPI values, font, system information and stat path are shared by the whole
 * process, so the fixture resets them after each test.
 */
#include "util/sys/apiloader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/winerror.h"
#include "platform/winproc.h"
#include "platform/wintime.h"
#include "tests/support/tempdir.h"
#include "util/sys/sysinfo.h"

namespace {

// Puts a fake in place of a system export for the life of the object and
// brings back whatever was there before.
class FakeExport {
public:
    // The old address has to be read before SetSystemExport replaces it; a module that does not
    // load leaves null to restore. Both name pointers are kept without copying, so pass literals
    // or strings that outlive the object.
    FakeExport(const char16_t* module, const char* name, FARPROC fake) : m_module(module), m_name(name) {
        HMODULE h = LoadLibraryW(module);
        m_previous = h ? GetProcAddress(h, name) : nullptr;
        if (h) FreeLibrary(h);
        SetSystemExport(module, name, fake);
    }
    ~FakeExport() { SetSystemExport(m_module, m_name, m_previous); }

private:
    const char16_t* m_module;
    const char* m_name;
    FARPROC m_previous;
};

// The DPI and font values back to their start after each test.
class ApiLoaderTest : public ::testing::Test {
protected:
    void TearDown() override {
        DpiAwareness = 0;
        ScreenDpi = CurrentDpi = 96;
        SetUiFont(u"", 0);
        HxSystemInfo = HxSystemInfoRecord{};
        SetProcStatPathForTest("");
    }
};

TEST_F(ApiLoaderTest, WithoutLoadEveryWrapperGivesItsFirstFallback) {
    HxApiLoader api;
    DECIMAL d{};
    d.Lo64 = 0x1234;
    EXPECT_EQ(api.VarDecFromR8(2.5, &d), 1);
    EXPECT_EQ(d.Lo64, 0x1234u);  // untouched
    EXPECT_EQ(api.GetTickCount64(), 0u);
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EXPECT_EQ(api.TryEnterCriticalSection(&cs), -1);
    DeleteCriticalSection(&cs);
    void* item = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(api.SHCreateItemFromParsingName(u"x", nullptr, IID{}, &item), 1);
    // 7 is neither TRUE nor FALSE, so a wrapper that wrote either would be noticed.
    BOOL wow = 7;
    EXPECT_EQ(api.IsWow64Process(nullptr, &wow), 0);
    EXPECT_EQ(wow, 7);
    EXPECT_EQ(api.GetSystemTimes(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(api.ImmGetContext(nullptr), nullptr);
    EXPECT_EQ(api.DwmIsCompositionEnabled(), 0);
    // The 0 does not mean success here: DpiAwareness stays 0 although 2 was requested.
    EXPECT_EQ(api.SetProcessDpiAwareness(2), 0);
    EXPECT_EQ(DpiAwareness, 0);
    api.FreeAll();
    api.FreeAll();  // twice is harmless
}

TEST_F(ApiLoaderTest, CompanionLibraryMissingGivesMinusOneEveryTime) {
    HxApiLoader api;
    EXPECT_EQ(api.LaunchUri(1, 2), -1);
    EXPECT_EQ(api.LaunchUri(1, 2), -1);
}

TEST_F(ApiLoaderTest, ActivationWithoutIdCreatesNothing) {
    HxApiLoader api;
    DWORD pid = 5;
    // The literal is E_NOTIMPL; it is unsigned while HRESULT is signed, hence the cast.
    EXPECT_EQ(api.ActivateApplication(u"", &pid), static_cast<HRESULT>(0x80004001u));
    EXPECT_EQ(api.ActivateApplication(nullptr, &pid), static_cast<HRESULT>(0x80004001u));
    EXPECT_EQ(pid, 5u);
    // No activation manager is registered here: the creation's error comes back.
    EXPECT_TRUE(FAILED(api.ActivateApplication(u"Maker.App!Main", &pid)));
    EXPECT_EQ(pid, 5u);
}

TEST_F(ApiLoaderTest, LoadedKernelFunctionsAndTheTickCountFallback) {
    HxApiLoader api;
    api.Load();
    // Two direct readings bracket the wrapper's value, since the count does not run backwards.
    ULONGLONG before = ::GetTickCount64();
    ULONGLONG got = api.GetTickCount64();
    EXPECT_GE(got, before);
    EXPECT_LE(got, ::GetTickCount64());
    {
        // A system without GetTickCount64: the 32-bit count, widened.
        FakeExport missing(u"kernel32", "GetTickCount64", nullptr);
        DWORD low = ::GetTickCount();
        ULONGLONG fallback = api.GetTickCount64();
        EXPECT_GE(fallback, low);
        // A widened 32-bit count has its upper half zero; a sign-extended one would exceed this
        // bound.
        EXPECT_LE(fallback, 0xFFFFFFFFull);
    }
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EXPECT_EQ(api.TryEnterCriticalSection(&cs), 1);
    int fromOther = -2;
    // The attempt needs another thread because a critical section lets its owner enter again,
    // which would give 1. join also guarantees that fromOther is written before it is read; -2 is
    // none of the wrapper's three results.
    std::thread([&] { fromOther = api.TryEnterCriticalSection(&cs); }).join();
    EXPECT_EQ(fromOther, 0);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
    api.FreeAll();
    // With no module held the answer is 0, not the 32-bit count, which serves when kernel32 is
    // loaded but lacks the function.
    EXPECT_EQ(api.GetTickCount64(), 0u);
}

TEST_F(ApiLoaderTest, SystemTimesSinceTheBaseline) {
    testsupport::TempDir dir("apiloader");
    ASSERT_TRUE(dir.ok());
    const std::string stat = dir.path() + "/stat";
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // text is complete before anyone reads it. The cpu0 counts never change, so reading that line
    // instead of the total would give differences of zero.
    auto write = [&](const char* line) { std::ofstream(stat) << line << "\ncpu0 1 1 1 1 1 1 1 0 0 0\n"; };
    write("cpu  100 20 30 400 50 6 4 0 0 0");
    SetProcStatPathForTest(stat);
    HxApiLoader api;
    api.Load();
    api.SaveSystemTimes();
    write("cpu  110 20 35 480 60 6 4 0 0 0");
    ULONGLONG idle = 0, kernel = 0, user = 0;
    ASSERT_TRUE(api.GetSystemTimesSince(&idle, &kernel, &user));
    // System times count units of 100 ns, ten million to the second; at 100 clock ticks per second
    // one tick is 100000 units.
    const ULONGLONG tick = 10000000ull / static_cast<ULONGLONG>(sysconf(_SC_CLK_TCK));
    // Idle grows from 400 to 480 and iowait from 50 to 60, giving 90; system grows by 5 and user
    // by 10, the other columns staying put.
    EXPECT_EQ(idle, 90 * tick);            // idle + iowait
    EXPECT_EQ(kernel, (5 + 90) * tick);    // system and the idle time within it
    EXPECT_EQ(user, 10 * tick);
}

// ---- decimal entry points: the arguments they pass on -----------------------------------

int g_byteSeen = -1;
HRESULT FakeFromUI1(BYTE value, DECIMAL* out) {
    g_byteSeen = value;
    out->Lo64 = value;
    return 0;
}
int g_shortSeen = -1;
HRESULT FakeFromI2(SHORT value, DECIMAL*) {
    // Going through USHORT keeps a negative short from being recorded as a negative int, so -1
    // still means not called.
    g_shortSeen = static_cast<USHORT>(value);
    return 0;
}
HRESULT FakeCmpR8(DECIMAL* left, double right) { return left->Lo64 < right ? 0 : 2; }

TEST_F(ApiLoaderTest, DecimalEntriesPassTheirNarrowedArguments) {
    FakeExport ui1(u"oleaut32", "VarDecFromUI1", ToFarProc(&FakeFromUI1));
    FakeExport i2(u"oleaut32", "VarDecFromI2", ToFarProc(&FakeFromI2));
    FakeExport cmp(u"oleaut32", "VarDecCmpR8", ToFarProc(&FakeCmpR8));
    HxApiLoader api;
    api.Load();
    DECIMAL d{};
    // Narrowing keeps the low bits: 0x1FF reaches the byte entry as 0xFF, and 0x12345 reaches the
    // short entry as 0x2345.
    EXPECT_EQ(api.VarDecFromUI1(0x1FF, &d), 0);
    EXPECT_EQ(g_byteSeen, 0xFF);
    EXPECT_EQ(d.Lo64, 0xFFu);
    EXPECT_EQ(api.VarDecFromI2(0x12345, &d), 0);
    EXPECT_EQ(g_shortSeen, 0x2345);
    // d still holds 255, as FakeFromI2 leaves its output alone: 255 is below 1000, giving 0, but
    // not below 1, giving 2.
    EXPECT_EQ(api.VarDecCmpR8(&d, 1000.0), 0);
    EXPECT_EQ(api.VarDecCmpR8(&d, 1.0), 2);
    api.FreeAll();
    EXPECT_EQ(VarDecTable[VARDEC_FROM_UI1], nullptr);
    // The fake export is still installed here, yet the wrapper answers 1 because it depends on the
    // cleared table.
    EXPECT_EQ(api.VarDecFromUI1(1, &d), 1);
}

// ---- DPI awareness through fake entry points ----------------------------------------------

int g_contextCalls = 0, g_awarenessValue = -1, g_awareCalls = 0;
BOOL g_contextResult = FALSE;
HRESULT g_awarenessResult = 0;
BOOL FakeSetContext(HANDLE context) {
    ++g_contextCalls;
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(context), -4);
    return g_contextResult;
}
HRESULT FakeSetAwareness(int value) {
    g_awarenessValue = value;
    return g_awarenessResult;
}
BOOL FakeSetAware() {
    ++g_awareCalls;
    return TRUE;
}

TEST_F(ApiLoaderTest, SetProcessDpiAwarenessTriesTheContextThenFallsBack) {
    FakeExport context(u"user32", "SetProcessDpiAwarenessContext", ToFarProc(&FakeSetContext));
    FakeExport awareness(u"shcore", "SetProcessDpiAwareness", ToFarProc(&FakeSetAwareness));
    FakeExport aware(u"user32", "SetProcessDPIAware", ToFarProc(&FakeSetAware));
    HxApiLoader api;
    api.Load();
    // A value other than 96 makes the reset to the screen's DPI visible.
    CurrentDpi = 120;

    g_contextResult = TRUE;
    EXPECT_EQ(api.SetProcessDpiAwareness(3), TRUE);
    EXPECT_EQ(DpiAwareness, 3);
    EXPECT_EQ(CurrentDpi, 96);  // the screen's value
    // Still -1: once the context call succeeds, shcore is not asked.
    EXPECT_EQ(g_awarenessValue, -1);

    // The context is refused: awareness 2 through shcore.
    g_contextResult = FALSE;
    EXPECT_EQ(api.SetProcessDpiAwareness(3), 0);
    EXPECT_EQ(g_awarenessValue, 2);
    EXPECT_EQ(DpiAwareness, 2);
    EXPECT_EQ(g_awareCalls, 0);

    // shcore refuses: the old call stands in, and its HRESULT comes back.
    g_awarenessResult = E_ACCESSDENIED;
    // A failure code does not mean that nothing changed: DpiAwareness still moves from 2 to 1.
    EXPECT_EQ(api.SetProcessDpiAwareness(1), E_ACCESSDENIED);
    EXPECT_EQ(g_awareCalls, 1);
    EXPECT_EQ(DpiAwareness, 1);  // set by the fallback
    // The fakes' globals outlive the test and the fixture does not reset them.
    g_awarenessResult = 0;
}

// ---- DPI values and the interface font ------------------------------------------------------

TEST_F(ApiLoaderTest, ScalingFollowsTheCurrentDpi) {
    EXPECT_DOUBLE_EQ(GetDpiRatio(), 1.0);
    EXPECT_EQ(ScaleByDpi(10), 10);
    SetCurrentDpi(144);
    EXPECT_EQ(GetCurrentDpi(), 144);
    EXPECT_EQ(GetScreenDpi(), 96);
    EXPECT_EQ(ScaleByDpi(10), 15);
    EXPECT_EQ(ScaleByDpi(3), 5);  // 4.5 rounds up
    EXPECT_DOUBLE_EQ(ScaleByDpiReal(3.0), 4.5);
    EXPECT_DOUBLE_EQ(GetDpiRatio(), 1.5);
    SIZE s = ScaleSizeByDpi(10, 20);
    EXPECT_EQ(s.cx, 15);
    EXPECT_EQ(s.cy, 30);
    POINT p{-3, 3};
    // -3 * 144 / 96 is -4.5; cutting, or adding a half and rounding down, would give -4 instead of
    // -5.
    ScalePointByDpi(&p);
    EXPECT_EQ(p.x, -5);  // half away from zero
    EXPECT_EQ(p.y, 5);
    // A zero DPI yields the neutral ratio 1.0, not 0, which would collapse everything scaled by
    // it.
    CurrentDpi = 0;
    EXPECT_DOUBLE_EQ(GetDpiRatio(), 1.0);
}

TEST_F(ApiLoaderTest, InterfaceFontFaceAndSize) {
    LOGFONTW stock{};
    // GetObjectW returns the bytes copied: five 4-byte fields, eight single bytes and 32 two-byte
    // characters make 92. That leaves no padding, so memcmp can compare whole structures.
    ASSERT_EQ(GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(stock), &stock), 92);
    LOGFONTW f{};
    GetUiFont(&f);
    EXPECT_EQ(std::memcmp(&f, &stock, sizeof(f)), 0);  // nothing set, an older system

    HxSystemInfo.is10OrLater = true;
    NONCLIENTMETRICSW m{};
    // SystemParametersInfoW requires cbSize to be set before the call.
    m.cbSize = sizeof(m);
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(m), &m, 0));
    GetUiFont(&f);
    EXPECT_EQ(std::memcmp(&f, &m.lfMessageFont, sizeof(f)), 0);

    const std::u16string longFace(40, u'F');
    SetUiFont(longFace.c_str(), 9);
    EXPECT_EQ(std::u16string(UiFontFace), longFace);
    // A planted width shows that GetUiFont overwrites what the caller's structure held.
    f.lfWidth = 5;
    GetUiFont(&f);
    // UiFontFace keeps all 40 characters, but lfFaceName has room for 31 and the terminator.
    EXPECT_EQ(std::u16string(f.lfFaceName), std::u16string(31, u'F'));
    // 9 points at 96 DPI are 9 * 96 / 72 = 12 pixels; the minus sign asks for character height
    // rather than cell height.
    EXPECT_EQ(f.lfHeight, -12);
    EXPECT_EQ(f.lfWidth, 0);
    SetCurrentDpi(144);
    GetUiFont(&f);
    EXPECT_EQ(f.lfHeight, -18);  // ScaleByDpi(9) = 14, 14 * 96 / 72 cut to 18
    SetUiFont(std::u16string(200, u'x').c_str(), 0);
    // The 128-element array keeps its last place for the terminator, so 200 characters are cut to
    // 127.
    EXPECT_EQ(std::u16string(UiFontFace).size(), 127u);
}

}  // namespace
