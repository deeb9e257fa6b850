#include "util/sys/timewait.h"

#include <cmath>
#include <thread>

#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/wintime.h"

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

void PumpMessagesFor(DWORD ms) {
    // 64-bit ticks: a wait that spans the 32-bit tick wrap lasts its full time.
    ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64())
        Sleep(static_cast<DWORD>(end - now));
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
    std::thread timer(SleepThenSignal, &record);
    WaitForSingleObject(record.event, INFINITE);
    timer.join();
    CloseHandle(record.event);
}
