/*
 * Checks both conversions against literal results, first by direct call and then through the
 * module lookup. Tables pair an input with the exact fields or the exact double expected, while
 * separate tests cover refused input. Scale is compared as well as the digits, because 2.5 must
 * come out as 25 at scale 1 and not as 250 at scale 2.
 */
#include "platform/com/vardec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/libloader.h"
#include "platform/winerror.h"

namespace {

struct FromDoubleCase {
    double value;
    // Low part of one 96-bit integer whose top 32 bits are hi32: 1e20 is 5 times 2^64 plus the
    // lo64 of its row.
    ULONGLONG lo64;
    ULONG hi32;
    int scale;
    BYTE sign;
};

TEST(VarDecFromR8Test, FifteenSignificantDigitsAndFewestDecimals) {
    const FromDoubleCase cases[] = {
        {0.1 + 0.2, 3, 0, 1, 0},
        {2.5, 25, 0, 1, 0},
        {-2.5, 25, 0, 1, DECIMAL_NEG},
        {2.675, 2675, 0, 3, 0},
        {123456789.123456789, 123456789123457ull, 0, 6, 0},
        {1234567890123456789.0, 1234567890123460000ull, 0, 0, 0},
        {1e20, 0x6BC75E2D63100000ull, 5, 0, 0},
        {1e-28, 1, 0, 28, 0},
        {6e-29, 1, 0, 28, 0},              // rounds up at the 28th decimal
        {1.5e-30, 0, 0, 0, 0},             // below the 28th decimal
        {-1.5e-30, 0, 0, 0, 0},            // a zero carries no sign
        {1.23456789012345678e-20, 123456789, 0, 28, 0},
        {0.0, 0, 0, 0, 0},
        {7.0, 7, 0, 0, 0},
    };
    for (const auto& c : cases) {
        DECIMAL d;
        // Starts from a nonzero pattern, so a field left unwritten, wReserved included, shows up
        // as a mismatch.
        std::memset(&d, 0xCC, sizeof d);
        ASSERT_EQ(VarDecFromR8(c.value, &d), S_OK) << c.value;
        EXPECT_EQ(d.Lo64, c.lo64) << c.value;
        EXPECT_EQ(d.Hi32, c.hi32) << c.value;
        EXPECT_EQ(d.scale, c.scale) << c.value;
        EXPECT_EQ(d.sign, c.sign) << c.value;
        EXPECT_EQ(d.wReserved, 0) << c.value;
    }
}

TEST(VarDecFromR8Test, Refusals) {
    DECIMAL d{};
    // Its exponent of 28 passes the first range test, so this value reaches the 96-bit comparison.
    EXPECT_EQ(VarDecFromR8(8e28, &d), DISP_E_OVERFLOW);
    EXPECT_EQ(VarDecFromR8(-1e29, &d), DISP_E_OVERFLOW);
    EXPECT_EQ(VarDecFromR8(std::numeric_limits<double>::infinity(), &d), DISP_E_OVERFLOW);
    EXPECT_EQ(VarDecFromR8(std::numeric_limits<double>::quiet_NaN(), &d), DISP_E_OVERFLOW);
    EXPECT_EQ(VarDecFromR8(1.0, nullptr), E_POINTER);
    // The largest 15-digit value below the 96-bit limit still fits.
    EXPECT_EQ(VarDecFromR8(7.9e28, &d), S_OK);
}

TEST(VarR8FromDecTest, NearestDouble) {
    struct Case {
        ULONGLONG lo64;
        ULONG hi32;
        BYTE scale;
        BYTE sign;
        double expected;
    } cases[] = {
        {2675, 0, 3, 0, 2.675},
        {3, 0, 1, 0, 0.3},
        {1, 0, 28, 0, 1e-28},
        {25, 0, 1, DECIMAL_NEG, -2.5},
        {0x6BC75E2D63100000ull, 5, 0, 0, 1e20},
        {~0ull, ~0u, 0, 0, 79228162514264337593543950335.0},
        {~0ull, ~0u, 28, 0, 7.9228162514264337593543950335},
    };
    for (const auto& c : cases) {
        DECIMAL d{};
        d.Lo64 = c.lo64;
        d.Hi32 = c.hi32;
        d.scale = c.scale;
        d.sign = c.sign;
        double out = 0;
        ASSERT_EQ(VarR8FromDec(&d, &out), S_OK);
        // Compared without tolerance: the result must be the very double that the literal denotes.
        EXPECT_EQ(out, c.expected) << c.lo64 << " scale " << int(c.scale);
    }
}

TEST(VarR8FromDecTest, InvalidDecimals) {
    DECIMAL d{};
    d.Lo64 = 1;
    // A marker value; the check further down shows that refused DECIMALs leave out unwritten.
    double out = 42;
    d.scale = 29;
    EXPECT_EQ(VarR8FromDec(&d, &out), E_INVALIDARG);
    // Back in range, so that only the sign byte can cause the next refusal.
    d.scale = 0;
    d.sign = 1;
    EXPECT_EQ(VarR8FromDec(&d, &out), E_INVALIDARG);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(VarR8FromDec(nullptr, &out), E_POINTER);
}

TEST(VarDecExportsTest, FoundByNameInOleaut32) {
    // The name differs from the exported "oleaut32" in letter case and in its extension, and the
    // lookup is expected to match it anyway.
    HMODULE module = LoadLibraryW(u"OleAut32.dll");
    ASSERT_NE(module, nullptr);
    using FromR8 = HRESULT (*)(double, DECIMAL*);
    using ToR8 = HRESULT (*)(const DECIMAL*, double*);
    FARPROC from = GetProcAddress(module, "VarDecFromR8");
    FARPROC to = GetProcAddress(module, "VarR8FromDec");
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    DECIMAL d{};
    double back = 0;
    EXPECT_EQ(FromFarProc<FromR8>(from)(0.1 + 0.2, &d), S_OK);
    EXPECT_EQ(FromFarProc<ToR8>(to)(&d, &back), S_OK);
    // As doubles, 0.1 + 0.2 and 0.3 differ, so equality here shows that the value was rounded to 3
    // at scale 1 on the way.
    EXPECT_EQ(back, 0.3);
    FreeLibrary(module);
}

}  // namespace
