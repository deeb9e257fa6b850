/*
 * Checks the base64 encoders and decoders against fixed texts and against each other. Two helpers
 * carry most of the checks: one runs both encoders on the same bytes and requires equal output,
 * the other decodes UTF-16 text into an array that already holds a byte. The tables pin exact
 * results, and the last test sends generated bytes through both helpers. The narrow decoder is
 * tested separately because it appends to its output.
 */
#include "util/crypt/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cstring.h"

namespace {

std::string Encoded(const std::string& bytes) {
    CByteArray out;
    INT_PTR n = Base64Encode(bytes.data(), static_cast<DWORD>(bytes.size()), out);
    std::string text(reinterpret_cast<const char*>(out.GetData()), static_cast<size_t>(out.GetSize()));
    EXPECT_EQ(n, out.GetSize());
    std::vector<BYTE> vec{'x'};  // replaced, not appended to
    EXPECT_EQ(Base64EncodeToVector(bytes.data(), static_cast<DWORD>(bytes.size()), vec), text.size());
    EXPECT_EQ(std::string(vec.begin(), vec.end()), text);
    return text;
}

// The text ends at its first zero character, while the result is built from pointer and size, so
// decoded zero bytes survive.
std::string Decoded(const std::u16string& text) {
    CByteArray out;
    out.Add('?');  // emptied first
    INT_PTR n = Base64Decode(text.c_str(), out);
    EXPECT_EQ(n, out.GetSize());
    return std::string(reinterpret_cast<const char*>(out.GetData()), static_cast<size_t>(out.GetSize()));
}

TEST(Base64Test, EncodeTable) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
        {std::string(57, 'z'), "enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6"},
    };
    // The 57-byte case gives 76 characters, which must come out without a line break.
    for (const auto& c : cases) EXPECT_EQ(Encoded(c.bytes), c.text) << c.text;
}

TEST(Base64Test, DecodeSkipsWhatIsNotInTheAlphabet) {
    struct Case {
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {u"TWFu", "Man"},
        {u"TW\r\nFu", "Man"},
        {u" T W E = ", "Ma"},
        {u"TWE", "Ma"},
        {u"T", ""},
        {u"====", ""},
        {u"*-._~\t", ""},
        {u"", ""},
        {u"=T=W=F=u=", "Man"},
        {u"AP/+Pj8=", std::string("\0\xff\xfe\x3e\x3f", 5)},
        // Characters above U+007F count by their low 7 bits: U+00D4 is 'T'.
        {u"\u00d4WFu", "Man"},
        // U+0100 has low 7 bits 0, which is no letter of the alphabet.
        {u"TW\u0100Fu", "Man"},
    };
    for (const auto& c : cases) EXPECT_EQ(Decoded(c.text), c.bytes) << CString(c.text.c_str()).ToUtf8();
    CByteArray out;
    // With a byte already in the array, the returned size of 0 shows that null text empties it
    // too.
    out.Add(1);
    EXPECT_EQ(Base64Decode(nullptr, out), 0);
}

TEST(Base64Test, NarrowDecodeAppends) {
    std::vector<BYTE> out{'>'};
    const char text[] = "TWFu\nTWE=";
    // The terminator is left out of the length; 6 is the byte already there plus 3 from "TWFu" and
    // 2 from "TWE=".
    EXPECT_EQ(Base64DecodeNarrow(text, sizeof text - 1, out), 6u);
    EXPECT_EQ(std::string(out.begin(), out.end()), ">ManMa");
    // Only `length` bytes are read; the high bit is dropped (0xD4 is 'T').
    const char high[] = "\xd4QTW";
    out.clear();
    // Two characters carry 12 bits: one whole byte, with the 4 left over dropped.
    EXPECT_EQ(Base64DecodeNarrow(high, 2, out), 1u);
    EXPECT_EQ(out[0], 'M');
}

TEST(Base64Test, EveryLengthAndByteRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        std::string text = Encoded(bytes);
        ASSERT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
        ASSERT_EQ(Decoded(CString::FromUtf8(text).Str()), bytes) << i;
        // 37 is odd, so the first 256 bytes appended take every byte value once.
        bytes += static_cast<char>(i * 37 + 11);
    }
}

}  // namespace
