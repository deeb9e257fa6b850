/*
 * Turns a byte stream into a SHA-1 digest. Update counts the bits fed, gathers bytes in m_buffer
 * until 64 are there and sends full blocks through TransformBlocks, which calls the compression
 * form chosen on first use. Final pads through the same Update, writes m_state out as m_digest and
 * wipes the rest; the digest can then be read as text or bytes. DigestOfFile is a loop of Update
 * calls, so it too needs Final after it.
 */
#include "util/crypt/sha1.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/handles.h"
#include "util/crypt/sha1_transform.h"

namespace {

// 125 blocks of 64 bytes: a full read that starts on a block boundary leaves nothing waiting in
// m_buffer.
constexpr DWORD kFileBlock = 8000;

// One constant for each group of twenty steps: 0-19, 20-39, 40-59 and 60-79.
constexpr DWORD kK0 = 0x5A827999, kK1 = 0x6ED9EBA1, kK2 = 0x8F1BBCDC, kK3 = 0xCA62C1D6;

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The callers use 1,
// 5 and 30.
inline DWORD Rol(DWORD v, int n) { return (v << n) | (v >> (32 - n)); }

// Reads byte by byte, so neither alignment nor the host's byte order matters: 61 62 63 80 gives
// 0x61626380. Each byte is widened before its shift, as a plain int could overflow at 24 bits.
inline DWORD LoadBigEndian(const BYTE* p) {
    return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

// Takes the bit of c where b has a 1 and the bit of d where b has a 0, without needing a NOT.
inline DWORD Ch(DWORD b, DWORD c, DWORD d) { return d ^ (b & (c ^ d)); }
inline DWORD Parity(DWORD b, DWORD c, DWORD d) { return b ^ c ^ d; }
inline DWORD Majority(DWORD b, DWORD c, DWORD d) { return (b & c) | (d & (b | c)); }

// Word i of the message schedule, kept as a ring of sixteen words.
inline DWORD Schedule(DWORD* w, int i) {
    // Adding 13, 8 and 2 modulo 16 means 3, 8 and 14 words back, and w[i & 15] still holds the
    // word 16 back until it is overwritten here. So i must go up by one from 16 with no step left
    // out or repeated: i = 16 reads w[13], w[8], w[2] and w[0], then stores into w[0].
    return w[i & 15] = Rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
}

// One step: the roles of the five words turn from step to step instead of
// the values moving between them.
inline void Step(DWORD a, DWORD& b, DWORD& e, DWORD x) {
    // x was computed by the caller from the old b, so b may be rotated afterwards. The sum in e is
    // the next step's a, and the rotated b is its c.
    e += Rol(a, 5) + x;
    b = Rol(b, 30);
}

using BlockFunction = void (*)(DWORD state[5], DWORD workspace[16], const BYTE* blocks, std::size_t count);

// Drops the workspace argument so that both forms fit BlockFunction.
void ShaInstructionBlocks(DWORD state[5], DWORD*, const BYTE* blocks, std::size_t count) {
    sha1transform::ShaInstructions(state, blocks, count);
}

// Chosen once for the process: the processor does not change under it.
BlockFunction ChosenBlockFunction() {
    static const BlockFunction chosen =
        sha1transform::HasShaInstructions() ? ShaInstructionBlocks : sha1transform::Portable;
    return chosen;
}

}  // namespace

// The state carries over from block to block, so one call with count 2 equals two calls with count
// 1. A count of 0 leaves the state alone.
void sha1transform::Portable(DWORD state[5], DWORD workspace[16], const BYTE* blocks, std::size_t count) {
    DWORD* const w = workspace;
    for (; count > 0; --count, blocks += 64) {
        const BYTE* const p = blocks;
        DWORD a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        // The new a now sits in e, so the next line names e first and every role moves on by one.
        // After five steps the names are back where they began. These first sixteen steps also
        // fill the ring with the block's words.
        Step(a, b, e, Ch(b, c, d) + kK0 + (w[0] = LoadBigEndian(p + 0)));
        Step(e, a, d, Ch(a, b, c) + kK0 + (w[1] = LoadBigEndian(p + 4)));
        Step(d, e, c, Ch(e, a, b) + kK0 + (w[2] = LoadBigEndian(p + 8)));
        Step(c, d, b, Ch(d, e, a) + kK0 + (w[3] = LoadBigEndian(p + 12)));
        Step(b, c, a, Ch(c, d, e) + kK0 + (w[4] = LoadBigEndian(p + 16)));
        Step(a, b, e, Ch(b, c, d) + kK0 + (w[5] = LoadBigEndian(p + 20)));
        Step(e, a, d, Ch(a, b, c) + kK0 + (w[6] = LoadBigEndian(p + 24)));
        Step(d, e, c, Ch(e, a, b) + kK0 + (w[7] = LoadBigEndian(p + 28)));
        Step(c, d, b, Ch(d, e, a) + kK0 + (w[8] = LoadBigEndian(p + 32)));
        Step(b, c, a, Ch(c, d, e) + kK0 + (w[9] = LoadBigEndian(p + 36)));
        Step(a, b, e, Ch(b, c, d) + kK0 + (w[10] = LoadBigEndian(p + 40)));
        Step(e, a, d, Ch(a, b, c) + kK0 + (w[11] = LoadBigEndian(p + 44)));
        Step(d, e, c, Ch(e, a, b) + kK0 + (w[12] = LoadBigEndian(p + 48)));
        Step(c, d, b, Ch(d, e, a) + kK0 + (w[13] = LoadBigEndian(p + 52)));
        Step(b, c, a, Ch(c, d, e) + kK0 + (w[14] = LoadBigEndian(p + 56)));
        Step(a, b, e, Ch(b, c, d) + kK0 + (w[15] = LoadBigEndian(p + 60)));
        // The block's own words are used up; from here each word is derived from the ring, while
        // function and constant stay the same until step 19.
        Step(e, a, d, Ch(a, b, c) + kK0 + (Schedule(w, 16)));
        Step(d, e, c, Ch(e, a, b) + kK0 + (Schedule(w, 17)));
        Step(c, d, b, Ch(d, e, a) + kK0 + (Schedule(w, 18)));
        Step(b, c, a, Ch(c, d, e) + kK0 + (Schedule(w, 19)));
        Step(a, b, e, Parity(b, c, d) + kK1 + (Schedule(w, 20)));
        Step(e, a, d, Parity(a, b, c) + kK1 + (Schedule(w, 21)));
        Step(d, e, c, Parity(e, a, b) + kK1 + (Schedule(w, 22)));
        Step(c, d, b, Parity(d, e, a) + kK1 + (Schedule(w, 23)));
        Step(b, c, a, Parity(c, d, e) + kK1 + (Schedule(w, 24)));
        Step(a, b, e, Parity(b, c, d) + kK1 + (Schedule(w, 25)));
        Step(e, a, d, Parity(a, b, c) + kK1 + (Schedule(w, 26)));
        Step(d, e, c, Parity(e, a, b) + kK1 + (Schedule(w, 27)));
        Step(c, d, b, Parity(d, e, a) + kK1 + (Schedule(w, 28)));
        Step(b, c, a, Parity(c, d, e) + kK1 + (Schedule(w, 29)));
        Step(a, b, e, Parity(b, c, d) + kK1 + (Schedule(w, 30)));
        Step(e, a, d, Parity(a, b, c) + kK1 + (Schedule(w, 31)));
        Step(d, e, c, Parity(e, a, b) + kK1 + (Schedule(w, 32)));
        Step(c, d, b, Parity(d, e, a) + kK1 + (Schedule(w, 33)));
        Step(b, c, a, Parity(c, d, e) + kK1 + (Schedule(w, 34)));
        Step(a, b, e, Parity(b, c, d) + kK1 + (Schedule(w, 35)));
        Step(e, a, d, Parity(a, b, c) + kK1 + (Schedule(w, 36)));
        Step(d, e, c, Parity(e, a, b) + kK1 + (Schedule(w, 37)));
        Step(c, d, b, Parity(d, e, a) + kK1 + (Schedule(w, 38)));
        Step(b, c, a, Parity(c, d, e) + kK1 + (Schedule(w, 39)));
        Step(a, b, e, Majority(b, c, d) + kK2 + (Schedule(w, 40)));
        Step(e, a, d, Majority(a, b, c) + kK2 + (Schedule(w, 41)));
        Step(d, e, c, Majority(e, a, b) + kK2 + (Schedule(w, 42)));
        Step(c, d, b, Majority(d, e, a) + kK2 + (Schedule(w, 43)));
        Step(b, c, a, Majority(c, d, e) + kK2 + (Schedule(w, 44)));
        Step(a, b, e, Majority(b, c, d) + kK2 + (Schedule(w, 45)));
        Step(e, a, d, Majority(a, b, c) + kK2 + (Schedule(w, 46)));
        Step(d, e, c, Majority(e, a, b) + kK2 + (Schedule(w, 47)));
        Step(c, d, b, Majority(d, e, a) + kK2 + (Schedule(w, 48)));
        Step(b, c, a, Majority(c, d, e) + kK2 + (Schedule(w, 49)));
        Step(a, b, e, Majority(b, c, d) + kK2 + (Schedule(w, 50)));
        Step(e, a, d, Majority(a, b, c) + kK2 + (Schedule(w, 51)));
        Step(d, e, c, Majority(e, a, b) + kK2 + (Schedule(w, 52)));
        Step(c, d, b, Majority(d, e, a) + kK2 + (Schedule(w, 53)));
        Step(b, c, a, Majority(c, d, e) + kK2 + (Schedule(w, 54)));
        Step(a, b, e, Majority(b, c, d) + kK2 + (Schedule(w, 55)));
        Step(e, a, d, Majority(a, b, c) + kK2 + (Schedule(w, 56)));
        Step(d, e, c, Majority(e, a, b) + kK2 + (Schedule(w, 57)));
        Step(c, d, b, Majority(d, e, a) + kK2 + (Schedule(w, 58)));
        Step(b, c, a, Majority(c, d, e) + kK2 + (Schedule(w, 59)));
        Step(a, b, e, Parity(b, c, d) + kK3 + (Schedule(w, 60)));
        Step(e, a, d, Parity(a, b, c) + kK3 + (Schedule(w, 61)));
        Step(d, e, c, Parity(e, a, b) + kK3 + (Schedule(w, 62)));
        Step(c, d, b, Parity(d, e, a) + kK3 + (Schedule(w, 63)));
        Step(b, c, a, Parity(c, d, e) + kK3 + (Schedule(w, 64)));
        Step(a, b, e, Parity(b, c, d) + kK3 + (Schedule(w, 65)));
        Step(e, a, d, Parity(a, b, c) + kK3 + (Schedule(w, 66)));
        Step(d, e, c, Parity(e, a, b) + kK3 + (Schedule(w, 67)));
        Step(c, d, b, Parity(d, e, a) + kK3 + (Schedule(w, 68)));
        Step(b, c, a, Parity(c, d, e) + kK3 + (Schedule(w, 69)));
        Step(a, b, e, Parity(b, c, d) + kK3 + (Schedule(w, 70)));
        Step(e, a, d, Parity(a, b, c) + kK3 + (Schedule(w, 71)));
        Step(d, e, c, Parity(e, a, b) + kK3 + (Schedule(w, 72)));
        Step(c, d, b, Parity(d, e, a) + kK3 + (Schedule(w, 73)));
        Step(b, c, a, Parity(c, d, e) + kK3 + (Schedule(w, 74)));
        Step(a, b, e, Parity(b, c, d) + kK3 + (Schedule(w, 75)));
        Step(e, a, d, Parity(a, b, c) + kK3 + (Schedule(w, 76)));
        Step(d, e, c, Parity(e, a, b) + kK3 + (Schedule(w, 77)));
        Step(c, d, b, Parity(d, e, a) + kK3 + (Schedule(w, 78)));
        Step(b, c, a, Parity(c, d, e) + kK3 + (Schedule(w, 79)));
        // 80 is a multiple of five, so a to e hold their own roles again and can be added to the
        // state the block started from.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// Reset leaves m_digest alone, so it is cleared here; reading a digest before Final then gives
// zeros.
CSHA1::CSHA1() {
    std::memset(m_digest, 0, sizeof m_digest);
    Reset();
}

CSHA1::~CSHA1() { Reset(); }

void CSHA1::Reset() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    m_state[4] = 0xC3D2E1F0;
    m_count[0] = m_count[1] = 0;
    std::memset(m_buffer, 0, sizeof m_buffer);
    std::memset(m_workspace, 0, sizeof m_workspace);
}

void CSHA1::Transform(DWORD state[5], const BYTE block[64]) { TransformBlocks(state, block, 1); }

void CSHA1::TransformBlocks(DWORD state[5], const BYTE* blocks, std::size_t count) {
    // The portable form leaves message words in m_workspace, which is why Reset and Final clear
    // it.
    ChosenBlockFunction()(state, m_workspace, blocks, count);
}

void CSHA1::Update(const BYTE* data, UINT length) {
    if (!data || length == 0) return;
    // The fill of m_buffer is not stored anywhere else: it is the byte count modulo 64, so m_count
    // and m_buffer must change together.
    DWORD used = (m_count[0] >> 3) & 63;
    // The shift drops the top three bits of length, which are added to the high word below as
    // length >> 29. A sum smaller than the old low word means it wrapped, and carries one.
    DWORD low = m_count[0] + (length << 3);
    if (low < m_count[0]) ++m_count[1];
    m_count[0] = low;
    m_count[1] += length >> 29;

    UINT i = 0;
    if (used + length > 63) {
        // With 10 bytes waiting and 200 fed, 54 complete the buffer, two whole blocks are
        // compressed straight from data, i becomes 182 and 18 bytes remain.
        i = 64 - used;
        std::memcpy(m_buffer + used, data, i);
        Transform(m_state, m_buffer);
        const UINT whole = (length - i) / 64;
        if (whole > 0) TransformBlocks(m_state, data + i, whole);
        i += whole * 64;
        used = 0;
    }
    // Here i is still 0 if no block was filled, and the bytes are appended at used; otherwise the
    // rest goes to the start of the buffer.
    std::memcpy(m_buffer + used, data + i, length - i);
}

void CSHA1::Final() {
    BYTE length[8];
    // The length must be taken before padding, since Update counts the padding bits too. The high
    // word comes first, each word with its highest byte first.
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<BYTE>(m_count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    const BYTE one = 0x80, zero = 0;
    // The mask 504 gives the bit count within a block, and 448 is byte 56, which leaves eight
    // bytes for the length. A 56-byte message is at 57 after this byte, so 63 zeros carry it
    // through a second block to 120.
    Update(&one, 1);
    while ((m_count[0] & 504) != 448) Update(&zero, 1);
    // Fills the block to exactly 64 bytes, so this call compresses it and m_state is final.
    Update(length, 8);
    for (int i = 0; i < 20; ++i)
        m_digest[i] = static_cast<BYTE>(m_state[i >> 2] >> ((3 - (i & 3)) * 8));

    // Nothing of the message stays behind in the object but the digest.
    std::memset(m_buffer, 0, sizeof m_buffer);
    std::memset(m_state, 0, sizeof m_state);
    std::memset(m_count, 0, sizeof m_count);
    std::memset(length, 0, sizeof length);
    // Leaves m_state neither zero nor at its starting values, so feeding more without Reset would
    // give a wrong digest.
    Transform(m_state, m_buffer);
    std::memset(m_workspace, 0, sizeof m_workspace);
}

// Adds to whatever was fed before and does not call Reset. After a failed read the parts already
// read stay in the state.
bool CSHA1::DigestOfFile(LPCWSTR path) {
    if (!path) return false;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BYTE block[kFileBlock];
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, block, kFileBlock, &got, nullptr)) {
            ok = false;  // a digest of part of the file is no digest of it
            break;
        }
        // A successful read of zero bytes is the end of the file; an empty file feeds nothing and
        // still returns true.
        if (got == 0) break;
        Update(block, got);
    }
    CloseHandle(file);
    return ok;
}

void CSHA1::FormatDigestText(LPWSTR out, int reportType) const {
    if (!out) return;
    // The longest text is twenty three-digit numbers with 19 blanks, 79 characters and the
    // terminator.
    char text[81];
    int n = 0;
    if (reportType == REPORT_HEX) {
        for (int i = 0; i < 20; ++i) n += std::snprintf(text + n, sizeof text - n, "%02X", m_digest[i]);
    } else if (reportType == REPORT_DIGIT) {
        for (int i = 0; i < 20; ++i)
            n += std::snprintf(text + n, sizeof text - n, i == 0 ? "%u" : " %u", m_digest[i]);
    } else {
        n = std::snprintf(text, sizeof text, "%s", "Error: Unknown report type!");
    }
    // The text is plain ASCII, so widening each character is an exact conversion.
    for (int i = 0; i < n; ++i) out[i] = static_cast<WCHAR>(text[i]);
    out[n] = 0;
}

void CSHA1::CopyDigestBytes(BYTE* out) const {
    if (out) std::memcpy(out, m_digest, sizeof m_digest);
}
