#include "util/crypt/sha1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cstring.h"
#include "tests/support/tempdir.h"

namespace {

std::string HexText(CSHA1& sha) {
    WCHAR text[80];
    sha.FormatDigestText(text, CSHA1::REPORT_HEX);
    return CString(text).ToUtf8();
}

std::string DigestInPieces(const std::string& msg, size_t piece) {
    CSHA1 sha;
    const BYTE* p = reinterpret_cast<const BYTE*>(msg.data());
    for (size_t at = 0; at < msg.size(); at += piece)
        sha.Update(p + at, static_cast<UINT>(std::min(piece, msg.size() - at)));
    sha.Final();
    return HexText(sha);
}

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
    for (const auto& c : cases) EXPECT_EQ(DigestInPieces(c.message, 1 << 20), c.digest) << c.message.size();
}

TEST(Sha1Test, PiecesGiveTheSameDigest) {
    std::string msg;
    for (int i = 0; i < 1000; ++i) msg += static_cast<char>(i * 31 + 7);
    std::string whole = DigestInPieces(msg, msg.size());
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
    for (const auto& c : cases) EXPECT_EQ(DigestInPieces(std::string(c.length, 'a'), 7), c.digest) << c.length;
}

TEST(Sha1Test, ResetStartsAnew) {
    CSHA1 sha;
    sha.Update(reinterpret_cast<const BYTE*>("garbage"), 7);
    sha.Reset();
    sha.Update(reinterpret_cast<const BYTE*>("abc"), 3);
    sha.Final();
    BYTE digest[20];
    sha.CopyDigestBytes(digest);
    EXPECT_EQ(digest[0], 0xA9);
    EXPECT_EQ(digest[19], 0x9D);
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
    sha.FormatDigestText(text, 7);
    EXPECT_EQ(CString(text).ToUtf8(), "Error: Unknown report type!");
    sha.FormatDigestText(nullptr, CSHA1::REPORT_HEX);  // does nothing

    // The message "123" has a digest holding the bytes 0 and 255.
    CSHA1 other;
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
    struct Case {
        size_t size;
    } cases[] = {{0}, {7999}, {8000}, {8001}, {20000}};
    for (const auto& c : cases) {
        std::string content(c.size, '\0');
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

}  // namespace
