/*
 * Checks the compression entry points against zlib itself: what they pack must open with zlib's
 * own inflater, and what zlib packs must come back unchanged through them. Small helpers make
 * repeatable input, load memory files and read them back. The cases cover round trips between
 * files and memory, empty input, damaged streams, destinations that are too small, null arguments
 * and the block sizes used by the pumps. Result codes start at a value that zlib does not return,
 * so a test can tell whether a call wrote the code or left it alone.
 */
#include "util/crypt/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "platform/afxfile.h"

namespace {

using Bytes = std::vector<BYTE>;

// The fixed seed gives the same bytes on every run. Data like this does not compress, so its
// deflate stream comes out slightly longer than the input, which the cut-off and block tests rely
// on.
Bytes RandomBytes(size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<BYTE>(rng());
    return b;
}

// Text-like data that compresses well but is not a single repeated byte.
Bytes TextBytes(size_t n) {
    // The string holds 40 characters without its terminating zero, which is why the index is taken
    // modulo sizeof minus 1.
    static const char words[] = "map layer point polygon survey boundary ";
    Bytes b(n);
    // A step of 7 visits all 40 characters because 7 and 40 share no factor, and i / 13 shifts the
    // walk by one every 13 bytes. Index 1 gives 7, an 'e'; index 13 gives 91 + 1 = 92, modulo 40
    // is 12, an 'i'. The pattern repeats every 520 bytes.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(words[(i * 7 + i / 13) % (sizeof words - 1)]);
    return b;
}

// Reads the whole file whatever its position is, then puts the position back, so a check in the
// middle of a test does not move the place where the next operation starts.
Bytes Contents(CMemFile& file) {
    ULONGLONG keep = file.GetPosition();
    Bytes out(static_cast<size_t>(file.GetLength()));
    file.SeekToBegin();
    // An empty vector may hand out a null data pointer, so an empty file is not read at all.
    if (!out.empty()) {
        EXPECT_EQ(file.Read(out.data(), static_cast<UINT>(out.size())), out.size());
    }
    file.Seek(static_cast<LONGLONG>(keep), CFile::begin);
    return out;
}

// Expects a fresh file. The rewind matters because the operations under test read from the current
// position; without it they would find nothing left.
void Fill(CMemFile& file, const Bytes& data) {
    if (!data.empty()) file.Write(data.data(), static_cast<UINT>(data.size()));
    file.SeekToBegin();
}

// What zlib's own one-shot inflater makes of a stream: the check that the
// output is a plain zlib stream any inflater reads.
Bytes ZlibInflate(const Bytes& stream, size_t expected) {
    // The spare byte keeps the buffer non-empty when nothing is expected. It also lets a stream
    // that is one byte too long inflate, so that the comparison in the caller shows the
    // difference.
    Bytes out(expected + 1);
    uLongf outLen = static_cast<uLongf>(out.size());
    int rc = uncompress(out.data(), &outLen, stream.data(), static_cast<uLong>(stream.size()));
    EXPECT_EQ(rc, Z_OK);
    // uncompress has replaced outLen, the room offered, with the number of bytes it really
    // produced.
    out.resize(outLen);
    return out;
}

// Makes reference streams with zlib alone, so the inflating tests do not depend on the compressing
// side being right. compressBound gives the worst-case size, and compress then stores the real one
// in len.
Bytes ZlibDeflate(const Bytes& data) {
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    Bytes out(len);
    EXPECT_EQ(compress(out.data(), &len, data.data(), static_cast<uLong>(data.size())), Z_OK);
    out.resize(len);
    return out;
}

// The name becomes the suffix of the generated test, so it has to be unique and alphanumeric. The
// random flag chooses RandomBytes over TextBytes.
struct RoundTripCase {
    const char* name;
    size_t size;
    bool random;
};

class CompressRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Sizes around the 4096-byte pump buffers: an exact multiple makes the last
// read come back with 0 bytes; several megabytes of random data keep the
// output buffer filling while input from a full read remains.
INSTANTIATE_TEST_SUITE_P(Sizes, CompressRoundTrip,
                         ::testing::Values(RoundTripCase{"one", 1, false},
                                           RoundTripCase{"below", 4095, true},
                                           RoundTripCase{"exact", 4096, true},
                                           RoundTripCase{"twoexact", 8192, false},
                                           RoundTripCase{"odd", 3 * 4096 + 17, true},
                                           RoundTripCase{"text", 600000, false},
                                           RoundTripCase{"randomMB", 3 * 1024 * 1024 + 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CompressRoundTrip, FileToFileAndBack) {
    const Bytes data = GetParam().random ? RandomBytes(GetParam().size) : TextBytes(GetParam().size);
    CMemFile src, packed, unpacked;
    Fill(src, data);

    // 99 is not a zlib code, so finding Z_OK afterwards proves that the call filled it in.
    int code = 99;
    int n = CompressFileToFile(&packed, &src, nullptr, &code);
    EXPECT_EQ(code, Z_OK);
    Bytes stream = Contents(packed);
    ASSERT_EQ(static_cast<size_t>(n), stream.size());
    // Stops the test here if the stream is too short for the two header bytes indexed next.
    ASSERT_GE(stream.size(), 2u);
    // 0x78 stands for deflate with a 32 KB window and 0x9C for the default level. Read together,
    // 0x789C is 30876 = 31 * 996, and a zlib header must be a multiple of 31.
    EXPECT_EQ(stream[0], 0x78);
    EXPECT_EQ(stream[1], 0x9C);
    EXPECT_EQ(ZlibInflate(stream, data.size()), data);

    // Compressing left the position at the end of the stream and Contents restored it there, so
    // the file has to be rewound before it can be expanded.
    packed.SeekToBegin();
    code = 99;
    n = UncompressFile(&unpacked, &packed, nullptr, &code);
    EXPECT_EQ(code, Z_OK);
    EXPECT_EQ(static_cast<size_t>(n), data.size());
    EXPECT_EQ(Contents(unpacked), data);
}

TEST_P(CompressRoundTrip, MemoryToMemoryAndBack) {
    const Bytes data = GetParam().random ? RandomBytes(GetParam().size, 11) : TextBytes(GetParam().size);
    // Leaves room for input that grows: one byte gets 1025 bytes, and the 3145733 random bytes get
    // 31457 + 1024 extra.
    Bytes packed(data.size() + data.size() / 100 + 1024);
    int code = 99;
    int n = CompressMemToMem(data.data(), static_cast<UINT>(data.size()), packed.data(), packed.size(),
                             nullptr, &code);
    ASSERT_EQ(code, Z_OK);
    ASSERT_GT(n, 0);
    // Cuts the buffer to the stream itself, so that the inflating calls below see no unused bytes
    // behind it.
    packed.resize(static_cast<size_t>(n));
    EXPECT_EQ(ZlibInflate(packed, data.size()), data);

    // The destination has exactly the size of the data. Output that just fits must still end with
    // Z_OK and the full count.
    Bytes unpacked(data.size());
    n = UncompressMemToMem(packed.data(), static_cast<UINT>(packed.size()), unpacked.data(),
                           unpacked.size(), nullptr, &code);
    EXPECT_EQ(code, Z_OK);
    EXPECT_EQ(static_cast<size_t>(n), data.size());
    EXPECT_EQ(unpacked, data);

    // The same stream read from a file into memory.
    CMemFile file;
    Fill(file, packed);
    Bytes again(data.size());
    EXPECT_EQ(UncompressFileToMem(&file, again.data(), again.size(), nullptr, &code),
              static_cast<int>(data.size()));
    EXPECT_EQ(again, data);
}

// The length is 0 but the pointer is valid. The expected 8 bytes are the two header bytes, 03 00
// for a final block without data, and the checksum, which is 1 for no data.
TEST(Compress, EmptyBlockGivesTheEmptyStream) {
    CMemFile out;
    int code = 99;
    BYTE dummy = 0;
    EXPECT_EQ(CompressMemToFile(&dummy, 0, &out, nullptr, &code), 8);
    EXPECT_EQ(code, Z_OK);
    EXPECT_EQ(Contents(out), (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

// An empty source compresses to the 8-byte empty stream whichever entry
// point it goes through.
TEST(Compress, EmptySourceGivesTheEmptyStreamInEveryEntryPoint) {
    const Bytes emptyStream{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    BYTE none = 0;
    // One signature serves all entry points; each lambda uses the arguments its function needs and
    // ignores the others. The toFile flag says where the stream is to be looked for. The expected
    // result is the stream size of 8, except for CompressToCache, which reports success as 1.
    struct Case {
        const char* entry;
        int (*run)(CMemFile& source, CMemFile& fileOut, Bytes& memOut, int* code, const BYTE* none);
        bool toFile;
        int result;
    } cases[] = {
        {"CompressFileToFile",
         [](CMemFile& s, CMemFile& f, Bytes&, int* c, const BYTE*) { return CompressFileToFile(&f, &s, nullptr, c); },
         true, 8},
        {"CompressFileChecked",
         [](CMemFile& s, CMemFile& f, Bytes&, int*, const BYTE*) { return CompressFileChecked(&f, &s, nullptr); },
         true, 8},
        {"CompressToCache",
         [](CMemFile& s, CMemFile& f, Bytes&, int* c, const BYTE*) { return CompressToCache(&s, &f, c); }, true,
         1},
        {"CompressMemToFile",
         [](CMemFile&, CMemFile& f, Bytes&, int* c, const BYTE* n) { return CompressMemToFile(n, 0, &f, nullptr, c); },
         true, 8},
        {"CompressMemToFileChecked",
         [](CMemFile&, CMemFile& f, Bytes&, int* c, const BYTE* n) {
             return CompressMemToFileChecked(n, 0, &f, nullptr, c);
         },
         true, 8},
        {"CompressMemToMem",
         [](CMemFile&, CMemFile&, Bytes& m, int* c, const BYTE* n) {
             return CompressMemToMem(n, 0, m.data(), m.size(), nullptr, c);
         },
         false, 8},
        {"CompressMemChecked",
         [](CMemFile&, CMemFile&, Bytes& m, int*, const BYTE* n) { return CompressMemChecked(m.data(), n, 0, nullptr); },
         false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        CMemFile source, fileOut;
        // The filler differs from every byte of the expected stream, so its zeros must really have
        // been written. CompressMemChecked is given no capacity; a later test holds it to length +
        // 256, which for an empty source stays below 300.
        Bytes memOut(300, 0xEE);
        // Two of the entries take no code holder, and for those this value survives the call.
        int code = 1234;
        EXPECT_EQ(c.run(source, fileOut, memOut, &code, &none), c.result);
        if (c.toFile) {
            EXPECT_EQ(Contents(fileOut), emptyStream);
        } else {
            EXPECT_TRUE(std::equal(emptyStream.begin(), emptyStream.end(), memOut.begin()));
        }
        if (code != 1234) {
            EXPECT_EQ(code, Z_OK);  // the entries with a code holder fill it
        }
    }
}

// An empty compressed source is no stream: nothing to expand.
TEST(Compress, EmptyCompressedFileIsRefusedWithoutTouchingAnything) {
    // The code keeps its starting value, so the caller sees 0 as the result and no zlib code with
    // it. This differs from a damaged stream, where the code is set.
    CMemFile empty, dst;
    int code = 1234;
    EXPECT_EQ(UncompressFile(&dst, &empty, nullptr, &code), 0);
    EXPECT_EQ(code, 1234);
    EXPECT_EQ(dst.GetLength(), 0u);
}

// Starts reading 100 bytes into the source and writing behind a 3-byte prefix. The stream must
// hold the last 9900 of the 10000 bytes, and the prefix must stay as it was.
TEST(Compress, FileOperationsStartAtTheCurrentPositions) {
    const Bytes data = TextBytes(10000);
    CMemFile src, dst;
    Fill(src, data);
    src.Seek(100, CFile::begin);
    const Bytes prefix = {'H', 'D', 'R'};
    dst.Write(prefix.data(), 3);

    int code = 99;
    EXPECT_EQ(CompressToCache(&src, &dst, &code), 1);
    EXPECT_EQ(code, Z_OK);
    Bytes all = Contents(dst);
    ASSERT_GT(all.size(), 3u);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), all.begin()));
    // The stream starts right behind the prefix; inflating from byte 0 would take 'H' for a zlib
    // header.
    Bytes stream(all.begin() + 3, all.end());
    EXPECT_EQ(ZlibInflate(stream, data.size()), Bytes(data.begin() + 100, data.end()));
}

// Describes one way to spoil a good stream and the zlib code that must come out. The cut is
// applied before the flip, so a negative offset counts from the end of what is left.
struct DamageCase {
    const char* name;
    int cutAtEnd;       // bytes removed from the end
    int flipOffset;     // byte flipped, counted from the end when negative; 0: none
    int expectedCode;
};

class UncompressDamage : public ::testing::TestWithParam<DamageCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, UncompressDamage,
                         ::testing::Values(DamageCase{"cutInTheMiddle", 5000, 0, Z_BUF_ERROR},
                                           DamageCase{"cutBeforeTrailer", 4, 0, Z_BUF_ERROR},
                                           DamageCase{"trailerDamaged", 0, -1, Z_DATA_ERROR},
                                           DamageCase{"headerDamaged", 0, 1, Z_DATA_ERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cutting 4 bytes removes just the checksum: all data is there, yet the stream never ends, hence
// Z_BUF_ERROR. Flipping the last byte spoils the checksum instead. Flipping byte 1 turns 0x9C into
// 0xC6, and 0x78C6 = 30918 leaves 11 when divided by 31, so the header is refused. File and memory
// sources must report the same code.
TEST_P(UncompressDamage, FailsWithTheZlibCode) {
    const Bytes data = RandomBytes(20000, 3);
    Bytes stream = ZlibDeflate(data);
    const auto& c = GetParam();
    stream.resize(stream.size() - static_cast<size_t>(c.cutAtEnd));
    if (c.flipOffset > 0) stream[static_cast<size_t>(c.flipOffset)] ^= 0x5A;
    // The negative offset becomes a huge unsigned number and the addition wraps round: with -1 the
    // index is size - 1, the last byte.
    if (c.flipOffset < 0) stream[stream.size() + static_cast<size_t>(static_cast<ptrdiff_t>(c.flipOffset))] ^= 0x5A;

    CMemFile src, dst;
    Fill(src, stream);
    int code = 99;
    EXPECT_EQ(UncompressFile(&dst, &src, nullptr, &code), 0);
    EXPECT_EQ(code, c.expectedCode);

    Bytes out(data.size());
    code = 99;
    EXPECT_EQ(UncompressMemToMem(stream.data(), static_cast<UINT>(stream.size()), out.data(), out.size(),
                                 nullptr, &code),
              0);
    EXPECT_EQ(code, c.expectedCode);
}

// Builds a stream whose header asks for a preset dictionary. The call has no parameter to supply
// one, so it must give 0 and pass zlib's Z_NEED_DICT on to the caller.
TEST(Uncompress, StreamNeedingADictionaryReportsIt) {
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
    const BYTE dict[] = "polygon boundary";
    // The dictionary has to be set before the first deflate call. The terminating zero is left out
    // of both the dictionary and the text.
    ASSERT_EQ(deflateSetDictionary(&zs, dict, sizeof dict - 1), Z_OK);
    BYTE text[] = "polygon boundary polygon";
    Bytes out(256);
    zs.next_in = text;
    zs.avail_in = sizeof text - 1;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // 256 bytes are ample for this short text, so a single call with Z_FINISH completes the
    // stream.
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);

    Bytes dst(64);
    int code = 99;
    EXPECT_EQ(UncompressMemToMem(out.data(), static_cast<UINT>(out.size()), dst.data(), dst.size(), nullptr,
                                 &code),
              0);
    EXPECT_EQ(code, Z_NEED_DICT);
}

// The 7000 bytes behind the stream are more than one 4096-byte block, so input is still waiting
// when the stream ends. The result counts just the 9000 expanded bytes.
TEST(Uncompress, BytesAfterTheStreamAreIgnored) {
    const Bytes data = TextBytes(9000);
    Bytes stream = ZlibDeflate(data);
    const Bytes tail = RandomBytes(7000, 5);
    stream.insert(stream.end(), tail.begin(), tail.end());
    CMemFile src, dst;
    Fill(src, stream);
    int code = 99;
    EXPECT_EQ(UncompressFile(&dst, &src, nullptr, &code), 9000);
    EXPECT_EQ(code, Z_OK);
    EXPECT_EQ(Contents(dst), data);
}

// A full destination does not end the work: output beyond the capacity is dropped but still
// counted. A caller therefore recognises a cut result by a count above the capacity.
TEST(Compress, MemoryDestinationIsCutAtItsCapacityAndCountsEverything) {
    const UINT length = 1024 * 1024;
    const Bytes data = RandomBytes(length, 9);
    const size_t guard = 4096;
    // The capacity expected for CompressMemChecked is length + 256. The 4096 bytes behind it hold
    // a filler that must survive.
    Bytes dst(length + 256 + guard, 0xEE);
    int n = CompressMemChecked(dst.data(), data.data(), length, nullptr);

    // The same data packed with ample room gives the true size and the bytes to compare with.
    Bytes full(length + length / 50 + 1024);
    int fullCount = CompressMemToMem(data.data(), length, full.data(), full.size(), nullptr, nullptr);
    // Unless the full stream is longer than the capacity nothing is cut, and the checks below
    // would prove nothing.
    ASSERT_GT(fullCount, static_cast<int>(length + 256));
    EXPECT_EQ(n, fullCount);
    EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + length + 256, full.begin()));
    for (size_t i = length + 256; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << "written past the capacity at " << i;

    // The inflating side cuts the same way.
    Bytes small(100, 0);
    Bytes text = TextBytes(5000);
    Bytes stream = ZlibDeflate(text);
    // Offers 60 of the 100 bytes: the first 60 must match the text, the other 40 must stay zero,
    // and the count is still the full 5000.
    EXPECT_EQ(UncompressMemChecked(small.data(), stream.data(), static_cast<UINT>(stream.size()), 60, nullptr),
              5000);
    EXPECT_TRUE(std::equal(small.begin(), small.begin() + 60, text.begin()));
    EXPECT_TRUE(std::all_of(small.begin() + 60, small.end(), [](BYTE b) { return b == 0; }));
}

// A capacity of 0 is a destination without room: nothing is stored, and
// the count (above the capacity) tells that the output was cut.
TEST(Compress, CapacityZeroStoresNothing) {
    const Bytes text = TextBytes(5000);
    const Bytes stream = ZlibDeflate(text);
    int packed = 0;
    {
        Bytes full(8000);
        packed = CompressMemToMem(text.data(), 5000, full.data(), full.size(), nullptr, nullptr);
        ASSERT_GT(packed, 0);
    }
    struct Case {
        const char* entry;
        // These lambdas capture the shared text and stream, so a plain function pointer could not
        // hold them.
        std::function<int(BYTE* destination, int* code)> run;
        int produced;
    } cases[] = {
        {"CompressMemToMem",
         [&](BYTE* d, int* c) { return CompressMemToMem(text.data(), 5000, d, 0, nullptr, c); }, packed},
        {"UncompressMemToMem",
         [&](BYTE* d, int* c) {
             return UncompressMemToMem(stream.data(), static_cast<UINT>(stream.size()), d, 0, nullptr, c);
         },
         5000},
        {"UncompressMemChecked",
         [&](BYTE* d, int*) {
             return UncompressMemChecked(d, stream.data(), static_cast<UINT>(stream.size()), 0, nullptr);
         },
         5000},
        {"UncompressFileToMem",
         [&](BYTE* d, int* c) {
             CMemFile source;
             Fill(source, stream);
             return UncompressFileToMem(&source, d, 0, nullptr, c);
         },
         5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // The buffer is real although the capacity passed is 0, so a single stored byte would show
        // up in the filler.
        Bytes destination(8000, 0xEE);
        int code = 99;
        EXPECT_EQ(c.run(destination.data(), &code), c.produced);
        EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](BYTE b) { return b == 0xEE; }))
            << "stored into a destination without room";
    }
}

// A null source or destination gives 0 before the other file is touched, which the unchanged
// position and length confirm.
TEST(Compress, CheckedEntriesRefuseMissingFiles) {
    CMemFile file;
    Fill(file, TextBytes(100));
    EXPECT_EQ(CompressFileChecked(nullptr, &file, nullptr), 0);
    EXPECT_EQ(CompressFileChecked(&file, nullptr, nullptr), 0);
    EXPECT_EQ(UncompressFileChecked(nullptr, &file, nullptr), 0);
    EXPECT_EQ(file.GetPosition(), 0u);
    EXPECT_EQ(file.GetLength(), 100u);
}

TEST(Compress, CheckedFileEntriesRoundTrip) {
    const Bytes data = TextBytes(50000);
    CMemFile src, packed, unpacked;
    Fill(src, data);
    int n = CompressFileChecked(&packed, &src, nullptr);
    ASSERT_GT(n, 0);
    // The destination started empty, so the count returned equals the file's length.
    EXPECT_EQ(static_cast<ULONGLONG>(n), packed.GetLength());
    packed.SeekToBegin();
    EXPECT_EQ(UncompressFileChecked(&unpacked, &packed, nullptr), 50000);
    EXPECT_EQ(Contents(unpacked), data);

    CMemFile viaMem;
    int code = 99;
    // The same bytes packed from memory must give the same count as from a file; the source type
    // must not influence the stream.
    EXPECT_EQ(CompressMemToFileChecked(data.data(), 50000, &viaMem, nullptr, &code), n);
    viaMem.SeekToBegin();
    Bytes out(50000);
    EXPECT_EQ(UncompressFileToMemChecked(&viaMem, out.data(), out.size(), nullptr, &code), 50000);
    EXPECT_EQ(out, data);
}

// The stream for 20000 random bytes cannot fit into 1000, so a write fails. The exception must
// reach the caller as it is, with the code still at its starting value.
TEST(Compress, DestinationWriteFailurePassesThrough) {
    const Bytes data = RandomBytes(20000, 4);
    CMemFile src;
    Fill(src, data);
    BYTE fixed[1000];
    CMemFile dst(fixed, sizeof fixed, 0);  // cannot grow
    dst.SetLength(0);
    int code = 1234;
    EXPECT_THROW(CompressFileToFile(&dst, &src, nullptr, &code), CMemoryException);
    EXPECT_EQ(code, 1234);
}

// The pump hands every block but the last to the write callback as a whole
// 4096-byte buffer, and asks the source for 4096 bytes at a time.
TEST(CompressPump, MovesDataInFixedBlocks) {
    struct Sink {
        std::vector<UINT> writes;
        std::vector<UINT> asked;
        Bytes data;
    };
    // The callbacks are passed as lambdas without captures, which can reach a static object but
    // not an ordinary local one.
    static Sink sink;
    // A static object keeps its contents when the test is repeated in the same process, so it is
    // cleared first.
    sink = Sink{};
    const Bytes data = RandomBytes(30000, 8);
    HxCompressContext ctx{};
    ctx.srcMem = data.data();
    ctx.srcSize = data.size();
    // On entry the size holds the number of bytes wanted. It is noted before ReadMemCallback is
    // given the same pointer.
    auto read = [](BYTE* buf, UINT* size, HxCompressContext* c) -> UINT {
        sink.asked.push_back(*size);
        return ReadMemCallback(buf, size, c);
    };
    auto write = [](const BYTE* buf, UINT* size, HxCompressContext*) {
        sink.writes.push_back(*size);
        sink.data.insert(sink.data.end(), buf, buf + *size);
    };
    ASSERT_EQ(DeflatePump(read, write, HX_DEFAULT_COMPRESSION, &ctx), Z_OK);
    // 30000 random bytes do not shrink, and 7 * 4096 = 28672 is less than that, so at least 8
    // writes are needed.
    ASSERT_GE(sink.writes.size(), 8u);
    for (size_t i = 0; i + 1 < sink.writes.size(); ++i) EXPECT_EQ(sink.writes[i], 4096u);
    // The last block may be short but must not be empty.
    EXPECT_GT(sink.writes.back(), 0u);
    for (UINT a : sink.asked) EXPECT_EQ(a, 4096u);
    EXPECT_EQ(ZlibInflate(sink.data, data.size()), data);

    // Inflating it back through the same kind of callbacks.
    Bytes stream = sink.data;
    // The stream was copied out above, so the sink can be cleared for the second half, which needs
    // its own context as well.
    sink = Sink{};
    HxCompressContext back{};
    back.srcMem = stream.data();
    back.srcSize = stream.size();
    ASSERT_EQ(InflatePump(read, write, &back), Z_OK);
    for (size_t i = 0; i + 1 < sink.writes.size(); ++i) EXPECT_EQ(sink.writes[i], 4096u);
    EXPECT_EQ(sink.data, data);
}

// zlib accepts levels from -1 to 9, so 42 fails when the deflater is set up. The source and
// destination are valid, which leaves the level as the one cause, and nothing may have been
// produced.
TEST(CompressPump, BadLevelIsReportedByInitialisation) {
    HxCompressContext ctx{};
    BYTE b = 1;
    ctx.srcMem = &b;
    ctx.srcSize = 1;
    BYTE out[64];
    ctx.dstMem = out;
    EXPECT_EQ(DeflatePump(ReadMemCallback, WriteMemCallback, 42, &ctx), Z_STREAM_ERROR);
    EXPECT_EQ(ctx.produced, 0u);
}

// Without a library handle or function both calls give 0 and leave the code as it was.
TEST(CompressOutsideLibrary, MissingLibraryGivesZero) {
    int code = 77;
    EXPECT_EQ(UncompressMemPk(nullptr, nullptr, nullptr, nullptr, nullptr, &code), 0);
    BYTE dst[16];
    CMemFile src;
    EXPECT_EQ(ExplodeFileToMem(&src, nullptr, dst, sizeof dst, nullptr, &code), 0);
    EXPECT_EQ(code, 77);
}

}  // namespace
