/*
 * Tests a black-and-white image codec through memory files. The image tests draw pixels into an
 * Image, pass it through Encode and Decode, which also check the returned byte counts, and compare
 * pixels instead of raw rows, because a random image carries noise in its padding bits while
 * decoded padding is black. MakeDib wraps such an image as a packed bitmap for the calls that take
 * or return one. Random images and junk come from fixed seeds, so a failing case repeats with the
 * same data. The tests share no state and can run in any order.
 */
#include "util/crypt/faxcodec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/afxfile.h"
#include "util/sys/progress.h"

namespace {

using Bytes = std::vector<BYTE>;

// An image of `width` x rows, built from runs that start white (bit 1).
struct Image {
    int width = 0;
    int height = 0;
    int rowBytes = 0;
    // Rows from top to bottom, rowBytes apart, with no gap between them.
    Bytes bits;

    // The size of bits is computed from rowBytes, so rowBytes must stay declared before bits:
    // members are initialised in declaration order. A width of 33 takes 8 bytes a row, and the
    // zero fill makes a new image black.
    Image(int w, int h) : width(w), height(h), rowBytes(static_cast<int>(FaxRowBytes(w, 1))),
                          bits(static_cast<size_t>(rowBytes) * h, 0) {}
    BYTE* Row(int y) { return bits.data() + static_cast<size_t>(y) * rowBytes; }
    // Column 0 is the top bit of its byte: x = 10 falls in byte 1 with mask 0x80 >> 2 = 0x20.
    // There is no range check, so x must stay below rowBytes * 8; columns from width upward are
    // padding, which RandomImage sets on purpose.
    void Set(int x, int y, int white) {
        BYTE& b = Row(y)[x >> 3];
        const BYTE mask = static_cast<BYTE>(0x80 >> (x & 7));
        b = white ? (b | mask) : (b & ~mask);
    }
    int Get(int x, int y) { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
    // The colour flips after each run, so a leading run of 0 makes the row start black. {5, 3}
    // makes columns 0 to 4 white and 5 to 7 black. The lengths must not add up to more than the
    // width; columns after the last run keep what they had.
    void Runs(int y, std::initializer_list<int> runs) {
        int x = 0, white = 1;
        for (int r : runs) {
            for (int i = 0; i < r; ++i) Set(x++, y, white);
            white ^= 1;
        }
    }
    // Pixels only: the padding bits after the width are no part of the image.
    bool SamePixels(Image& other) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (Get(x, y) != other.Get(x, y)) return false;
        return true;
    }
};

// Reads from the start whatever the current position, and leaves the file at its end, so a caller
// that goes on reading has to seek first.
Bytes Contents(CMemFile& file) {
    Bytes out(static_cast<size_t>(file.GetLength()));
    file.SeekToBegin();
    if (!out.empty()) file.Read(out.data(), static_cast<UINT>(out.size()));
    return out;
}

Bytes Encode(Image& image, int* code = nullptr) {
    CMemFile file;
    // A value outside the documented codes, so a call that fails to set its code is noticed by the
    // tests that check it.
    int c = -9;
    const ULONGLONG n = FaxEncodeBitsToFile(image.bits.data(), image.width, image.height, &file, nullptr, &c);
    if (code) *code = c;
    // Holds for failures too: a return of 0 must go with a file that received nothing.
    EXPECT_EQ(n, file.GetLength());
    return Contents(file);
}

Image Decode(const Bytes& data, int width, int height, int* code = nullptr) {
    CMemFile file;
    if (!data.empty()) file.Write(data.data(), static_cast<UINT>(data.size()));
    file.SeekToBegin();
    Image image(width, height);
    std::fill(image.bits.begin(), image.bits.end(), 0xA5);  // decoding must replace everything
    int c = -9;
    const ULONGLONG n = FaxDecodeFileToBits(&file, image.bits.data(), width, height, nullptr, &c);
    if (code) *code = c;
    EXPECT_EQ(n, c == 1 ? image.bits.size() : 0u);
    return image;
}

// Builds rows of alternating runs, white first, of 1 to maxRun pixels, and makes about one row in
// three a shifted copy of the row above. The same arguments give the same image.
Image RandomImage(int width, int height, unsigned seed, int maxRun) {
    std::mt19937 random(seed);
    Image image(width, height);
    for (int y = 0; y < height; ++y) {
        if (y > 0 && random() % 3 == 0) {  // a row close to the one above it
            // The shift is -3 to 3 columns, the reach of the vertical codes in T.6, so such rows
            // exercise that mode. With a shift of 2, a change at column 10 above moves to column
            // 12.
            const int shift = static_cast<int>(random() % 7) - 3;
            // Clamping repeats the edge pixel where the shifted source column would fall outside
            // the row above.
            for (int x = 0; x < width; ++x)
                image.Set(x, y, image.Get(std::clamp(x - shift, 0, width - 1), y - 1));
            continue;
        }
        int x = 0, white = 1;
        while (x < width) {
            const int run = 1 + static_cast<int>(random() % static_cast<unsigned>(maxRun));
            for (int i = 0; i < run && x < width; ++i) image.Set(x++, y, white);
            white ^= 1;
        }
    }
    // Noise in the padding bits, which the coder must not look at.
    for (int y = 0; y < height; ++y)
        for (int x = width; x < image.rowBytes * 8; ++x) image.Set(x, y, static_cast<int>(random() & 1));
    return image;
}

// Coded by an independent Group 4 coder: horizontal runs of 10, 2,624 and
// 66 (extended make-up 2,560 + make-up 64 + terminating 0), a 2,560 run,
// vertical and pass modes, and a row that starts black.
TEST(FaxCodecTest, KnownCodedRows) {
    // Each list of runs below adds up to 2,700, for example 10 + 2,624 + 66.
    Image image(2700, 6);
    image.Runs(0, {2700});
    image.Runs(1, {10, 2624, 66});
    image.Runs(2, {12, 2560, 128});
    image.Runs(3, {5, 3, 100, 1, 2591});
    image.Runs(4, {0, 2700});
    image.Runs(5, {1, 1, 1, 1, 2696});
    // The first bits, 1 001 00111, are row 0 as one vertical code, then the horizontal prefix and
    // the white run of 10 that open row 1. The last three bytes are the end-of-block code, which
    // starts on a byte boundary here because the rows fill 25 bytes exactly.
    const Bytes expected = {0x93, 0x80, 0xF8, 0x1E, 0x1B, 0xC3, 0x20, 0x3E, 0x1B, 0xC8,
                            0xD4, 0xE4, 0x76, 0x2A, 0xA4, 0xD4, 0x07, 0xC3, 0x20, 0x3B,
                            0x28, 0x72, 0x80, 0x7E, 0x53, 0x00, 0x10, 0x01};
    int code = 0;
    EXPECT_EQ(Encode(image, &code), expected);
    EXPECT_EQ(code, 1);
    Image back = Decode(expected, 2700, 6, &code);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(back.SamePixels(image));
}

TEST(FaxCodecTest, AllWhitePageIsOneVerticalCodePerRow) {
    // 1,728 is a multiple of 32, so the rows have no padding and the decoded bytes can be compared
    // whole. 2,200 rows at one bit each fill 275 bytes, which puts the end code on a byte
    // boundary.
    Image page(1728, 2200);
    std::fill(page.bits.begin(), page.bits.end(), 0xFF);
    Bytes expected(2200 / 8 + 3, 0xFF);  // one '1' bit per row, then the end of the page
    expected[2200 / 8] = 0x00;
    expected[2200 / 8 + 1] = 0x10;
    expected[2200 / 8 + 2] = 0x01;
    EXPECT_EQ(Encode(page), expected);
    Image back = Decode(expected, 1728, 2200);
    EXPECT_TRUE(std::all_of(back.bits.begin(), back.bits.end(), [](BYTE b) { return b == 0xFF; }));
}

TEST(FaxCodecTest, AnyImageRoundTrips) {
    struct Case {
        // The widths cover a single pixel, rows just past a 32-bit boundary (33) and runs beyond
        // the 2,560 extended make-up code: a run of 4,000 is coded as 2,560 + 1,408 + 32.
        int width, height, maxRun;
    } cases[] = {{1, 7, 2}, {5, 9, 3}, {33, 40, 6}, {100, 50, 4}, {1728, 30, 200}, {9000, 5, 4000}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        Image image = RandomImage(c.width, c.height, seed++, c.maxRun);
        int code = 0;
        const Bytes data = Encode(image, &code);
        // Fatal, since decoding the output of a failed encode would say nothing about the decoder.
        ASSERT_EQ(code, 1);
        Image back = Decode(data, c.width, c.height, &code);
        EXPECT_EQ(code, 1);
        EXPECT_TRUE(back.SamePixels(image)) << c.width << "x" << c.height;
        // Decoded padding bits are black.
        for (int y = 0; y < c.height; ++y)
            for (int x = c.width; x < back.rowBytes * 8; ++x) ASSERT_EQ(back.Get(x, y), 0);
    }
}

TEST(FaxCodecTest, ChangeListsAreCapped) {
    // Alternating pixels: 20,000 changes per row, more than a list holds.
    Image image(20000, 2);
    // 0x55 is 01010101, so column 0 is already black and differs from the white assumed before the
    // row. Change k therefore falls on column k, from 0 to 19,999.
    std::fill(image.bits.begin(), image.bits.end(), 0x55);
    Image back = Decode(Encode(image), 20000, 2);
    for (int y = 0; y < 2; ++y) {
        // 16,383 changes are kept (columns 0 to 16,382); the row then stays black.
        for (int x = 0; x < 16382; ++x) ASSERT_EQ(back.Get(x, y), image.Get(x, y)) << x;
        // The last change kept is at column 16,382, an even column, where the colour turns black.
        // With no later change to end it, that run reaches the end of the row.
        for (int x = 16382; x < 20000; ++x) ASSERT_EQ(back.Get(x, y), 0) << x;
    }
}

// Packs header, a colour table of two entries and the rows, which therefore start at byte 40 + 2 *
// 4 = 48. An image passed in must have the same width and height and go with a bitCount of 1,
// because its bytes are copied as they are; with null the rows stay zero.
std::vector<BYTE> MakeDib(int width, int height, WORD bitCount, Image* image) {
    const DWORD rowBytes = FaxRowBytes(width, bitCount);
    std::vector<BYTE> dib(40 + 8 + rowBytes * height, 0);
    BITMAPINFOHEADER header = {40, width, height, 1, bitCount, 0, rowBytes * height, 3780, 3780, 2, 2};
    std::memcpy(dib.data(), &header, 40);
    // Entry 0 is black and entry 1 white, matching the meaning of the bits in the rows.
    const BYTE table[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
    std::memcpy(dib.data() + 40, table, 8);
    if (image) std::memcpy(dib.data() + 48, image->bits.data(), image->bits.size());
    return dib;
}

TEST(FaxDibTest, BottomUpFlagReversesTheRows) {
    Image image = RandomImage(70, 12, 42, 9);
    std::vector<BYTE> dib = MakeDib(70, 12, 1, &image);
    Image reversed(70, 12);
    // Whole rows are copied, padding noise included: row 0 of the reversed image is row 11 of the
    // original.
    for (int y = 0; y < 12; ++y) std::memcpy(reversed.Row(y), image.Row(11 - y), image.rowBytes);

    CMemFile plain, bottomUp;
    int code = 0;
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(dib.data());
    const ULONGLONG plainBytes = FaxEncodeDibToFile(header, &plain, 0, &code);
    EXPECT_EQ(plainBytes, plain.GetLength());
    EXPECT_EQ(code, 1);
    const ULONGLONG reversedBytes = FaxEncodeDibToFile(header, &bottomUp, 1, &code);
    EXPECT_EQ(reversedBytes, bottomUp.GetLength());
    EXPECT_EQ(Contents(plain), Encode(image));
    EXPECT_EQ(Contents(bottomUp), Encode(reversed));
}

TEST(FaxDibTest, FileRoundTripAndRefusals) {
    Image image = RandomImage(45, 20, 7, 5);
    std::vector<BYTE> dib = MakeDib(45, 20, 1, &image);
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(dib.data());
    CMemFile file;
    int code = 0;
    const ULONGLONG written = FaxWriteDibFile(header, &file, nullptr, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(written, file.GetLength());
    const Bytes stored = Contents(file);
    // Fatal, because the comparison that follows reads 48 bytes of the stored data.
    ASSERT_GT(stored.size(), 48u);
    EXPECT_TRUE(std::equal(dib.begin(), dib.begin() + 48, stored.begin()));  // header and colours

    file.SeekToBegin();
    BITMAPINFOHEADER* read = nullptr;
    EXPECT_EQ(FaxReadDibFile(&file, &read, nullptr, &code), read);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(std::memcmp(read, dib.data(), 48), 0);
    Image back(45, 20);
    std::memcpy(back.bits.data(), reinterpret_cast<BYTE*>(read) + 48, back.bits.size());
    // The rows cannot be compared with memcmp: 45 pixels take 8 bytes, and the 19 padding bits are
    // noise in the source but black after decoding.
    EXPECT_TRUE(back.SamePixels(image));
    std::free(read);

    // Not one bit per pixel: refused, nothing written.
    std::vector<BYTE> eight = MakeDib(45, 20, 8, nullptr);
    CMemFile untouched;
    // Preset to a value that is not a result, so the 0 checked below must come from the call.
    code = 9;
    EXPECT_EQ(FaxEncodeDibToFile(reinterpret_cast<BITMAPINFOHEADER*>(eight.data()), &untouched, 0, &code), 0u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(FaxWriteDibFile(reinterpret_cast<BITMAPINFOHEADER*>(eight.data()), &untouched, nullptr, &code),
              0u);
    EXPECT_EQ(untouched.GetLength(), 0u);
}

TEST(FaxDibTest, ReaderCodes) {
    struct Case {
        const char* what;
        Bytes bytes;
        int code;
    };
    // 100,000 pixels take 12,500 bytes a row, so 200,000 rows need 2,500,000,000 bytes, more than
    // a signed 32-bit size can hold.
    BITMAPINFOHEADER big = {40, 100000, 200000, 1, 1, 0, 0, 0, 0, 0, 0};
    // The file still gets 40 bytes for this header, so the refusal comes from the size field and
    // not from a short read.
    BITMAPINFOHEADER small = {12, 8, 8, 1, 1, 0, 0, 0, 0, 0, 0};
    BITMAPINFOHEADER deep = {40, 8, 8, 1, 24, 0, 0, 0, 0, 0, 0};
    const auto bytes = [](const BITMAPINFOHEADER& h) {
        return Bytes(reinterpret_cast<const BYTE*>(&h), reinterpret_cast<const BYTE*>(&h) + 40);
    };
    const Case cases[] = {
        {"short header", Bytes(39, 0), -1},
        {"header size 12", bytes(small), -2},
        {"image too large", bytes(big), -3},
        {"24 bits", bytes(deep), 0},
    };
    for (const Case& c : cases) {
        CMemFile file;
        file.Write(c.bytes.data(), static_cast<UINT>(c.bytes.size()));
        file.SeekToBegin();
        // Starts as a non-null pointer that is not a bitmap, so the null check below proves that
        // the reader clears it on failure.
        BITMAPINFOHEADER* read = reinterpret_cast<BITMAPINFOHEADER*>(&file);
        int code = 99;
        EXPECT_EQ(FaxReadDibFile(&file, &read, nullptr, &code), nullptr) << c.what;
        EXPECT_EQ(read, nullptr) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
    }
}

TEST(FaxDecodeTest, ShortAndInvalidDataStayInsideTheRows) {
    Image image = RandomImage(64, 16, 3, 6);
    const Bytes data = Encode(image);
    // Cut after about half the data: the rows past the end decode black.
    const Bytes half(data.begin(), data.begin() + static_cast<long>(data.size() / 2));
    int code = 0;
    Image back = Decode(half, 64, 16, &code);
    // Data that ends early counts as success; the caller sees the loss only in the black rows.
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(std::all_of(back.Row(15), back.Row(15) + back.rowBytes, [](BYTE b) { return b == 0; }));
    // 64 pixels fill 8 bytes without padding, so the first row can be compared byte for byte.
    EXPECT_EQ(std::memcmp(back.Row(0), image.Row(0), 8), 0);

    // Random bytes: whatever they decode to, nothing lands past the rows.
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        Bytes junk(1 + random() % 64);
        for (BYTE& b : junk) b = static_cast<BYTE>(random());
        const int width = 1 + static_cast<int>(random() % 90);
        const int height = 1 + static_cast<int>(random() % 6);
        const size_t rows = FaxRowBytes(width, 1) * static_cast<size_t>(height);
        // The 64 bytes of 0xEE after the rows are a guard area: a write past the last row changes
        // them unless it happens to store the same value.
        Bytes target(rows + 64, 0xEE);
        CMemFile file;
        file.Write(junk.data(), static_cast<UINT>(junk.size()));
        file.SeekToBegin();
        FaxDecodeFileToBits(&file, target.data(), width, height, nullptr, nullptr);
        ASSERT_TRUE(std::all_of(target.begin() + static_cast<long>(rows), target.end(),
                                [](BYTE b) { return b == 0xEE; }))
            << round;
        // Padding bits of every row stay black too.
        for (int y = 0; y < height; ++y) {
            // With a width of 33, for example, a row has 8 bytes and columns 33 to 63 must be 0.
            const BYTE* row = target.data() + static_cast<size_t>(y) * FaxRowBytes(width, 1);
            for (int x = width; x < static_cast<int>(FaxRowBytes(width, 1)) * 8; ++x)
                ASSERT_EQ((row[x >> 3] >> (7 - (x & 7))) & 1, 0) << round;
        }
    }
}

TEST(FaxDecodeTest, FileStandsAfterTheBlock) {
    Image first = RandomImage(40, 5, 5, 4);
    Image second = RandomImage(40, 5, 6, 4);
    CMemFile file;
    FaxEncodeBitsToFile(first.bits.data(), 40, 5, &file, nullptr, nullptr);
    FaxEncodeBitsToFile(second.bits.data(), 40, 5, &file, nullptr, nullptr);
    // The second decode starts wherever the first leaves the file, so this is the one seek the
    // test makes before reading.
    file.SeekToBegin();
    Image a(40, 5), b(40, 5);
    EXPECT_NE(FaxDecodeFileToBits(&file, a.bits.data(), 40, 5, nullptr, nullptr), 0u);
    EXPECT_NE(FaxDecodeFileToBits(&file, b.bits.data(), 40, 5, nullptr, nullptr), 0u);
    EXPECT_TRUE(a.SamePixels(first));
    EXPECT_TRUE(b.SamePixels(second));
}

// Records the row numbers reported to it and, while stop is set, answers 1 to end the work. The
// check on the total ties it to images of 300 rows.
class StopAtFirstReport : public HxProgress {
public:
    int SetProgress(ULONGLONG done, ULONGLONG total) override {
        reports.push_back(done);
        EXPECT_EQ(total, 300u);
        return stop ? 1 : 0;
    }
    std::vector<ULONGLONG> reports;
    bool stop = true;
};

TEST(FaxCodecTest, ProgressSinkSeesRowsAndCanStop) {
    Image image = RandomImage(32, 300, 9, 5);
    StopAtFirstReport watcher;
    watcher.stop = false;
    CMemFile full;
    int code = 0;
    EXPECT_GT(FaxEncodeBitsToFile(image.bits.data(), 32, 300, &full, &watcher, &code), 0u);
    EXPECT_EQ(code, 1);
    ASSERT_FALSE(watcher.reports.empty());
    const DWORD mask = watcher.GetStepMask(300, 0);
    // Reports come at rows that leave 1 under the step mask; if the mask were 7, those would be
    // rows 1, 9, 17 and so on.
    for (ULONGLONG row : watcher.reports) EXPECT_EQ(row & mask, 1u) << row;

    StopAtFirstReport stopper;
    CMemFile stopped;
    EXPECT_EQ(FaxEncodeBitsToFile(image.bits.data(), 32, 300, &stopped, &stopper, &code), 0u);
    EXPECT_EQ(code, 0);
    // Exactly one report shows that the coder ends at the first request instead of asking again.
    EXPECT_EQ(stopper.reports.size(), 1u);
    EXPECT_EQ(stopped.GetLength(), 0u);  // nothing was flushed before the stop

    const Bytes data = Contents(full);
    CMemFile in;
    in.Write(data.data(), static_cast<UINT>(data.size()));
    in.SeekToBegin();
    Image back(32, 300);
    // Uses the default stop = true, so the decoder must give up although the data itself is
    // complete.
    StopAtFirstReport decodeStopper;
    EXPECT_EQ(FaxDecodeFileToBits(&in, back.bits.data(), 32, 300, &decodeStopper, &code), 0u);
    EXPECT_EQ(code, 0);
}

}  // namespace
