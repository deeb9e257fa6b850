/*
 * Checks the hash, key and container calls against known digests and keystreams, and against the
 * error codes that refused arguments give. CryptTest acquires a context before each test and
 * offers two helpers, one taking data through a hash to its hex digest, the other turning a text
 * into an RC4 key. CryptRc4Test drives the cipher class directly, without handles.
 * CryptContextTest acquires its own contexts, because there the acquiring itself is under test.
 * Containers live in process-wide tables, so the test that makes them deletes them again.
 */
#include "platform/wincrypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tests/support/bytes.h"

namespace {

using testsupport::HexOf;

std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

// A verify context: no container needed.
class CryptTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on prov being a
    // live context.
    void SetUp() override {
        ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                         CRYPT_VERIFYCONTEXT));
    }
    void TearDown() override { CryptReleaseContext(prov, 0); }

    // Feeds the pieces to one hash in order, so the result is the SHA-1 of their concatenation.
    // The checks are EXPECT rather than ASSERT because the ASSERT macros need a function returning
    // void.
    std::string Digest(const std::vector<std::vector<BYTE>>& pieces) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));
        for (const auto& piece : pieces)
            EXPECT_TRUE(CryptHashData(h, piece.data(), static_cast<DWORD>(piece.size()), 0));
        BYTE value[20] = {};
        DWORD len = sizeof value;
        EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, &len, 0));
        EXPECT_EQ(len, 20u);
        CryptDestroyHash(h);
        return HexOf(value, 20);
    }

    // The default flags ask for 128 bits: 0x00800000 >> 16 is 0x80. The hash can be destroyed
    // before the key is used, since deriving has copied the digest bytes into the key.
    HCRYPTKEY KeyFrom(const std::string& keyText, DWORD flags = 0x00800000) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));
        auto bytes = Bytes(keyText);
        EXPECT_TRUE(CryptHashData(h, bytes.data(), static_cast<DWORD>(bytes.size()), 0));
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptDeriveKey(prov, CALG_RC4, h, flags, &key));
        CryptDestroyHash(h);
        return key;
    }

    HCRYPTPROV prov = 0;
};

// The lengths exercise the padding. The empty message passes a zero length; 56 bytes leave no room
// for the length field, so the padding spills into a second block; 1000000 is 15625 blocks of 64,
// so the padding gets a block of its own.
TEST_F(CryptTest, Sha1GivesThePublishedDigests) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) EXPECT_EQ(Digest({Bytes(c.message)}), c.digest) << c.message.size();
}

TEST_F(CryptTest, Sha1OfPiecesEqualsSha1OfTheWhole) {
    std::string msg;
    for (int i = 0; i < 200; ++i) msg += static_cast<char>('!' + i % 90);
    std::string whole = Digest({Bytes(msg)});
    // The cuts sit around the 56-byte padding limit and the 64-byte block size. A cut at 63 leaves
    // one free byte, which the second piece must fill before its own blocks start; 128 ends on a
    // block edge.
    for (size_t cut : {1u, 55u, 56u, 63u, 64u, 65u, 128u, 199u}) {
        EXPECT_EQ(Digest({Bytes(msg.substr(0, cut)), Bytes(msg.substr(cut))}), whole) << cut;
    }
}

TEST_F(CryptTest, HashParametersAndSizeQueries) {
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));
    DWORD value = 0, len = 4;
    ASSERT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&value), &len, 0));
    EXPECT_EQ(value, CALG_SHA1);
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&value), &len, 0));
    EXPECT_EQ(value, 20u);

    // Asking the size does not finish the hash.
    len = 0;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &len, 0));
    EXPECT_EQ(len, 20u);
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("abc"), 3, 0));

    // One byte short of the digest. The refused call must also leave the hash unfinished and its
    // data intact, which the digest read below confirms.
    BYTE small[19];
    len = sizeof small;
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, small, &len, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(len, 20u);

    BYTE digest[20];
    len = 20;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, digest, &len, 0));
    EXPECT_EQ(HexOf(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Finished: no more data, and the value stays.
    EXPECT_FALSE(CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, digest, &len, 0));
    EXPECT_EQ(HexOf(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_FALSE(CryptGetHashParam(h, 3, digest, &len, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    EXPECT_TRUE(CryptDestroyHash(h));
}

// Lengths of 5, 9, 14 and 32 cover the byte loop alone, a word plus one byte, a word plus six, and
// whole words.
TEST(CryptRc4Test, PublishedKeystreams) {
    struct Case {
        std::vector<BYTE> key;
        std::string plain;  // empty: zero bytes of the keystream's length
        DWORD skip;
        const char* expected;
    } cases[] = {
        {Bytes("Key"), "Plaintext", 0, "bbf316e8d940af0ad3"},
        {Bytes("Wiki"), "pedia", 0, "1021bf0420"},
        {Bytes("Secret"), "Attack at dawn", 0, "4543cb48deea40ac797757fb1333"},
        {{1, 2, 3, 4, 5}, std::string(32, '\0'), 0,
         "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, std::string(32, '\0'), 0,
         "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, std::string(16, '\0'), 4096,
         "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const auto& c : cases) {
        CryptRc4 rc4(c.key.data(), static_cast<int>(c.key.size()));
        // Running filler bytes through the cipher moves it forward: with a skip of 4096, the 16
        // bytes compared come from offset 4096 of the keystream. With a skip of 0 the vector is
        // empty and Run changes nothing.
        std::vector<BYTE> skipped(c.skip);
        rc4.Run(skipped.data(), c.skip);
        auto data = Bytes(c.plain);
        rc4.Run(data.data(), static_cast<DWORD>(data.size()));
        EXPECT_EQ(HexOf(data.data(), data.size()), c.expected) << c.plain;
    }
}

// The derived key is RC4 keyed with the first 16 bytes of the SHA-1 of the
// key text (checked against an independent RC4 and SHA-1 implementation).
TEST_F(CryptTest, DerivedKeyIsRc4OfTheFirstSixteenDigestBytes) {
    // The first value names 128 bits and 0 takes the default, which is 128 too, so both must give
    // the same ciphertext.
    for (DWORD flags : {0x00800000u, 0u}) {
        HCRYPTKEY key = KeyFrom("abc", flags);
        ASSERT_NE(key, 0u);
        auto data = Bytes("Plaintext data!!");
        DWORD len = static_cast<DWORD>(data.size());
        ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, data.data(), &len, len));
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(HexOf(data.data(), 16), "bc81335978254b65375a563aba854dee");
        EXPECT_TRUE(CryptDestroyKey(key));
    }
}

TEST_F(CryptTest, ChunksContinueTheStreamUntilTheFinalOne) {
    HCRYPTKEY key = KeyFrom("pass phrase");
    std::vector<BYTE> whole(300, 0x5A);
    DWORD len = 300;
    // final is TRUE so that the chunked run below, on the same key, starts at the first keystream
    // byte again.
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, whole.data(), &len, 300));

    std::vector<BYTE> parts(300, 0x5A);
    // 100 is 12 words of 8 bytes and 4 more, so the second call starts where the single call was
    // in the middle of a word. Equal results show that the cipher state carries over.
    DWORD a = 100, b = 200;
    ASSERT_TRUE(CryptEncrypt(key, 0, FALSE, 0, parts.data(), &a, 100));
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, parts.data() + 100, &b, 200));
    EXPECT_EQ(parts, whole);

    // After the final chunk the stream starts again, so decrypting undoes it.
    len = 300;
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, parts.data(), &len));
    EXPECT_EQ(parts, std::vector<BYTE>(300, 0x5A));
    CryptDestroyKey(key);
}

TEST_F(CryptTest, EncryptRefusesWhatItCannotDo) {
    HCRYPTKEY key = KeyFrom("k");
    BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    DWORD len = 8;
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, data, &len, 7));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(data[0], 1);
    // A null buffer only reports the length.
    EXPECT_TRUE(CryptEncrypt(key, 0, TRUE, 0, nullptr, &len, 0));
    EXPECT_EQ(len, 8u);
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 1, data, &len, 8));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    CryptDestroyKey(key);
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, data, &len, 8));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CryptDestroyKey(key));
}

TEST_F(CryptTest, BadArgumentsGiveTheProviderCodes) {
    HCRYPTHASH h = 0;
    EXPECT_FALSE(CryptCreateHash(prov, 0x8003 /* MD5 */, 0, 0, &h));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    EXPECT_FALSE(CryptCreateHash(0x7777, CALG_SHA1, 0, 0, &h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The cases below need a live hash: an unknown one would give ERROR_INVALID_HANDLE before the
    // algorithm and flags are looked at.
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));

    HCRYPTKEY key = 0;
    struct Case {
        ALG_ID alg;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {0x6602 /* RC2 */, 0x00800000, NTE_BAD_ALGID},
        {CALG_RC4, 0x00280000 /* 40 bits */, NTE_BAD_FLAGS},
        {CALG_RC4, 0x00800004 /* salt */, NTE_BAD_FLAGS},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(CryptDeriveKey(prov, c.alg, h, c.flags, &key));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.flags;
        EXPECT_EQ(key, 0u);
    }
    CryptDestroyHash(h);
    // h still holds the old number. The algorithm and flags are valid, so the error comes from the
    // missing hash alone.
    EXPECT_FALSE(CryptDeriveKey(prov, CALG_RC4, h, 0, &key));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CryptContextTest, ProviderNameAndType) {
    HCRYPTPROV p = 1;
    EXPECT_FALSE(CryptAcquireContextW(&p, nullptr, u"Some Other Provider", PROV_RSA_FULL,
                                      CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
    EXPECT_EQ(p, 0u);
    EXPECT_FALSE(CryptAcquireContextW(&p, nullptr, nullptr, 24, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), NTE_BAD_PROV_TYPE);
    ASSERT_TRUE(CryptAcquireContextW(&p, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_FALSE(CryptReleaseContext(p, 1));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    // Succeeds because the call refused for its flags left the context in its table.
    EXPECT_TRUE(CryptReleaseContext(p, 0));
    EXPECT_FALSE(CryptReleaseContext(p, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A container must be made before a plain open finds it, separately for the
// user's and the machine's set; the fallback order of callers relies on this.
TEST(CryptContextTest, KeyContainersAreMadeOnceAndFoundAfterwards) {
    const char16_t* name = u"zelsv-test-container";
    for (DWORD machine : {0u, CRYPT_MACHINE_KEYSET}) {
        HCRYPTPROV p = 0;
        // On the second pass the name already exists in the user's set, so this failure shows that
        // the machine's set is separate.
        EXPECT_FALSE(CryptAcquireContextW(&p, name, MS_ENHANCED_PROV_W, PROV_RSA_FULL, machine));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
        ASSERT_TRUE(CryptAcquireContextW(&p, name, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                         machine | CRYPT_NEWKEYSET));
        // Releasing the context leaves the container behind, which the calls below depend on.
        CryptReleaseContext(p, 0);
        EXPECT_FALSE(CryptAcquireContextW(&p, name, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                          machine | CRYPT_NEWKEYSET));
        EXPECT_EQ(GetLastError(), NTE_EXISTS);
        ASSERT_TRUE(CryptAcquireContextW(&p, name, MS_ENHANCED_PROV_W, PROV_RSA_FULL, machine));
        CryptReleaseContext(p, 0);
    }
    // Removes both containers. Left in place, they would make the first open above succeed if the
    // test were repeated in the same process.
    for (DWORD machine : {0u, CRYPT_MACHINE_KEYSET}) {
        HCRYPTPROV p = 5;
        ASSERT_TRUE(CryptAcquireContextW(&p, name, nullptr, PROV_RSA_FULL,
                                         machine | CRYPT_DELETEKEYSET));
        EXPECT_EQ(p, 0u);
        EXPECT_FALSE(CryptAcquireContextW(&p, name, nullptr, PROV_RSA_FULL, machine));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    }
    HCRYPTPROV p = 0;
    // 0x100 remains after the modifiers are masked off and matches no action, so the flags are
    // refused, not the missing container.
    EXPECT_FALSE(CryptAcquireContextW(&p, name, nullptr, PROV_RSA_FULL, 0x100));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

}  // namespace
