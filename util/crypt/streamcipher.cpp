#include "util/crypt/streamcipher.h"

#include <cstring>

// ---- HxCipherRing -------------------------------------------------------------

HxCipherRing::~HxCipherRing() { delete[] m_data; }

BOOL HxCipherRing::SetData(const BYTE* bytes, int count) {
    if (m_data || !bytes || count <= 0) return FALSE;
    m_data = new BYTE[count];
    std::memcpy(m_data, bytes, count);
    m_size = count;
    m_position = 0;
    return TRUE;
}

BYTE HxCipherRing::NextByte() {
    if (m_size <= 0) return 0;
    BYTE b = m_data[m_position];
    if (++m_position >= m_size) m_position = 0;
    return b;
}

BYTE HxCipherRing::PeekByte() const { return m_size > 0 ? m_data[m_position] : 0; }

void HxCipherRing::SetPosition(ULONGLONG n) {
    if (m_size > 0) m_position = static_cast<int>(n % static_cast<ULONGLONG>(m_size));
}

void HxCipherRing::Rewind() { m_position = 0; }

// ---- HxStreamCipher -----------------------------------------------------------

HxStreamCipher::HxStreamCipher(const BYTE* key, int keyLength, int direction, int feedback)
    : m_direction(direction), m_feedback(feedback) {
    if (key && keyLength > 0) SetKey(key, keyLength);
}

HxStreamCipher::~HxStreamCipher() = default;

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
    for (const auto& ring : m_rings)
        if (ring.IsLoaded()) return FALSE;

    BYTE expanded[kExpandedLength];
    ExpandKey(key, length, expanded, kExpandedLength);
    // Rings of 23, 24 and 25 bytes: together exactly the expanded key.
    int size = (kExpandedLength - (m_ringCount * (m_ringCount - 1)) / 2) / m_ringCount;
    int offset = 0;
    BOOL loaded = TRUE;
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
    m_outByte = static_cast<BYTE>(b ^ m_encipherState ^ KeyStreamByte());
    if (m_feedback == 1) m_encipherState = m_outByte;
    b = m_outByte;
    return TRUE;
}

BOOL HxStreamCipher::DecryptByte(BYTE& b) {
    if (!HasKey()) return FALSE;
    m_outByte = static_cast<BYTE>(b ^ m_decipherState ^ KeyStreamByte());
    if (m_feedback == 1) m_decipherState = b;
    b = m_outByte;
    return TRUE;
}

BOOL HxStreamCipher::Process(BYTE* data, DWORD count) {
    if (!HasKey()) return FALSE;
    if (count > 0 && !data) return FALSE;
    if (m_direction == DIRECTION_ENCIPHER) {
        for (DWORD i = 0; i < count; ++i) EncryptByte(data[i]);
    } else {
        for (DWORD i = 0; i < count; ++i) DecryptByte(data[i]);
    }
    return TRUE;
}

void HxStreamCipher::SetPosition(ULONGLONG n) {
    for (auto& ring : m_rings) ring.SetPosition(n);
}

void HxStreamCipher::Rewind() {
    for (auto& ring : m_rings) ring.Rewind();
}

// ---- one-shot entries -------------------------------------------------------

BOOL ScrambleBytes(LPVOID data, DWORD count, LPCVOID key, int keyLength, BOOL encipher) {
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
    if (!key || keyLength <= 0 || (count > 0 && !source)) {
        out.RemoveAll();
        return FALSE;
    }
    out.SetSize(count);
    if (count > 0) std::memcpy(out.GetData(), source, count);
    return ScrambleBytes(out.GetData(), count, key, keyLength, encipher);
}

BOOL EncipherToByteArray(LPCVOID source, DWORD count, LPCVOID key, int keyLength, CByteArray& out) {
    return ScrambleToByteArray(source, count, key, keyLength, TRUE, out);
}

BOOL DecipherToByteArray(LPCVOID source, DWORD count, LPCVOID key, int keyLength, CByteArray& out) {
    return ScrambleToByteArray(source, count, key, keyLength, FALSE, out);
}
