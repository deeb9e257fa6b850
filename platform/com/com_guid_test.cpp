/*
 * Checks the GUID helpers from text to value and back. Braced strings go through CLSIDFromString,
 * IIDFromString and ParseGuid, values go back out through GuidToString and StringFromGUID2, and
 * equality and hashing are tested on values that differ in a single field. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/com/guid.h"
#include "platform/com/unknwn.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// The well-known identifiers, built from their published text.
TEST(Guid, ParsesWellKnownIdentifiersInEitherCase) {
    struct Case { const char16_t* text; GUID expected; };
    const Case cases[] = {
        {u"{00000000-0000-0000-C000-000000000046}", IID_IUnknown},
        {u"{00020400-0000-0000-c000-000000000046}", IID_IDispatch},
        {u"{00000001-0000-0000-C000-000000000046}", IID_IClassFactory},
        {u"{a565f616-3742-46AD-bb97-327AFC62056E}",
         {0xA565F616, 0x3742, 0x46AD, {0xBB, 0x97, 0x32, 0x7A, 0xFC, 0x62, 0x05, 0x6E}}},
        {u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
         {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
    };
    for (const Case& c : cases) {
        // Both parsers get the same text, in upper, lower or mixed case, and must agree on the
        // value.
        CLSID g{};
        EXPECT_EQ(CLSIDFromString(c.text, &g), S_OK);
        EXPECT_TRUE(IsEqualGUID(g, c.expected)) << Utf16ToUtf8(GuidToString(g));
        IID i{};
        EXPECT_EQ(IIDFromString(c.text, &i), S_OK);
        EXPECT_EQ(i, c.expected);
    }
}

TEST(Guid, FormatsUpperCaseAndRoundTrips) {
    const GUID g = {0x0B1D6C31, 0x204D, 0x475D, {0x8F, 0x1F, 0x21, 0xF8, 0xAE, 0x60, 0x8A, 0xAB}};
    EXPECT_EQ(GuidToString(g), u"{0B1D6C31-204D-475D-8F1F-21F8AE608AAB}");
    // The braced form is 38 characters: 32 hex digits, 4 dashes and 2 braces. With the terminator
    // it needs 39, and the returned count includes that terminator.
    OLECHAR buf[39];
    ASSERT_EQ(StringFromGUID2(g, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), GuidToString(g));
    GUID back{};
    ASSERT_EQ(CLSIDFromString(buf, &back), S_OK);
    EXPECT_EQ(back, g);
    // Too small a buffer writes nothing.
    OLECHAR small[38] = {u'x'};
    // 38 units hold the text but not its terminator, so the call returns 0 and the marker x stays
    // in place.
    EXPECT_EQ(StringFromGUID2(g, small, 38), 0);
    EXPECT_EQ(small[0], u'x');
}

TEST(Guid, RejectsMalformedText) {
    const char16_t* bad[] = {
        u"",
        u"00020400-0000-0000-C000-000000000046",     // no braces
        u"{00020400-0000-0000-C000-000000000046",    // no closing brace
        u"{00020400-0000-0000-C000-000000000046}x",  // trailing text
        u"{0002040-00000-0000-C000-000000000046}",   // dash misplaced
        u"{00020400-0000-0000-C0000000000000046}",   // dash missing
        u"{0002040G-0000-0000-C000-000000000046}",   // not hex
        u"{00020400-0000-0000-C000-00000000004 }",   // blank
        u"ZelSv2.Auto",                              // a ProgID is not a GUID here
    };
    for (const char16_t* text : bad) {
        // Starts from a non-null identifier, so the check for GUID_NULL proves that a failed parse
        // clears the output rather than leaving it alone.
        CLSID g = IID_IDispatch;
        EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING) << Utf16ToUtf8(GuidToString(g));
        EXPECT_EQ(g, GUID_NULL);
    }
}

TEST(Guid, ComparesAndHashesEveryField) {
    const GUID base = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    std::unordered_set<GUID> seen{base};
    // Changing any one field makes another identifier.
    for (int field = 0; field < 11; ++field) {
        // Fields 0 to 2 are Data1 to Data3, and 3 to 10 map to Data4[0] to Data4[7]. XOR with a
        // non-zero mask guarantees a changed value.
        GUID g = base;
        if (field == 0) g.Data1 ^= 0x80000000u;
        else if (field == 1) g.Data2 ^= 1;
        else if (field == 2) g.Data3 ^= 1;
        else g.Data4[field - 3] ^= 0x10;
        EXPECT_FALSE(IsEqualGUID(g, base)) << field;
        EXPECT_TRUE(g != base);
        seen.insert(g);
    }
    // The base plus 11 variants, all distinct. A comparison that skipped a field would merge two
    // of them and give fewer.
    EXPECT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen.count(GUID(base)), 1u);
    // Parsing happens during compilation here: text that failed to parse, or a wrong value, would
    // stop the build rather than fail at run time.
    constexpr GUID parsed = *ParseGuid(u"{00000001-0000-0000-C000-000000000046}");
    static_assert(IsEqualGUID(parsed, IID_IClassFactory));
}

}  // namespace
