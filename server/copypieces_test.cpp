// A compressed copy reads its source and writes its stream in large pieces
// while the compressor works in 4 KiB blocks: the copy must be byte for byte
// the stream of the source as the compressor makes it from memory, whatever
// the sizes around the pieces' edges, and a read that fails in a later piece
// must still fail the build.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/afxfile.h"
#include "server/transfer.h"
#include "tests/support/server/page_testsupport.h"
#include "tests/support/server/transfer_testsupport.h"
#include "util/crypt/compress.h"
#include "util/file/hxfile.h"

namespace {

using pagetest::W;

// The size of the pieces in which a copy reads and writes.
constexpr std::size_t kPiece = 64 << 10;

// Bytes that do not compress (their stream is larger than they are) or that
// compress well.
std::string Content(std::size_t size, bool random) {
    std::string out(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
    for (std::size_t i = 0; i < size; ++i) {
        if (random) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            out[i] = static_cast<char>(x >> 24);
        } else {
            out[i] = "0123456789,.;ABCDEF\n"[(i * 7 + i / 33) % 20];
        }
    }
    return out;
}

// The stream the compressor makes of `data` read from memory 4 KiB at a time.
std::string StreamOf(const std::string& data) {
    std::vector<BYTE> out(data.size() + data.size() / 100 + 1024);
    int code = 99;
    const int size = CompressMemToMem(reinterpret_cast<const BYTE*>(data.data()), static_cast<UINT>(data.size()),
                                      out.data(), out.size(), nullptr, &code);
    EXPECT_EQ(Z_OK, code);
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(size));
}

class CopyPieces : public pagetest::PageTest {
protected:
    std::unique_ptr<CFile> OpenSource(const std::string& name) {
        return std::make_unique<CFile>(CString(WPath(name)), CFile::modeRead | CFile::shareDenyWrite);
    }
};

TEST_F(CopyPieces, WholeCopyIsTheStreamOfTheFileAtEverySizeAroundThePieces) {
    const std::size_t sizes[] = {0, 1, 4096, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 4097, 5 * kPiece / 2};
    for (bool random : {true, false}) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE((random ? "random " : "text ") + std::to_string(size));
            const std::string content = Content(size, random);
            Write("f.dat", content);
            auto source = OpenSource("f.dat");
            CFile* copy = nullptr;
            int code = 99;
            ASSERT_EQ(CopyBuild::Built, BuildCompressedCopy(source.get(), CString(WPath("f.dat-cpz")), &copy, &code));
            delete copy;
            EXPECT_EQ(StreamOf(content), Read("f.dat-cpz"));
        }
    }
}

TEST_F(CopyPieces, RangeCopyAcrossThePiecesIsTheStreamOfTheRange) {
    const std::string content = Content(3 * kPiece, true);
    Write("f.dat", content);
    struct Case {
        std::size_t offset, length;
    } cases[] = {{0, 3 * kPiece}, {1, 2 * kPiece + 5}, {kPiece - 3, kPiece + 6}, {2 * kPiece, 2 * kPiece}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        std::string range = content.substr(c.offset, c.length);
        range.resize(c.length, '\0');  // beyond the file's end the range is zeros
        auto source = OpenSource("f.dat");
        CFile* copy = nullptr;
        int code = 99;
        const CString copyPath(WPath("f$r$r.dat-cpz"));
        ASSERT_EQ(CopyBuild::Built, BuildCompressedRangeCopy(source.get(), static_cast<LONGLONG>(c.offset),
                                                             static_cast<DWORD>(c.length), copyPath, &copy, &code));
        delete copy;
        EXPECT_EQ(StreamOf(range), Read("f$r$r.dat-cpz"));
    }
}

TEST_F(CopyPieces, ReadFailingInALaterPieceFailsTheCopy) {
    Write("f.dat", Content(3 * kPiece, true));
    for (ULONGLONG failAt : {ULONGLONG(kPiece), ULONGLONG(kPiece + 1), ULONGLONG(2 * kPiece + 100)}) {
        SCOPED_TRACE(failAt);
        transfertest::FailingFrom source(CString(WPath("f.dat")), failAt);
        ASSERT_TRUE(source.opened);
        CFile* copy = nullptr;
        int code = 0;
        EXPECT_EQ(CopyBuild::CompressFailed, BuildCompressedCopy(&source, CString(WPath("f.dat-cpz")), &copy, &code));
        delete copy;
        EXPECT_EQ(Z_ERRNO, code);
        EXPECT_FALSE(Exists("f.dat-cpz"));
    }
}

}  // namespace
