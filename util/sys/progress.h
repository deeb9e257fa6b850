// Helpers for long operations: the progress sink that long-running routines
// accept (HxProgress) and an owner of one event handle (HxEvent). The
// progress window that shows a long operation is progresswnd.h; it keeps its
// position in the settings, which the routines taking a sink must not need.
#pragma once

#include <cstdarg>

#include "platform/cstring.h"
#include "platform/wintypes.h"

// The text of a printf-style message of the progress sink and window (the
// framework's wide rules); empty for a null format.
CString FormatProgressText(LPCWSTR format, va_list args);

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
