// How many CPUs the process may use, for sizing its threads: the CPUs of its
// affinity mask (sched_getaffinity), fewer when a cgroup v2 CPU quota (the
// "cpu.max" of the process's own cgroup, or of one above it) allows fewer.
// A machine's CPU count alone overstates it in a container or under
// taskset, and threads sized from it time-slice on the few CPUs allowed.
#pragma once

#include <string>
#include <string_view>

// At least 1.
int UsableCpuCount();

// The CPUs that a cgroup v2 "cpu.max" text ("QUOTA PERIOD", microseconds)
// allows, rounded up: "150000 100000" -> 2; 0 when it sets no limit ("max
// 100000") or cannot be read.
int CpuCountOfQuota(std::string_view cpuMax);

// The cgroup v2 path ("/system.slice/x.service") in a /proc/PID/cgroup text
// (its "0::" line); empty when there is none.
std::string CgroupV2Path(std::string_view procCgroup);
