// What a compressed download costs when the file changed while its old
// compressed copy is still being read. For each kind of reader of the old
// copy:
//   - "download": a getFileData of this process that is sending the old
//     copy into a pipe nobody drains yet;
//   - "holder": another program that keeps the copy open for reading
//     without sharing its deletion;
// the file is rewritten and then requested (getFileData, mode 0x11) twice
// while the reader still reads, and once after it let go. Each line gives
// the request's CPU time (this thread), its wall time, Status, the bytes
// sent, whether they were the new content's stream, and whether the copy on
// disk then held the new content.
//
//   copy_bench [--size MiB]
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/cstring.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "server/app.h"
#include "server/log.h"
#include "server/zelsv2auto.h"

namespace {

// Letters of a small alphabet at random: deflate works on them about as
// hard as on map data, and they shrink to about half.
std::string Content(size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    std::uint64_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        out[i] = static_cast<char>('a' + ((x * 0x2545F4914F6CDD1DULL) >> 60));
    }
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Whether `stream` is the zlib stream of `content`.
bool IsStreamOf(const std::string& stream, const std::string& content) {
    if (stream.empty()) return false;
    std::vector<Bytef> out(content.size() + 1);
    uLongf size = out.size();
    if (uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(stream.data()), stream.size()) != Z_OK)
        return false;
    return size == content.size() && std::memcmp(out.data(), content.data(), size) == 0;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Outcome {
    double cpu = 0;
    double wall = 0;
    LONG status = 0;
    LONG result = 0;
    std::string sent;
};

// getFileData of the whole file, mode 0x11, into a file of its own.
Outcome Request(const std::u16string& path, const std::string& sinkPath) {
    HANDLE sink = CreateFileW(CString::FromUtf8(sinkPath), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    Outcome o;
    if (sink == INVALID_HANDLE_VALUE) return o;
    ComPtr<CZelSv2Auto> obj = MakeCom<CZelSv2Auto>();
    obj->SetSessionID(u"BENCH-SESSION-0001");
    const double cpu = ThreadCpuSeconds();
    const auto wall = std::chrono::steady_clock::now();
    o.result = obj->getFileData(HandleToValue(sink), path.c_str(), 0x11, 0);
    o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    o.cpu = ThreadCpuSeconds() - cpu;
    o.status = obj->GetStatusValue();
    CloseHandle(sink);
    o.sent = ReadFile(sinkPath);
    return o;
}

void Print(const char* reader, const char* when, const Outcome& o, const std::string& content,
           const std::string& copyPath) {
    std::printf("%-9s %-28s cpu %7.3f s  wall %7.3f s  Status %3d  sent %10ld  new content %-3s  copy new %s\n",
                reader, when, o.cpu, o.wall, static_cast<int>(o.status), static_cast<long>(o.result),
                IsStreamOf(o.sent, content) ? "yes" : "no", IsStreamOf(ReadFile(copyPath), content) ? "yes" : "no");
}

// A download of this process that is sending the old copy: it writes into a
// pipe that is drained only by Finish.
class DownloadInProgress {
public:
    explicit DownloadInProgress(const std::u16string& path) {
        if (pipe(fds_) != 0) return;
        writer_ = WrapFileDescriptor(fds_[1], false);
        thread_ = std::thread([this, path] {
            ComPtr<CZelSv2Auto> obj = MakeCom<CZelSv2Auto>();
            obj->SetSessionID(u"BENCH-SESSION-0002");
            obj->getFileData(HandleToValue(writer_), path.c_str(), 0x11, 0);
            CloseHandle(writer_);
            close(fds_[1]);
        });
        // Sending has begun once the pipe holds bytes: the copy is open.
        int available = 0;
        while (ioctl(fds_[0], FIONREAD, &available) == 0 && available == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void Finish() {
        char buffer[65536];
        while (read(fds_[0], buffer, sizeof buffer) > 0) {
        }
        thread_.join();
        close(fds_[0]);
    }

private:
    int fds_[2] = {-1, -1};
    HANDLE writer_ = INVALID_HANDLE_VALUE;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    double sizeMiB = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--size") sizeMiB = std::atof(argv[i + 1]);
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/copy_bench.XXXXXX";
    if (!mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    LogFolder = CString::FromUtf8(folder + "/");
    DebugLevel = 1;
    const size_t size = static_cast<size_t>(sizeMiB * 1024 * 1024);
    const std::string file = folder + "/map.dat";
    const std::string copyPath = file + "-cpz";
    const std::string sinkPath = folder + "/sink";
    const std::u16string path = CString::FromUtf8(file).Str();
    std::printf("%.0f MiB file, getFileData mode 0x11\n", sizeMiB);

    std::uint64_t seed = 1;
    for (const char* reader : {"download", "holder"}) {
        std::string content = Content(size, seed++);
        WriteFile(file, content);
        std::filesystem::remove(copyPath);
        Print(reader, "builds the copy", Request(path, sinkPath), content, copyPath);

        DownloadInProgress* download = nullptr;
        HANDLE holder = INVALID_HANDLE_VALUE;
        if (std::string(reader) == "download") {
            download = new DownloadInProgress(path);
        } else {
            holder = CreateFileW(CString::FromUtf8(copyPath), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        content = Content(size, seed++);
        WriteFile(file, content);
        Print(reader, "file changed, old copy read", Request(path, sinkPath), content, copyPath);
        Print(reader, "again, old copy still read", Request(path, sinkPath), content, copyPath);
        if (download) {
            download->Finish();
            delete download;
        }
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        Print(reader, "after the reader let go", Request(path, sinkPath), content, copyPath);
        Print(reader, "next", Request(path, sinkPath), content, copyPath);
    }

    CloseLogFile();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
