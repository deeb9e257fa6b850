// Started by process_test through CreateProcessW:
//   process_testhelper REPORT EXITCODE [GOFILE] -- [ARGS...]
// Writes REPORT (a Linux path): one line per argument after "--", then what
// the process was started with: its Linux working directory, its nice value,
// whether its standard handles are /dev/null, how many other descriptors it
// holds and whether it leads a session of its own. With GOFILE, waits (at
// most 20 s) until that file exists. Exits with EXITCODE.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool IsDevNull(int fd) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int OtherDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != own) ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    int i = 3;
    const char* go = nullptr;
    if (i < argc && std::strcmp(argv[i], "--") != 0) go = argv[i++];
    if (i < argc && std::strcmp(argv[i], "--") == 0) ++i;

    const int descriptors = OtherDescriptors();
    std::string report;
    for (; i < argc; ++i) report += std::string("arg=") + argv[i] + "\n";
    char cwd[PATH_MAX];
    report += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    errno = 0;
    report += "nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
    report += std::string("null=") + (IsDevNull(0) ? "1" : "0") + (IsDevNull(1) ? "1" : "0") +
              (IsDevNull(2) ? "1" : "0") + "\n";
    report += "fds=" + std::to_string(descriptors) + "\n";
    report += std::string("session=") + (getsid(0) == getpid() ? "own" : "shared") + "\n";
    {
        std::ofstream out(std::string(argv[1]) + ".part");
        out << report;
    }
    std::rename((std::string(argv[1]) + ".part").c_str(), argv[1]);

    if (go) {
        struct stat st;
        for (int waited = 0; waited < 20000 && stat(go, &st) != 0; waited += 5) usleep(5000);
    }
    return std::atoi(argv[2]);
}
