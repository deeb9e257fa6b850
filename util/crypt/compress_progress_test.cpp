// The compression operations report to a progress sink and stop when it asks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <utility>
#include <vector>

#include "platform/afxfile.h"
#include "util/crypt/compress.h"
#include "util/sys/progress.h"

namespace {

using Bytes = std::vector<BYTE>;

// Records every report; asks to stop once `stopAfter` reports were made
// (0: never).
class RecordingProgress : public HxProgress {
public:
    explicit RecordingProgress(size_t stopAfter = 0) : m_stopAfter(stopAfter) {}
    int SetProgress(ULONGLONG done, ULONGLONG total) override {
        reports.emplace_back(done, total);
        return 0;
    }
    BOOL IsCancelled() override {
        ++asked;
        return m_stopAfter != 0 && reports.size() >= m_stopAfter;
    }
    std::vector<std::pair<ULONGLONG, ULONGLONG>> reports;
    size_t asked = 0;

private:
    size_t m_stopAfter;
};

// Data that compresses poorly, so that the compressed form spans several
// 4096-byte reads too.
Bytes Noise(size_t n) {
    Bytes b(n);
    UINT x = 12345;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<BYTE>(x >> 24);
    }
    return b;
}

Bytes Contents(CMemFile& f) {
    f.Seek(0, CFile::begin);
    Bytes b(static_cast<size_t>(f.GetLength()));
    if (!b.empty()) f.Read(b.data(), static_cast<UINT>(b.size()));
    return b;
}

void Fill(CMemFile& f, const Bytes& b) {
    f.Write(b.data(), static_cast<UINT>(b.size()));
    f.Seek(0, CFile::begin);
}

Bytes Inflate(const Bytes& z, size_t room) {
    Bytes out(room);
    uLongf n = static_cast<uLongf>(room);
    EXPECT_EQ(uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size())), Z_OK);
    out.resize(n);
    return out;
}

TEST(CompressProgress, FileReadsReportPositionAgainstLength) {
    Bytes data = Noise(10000);
    CMemFile src, dst;
    Fill(src, data);
    RecordingProgress progress;
    int code = 99;
    ASSERT_GT(CompressFileToFile(&dst, &src, &progress, &code), 0);
    EXPECT_EQ(code, Z_OK);
    // Reads of 4096 bytes; the short third one ends the source.
    std::vector<std::pair<ULONGLONG, ULONGLONG>> expected = {
        {4096, 10000}, {8192, 10000}, {10000, 10000}};
    EXPECT_EQ(progress.reports, expected);
    EXPECT_EQ(progress.asked, progress.reports.size());
    EXPECT_EQ(Inflate(Contents(dst), data.size()), data);
}

TEST(CompressProgress, MemoryReadsReportSourcePosition) {
    Bytes data = Noise(5000);
    Bytes out(6000);
    RecordingProgress progress;
    int code = 99;
    int n = CompressMemToMem(data.data(), 5000, out.data(), out.size(), &progress, &code);
    ASSERT_GT(n, 0);
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.front(), (std::pair<ULONGLONG, ULONGLONG>{4096, 5000}));
    EXPECT_EQ(progress.reports.back(), (std::pair<ULONGLONG, ULONGLONG>{5000, 5000}));
    for (const auto& r : progress.reports) EXPECT_EQ(r.second, 5000u);
}

// A stop request fails compression in every entry point that takes a sink:
// 0, the code of a stream cut short, and no closed stream in the
// destination (at most the full blocks written before the stop).
TEST(CompressProgress, StopMakesCompressionFail) {
    const Bytes data = Noise(200000);
    struct Case {
        const char* entry;
        int (*run)(const Bytes& data, CMemFile& fileOut, Bytes& memOut, HxProgress* progress, int* code);
        bool toFile;
    } cases[] = {
        {"CompressFileToFile",
         [](const Bytes& d, CMemFile& f, Bytes&, HxProgress* p, int* c) {
             CMemFile source;
             Fill(source, d);
             return CompressFileToFile(&f, &source, p, c);
         },
         true},
        {"CompressMemToFile",
         [](const Bytes& d, CMemFile& f, Bytes&, HxProgress* p, int* c) {
             return CompressMemToFile(d.data(), static_cast<UINT>(d.size()), &f, p, c);
         },
         true},
        {"CompressMemToMem",
         [](const Bytes& d, CMemFile&, Bytes& m, HxProgress* p, int* c) {
             return CompressMemToMem(d.data(), static_cast<UINT>(d.size()), m.data(), m.size(), p, c);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        CMemFile fileOut;
        Bytes memOut(300000, 0xEE);
        RecordingProgress stopper(20);
        int code = 99;
        EXPECT_EQ(c.run(data, fileOut, memOut, &stopper, &code), 0);
        EXPECT_EQ(code, Z_BUF_ERROR);
        EXPECT_EQ(stopper.reports.size(), 20u);
        if (c.toFile) {
            EXPECT_EQ(fileOut.GetLength() % 4096, 0u) << "a partial block was written";
            EXPECT_LT(fileOut.GetLength(), 20u * 4096);
        }
        // Without a stop request the same run goes through.
        RecordingProgress watcher;
        CMemFile again;
        EXPECT_GT(c.run(data, again, memOut, &watcher, &code), 0);
        EXPECT_EQ(code, Z_OK);
    }
}

TEST(CompressProgress, StopMakesDecompressionFail) {
    Bytes data = Noise(20000);
    CMemFile plain, packed;
    Fill(plain, data);
    ASSERT_GT(CompressFileToFile(&packed, &plain, nullptr, nullptr), 0);
    packed.Seek(0, CFile::begin);

    CMemFile out;
    RecordingProgress stopper(1);
    int code = 99;
    EXPECT_EQ(UncompressFile(&out, &packed, &stopper, &code), 0);
    EXPECT_EQ(code, Z_BUF_ERROR);

    // Without a stop request the same stream expands in full.
    packed.Seek(0, CFile::begin);
    CMemFile whole;
    RecordingProgress watcher;
    ASSERT_GT(UncompressFile(&whole, &packed, &watcher, &code), 0);
    EXPECT_EQ(Contents(whole), data);
    EXPECT_FALSE(watcher.reports.empty());
}

}  // namespace
