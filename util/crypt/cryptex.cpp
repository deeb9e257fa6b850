/*
 * Enciphers and deciphers buffers, files and base64 text, either with an RC4 key from the Windows
 * CryptoAPI or with the class's own stream cipher. Init or InitScramble chooses the cipher and
 * must succeed first; each of them drops the previous key. All data then passes through
 * EncryptBlock and DecryptBlock, which pick the cipher. The chunked operations share one work
 * buffer and one key state, so they must not overlap on the same object, and they leave the SHA-1
 * digest of the plain bytes in m_digest.
 */
#include "util/crypt/cryptex.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/afxcoll.h"
#include "platform/afxexcept.h"
#include "platform/errtext.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "util/crypt/base64.h"
#include "util/crypt/sha1.h"
#include "util/crypt/streamcipher.h"
#include "util/sys/debuglog.h"
#include "util/sys/progress.h"

namespace {

// The system's messages in the language of the system's default.
constexpr DWORD kMessageLanguage = 0x0800;

}  // namespace

HxCryptEx::HxCryptEx() : m_work(new BYTE[kWorkBufferSize]) {}

// A constructor cannot return the result of Init. After a failure the message can be read with
// GetErrorText.
HxCryptEx::HxCryptEx(LPCVOID key, DWORD length) : m_work(new BYTE[kWorkBufferSize]) {
    Init(key, length);
}

HxCryptEx::~HxCryptEx() { Release(); }

// The hash and the key belong to the provider, so they are destroyed before it is released.
// Setting the handles to 0 allows repeated calls: Init and InitScramble start with one and the
// destructor makes another.
void HxCryptEx::Release() {
    if (m_hash) CryptDestroyHash(m_hash);
    if (m_key) CryptDestroyKey(m_key);
    if (m_provider) CryptReleaseContext(m_provider, 0);
    m_hash = m_key = m_provider = 0;
    m_errorText.Empty();
    m_ownCipher.reset();
}

CString HxCryptEx::GetErrorText() const { return m_errorText; }

void HxCryptEx::SetErrorText() {
    // Has to come first, because later calls may replace the thread's last error.
    DWORD error = GetLastError();
    LPWSTR message = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through this argument, hence the cast of a pointer to a pointer. LocalFree below gives the
    // memory back and accepts null if there was no message.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error,
                             kMessageLanguage, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    if (n > 0 && message) m_errorText = CString(message, static_cast<int>(n));
    LocalFree(message);
}

// Turns a key of any length into a cipher key: SHA-1 over the bytes, then CryptDeriveKey from that
// digest. The upper half of 0x00800000 is the key size, 0x80 = 128 bits. If a later step fails,
// the handles obtained so far stay in the members until the next Release.
BOOL HxCryptEx::Init(LPCVOID key, DWORD length) {
    Release();
    // The default container may not exist yet for this account, nor may the
    // user's key set be reachable (a service account): try them in turn.
    const DWORD attempts[] = {0, CRYPT_NEWKEYSET, CRYPT_MACHINE_KEYSET, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET};
    bool acquired = false;
    CString machineError;  // the failure of the machine key set, reported with the last one
    for (DWORD flags : attempts) {
        if (CryptAcquireContextW(&m_provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, flags)) {
            acquired = true;
            break;
        }
        SetErrorText();
        // The next attempt overwrites m_errorText, so this message is saved to be logged beside
        // the last one.
        if (flags == CRYPT_MACHINE_KEYSET) machineError = m_errorText;
    }
    if (!acquired) {
        m_provider = 0;
        DebugPrintf(u"HxCryptEx::Init CryptAcquireContext error2=<%s>", machineError + u" : " + m_errorText);
        return FALSE;
    }
    // Earlier attempts may have left a message although a later one succeeded.
    m_errorText.Empty();

    if (!CryptCreateHash(m_provider, CALG_SHA1, 0, 0, &m_hash)) {
        m_hash = 0;
        SetErrorText();
        DebugPrintf(u"HxCryptEx::Init CryptCreateHash error=<%s>", m_errorText);
        return FALSE;
    }
    // A null key counts as no bytes, whatever length says.
    if (!CryptHashData(m_hash, static_cast<const BYTE*>(key), key ? length : 0, 0)) {
        SetErrorText();
        DebugPrintf(u"HxCryptEx::Init CryptHashData error=<%s>", m_errorText);
        return FALSE;
    }
    // A 128-bit RC4 key: the first 16 bytes of the digest.
    if (!CryptDeriveKey(m_provider, CALG_RC4, m_hash, 0x00800000, &m_key)) {
        m_key = 0;
        SetErrorText();
        DebugPrintf(u"HxCryptEx::Init CryptDeriveKey error=<%s>", m_errorText);
        return FALSE;
    }
    return TRUE;
}

// The old key is gone even when the arguments are refused. The upper limit is there because the
// cipher takes its length as an int. The direction given here is just a start value, since
// OwnCipherBlock sets it for each block.
BOOL HxCryptEx::InitScramble(LPCVOID key, DWORD length) {
    Release();
    if (!key || length == 0 || length > 0x7FFFFFFF) return FALSE;
    m_ownCipher = std::make_unique<HxStreamCipher>(static_cast<const BYTE*>(key), static_cast<int>(length),
                                                   HxStreamCipher::DIRECTION_ENCIPHER, 0);
    return TRUE;
}

// ---- block primitives ---------------------------------------------------------

BOOL HxCryptEx::EncryptBlock(HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length,
                             DWORD capacity) {
    // The CryptoAPI key takes precedence. The hash, the final flag, the flags and the capacity
    // mean something to that key alone; the own cipher gets just the data and its length.
    if (m_key) return CryptEncrypt(m_key, hash, final, flags, data, length, capacity);
    return OwnCipherBlock(HxStreamCipher::DIRECTION_ENCIPHER, data, length);
}

BOOL HxCryptEx::DecryptBlock(HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length) {
    if (m_key) return CryptDecrypt(m_key, hash, final, flags, data, length);
    return OwnCipherBlock(HxStreamCipher::DIRECTION_DECIPHER, data, length);
}

// The own cipher's keystream runs on across blocks; only its direction
// changes with the call.
BOOL HxCryptEx::OwnCipherBlock(int direction, BYTE* data, DWORD* length) {
    // Reached when neither Init nor InitScramble has succeeded. Setting the last error lets
    // callers fetch a message as they do after a CryptoAPI failure.
    if (!m_ownCipher) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A block of length 0 may come with a null data pointer; a null length is refused.
    if (!length || (*length > 0 && !data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    m_ownCipher->SetDirection(direction);
    return m_ownCipher->Process(data, *length);
}

// Ends the RC4 keystream with an empty final block. CryptoAPI then resets the key, so the next
// operation starts at the beginning of the keystream and not where a broken one stopped.
void HxCryptEx::CloseStream(bool encipher) {
    if (!m_key) return;  // the own cipher runs on for the object's life
    DWORD none = 0;
    // The closing call may change the last error, but the caller needs the one from the failure
    // that led here.
    DWORD saved = GetLastError();
    if (encipher)
        CryptEncrypt(m_key, 0, TRUE, 0, m_work.get(), &none, kWorkBufferSize);
    else
        CryptDecrypt(m_key, 0, TRUE, 0, m_work.get(), &none);
    SetLastError(saved);
}

namespace {

// Closes the keystream of an operation unless its final chunk went through.
class StreamGuard {
public:
    // CipherFile supplies the method as a member pointer, so the guard does not have to name or
    // access CloseStream itself.
    StreamGuard(HxCryptEx& owner, void (HxCryptEx::*close)(bool), bool encipher)
        : m_owner(owner), m_close(close), m_encipher(encipher) {}
    ~StreamGuard() {
        // Runs on every way out of CipherFile: a failed block, a source that ends early, or an
        // exception from reading or writing.
        if (!m_done) (m_owner.*m_close)(m_encipher);
    }
    void Done() { m_done = true; }

private:
    HxCryptEx& m_owner;
    void (HxCryptEx::*m_close)(bool);
    bool m_encipher;
    bool m_done = false;
};

}  // namespace

// ---- buffers -------------------------------------------------------------------

DWORD HxCryptEx::Encrypt(LPCVOID source, DWORD length, LPVOID destination, DWORD capacity,
                         HxProgress* progress) {
    // Without a destination this is a size query: the stream ciphers do not change the length, so
    // the answer is the length itself. Nothing is enciphered and m_digest stays as it was.
    if (!destination || capacity == 0) return length;
    if (!source && length > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const BYTE* in = static_cast<const BYTE*>(source);
    BYTE* out = static_cast<BYTE*>(destination);
    BYTE* work = m_work.get();
    CSHA1 sha;
    DWORD done = 0, written = 0;
    bool finalSent = length == 0;
    while (done < length) {
        DWORD n = length - done;
        BOOL final = TRUE;
        // A rest of exactly kChunkSize counts as the last chunk, so twice kChunkSize gives two
        // chunks and the second is final.
        if (n > kChunkSize) {
            n = kChunkSize;
            final = FALSE;
        }
        // Works on a copy, because blocks are enciphered in place and the source must not change.
        // Source and destination may also be the same buffer, since writing never gets ahead of
        // reading.
        std::memcpy(work, in + done, n);
        done += n;
        // The digest covers the plain bytes, so it has to be updated before the block is
        // overwritten.
        sha.Update(work, n);
        if (!EncryptBlock(0, final, 0, work, &n, kWorkBufferSize)) {
            // The message is taken before the stream is closed. Returning here leaves the previous
            // digest in m_digest.
            SetErrorText();
            DebugPrintf(u"HxCryptEx::Encrypt CryptEncrypt error=<%s>", m_errorText);
            CloseStream(true);
            return 0;
        }
        finalSent = final;
        // Output beyond the capacity is dropped while the loop goes on. With 25 bytes and a
        // capacity of 10, the result is 10 but the digest covers all 25.
        DWORD copy = std::min(n, capacity - written);
        std::memcpy(out + written, work, copy);
        written += copy;
        if (progress) progress->SetProgress(done, length);
    }
    if (!finalSent) CloseStream(true);
    sha.Final();
    sha.CopyDigestBytes(m_digest);
    return written;
}

DWORD HxCryptEx::Decrypt(LPCVOID source, DWORD length, LPVOID destination, DWORD capacity,
                         HxProgress* progress) {
    // Unlike Encrypt, a missing destination gives 0 here and not the size needed.
    if (!destination || capacity == 0) return 0;
    if (!source && length > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const BYTE* in = static_cast<const BYTE*>(source);
    BYTE* out = static_cast<BYTE*>(destination);
    BYTE* work = m_work.get();
    CSHA1 sha;
    DWORD done = 0, written = 0;
    while (done < length) {
        DWORD n = length - done;
        BOOL final = TRUE;
        if (n > kChunkSize) {
            n = kChunkSize;
            final = FALSE;
        }
        std::memcpy(work, in + done, n);
        done += n;
        if (!DecryptBlock(0, final, 0, work, &n)) {
            SetErrorText();
            CloseStream(false);
            return 0;
        }
        DWORD copy = std::min(n, capacity - written);
        std::memcpy(out + written, work, copy);
        // Hashes the bytes that were delivered: with 25 bytes and a capacity of 10, the digest
        // covers the first 10.
        sha.Update(work, copy);
        written += copy;
        if (progress) progress->SetProgress(done, length);
    }
    sha.Final();
    sha.CopyDigestBytes(m_digest);
    return written;
}

// Enciphers the whole buffer in place as a single final block, without chunks, progress or digest.
// The length is a local copy that the cipher call updates, and its new value is the result.
DWORD HxCryptEx::_Encrypt(LPVOID buffer, DWORD length, DWORD capacity) {
    if (!EncryptBlock(0, TRUE, 0, static_cast<BYTE*>(buffer), &length, capacity)) {
        SetErrorText();
        DebugPrintf(u"HxCryptEx::_Encrypt error=<%s>", m_errorText);
        return 0;
    }
    return length;
}

// The in-place counterpart of _Encrypt. A result of 0 means failure or an empty buffer;
// m_errorText is set just for the failure.
DWORD HxCryptEx::_Decrypt(LPVOID buffer, DWORD length) {
    if (!DecryptBlock(0, TRUE, 0, static_cast<BYTE*>(buffer), &length)) {
        SetErrorText();
        DebugPrintf(u"HxCryptEx::_Decrypt error=<%s>", m_errorText);
        return 0;
    }
    return length;
}

// For callers that feed a stream piece by piece: the keystream continues from call to call until
// one passes final as TRUE. The caller's buffer is overwritten with the enciphered bytes, and
// m_digest is not updated.
DWORD HxCryptEx::EncryptBlockToFile(LPVOID buffer, DWORD length, CFile* file, BOOL final) {
    if (!file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        SetErrorText();
        return 0;
    }
    if (!EncryptBlock(0, final, 0, static_cast<BYTE*>(buffer), &length, length)) {
        SetErrorText();
        return 0;
    }
    file->Write(buffer, length);
    return length;
}

// The pieces must arrive in the order they were enciphered, since the keystream continues between
// calls. The buffer holds the plain bytes afterwards.
DWORD HxCryptEx::DecryptBlockToFile(LPVOID buffer, DWORD length, CFile* file, BOOL final) {
    if (!file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        SetErrorText();
        return 0;
    }
    if (!DecryptBlock(0, final, 0, static_cast<BYTE*>(buffer), &length)) {
        SetErrorText();
        return 0;
    }
    file->Write(buffer, length);
    return length;
}

// ---- files ---------------------------------------------------------------------

namespace {

ULONGLONG BytesToProcess(CFile* source, ULONGLONG count) {
    ULONGLONG length = source->GetLength();
    ULONGLONG position = source->GetPosition();
    // A position behind the end gives 0 here; the unsigned subtraction would wrap to a huge
    // number. With length 100 and position 30, a count of 0 means 70 bytes, 50 means 50, and 200
    // is limited to 70.
    ULONGLONG rest = position < length ? length - position : 0;
    return count == 0 ? rest : std::min(count, rest);
}

}  // namespace

ULONGLONG HxCryptEx::EncryptFile(CFile* source, CFile* destination, ULONGLONG count,
                                 HxProgress* progress) {
    return CipherFile(source, destination, count, progress, true);
}

ULONGLONG HxCryptEx::DecryptFile(CFile* source, CFile* destination, ULONGLONG count,
                                 HxProgress* progress) {
    return CipherFile(source, destination, count, progress, false);
}

// Both directions keep the digest of the plain bytes: those read when
// enciphering, those written when deciphering.
ULONGLONG HxCryptEx::CipherFile(CFile* source, CFile* destination, ULONGLONG count, HxProgress* progress,
                                bool encipher) {
    if (!source || !destination) return 0;
    ULONGLONG total = BytesToProcess(source, count);
    BYTE* work = m_work.get();
    CSHA1 sha;
    ULONGLONG done = 0, written = 0;
    StreamGuard guard(*this, &HxCryptEx::CloseStream, encipher);
    while (done < total) {
        // The minimum is taken in 64 bits before the cast, so a rest above 4 GB is not cut down to
        // its low half.
        DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(total - done, kChunkSize));
        DWORD got = source->Read(work, n);
        // The stream then has no final chunk, so the guard closes it. The bytes written so far are
        // still counted and the digest is stored.
        if (got == 0) break;  // the file ended early
        // A short read is followed by more: only the chunk that reaches the
        // total closes the stream.
        done += got;
        BOOL final = done >= total;
        // Plain bytes exist before the block call when enciphering and after it when deciphering,
        // which is why there are two updates on either side of it.
        if (encipher) sha.Update(work, got);
        const BOOL ok = encipher ? EncryptBlock(0, final, 0, work, &got, kWorkBufferSize)
                                 : DecryptBlock(0, final, 0, work, &got);
        if (!ok) {
            SetErrorText();
            // Chunks written earlier stay in the destination, although the result is 0. The guard
            // closes the stream and keeps the last error.
            return 0;
        }
        // Marked before the write: the keystream has already ended, so a write that throws must
        // not cause it to be closed again.
        if (final) guard.Done();
        if (!encipher) sha.Update(work, got);
        destination->Write(work, got);
        written += got;
        if (progress) progress->SetProgress(done, total);
    }
    sha.Final();
    sha.CopyDigestBytes(m_digest);
    return written;
}

// ---- base64 text ----------------------------------------------------------------

int HxCryptEx::EncryptToBase64(LPCVOID bytes, DWORD length, CString& out) {
    // The size query returns the length, so an empty input ends here with 0 and leaves out
    // untouched.
    DWORD m = Encrypt(bytes, length, nullptr, 0);
    if (m == 0) return 0;
    try {
        std::vector<BYTE> block(static_cast<size_t>(m) + 4, 0);
        DWORD c = Encrypt(bytes, length, block.data(), m);
        if (c == 0) return 0;
        CByteArray text;
        Base64Encode(block.data(), c, text);
        // Base64 text is plain ASCII, so widening each byte to a 16-bit character gives the same
        // character.
        std::u16string wide(text.GetData(), text.GetData() + text.GetSize());
        out = CString(std::move(wide));
        return out.GetLength();
    } catch (const std::bad_alloc&) {
        // The vector and the string report lack of memory as std::bad_alloc, the MFC-style classes
        // as CMemoryException. Both end as a result of 0.
        return 0;
    } catch (const CMemoryException&) {
        return 0;
    }
}

DWORD HxCryptEx::DecryptFromBase64(LPCWSTR text, LPVOID buffer, DWORD capacity) {
    if (!text || !*text) return 0;
    size_t n = std::char_traits<char16_t>::length(text);
    // Padding at the end tells how many bytes the last group holds; a text
    // whose estimate is nothing is not decoded at all.
    long long estimate = static_cast<long long>((n + 3) / 4) * 3;
    // The text is not empty at this point, so n - 1 is a valid index; the second test needs its
    // own check for a text of one character.
    if (text[n - 1] == u'=') {
        --estimate;
        if (n > 1 && text[n - 2] == u'=') --estimate;
    }
    if (estimate <= 0) return 0;

    CByteArray bytes;
    Base64Decode(text, bytes);
    DWORD decoded = static_cast<DWORD>(bytes.GetSize());
    // Without a buffer the call tells how many bytes are needed. Nothing is deciphered, so the
    // keystream does not move.
    if (!buffer || capacity == 0) return decoded;
    DWORD take = std::min(decoded, capacity);
    if (take > 0) std::memcpy(buffer, bytes.GetData(), take);
    // One final block is enough even if the text was enciphered in several chunks, because a
    // stream cipher's output does not depend on chunk borders. For the same reason a shortened
    // input still gives the right first bytes. m_digest is not updated here.
    return _Decrypt(buffer, take);
}
