// The small progress window with a cancel button (CProgressWnd).
#pragma once

#include "platform/afxwnd.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

// A small captioned popup with a message, a progress bar, a percentage and
// a cancel button, optionally modal over its owner and optionally keeping
// its screen position in the settings ([Settings] X and Y). It lives on the
// thread that created it and is driven from there.
class CProgressWnd : public CWnd {
public:
    CProgressWnd();
    CProgressWnd(CWnd* parent, LPCWSTR title, BOOL smooth = FALSE);
    ~CProgressWnd() override;

    BOOL Create(CWnd* parent, LPCWSTR title, BOOL smooth = FALSE);
    // Disables the topmost enabled window of the owner chain; FALSE without
    // a window.
    BOOL MakeModal();

    void SetRange(int lower, int upper, int step = 1);
    int SetStep(int step);     // the previous step
    // The control's previous position, or prevPos without a window.
    int SetPos(int pos);
    int OffsetPos(int delta);
    int Step();
    void SetText(LPCWSTR format, ...);
    void Clear();
    void Show();
    void Hide();
    // Lets waiting messages through; Escape (when `cancelOnEscape`) or a
    // click on the cancel button sets `cancelled`.
    void ProcessMessages(BOOL cancelOnEscape = TRUE);
    // Closes the window after `seconds`; the object then deletes itself.
    void CloseAfter(int seconds);

    BOOL DestroyWindow() override;

    // Display flags: set them between construction and Create.
    BOOL showCancelButton = TRUE;
    BOOL showPercent = TRUE;
    BOOL showProgressBar = TRUE;
    BOOL noTopmost = FALSE;
    CWnd* disabledWindow = nullptr;
    BOOL cancelled = FALSE;
    BOOL modal = FALSE;
    BOOL persistPosition = FALSE;
    int prevPos = 0;
    int prevPercent = 0;
    int step = 1;
    int maxValue = 100;
    int minValue = 0;
    int textLines = 1;
    CStatic textCtrl;       // id 11
    CStatic percentCtrl;    // id 13
    CProgressCtrl progressCtrl;  // id 12
    CButton cancelButton;   // id 10
    CString title;
    CString cancelLabel;
    CFont font;
    BOOL autoDelete = FALSE;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PostNcDestroy() override;
    BOOL OnEraseBkgnd(HDC dc);
    void OnCancel();
    void OnTimer(UINT_PTR id);
    void LayoutControls(int lines, int width);
    void SavePosition();
    void RestorePosition();

private:
    HWND m_disabledHwnd = nullptr;  // what MakeModal disabled, to enable again
};
