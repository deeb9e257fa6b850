// The ciphers and the digest over long pseudo-random data, fed in pieces of
// awkward sizes, must give exactly the bytes they gave when these reference
// values were taken; every value agrees with an independent model of RC4,
// SHA-1 and the stream cipher.
// Outputs are compared through a 64-bit FNV-1a hash, which shares no code
// with what is tested.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/afxfile.h"
#include "platform/wincrypt.h"
#include "tests/support/bytes.h"
#include "util/crypt/cryptex.h"
#include "util/crypt/sha1.h"
#include "util/crypt/streamcipher.h"

namespace {

using Bytes = std::vector<BYTE>;

// xorshift64*: the same bytes on every machine.
Bytes Random(size_t n, std::uint64_t seed) {
    Bytes out(n);
    std::uint64_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        out[i] = static_cast<BYTE>((x * 0x2545F4914F6CDD1DULL) >> 56);
    }
    return out;
}

std::string Fnv(const Bytes& data) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (BYTE b : data) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    BYTE be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<BYTE>(h >> (56 - 8 * i));
    return testsupport::HexOf(be, 8);
}

// Walks the data in pieces whose sizes cross every boundary the code has:
// single bytes, SHA-1 blocks, the 64 KiB chunk and odd lengths.
template <class F>
void InPieces(Bytes& data, F&& f) {
    static const size_t kPieces[] = {1, 7, 64, 65, 4093, 65536, 100000, 3, 63, 131072, 12345};
    size_t at = 0, k = 0;
    while (at < data.size()) {
        size_t n = std::min(kPieces[k++ % std::size(kPieces)], data.size() - at);
        f(data.data() + at, static_cast<DWORD>(n));
        at += n;
    }
}

// A length that is neither a multiple of 64 nor of 64 KiB.
constexpr size_t kLength = 3 * 1024 * 1024 + 12345;

const Bytes& Input() {
    static const Bytes input = Random(kLength, 0x5EED5EED12345678ULL);
    return input;
}

std::string Sha1Hex(CSHA1& sha) {
    BYTE digest[20];
    sha.CopyDigestBytes(digest);
    return testsupport::HexOf(digest, 20);
}

TEST(CipherReferenceTest, Rc4Keystreams) {
    struct Case {
        int keyLength;
        const char* fnv;
    } cases[] = {
        {1, "ffd9c2ce9f8bfcd5"}, {5, "52666052b7b0c6eb"}, {16, "7ee07cdc2865c82d"},
        {40, "99acd11e38d3b159"}, {256, "16e217190d28c6be"},
    };
    for (const auto& c : cases) {
        Bytes key = Random(c.keyLength, 1000 + c.keyLength);
        CryptRc4 rc4(key.data(), c.keyLength);
        Bytes data = Input();
        InPieces(data, [&](BYTE* p, DWORD n) { rc4.Run(p, n); });
        EXPECT_EQ(Fnv(data), c.fnv) << "key length " << c.keyLength;
    }
}

TEST(CipherReferenceTest, Sha1InPieces) {
    CSHA1 sha;
    Bytes data = Input();
    InPieces(data, [&](BYTE* p, DWORD n) { sha.Update(p, n); });
    sha.Final();
    EXPECT_EQ(Sha1Hex(sha), "b9b77e6f59574464834fac61b2c00bd736d73281");

    // Every message length up to three blocks, digests chained together.
    CSHA1 chain;
    for (size_t n = 0; n <= 192; ++n) {
        CSHA1 one;
        one.Update(Input().data() + n, static_cast<UINT>(n));
        one.Final();
        BYTE digest[20];
        one.CopyDigestBytes(digest);
        chain.Update(digest, 20);
    }
    chain.Final();
    EXPECT_EQ(Sha1Hex(chain), "112ba13eab2827be31b30c0cb3016df891e47615");
}

TEST(CipherReferenceTest, StreamCipherKeystreams) {
    struct Case {
        int keyLength;
        int direction;
        int feedback;
        const char* fnv;
    } cases[] = {
        {1, HxStreamCipher::DIRECTION_ENCIPHER, 0, "69e2c30ddc8c6d0d"},
        {10, HxStreamCipher::DIRECTION_ENCIPHER, 0, "0f2af98df452db68"},
        {92, HxStreamCipher::DIRECTION_DECIPHER, 0, "ac22afff2562d186"},
        {10, HxStreamCipher::DIRECTION_ENCIPHER, 1, "fe907a4b7e3e3586"},
        {10, HxStreamCipher::DIRECTION_DECIPHER, 1, "308e310bc04a64c3"},
        {300, HxStreamCipher::DIRECTION_ENCIPHER, 1, "643d348f3fe5f567"},
    };
    for (const auto& c : cases) {
        Bytes key = Random(c.keyLength, 2000 + c.keyLength);
        HxStreamCipher cipher(key.data(), c.keyLength, c.direction, c.feedback);
        Bytes data = Input();
        InPieces(data, [&](BYTE* p, DWORD n) { ASSERT_TRUE(cipher.Process(p, n)); });
        EXPECT_EQ(Fnv(data), c.fnv) << c.keyLength << " " << c.direction << " " << c.feedback;
    }

    // Moving the keystream, then going on byte by byte and in a block.
    Bytes key = Random(10, 2010);
    HxStreamCipher cipher(key.data(), 10);
    Bytes data = Input();
    data.resize(20000);
    cipher.SetPosition(777777);
    for (size_t i = 0; i < 100; ++i) ASSERT_TRUE(cipher.EncryptByte(data[i]));
    ASSERT_TRUE(cipher.Process(data.data() + 100, static_cast<DWORD>(data.size() - 100)));
    EXPECT_EQ(Fnv(data), "9c2036fa86c72a4d");

    // Feedback turned off again keeps the state byte it reached, and mixes
    // it into every byte after.
    HxStreamCipher switched(key.data(), 10, HxStreamCipher::DIRECTION_ENCIPHER, 1);
    data = Input();
    data.resize(20000);
    ASSERT_TRUE(switched.Process(data.data(), 1000));
    switched.SetFeedback(0);
    ASSERT_TRUE(switched.Process(data.data() + 1000, 19000));
    EXPECT_EQ(Fnv(data), "84e1e54a788cd3ee");
}

TEST(CipherReferenceTest, EncipheredFilesAndTheirDigests) {
    // As long as a session key in UTF-16: identifier and suffix.
    const Bytes key = Random(98, 3000);
    struct Case {
        bool own;
        const char* fnv;
        const char* digest;
    } cases[] = {
        {false, "4fc3a3d5ff512264", "b9b77e6f59574464834fac61b2c00bd736d73281"},
        {true, "58fb47b68813b845", "b9b77e6f59574464834fac61b2c00bd736d73281"},
    };
    for (const auto& c : cases) {
        HxCryptEx cipher;
        ASSERT_TRUE(c.own ? cipher.InitScramble(key.data(), static_cast<DWORD>(key.size()))
                          : cipher.Init(key.data(), static_cast<DWORD>(key.size())));
        CMemFile source, destination;
        source.Write(Input().data(), static_cast<UINT>(Input().size()));
        source.Seek(0, CFile::begin);
        ASSERT_EQ(cipher.EncryptFile(&source, &destination), Input().size());
        Bytes out(static_cast<size_t>(destination.GetLength()));
        destination.Seek(0, CFile::begin);
        destination.Read(out.data(), static_cast<UINT>(out.size()));
        EXPECT_EQ(Fnv(out), c.fnv) << c.own;
        EXPECT_EQ(testsupport::HexOf(cipher.GetDigest(), 20), c.digest) << c.own;
    }
}

}  // namespace
