/*
 * Checks the letter form against written-out texts, and the codec against the plain form, which is
 * its reference while neither option is on. The narrow helpers run each conversion twice, first
 * with a null buffer for the size, then into a buffer with marker characters behind it, so a wrong
 * count and an overrun both show. The codec helpers take over the allocated buffers and copy them
 * into standard containers. Compression and key are state of a codec object, so a round trip needs
 * both set alike for encoding and decoding.
 */
#include "util/crypt/letters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/afxfile.h"

namespace {

using Bytes = std::vector<BYTE>;

// The returned string lacks the terminator, while `count` includes it. The four spare characters
// keep index `written` inside the buffer, so the '#' behind the terminator can be checked.
std::string EncodeA(const Bytes& bytes, int width, int* count = nullptr) {
    const int needed = EncodeLettersA(bytes.data(), static_cast<int>(bytes.size()), nullptr, width);
    std::string out(static_cast<size_t>(needed) + 4, '#');
    const int written = EncodeLettersA(bytes.data(), static_cast<int>(bytes.size()), out.data(), width);
    EXPECT_EQ(written, needed);
    EXPECT_EQ(out[static_cast<size_t>(written) - 1], '\0');  // terminator inside the count
    EXPECT_EQ(out[static_cast<size_t>(written)], '#');        // nothing written past it
    if (count) *count = written;
    return std::string(out.c_str());
}

Bytes DecodeA(const char* text) {
    const int n = DecodeLettersA(text, nullptr);
    // The decoder adds no terminator, so the extra 0xEE must survive. It also keeps the pointer
    // non-null when there is nothing to decode, since a null `out` would only count.
    Bytes out(static_cast<size_t>(n) + 1, 0xEE);
    EXPECT_EQ(DecodeLettersA(text, out.data()), n);
    EXPECT_EQ(out.back(), 0xEE);
    out.pop_back();
    return out;
}

Bytes AllBytes() {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<BYTE>(i));
    return b;
}

Bytes MemContents(CMemFile& file) {
    Bytes out(static_cast<size_t>(file.GetLength()));
    file.SeekToBegin();
    if (!out.empty()) file.Read(out.data(), static_cast<UINT>(out.size()));
    return out;
}

TEST(LetterFormTest, EncodesWithAndWithoutLineBreaks) {
    // 0x00 and 0xFF reach both ends of the alphabet, "AA" and "PP"; 0x5A gives 'A' + 5 = 'F' and
    // 'A' + 10 = 'K'.
    const Bytes sample = {0x00, 0xFF, 0x5A};
    struct Case {
        Bytes bytes;
        int width;
        const char* text;
        // Includes the terminator: at width 4, six letters, two breaks of two characters and the
        // terminator make 6 + 4 + 1 = 11.
        int count;
    } cases[] = {
        {sample, 0, "AAPPFK", 7},
        {sample, -5, "AAPPFK", 7},
        {sample, 4, "AAPP\r\nFK\r\n", 11},
        {sample, 3, "AAPP\r\nFK\r\n", 11},  // an odd width breaks after width + 1 letters
        {sample, 2, "AA\r\nPP\r\nFK\r\n", 13},
        {sample, 6, "AAPPFK\r\n", 9},       // the last group ends in one break only
        {{}, 4, "", 1},
        {{0x12, 0x34}, 0, "BCDE", 5},
    };
    for (const Case& c : cases) {
        int count = 0;
        EXPECT_EQ(EncodeA(c.bytes, c.width, &count), c.text) << c.width;
        EXPECT_EQ(count, c.count) << c.text;

        std::vector<WCHAR> wide(static_cast<size_t>(c.count) + 2, u'#');
        EXPECT_EQ(EncodeLettersW(c.bytes.data(), static_cast<int>(c.bytes.size()), wide.data(), c.width),
                  c.count);
        CString viaString;
        EXPECT_EQ(EncodeLetters(c.bytes.data(), static_cast<int>(c.bytes.size()), viaString, c.width),
                  c.count);
        CString expected(c.text);
        EXPECT_EQ(CString(wide.data()), expected);
        EXPECT_EQ(viaString, expected);
    }
}

TEST(LetterFormTest, DecodesPairsAndSkipsEverythingElse) {
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"AA PP\r\nFK", {0x00, 0xFF, 0x5A}},
        {"ABC", {0x01}},           // an unpaired last letter is dropped
        {"aAbB", {0x01}},          // lower case is not a letter of the form
        {"QA-Z*B", {0x01}},        // nor is Q or Z; the pending letter survives them
        {"A\xC3\xA9P", {0x0F}},    // bytes above 0x7F are skipped too
        {"", {}},
        {"xyz", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeA(c.text), c.bytes) << c.text;
        std::u16string wide;
        // Goes through unsigned char so that 0xC3 widens to 0x00C3; where char is signed, a direct
        // cast would give 0xFFC3.
        for (const char* p = c.text; *p; ++p) wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
        Bytes out(c.bytes.size() + 1, 0);
        EXPECT_EQ(DecodeLettersW(wide.c_str(), out.data()), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(DecodeLetters(wide.c_str(), nullptr), static_cast<int>(c.bytes.size()));
        out.pop_back();
        EXPECT_EQ(out, c.bytes) << c.text;
    }
    EXPECT_EQ(DecodeLettersA(nullptr, nullptr), 0);
    // Wide units whose low byte is a letter are not letters.
    EXPECT_EQ(DecodeLettersW(u"\u0141\u0150", nullptr), 0);
}

TEST(LetterFormTest, EveryByteRoundTrips) {
    const Bytes all = AllBytes();
    // Width 7 breaks after 8 letters, as pairs stay whole; 64 divides the 512 letters evenly, so
    // the last full line must not get a second break.
    for (int width : {0, 7, 64}) {
        const std::string text = EncodeA(all, width);
        for (char ch : text) EXPECT_TRUE((ch >= 'A' && ch <= 'P') || ch == '\r' || ch == '\n');
        EXPECT_EQ(DecodeA(text.c_str()), all) << width;
    }
}

// ---- HxLetterCodec -----------------------------------------------------------------

struct Freed {
    // The codec's results must be released with free(); the default deleter of unique_ptr would
    // use delete on them.
    void operator()(void* p) const { std::free(p); }
};

std::string CodecEncode(HxLetterCodec& codec, const Bytes& bytes, int width = 0) {
    std::unique_ptr<char, Freed> text(codec.Encode(bytes.data(), static_cast<int>(bytes.size()), width));
    EXPECT_NE(text, nullptr);
    return text ? std::string(text.get()) : std::string("<null>");
}

Bytes CodecDecode(HxLetterCodec& codec, const std::string& text) {
    int length = -1;
    std::unique_ptr<BYTE, Freed> bytes(codec.Decode(text.c_str(), &length));
    // A null result becomes two marker bytes that equal none of the test data, so the wrong-key
    // check accepts a refusal as well as wrong bytes.
    if (!bytes) return Bytes{0xDE, 0xAD};
    return Bytes(bytes.get(), bytes.get() + length);
}

// A nine-byte pattern over 4000 bytes gives zlib much to shorten, which the size check on
// compressed text depends on.
Bytes Repetitive() {
    Bytes b;
    for (int i = 0; i < 4000; ++i) b.push_back(static_cast<BYTE>("abcabcabd"[i % 9]));
    return b;
}

TEST(LetterCodecTest, WithoutFlagsIsThePlainForm) {
    HxLetterCodec codec;
    const Bytes all = AllBytes();
    EXPECT_EQ(CodecEncode(codec, all, 10), EncodeA(all, 10));
    EXPECT_EQ(CodecDecode(codec, EncodeA(all, 10)), all);
}

TEST(LetterCodecTest, EachCombinationOfFlagsRoundTrips) {
    const Bytes data = Repetitive();
    struct Case {
        BOOL compress;
        const char* key;
    } cases[] = {{FALSE, "secret"}, {TRUE, nullptr}, {TRUE, "secret"}};
    for (const Case& c : cases) {
        HxLetterCodec codec;
        codec.compress = c.compress;
        codec.SetKey(c.key);
        const Bytes before = data;
        const std::string text = CodecEncode(codec, data, 76);
        EXPECT_EQ(data, before) << "the caller's bytes are untouched";
        EXPECT_NE(text, EncodeA(data, 76));
        if (c.compress) {
            EXPECT_LT(text.size(), 2 * data.size());
        }
        EXPECT_EQ(CodecDecode(codec, text), data) << c.compress << (c.key ? c.key : "");

        HxLetterCodec wrongKey;
        // Only the key may differ from the encoding side. In the row without a key, this codec
        // deciphers text that was never enciphered, and that must not give the data either.
        wrongKey.compress = c.compress;
        wrongKey.SetKey("other");
        EXPECT_NE(CodecDecode(wrongKey, text), data);
    }
}

TEST(LetterCodecTest, KeysSwitchEncipherment) {
    const Bytes data = {1, 2, 3, 4, 5};
    HxLetterCodec codec;
    codec.SetKey("k1");
    EXPECT_TRUE(codec.encrypt);
    ASSERT_NE(codec.key, nullptr);
    EXPECT_STREQ(codec.key, "k1");
    // Kept for the end of the test, where the same key set again must give the same letters, so
    // the result may not depend on earlier calls.
    const std::string enciphered = CodecEncode(codec, data);
    EXPECT_NE(enciphered, EncodeA(data, 0));

    codec.SetKey("");
    EXPECT_FALSE(codec.encrypt);
    EXPECT_EQ(codec.key, nullptr);
    EXPECT_EQ(CodecEncode(codec, data), EncodeA(data, 0));

    codec.SetKeyW(u"k1");  // the wide key, narrowed, is the same key
    EXPECT_EQ(CodecEncode(codec, data), enciphered);
    codec.SetKeyW(nullptr);
    EXPECT_FALSE(codec.encrypt);
}

TEST(LetterCodecTest, EmptyInputs) {
    HxLetterCodec codec;
    // Both options are on although there is nothing to encode: zlib makes a non-empty stream even
    // of zero bytes, so an empty text shows that compression was skipped.
    codec.compress = TRUE;
    codec.SetKey("x");
    EXPECT_EQ(CodecEncode(codec, {}), "");
    // A null pointer counts as no bytes whatever the length says. The result is still an allocated
    // text, because null means that memory ran out.
    std::unique_ptr<WCHAR, Freed> wide(codec.EncodeW(nullptr, 5, 0));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide.get()[0], 0);
    int length = 99;
    EXPECT_EQ(codec.Decode("", &length), nullptr);
    EXPECT_EQ(length, 0);
    length = 99;
    EXPECT_EQ(codec.DecodeW(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0);

    CMemFile file;
    EXPECT_FALSE(codec.EncodeToFile(nullptr, 0, &file, 0));
    EXPECT_FALSE(codec.DecodeToFile("", &file));
    EXPECT_FALSE(codec.DecodeToFileW(u"", &file));
    CString text(u"old");
    EXPECT_FALSE(codec.EncodeToString(nullptr, 0, text, 0));
    EXPECT_EQ(file.GetLength(), 0u);
}

TEST(LetterCodecTest, FileAndStringForms) {
    const Bytes data = {0x00, 0xFF, 0x5A};
    HxLetterCodec codec;

    CMemFile narrow;
    EXPECT_TRUE(codec.EncodeToFile(data.data(), 3, &narrow, 4));
    const std::string expected = "AAPP\r\nFK\r\n";
    EXPECT_EQ(MemContents(narrow), Bytes(expected.begin(), expected.end()));

    CMemFile wide;
    EXPECT_TRUE(codec.EncodeToFileW(data.data(), 3, &wide, 0));
    // Two bytes per letter, low byte first, 12 in all: neither a byte order mark nor the
    // terminator reaches the file.
    const Bytes le = {'A', 0, 'A', 0, 'P', 0, 'P', 0, 'F', 0, 'K', 0};
    EXPECT_EQ(MemContents(wide), le);

    CString text;
    EXPECT_TRUE(codec.EncodeToString(data.data(), 3, text, 0));
    EXPECT_EQ(text, CString(u"AAPPFK"));

    CMemFile decoded;
    EXPECT_TRUE(codec.DecodeToFile("AAPPFK", &decoded));
    // This call writes on from where the first one left the file position, so the three bytes
    // appear twice.
    EXPECT_TRUE(codec.DecodeToFileW(u"AAPPFK", &decoded));
    EXPECT_EQ(MemContents(decoded), Bytes({0x00, 0xFF, 0x5A, 0x00, 0xFF, 0x5A}));
}

TEST(LetterCipherTest, TextRoundTripsUnderItsKey) {
    const char16_t* texts[] = {u"a", u"Hello, world", u"日本語のテキスト ✓", u"\U0001F600x"};
    for (const char16_t* text : texts) {
        const CString letters = EncipherToLetters(text, "key");
        // Each UTF-16 unit is two bytes and so four letters, and the stream cipher keeps the
        // length. The last text is a surrogate pair and 'x': 3 units, 12 letters.
        EXPECT_EQ(letters.GetLength(), 4 * static_cast<int>(std::char_traits<char16_t>::length(text)));
        CString plain;
        EncodeLetters(reinterpret_cast<const BYTE*>(text),
                      2 * static_cast<int>(std::char_traits<char16_t>::length(text)), plain, 0);
        EXPECT_NE(letters, plain);
        EXPECT_EQ(DecipherFromLetters(letters, "key"), CString(text));
        EXPECT_NE(DecipherFromLetters(letters, "yek"), CString(text));
    }
    EXPECT_TRUE(EncipherToLetters(nullptr, "key").IsEmpty());
    EXPECT_TRUE(EncipherToLetters(u"x", nullptr).IsEmpty());
    EXPECT_TRUE(DecipherFromLetters(u"A", "key").IsEmpty());   // no complete pair
    EXPECT_TRUE(DecipherFromLetters(nullptr, "key").IsEmpty());
    // "AAAA" holds two complete pairs, so only the missing key can make this result empty.
    EXPECT_TRUE(DecipherFromLetters(u"AAAA", nullptr).IsEmpty());
    // An empty key enciphers nothing: no text comes out as if it had been.
    EXPECT_TRUE(EncipherToLetters(u"secret", "").IsEmpty());
    EXPECT_TRUE(DecipherFromLetters(u"HDAAGFAAGDAAHCAAGFAAHEAA", "").IsEmpty());
}

}  // namespace
