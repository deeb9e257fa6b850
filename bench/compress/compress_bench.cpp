// One compression of a file, timed: the first compressed copy of a served
// file as the service builds it (BuildCompressedCopy: read, deflate, write,
// put on disk, rename), the deflate pump alone into a plain file
// (CompressFileToFile, nothing put on disk), or the pump with callbacks that
// read and write in 256 KiB pieces ("gathered": what the system calls of
// 4 KiB blocks cost, by difference with "pump"; the stream is the same).
//
//   compress_bench copy|pump|gathered SOURCE DESTINATION
//
// Prints one line: "wall=<s> cpu=<s> in=<bytes> out=<bytes>", cpu being the
// process's user and system time of the compression. run.sh runs it beside
// pigz on the same core.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "platform/afxfile.h"
#include "platform/cstring.h"
#include "server/transfer.h"
#include "util/crypt/compress.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"

namespace {

double Seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The pump with callbacks that read ahead and gather output in large pieces,
// to tell how much of the time is the system calls of 4 KiB blocks.
struct Gathered : HxCompressContext {
    std::vector<BYTE> in = std::vector<BYTE>(256 << 10);
    size_t inAt = 0, inEnd = 0;
    std::vector<BYTE> out = std::vector<BYTE>(256 << 10);
    size_t outEnd = 0;
};
UINT ReadGathered(BYTE* buffer, UINT* size, HxCompressContext* context) {
    auto* g = static_cast<Gathered*>(context);
    UINT got = 0;
    while (got < *size) {
        if (g->inAt == g->inEnd) {
            g->inAt = 0;
            g->inEnd = g->srcFile->Read(g->in.data(), static_cast<UINT>(g->in.size()));
            if (g->inEnd == 0) break;
        }
        const size_t n = std::min<size_t>(*size - got, g->inEnd - g->inAt);
        std::memcpy(buffer + got, g->in.data() + g->inAt, n);
        g->inAt += n;
        got += static_cast<UINT>(n);
    }
    return got;
}
void WriteGathered(const BYTE* buffer, UINT* size, HxCompressContext* context) {
    auto* g = static_cast<Gathered*>(context);
    if (g->outEnd + *size > g->out.size()) {
        g->dstFile->Write(g->out.data(), static_cast<UINT>(g->outEnd));
        g->outEnd = 0;
    }
    std::memcpy(g->out.data() + g->outEnd, buffer, *size);
    g->outEnd += *size;
    g->produced += *size;
}

int Usage() {
    std::fprintf(stderr, "usage: compress_bench copy|pump|gathered SOURCE DESTINATION\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return Usage();
    const std::string mode = argv[1];
    if (mode != "copy" && mode != "pump" && mode != "gathered") return Usage();
    const CString source = CString::FromUtf8(argv[2]);
    const CString destination = CString::FromUtf8(argv[3]);

    // Opened as the service opens a file it serves.
    std::unique_ptr<HxFile> in(OpenLocalForRead(source));
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", argv[2]);
        return 1;
    }
    const ULONGLONG inBytes = in->GetLength();
    ULONGLONG outBytes = 0;
    int code = 0;

    const double wall0 = Seconds(CLOCK_MONOTONIC);
    const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (mode == "copy") {
        CFile* copy = nullptr;
        if (BuildCompressedCopy(in.get(), destination, &copy, &code) != CopyBuild::Built) {
            std::fprintf(stderr, "the copy failed, code %d\n", code);
            return 1;
        }
        outBytes = copy->GetLength();
        delete copy;
    } else if (mode == "gathered") {
        HxFile out(HXFILE_TYPE_PLAIN);
        if (!out.Open(destination, CFile::modeCreate | CFile::modeReadWrite)) return 1;
        Gathered g;
        g.srcFile = in.get();
        g.dstFile = &out;
        code = DeflatePump(ReadGathered, WriteGathered, HX_DEFAULT_COMPRESSION, &g);
        if (g.outEnd) out.Write(g.out.data(), static_cast<UINT>(g.outEnd));
        out.Close();
    } else {
        HxFile out(HXFILE_TYPE_PLAIN);
        if (!out.Open(destination, CFile::modeCreate | CFile::modeReadWrite)) {
            std::fprintf(stderr, "cannot create %s\n", argv[3]);
            return 1;
        }
        if (CompressFileToFile(&out, in.get(), nullptr, &code) <= 0 && code != 0) {
            std::fprintf(stderr, "compression failed, code %d\n", code);
            return 1;
        }
        out.Close();
    }
    const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
    if (mode != "copy") {
        CFile check;
        if (check.Open(destination, CFile::modeRead)) outBytes = check.GetLength();
    }
    std::printf("wall=%.3f cpu=%.3f in=%llu out=%llu\n", wall, cpu, static_cast<unsigned long long>(inBytes),
                static_cast<unsigned long long>(outBytes));
    return 0;
}
