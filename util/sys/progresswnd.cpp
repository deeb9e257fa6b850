/*
 * Builds and drives the small progress popup. Create makes the controls with placeholder sizes,
 * LayoutControls measures the font and gives them their real places, and only then is the window
 * positioned and shown. The owning routine reports through SetPos, Step and SetText and calls
 * ProcessMessages between pieces of work; a cancel request just sets `cancelled`, which the
 * routine has to look at itself. Destruction runs through DestroyWindow, which saves the position
 * and enables the disabled window again, and ends in PostNcDestroy, where an object closed by its
 * timer deletes itself.
 */
#include "util/sys/progresswnd.h"

#include <cstdarg>

#include "platform/format.h"
#include "platform/sync.h"
#include "util/sys/apiloader.h"
#include "util/sys/profile.h"
#include "util/sys/progress.h"


// ---- CProgressWnd ------------------------------------------------------------

namespace {

// Serves twice: as the outer width at creation and as the width of the text area in
// LayoutControls, which then makes the client area 390 + 20 = 410 wide.
constexpr int kWidth = 390;
// Holds until LayoutControls replaces it by the height the controls need.
constexpr int kHeight = 130;
constexpr int kMargin = 10;
constexpr UINT kCancelId = 10;
constexpr UINT kTextId = 11;
constexpr UINT kProgressId = 12;
constexpr UINT kPercentId = 13;
constexpr UINT_PTR kCloseTimer = 999;

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

}  // namespace

// The label is chosen here and read in Create, so a caller can still replace it in between. 0x0411
// is the language id of Japanese.
CProgressWnd::CProgressWnd()
    : cancelLabel(GetUserDefaultLangID() == 0x0411 ? u" キャンセル " : u" Cancel ") {}

// The result of Create is dropped; a caller finds out from m_hWnd whether there is a window.
CProgressWnd::CProgressWnd(CWnd* parent, LPCWSTR title, BOOL smooth) : CProgressWnd() {
    Create(parent, title, smooth);
}

CProgressWnd::~CProgressWnd() {
    // Must come first: DestroyWindow leads to PostNcDestroy, which would otherwise delete the
    // object already being destroyed.
    autoDelete = FALSE;
    if (m_hWnd && ::IsWindow(m_hWnd)) DestroyWindow();
}

BOOL CProgressWnd::Create(CWnd* parent, LPCWSTR windowTitle, BOOL smooth) {
    title = windowTitle;
    LPCWSTR cls = AfxRegisterWndClass(CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS,
                                      LoadCursorW(nullptr, IDC_APPSTARTING),
                                      GetSysColorBrush(COLOR_BTNFACE));
    LOGFONTW lf{};
    GetUiFont(&lf);
    font.CreateFontIndirect(&lf);
    // The parent becomes the owner of the popup, and MakeModal later walks up from it.
    if (!parent) parent = AfxGetMainWnd();

    DWORD exStyle = WS_EX_DLGMODALFRAME | (noTopmost ? 0 : WS_EX_TOPMOST);
    if (!CreateEx(exStyle, cls, title, WS_POPUP | WS_CAPTION, 0, 0, kWidth, kHeight,
                  parent ? parent->m_hWnd : nullptr, nullptr))
        return FALSE;

    // A placeholder; LayoutControls moves each control to its real place.
    const RECT small{0, 0, 10, 10};
    if (!textCtrl.Create(u"", WS_CHILD | WS_VISIBLE | SS_NOPREFIX | SS_LEFTNOWORDWRAP, small, this,
                         kTextId))
        return FALSE;
    textCtrl.SetFont(&font, TRUE);
    if (!percentCtrl.Create(u"", WS_CHILD | SS_NOPREFIX | SS_CENTER, small, this, kPercentId))
        return FALSE;
    percentCtrl.SetFont(&font, TRUE);
    if (showPercent) percentCtrl.ShowWindow(SW_SHOW);
    if (!progressCtrl.Create(WS_CHILD | WS_VISIBLE | (smooth ? PBS_SMOOTH : 0), small, this, kProgressId))
        return FALSE;
    if (!showProgressBar) progressCtrl.ShowWindow(SW_HIDE);
    if (!cancelButton.Create(cancelLabel, WS_CHILD | WS_TABSTOP, small, this, kCancelId))
        return FALSE;
    cancelButton.SetFont(&font, TRUE);
    if (showCancelButton) cancelButton.ShowWindow(SW_SHOW);

    // The layout needs the font and all four controls. It has to come before the positioning,
    // because centring depends on the final size.
    LayoutControls(textLines, kWidth);
    if (persistPosition)
        RestorePosition();
    else
        CenterWindow();
    // The window was created without WS_VISIBLE, so the unfinished layout is not seen.
    Show();
    return TRUE;
}

void CProgressWnd::LayoutControls(int lines, int width) {
    const int ex = GetSystemMetrics(SM_CXEDGE), ey = GetSystemMetrics(SM_CYEDGE);
    RECT text{kMargin, kMargin, width - 2 * kMargin, 100 + 2 * kMargin};
    RECT percent = text;
    SIZE button;
    {
        CClientDC dc(this);
        HGDIOBJ old = dc.SelectObject(font.m_hObject);
        // One M per line gives the height of `lines` text lines; for 3 the sample is "M\nM\nM".
        CString sample(u"M");
        for (int i = 1; i < lines; ++i) sample += u"\nM";
        dc.DrawText(sample, -1, &text, DT_CALCRECT | DT_NOCLIP | DT_NOPREFIX);
        // DT_CALCRECT has shrunk the rectangle to the width of the sample, so the full width is
        // put back and only the measured height is kept.
        text.right = text.left + width;
        percent.left = text.left;
        percent.right = text.right;
        percent.top = text.bottom + kMargin;
        percent.bottom = percent.top + Height(text);
        CString label = cancelLabel + u"  ";
        button = dc.GetTextExtent(label, label.GetLength());
        button.cx += 4 * ex + 6;
        button.cy += 3 * ey + 6;
        // The font must not stay selected when the device context is released at the end of this
        // block.
        if (old) dc.SelectObject(old);
    }
    const RECT cancel{text.right - button.cx, percent.bottom + kMargin, text.right,
                      percent.bottom + kMargin + button.cy};
    const RECT bar{text.left, cancel.top + ey, cancel.left - kMargin, cancel.bottom - ey};

    const int clientWidth = Width(text) + 2 * kMargin;
    const int clientHeight = Height(text) + Height(percent) + Height(cancel) + 4 * kMargin;
    RECT window, client;
    GetWindowRect(&window);
    GetClientRect(&client);
    // Outer size less client size is the share of border and caption; adding it makes the client
    // area exactly as large as computed.
    SetWindowPos(nullptr, 0, 0, clientWidth + Width(window) - Width(client),
                 clientHeight + Height(window) - Height(client),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    progressCtrl.MoveWindow(bar, TRUE);
    cancelButton.MoveWindow(cancel, TRUE);
    textCtrl.MoveWindow(text, TRUE);
    percentCtrl.MoveWindow(percent, TRUE);
}

BOOL CProgressWnd::MakeModal() {
    if (!m_hWnd || !::IsWindow(m_hWnd)) return FALSE;
    // Climbs until the next parent is missing or already disabled. With window, dialog and main
    // window all enabled, the main window is disabled; if the main window is disabled already, the
    // dialog is the one.
    CWnd* window = this;
    for (;;) {
        CWnd* parent = window->GetParent();
        if (!parent || !parent->IsWindowEnabled()) {
            disabledWindow = window;
            m_disabledHwnd = window->m_hWnd;
            window->EnableWindow(FALSE);
            break;
        }
        window = parent;
    }
    // Without an enabled parent the loop has disabled this very window; it must accept input in
    // either case.
    EnableWindow(TRUE);
    modal = TRUE;
    return TRUE;
}

void CProgressWnd::SetRange(int lower, int upper, int newStep) {
    if (!m_hWnd || !::IsWindow(m_hWnd)) return;
    progressCtrl.SetRange32(lower, upper);
    maxValue = upper;
    minValue = lower;
    step = newStep;
    progressCtrl.SetStep(newStep);
}

int CProgressWnd::SetStep(int newStep) {
    int previous = step;
    step = newStep;
    if (m_hWnd && ::IsWindow(m_hWnd)) return progressCtrl.SetStep(newStep);
    return previous;
}

int CProgressWnd::SetPos(int pos) {
    // Also keeps prevPos as it was, so OffsetPos and Step do not advance without a window.
    if (!m_hWnd || !::IsWindow(m_hWnd)) return prevPos;
    Show();
    prevPos = pos;
    int percent = 0;
    // An empty or reversed range stays at 0 and avoids the division by zero. Adding 0.5 before the
    // cut rounds: 2 of 3 gives 66.67 + 0.5, so 67.
    if (minValue < maxValue)
        // The differences in double: a range may span more than 2^31.
        percent = static_cast<int>((static_cast<double>(pos) - minValue) * 100.0 /
                                       (static_cast<double>(maxValue) - minValue) +
                                   0.5);
    // The text is set only when the whole percentage changes, so many small steps do not repaint
    // it each time.
    if (percent != prevPercent) {
        prevPercent = percent;
        CString text;
        text.Format(u"%d%%", percent);
        percentCtrl.SetWindowText(text);
    }
    return progressCtrl.SetPos(pos);
}

int CProgressWnd::OffsetPos(int delta) {
    Show();
    return SetPos(prevPos + delta);
}

int CProgressWnd::Step() {
    Show();
    return SetPos(prevPos + step);
}

void CProgressWnd::SetText(LPCWSTR format, ...) {
    if (!m_hWnd || !::IsWindow(m_hWnd)) return;
    va_list args;
    va_start(args, format);
    CString text = FormatProgressText(format, args);
    va_end(args);
    if (text.GetLength() > 511) text = CString(text.GetString(), 511);
    textCtrl.SetWindowText(text);
    textCtrl.Invalidate();
    // Paints at once, since the calling routine may not get back to a message loop for some time.
    textCtrl.UpdateWindow();
}

void CProgressWnd::Clear() {
    SetText(u"");
    // Brings a hidden window back, because SetPos calls Show.
    SetPos(0);
    cancelled = FALSE;
    // SetPos returns early without a window, so the position is cleared here for that case as
    // well.
    prevPos = 0;
    if (m_hWnd && ::IsWindow(m_hWnd)) UpdateWindow();
}

void CProgressWnd::Show() {
    if (!m_hWnd || !::IsWindow(m_hWnd) || IsWindowVisible()) return;
    ModifyStyle(0, WS_VISIBLE);
    // Shows the window without activating it, so the user's focus stays where it is.
    ShowWindow(SW_SHOWNA);
    RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_FRAME);
}

void CProgressWnd::Hide() {
    if (!m_hWnd || !::IsWindow(m_hWnd) || !IsWindowVisible()) return;
    ShowWindow(SW_HIDE);
    ModifyStyle(WS_VISIBLE, 0);
}

void CProgressWnd::ProcessMessages(BOOL cancelOnEscape) {
    if (modal && m_hWnd && ::IsWindow(m_hWnd) && ::GetFocus() != m_hWnd) SetFocus();
    MSG msg;
    // The message is only looked at here; AfxPumpMessage below takes it from the queue and
    // dispatches it. The one that sets `cancelled` is therefore still delivered before the loop
    // ends.
    while (!cancelled && PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
        if (cancelOnEscape && msg.message == WM_CHAR && msg.wParam == VK_ESCAPE) cancelled = TRUE;
        // Decided by the screen position, whichever window the message is addressed to. A window
        // that is not modal relies on the button's command instead.
        if (modal && msg.message == WM_LBUTTONUP) {
            RECT button;
            cancelButton.GetWindowRect(&button);
            if (msg.pt.x >= button.left && msg.pt.x < button.right && msg.pt.y >= button.top &&
                msg.pt.y < button.bottom)
                cancelled = TRUE;
        }
        if (!AfxPumpMessage()) {
            // The pump has consumed the quit message; posting it again lets the caller's own loop
            // end too.
            PostQuitMessage(0);
            break;
        }
    }
}

void CProgressWnd::CloseAfter(int seconds) {
    // From here the object must be one made with new, and the caller must not use it after the
    // window has closed. The thread has to keep dispatching messages for the timer to arrive.
    autoDelete = TRUE;
    SetTimer(kCloseTimer, static_cast<UINT>(seconds) * 1000, nullptr);
}

BOOL CProgressWnd::DestroyWindow() {
    // Needs the window's rectangle, so it comes before the destruction.
    if (persistPosition) SavePosition();
    if (modal) {
        modal = FALSE;
        // The owner is enabled before this window goes away, so that Windows can activate it
        // again.
        if (disabledWindow && m_disabledHwnd) ::EnableWindow(m_disabledHwnd, TRUE);
    }
    return CWnd::DestroyWindow();
}

void CProgressWnd::PostNcDestroy() {
    // The last step of the window's life; no member may be used after it.
    if (autoDelete) delete this;
}

LRESULT CProgressWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_ERASEBKGND: return OnEraseBkgnd(reinterpret_cast<HDC>(wParam));
    case WM_COMMAND:
        if (LOWORD(wParam) == kCancelId) {
            OnCancel();
            return 0;
        }
        break;
    case WM_TIMER:
        if (wParam == kCloseTimer) {
            OnTimer(wParam);
            return 0;
        }
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

BOOL CProgressWnd::OnEraseBkgnd(HDC dc) {
    RECT client;
    GetClientRect(&client);
    HGDIOBJ old = ::SelectObject(dc, GetSysColorBrush(COLOR_BTNFACE));
    PatBlt(dc, client.left, client.top, Width(client), Height(client), PATCOPY);
    if (old) ::SelectObject(dc, old);
    return TRUE;
}

void CProgressWnd::OnCancel() { cancelled = TRUE; }

void CProgressWnd::OnTimer(UINT_PTR id) {
    // May delete this object through PostNcDestroy, so nothing may follow it. The timer ends with
    // its window.
    if (id == kCloseTimer) DestroyWindow();
}

void CProgressWnd::SavePosition() {
    if (!m_hWnd || !::IsWindow(m_hWnd)) return;
    RECT r;
    GetWindowRect(&r);
    HxProfile::WriteProfileInt(u"Settings", u"X", r.left);
    HxProfile::WriteProfileInt(u"Settings", u"Y", r.top);
}

void CProgressWnd::RestorePosition() {
    int x = HxProfile::GetProfileInt(u"Settings", u"X", -1);
    int y = HxProfile::GetProfileInt(u"Settings", u"Y", -1);
    // The default of -1 for a missing entry fails this test, so a first start is centred. Only the
    // top left corner is checked: on a screen 1920 wide an X of 1919 is accepted and 1920 is not.
    if (x >= 0 && x < GetSystemMetrics(SM_CXSCREEN) && y >= 0 && y < GetSystemMetrics(SM_CYSCREEN))
        SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    else
        CenterWindow();
}
