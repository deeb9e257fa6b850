/*
 * Checks HxCryptEx against results built another way: SHA-1 over the key and a single RC4 pass
 * over the whole input, or EncipherBytes in own-cipher mode. The reference does not split its
 * input, so a keystream that restarts or skips at a chunk boundary or after a short read shows up
 * as differing bytes. Several tests run more than one operation on one object, because where the
 * next keystream begins is part of what they check. File operations run on memory files, which
 * have to be positioned first since reading starts where the file stands.
 */
#include "util/crypt/cryptex.h"

#include <gtest/gtest.h>

#include "tests/support/bytes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/afxfile.h"
#include "platform/wincrypt.h"
#include "util/crypt/sha1.h"
#include "util/crypt/streamcipher.h"

namespace {

using Bytes = std::vector<BYTE>;

// A literal passed here ends at its first zero byte, so keys that contain zero bytes are given as
// arrays with a length instead.
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Hex(const BYTE* p, size_t n) { return testsupport::HexOf(p, n); }

Bytes Pattern(size_t n) {
    Bytes b(n);
    // i * 131 alone repeats after 256 bytes; the i >> 9 term shifts it every 512. Byte 0 is 0 and
    // byte 65536 is 128, so the first two chunks differ and mixing them up is noticed.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 131 + (i >> 9));
    return b;
}

Bytes Sha1Of(const Bytes& data) {
    CSHA1 sha;
    sha.Update(data.data(), static_cast<UINT>(data.size()));
    // The digest can be copied only after Final has padded and closed the hash.
    sha.Final();
    Bytes d(20);
    sha.CopyDigestBytes(d.data());
    return d;
}

// One RC4 pass keyed with the first 16 digest bytes of the key.
Bytes SinglePass(const std::string& key, Bytes data) {
    Bytes digest = Sha1Of(Of(key));
    CryptRc4 rc4(digest.data(), 16);
    // Works on the by-value parameter, so the caller's plaintext stays intact for later
    // comparisons.
    rc4.Run(data.data(), static_cast<DWORD>(data.size()));
    return data;
}

Bytes Encrypted(HxCryptEx& c, const Bytes& plain) {
    // The 8 spare bytes keep the capacity above 0 even for empty input, which would otherwise be a
    // length query. Cutting to the returned count turns a failure into an empty vector, so it
    // shows up as a mismatch.
    Bytes out(plain.size() + 8, 0xEE);
    DWORD n = c.Encrypt(plain.data(), static_cast<DWORD>(plain.size()), out.data(), static_cast<DWORD>(out.size()));
    out.resize(n);
    return out;
}

Bytes Contents(CMemFile& f) {
    // The position is put back at the end, so looking at a file does not change where its next
    // read or write happens.
    ULONGLONG keep = f.GetPosition();
    f.Seek(0, CFile::begin);
    Bytes b(static_cast<size_t>(f.GetLength()));
    f.Read(b.data(), static_cast<UINT>(b.size()));
    f.Seek(static_cast<LONGLONG>(keep), CFile::begin);
    return b;
}

void Fill(CMemFile& f, const Bytes& b) {
    f.Write(b.data(), static_cast<UINT>(b.size()));
    f.Seek(0, CFile::begin);
}

// A source that hands out at most `step` bytes per read, and may claim to be
// longer than it is.
class TrickleFile : public CMemFile {
public:
    TrickleFile(UINT step, ULONGLONG extra) : m_step(step), m_extra(extra) {}
    UINT Read(void* buffer, UINT count) override { return CMemFile::Read(buffer, std::min(count, m_step)); }
    // Only the claimed length grows; Read still ends at the real data.
    ULONGLONG GetLength() const override { return CMemFile::GetLength() + m_extra; }

private:
    UINT m_step;
    ULONGLONG m_extra;
};

TEST(CryptExTest, CipherIsRc4UnderTheDigestOfTheKey) {
    struct Case {
        std::string key;
        std::string plain;
        const char* cipher;  // from an independent SHA-1 and RC4
    } cases[] = {
        {"abc", "Plaintext data!!", "bc81335978254b65375a563aba854dee"},
        {"", "empty key", "d19f7de97623b4932c"},
    };
    for (const auto& c : cases) {
        // The second case has an empty key, which this mode accepts: the RC4 key then comes from
        // the SHA-1 of no bytes.
        HxCryptEx cx(c.key.data(), static_cast<DWORD>(c.key.size()));
        Bytes out = Encrypted(cx, Of(c.plain));
        EXPECT_EQ(Hex(out.data(), out.size()), c.cipher) << c.key;
        EXPECT_TRUE(cx.GetErrorText().IsEmpty());
    }
}

TEST(CryptExTest, ChunksFormOneStream) {
    // Exactly one chunk, one byte more than a chunk, and three full chunks with a rest of 3392
    // bytes.
    for (size_t size : {size_t(65536), size_t(65537), size_t(200000)}) {
        Bytes plain = Pattern(size);
        HxCryptEx cx("chunks", 6);
        Bytes out = Encrypted(cx, plain);
        ASSERT_EQ(out.size(), size);
        EXPECT_TRUE(out == SinglePass("chunks", plain)) << size;
        // Each operation starts at the first keystream byte again.
        Bytes back(size);
        ASSERT_EQ(cx.Decrypt(out.data(), static_cast<DWORD>(size), back.data(), static_cast<DWORD>(size)), size);
        EXPECT_TRUE(back == plain) << size;
    }
}

TEST(CryptExTest, LengthQueriesCapacityAndDigest) {
    HxCryptEx cx("k", 1);
    Bytes plain = Of("some plaintext");
    EXPECT_EQ(cx.Encrypt(plain.data(), 14, nullptr, 0), 14u);
    // The plaintext itself is the destination here; a capacity of 0 must leave it untouched, as
    // the checks below still use it.
    EXPECT_EQ(cx.Encrypt(plain.data(), 14, plain.data(), 0), 14u);
    EXPECT_EQ(cx.Decrypt(plain.data(), 14, nullptr, 14), 0u);
    EXPECT_EQ(Hex(cx.GetDigest(), 20), std::string(40, '0'));  // nothing done yet

    Bytes small(5, 0);
    EXPECT_EQ(cx.Encrypt(plain.data(), 14, small.data(), 5), 5u);
    Bytes full = SinglePass("k", plain);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), full.begin()));
    // Only 5 bytes were written, yet the digest covers all 14 bytes of input.
    EXPECT_TRUE(Bytes(cx.GetDigest(), cx.GetDigest() + 20) == Sha1Of(plain));

    Bytes back(14);
    ASSERT_EQ(cx.Decrypt(full.data(), 14, back.data(), 14), 14u);
    EXPECT_TRUE(back == plain);
    EXPECT_TRUE(Bytes(cx.GetDigest(), cx.GetDigest() + 20) == Sha1Of(plain));

    // An empty input returns 0 just as a failure does; the digest, now that of no bytes, shows
    // that the operation completed.
    EXPECT_EQ(cx.Encrypt(plain.data(), 0, small.data(), 5), 0u);
    EXPECT_TRUE(Bytes(cx.GetDigest(), cx.GetDigest() + 20) == Sha1Of({}));
}

TEST(CryptExTest, WithoutKeyNothingPassesUnenciphered) {
    HxCryptEx cx;
    // The 0xEE fill makes a write to the output visible, even one of zeros.
    Bytes plain = Of("secret"), out(6, 0xEE);
    EXPECT_EQ(cx.Encrypt(plain.data(), 6, out.data(), 6), 0u);
    EXPECT_TRUE(out == Bytes(6, 0xEE));
    EXPECT_FALSE(cx.GetErrorText().IsEmpty());
    DWORD len = 6;
    EXPECT_FALSE(cx.EncryptBlock(0, TRUE, 0, plain.data(), &len, 6));
    EXPECT_FALSE(cx.DecryptBlock(0, TRUE, 0, plain.data(), &len));
    EXPECT_TRUE(plain == Of("secret"));
    CString text = u"unchanged";
    EXPECT_EQ(cx.EncryptToBase64(plain.data(), 6, text), 0);
    EXPECT_EQ(text, CString(u"unchanged"));

    CMemFile src, dst;
    Fill(src, plain);
    EXPECT_EQ(cx.EncryptFile(&src, &dst), 0u);
    // Without a key the file operation must fail before it writes, so that no plaintext reaches
    // the destination.
    EXPECT_EQ(dst.GetLength(), 0u);

    // Release drops the key and the error text.
    HxCryptEx keyed("k", 1);
    keyed.Release();
    EXPECT_TRUE(keyed.GetErrorText().IsEmpty());
    EXPECT_EQ(keyed.Encrypt(plain.data(), 6, out.data(), 6), 0u);
}

TEST(CryptExTest, InitMakesTheDefaultKeyContainer) {
    HxCryptEx cx("k", 1);
    HCRYPTPROV prov = 0;
    // With flags of 0 the call opens an existing container and creates none, so it succeeds only
    // if the default one is there after Init.
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
    CryptReleaseContext(prov, 0);
    // A second object finds it, and Init can be run again on one object.
    HxCryptEx again("k", 1);
    EXPECT_TRUE(again.Init("other", 5));
    // Matching the reference for "other" shows that the first key "k" is no longer in use.
    EXPECT_TRUE(Encrypted(again, Of("x")) == SinglePass("other", Of("x")));
}

TEST(CryptExTest, Base64Text) {
    HxCryptEx cx("s\0e\0s\0s\0", 8);
    CString text;
    const char16_t hi[] = u"hi";
    // The 4 bytes are the two UTF-16 characters without the terminator. Base64 turns each started
    // group of 3 bytes into 4 characters, so 4 bytes give 8.
    ASSERT_EQ(cx.EncryptToBase64(hi, 4, text), 8);
    EXPECT_EQ(text, CString(u"DMeX7w=="));  // from an independent RC4 and base64
    CString second;
    ASSERT_EQ(cx.EncryptToBase64(hi, 4, second), 8);
    EXPECT_EQ(second, text);

    // Padding: two "=" for one byte, one for two, none for three.
    for (DWORD length : {1u, 2u, 3u}) {
        CString t;
        ASSERT_EQ(cx.EncryptToBase64("abc", length, t), 4);
        int pads = 0;
        for (int i = 0; i < 4; ++i) pads += t[i] == u'=';
        EXPECT_EQ(pads, 3 - static_cast<int>(length)) << length;
        // The first "=" stands at 4 - pads, for one byte at index 2, so the padding is at the end
        // and nowhere else.
        EXPECT_EQ(t.Find(u'='), pads ? 4 - pads : -1) << length;
    }
    CString kept = u"kept";
    EXPECT_EQ(cx.EncryptToBase64("abc", 0, kept), 0);
    EXPECT_EQ(kept, CString(u"kept"));
}

TEST(CryptExTest, Base64RoundTripSkipsForeignCharacters) {
    HxCryptEx cx("key", 3);
    Bytes plain = Pattern(100);
    CString text;
    // 100 bytes make 34 groups of up to 3, hence 34 * 4 = 136 characters.
    ASSERT_EQ(cx.EncryptToBase64(plain.data(), 100, text), 136);
    // Line breaks, blanks and stray padding anywhere.
    CString noisy;
    for (int i = 0; i < text.GetLength(); ++i) {
        noisy += text[i];
        if (i % 10 == 9) noisy += u"\r\n";
        // Puts a "=" after characters 3, 20, 37 and so on, so a decoder that stopped at the first
        // one would return too few bytes.
        if (i % 17 == 3) noisy += u" =";
    }
    EXPECT_EQ(cx.DecryptFromBase64(noisy, nullptr, 0), 100u);
    Bytes back(120, 0);
    ASSERT_EQ(cx.DecryptFromBase64(noisy, back.data(), 120), 100u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));

    // A buffer smaller than the text takes what fits, deciphered.
    Bytes part(10, 0);
    ASSERT_EQ(cx.DecryptFromBase64(text, part.data(), 10), 10u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), plain.begin()));

    for (const char16_t* empty : {u"", u"=", u"====", u" \r\n"})
        EXPECT_EQ(cx.DecryptFromBase64(empty, back.data(), 120), 0u);
    EXPECT_EQ(cx.DecryptFromBase64(nullptr, back.data(), 120), 0u);
}

TEST(CryptExTest, FileFromItsPositionForTheCount) {
    Bytes plain = Pattern(150000);
    struct Case {
        ULONGLONG start;
        ULONGLONG count;
        ULONGLONG expected;
    } cases[] = {
        {0, 0, 150000},
        {70000, 0, 80000},
        {70000, 1000000, 80000},
        {70000, 65537, 65537},
        {150000, 0, 0},
    };
    for (const auto& c : cases) {
        CMemFile src, dst;
        Fill(src, plain);
        // Output has to go after these 4 bytes, at the destination's position, and leave them in
        // place.
        dst.Write("head", 4);
        src.Seek(static_cast<LONGLONG>(c.start), CFile::begin);
        HxCryptEx cx("file key", 8);
        ASSERT_EQ(cx.EncryptFile(&src, &dst, c.count), c.expected) << c.start << "+" << c.count;
        Bytes slice(plain.begin() + c.start, plain.begin() + c.start + c.expected);
        Bytes out = Contents(dst);
        ASSERT_EQ(out.size(), 4 + c.expected);
        // The keystream starts with the first byte read, not at the file offset: byte 70000 meets
        // keystream byte 0.
        EXPECT_TRUE(Bytes(out.begin() + 4, out.end()) == SinglePass("file key", slice));
        // For the empty slice this is the SHA-1 of no bytes, which tells a completed operation
        // from a failed one although both return 0.
        EXPECT_TRUE(Bytes(cx.GetDigest(), cx.GetDigest() + 20) == Sha1Of(slice));

        // Deciphering the file gives the slice back.
        CMemFile back;
        dst.Seek(4, CFile::begin);
        ASSERT_EQ(cx.DecryptFile(&dst, &back, 0), c.expected);
        EXPECT_TRUE(Contents(back) == slice);
    }
    HxCryptEx cx("k", 1);
    CMemFile f;
    EXPECT_EQ(cx.EncryptFile(nullptr, &f), 0u);
    EXPECT_EQ(cx.EncryptFile(&f, nullptr), 0u);
}

TEST(CryptExTest, ShortReadsAndEarlyEndsKeepTheStreamWhole) {
    Bytes plain = Pattern(70000);
    // Reads of 1000 bytes: still one stream, closed only at the end.
    TrickleFile trickle(1000, 0);
    Fill(trickle, plain);
    CMemFile out;
    HxCryptEx cx("trickle", 7);
    // Takes 70 reads; treating a short read as the end of the file would stop after 1000 bytes.
    ASSERT_EQ(cx.EncryptFile(&trickle, &out), 70000u);
    EXPECT_TRUE(Contents(out) == SinglePass("trickle", plain));

    // A file that ends before its length said: what was there is enciphered,
    // and the next operation starts at the keystream's start.
    TrickleFile liar(65536, 5000);
    Fill(liar, plain);
    CMemFile short1;
    // The file claims 75000 bytes, and the count returned is what was really read and written.
    ASSERT_EQ(cx.EncryptFile(&liar, &short1), 70000u);
    EXPECT_TRUE(Contents(short1) == SinglePass("trickle", plain));
    EXPECT_TRUE(Encrypted(cx, Of("next")) == SinglePass("trickle", Of("next")));
}

TEST(CryptExTest, OwnCipherMode) {
    const char key[] = "s\0e\0s\0s\0";
    Bytes plain = Pattern(100000);
    HxCryptEx cx;
    // The array also holds the literal's terminator; the length of 8 leaves it out of the key.
    ASSERT_TRUE(cx.InitScramble(key, 8));
    CMemFile src, dst;
    Fill(src, plain);
    ASSERT_EQ(cx.EncryptFile(&src, &dst, 0), 100000u);
    Bytes expected = plain;
    ASSERT_TRUE(EncipherBytes(expected.data(), 100000, key, 8));
    EXPECT_TRUE(Contents(dst) == expected);
    EXPECT_TRUE(Bytes(cx.GetDigest(), cx.GetDigest() + 20) == Sha1Of(plain));

    // The keystream runs on for the object's life: a second operation
    // continues where the first stopped.
    Bytes more = Of("continued");
    Bytes moreOut = Encrypted(cx, more);
    Bytes both = plain;
    both.insert(both.end(), more.begin(), more.end());
    ASSERT_TRUE(EncipherBytes(both.data(), static_cast<DWORD>(both.size()), key, 8));
    // The reference enciphers all 100009 bytes in one pass, and its last 9 are what "continued"
    // must become.
    EXPECT_TRUE(moreOut == Bytes(both.end() - 9, both.end()));

    // A fresh object deciphers the file; the digest is the plaintext's.
    HxCryptEx other;
    // The first object's keystream has already advanced by 100009 bytes, so deciphering needs an
    // object that starts from the beginning.
    ASSERT_TRUE(other.InitScramble(key, 8));
    CMemFile back;
    dst.Seek(0, CFile::begin);
    ASSERT_EQ(other.DecryptFile(&dst, &back), 100000u);
    EXPECT_TRUE(Contents(back) == plain);
    EXPECT_TRUE(Bytes(other.GetDigest(), other.GetDigest() + 20) == Sha1Of(plain));

    // No key bytes: no cipher, so every operation fails.
    HxCryptEx none;
    EXPECT_FALSE(none.InitScramble(key, 0));
    Bytes data = Of("plain"), out(5, 0);
    EXPECT_EQ(none.Encrypt(data.data(), 5, out.data(), 5), 0u);
}

TEST(CryptExTest, BlocksToFile) {
    HxCryptEx cx("blocks", 6);
    Bytes plain = Pattern(3000);
    Bytes a(plain.begin(), plain.begin() + 1000), b(plain.begin() + 1000, plain.end());
    CMemFile f;
    // FALSE leaves the stream open, so the next block goes on at keystream byte 1000; TRUE on the
    // second block closes it. Enciphering happens in place, which is why a and b are copies of
    // plain.
    ASSERT_EQ(cx.EncryptBlockToFile(a.data(), 1000, &f, FALSE), 1000u);
    ASSERT_EQ(cx.EncryptBlockToFile(b.data(), 2000, &f, TRUE), 2000u);
    Bytes cipher = Contents(f);
    EXPECT_TRUE(cipher == SinglePass("blocks", plain));

    CMemFile g;
    ASSERT_EQ(cx.DecryptBlockToFile(cipher.data(), 3000, &g, TRUE), 3000u);
    EXPECT_TRUE(Contents(g) == plain);
    EXPECT_EQ(cx.EncryptBlockToFile(a.data(), 10, nullptr, TRUE), 0u);

    Bytes buf = Of("in place");
    ASSERT_EQ(cx._Encrypt(buf.data(), 8, 8), 8u);
    EXPECT_TRUE(buf == SinglePass("blocks", Of("in place")));
    ASSERT_EQ(cx._Decrypt(buf.data(), 8), 8u);
    EXPECT_TRUE(buf == Of("in place"));
    // Unlike Encrypt, which cuts its output to the capacity, the in-place form refuses the whole
    // buffer and leaves it unchanged.
    EXPECT_EQ(cx._Encrypt(buf.data(), 8, 7), 0u);  // no room: refused
    EXPECT_TRUE(buf == Of("in place"));
    EXPECT_FALSE(cx.GetErrorText().IsEmpty());
}

}  // namespace
