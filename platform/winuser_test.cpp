/*
 * Exercises the screenless window layer through its public calls, from class registration and
 * geometry to queues, timers, text measuring and the CWnd objects built on top. Windows made by
 * Make share one procedure, which appends what it receives to g_seen, so a test can compare the
 * exact messages and their order. That list is global and keeps growing, so a test clears it right
 * before the step it wants to observe. Tests also destroy the windows they make, because focus,
 * window order and queued messages outlive a single test body.
 */
#include "platform/winuser.h"
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/afxwnd.h"
#include "platform/lasterror.h"
#include "platform/procid.h"
#include "platform/winerror.h"
#include "platform/wintime.h"

namespace {

// Records the messages of the windows of its class, in order.
std::vector<std::pair<HWND, UINT>> g_seen;
// Leaves the three text messages out of g_seen, so reading or setting a title does not disturb an
// expected sequence. WM_USER + 1 answers with wParam + lParam, which lets a test prove that a
// result travels back through SendMessageW. Everything else must reach DefWindowProcW, which
// stores the window's text.
LRESULT CALLBACK_Recording(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_GETTEXT && msg != WM_GETTEXTLENGTH && msg != WM_SETTEXT) g_seen.emplace_back(h, msg);
    if (msg == WM_USER + 1) return static_cast<LRESULT>(wParam + lParam);
    return DefWindowProcW(h, msg, wParam, lParam);
}

// Registers on the first call only, through the initializer of a static: a second RegisterClassW
// of the same name would return 0. The stored result is checked again on later calls, so a failed
// registration shows up in the tests that depend on it.
LPCWSTR RecordingClass() {
    static bool registered = [] {
        WNDCLASSW cls{};
        cls.lpfnWndProc = &CALLBACK_Recording;
        cls.lpszClassName = u"Recording";
        return RegisterClassW(&cls) != 0;
    }();
    EXPECT_TRUE(registered);
    return u"Recording";
}

// The fixed rectangle is what the geometry tests calculate with: a top-level window spans (10, 20)
// to (210, 120), while a child starts at (10, 20) within its parent's client area. The id travels
// in the menu parameter, which is a child's control id.
HWND Make(DWORD style, HWND parent, const char16_t* title = u"", int id = 0) {
    return CreateWindowExW(0, RecordingClass(), title, style, 10, 20, 200, 100, parent,
                           reinterpret_cast<HMENU>(static_cast<std::intptr_t>(id)), nullptr, nullptr);
}

TEST(Windows, ClassesAndCreation) {
    RecordingClass();
    WNDCLASSW cls{};
    cls.lpfnWndProc = &CALLBACK_Recording;
    // Differs from the registered name only in case, and still counts as the same class.
    cls.lpszClassName = u"RECORDING";
    EXPECT_EQ(RegisterClassW(&cls), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    EXPECT_EQ(Make(WS_CHILD, nullptr), nullptr);  // a child needs a parent
    EXPECT_EQ(GetLastError(), ERROR_TLW_WITH_WSCHILD);

    // Drops whatever earlier tests recorded, since the whole list is compared below.
    g_seen.clear();
    HWND top = Make(WS_POPUP | WS_CAPTION, nullptr, u"Top");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(g_seen, (std::vector<std::pair<HWND, UINT>>{{top, WM_NCCREATE}, {top, WM_CREATE}}));
    EXPECT_TRUE(IsWindow(top));
    EXPECT_FALSE(IsWindowVisible(top));
    WCHAR text[16] = {};
    EXPECT_EQ(GetWindowTextW(top, text, 16), 3);
    EXPECT_EQ(std::u16string(text), u"Top");
    // The room of 3 includes the terminating null, so only two characters fit.
    EXPECT_EQ(GetWindowTextW(top, text, 3), 2);  // cut to the room
    EXPECT_EQ(std::u16string(text), u"To");
    ASSERT_TRUE(SetWindowTextW(top, u"Renamed"));
    EXPECT_EQ(GetWindowTextLengthW(top), 7);
    EXPECT_EQ(FindWindowW(u"recording", u"RENAMED"), top);
    EXPECT_EQ(SendMessageW(top, WM_USER + 1, 2, 3), 5);
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(top, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
    DestroyWindow(top);
}

TEST(Windows, GeometryOfFramesAndChildren) {
    HWND top = Make(WS_POPUP | WS_CAPTION, nullptr);
    HWND child = Make(WS_CHILD | WS_VISIBLE, top, u"", 7);
    ASSERT_TRUE(top && child);
    RECT r;
    ASSERT_TRUE(GetClientRect(top, &r));
    // The client area loses a frame on both sides, but the caption only once, at the top.
    EXPECT_EQ(r.right, 200 - 2 * GetSystemMetrics(SM_CXDLGFRAME));
    EXPECT_EQ(r.bottom, 100 - 2 * GetSystemMetrics(SM_CYDLGFRAME) - GetSystemMetrics(SM_CYCAPTION));
    // A child's position is within the parent's client area.
    ASSERT_TRUE(GetWindowRect(child, &r));
    // Parent's left edge 10, its frame 3, then the child's own x of 10. Vertically the 23 covers
    // the frame and the caption above the client area.
    EXPECT_EQ(r.left, 10 + 3 + 10);
    EXPECT_EQ(r.top, 20 + 23 + 20);
    // Only the parent moves; the child's screen rectangle has to follow, to 100 + 3 + 10 = 113.
    MoveWindow(top, 100, 100, 200, 100, FALSE);
    GetWindowRect(child, &r);
    EXPECT_EQ(r.left, 100 + 3 + 10);
    POINT p{0, 0};
    ClientToScreen(child, &p);
    EXPECT_EQ(p.x, 113);
    // The child has no frame, so its client origin is its own left edge at 113. The parent's
    // client area starts at 103, which gives back the child's x of 10.
    ScreenToClient(top, &p);
    EXPECT_EQ(p.x, 10);
    EXPECT_TRUE(IsChild(top, child));
    EXPECT_EQ(GetParent(child), top);
    // Visible only when the parent is.
    EXPECT_FALSE(IsWindowVisible(child));
    ShowWindow(top, SW_SHOWNA);
    EXPECT_TRUE(IsWindowVisible(child));
    // SWP_NOMOVE makes the zero position count for nothing, so only the size changes and the left
    // edge stays at 113.
    SetWindowPos(child, nullptr, 0, 0, 50, 60, SWP_NOMOVE | SWP_NOZORDER);
    GetWindowRect(child, &r);
    EXPECT_EQ(r.right - r.left, 50);
    EXPECT_EQ(r.left, 113);
    DestroyWindow(top);
}

TEST(Windows, DestroyTakesChildrenAndOwnedPopups) {
    HWND top = Make(WS_POPUP, nullptr);
    HWND child = Make(WS_CHILD, top);
    HWND popup = Make(WS_POPUP, child);  // owned by the top-level window above the child
    ASSERT_TRUE(top && child && popup);
    EXPECT_EQ(GetWindow(popup, GW_OWNER), top);
    g_seen.clear();
    ASSERT_TRUE(DestroyWindow(top));
    EXPECT_FALSE(IsWindow(top) || IsWindow(child) || IsWindow(popup));
    std::vector<std::pair<HWND, UINT>> destroys, ncdestroys;
    // Whatever is not WM_DESTROY lands in the second list, so its size of 3 also shows that no
    // other message was recorded during the destruction.
    for (auto& m : g_seen) (m.second == WM_DESTROY ? destroys : ncdestroys).push_back(m);
    EXPECT_EQ(destroys.front().first, top);        // from the top down
    EXPECT_EQ(ncdestroys.back().first, top);       // and back up
    EXPECT_EQ(destroys.size(), 3u);
    EXPECT_EQ(ncdestroys.size(), 3u);
    EXPECT_FALSE(DestroyWindow(top));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // The procedure would have answered 2; the 0 shows that a dead handle no longer reaches it.
    EXPECT_EQ(SendMessageW(top, WM_USER + 1, 1, 1), 0);
}

TEST(Windows, StyleEnableFocusAndEnumeration) {
    HWND a = Make(WS_POPUP, nullptr, u"first");
    HWND b = Make(WS_POPUP, nullptr, u"second");
    // The result is the earlier disabled state, not success: FALSE here because the window was
    // enabled, TRUE on the next call because this one disabled it.
    EXPECT_FALSE(EnableWindow(a, FALSE));
    EXPECT_FALSE(IsWindowEnabled(a));
    EXPECT_TRUE(EnableWindow(a, TRUE));
    EXPECT_EQ(GetWindowLongW(a, GWL_STYLE) & WS_DISABLED, 0);
    SetWindowLongW(a, GWL_EXSTYLE, WS_EX_TOPMOST);
    EXPECT_EQ(GetWindowLongW(a, GWL_EXSTYLE), static_cast<LONG>(WS_EX_TOPMOST));
    // Adds its one bit to the extended style and must keep WS_EX_TOPMOST, set just before.
    DragAcceptFiles(a, TRUE);
    EXPECT_EQ(GetWindowLongW(a, GWL_EXSTYLE), static_cast<LONG>(WS_EX_TOPMOST | WS_EX_ACCEPTFILES));

    // SetFocus returns the previous focus window, so null here relies on no earlier test leaving
    // the focus behind on this thread.
    EXPECT_EQ(SetFocus(a), nullptr);
    EXPECT_EQ(SetFocus(b), a);
    EXPECT_EQ(GetFocus(), b);
    // Starts as a non-null dummy, so the null below can only come from GetFocus on the other
    // thread.
    HWND other = reinterpret_cast<HWND>(1);
    std::thread([&] { other = GetFocus(); }).join();
    EXPECT_EQ(other, nullptr);  // focus is per thread

    std::vector<HWND> order;
    // The lambda captures nothing, as it must to convert to WNDENUMPROC; the vector is passed
    // through the LPARAM instead. Returning TRUE keeps the enumeration going.
    EnumWindows([](HWND h, LPARAM l) {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&order));
    // Other top-level windows may exist in the process, so only the two newest places are checked.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], b);  // newest first
    EXPECT_EQ(order[1], a);
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    DestroyWindow(a);
    DestroyWindow(b);
    EXPECT_EQ(GetFocus(), nullptr);
}

TEST(Controls, ListsFindAndProgressBars) {
    HWND list = CreateWindowExW(0, u"ListBox", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    for (const char16_t* s : {u"apple", u"Banana", u"banana split", u"cherry"})
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 4);
    // A start of -1 searches from index 0. The exact search finds "Banana" at 1 whatever the case,
    // while the prefix search after index 1 accepts "banana split" at 2.
    EXPECT_EQ(SendMessageW(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"BANANA")), 1);
    EXPECT_EQ(SendMessageW(list, LB_FINDSTRING, 1, reinterpret_cast<LPARAM>(u"banana")), 2);
    EXPECT_EQ(SendMessageW(list, LB_FINDSTRING, 2, reinterpret_cast<LPARAM>(u"banana")), 1);  // wraps
    EXPECT_EQ(SendMessageW(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"kiwi")), LB_ERR);
    EXPECT_EQ(SendMessageW(list, LB_GETTEXTLEN, 3, 0), 6);
    // Four items have the indices 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(SendMessageW(list, LB_GETTEXTLEN, 4, 0), LB_ERR);
    WCHAR item[16] = {};
    EXPECT_EQ(SendMessageW(list, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(item)), 5);
    EXPECT_EQ(std::u16string(item), u"apple");
    // Returns the number of items left, 4 - 1 = 3.
    EXPECT_EQ(SendMessageW(list, LB_DELETESTRING, 0, 0), 3);
    DestroyWindow(list);

    HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 150, 0), 0);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 100);  // held within the range
    // Narrowing the range also pulls the position in: 100 becomes the new upper limit, 20.
    SendMessageW(bar, PBM_SETRANGE32, 10, 20);
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, TRUE, 0), 10);
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 20);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 20);
    EXPECT_EQ(SendMessageW(bar, PBM_SETSTEP, 4, 0), 10);
    SendMessageW(bar, PBM_SETPOS, 12, 0);
    // Returns the position before the step; the bar then stands at 12 + 4 = 16.
    EXPECT_EQ(SendMessageW(bar, PBM_STEPIT, 0, 0), 12);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 16);
    DestroyWindow(bar);
}

TEST(Controls, ButtonClickNotifiesTheParent) {
    HWND top = Make(WS_POPUP, nullptr);
    HWND button = CreateWindowExW(0, u"BUTTON", u"OK", WS_CHILD, 0, 0, 5, 5, top,
                                  reinterpret_cast<HMENU>(static_cast<std::intptr_t>(42)), nullptr, nullptr);
    g_seen.clear();
    // The button has a built-in class and records nothing itself, so the single entry is the
    // WM_COMMAND its parent receives.
    SendMessageW(button, BM_CLICK, 0, 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0], (std::pair<HWND, UINT>{top, WM_COMMAND}));
    EnableWindow(button, FALSE);
    g_seen.clear();
    SendMessageW(button, BM_CLICK, 0, 0);
    EXPECT_TRUE(g_seen.empty());  // a disabled button does nothing
    DestroyWindow(top);
}

TEST(Messages, QueueFiltersQuitAndOtherThreads) {
    HWND a = Make(WS_POPUP, nullptr);
    HWND b = Make(WS_POPUP, nullptr);
    // The calls below take these three out of order. The peek for b leaves its message queued, the
    // range filter then removes only WM_USER + 7, and the unfiltered reads deliver WM_USER + 5,
    // WM_USER + 6 and finally the quit.
    PostMessageW(a, WM_USER + 5, 1, 0);
    PostMessageW(b, WM_USER + 6, 2, 0);
    PostMessageW(nullptr, WM_USER + 7, 3, 0);
    MSG m{};
    ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_USER + 6u);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_USER + 7, WM_USER + 7, PM_REMOVE));
    EXPECT_EQ(m.wParam, 3u);
    PostQuitMessage(9);
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);  // posted messages come before the quit
    EXPECT_EQ(m.message, WM_USER + 5u);
    g_seen.clear();
    DispatchMessageW(&m);
    EXPECT_EQ(g_seen, (std::vector<std::pair<HWND, UINT>>{{a, WM_USER + 5}}));
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.wParam, 9u);
    // The quit request is used up by the GetMessageW that returned FALSE; it does not come a
    // second time.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

    // Messages for a window go to the thread that made it.
    std::thread([&] { PostMessageW(a, WM_USER + 8, 0, 0); }).join();
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 8u);
    // A destroyed window's messages go with it.
    PostMessageW(b, WM_USER + 9, 0, 0);
    DestroyWindow(b);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(a);
}

TEST(Messages, TimersArriveAsTimerMessages) {
    HWND a = Make(WS_POPUP, nullptr);
    EXPECT_EQ(SetTimer(a, 5, 20, nullptr), 5u);
    MSG m{};
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);  // waits for the timer
    EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(m.hwnd, a);
    EXPECT_EQ(m.wParam, 5u);
    ASSERT_TRUE(KillTimer(a, 5));
    EXPECT_FALSE(KillTimer(a, 5));
    // Longer than the 20 ms period, so a timer still alive would be due by now.
    Sleep(30);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

    static int calls = 0;
    // Without a window the id passed in is not kept, so the returned one must be used to stop the
    // timer. The callback runs in DispatchMessageW, not while waiting.
    UINT_PTR id = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { ++calls; });
    EXPECT_NE(id, 0u);
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    DispatchMessageW(&m);
    EXPECT_EQ(calls, 1);
    KillTimer(nullptr, id);
    DestroyWindow(a);
}

TEST(Drawing, TextMeasuresAndFonts) {
    HDC dc = GetDC(nullptr);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);
    RECT r{5, 5, 0, 0};
    // Three lines of 12 make 36. The widest line, "MMMM", sets the width to 4 * 6 = 24, and both
    // extents are added to the rectangle's left and top of 5.
    EXPECT_EQ(DrawTextW(dc, u"MM\nMMMM\nM", -1, &r, DT_CALCRECT), 36);
    EXPECT_EQ(r.right, 5 + 4 * 6);  // the default font: 12 high, 6 wide
    EXPECT_EQ(r.bottom, 5 + 36);
    LOGFONTW big{};
    big.lfHeight = -20;
    HFONT font = CreateFontIndirectW(&big);
    HGDIOBJ old = SelectObject(dc, font);
    EXPECT_EQ(old, GetStockObject(DEFAULT_GUI_FONT));
    SIZE s{};
    ASSERT_TRUE(GetTextExtentPoint32W(dc, u"ab処理", 4, &s));
    // At a height of 20, "a" and "b" take 10 each and the two Japanese characters 20 each, 60 in
    // all.
    EXPECT_EQ(s.cx, 10 + 10 + 20 + 20);
    EXPECT_EQ(s.cy, 20);
    // A font should not be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(dc, old);
    EXPECT_TRUE(DeleteObject(font));
    EXPECT_FALSE(DeleteObject(font));
    LOGFONTW got{};
    // The result is the number of bytes stored, the size of a LOGFONTW.
    EXPECT_EQ(GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(got), &got), 92);
    EXPECT_EQ(got.lfHeight, -12);
    EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 0);  // released

    NONCLIENTMETRICSW m{};
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 0, &m, 0));  // size not set
    m.cbSize = sizeof(m);
    EXPECT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 0, &m, 0));
    EXPECT_EQ(m.lfMessageFont.lfHeight, -12);
    EXPECT_NE(LoadCursorW(nullptr, IDC_APPSTARTING), nullptr);
}

TEST(Drawing, UpdateSendsEraseAndPaintToVisibleWindows) {
    HWND a = Make(WS_POPUP, nullptr);
    g_seen.clear();
    RedrawWindow(a, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    EXPECT_TRUE(g_seen.empty());  // hidden
    ShowWindow(a, SW_SHOWNA);
    // Showing the window sends nothing that g_seen records; the update then delivers the erase
    // before the paint.
    UpdateWindow(a);
    EXPECT_EQ(g_seen, (std::vector<std::pair<HWND, UINT>>{{a, WM_ERASEBKGND}, {a, WM_PAINT}}));
    g_seen.clear();
    UpdateWindow(a);
    EXPECT_TRUE(g_seen.empty());  // nothing left to update
    DestroyWindow(a);
}

TEST(Language, UserLanguageIsTheUserDefaultLocales) {
    // LANG and LC_* do not count: the locale calls and the language must agree.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    unsetenv("ZELSV_LOCALE");
    // Without ZELSV_LOCALE the answer is 0x0411, even though LC_ALL names a German locale.
    EXPECT_EQ(GetUserDefaultLangID(), 0x0411);
    setenv("ZELSV_LOCALE", "0x0409", 1);
    EXPECT_EQ(GetUserDefaultLangID(), 0x0409);
    // The language id is the low 16 bits of the locale id.
    EXPECT_EQ(GetUserDefaultLangID(), GetUserDefaultLCID() & 0xFFFF);
    unsetenv("ZELSV_LOCALE");
    unsetenv("LC_ALL");
}

// ---- framework windows -------------------------------------------------------------------

class Counting : public CWnd {
public:
    int creates = 0, commands = 0;
    // Points to a flag outside the object, because the object itself cannot be asked once it has
    // been deleted.
    bool* gone = nullptr;
    ~Counting() override {
        if (gone) *gone = true;
    }

protected:
    // Counts first and then always passes the message on, so counting does not change how the
    // window behaves.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_CREATE) ++creates;
        if (message == WM_COMMAND) ++commands;
        return CWnd::WindowProc(message, wParam, lParam);
    }
    // Ties the object's life to its window: it must come from new, and nobody may touch it after
    // the window is destroyed.
    void PostNcDestroy() override { delete this; }
};

TEST(Framework, WindowsReachTheirObjectsAndDeleteThemselves) {
    bool gone = false;
    auto* w = new Counting;
    w->gone = &gone;
    ASSERT_TRUE(w->CreateEx(0, AfxRegisterWndClass(CS_DBLCLKS), u"frame", WS_POPUP, 0, 0, 100, 50, nullptr, nullptr));
    EXPECT_EQ(w->creates, 1);
    EXPECT_EQ(CWnd::FromHandlePermanent(w->m_hWnd), w);
    // Lives on the stack, unlike its parent, so it outlasts its window and can be inspected after
    // the destruction.
    CButton button;
    ASSERT_TRUE(button.Create(u"go", WS_CHILD, RECT{0, 0, 10, 10}, w, 3));
    EXPECT_EQ(CWnd::FromHandlePermanent(button.m_hWnd), &button);
    // The click comes back to the parent object as WM_COMMAND, which raises commands to 1.
    button.SendMessage(BM_CLICK);  // the subclassed control still works
    EXPECT_EQ(w->commands, 1);
    EXPECT_EQ(button.GetParent(), w);
    EXPECT_EQ(button.GetWindowText().Str(), u"go");
    // Copied beforehand, because destroying the window deletes w and its m_hWnd with it.
    HWND h = w->m_hWnd;
    DestroyWindow(h);
    EXPECT_TRUE(gone);
    EXPECT_EQ(button.m_hWnd, nullptr);  // detached when its window went
    EXPECT_EQ(CWnd::FromHandlePermanent(h), nullptr);
}

}  // namespace
