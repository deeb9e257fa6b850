// More changes than the kernel queues for an inotify watch, so that its
// later events are lost (the watch then reads an overflow).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// Changes the modes of two existing files in turn, more times than the
// queue holds: events of alternate names are never merged into one.
inline void OverflowInotifyQueue(const std::string& one, const std::string& other) {
    long most = 16384;
    if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(f, "%ld", &most) != 1) most = 16384;
        std::fclose(f);
    }
    for (long i = 0; i < most + 16; ++i)
        ASSERT_EQ(0, chmod(((i & 1) ? one : other).c_str(), (i & 2) ? 0600 : 0644));
}

}  // namespace testsupport
