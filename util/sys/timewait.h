// Time routines: whole quarter-hours between two date-times, a 64-bit random
// seed, performance-counter readings, and waits.
#pragma once

#include "platform/datetime.h"
#include "platform/wintypes.h"

// Whole quarter-hours from `earlier` to `later` (negative when later is the
// earlier one): the difference rounded half away from zero to whole seconds,
// then divided by 900 and truncated toward zero.
int GetElapsedQuarterHours(const COleDateTime& later, const COleDateTime& earlier);

// GetElapsedQuarterHours of two file times (UTC) taken as local date-times,
// first minus second; a time that cannot be converted counts as 0.0
// (1899-12-30 00:00).
int GetFileTimeQuarterHours(const FILETIME& first, const FILETIME& second);

// A seed from the performance counter and the tick count.
ULONGLONG MakeRandomSeed();
// The seed made from a given counter reading (0: none) and tick count.
ULONGLONG MakeRandomSeedFrom(ULONGLONG counter, DWORD tick);

ULONGLONG GetPerformanceCounter();
ULONGLONG GetPerformanceCounterSince(ULONGLONG start);

// Waits ms milliseconds. The process has no window messages to keep
// flowing, so both are plain waits: PumpMessagesFor watches the tick count,
// SleepPumping waits for a short timer thread to signal an event.
void PumpMessagesFor(DWORD ms);
void SleepPumping(DWORD ms);
