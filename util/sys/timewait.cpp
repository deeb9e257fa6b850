#include "util/sys/timewait.h"

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/handles.h"
#include "platform/locale.h"
#include "platform/sync.h"
#include "platform/winerror.h"
#include "platform/wintime.h"
#include "platform/winuser.h"
#include "util/sys/profile.h"

int GetElapsedQuarterHours(const COleDateTime& later, const COleDateTime& earlier) {
    double span = (later - earlier).GetTotalDays();
    // Whole seconds, half a second rounding away from zero.
    constexpr double kHalfSecond = 1.0 / 172800.0;
    double days = span >= 0 ? span + kHalfSecond : span - kHalfSecond;
    LONGLONG seconds = static_cast<LONGLONG>(days * 86400.0);
    return static_cast<int>(std::trunc(static_cast<double>(seconds) / 60.0 / 15.0));
}

namespace {

COleDateTime LocalDateTime(const FILETIME& utc) {
    FILETIME local;
    SYSTEMTIME st;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) {
        COleDateTime zero;
        zero.SetStatus(COleDateTime::invalid);
        return zero;
    }
    return COleDateTime(st);
}

// The C runtime's generator, kept local so that the process's own rand()
// sequence is left alone.
class RuntimeRandom {
public:
    explicit RuntimeRandom(DWORD seed) : m_state(seed) {}
    DWORD Next() {
        m_state = m_state * 214013u + 2531011u;
        return (m_state >> 16) & 0x7FFF;
    }

private:
    DWORD m_state;
};

}  // namespace

int GetFileTimeQuarterHours(const FILETIME& first, const FILETIME& second) {
    return GetElapsedQuarterHours(LocalDateTime(first), LocalDateTime(second));
}

ULONGLONG MakeRandomSeedFrom(ULONGLONG counter, DWORD tick) {
    RuntimeRandom random(tick);
    DWORD rounds = (tick & 0xFF) + 17;
    DWORD acc = 0;
    for (DWORD i = 0; i < rounds; ++i) acc = (acc + random.Next()) * 2;
    if (counter == 0) counter = static_cast<ULONGLONG>(tick) << 32;
    return counter + acc;
}

ULONGLONG MakeRandomSeed() {
    ULONGLONG counter = GetPerformanceCounter();
    return MakeRandomSeedFrom(counter, GetTickCount());
}

ULONGLONG GetPerformanceCounter() {
    LARGE_INTEGER count;
    if (!QueryPerformanceCounter(&count)) return 0;
    return static_cast<ULONGLONG>(count.QuadPart);
}

ULONGLONG GetPerformanceCounterSince(ULONGLONG start) { return GetPerformanceCounter() - start; }

namespace {

// Messages that would open menus or act on the window frame while a wait
// keeps messages flowing.
bool IsDroppedWhilePumping(UINT message) {
    switch (message) {
        case WM_CONTEXTMENU:
        case WM_NCLBUTTONDOWN:
        case WM_NCRBUTTONDOWN:
        case WM_NCMBUTTONDOWN:
        case WM_SYSKEYDOWN:
        case WM_SYSCHAR:
        case WM_SYSCOMMAND:
        case WM_INITMENU:
        case WM_MENUSELECT:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDBLCLK:
        case WM_MBUTTONDBLCLK:
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace {

// WM_QUIT ends the thread's own message loop, so a wait that takes it off
// the queue puts it back, with its exit code, and pumps no further.
bool LeaveQuitForTheLoop(const MSG& msg) {
    if (msg.message != WM_QUIT) return false;
    PostQuitMessage(static_cast<int>(msg.wParam));
    return true;
}

}  // namespace

void PumpWaitingMessages(int maximum) {
    MSG msg;
    int dispatched = 0;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (LeaveQuitForTheLoop(msg)) break;
        if (IsDroppedWhilePumping(msg.message)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (++dispatched > maximum) break;
    }
}

void PumpMessages() { PumpWaitingMessages(1000); }

void PumpMessagesFor(DWORD ms) {
    // 64-bit ticks: a wait that spans the 32-bit tick wrap lasts its full
    // time instead of ending after one round.
    const ULONGLONG end = GetTickCount64() + ms;
    PumpMessages();
    while (GetTickCount64() < end) {
        PumpMessages();
        std::this_thread::yield();
    }
}

namespace {

struct SleepRecord {
    DWORD ms;
    HANDLE event;
};

void SleepThenSignal(const SleepRecord* record) {
    Sleep(record->ms);
    SetEvent(record->event);
}

}  // namespace

void SleepPumping(DWORD ms) {
    SleepRecord record{ms, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!record.event) {
        Sleep(ms);
        return;
    }
    // The record lives on this stack: the thread is joined before it goes.
    std::thread timer(SleepThenSignal, &record);
    while (WaitForSingleObject(record.event, 0) == WAIT_TIMEOUT) {
        MSG msg;
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (LeaveQuitForTheLoop(msg)) {
                // The rest of the time passes without pumping.
                WaitForSingleObject(record.event, INFINITE);
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        } else {
            // Nothing queued: wait a moment on the event rather than spin.
            WaitForSingleObject(record.event, 1);
        }
    }
    timer.join();
    CloseHandle(record.event);
}

// ---- locale-formatted dates and times ---------------------------------------------

int GetCalendarType() {
    WCHAR text[256] = {};
    if (!GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICALENDARTYPE, text, 256)) return 0;
    int value = 0;
    for (const WCHAR* p = text; *p >= u'0' && *p <= u'9'; ++p) value = value * 10 + (*p - u'0');
    return value;
}

CString FormatLongDate(const COleDateTime& date) {
    WCHAR defaultFormat[256] = {};
    GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SLONGDATE, defaultFormat, 256);
    const CString format = HxProfile::GetProfileString(u"DATEFORMAT", u"FMT", defaultFormat);
    const DWORD flags = static_cast<DWORD>(HxProfile::GetProfileInt(u"DATEFORMAT", u"CAL", 0));
    SYSTEMTIME st{};
    if (!date.GetAsSystemTime(st)) return CString();
    WCHAR text[256];
    if (!GetDateFormatW(LOCALE_USER_DEFAULT, flags, &st, format, text, 256)) return CString();
    return CString(text);
}

CString FormatLocalTime(const COleDateTime& date) {
    WCHAR format[256] = {};
    if (!GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, format, 256)) return CString();
    SYSTEMTIME st{};
    if (!date.GetAsSystemTime(st)) return CString();
    WCHAR text[256];
    if (!GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, format, text, 256)) return CString();
    return CString(text);
}

// ---- the Japanese-user flag ----------------------------------------------------------

namespace {

// 0 not yet known, above 0 Japanese, below 0 not. Stale when the user's
// language changes while the process runs; SetJapaneseUser(0) asks again.
std::atomic<int> g_japaneseUser{0};

}  // namespace

BOOL IsJapaneseUser() {
    if (g_japaneseUser.load() == 0) g_japaneseUser = GetUserDefaultLangID() == 0x0411 ? 1 : -1;
    return g_japaneseUser.load() > 0 ? TRUE : FALSE;
}

void SetJapaneseUser(int value) { g_japaneseUser = value; }
