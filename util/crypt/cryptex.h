// HxCryptEx: enciphers and deciphers buffers, files and base64 texts with a
// key given as a run of bytes. Normal mode: RC4 through CryptoAPI, keyed with
// the first 16 bytes of the SHA-1 digest of the key bytes. Own-cipher mode:
// the system's own byte stream cipher with the key bytes themselves. Each
// operation is one continuous stream starting at the first keystream byte
// (in own-cipher mode the keystream runs on for the life of the object), and
// keeps the SHA-1 digest of the plaintext it processed.
//
// One object serves one operation on one thread.
#pragma once

#include <memory>

#include "platform/afxfile.h"
#include "platform/cstring.h"
#include "platform/wincrypt.h"
#include "platform/wintypes.h"

class HxProgress;
class HxStreamCipher;

class HxCryptEx {
public:
    static constexpr DWORD kChunkSize = 0x10000;
    static constexpr DWORD kWorkBufferSize = 0x11000;
    static constexpr int kDigestSize = 20;

    // Without key.
    HxCryptEx();
    // Init(key, length) first; a failure leaves the object without key.
    HxCryptEx(LPCVOID key, DWORD length);
    ~HxCryptEx();
    HxCryptEx(const HxCryptEx&) = delete;
    HxCryptEx& operator=(const HxCryptEx&) = delete;

    // CryptoAPI mode: 1 with a key held, 0 on failure (the error text tells
    // why). The key may be empty. Whatever the object held before is released
    // first.
    BOOL Init(LPCVOID key, DWORD length);
    // Own-cipher mode: 1, or 0 (object without key) when the key is empty,
    // since the own cipher needs at least one key byte. Whatever the object
    // held before is released first.
    BOOL InitScramble(LPCVOID key, DWORD length);
    // Drops hash, key, provider and own cipher; empties the error text.
    void Release();
    CString GetErrorText() const;
    // The SHA-1 of the plaintext of the last buffer or file operation that
    // completed; all zero before.
    const BYTE* GetDigest() const { return m_digest; }

    // Enciphers length bytes into the destination (at most capacity) and
    // returns the count written; 0 on failure. A null destination or a
    // capacity of 0 returns the enciphered length (the input length).
    // A progress sink (may be null) hears (bytes consumed, total) after
    // each chunk, here and in the file operations.
    DWORD Encrypt(LPCVOID source, DWORD length, LPVOID destination, DWORD capacity,
                  HxProgress* progress = nullptr);
    // The deciphering twin; 0 with a null destination or a capacity of 0.
    DWORD Decrypt(LPCVOID source, DWORD length, LPVOID destination, DWORD capacity,
                  HxProgress* progress = nullptr);
    // One buffer in place as a whole operation: length, or 0 on failure.
    DWORD _Encrypt(LPVOID buffer, DWORD length, DWORD capacity);
    DWORD _Decrypt(LPVOID buffer, DWORD length);
    // One chunk in place with the given final flag, written to the file:
    // the count written, or 0 on failure.
    DWORD EncryptBlockToFile(LPVOID buffer, DWORD length, CFile* file, BOOL final);
    DWORD DecryptBlockToFile(LPVOID buffer, DWORD length, CFile* file, BOOL final);

    // From the source's current position: the rest of the file (count 0) or
    // min(count, rest) bytes, written at the destination's position; returns
    // the bytes written. A failing chunk gives 0 (what was written before it
    // stays); the files' write failures pass through as their exceptions.
    // Whatever way an operation ends, the next one starts at the first
    // keystream byte (CryptoAPI mode).
    ULONGLONG EncryptFile(CFile* source, CFile* destination, ULONGLONG count = 0,
                          HxProgress* progress = nullptr);
    ULONGLONG DecryptFile(CFile* source, CFile* destination, ULONGLONG count = 0,
                          HxProgress* progress = nullptr);

    // The enciphered bytes as base64 in out; the text's length, or 0 with out
    // unchanged.
    int EncryptToBase64(LPCVOID bytes, DWORD length, CString& out);
    // Decodes the base64 text (foreign characters skipped) into the buffer,
    // deciphers it in place and returns the byte count; a null buffer or a
    // capacity of 0 returns the count the text decodes to.
    DWORD DecryptFromBase64(LPCWSTR text, LPVOID buffer, DWORD capacity);

    // One block in place: CryptEncrypt/CryptDecrypt with the key, or the own
    // cipher; without key FALSE (last error ERROR_INVALID_HANDLE), data
    // unchanged.
    BOOL EncryptBlock(HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length,
                      DWORD capacity);
    BOOL DecryptBlock(HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length);

    // The system's message for the thread's last error into the error text;
    // unchanged when there is none.
    void SetErrorText();

private:
    // Ends an operation that stopped before its final chunk, so that the
    // next one starts the keystream afresh.
    void CloseStream(bool encipher);
    BOOL OwnCipherBlock(int direction, BYTE* data, DWORD* length);
    ULONGLONG CipherFile(CFile* source, CFile* destination, ULONGLONG count, HxProgress* progress,
                         bool encipher);

    BYTE m_digest[kDigestSize] = {};
    HCRYPTPROV m_provider = 0;
    HCRYPTHASH m_hash = 0;
    HCRYPTKEY m_key = 0;
    CString m_errorText;
    std::unique_ptr<BYTE[]> m_work;
    std::unique_ptr<HxStreamCipher> m_ownCipher;
};
