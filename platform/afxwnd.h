// The framework's window classes over the windows of platform/winuser.h:
// CWnd and the controls the system's windows are built from (CStatic,
// CButton, CProgressCtrl), CFont, a client-area device context, the
// application's main window, window-class registration and the pump of one
// message.
//
// A CWnd is attached to its window while the window lives: the window's
// messages go to the virtual WindowProc (controls are subclassed, so their
// own procedure stays behind WindowProc's default), and after WM_NCDESTROY
// the object is detached and PostNcDestroy runs (where an object that owns
// itself deletes itself).
#pragma once

#include <memory>

#include "platform/cstring.h"
#include "platform/winuser.h"
#include "platform/wintypes.h"

class CFont {
public:
    CFont() = default;
    CFont(const CFont&) = delete;
    CFont& operator=(const CFont&) = delete;
    ~CFont() { DeleteObject(); }

    BOOL CreateFontIndirect(const LOGFONTW* font);
    BOOL DeleteObject();
    HFONT GetSafeHandle() const { return m_hObject; }
    operator HFONT() const { return m_hObject; }

    HFONT m_hObject = nullptr;
};

class CWnd {
public:
    CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;
    // Destroys a window that is still attached.
    virtual ~CWnd();

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // The object attached to the window, else a temporary one that lives
    // until the window is gone; null for null.
    static CWnd* FromHandle(HWND window);
    static CWnd* FromHandlePermanent(HWND window);

    // Creates the window and attaches this object. `idOrMenu`: a child's
    // control id. A class registered by AfxRegisterWndClass delivers every
    // message, from WM_NCCREATE on, to WindowProc.
    virtual BOOL CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                          int x, int y, int width, int height, HWND parent, HMENU idOrMenu,
                          LPVOID param = nullptr);
    // A child window in `rect` of `parent`'s client area.
    virtual BOOL Create(LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT& rect,
                        CWnd* parent, UINT id);
    virtual BOOL DestroyWindow();

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Runs after the window's last message; the object is detached by then.
    virtual void PostNcDestroy() {}

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

    void SetWindowText(LPCWSTR text);
    CString GetWindowText() const;
    DWORD GetStyle() const;
    DWORD GetExStyle() const;
    BOOL ModifyStyle(DWORD remove, DWORD add);
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    CWnd* GetParent() const;
    void GetWindowRect(LPRECT rect) const;
    void GetClientRect(LPRECT rect) const;
    void MoveWindow(const RECT& rect, BOOL repaint = TRUE);
    BOOL SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags);
    // Centres the window over its owner (or parent) when that is visible,
    // else over the screen.
    void CenterWindow(CWnd* alternateOwner = nullptr);
    BOOL RedrawWindow(LPCRECT update = nullptr, void* region = nullptr,
                      UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
    void Invalidate(BOOL erase = TRUE);
    void UpdateWindow();
    CWnd* SetFocus();
    static CWnd* GetFocus();
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr);
    BOOL KillTimer(UINT_PTR id);
    void SetFont(CFont* font, BOOL redraw = TRUE);

protected:
    // The procedure behind WindowProc for a subclassed control.
    WNDPROC m_superProc = nullptr;

private:
    friend LRESULT AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    void Attach(HWND window);
    void Detach();
};

// The procedure of classes registered through AfxRegisterWndClass.
LRESULT AfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A class name for windows with these attributes, registered on first use;
// the text stays valid for the life of the process.
LPCWSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor = nullptr,
                            HBRUSH background = nullptr, HICON icon = nullptr);

// The application's main window (null unless one was set).
CWnd* AfxGetMainWnd();
void AfxSetMainWnd(CWnd* window);

// Waits for one message of the calling thread and dispatches it; FALSE when
// it was WM_QUIT.
BOOL AfxPumpMessage();

class CStatic : public CWnd {
public:
    BOOL Create(LPCWSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id = 0xFFFF);
};

class CButton : public CWnd {
public:
    BOOL Create(LPCWSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id);
};

class CProgressCtrl : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    int SetPos(int pos);      // the previous position
    int GetPos() const;
    int SetStep(int step);    // the previous step
};

// The device context of a window's client area, released with the object.
class CClientDC {
public:
    explicit CClientDC(CWnd* window);
    CClientDC(const CClientDC&) = delete;
    CClientDC& operator=(const CClientDC&) = delete;
    ~CClientDC();

    HGDIOBJ SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }
    int DrawText(LPCWSTR text, int count, LPRECT rect, UINT format) {
        return ::DrawTextW(m_hDC, text, count, rect, format);
    }
    SIZE GetTextExtent(LPCWSTR text, int count) const;
    void FillRect(LPCRECT rect, HBRUSH brush) { ::FillRect(m_hDC, rect, brush); }

    HDC m_hDC = nullptr;

private:
    HWND m_window;
};
