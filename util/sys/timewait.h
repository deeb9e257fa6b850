// Time routines: whole quarter-hours between two date-times, a 64-bit random
// seed, performance-counter readings, waits that keep the calling thread's
// window messages flowing, locale-formatted dates and times, and whether the
// user is Japanese.
#pragma once

#include "platform/cstring.h"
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

// Takes the calling thread's queued messages until the queue is empty.
// Menu, system-key, non-client-button and double-click messages are dropped
// unseen (WM_CONTEXTMENU, WM_NCLBUTTONDOWN, WM_NCRBUTTONDOWN,
// WM_NCMBUTTONDOWN, WM_SYSKEYDOWN, WM_SYSCHAR, WM_SYSCOMMAND, WM_INITMENU,
// WM_MENUSELECT, WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK, WM_MBUTTONDBLCLK);
// every other is translated and dispatched, and the pump stops after the
// dispatch that makes their count exceed `maximum` (at most maximum + 1).
// WM_QUIT is left for the thread's message loop: posted again with its exit
// code, and the pump stops.
void PumpWaitingMessages(int maximum);
// PumpWaitingMessages(1000).
void PumpMessages();

// Pumps messages (PumpMessages rounds, at least one) until ms milliseconds
// have passed. The wait spins; it never sleeps. A wait that spans the wrap
// of the 32-bit tick count lasts its full time.
void PumpMessagesFor(DWORD ms);
// Waits ms milliseconds, measured by a short timer thread, while
// dispatching each message of the calling thread's queue as it comes (none
// is dropped) until WM_QUIT, which is left for the thread's message loop as
// PumpWaitingMessages leaves it; the rest of the time passes without
// pumping.
void SleepPumping(DWORD ms);

// The calendar of the user's locale (LOCALE_ICALENDARTYPE), 0 when it
// cannot be read.
int GetCalendarType();
// The date in the format of the settings value [DATEFORMAT] FMT (default:
// the user locale's long-date format) with the date flags of [DATEFORMAT]
// CAL (default 0; 4 formats in the locale's era calendar); empty when it
// cannot be formatted.
CString FormatLongDate(const COleDateTime& date);
// The time of day in the user locale's time format; empty when it cannot be
// formatted.
CString FormatLocalTime(const COleDateTime& date);

// TRUE when the user's language is Japanese (GetUserDefaultLangID 0x0411),
// asked once and remembered.
BOOL IsJapaneseUser();
// Sets the remembered answer: above 0 Japanese, below 0 not, 0 asks again.
void SetJapaneseUser(int value);
