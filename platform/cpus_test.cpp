/*
 * Checks the two text parsers on fixed strings, and the whole count against the real affinity mask
 * of the machine running the test. The quota of that machine is unknown, so the unconfined count
 * is only bounded from above, while a thread confined to one CPU must get exactly 1.
 */
#include "platform/cpus.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(CpusTest, QuotaTextsGiveTheCpusTheyAllowRoundedUp) {
    const struct {
        const char* text;
        int cpus;
    } cases[] = {
        {"max 100000\n", 0},      {"200000 100000\n", 2}, {"150000 100000\n", 2}, {"50000 100000\n", 1},
        {"100000 100000", 1},     {"400000 50000\n", 8},  {"", 0},                {"max", 0},
        {"0 100000\n", 0},        {"12x 100000\n", 0},    {"100000 0\n", 0},      {"100000 -1\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CpuCountOfQuota(c.text), c.cpus) << c.text;
}

TEST(CpusTest, TheCgroupV2PathIsTakenFromItsOwnLine) {
    EXPECT_EQ(CgroupV2Path("0::/system.slice/zelsv.service\n"), "/system.slice/zelsv.service");
    EXPECT_EQ(CgroupV2Path("12:cpu,cpuacct:/a\n1:name=systemd:/b\n0::/c/d\n"), "/c/d");
    EXPECT_EQ(CgroupV2Path("4:memory:/x\n1:cpu:/\n"), "");
    EXPECT_EQ(CgroupV2Path(""), "");
}

// A thread confined to one CPU counts one, whatever the machine has.
TEST(CpusTest, TheAffinityMaskBoundsTheCount) {
    const int all = UsableCpuCount();
    EXPECT_GE(all, 1);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_LE(all, CPU_COUNT(&allowed));
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    int confined = 0;
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // Pid 0 means the calling thread, so the narrowed mask ends with this thread and the main
        // one keeps its own. If the mask cannot be set, confined stays 0 and the test fails.
        if (sched_setaffinity(0, sizeof one, &one) == 0) confined = UsableCpuCount();
    });
    t.join();
    EXPECT_EQ(confined, 1);
}

}  // namespace
