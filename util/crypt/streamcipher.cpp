/*
 * Enciphers and deciphers bytes by XOR with a keystream drawn from three rings of key bytes.
 * SetKey stretches the key and spreads it over the rings; each keystream byte is the XOR of one
 * byte from each ring, and each ring wraps at its own length. Process picks a fast path without
 * feedback or a bytewise path in which the previous cipher byte is mixed in. Encryption and
 * decryption on one object advance the same rings, so their position is shared. The functions at
 * the end build a fresh cipher for each call.
 */
#include "util/crypt/streamcipher.h"

#include <cstdint>
#include <cstring>

// ---- HxCipherRing -------------------------------------------------------------

HxCipherRing::~HxCipherRing() { delete[] m_data; }

// A ring is loaded once: a second call fails and keeps the first bytes. It holds its own copy, so
// the caller's buffer may be wiped afterwards.
BOOL HxCipherRing::SetData(const BYTE* bytes, int count) {
    if (m_data || !bytes || count <= 0) return FALSE;
    m_data = new BYTE[count];
    std::memcpy(m_data, bytes, count);
    m_size = count;
    m_position = 0;
    return TRUE;
}

// An empty ring gives 0, which changes nothing in an XOR.
BYTE HxCipherRing::NextByte() {
    if (m_size <= 0) return 0;
    BYTE b = m_data[m_position];
    if (++m_position >= m_size) m_position = 0;
    return b;
}

BYTE HxCipherRing::PeekByte() const { return m_size > 0 ? m_data[m_position] : 0; }

// n counts from the start of the ring, not from the current position: with 23 bytes, 50 gives
// position 4. The remainder is taken in 64 bits before narrowing.
void HxCipherRing::SetPosition(ULONGLONG n) {
    if (m_size > 0) m_position = static_cast<int>(n % static_cast<ULONGLONG>(m_size));
}

void HxCipherRing::Rewind() { m_position = 0; }

// ---- HxStreamCipher -----------------------------------------------------------

HxStreamCipher::HxStreamCipher(const BYTE* key, int keyLength, int direction, int feedback)
    : m_direction(direction), m_feedback(feedback) {
    // Without a usable key the object still exists, but has no key and Process returns FALSE.
    if (key && keyLength > 0) SetKey(key, keyLength);
}

HxStreamCipher::~HxStreamCipher() = default;

// b is a running sum that also takes in the index, so a short key does not simply repeat in the
// output. For the one-byte key 1, b is 17 and then 51, and the output begins 18, 52.
void HxStreamCipher::ExpandKey(const BYTE* key, int keyLength, BYTE* out, int outLength) {
    if (!key || keyLength <= 0 || !out) return;
    BYTE b = 0;
    for (int i = 0; i < outLength; ++i) {
        BYTE k = key[i % keyLength];
        b = static_cast<BYTE>(b + 17 * (k + i));
        out[i] = static_cast<BYTE>(k * b + key[(i + 1) % keyLength]);
    }
}

BOOL HxStreamCipher::SetKey(const BYTE* key, int length) {
    if (!key || length <= 0) return FALSE;
    // One loaded ring is enough to refuse, so the key cannot be replaced during the object's life.
    for (const auto& ring : m_rings)
        if (ring.IsLoaded()) return FALSE;

    BYTE expanded[kExpandedLength];
    ExpandKey(key, length, expanded, kExpandedLength);
    // Rings of 23, 24 and 25 bytes: together exactly the expanded key.
    int size = (kExpandedLength - (m_ringCount * (m_ringCount - 1)) / 2) / m_ringCount;
    int offset = 0;
    BOOL loaded = TRUE;
    // The parts start at 0, 23 and 47 and end at 72. The three sizes share no common factor, so
    // the rings come back to the same positions together after 23 * 24 * 25 = 13800 bytes.
    for (int r = 0; r < m_ringCount; ++r, ++size) {
        if (!m_rings[r].SetData(expanded + offset, size)) loaded = FALSE;
        offset += size;
    }
    std::memset(expanded, 0, sizeof expanded);
    return loaded;
}

bool HxStreamCipher::HasKey() const {
    for (const auto& ring : m_rings)
        if (!ring.IsLoaded()) return false;
    return true;
}

BYTE HxStreamCipher::KeyStreamByte() {
    m_keyByte = static_cast<BYTE>(m_rings[0].NextByte() ^ m_rings[1].NextByte() ^ m_rings[2].NextByte());
    return m_keyByte;
}

BOOL HxStreamCipher::EncryptByte(BYTE& b) {
    if (!HasKey()) return FALSE;
    // With feedback the state becomes the cipher byte just made, so the next byte depends on it.
    m_outByte = static_cast<BYTE>(b ^ m_encipherState ^ KeyStreamByte());
    if (m_feedback == 1) m_encipherState = m_outByte;
    b = m_outByte;
    return TRUE;
}

BOOL HxStreamCipher::DecryptByte(BYTE& b) {
    if (!HasKey()) return FALSE;
    m_outByte = static_cast<BYTE>(b ^ m_decipherState ^ KeyStreamByte());
    // The state must be the incoming cipher byte, as on the enciphering side, so it is taken
    // before b is overwritten.
    if (m_feedback == 1) m_decipherState = b;
    b = m_outByte;
    return TRUE;
}

// The key is checked first, so even a count of 0 fails without one. Both helpers rely on count
// being above 0; XorKeyStream reads data[count - 1] at once.
BOOL HxStreamCipher::Process(BYTE* data, DWORD count) {
    if (!HasKey()) return FALSE;
    if (count > 0 && !data) return FALSE;
    if (count == 0) return TRUE;
    if (m_feedback == 1)
        ProcessWithFeedback(data, count);
    else
        XorKeyStream(data, count);
    return TRUE;
}

namespace {

// Bytes read from each ring per step of the fast loop.
constexpr int kRun = 64;
// The rings that SetKey makes hold 23, 24 and 25 bytes.
constexpr int kLargestRing = 32;

// memcpy allows any alignment. Byte order does not matter, since the words are XORed and stored
// back in the order they were loaded.
std::uint64_t Load64(const BYTE* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The rings' bytes, sizes and positions in locals for the length of one
// call, written back at its end: the data pointer cannot alias them.
template <int N>
struct RingCursors {
    const BYTE* data[N];
    int size[N];
    int pos[N];

    explicit RingCursors(const HxCipherRing* rings) {
        for (int r = 0; r < N; ++r) {
            data[r] = rings[r].GetData();
            size[r] = rings[r].GetSize();
            pos[r] = rings[r].GetPosition();
        }
    }
    // Until this runs the rings themselves have not moved, and the next call would reuse the same
    // keystream.
    void StoreTo(HxCipherRing* rings) const {
        for (int r = 0; r < N; ++r) rings[r].SetPosition(static_cast<ULONGLONG>(pos[r]));
    }
    // Gives the same byte as KeyStreamByte but leaves m_keyByte alone. The rings must be loaded,
    // as there is no check for size 0.
    BYTE Next() {
        BYTE key = 0;
        for (int r = 0; r < N; ++r) {
            key ^= data[r][pos[r]];
            if (++pos[r] == size[r]) pos[r] = 0;
        }
        return key;
    }
    // Guards the fixed width of the extended copies in XorKeyStream.
    bool Small() const {
        for (int r = 0; r < N; ++r)
            if (size[r] > kLargestRing) return false;
        return true;
    }
};

}  // namespace

// The rings are copied with their first kRun bytes repeated after their
// end, so that a run of kRun keystream bytes is read from any position
// without wrapping, eight bytes at a time.
void HxStreamCipher::XorKeyStream(BYTE* data, DWORD count) {
    const BYTE state = m_direction == DIRECTION_ENCIPHER ? m_encipherState : m_decipherState;
    RingCursors<kRingCount> rings(m_rings);
    // Kept before the data is overwritten, so that the last key byte can be worked out at the end.
    const BYTE last = data[count - 1];

    DWORD n = 0;
    if (count >= kRun && rings.Small()) {
        BYTE extended[kRingCount][kLargestRing + kRun];
        // A ring of 23 bytes becomes 87. From its last position, 22, a run reads up to index 85,
        // still inside the copy.
        for (int r = 0; r < kRingCount; ++r)
            for (int k = 0; k < rings.size[r] + kRun; ++k) extended[r][k] = rings.data[r][k % rings.size[r]];
        // Repeats the state byte in all eight bytes: 0xAB becomes 0xABABABABABABABAB.
        const std::uint64_t stateWord = 0x0101010101010101ULL * state;
        // Measured from the end: n + kRun would wrap for counts within a run
        // of the largest 32-bit count.
        for (; count - n >= kRun; n += kRun) {
            const BYTE* a = extended[0] + rings.pos[0];
            const BYTE* b = extended[1] + rings.pos[1];
            const BYTE* c = extended[2] + rings.pos[2];
            for (int k = 0; k < kRun; k += 8) {
                const std::uint64_t d = Load64(data + n + k) ^ Load64(a + k) ^ Load64(b + k) ^ Load64(c + k) ^
                                        stateWord;
                std::memcpy(data + n + k, &d, 8);
            }
            // The position is brought back into the ring after each run: 10 in a ring of 23
            // becomes 74 % 23 = 5.
            for (int r = 0; r < kRingCount; ++r) rings.pos[r] = (rings.pos[r] + kRun) % rings.size[r];
        }
    }
    // Takes the last bytes short of a full run, or all of them when the fast loop was not entered.
    for (; n < count; ++n) data[n] ^= static_cast<BYTE>(state ^ rings.Next());

    rings.StoreTo(m_rings);
    m_outByte = data[count - 1];
    // The output is last ^ state ^ key, so this XOR gives back the key byte. Both members end as
    // they would after bytewise work.
    m_keyByte = static_cast<BYTE>(last ^ state ^ m_outByte);
}

void HxStreamCipher::ProcessWithFeedback(BYTE* data, DWORD count) {
    const bool encipher = m_direction == DIRECTION_ENCIPHER;
    BYTE state = encipher ? m_encipherState : m_decipherState;
    RingCursors<kRingCount> rings(m_rings);
    BYTE key = 0, out = 0;
    for (DWORD n = 0; n < count; ++n) {
        const BYTE in = data[n];
        key = rings.Next();
        out = static_cast<BYTE>(in ^ state ^ key);
        // Either way this is the cipher byte: the output when enciphering, the input when
        // deciphering. The input was copied to in because data is changed in place.
        state = encipher ? out : in;
        data[n] = out;
    }
    rings.StoreTo(m_rings);
    (encipher ? m_encipherState : m_decipherState) = state;
    m_keyByte = key;
    m_outByte = out;
}

// Each ring reduces n by its own size, which gives the positions after n keystream bytes from the
// start. The feedback states stay as they are.
void HxStreamCipher::SetPosition(ULONGLONG n) {
    for (auto& ring : m_rings) ring.SetPosition(n);
}

void HxStreamCipher::Rewind() {
    for (auto& ring : m_rings) ring.Rewind();
}

// ---- one-shot entries -------------------------------------------------------

BOOL ScrambleBytes(LPVOID data, DWORD count, LPCVOID key, int keyLength, BOOL encipher) {
    // A new cipher starts at the beginning of the keystream, so data split over several calls does
    // not give the same result as one call. A bad key shows up as FALSE from Process.
    HxStreamCipher cipher(static_cast<const BYTE*>(key), keyLength,
                          encipher ? HxStreamCipher::DIRECTION_ENCIPHER : HxStreamCipher::DIRECTION_DECIPHER, 0);
    return cipher.Process(static_cast<BYTE*>(data), count);
}

BOOL EncipherBytes(LPVOID data, DWORD count, LPCVOID key, int keyLength) {
    return ScrambleBytes(data, count, key, keyLength, TRUE);
}

BOOL DecipherBytes(LPVOID data, DWORD count, LPCVOID key, int keyLength) {
    return ScrambleBytes(data, count, key, keyLength, FALSE);
}

BOOL ScrambleToByteArray(LPCVOID source, DWORD count, LPCVOID key, int keyLength, BOOL encipher,
                         CByteArray& out) {
    // Checked before out is resized; on failure out is emptied, so the caller does not find old
    // bytes in it.
    if (!key || keyLength <= 0 || (count > 0 && !source)) {
        out.RemoveAll();
        return FALSE;
    }
    out.SetSize(count);
    // The work is done on the copy in out, which leaves source unchanged.
    if (count > 0) std::memcpy(out.GetData(), source, count);
    return ScrambleBytes(out.GetData(), count, key, keyLength, encipher);
}

BOOL EncipherToByteArray(LPCVOID source, DWORD count, LPCVOID key, int keyLength, CByteArray& out) {
    return ScrambleToByteArray(source, count, key, keyLength, TRUE, out);
}

BOOL DecipherToByteArray(LPCVOID source, DWORD count, LPCVOID key, int keyLength, CByteArray& out) {
    return ScrambleToByteArray(source, count, key, keyLength, FALSE, out);
}
