#include "geo/gpsweek.h"

#include "platform/wintime.h"

HxGpsWeek::HxGpsWeek(int year, int dayOfYear) { Place(year, dayOfYear); }

HxGpsWeek::HxGpsWeek(int year, int month, int day) {
    COleDateTime d(year, month, day, 0, 0, 0);
    if (d.GetStatus() == COleDateTime::valid) Place(year, d.GetDayOfYear());
}

HxGpsWeek::HxGpsWeek(const CTime& t) {
    int year, month, day;
    try {
        year = t.GetYear();
        month = t.GetMonth();
        day = t.GetDay();
    } catch (const CAtlException&) {
        return;  // a time too far out to show: an empty week
    }
    *this = HxGpsWeek(year, month, day);
}

HxGpsWeek::HxGpsWeek(const COleDateTime& d) {
    if (d.GetStatus() == COleDateTime::valid) Place(d.GetYear(), d.GetDayOfYear());
}

// Counted in calendar days rather than in seconds, so that a change to or
// from summer time between the epoch and the date neither loses a day nor
// moves the start off midnight.
void HxGpsWeek::Place(int year, int dayOfYear) {
    // Far outside the years CTime holds (1970 to 3000) the week stays
    // empty; this also keeps the calendar arithmetic within its range.
    if (year < 1900 || year > 3100) return;
    const LONGLONG epoch = DaysFromCivil(1980, 1, 6);
    const LONGLONG date = DaysFromCivil(year, 1, 1) + dayOfYear - 1;
    if (date < DaysFromCivil(1900, 1, 1) || date > DaysFromCivil(3100, 1, 1)) return;
    const LONGLONG weeks = (date - epoch) / 7;  // toward zero
    int y, m, d;
    CivilFromDays(epoch + weeks * 7, y, m, d);
    try {
        start = CTime(y, m, d, 0, 0, 0);
    } catch (const CAtlException&) {
        start = CTime();
    }
}

CTime HxGpsWeek::TimeOfWeek(int seconds) const { return start + CTimeSpan(seconds); }
