// For the tests: the local time zone (TZ) set for one test only.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace testsupport {

// Sets TZ and has the C library take it up at once.
inline void SetTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Keeps the TZ that was set when it was made, and puts it back (or unsets
// TZ when there was none) when it goes. A test fixture holds one and calls
// SetTimeZone freely.
class TimeZoneRestorer {
public:
    TimeZoneRestorer() {
        if (const char* tz = getenv("TZ")) saved_ = tz;
    }
    TimeZoneRestorer(const TimeZoneRestorer&) = delete;
    TimeZoneRestorer& operator=(const TimeZoneRestorer&) = delete;
    ~TimeZoneRestorer() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace testsupport
