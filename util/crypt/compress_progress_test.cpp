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

// A stop request ends the source: compression still closes a valid stream,
// of the data read before the request; decompression is cut short.
TEST(CompressProgress, StopEndsCompressionWithAValidShorterStream) {
    Bytes data = Noise(20000);
    CMemFile src, dst;
    Fill(src, data);
    RecordingProgress stopper(2);
    int code = 99;
    ASSERT_GT(CompressFileToFile(&dst, &src, &stopper, &code), 0);
    EXPECT_EQ(code, Z_OK);
    EXPECT_EQ(stopper.reports.size(), 2u);
    // The second read was refused: only the first 4096 bytes went in.
    EXPECT_EQ(Inflate(Contents(dst), data.size()), Bytes(data.begin(), data.begin() + 4096));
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
