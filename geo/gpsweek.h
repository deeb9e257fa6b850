// The GPS week in which a date falls: weeks counted from Sunday 1980-01-06,
// each starting at local midnight of its Sunday.
#pragma once

#include "platform/datetime.h"

class HxGpsWeek {
public:
    // An empty week: the zero time.
    HxGpsWeek() = default;
    // Day 1 is 1 January; a day past the year's end runs on into the next.
    HxGpsWeek(int year, int dayOfYear);
    HxGpsWeek(int year, int month, int day);
    HxGpsWeek(const CTime& t);
    HxGpsWeek(const COleDateTime& d);

    // The start of the week plus that many seconds.
    CTime TimeOfWeek(int seconds) const;

    // Local midnight starting the week; the zero time for a date that
    // cannot be placed (an invalid date, or a week starting outside the
    // years that CTime holds).
    CTime start;

private:
    void Place(int year, int dayOfYear);
};
