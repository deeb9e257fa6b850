// HxCryptEx reports each chunk of a buffer or file operation to a progress
// sink.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/afxfile.h"
#include "util/crypt/cryptex.h"
#include "util/sys/progress.h"

namespace {

using Bytes = std::vector<BYTE>;
using Reports = std::vector<std::pair<ULONGLONG, ULONGLONG>>;

// Keeps the reports in the order they arrive, so that a test compares the whole list at once: a
// missing, extra or reordered report fails it.
class RecordingProgress : public HxProgress {
public:
    int SetProgress(ULONGLONG done, ULONGLONG total) override {
        reports.emplace_back(done, total);
        return 0;
    }
    Reports reports;
};

Bytes Pattern(size_t n) {
    Bytes b(n);
    // Gives 3, 10, 17 and so on modulo 256, a sequence that repeats after 256 bytes.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 7 + 3);
    return b;
}

// The chunks are 0x10000 bytes: 150000 bytes make three.
const Reports kThreeChunks = {{0x10000, 150000}, {0x20000, 150000}, {150000, 150000}};

TEST(CryptExProgress, BufferOperationsReportEachChunk) {
    Bytes plain = Pattern(150000), enc(150000), back(150000);
    HxCryptEx cx;
    ASSERT_TRUE(cx.Init("key", 3));
    RecordingProgress p1;
    ASSERT_EQ(cx.Encrypt(plain.data(), 150000, enc.data(), 150000, &p1), 150000u);
    EXPECT_EQ(p1.reports, kThreeChunks);

    // Each operation gets its own sink, since the list is not emptied between them.
    RecordingProgress p2;
    ASSERT_EQ(cx.Decrypt(enc.data(), 150000, back.data(), 150000, &p2), 150000u);
    EXPECT_EQ(p2.reports, kThreeChunks);
    EXPECT_EQ(back, plain);
}

TEST(CryptExProgress, FileOperationsReportAgainstTheCountedTotal) {
    Bytes plain = Pattern(150000);
    CMemFile src, enc, back;
    src.Write(plain.data(), 150000);
    // EncryptFile reads from the source's current position, which after Write is the end; without
    // the rewind nothing would be left to encipher.
    src.Seek(0, CFile::begin);
    HxCryptEx cx;
    ASSERT_TRUE(cx.Init("key", 3));
    RecordingProgress p1;
    ASSERT_EQ(cx.EncryptFile(&src, &enc, 0, &p1), 150000u);
    EXPECT_EQ(p1.reports, kThreeChunks);

    // A count limits the total that progress is measured against.
    enc.Seek(0, CFile::begin);
    RecordingProgress p2;
    ASSERT_EQ(cx.DecryptFile(&enc, &back, 70000, &p2), 70000u);
    // 70000 bytes are one full chunk of 65536 and a rest of 4464, so two reports come, both
    // against 70000 and not the file's 150000.
    EXPECT_EQ(p2.reports, (Reports{{0x10000, 70000}, {70000, 70000}}));
    back.Seek(0, CFile::begin);
    Bytes got(70000);
    ASSERT_EQ(back.Read(got.data(), 70000), 70000u);
    EXPECT_EQ(got, Bytes(plain.begin(), plain.begin() + 70000));
}

}  // namespace
