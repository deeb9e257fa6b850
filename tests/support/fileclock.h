// For the tests of times that files get from the clock: waiting until the
// file system's clock has passed a file's change time, so that whatever is
// written next is strictly later than that change, on file systems whose
// times are as coarse as a clock tick as well as on fine-grained ones.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace testsupport {

inline bool TimeIsLater(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Returns once a file written in the folder of `path` gets a write time
// later than the change time of `path`: a probe file beside it is written
// until it does (at once on a fine-grained clock; within a tick on a coarse
// one). The outcome never depends on timing, only how long it takes.
inline void WaitForFileClockPast(const std::string& path) {
    struct stat target;
    ASSERT_EQ(0, stat(path.c_str(), &target)) << path;
    const std::string probe = path + ".clock-probe";
    for (;;) {
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << probe;
        struct stat written;
        const bool stamped = write(fd, "t", 1) == 1 && fstat(fd, &written) == 0;
        close(fd);
        ASSERT_TRUE(stamped) << probe;
        if (TimeIsLater(written.st_mtim, target.st_ctim)) break;
        const timespec tick{0, 1000000};
        nanosleep(&tick, nullptr);
    }
    unlink(probe.c_str());
}

// The change time of the file at `path`.
inline timespec ChangeTimeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_ctim;
}

}  // namespace testsupport
