/*
 * Checks the string functions against the memory layout they promise: byte count in front, then
 * the characters, then two zero bytes. The cases cover empty, null, embedded-NUL, odd-length,
 * overlapping and oversized input, and end with copying and moving the ComBstr owner. Strings held
 * as plain BSTRs are released by hand, while ComBstr frees its own.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/bstr.h"

namespace {

// Reads the count straight from memory, so that the layout is checked independently of
// SysStringByteLen.
DWORD Prefix(BSTR s) {
    DWORD n;
    std::memcpy(&n, reinterpret_cast<BYTE*>(s) - 4, 4);
    return n;
}

TEST(Bstr, CarriesByteCountPrefixAndTerminator) {
    struct Case { std::u16string text; };
    // The explicit length 3 keeps the NUL inside the last text; from a plain literal the string
    // would end after the a.
    const Case cases[] = {{u""}, {u"a"}, {u"Hello"}, {u"日本語"}, {std::u16string(u"a\0b", 3)}};
    for (const Case& c : cases) {
        BSTR s = SysAllocStringLen(c.text.data(), static_cast<UINT>(c.text.size()));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(Prefix(s), c.text.size() * 2);
        EXPECT_EQ(SysStringLen(s), c.text.size());
        EXPECT_EQ(SysStringByteLen(s), c.text.size() * 2);
        EXPECT_EQ(s[c.text.size()], u'\0');
        EXPECT_EQ(BstrView(s), c.text);
        SysFreeString(s);
    }
}

TEST(Bstr, NullReadsAsEmpty) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    EXPECT_TRUE(BstrView(nullptr).empty());
    SysFreeString(nullptr);  // accepted
    // A null text with a length gives that many zero characters.
    BSTR z = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(BstrView(z), std::u16string(3, u'\0'));
    SysFreeString(z);
}

TEST(Bstr, EmbeddedNulKeepsFullLengthButCutsCString) {
    const char16_t text[] = {u'a', u'b', 0, u'c', u'd'};
    BSTR s = SysAllocStringLen(text, 5);
    EXPECT_EQ(SysStringLen(s), 5u);
    // SysAllocString reads a C string: it stops at the NUL.
    BSTR cut = SysAllocString(s);
    EXPECT_EQ(BstrView(cut), u"ab");
    SysFreeString(cut);
    SysFreeString(s);
}

TEST(Bstr, ByteLengthMayBeOdd) {
    BSTR s = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringByteLen(s), 3u);
    EXPECT_EQ(SysStringLen(s), 1u);
    // Three text bytes and both terminator bytes; counted in characters the length is 3 / 2 = 1.
    EXPECT_EQ(std::memcmp(s, "abc\0\0", 5), 0);
    SysFreeString(s);
}

TEST(Bstr, ReallocReplacesEvenFromItsOwnText) {
    BSTR s = SysAllocString(u"Hello, world");
    // The new text is a part of the old one.
    ASSERT_TRUE(SysReAllocStringLen(&s, s + 7, 5));
    EXPECT_EQ(BstrView(s), u"world");
    ASSERT_TRUE(SysReAllocString(&s, u"x"));
    EXPECT_EQ(BstrView(s), u"x");
    EXPECT_EQ(Prefix(s), 2u);
    // A null text is stored as an allocated string of length 0, unlike SysAllocString, which gives
    // null for it.
    ASSERT_TRUE(SysReAllocString(&s, nullptr));
    EXPECT_EQ(SysStringLen(s), 0u);
    EXPECT_NE(s, nullptr);
    SysFreeString(s);
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(Bstr, HugeLengthFailsCleanly) {
    // 0x7FFFFFFF characters exceed the limit of 0x7FFFFFF0 / 2 = 0x3FFFFFF8, so nothing is
    // allocated.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Bstr, OwnerCopiesAndMoves) {
    ComBstr a(std::u16string_view(u"x\0y", 3));
    ComBstr b = a;
    EXPECT_NE(a.Get(), b.Get());
    EXPECT_EQ(b.View(), std::u16string_view(u"x\0y", 3));
    ComBstr c = std::move(a);
    EXPECT_EQ(a.Get(), nullptr);
    EXPECT_EQ(c.Length(), 3u);
    *c.Out() = SysAllocString(u"new");
    EXPECT_EQ(c.View(), u"new");
}

}  // namespace
