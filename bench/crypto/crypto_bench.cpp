// How fast the service enciphers: MB/s (10^6 bytes a second) of RC4, SHA-1
// and the own stream cipher on 64 KiB blocks, and the end-to-end time of an
// enciphered getFileData into a handle (modes 0x20 and 0x40) and of an
// enciphered page download (PutFileData, mode 0x20, on an in-memory page).
//
//   crypto_bench [--size MiB] [--seconds S] [--openssl-rc4 MB/s] [--openssl-sha1 MB/s]
//
// The openssl figures (from `openssl speed`, see run.sh) are printed beside
// the own ones with their ratio.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/cstring.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/web/memorypage.h"
#include "platform/wincrypt.h"
#include "server/app.h"
#include "server/log.h"
#include "server/zelsv20auto.h"
#include "server/zelsv2auto.h"
#include "util/crypt/sha1.h"
#include "util/crypt/sha1_transform.h"
#include "util/crypt/streamcipher.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 64 * 1024;

struct Options {
    double sizeMiB = 256;
    double seconds = 1.0;
    double opensslRc4 = 0;
    double opensslSha1 = 0;
};

std::vector<BYTE> Random(size_t n, std::uint64_t seed) {
    std::vector<BYTE> out(n);
    std::uint64_t x = seed;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        const std::uint64_t v = x * 0x2545F4914F6CDD1DULL;
        std::memcpy(&out[i], &v, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<BYTE>(i);
    return out;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// MB/s of `step` run over one 64 KiB block again and again for about the
// given time.
template <class F>
double Throughput(double seconds, F&& step) {
    std::vector<BYTE> block = Random(kBlock, 42);
    for (int i = 0; i < 16; ++i) step(block.data(), kBlock);  // warm up
    const auto start = Clock::now();
    std::uint64_t bytes = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 64; ++i) step(block.data(), kBlock);
        bytes += 64 * kBlock;
        elapsed = SecondsSince(start);
    } while (elapsed < seconds);
    return static_cast<double>(bytes) / elapsed / 1e6;
}

void PrintRate(const char* what, double own, double openssl) {
    if (openssl > 0)
        std::printf("%-34s %10.1f MB/s   openssl %10.1f MB/s   ratio %.2f\n", what, own, openssl, own / openssl);
    else
        std::printf("%-34s %10.1f MB/s\n", what, own);
}

void PrintTransfer(const char* what, double seconds, std::uint64_t bytes, bool ok) {
    std::printf("%-34s %10.3f s     %10.1f MB/s%s\n", what, seconds, static_cast<double>(bytes) / seconds / 1e6,
                ok ? "" : "   FAILED");
}

// getFileData of the whole file into a handle on /dev/null.
void HandleTransfer(const char* what, const std::u16string& path, LONG mode, std::uint64_t size) {
    HANDLE sink = CreateFileW(u"/dev/null", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (sink == INVALID_HANDLE_VALUE) {
        std::printf("%-34s cannot open /dev/null\n", what);
        return;
    }
    ComPtr<CZelSv2Auto> obj = MakeCom<CZelSv2Auto>();
    obj->SetSessionID(u"BENCH-SESSION-0001");
    const auto start = Clock::now();
    const LONG result = obj->getFileData(HandleToValue(sink), path.c_str(), mode, 0);
    const double seconds = SecondsSince(start);
    CloseHandle(sink);
    PrintTransfer(what, seconds, size, static_cast<std::uint64_t>(result) == size);
}

// PutFileData of the whole file on an in-memory page.
void PageTransfer(const char* what, const std::u16string& path, LONG mode, std::uint64_t size) {
    ComPtr<CZelSv20Auto> obj = MakeCom<CZelSv20Auto>();
    MemoryPage page({}, u"BENCH-SESSION-0001");
    const auto start = Clock::now();
    obj->OnStartPage(page.Context());
    const LONG result = obj->PutFileData(path.c_str(), mode);
    obj->OnEndPage();
    page.EndPage();
    const double seconds = SecondsSince(start);
    const bool ok = static_cast<std::uint64_t>(result) == size && page.Client().body.size() == size;
    PrintTransfer(what, seconds, size, ok);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (name == "--size") o.sizeMiB = value;
        else if (name == "--seconds") o.seconds = value;
        else if (name == "--openssl-rc4") o.opensslRc4 = value;
        else if (name == "--openssl-sha1") o.opensslSha1 = value;
        else std::fprintf(stderr, "unknown option %s\n", name.c_str());
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);

    std::printf("64 KiB blocks\n");
    const std::vector<BYTE> rc4Key = Random(16, 7);
    CryptRc4 rc4(rc4Key.data(), 16);
    PrintRate("RC4 (CryptRc4)", Throughput(o.seconds, [&](BYTE* p, size_t n) { rc4.Run(p, static_cast<DWORD>(n)); }),
              o.opensslRc4);
    CSHA1 sha;
    PrintRate("SHA-1 (CSHA1)",
              Throughput(o.seconds, [&](BYTE* p, size_t n) { sha.Update(p, static_cast<UINT>(n)); }),
              o.opensslSha1);
    if (sha1transform::HasShaInstructions()) {
        // CSHA1 runs on the SHA instructions; the portable form for comparison.
        DWORD state[5] = {}, workspace[16];
        PrintRate("SHA-1 portable form", Throughput(o.seconds, [&](BYTE* p, size_t n) {
                      sha1transform::Portable(state, workspace, p, n / 64);
                  }),
                  o.opensslSha1);
    }
    const std::vector<BYTE> ownKey = Random(98, 9);
    HxStreamCipher own(ownKey.data(), static_cast<int>(ownKey.size()));
    PrintRate("stream cipher (HxStreamCipher)",
              Throughput(o.seconds, [&](BYTE* p, size_t n) { own.Process(p, static_cast<DWORD>(n)); }), 0);

    // A data folder with one file of the given size; temporary files of the
    // transfers go to the same disk.
    char folderTemplate[] = "/tmp/crypto_bench.XXXXXX";
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? std::string(tmp) + "/crypto_bench.XXXXXX" : folderTemplate;
    if (!mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(o.sizeMiB * 1024 * 1024);
    const std::string file = folder + "/map.dat";
    {
        const std::vector<BYTE> content = Random(size, 1234);
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
            std::perror("write");
            return 1;
        }
        std::fclose(f);
    }
    LogFolder = CString::FromUtf8(folder + "/");
    DebugLevel = 1;
    BufferKB = 1024;
    Buffer = 0;
    const std::u16string path = CString::FromUtf8(file).Str();

    std::printf("\nend to end, %.0f MiB\n", o.sizeMiB);
    HandleTransfer("getFileData mode 0 (plain)", path, 0, size);
    HandleTransfer("getFileData mode 0x20 (RC4)", path, 0x20, size);
    HandleTransfer("getFileData mode 0x40 (own cipher)", path, 0x40, size);
    // The in-memory page keeps the whole body in one growing vector: its own
    // copies weigh in these two figures (run.sh adds the HTTP host's).
    std::printf("in-memory page (its own copies included)\n");
    PageTransfer("PutFileData mode 0 (plain page)", path, 0, size);
    PageTransfer("PutFileData mode 0x20 (RC4 page)", path, 0x20, size);

    CloseLogFile();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
