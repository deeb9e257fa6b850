/*
 * Checks the scrambled-text coder against fixed forms, by round trips over byte values and key
 * blocks, and with damaged or specially built texts that the decoder must refuse or read in a set
 * way. Buffers start full of '#', which shows whether a refused text left the output alone and
 * whether the encoder wrote past its room. Texts end at their first zero byte, so no sample
 * contains one.
 */
#include "util/crypt/scramble.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr ScrambleKeyBlock kZeroKey = {0, 0, 0};

std::string Encode(const std::string& text, const ScrambleKeyBlock& key, WORD* sum = nullptr) {
    // Three characters per byte, four sum digits and the zero byte: exactly the room the encoder
    // needs.
    std::vector<char> out(3 * text.size() + 5, '#');
    WORD s = EncodeScrambledText(out.data(), text.c_str(), key);
    if (sum) *sum = s;
    return out.data();
}

// Decoded text, or "<fail>" when decoding fails (the output is then checked
// to be untouched).
std::string Decode(const std::string& text, const ScrambleKeyBlock& key) {
    std::vector<char> out(text.size() + 8, '#');
    if (!DecodeScrambledText(out.data(), text.c_str(), key)) {
        for (char c : out)
            if (c != '#') return "<output touched>";
        return "<fail>";
    }
    return out.data();
}

// In "Hello" the last byte comes first: 'o' is 0x6F, (0x6F + 0x2A7) XOR 0xFFF = 0xCE9, plus 0x15C
// = 0xE45, rotated left once 0xC8B. The digit at index 1 of 15 shifts by (15 - 1 + 0xB3) % 7 = 4,
// so '8' becomes '8' + 24 + 4 = 'T' and the form starts with "CTB".
TEST(ScrambleTest, KnownForms) {
    struct Case {
        std::string text;
        ScrambleKeyBlock key;
        const char* form;
    } cases[] = {
        {"A", kZeroKey, "FQD00C1"},
        {"Hello", kDefaultScrambleKey, "CTBSKKPQSOFEDWC0377"},
        {"ZelSv2 scrambled text!", kDefaultScrambleKey,
         "DPTUKMJEUQFERJCSPASQKFEQMCSBQRFNNENKCUQTNPJNFUOEIMDFBSJFKVEPFCRBWS0F02"},
        {"", kDefaultScrambleKey, "0000"},
    };
    for (const auto& c : cases) {
        WORD sum = 0;
        std::string form = Encode(c.text, c.key, &sum);
        EXPECT_EQ(form, c.form) << c.text;
        EXPECT_EQ(sum, std::stoul(form.substr(form.size() - 4), nullptr, 16));
        EXPECT_EQ(Decode(c.form, c.key), c.text);
    }
}

TEST(ScrambleTest, DefaultKeyRoundTripsEveryByteValue) {
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    // Long enough for group numbers far above 12.
    std::string form = Encode(all, kDefaultScrambleKey);
    ASSERT_EQ(form.size(), 3 * all.size() + 4);
    for (size_t i = 0; i + 4 < form.size(); ++i) {
        char ch = form[i];
        // Hexadecimal letters stay as they are, and digits move to between '0' + 24 = 'H' and '9'
        // + 24 + 6 = 'W', so the encoder never produces 'G'.
        EXPECT_TRUE((ch >= 'A' && ch <= 'F') || (ch >= 'H' && ch <= 'W')) << i << ": " << ch;
    }
    EXPECT_EQ(Decode(form, kDefaultScrambleKey), all);
}

TEST(ScrambleTest, RejectedTexts) {
    std::string good = Encode("Hello", kDefaultScrambleKey);
    std::string lower = good;
    lower[2] = static_cast<char>(lower[2] + 32);
    std::string digit = good;
    digit[0] = '5';
    // A hexadecimal letter of the body changed into another one.
    std::string hexLetter = good;
    size_t at = hexLetter.find_first_of("ABCDEF");
    ASSERT_LT(at, good.size() - 4);
    // The new letter is still allowed in a body, so only the check sum can refuse this text.
    hexLetter[at] = hexLetter[at] == 'A' ? 'B' : 'A';
    std::string badSum = good;
    badSum.back() = badSum.back() == '0' ? '1' : '0';

    for (const std::string& text : {std::string("000"), std::string(""), lower, digit, hexLetter, badSum})
        EXPECT_EQ(Decode(text, kDefaultScrambleKey), "<fail>") << text;
    EXPECT_EQ(Decode(good, kDefaultScrambleKey), "Hello");
    EXPECT_FALSE(DecodeScrambledText(nullptr, good.c_str(), kDefaultScrambleKey));
}

TEST(ScrambleTest, AnotherLetterShiftDoesNotGiveTheText) {
    std::string form = Encode("x", kDefaultScrambleKey);
    // "x" is carried by the group "C79", whose two digits depend on the shift. Steps 1 to 6 cover
    // the other remainders modulo 7; each restores different characters, and the sum no longer
    // matches.
    for (WORD k2 = 1; k2 < 7; ++k2) {
        ScrambleKeyBlock other = kDefaultScrambleKey;
        other.k2 = static_cast<WORD>(kDefaultScrambleKey.k2 + k2);
        EXPECT_NE(Decode(form, other), "x") << k2;
    }
    // K2 counts modulo 7.
    ScrambleKeyBlock same = kDefaultScrambleKey;
    same.k2 = static_cast<WORD>(same.k2 + 7);
    EXPECT_EQ(Decode(form, same), "x");
}

TEST(ScrambleTest, ChecksumDigitsAndSumOut) {
    WORD sum = 0;
    char out[8];
    ASSERT_TRUE(DecodeScrambledText(out, "0000", kDefaultScrambleKey, &sum));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(sum, 0);
    ASSERT_TRUE(DecodeScrambledText(out, "FQD00C1", kZeroKey, &sum));
    EXPECT_STREQ(out, "A");
    EXPECT_EQ(sum, 0xC1);
    // Characters beyond whole groups at the start count in the sum only.
    // "GG" + "FQD": sum 'G'+'G'+0xC1 = 0x14F.
    ASSERT_TRUE(DecodeScrambledText(out, "GGFQD014F", kZeroKey, &sum));
    // Five body characters hold 5 / 3 = 1 group, read from index 5 - 3 = 2, so "GG" yields no
    // byte.
    EXPECT_STREQ(out, "A");
    // A "G" ends the hexadecimal reading of its group: "FGD" reads as 0xF.
    ASSERT_TRUE(DecodeScrambledText(out, "FGD00D1", kZeroKey, &sum));
    // 0xF rotated right once is 0x807, inverted 0x7F8, so the expected byte is 0xF8.
    BYTE expected = static_cast<BYTE>((RotateRight12(0xF, 1) ^ 0xFFF));
    EXPECT_EQ(static_cast<BYTE>(out[0]), expected);
}

// The output holds exactly 3 x L + 4 characters and a zero byte whatever the
// key block, and the text decodes again under the same block, also where
// ((c + K0) XOR 0xFFF) + K1 leaves 12 bits.
TEST(ScrambleTest, AnyKeyBlockKeepsThreeLettersPerByte) {
    // Under the second block 'H' gives 0xF0B7, which the encoder cuts to 0x0B7. The decoder needs
    // only the low 8 bits, and the cut leaves those alone.
    const ScrambleKeyBlock keys[] = {
        {0x0000, 0x0100, 0x0000},  // byte 1 gives 0x10FE, a fourth digit
        {0x0F00, 0xF000, 0x0005},
        {0xFFFF, 0xFFFF, 0xFFFF},
        kDefaultScrambleKey,
    };
    const std::string texts[] = {"\x01", "Hello", std::string("\x80\xFF\x7F", 3)};
    for (const auto& key : keys) {
        for (const std::string& text : texts) {
            const size_t room = 3 * text.size() + 5;
            std::vector<char> out(room + 8, '#');
            EncodeScrambledText(out.data(), text.c_str(), key);
            for (size_t i = room; i < out.size(); ++i)
                ASSERT_EQ(out[i], '#') << "written past the output at " << i << ", key " << key.k0 << ","
                                       << key.k1;
            ASSERT_EQ(std::strlen(out.data()), room - 1);
            EXPECT_EQ(Decode(out.data(), key), text) << key.k0 << "," << key.k1 << "," << key.k2;
        }
    }
}

TEST(ScrambleTest, Rotations) {
    struct Case {
        WORD value;
        int n;
        WORD left;
        WORD right;
    } cases[] = {
        {0x001, 1, 0x002, 0x800},
        {0x800, 1, 0x001, 0x400},
        {0xABC, 4, 0xBCA, 0xCAB},
        {0xABC, 12, 0xABC, 0xABC},
        {0xABC, 13, 0x579, 0x55E},
        {0xABC, 0, 0xABC, 0xABC},
        {0xFFF, 5, 0xFFF, 0xFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RotateLeft12(c.value, c.n), c.left) << std::hex << c.value << " " << c.n;
        EXPECT_EQ(RotateRight12(c.value, c.n), c.right) << std::hex << c.value << " " << c.n;
        // Decoding depends on this: a right rotation by the group number undoes the left one, also
        // past a full turn, where 13 steps act like 1.
        EXPECT_EQ(RotateRight12(RotateLeft12(c.value, c.n), c.n), c.value);
    }
}

}  // namespace
