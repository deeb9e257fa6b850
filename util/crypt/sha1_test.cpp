/*
 * Checks CSHA1 and the two compression forms beneath it against known digests. The first group
 * goes through the class: messages cut into pieces, padding limits, reuse after Reset, text output
 * and files. The second group pads messages itself in DigestWith and calls a compression form
 * directly, so that each form is tested whichever one CSHA1 has chosen. The parameterised fixture
 * runs the same cases once per form and skips the instruction form where the processor lacks it.
 */
#include "util/crypt/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "tests/support/bytes.h"
#include "tests/support/tempdir.h"
#include "util/crypt/sha1_transform.h"

namespace {

// Call after Final. 80 characters is the least FormatDigestText asks for, though hex fills just 41
// with the terminator.
std::string HexText(CSHA1& sha) {
    WCHAR text[80];
    sha.FormatDigestText(text, CSHA1::REPORT_HEX);
    return CString(text).ToUtf8();
}

// An empty message makes no Update call at all. With a non-empty one, piece must not be 0 or the
// loop would not advance.
std::string DigestInPieces(const std::string& msg, size_t piece) {
    CSHA1 sha;
    const BYTE* p = reinterpret_cast<const BYTE*>(msg.data());
    for (size_t at = 0; at < msg.size(); at += piece)
        sha.Update(p + at, static_cast<UINT>(std::min(piece, msg.size() - at)));
    sha.Final();
    return HexText(sha);
}

// 56 bytes long, so the padding and length spill into a second block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Sha1Test, PublishedDigests) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {kTwoBlocks, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    // A piece of 1048576 bytes is longer than each message, so the million letters go in as one
    // Update of exactly 15625 blocks.
    for (const auto& c : cases) EXPECT_EQ(DigestInPieces(c.message, 1 << 20), c.digest) << c.message.size();
}

TEST(Sha1Test, PiecesGiveTheSameDigest) {
    std::string msg;
    // 31 is odd, so each run of 256 characters holds every byte value once.
    for (int i = 0; i < 1000; ++i) msg += static_cast<char>(i * 31 + 7);
    std::string whole = DigestInPieces(msg, msg.size());
    // These sizes lie around the 64-byte block: 63 leaves one byte free, 64 fills it exactly, 65
    // runs over by one. With 127, the second call completes a waiting block and then finds a whole
    // one in the data.
    for (size_t piece : {1u, 63u, 64u, 65u, 127u})
        EXPECT_EQ(DigestInPieces(msg, piece), whole) << piece;
}

// 55 bytes still take the length in their one padding block; 56 need a
// second block. Digests from an independent implementation.
TEST(Sha1Test, PaddingBoundaries) {
    struct Case {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "C1C8BBDC22796E28C0E15163D20899B65621D65A"},
        {56, "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
        {64, "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
    };
    // Seven does not divide 64, so blocks are put together from several calls.
    for (const auto& c : cases) EXPECT_EQ(DigestInPieces(std::string(c.length, 'a'), 7), c.digest) << c.length;
}

TEST(Sha1Test, ResetStartsAnew) {
    CSHA1 sha;
    // Seven bytes stay in the buffer without being compressed, so Reset has to drop the bit count
    // as well as the state.
    sha.Update(reinterpret_cast<const BYTE*>("garbage"), 7);
    sha.Reset();
    sha.Update(reinterpret_cast<const BYTE*>("abc"), 3);
    sha.Final();
    BYTE digest[20];
    sha.CopyDigestBytes(digest);
    EXPECT_EQ(digest[0], 0xA9);
    EXPECT_EQ(digest[19], 0x9D);
    // Final has wiped the working state, so the second Final needs this Reset to give the digest
    // of the empty message.
    sha.Reset();
    sha.Final();
    EXPECT_EQ(HexText(sha), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(Sha1Test, DigestTextForms) {
    CSHA1 sha;
    sha.Update(reinterpret_cast<const BYTE*>("abc"), 3);
    sha.Final();
    WCHAR text[80];
    sha.FormatDigestText(text, CSHA1::REPORT_DIGIT);
    EXPECT_EQ(CString(text).ToUtf8(),
              "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157");
    // 7 is neither report type, so the error text is written in place of a digest.
    sha.FormatDigestText(text, 7);
    EXPECT_EQ(CString(text).ToUtf8(), "Error: Unknown report type!");
    sha.FormatDigestText(nullptr, CSHA1::REPORT_HEX);  // does nothing

    // The message "123" has a digest holding the bytes 0 and 255.
    CSHA1 other;
    // Small bytes show the difference between the forms: 0 and 8 print as "0" and "8" in decimal
    // but as "00" and "08" in hex.
    other.Update(reinterpret_cast<const BYTE*>("123"), 3);
    other.Final();
    other.FormatDigestText(text, CSHA1::REPORT_DIGIT);
    EXPECT_EQ(CString(text).ToUtf8(),
              "64 189 0 21 99 8 95 195 81 101 50 158 161 255 92 94 203 219 190 239");
    other.FormatDigestText(text, CSHA1::REPORT_HEX);
    EXPECT_EQ(CString(text).ToUtf8(), "40BD001563085FC35165329EA1FF5C5ECBDBBEEF");
}

TEST(Sha1Test, DigestOfFile) {
    testsupport::TempDir dir("sha1");
    ASSERT_TRUE(dir.ok());
    // No data, one byte short of a read block, exactly one, one byte over, and two full reads with
    // 4000 bytes left.
    struct Case {
        size_t size;
    } cases[] = {{0}, {7999}, {8000}, {8001}, {20000}};
    for (const auto& c : cases) {
        std::string content(c.size, '\0');
        // The first term repeats every 256 bytes; adding i >> 8 makes neighbouring runs differ, so
        // data read twice or out of order would change the digest.
        for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 13 + (i >> 8));
        std::string path = dir.path() + "/f" + std::to_string(c.size);
        testsupport::WriteAll(path, content);
        CSHA1 sha;
        ASSERT_TRUE(sha.DigestOfFile(CString::FromUtf8(path)));
        sha.Final();
        EXPECT_EQ(HexText(sha), DigestInPieces(content, 4096)) << c.size;
    }
    CSHA1 sha;
    EXPECT_FALSE(sha.DigestOfFile(nullptr));
    EXPECT_FALSE(sha.DigestOfFile(CString::FromUtf8(dir.path() + "/missing")));
    // A folder opens but cannot be read.
    EXPECT_FALSE(sha.DigestOfFile(CString::FromUtf8(dir.path())));
}

// ---- the two forms of the compression function ----------------------------------------

enum class Form { Portable, ShaInstructions };

// The message padded as SHA-1 pads it, then compressed by one form, several
// blocks a call: the digest in upper-case hex.
std::string DigestWith(Form form, const std::string& msg) {
    std::string padded = msg + '\x80';
    while (padded.size() % 64 != 56) padded += '\0';
    // The length is that of the message, not of the padded text, and is widened before the
    // multiplication.
    const unsigned long long bits = static_cast<unsigned long long>(msg.size()) * 8;
    for (int i = 7; i >= 0; --i) padded += static_cast<char>(bits >> (8 * i));
    DWORD state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    DWORD workspace[16];
    const BYTE* p = reinterpret_cast<const BYTE*>(padded.data());
    const size_t blocks = padded.size() / 64;
    // Blocks in calls of 1, 2, 3, ... blocks.
    for (size_t at = 0, n = 1; at < blocks; at += n, ++n) {
        // Calls start at blocks 0, 1, 3, 6 and so on, the last one cut to what is left. This
        // checks that the state carries over between calls of different lengths.
        const size_t take = std::min(n, blocks - at);
        if (form == Form::Portable)
            sha1transform::Portable(state, workspace, p + 64 * at, take);
        else
            sha1transform::ShaInstructions(state, p + 64 * at, take);
    }
    BYTE digest[20];
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<BYTE>(state[i / 4] >> (24 - 8 * (i % 4)));
    std::string hex = testsupport::HexOf(digest, 20);
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

class Sha1FormTest : public ::testing::TestWithParam<Form> {
protected:
    // A skip in SetUp keeps the test body from running, where the missing instructions would stop
    // the process.
    void SetUp() override {
        if (GetParam() == Form::ShaInstructions && !sha1transform::HasShaInstructions())
            GTEST_SKIP() << "this processor has no SHA instructions";
    }
};

TEST_P(Sha1FormTest, PublishedAndReferenceDigests) {
    std::string random(1 << 20, '\0');
    unsigned x = 12345;
    // The fixed start value gives the same bytes on each run. They come from the upper bits,
    // because the low bits of such a generator repeat after short cycles.
    for (char& c : random) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 23);
    }
    struct Case {
        std::string message;
        std::string digest;
    } cases[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {kTwoBlocks, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
        {std::string(55, 'a'), "C1C8BBDC22796E28C0E15163D20899B65621D65A"},
        {std::string(56, 'a'), "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
        // Every byte value in every position of the schedule.
        {random, DigestInPieces(random, 4093)},
    };
    // The expected digest of the random message comes from CSHA1 itself, so for that case the
    // check is agreement between the forms.
    for (const auto& c : cases) EXPECT_EQ(DigestWith(GetParam(), c.message), c.digest) << c.message.size();
}

INSTANTIATE_TEST_SUITE_P(BothForms, Sha1FormTest, ::testing::Values(Form::Portable, Form::ShaInstructions),
                         [](const auto& info) {
                             // These become part of the test names, where the framework accepts no
                             // blanks or punctuation.
                             return info.param == Form::Portable ? "Portable" : "ShaInstructions";
                         });

}  // namespace
