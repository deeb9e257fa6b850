/*
 * Ties CWnd objects to window handles and routes window messages to them. CreateEx leaves the
 * object in t_creating, and AfxWndProc attaches it on the window's first message; a control with
 * its own procedure is attached and subclassed after creation instead. From then on AfxWndProc
 * finds the object in the permanent map and calls WindowProc, whose default goes to the control's
 * earlier procedure or the system's. WM_NCDESTROY ends the tie. The maps, class names and main
 * window are shared under one mutex, which is not recursive.
 */
#include "platform/afxwnd.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/format.h"
#include "platform/utf16.h"

namespace {

// The mutex guards every other member. Permanent entries point to objects owned elsewhere, while
// temporary ones are owned by the map and get no messages, since AfxWndProc looks only in
// permanent.
struct WndMaps {
    std::mutex mutex;
    std::map<HWND, CWnd*> permanent;
    std::map<HWND, std::unique_ptr<CWnd>> temporary;
    std::set<std::u16string> classNames;
    CWnd* mainWnd = nullptr;
};

WndMaps& Maps() {
    static WndMaps* maps = new WndMaps;  // outlives every static window
    return *maps;
}

// Per thread, because a window's creation messages arrive on the thread that creates it; two
// threads can create windows at once without taking each other's object.
thread_local CWnd* t_creating = nullptr;

}  // namespace

// ---- CFont ------------------------------------------------------------------------

BOOL CFont::CreateFontIndirect(const LOGFONTW* font) {
    // The earlier font goes first so that reuse does not leak it; if creation then fails, the
    // object holds no font.
    DeleteObject();
    m_hObject = CreateFontIndirectW(font);
    return m_hObject ? TRUE : FALSE;
}

BOOL CFont::DeleteObject() {
    if (!m_hObject) return FALSE;
    BOOL ok = ::DeleteObject(m_hObject);
    m_hObject = nullptr;
    return ok;
}

// ---- CWnd --------------------------------------------------------------------------

CWnd::~CWnd() {
    if (m_hWnd && ::IsWindow(m_hWnd)) {
        // The handle is saved because Detach clears m_hWnd. Detaching first keeps the destruction
        // messages away from this object, whose derived part is already gone; a control gets its
        // own procedure back for them.
        HWND window = m_hWnd;
        Detach();
        ::DestroyWindow(window);
    }
    WndMaps& maps = Maps();
    std::lock_guard<std::mutex> lock(maps.mutex);
    // Otherwise AfxGetMainWnd would go on returning a destroyed object.
    if (maps.mainWnd == this) maps.mainWnd = nullptr;
}

void CWnd::Attach(HWND window) {
    m_hWnd = window;
    WndMaps& maps = Maps();
    std::lock_guard<std::mutex> lock(maps.mutex);
    maps.permanent[window] = this;
}

void CWnd::Detach() {
    if (!m_hWnd) return;
    // Must come before m_superProc and m_hWnd are cleared, since both are needed to hand the
    // control back its procedure.
    if (m_superProc) SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_superProc));
    WndMaps& maps = Maps();
    std::lock_guard<std::mutex> lock(maps.mutex);
    maps.permanent.erase(m_hWnd);
    m_hWnd = nullptr;
    m_superProc = nullptr;
}

CWnd* CWnd::FromHandlePermanent(HWND window) {
    WndMaps& maps = Maps();
    std::lock_guard<std::mutex> lock(maps.mutex);
    auto it = maps.permanent.find(window);
    return it == maps.permanent.end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND window) {
    if (!window) return nullptr;
    // Looked up before the lock is taken, because FromHandlePermanent locks the same mutex.
    if (CWnd* known = FromHandlePermanent(window)) return known;
    WndMaps& maps = Maps();
    std::lock_guard<std::mutex> lock(maps.mutex);
    for (auto it = maps.temporary.begin(); it != maps.temporary.end();) {
        if (!::IsWindow(it->first)) {
            it->second->m_hWnd = nullptr;
            it = maps.temporary.erase(it);
        } else {
            ++it;
        }
    }
    auto& slot = maps.temporary[window];
    if (!slot) {
        slot = std::make_unique<CWnd>();
        slot->m_hWnd = window;
    }
    return slot.get();
}

LRESULT AfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* wnd = CWnd::FromHandlePermanent(window);
    if (!wnd && t_creating) {
        wnd = t_creating;
        // Cleared at once, so that windows created while this one handles its messages are not
        // attached to the same object.
        t_creating = nullptr;
        wnd->Attach(window);
    }
    if (!wnd) return DefWindowProcW(window, message, wParam, lParam);
    LRESULT result = wnd->WindowProc(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        // Detached only after WindowProc has handled the last message, which still needs m_hWnd.
        // PostNcDestroy may delete the object, so wnd is not touched afterwards.
        wnd->Detach();
        wnd->PostNcDestroy();
    }
    return result;
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                    int y, int width, int height, HWND parent, HMENU idOrMenu, LPVOID param) {
    t_creating = this;
    HWND window = CreateWindowExW(exStyle, className, windowName, style, x, y, width, height,
                                  parent, idOrMenu, nullptr, param);
    // Still set if the class never called AfxWndProc, or if creation failed early; left in place,
    // it would attach this object to some later window.
    t_creating = nullptr;
    if (!window) return FALSE;
    if (m_hWnd != window) {
        // A class of its own (a control): attach now and subclass it.
        Attach(window);
        auto own = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
        if (own != &AfxWndProc) {
            // Stored before the switch, so the first message through AfxWndProc already finds the
            // procedure to fall back on.
            m_superProc = own;
            SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc));
        }
    }
    return TRUE;
}

BOOL CWnd::Create(LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT& rect,
                  CWnd* parent, UINT id) {
    return CreateEx(0, className, windowName, style | WS_CHILD, rect.left, rect.top,
                    rect.right - rect.left, rect.bottom - rect.top, parent ? parent->m_hWnd : nullptr,
                    reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(id)));
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    // For an attached window WM_NCDESTROY arrives inside this call and may delete the object, so
    // no member is used after it.
    return ::DestroyWindow(m_hWnd);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_superProc) return CallWindowProcW(m_superProc, m_hWnd, message, wParam, lParam);
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return PostMessageW(m_hWnd, message, wParam, lParam);
}

void CWnd::SetWindowText(LPCWSTR text) { SetWindowTextW(m_hWnd, text); }

CString CWnd::GetWindowText() const {
    int n = GetWindowTextLengthW(m_hWnd);
    // The extra character holds the terminator that GetWindowTextW writes; got leaves it out, so a
    // text of 5 uses a buffer of 6 and ends at 5.
    std::u16string buffer(static_cast<size_t>(n) + 1, u'\0');
    int got = GetWindowTextW(m_hWnd, buffer.data(), n + 1);
    buffer.resize(static_cast<size_t>(got));
    return CString(std::move(buffer));
}

DWORD CWnd::GetStyle() const { return static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_STYLE)); }

DWORD CWnd::GetExStyle() const { return static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_EXSTYLE)); }

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add) {
    DWORD style = GetStyle();
    // A bit in both masks ends up set: style 5 with remove 1 and add 2 gives 6. If nothing
    // changes, the window is left alone and FALSE is returned.
    DWORD changed = (style & ~remove) | add;
    if (changed == style) return FALSE;
    SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(changed));
    return TRUE;
}

BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }

BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }

BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }

BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }

CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

void CWnd::GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }

void CWnd::GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }

void CWnd::MoveWindow(const RECT& rect, BOOL repaint) {
    ::MoveWindow(m_hWnd, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, repaint);
}

BOOL CWnd::SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags) {
    // A null insertAfter is the same as HWND_TOP, so the window is raised unless flags holds
    // SWP_NOZORDER.
    return ::SetWindowPos(m_hWnd, insertAfter ? insertAfter->m_hWnd : nullptr, x, y, cx, cy, flags);
}

void CWnd::CenterWindow(CWnd* alternateOwner) {
    RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    HWND over = alternateOwner ? alternateOwner->m_hWnd : ::GetParent(m_hWnd);
    if (over && ::IsWindowVisible(over)) ::GetWindowRect(over, &area);
    RECT r;
    ::GetWindowRect(m_hWnd, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    // Half the spare width goes on each side: an area from 100 to 500 and a window 200 wide give
    // 100 + (400 - 200) / 2 = 200. A window wider than the area sticks out on both sides.
    const int x = area.left + (area.right - area.left - w) / 2;
    const int y = area.top + (area.bottom - area.top - h) / 2;
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CWnd::RedrawWindow(LPCRECT update, void* region, UINT flags) {
    return ::RedrawWindow(m_hWnd, update, region, flags);
}

void CWnd::Invalidate(BOOL erase) { ::InvalidateRect(m_hWnd, nullptr, erase); }

void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }

CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }

CWnd* CWnd::GetFocus() { return FromHandle(::GetFocus()); }

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) {
    return ::SetTimer(m_hWnd, id, elapse, proc);
}

BOOL CWnd::KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }

void CWnd::SetFont(CFont* font, BOOL redraw) {
    // Only the handle is sent; the CFont still owns the font and must outlive its use by the
    // window.
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr), redraw);
}

// ---- application pieces ---------------------------------------------------------------

LPCWSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor, HBRUSH background, HICON icon) {
    // The name is built from the attributes, so equal requests share one class and different ones
    // cannot clash.
    std::u16string name = FormatString(u"Afx:%x:%p:%p:%p", classStyle, cursor, background, icon);
    WndMaps& maps = Maps();
    std::lock_guard<std::mutex> lock(maps.mutex);
    auto [it, added] = maps.classNames.insert(name);
    if (added) {
        WNDCLASSW cls{};
        cls.style = classStyle;
        cls.lpfnWndProc = &AfxWndProc;
        cls.hCursor = cursor;
        cls.hbrBackground = background;
        cls.hIcon = icon;
        cls.lpszClassName = it->c_str();
        RegisterClassW(&cls);
    }
    // Set nodes do not move on later inserts and no name is erased, so the pointer stays valid.
    return it->c_str();
}

CWnd* AfxGetMainWnd() {
    WndMaps& maps = Maps();
    std::lock_guard<std::mutex> lock(maps.mutex);
    return maps.mainWnd;
}

void AfxSetMainWnd(CWnd* window) {
    WndMaps& maps = Maps();
    std::lock_guard<std::mutex> lock(maps.mutex);
    maps.mainWnd = window;
}

BOOL AfxPumpMessage() {
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 on error; both return FALSE here.
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) return FALSE;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    return TRUE;
}

// ---- controls -------------------------------------------------------------------------

BOOL CStatic::Create(LPCWSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(u"STATIC", text, style, rect, parent, id);
}

BOOL CButton::Create(LPCWSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(u"BUTTON", caption, style, rect, parent, id);
}

BOOL CProgressCtrl::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(PROGRESS_CLASSW, nullptr, style, rect, parent, id);
}

void CProgressCtrl::SetRange32(int lower, int upper) {
    SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(lower), static_cast<LPARAM>(upper));
}

void CProgressCtrl::GetRange(int& lower, int& upper) const {
    // A wParam of TRUE asks for the lower limit, FALSE for the upper.
    lower = static_cast<int>(SendMessage(PBM_GETRANGE, TRUE, 0));
    upper = static_cast<int>(SendMessage(PBM_GETRANGE, FALSE, 0));
}

int CProgressCtrl::SetPos(int pos) {
    return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(pos), 0));
}

int CProgressCtrl::GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS, 0, 0)); }

int CProgressCtrl::SetStep(int step) {
    return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(step), 0));
}

// ---- CClientDC -------------------------------------------------------------------------

CClientDC::CClientDC(CWnd* window) : m_window(window ? window->m_hWnd : nullptr) {
    // A null window makes GetDC return the context of the whole screen. m_window is kept because
    // ReleaseDC needs the same handle.
    m_hDC = ::GetDC(m_window);
}

CClientDC::~CClientDC() {
    if (m_hDC) ::ReleaseDC(m_window, m_hDC);
}

SIZE CClientDC::GetTextExtent(LPCWSTR text, int count) const {
    SIZE size{0, 0};
    ::GetTextExtentPoint32W(m_hDC, text, count, &size);
    return size;
}
