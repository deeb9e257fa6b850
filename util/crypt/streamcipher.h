// The system's own keyed byte stream cipher. Its own clients depend on the
// exact output: the key expansion, the keystream and the combination rules
// are fixed to the bit. Enciphering keeps the length.
#pragma once

#include "platform/afxcoll.h"
#include "platform/wintypes.h"

// One cyclic run of key bytes.
class HxCipherRing {
public:
    HxCipherRing() = default;
    ~HxCipherRing();
    HxCipherRing(const HxCipherRing&) = delete;
    HxCipherRing& operator=(const HxCipherRing&) = delete;

    // Copies count bytes, position 0; 0 when the ring already holds bytes
    // (or count is not above 0).
    BOOL SetData(const BYTE* bytes, int count);
    bool IsLoaded() const { return m_size > 0; }
    int GetSize() const { return m_size; }
    const BYTE* GetData() const { return m_data; }
    int GetPosition() const { return m_position; }

    // The byte at the position, which then advances and wraps at the size.
    // An empty ring gives 0 and reads nothing.
    BYTE NextByte();
    BYTE PeekByte() const;
    void SetPosition(ULONGLONG n);  // position = n modulo size
    void Rewind();

private:
    BYTE* m_data = nullptr;
    int m_size = 0;
    int m_position = 0;
};

class HxStreamCipher {
public:
    enum { DIRECTION_ENCIPHER = 0, DIRECTION_DECIPHER = 1 };

    // Sets the key when one of at least one byte is given.
    HxStreamCipher(const BYTE* key, int keyLength, int direction = DIRECTION_ENCIPHER,
                   int feedback = 0);
    ~HxStreamCipher();
    HxStreamCipher(const HxStreamCipher&) = delete;
    HxStreamCipher& operator=(const HxStreamCipher&) = delete;

    // 1 when the three rings were loaded; 0 when a key was set before (the
    // rings stay as they were) or the key is empty.
    BOOL SetKey(const BYTE* key, int length);
    bool HasKey() const;

    // The key expansion into outLength bytes (72 for the rings).
    static void ExpandKey(const BYTE* key, int keyLength, BYTE* out, int outLength);

    void SetDirection(int direction) { m_direction = direction; }
    int GetDirection() const { return m_direction; }
    // 1 is feedback mode; any other value is off.
    void SetFeedback(int flag) { m_feedback = flag; }
    int GetFeedback() const { return m_feedback; }

    // Enciphers (direction 0) or deciphers count bytes in place. Without a
    // key nothing is touched and the result is FALSE.
    BOOL Process(BYTE* data, DWORD count);

    BYTE KeyStreamByte();
    // One byte in place; FALSE (byte untouched) without a key.
    BOOL EncryptByte(BYTE& b);
    BOOL DecryptByte(BYTE& b);

    // Moves the keystream to byte n / to its start; the feedback states stay.
    void SetPosition(ULONGLONG n);
    void Rewind();

private:
    // Process without feedback: the keystream and the direction's state
    // byte XORed into the data, many bytes at a time.
    void XorKeyStream(BYTE* data, DWORD count);
    // Process with feedback: byte after byte, each depending on the last.
    void ProcessWithFeedback(BYTE* data, DWORD count);

    static constexpr int kRingCount = 3;
    static constexpr int kExpandedLength = 72;

    int m_ringCount = kRingCount;
    HxCipherRing m_rings[kRingCount];
    int m_direction = DIRECTION_ENCIPHER;
    int m_feedback = 0;
    BYTE m_encipherState = 0;
    BYTE m_decipherState = 0;
    BYTE m_keyByte = 0;
    BYTE m_outByte = 0;
};

// A cipher made on the spot with the key, feedback off, run over count bytes
// in place: encipher when the flag is set, else decipher (with feedback off
// both are the same XOR). FALSE, data untouched, when the key is empty.
BOOL ScrambleBytes(LPVOID data, DWORD count, LPCVOID key, int keyLength, BOOL encipher);
BOOL EncipherBytes(LPVOID data, DWORD count, LPCVOID key, int keyLength);
BOOL DecipherBytes(LPVOID data, DWORD count, LPCVOID key, int keyLength);

// Sizes the array to count, copies the source into it and processes the
// copy as ScrambleBytes does; the source stays untouched. FALSE (array
// emptied) when the key is empty.
BOOL ScrambleToByteArray(LPCVOID source, DWORD count, LPCVOID key, int keyLength, BOOL encipher,
                         CByteArray& out);
BOOL EncipherToByteArray(LPCVOID source, DWORD count, LPCVOID key, int keyLength, CByteArray& out);
BOOL DecipherToByteArray(LPCVOID source, DWORD count, LPCVOID key, int keyLength, CByteArray& out);
