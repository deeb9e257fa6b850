/*
 * Takes the CPU count from the calling thread's affinity mask, or from the online CPUs when the
 * mask cannot be read, then lowers it to the tightest cgroup v2 quota between the process's cgroup
 * and the root. Each helper that finds nothing usable reports 0 or an empty string, which the next
 * step reads as "no bound" rather than "no CPUs". The two parsers work on text alone and open no
 * files; the reading of /proc and /sys stays in the unnamed namespace.
 */
#include "platform/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace {

// A missing file and an empty one both give an empty string. The stream is copied to its end
// because files in /proc and /sys do not report a usable size beforehand.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// CPUs of the calling thread's affinity mask (the process's, unless a
// thread changed its own); 0 when it cannot be read.
int AffinityCount() {
    // The mask grows until it holds every CPU the kernel knows.
    for (int size = 1024; size <= (1 << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            const int n = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return n;
        }
        CPU_FREE(set);
        // EINVAL is the kernel's answer to a mask too small for it, so only that error is worth a
        // larger try.
        if (errno != EINVAL) return 0;
    }
    return 0;
}

// The tightest quota on the way from the process's cgroup up to the root.
int QuotaCount() {
    const std::string path = CgroupV2Path(ReadText("/proc/self/cgroup"));
    if (path.empty()) return 0;
    int tightest = 0;
    for (std::string dir = path;;) {
        // The root is spelled as an empty directory here, giving "/sys/fs/cgroup/cpu.max" without
        // a double slash. A level without the file yields 0 and is passed over.
        const int n = CpuCountOfQuota(ReadText("/sys/fs/cgroup" + (dir == "/" ? std::string() : dir) + "/cpu.max"));
        if (n > 0 && (tightest == 0 || n < tightest)) tightest = n;
        if (dir == "/" || dir.empty()) break;
        const std::size_t slash = dir.rfind('/');
        // "/a/b" becomes "/a", then "/", where the loop ends after reading that level too.
        dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
    return tightest;
}

}  // namespace

int CpuCountOfQuota(std::string_view cpuMax) {
    const std::size_t blank = cpuMax.find(' ');
    if (blank == std::string_view::npos) return 0;
    const std::string_view quotaText = cpuMax.substr(0, blank);
    std::string_view periodText = cpuMax.substr(blank + 1);
    while (!periodText.empty() && (periodText.back() == '\n' || periodText.back() == ' ')) periodText.remove_suffix(1);
    unsigned long long quota = 0, period = 0;
    const auto q = std::from_chars(quotaText.data(), quotaText.data() + quotaText.size(), quota);
    const auto p = std::from_chars(periodText.data(), periodText.data() + periodText.size(), period);
    if (q.ec != std::errc() || q.ptr != quotaText.data() + quotaText.size() || p.ec != std::errc() ||
        p.ptr != periodText.data() + periodText.size() || quota == 0 || period == 0)
        return 0;  // "max", or nothing that reads as a quota
    // Rounds up, so half a CPU still counts as one: (50000 + 99999) / 100000 = 1. The cap on the
    // next line keeps the result within int.
    const unsigned long long cpus = (quota + period - 1) / period;
    return cpus > 1u << 20 ? 1 << 20 : static_cast<int>(cpus);
}

std::string CgroupV2Path(std::string_view procCgroup) {
    while (!procCgroup.empty()) {
        const std::size_t nl = procCgroup.find('\n');
        const std::string_view line = procCgroup.substr(0, nl);
        // Hierarchy 0 with an empty controller list marks the v2 entry; v1 lines carry other
        // numbers.
        if (line.starts_with("0::")) return std::string(line.substr(3));
        if (nl == std::string_view::npos) break;
        procCgroup.remove_prefix(nl + 1);
    }
    return {};
}

int UsableCpuCount() {
    int n = AffinityCount();
    if (n <= 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? static_cast<int>(online) : 1;
    }
    const int quota = QuotaCount();
    if (quota > 0 && quota < n) n = quota;
    return n > 0 ? n : 1;
}
