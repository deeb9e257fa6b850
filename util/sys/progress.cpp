/*
 * Turns counts, positions and printf-style text into a few basic progress calls, and wraps a Win32
 * event handle. SetProgress and SetPos end in SetFraction, and the formatting functions pass
 * finished text to SetItemText or the SetText functions; those targets do nothing here. Only the
 * position, scale, options and log text are kept. HxEvent owns its handle and closes it on
 * destruction.
 */
#include "util/sys/progress.h"

#include <cstdarg>

#include "platform/format.h"
#include "platform/sync.h"

// Uses up args, so the caller must not read from it again and remains responsible for va_end. A
// null format gives an empty string.
CString FormatProgressText(LPCWSTR format, va_list args) {
    if (!format) return CString();
    std::u16string text = FormatStringV(format, args);
    return CString(text.c_str());
}

// ---- HxProgress ------------------------------------------------------------

DWORD HxProgress::GetStepMask(ULONGLONG total, DWORD cap) {
    // A total of 1,000,000 gives 7874 and so the mask 8191; small totals get at least 63 before
    // the cap is applied.
    ULONGLONG q = total / 127;
    DWORD mask;
    if (q < 63) {
        mask = 63;
    } else {
        DWORD low = static_cast<DWORD>(q);
        if (low == 0) {
            mask = 0xFFFFFFFFu;
        } else {
            // Every bit from bit 0 up to the highest set bit of the low word.
            mask = low;
            // Each shift doubles the run of ones below the highest bit, so five steps fill 32
            // bits: 0x1EC2 becomes 0x1FFF.
            mask |= mask >> 1;
            mask |= mask >> 2;
            mask |= mask >> 4;
            mask |= mask >> 8;
            mask |= mask >> 16;
        }
    }
    // A cap of 0 means no limit. Any other cap is returned as given, so the result need not be a
    // run of ones.
    if (cap != 0 && cap < mask) return cap;
    return mask;
}

int HxProgress::SetProgress(ULONGLONG done, ULONGLONG total) {
    // Divides as doubles, since integer division would give 0 until done reached total.
    return SetFraction(static_cast<double>(done) / static_cast<double>(total));
}

int HxProgress::SetFraction(double) { return 0; }

// Stores the position before reporting it; with a scale of 120, position 30 is reported as 0.25.
int HxProgress::SetPos(double position) {
    m_position = position;
    return SetFraction(m_position / m_scale);
}

int HxProgress::OffsetPos(double delta) { return SetPos(m_position + delta); }

// Reports nothing itself; the new scale counts from the next SetPos or OffsetPos.
void HxProgress::SetScale(double scale) { m_scale = scale; }

double HxProgress::GetScale() { return m_scale; }

double HxProgress::GetPos() { return m_position; }

BOOL HxProgress::IsCancelled() { return FALSE; }

int HxProgress::GetOption() { return m_option; }

void HxProgress::SetOption(int value) { m_option = value; }

void HxProgress::SetOption2(int value) { m_option2 = value; }

int HxProgress::SetItemText(LPCWSTR, int) { return 0; }

int HxProgress::FormatItemText(int number, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    CString text = FormatProgressText(format, args);
    va_end(args);
    return SetItemText(text, number);
}

void HxProgress::SetText1(LPCWSTR) {}

void HxProgress::SetText2(LPCWSTR) {}

void HxProgress::SetText3(LPCWSTR) {}

void HxProgress::FormatText1(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    CString text = FormatProgressText(format, args);
    va_end(args);
    SetText1(text);
}

void HxProgress::FormatText2(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    CString text = FormatProgressText(format, args);
    va_end(args);
    SetText2(text);
}

void HxProgress::FormatText3(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    CString text = FormatProgressText(format, args);
    va_end(args);
    SetText3(text);
}

void HxProgress::AppendLog(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    CString text = FormatProgressText(format, args);
    va_end(args);
    // The line break comes first, so appending to an empty log leaves a blank first line.
    m_text += u"\r\n";
    m_text += text;
}

void HxProgress::SetLog(LPCWSTR format, ...) {
    // A null or empty format clears the log.
    if (!format || !*format) {
        m_text.Empty();
        return;
    }
    va_list args;
    va_start(args, format);
    m_text = FormatProgressText(format, args);
    va_end(args);
}

CString HxProgress::GetLog() { return m_text; }

// ---- HxEvent -----------------------------------------------------------------------

HxEvent::~HxEvent() { Close(); }

BOOL HxEvent::Create(BOOL manualReset, LPCWSTR name) {
    // The event starts unsignalled. If the name already exists, Windows opens that event, ignores
    // manualReset, and the call still succeeds.
    m_handle = CreateEventW(nullptr, manualReset, FALSE, name);
    return m_handle ? TRUE : FALSE;
}

BOOL HxEvent::Open(LPCWSTR name) {
    m_handle = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
    return m_handle ? TRUE : FALSE;
}

void HxEvent::Close() {
    if (m_handle) CloseHandle(m_handle);
    // Clearing the handle lets Close run again from the destructor without closing twice.
    m_handle = nullptr;
}

BOOL HxEvent::Set() { return m_handle ? SetEvent(m_handle) : 0; }

BOOL HxEvent::Pulse() { return m_handle ? PulseEvent(m_handle) : 0; }

BOOL HxEvent::Reset() { return m_handle ? ResetEvent(m_handle) : 0; }

DWORD HxEvent::Wait(DWORD milliseconds) {
    if (!m_handle) return 0;
    // Zero means wait without limit, not poll.
    DWORD result = WaitForSingleObject(m_handle, milliseconds == 0 ? INFINITE : milliseconds);
    // Resets manual-reset events too, so a successful wait uses up the signal for either kind.
    if (result == WAIT_OBJECT_0) ResetEvent(m_handle);
    return result;
}
