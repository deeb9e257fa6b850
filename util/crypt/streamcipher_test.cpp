/*
 * Pins the cipher to exact bytes and checks its feedback mode, its positioning, its key rules and
 * the largest count it accepts. Expected values are either fixed hex or the same bytes reached by
 * a second route, such as one call against two, or a jump against processing from the start. A
 * cipher object carries its keystream position from call to call, so a test that needs output from
 * a known byte builds a new object, rewinds or sets the position. Processing overwrites its
 * buffer, which is why plaintexts are copied before use.
 */
#include "util/crypt/streamcipher.h"

#include <gtest/gtest.h>

#include "tests/support/bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Goes by the string's size, so embedded zero bytes are kept and no terminator is added.
std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

std::string Hex(const std::vector<BYTE>& v) { return testsupport::HexOf(v.data(), v.size()); }

// Clients of the system produce these bytes themselves, so they are fixed.
TEST(StreamCipherTest, KnownOutputs) {
    struct Case {
        std::string key;
        // A plaintext of zeros comes out as the bare keystream, so the "k" row shows the keystream
        // itself.
        std::string plain;
        // The two "key" rows differ only in this flag and show the chaining: each feedback byte is
        // the plain-mode byte XORed with the previous cipher byte. The first byte is 4c in both;
        // the second is 57 without feedback and 57 ^ 4c = 1b with it; the third is 3e ^ 1b = 25.
        int feedback;
        const char* cipher;
    } cases[] = {
        {"Dwoq8r1547", "Hello, world!", 0, "972f90e89c296f3139abeba57f"},
        {"k", std::string(16, '\0'), 0, "f8446b7dbaeac553dc805f594ee6294f"},
        {"key", "feedback mode!", 0, "4c573e63e629a4b07e97e8797589"},
        {"key", "feedback mode!", 1, "4c1b2546a0892d9de3749ce59019"},
    };
    for (const auto& c : cases) {
        auto key = Bytes(c.key);
        auto data = Bytes(c.plain);
        HxStreamCipher enc(key.data(), static_cast<int>(key.size()), HxStreamCipher::DIRECTION_ENCIPHER,
                           c.feedback);
        ASSERT_TRUE(enc.Process(data.data(), static_cast<DWORD>(data.size())));
        EXPECT_EQ(Hex(data), c.cipher) << c.key << " feedback " << c.feedback;

        // Deciphering needs a new object with the same feedback flag, because the keystream of enc
        // already stands after the last byte.
        HxStreamCipher dec(key.data(), static_cast<int>(key.size()), HxStreamCipher::DIRECTION_DECIPHER,
                           c.feedback);
        ASSERT_TRUE(dec.Process(data.data(), static_cast<DWORD>(data.size())));
        EXPECT_EQ(data, Bytes(c.plain));
    }
}

TEST(StreamCipherTest, OneByteKeyExpansion) {
    // b runs through 17 x (k + i) summed; each byte is k x b + k.
    for (int k : {0, 1, 0x41, 0xFF}) {
        BYTE key = static_cast<BYTE>(k);
        BYTE out[72];
        HxStreamCipher::ExpandKey(&key, 1, out, 72);
        BYTE b = 0;
        for (int i = 0; i < 72; ++i) {
            // The sum wraps at 256 and carries over from one output byte to the next. For k =
            // 0x41, i = 0 gives b = 17 x 65 = 1105, which is 81 modulo 256, and the output 65 x 81
            // + 65 = 5330, which is 0xd2.
            b = static_cast<BYTE>(b + 17 * (k + i));
            ASSERT_EQ(out[i], static_cast<BYTE>(k * b + k)) << k << " at " << i;
        }
    }
    BYTE a = 'A', out[4];
    // Asking for 4 bytes instead of 72 gives the same leading bytes, so here the output length
    // does not enter into the values.
    HxStreamCipher::ExpandKey(&a, 1, out, 4);
    EXPECT_EQ(Hex({out, out + 4}), "d2b4e76b");
}

TEST(StreamCipherTest, EitherDirectionUndoesTheOtherWithoutFeedback) {
    std::vector<BYTE> plain(1000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i * 7 + 3);
    // The last key needs its explicit length: built from the literal alone, the string would end
    // at the leading zero and give an empty key, which is refused.
    for (const std::string& keyText : {std::string("x"), std::string("a longer key of many bytes"),
                                       std::string("\0\xff", 2)}) {
        auto key = Bytes(keyText);
        int len = static_cast<int>(key.size());
        auto data = plain;
        ASSERT_TRUE(EncipherBytes(data.data(), 1000, key.data(), len));
        EXPECT_NE(data, plain);
        auto twice = data;
        ASSERT_TRUE(DecipherBytes(data.data(), 1000, key.data(), len));
        EXPECT_EQ(data, plain);
        // Enciphering the cipher text again also restores the plaintext, since without feedback
        // both directions XOR the same keystream.
        ASSERT_TRUE(EncipherBytes(twice.data(), 1000, key.data(), len));
        EXPECT_EQ(twice, plain);
    }
}

TEST(StreamCipherTest, KeystreamRepeatsAfter13800Bytes) {
    auto key = Bytes("period");
    // The size of 13851 leaves exactly 51 bytes from index 13800 on, which the comparison below
    // reads to the last one.
    std::vector<BYTE> zeros(13801 + 50, 0);
    ASSERT_TRUE(EncipherBytes(zeros.data(), static_cast<DWORD>(zeros.size()), key.data(), 6));
    for (int j = 0; j < 51; ++j) EXPECT_EQ(zeros[13800 + j], zeros[j]) << j;
    // ... and not before: no shorter common period of the three rings.
    bool differs = false;
    // 6900 is half of 13800, so a keystream whose period divides 6900 would match itself here.
    for (int j = 0; j < 50; ++j) differs |= zeros[6900 + j] != zeros[j];
    EXPECT_TRUE(differs);
}

TEST(StreamCipherTest, KeystreamContinuesAcrossCallsAndPositions) {
    auto key = Bytes("continuity");
    std::vector<BYTE> plain(100);
    for (int i = 0; i < 100; ++i) plain[i] = static_cast<BYTE>(i);

    auto whole = plain;
    HxStreamCipher one(key.data(), 10);
    ASSERT_TRUE(one.Process(whole.data(), 100));

    auto split = plain;
    HxStreamCipher two(key.data(), 10);
    // The second call has to go on at keystream byte 40; restarting at 0 would make the last 60
    // bytes differ from the single call.
    ASSERT_TRUE(two.Process(split.data(), 40));
    ASSERT_TRUE(two.Process(split.data() + 40, 60));
    EXPECT_EQ(split, whole);

    // Jumping to byte 30 gives what processing 30 bytes would have.
    auto tail = std::vector<BYTE>(plain.begin() + 30, plain.end());
    HxStreamCipher jump(key.data(), 10);
    jump.SetPosition(30);
    ASSERT_TRUE(jump.Process(tail.data(), 70));
    EXPECT_EQ(tail, std::vector<BYTE>(whole.begin() + 30, whole.end()));

    // Rewind goes back to the start; a position past the period wraps.
    auto again = plain;
    jump.Rewind();
    ASSERT_TRUE(jump.Process(again.data(), 100));
    EXPECT_EQ(again, whole);
    auto wrapped = std::vector<BYTE>(plain.begin() + 30, plain.end());
    // The position is taken modulo each ring's size, so a thousand whole periods drop out and this
    // equals position 30.
    jump.SetPosition(13800ull * 1000 + 30);
    ASSERT_TRUE(jump.Process(wrapped.data(), 70));
    EXPECT_EQ(wrapped, std::vector<BYTE>(whole.begin() + 30, whole.end()));
}

TEST(StreamCipherTest, FeedbackDependsOnEarlierBytes) {
    auto key = Bytes("fb");
    auto a = Bytes("AAAAAAAA"), b = Bytes("BAAAAAAA");
    HxStreamCipher ea(key.data(), 2, 0, 1), eb(key.data(), 2, 0, 1);
    ea.Process(a.data(), 8);
    eb.Process(b.data(), 8);
    // Without feedback only the first byte would differ.
    int differing = 0;
    // Byte 0 is left out because its plaintext differs anyway. 'A' and 'B' differ by 0x03, and the
    // chaining hands that difference on to each later byte, hence 7 out of 7.
    for (int i = 1; i < 8; ++i) differing += a[i] != b[i];
    EXPECT_EQ(differing, 7);
    // Feedback values other than 1 mean off.
    HxStreamCipher off(key.data(), 2, 0, 2), plainOff(key.data(), 2, 0, 0);
    auto x = Bytes("AAAAAAAA"), y = x;
    off.Process(x.data(), 8);
    plainOff.Process(y.data(), 8);
    EXPECT_EQ(x, y);
    // The value is stored as given; it is not normalised to 0 even though it acts as off.
    EXPECT_EQ(off.GetFeedback(), 2);
}

TEST(StreamCipherTest, KeyIsSetOnceAndRequired) {
    auto first = Bytes("first"), second = Bytes("second");
    HxStreamCipher cipher(first.data(), 5);
    // The refused second key must leave the rings untouched, which the comparison with a cipher
    // keyed by "first" alone confirms.
    EXPECT_FALSE(cipher.SetKey(second.data(), 6));
    auto data = Bytes("payload");
    ASSERT_TRUE(cipher.Process(data.data(), 7));
    auto expected = Bytes("payload");
    ASSERT_TRUE(EncipherBytes(expected.data(), 7, first.data(), 5));
    EXPECT_EQ(data, expected);

    // No key: nothing is processed and nothing claims success.
    HxStreamCipher empty(nullptr, 0);
    auto untouched = Bytes("secret");
    EXPECT_FALSE(empty.Process(untouched.data(), 6));
    BYTE one = 'x';
    EXPECT_FALSE(empty.EncryptByte(one));
    EXPECT_FALSE(empty.DecryptByte(one));
    EXPECT_EQ(one, 'x');
    // Two ways to have no key: a valid pointer with length 0, and below it a null pointer with a
    // positive length.
    EXPECT_FALSE(EncipherBytes(untouched.data(), 6, first.data(), 0));
    EXPECT_FALSE(DecipherBytes(untouched.data(), 6, nullptr, 5));
    EXPECT_EQ(untouched, Bytes("secret"));
    // A key given later works.
    EXPECT_TRUE(empty.SetKey(first.data(), 5));
    EXPECT_TRUE(empty.Process(untouched.data(), 6));
}

TEST(StreamCipherTest, RingsCycleThroughTheirBytes) {
    HxCipherRing ring;
    EXPECT_EQ(ring.NextByte(), 0);  // empty: reads nothing
    const BYTE bytes[3] = {10, 20, 30};
    ASSERT_TRUE(ring.SetData(bytes, 3));
    EXPECT_FALSE(ring.SetData(bytes, 3));
    std::vector<BYTE> seen;
    for (int i = 0; i < 7; ++i) seen.push_back(ring.NextByte());
    // Seven reads of a three-byte ring leave the position at 7 modulo 3 = 1, so both peeks below
    // see 20 and do not advance.
    EXPECT_EQ(seen, (std::vector<BYTE>{10, 20, 30, 10, 20, 30, 10}));
    EXPECT_EQ(ring.PeekByte(), 20);
    EXPECT_EQ(ring.PeekByte(), 20);
    // 8 modulo 3 is 2, the index of 30.
    ring.SetPosition(8);
    EXPECT_EQ(ring.NextByte(), 30);
    ring.Rewind();
    EXPECT_EQ(ring.NextByte(), 10);
}

// Nearly 4 GiB of address space that costs one small block of memory: the
// block is mapped again and again, and the page after the last copy may not
// be touched at all.
class AliasedSpan {
public:
    // The span is a whole multiple of the block, 2048 copies of 2 MiB, so the copies end exactly
    // where the guard page begins.
    static constexpr std::uint64_t kSpan = std::uint64_t{1} << 32;
    static constexpr size_t kBlock = size_t{2} << 20;

    AliasedSpan() {
        const long page = sysconf(_SC_PAGESIZE);
        // Reserves the whole range without access first, so that the fixed mappings below replace
        // only addresses this object owns. The extra page is never remapped and faults on any
        // access.
        void* base = mmap(nullptr, kSpan + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return;
        // Recorded before the later steps can fail, so the destructor releases the reservation
        // even when the span never becomes ready.
        m_base = static_cast<BYTE*>(base);
        m_length = kSpan + page;
        const int fd = memfd_create("aliased-span", 0);
        if (fd < 0 || ftruncate(fd, kBlock) != 0) {
            if (fd >= 0) close(fd);
            return;
        }
        bool mapped = true;
        for (std::uint64_t at = 0; at < kSpan && mapped; at += kBlock)
            mapped = mmap(m_base + at, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
        // The mappings keep the memory alive after the descriptor is closed.
        close(fd);
        m_ready = mapped;
    }
    ~AliasedSpan() {
        if (m_base) munmap(m_base, m_length);
    }
    AliasedSpan(const AliasedSpan&) = delete;
    AliasedSpan& operator=(const AliasedSpan&) = delete;

    bool Ready() const { return m_ready; }
    // The last `count` bytes before the untouchable page.
    BYTE* Tail(std::uint64_t count) const { return m_base + (kSpan - count); }

private:
    BYTE* m_base = nullptr;
    size_t m_length = 0;
    bool m_ready = false;
};

// The largest 32-bit count is processed up to its last byte and no further,
// and leaves the keystream just after it.
TEST(StreamCipherTest, TheLargestCountStopsAtItsEnd) {
    AliasedSpan span;
    if (!span.Ready()) GTEST_SKIP() << "no room for 4 GiB of address space";
    const auto key = Bytes("wide");
    const DWORD count = 0xFFFFFFFF;
    // Runs in a child process, so an access past the end kills the child and fails the expectation
    // instead of ending the test run. Exit code 2 means Process refused, 3 that the keystream
    // stands at the wrong byte. The data is not compared, because the aliased copies are XORed
    // over one another. The count is 7095 modulo 13800, so a keystream left at its start would be
    // a different position.
    EXPECT_EXIT(
        {
            HxStreamCipher cipher(key.data(), 4);
            if (!cipher.Process(span.Tail(count), count)) std::_Exit(2);
            HxStreamCipher expected(key.data(), 4);
            expected.SetPosition(count);
            std::_Exit(cipher.KeyStreamByte() == expected.KeyStreamByte() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StreamCipherTest, ByteArrayFormsLeaveTheSourceAlone) {
    auto key = Bytes("arr");
    const auto source = Bytes("the source text");
    CByteArray out;
    ASSERT_TRUE(EncipherToByteArray(source.data(), 15, key.data(), 3, out));
    ASSERT_EQ(out.GetSize(), 15);
    auto expected = source;
    EncipherBytes(expected.data(), 15, key.data(), 3);
    EXPECT_EQ(std::vector<BYTE>(out.GetData(), out.GetData() + 15), expected);

    CByteArray back;
    ASSERT_TRUE(DecipherToByteArray(out.GetData(), 15, key.data(), 3, back));
    EXPECT_EQ(std::vector<BYTE>(back.GetData(), back.GetData() + 15), source);

    // The array still holds the 15 bytes deciphered above, so a size of 0 shows that the failed
    // call emptied it.
    EXPECT_FALSE(EncipherToByteArray(source.data(), 15, key.data(), 0, back));
    EXPECT_EQ(back.GetSize(), 0);
}

}  // namespace
