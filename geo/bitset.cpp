/*
 * Allocates, reads and writes the words behind HxBitSet; Test and Set check the index before
 * touching memory, and Reset goes through Set.
 */
#include "geo/bitset.h"

#include <new>
#include <stdexcept>

HxBitSet::HxBitSet(int bits) : bits(bits) {
    const long long n = WordsFor(bits);
    words = new (std::nothrow) std::uint64_t[static_cast<std::size_t>(n)];
    if (!words) throw std::runtime_error("Out of memory");
    for (long long i = 0; i < n; ++i) words[i] = 0;
}

HxBitSet::~HxBitSet() { delete[] words; }

bool HxBitSet::Test(unsigned i) const {
    if (!Inside(i)) return false;
    return (words[i / 64] >> (i % 64)) & 1u;
}

void HxBitSet::Set(unsigned i, bool value) {
    if (!Inside(i)) return;
    // The one is widened first, because shifting a plain int by up to 63 would be undefined.
    const std::uint64_t mask = std::uint64_t(1) << (i % 64);
    if (value)
        words[i / 64] |= mask;
    else
        words[i / 64] &= ~mask;
}

void HxBitSet::Reset(unsigned i) { Set(i, false); }
