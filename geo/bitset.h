// A fixed-size set of bits over 64-bit words.
#pragma once

#include <cstdint>

class HxBitSet {
public:
    // Allocates (bits + 63) / 64 zeroed words; throws std::runtime_error
    // ("Out of memory") when that fails.
    explicit HxBitSet(int bits);
    ~HxBitSet();
    HxBitSet(const HxBitSet&) = delete;
    HxBitSet& operator=(const HxBitSet&) = delete;

    // Bit i lives in word i / 64 at position i % 64. A bit at or beyond
    // the set's size reads as false and is never written.
    bool Test(unsigned i) const;
    void Set(unsigned i, bool value);
    void Reset(unsigned i);

    int WordCount() const { return static_cast<int>(WordsFor(bits)); }

private:
    static long long WordsFor(int bits) {
        long long n = (static_cast<long long>(bits) + 63) / 64;
        return n < 0 ? 0 : n;
    }
    bool Inside(unsigned i) const { return bits > 0 && i < static_cast<unsigned>(bits); }

    std::uint64_t* words = nullptr;
    int bits = 0;
};
