// CryptoAPI (advapi32) as the system uses it: a provider context, SHA-1
// hashes, RC4 session keys derived from a hash, and RC4 encryption.
//
// Provider: PROV_RSA_FULL under the name of the enhanced provider (or no
// name, which picks it). Key containers are kept per process: a context on a
// container that does not exist yet fails with NTE_BAD_KEYSET until one is
// made with CRYPT_NEWKEYSET, as on a fresh Windows profile; containers hold no
// keys of their own here (nothing asymmetric is offered).
//
// Handles are numbers of a table of this module, separate from kernel
// handles; an unknown handle gives ERROR_INVALID_HANDLE.
#pragma once

#include "platform/wintypes.h"

using ALG_ID = UINT;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;

constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_RC4 = 0x6801;

constexpr DWORD PROV_RSA_FULL = 1;

#define MS_ENHANCED_PROV_W u"Microsoft Enhanced Cryptographic Provider v1.0"

// CryptAcquireContextW flags.
constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
constexpr DWORD CRYPT_SILENT = 0x00000040;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

// CryptGetHashParam parameters.
constexpr DWORD HP_ALGID = 0x0001;
constexpr DWORD HP_HASHVAL = 0x0002;
constexpr DWORD HP_HASHSIZE = 0x0004;

// Result codes of the cryptographic provider.
constexpr DWORD NTE_BAD_HASH = 0x80090002u;
constexpr DWORD NTE_BAD_KEY = 0x80090003u;
constexpr DWORD NTE_BAD_LEN = 0x80090004u;
constexpr DWORD NTE_BAD_ALGID = 0x80090008u;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
constexpr DWORD NTE_BAD_TYPE = 0x8009000Au;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000Cu;
constexpr DWORD NTE_EXISTS = 0x8009000Fu;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014u;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016u;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019u;

// provider: null or MS_ENHANCED_PROV_W (else NTE_KEYSET_NOT_DEF); type
// PROV_RSA_FULL (else NTE_BAD_PROV_TYPE); container: null is the default
// container. flags: 0 or CRYPT_NEWKEYSET, each optionally with
// CRYPT_MACHINE_KEYSET (a separate set of containers) and CRYPT_SILENT;
// CRYPT_VERIFYCONTEXT needs no container; CRYPT_DELETEKEYSET removes the
// container and hands out no context (*prov becomes 0).
BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD provType,
                          DWORD flags);
// flags must be 0. Hashes and keys made on the context stay usable until
// they are destroyed.
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);

// algId CALG_SHA1 only; key must be 0 and flags 0.
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algId, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
// Once the value has been read or a key derived, more data gives
// NTE_BAD_HASH_STATE. flags must be 0.
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
// HP_ALGID and HP_HASHSIZE: a DWORD; HP_HASHVAL: the 20 digest bytes (this
// finishes the hash); other parameters NTE_BAD_TYPE. data null: *length
// receives the size needed; a buffer too small: ERROR_MORE_DATA with the size
// needed in *length.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);

// algId CALG_RC4. flags: the key length in bits in the high half (0 for the
// default, 128), nothing in the low half; only 128-bit keys are offered
// (else NTE_BAD_FLAGS). The key bytes are the first 16 bytes of the hash
// value; the hash is finished by this.
BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID algId, HCRYPTHASH baseData, DWORD flags,
                    HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);

// RC4 in place: *length bytes of data. Successive calls continue one
// keystream; after a call with final set the next call starts the keystream
// anew. hash must be 0 and flags 0. data null: only *length (unchanged, RC4
// keeps the length) is reported. CryptEncrypt: capacity below *length gives
// ERROR_MORE_DATA and leaves the data as it was.
BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                  DWORD* length, DWORD capacity);
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                  DWORD* length);

// The RC4 keystream behind the keys: a key of 1 to 256 bytes; Run XORs the
// next length keystream bytes into data.
class CryptRc4 {
public:
    CryptRc4() = default;
    CryptRc4(const BYTE* key, int length);
    void Run(BYTE* data, DWORD length);

private:
    // The permutation, a byte value in each word (word-sized loads and
    // stores run faster than byte ones), and the two indices.
    DWORD m_s[256] = {};
    DWORD m_i = 0;
    DWORD m_j = 0;
};
