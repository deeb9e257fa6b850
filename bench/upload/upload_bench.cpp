// Times uploads of a small file through WriteInPlaceOf, the step both
// components store their uploads with, in three folders: one that holds the
// target alone, one beside N versions of it (x$1.dat ... x$N.dat) and one
// beside N other files. For each it prints the median and the slowest of
// the replace step (from the written temporary file to the new file at the
// target, the part done under the folder's update lock) and of the whole
// call.
//
//   upload_bench [--files N] [--uploads K] [--dir FOLDER] [--readers R]
//
// Defaults: N = 100000, K = 21, FOLDER a new folder under $TMPDIR or /tmp
// (removed afterwards). The folder should lie on the file system the
// service's data lives on. With R > 0 it then uploads K times a 1 MiB file
// that R threads download over and over meanwhile (open, read whole,
// close), as uploads do (waiting for readers), and prints how many uploads
// failed and how long they took.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/cstring.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "server/upload.h"
#include "util/file/hxfile.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point g_written, g_replaced;
int g_waits = 0;

void Observe(ReplaceStep step, LPCWSTR) {
    if (step == ReplaceStep::TempWritten) g_written = Clock::now();
    if (step == ReplaceStep::Replaced) g_replaced = Clock::now();
    if (step == ReplaceStep::WaitingForFolder || step == ReplaceStep::WaitingForReaders) ++g_waits;
}

void Touch(const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    if (write(fd, "v", 1) != 1) std::exit(1);
    close(fd);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double stepMedian, stepMax, callMedian, callMax;
};

Figures Run(const std::string& folder, int uploads) {
    const CString target = CString::FromUtf8(folder + "/x.dat");
    std::vector<double> steps, calls;
    SetReplaceStepObserver(Observe);
    for (int i = 0; i < uploads; ++i) {
        const auto start = Clock::now();
        const ReplaceOutcome outcome = WriteInPlaceOf(target, TRUE, [](HxFile& file) {
            file.Write("new content\n", 12);
            return true;
        });
        const auto end = Clock::now();
        if (outcome != ReplaceOutcome::Written) {
            std::fprintf(stderr, "upload %d into %s failed (%d)\n", i, folder.c_str(), static_cast<int>(outcome));
            std::exit(1);
        }
        steps.push_back(Ms(g_replaced - g_written));
        calls.push_back(Ms(end - start));
    }
    SetReplaceStepObserver(nullptr);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {median(steps), *std::max_element(steps.begin(), steps.end()), median(calls),
            *std::max_element(calls.begin(), calls.end())};
}

// K uploads of a 1 MiB file that `readers` threads keep reading.
void RunBesideReaders(const std::string& folder, int readers, int uploads) {
    std::filesystem::create_directories(folder);
    const std::string content(1 << 20, 'r');
    {
        const int fd = open((folder + "/x.dat").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::exit(1);
        close(fd);
    }
    const CString target = CString::FromUtf8(folder + "/x.dat");
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&] {
            std::vector<char> buffer(64 * 1024);
            while (!stop) {
                // As a download opens its source: writing denied.
                HANDLE h = CreateFileW(target, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
                if (h == INVALID_HANDLE_VALUE) continue;
                DWORD got = 0;
                size_t total = 0;
                while (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0)
                    total += got;
                CloseHandle(h);
                if (total == content.size()) ++reads;
            }
        });
    }
    int failed = 0;
    std::vector<double> calls;
    for (int i = 0; i < uploads; ++i) {
        const auto start = Clock::now();
        const ReplaceOutcome outcome = WriteInPlaceOf(target, TRUE, [&](HxFile& file) {
            file.Write(content.data(), static_cast<UINT>(content.size()));
            return true;
        }, {}, ReplaceOptions{true});
        calls.push_back(Ms(Clock::now() - start));
        if (outcome != ReplaceOutcome::Written) ++failed;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    std::sort(calls.begin(), calls.end());
    std::printf("beside %d readers    %d of %d uploads failed   upload %8.2f / %8.2f ms (median / slowest), "
                "%ld whole downloads\n",
                readers, failed, uploads, calls[calls.size() / 2], calls.back(), reads.load());
    std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    int files = 100000, uploads = 21, readers = 0;
    std::string base;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--files") files = std::atoi(argv[i + 1]);
        else if (arg == "--uploads") uploads = std::atoi(argv[i + 1]);
        else if (arg == "--dir") base = argv[i + 1];
        else if (arg == "--readers") readers = std::atoi(argv[i + 1]);
    }
    if (files < 0 || uploads < 1) {
        std::fprintf(stderr, "usage: upload_bench [--files N] [--uploads K] [--dir FOLDER]\n");
        return 2;
    }
    bool removeBase = false;
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/upload_bench.XXXXXX";
        if (!mkdtemp(templ.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        base = templ;
        removeBase = true;
    }

    struct Setup {
        const char* name;
        const char* pattern;  // printf pattern of the extra names, or null
    } setups[] = {
        {"empty folder", nullptr},
        {"beside versions", "x$%d.dat"},
        {"beside other files", "other%06d.dat"},
    };
    std::printf("upload replace step, %d uploads of 12 bytes each, N = %d (median / slowest, ms)\n", uploads,
                files);
    int n = 0;
    for (const Setup& s : setups) {
        const std::string folder = base + "/f" + std::to_string(++n);
        std::filesystem::create_directories(folder);
        Touch(folder + "/x.dat");
        if (s.pattern) {
            char name[64];
            for (int i = 1; i <= files; ++i) {
                std::snprintf(name, sizeof name, s.pattern, i);
                Touch(folder + "/" + name);
            }
        }
        const Figures f = Run(folder, uploads);
        std::printf("%-20s replace step %8.2f / %8.2f   whole upload %8.2f / %8.2f   waits %d\n", s.name, f.stepMedian,
                    f.stepMax, f.callMedian, f.callMax, g_waits);
        g_waits = 0;
        std::fflush(stdout);
        std::filesystem::remove_all(folder);
    }
    if (readers > 0) RunBesideReaders(base + "/readers", readers, uploads);
    if (removeBase) std::filesystem::remove_all(base);
    return 0;
}
