/*
 * Checks how many words a size needs, that bits in neighbouring words stay independent, and that
 * indexes beyond the size are ignored.
 */
#include "geo/bitset.h"

#include <gtest/gtest.h>

namespace {

TEST(BitSetTest, WordsPerSize) {
    struct Case { int bits, words; } cases[] = {{0, 0}, {1, 1}, {64, 1}, {65, 2}, {128, 2}, {129, 3}};
    for (const auto& c : cases) {
        HxBitSet s(c.bits);
        EXPECT_EQ(s.WordCount(), c.words) << c.bits;
    }
}

TEST(BitSetTest, SetTestAndResetAcrossWordBoundaries) {
    HxBitSet s(130);
    for (unsigned i = 0; i < 130; ++i) ASSERT_FALSE(s.Test(i)) << i;

    s.Set(3, true);
    EXPECT_TRUE(s.Test(3));
    EXPECT_FALSE(s.Test(2));
    EXPECT_FALSE(s.Test(4));
    EXPECT_FALSE(s.Test(67));  // the same position in the next word
    s.Reset(3);
    EXPECT_FALSE(s.Test(3));

    // Both sides of the word boundaries at 64 and 128, plus the first and last bits of the set.
    const unsigned edges[] = {0, 63, 64, 127, 128, 129};
    for (unsigned i : edges) s.Set(i, true);
    for (unsigned i = 0; i < 130; ++i) {
        bool expected = false;
        for (unsigned e : edges) expected = expected || e == i;
        EXPECT_EQ(s.Test(i), expected) << i;
    }
    s.Set(64, false);
    EXPECT_FALSE(s.Test(64));
    EXPECT_TRUE(s.Test(63));
    EXPECT_TRUE(s.Test(127));
}

TEST(BitSetTest, BitsBeyondTheSizeAreNeverWritten) {
    // 65 bits take two words, so bit 65 would fit in the allocated memory; the size check alone
    // rejects it.
    HxBitSet s(65);
    s.Set(65, true);
    s.Set(1000, true);
    EXPECT_FALSE(s.Test(65));
    EXPECT_FALSE(s.Test(1000));
    s.Set(64, true);
    EXPECT_TRUE(s.Test(64));
    HxBitSet empty(0);
    empty.Set(0, true);
    EXPECT_FALSE(empty.Test(0));
}

}  // namespace
