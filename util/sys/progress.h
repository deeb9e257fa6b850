// Helpers for long operations: the progress sink that long-running routines
// accept (HxProgress), the small progress window with a cancel button
// (CProgressWnd) and an owner of one event handle (HxEvent).
#pragma once

#include "platform/afxwnd.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

// The progress sink. Long routines take an optional pointer to one, report
// how far they are (SetProgress) and ask whether to stop (IsCancelled). The
// base class does nothing with the reports; derived classes give them
// meaning. It carries no lock: a sink is called on the thread of the routine
// it was passed to.
class HxProgress {
public:
    HxProgress() = default;
    HxProgress(const HxProgress&) = delete;
    HxProgress& operator=(const HxProgress&) = delete;
    virtual ~HxProgress() = default;

    // A step mask for a loop over `total` items that reports every
    // (mask + 1) items: mask + 1 is the smallest power of two above
    // total / 127 (at least 64), so the loop reports 64 to 127 times. A
    // nonzero `cap` bounds the mask.
    virtual DWORD GetStepMask(ULONGLONG total, DWORD cap);

    // done / total, in double arithmetic, to SetFraction.
    virtual int SetProgress(ULONGLONG done, ULONGLONG total);
    // The fraction done, 0.0 to 1.0. The base ignores it and returns 0.
    virtual int SetFraction(double fraction);
    // A position on the sink's own scale: SetFraction(position / scale).
    virtual int SetPos(double position);
    virtual int OffsetPos(double delta);
    virtual void SetScale(double scale);
    virtual double GetScale();
    virtual double GetPos();

    // TRUE asks the routine to stop. The base never asks.
    virtual BOOL IsCancelled();

    // Two free values a routine and its sink may agree on.
    virtual int GetOption();
    virtual void SetOption(int value);
    virtual void SetOption2(int value);

    // Item and status texts; the base ignores them.
    virtual int SetItemText(LPCWSTR text, int number);
    virtual int FormatItemText(int number, LPCWSTR format, ...);
    virtual void SetText1(LPCWSTR text);
    virtual void SetText2(LPCWSTR text);
    virtual void FormatText1(LPCWSTR format, ...);
    virtual void FormatText2(LPCWSTR format, ...);
    virtual void SetText3(LPCWSTR text);
    virtual void FormatText3(LPCWSTR format, ...);

    // The sink's log text: AppendLog adds CR LF and the formatted line;
    // SetLog replaces the text (a null or empty format empties it).
    virtual void AppendLog(LPCWSTR format, ...);
    virtual void SetLog(LPCWSTR format, ...);
    virtual CString GetLog();

protected:
    CString m_text;
    double m_scale = 1.0;
    double m_position = 0.0;
    int m_option = 0;
    int m_option2 = 0;
};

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

// Owns one event handle, closed by the destructor.
class HxEvent {
public:
    HxEvent() = default;
    HxEvent(const HxEvent&) = delete;
    HxEvent& operator=(const HxEvent&) = delete;
    virtual ~HxEvent();

    // Create and Open expect an object that holds no handle.
    BOOL Create(BOOL manualReset, LPCWSTR name = nullptr);
    BOOL Open(LPCWSTR name);
    HANDLE GetHandle() const { return m_handle; }
    void Close();
    BOOL Set();
    BOOL Pulse();
    BOOL Reset();
    // 0 without a handle; otherwise the wait's result (0 ms waits for ever),
    // the event reset when it was signalled.
    DWORD Wait(DWORD milliseconds);

private:
    HANDLE m_handle = nullptr;
};
