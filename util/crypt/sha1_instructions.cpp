// The SHA-1 compression function on the processor's SHA instructions
// (sha1rnds4 runs four steps, sha1nexte, sha1msg1 and sha1msg2 the message
// schedule), chosen at run time where the processor has them.
#include "util/crypt/sha1_transform.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

bool sha1transform::HasShaInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// Steps 4G to 4G + 3. The E value of the group (e0 and e1 take turns) gets
// the group's message words, sha1rnds4 runs the four steps with the
// group's function, and the message schedule of the groups ahead moves on:
// sha1msg2 finishes the next group's words, the XOR and sha1msg1 start
// those of two and three groups on.
template <int G>
SHA_TARGET inline __attribute__((always_inline)) void FourSteps(__m128i& abcd, __m128i& e0, __m128i& e1,
                                                                  __m128i* m) {
    __m128i& e = G % 2 == 0 ? e0 : e1;
    __m128i& next = G % 2 == 0 ? e1 : e0;
    if constexpr (G == 0)
        e = _mm_add_epi32(e, m[0]);
    else
        e = _mm_sha1nexte_epu32(e, m[G % 4]);
    next = abcd;
    if constexpr (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
    abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
    if constexpr (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
    if constexpr (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

}  // namespace

SHA_TARGET void sha1transform::ShaInstructions(DWORD state[5], const BYTE* blocks, std::size_t count) {
    // The words of a block are big-endian; the instructions hold A in the
    // highest lane.
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abcdStart = abcd, eStart = e0;
        const __m128i* in = reinterpret_cast<const __m128i*>(blocks);
        __m128i m[4];
        for (int k = 0; k < 4; ++k) m[k] = _mm_shuffle_epi8(_mm_loadu_si128(in + k), order);
        __m128i e1;
        FourSteps<0>(abcd, e0, e1, m);
        FourSteps<1>(abcd, e0, e1, m);
        FourSteps<2>(abcd, e0, e1, m);
        FourSteps<3>(abcd, e0, e1, m);
        FourSteps<4>(abcd, e0, e1, m);
        FourSteps<5>(abcd, e0, e1, m);
        FourSteps<6>(abcd, e0, e1, m);
        FourSteps<7>(abcd, e0, e1, m);
        FourSteps<8>(abcd, e0, e1, m);
        FourSteps<9>(abcd, e0, e1, m);
        FourSteps<10>(abcd, e0, e1, m);
        FourSteps<11>(abcd, e0, e1, m);
        FourSteps<12>(abcd, e0, e1, m);
        FourSteps<13>(abcd, e0, e1, m);
        FourSteps<14>(abcd, e0, e1, m);
        FourSteps<15>(abcd, e0, e1, m);
        FourSteps<16>(abcd, e0, e1, m);
        FourSteps<17>(abcd, e0, e1, m);
        FourSteps<18>(abcd, e0, e1, m);
        FourSteps<19>(abcd, e0, e1, m);
        e0 = _mm_sha1nexte_epu32(e0, eStart);
        abcd = _mm_add_epi32(abcd, abcdStart);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<DWORD>(_mm_extract_epi32(e0, 3));
}

#else

bool sha1transform::HasShaInstructions() { return false; }

void sha1transform::ShaInstructions(DWORD state[5], const BYTE* blocks, std::size_t count) {
    DWORD workspace[16];
    Portable(state, workspace, blocks, count);
}

#endif
