/*
 * Implements SHA-1 and RC4 in plain C++ and serves them through numeric handles. A caller acquires
 * a context, feeds bytes to a hash made on it, derives a key from the digest and runs data through
 * that key's keystream. Handles resolve through one process-wide set of maps guarded by a mutex.
 * The maps hold shared pointers, so a call that has looked up its object keeps it alive even if
 * another thread destroys the handle meanwhile. Failing calls return FALSE with a code in the last
 * error; successful ones leave the last error as it was.
 */
#include "platform/wincrypt.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// ---- SHA-1 ------------------------------------------------------------------

class Sha1 {
public:
    // Collects input in a 64-byte block and compresses it whenever it fills, so the digest does
    // not depend on how the data is cut. With m_fill at 60 and 10 new bytes, 4 complete the block
    // and 6 start the next. A zero length never touches data, which may then be null.
    void Update(const BYTE* data, DWORD length) {
        m_bytes += length;
        while (length > 0) {
            DWORD take = 64 - m_fill;
            if (take > length) take = length;
            std::memcpy(m_block + m_fill, data, take);
            m_fill += take;
            data += take;
            length -= take;
            if (m_fill == 64) {
                Compress(m_block);
                m_fill = 0;
            }
        }
    }

    // Pads the message and writes the digest. This changes the running state, so it may run once
    // per object; Hash::Value sees to that.
    void Finish(BYTE out[20]) {
        // Taken before the padding, which goes through Update too and adds to m_bytes.
        std::uint64_t bits = m_bytes * 8;
        BYTE pad = 0x80;
        // The 0x80 byte and the zeros bring the fill to 56, leaving 8 bytes for the length. "abc"
        // gets 0x80 and 52 zeros. A fill of 56 becomes 57 after the 0x80, so the zeros run past
        // the block's end and the length lands in a second block.
        Update(&pad, 1);
        BYTE zero = 0;
        while (m_fill != 56) Update(&zero, 1);
        BYTE len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<BYTE>(bits >> (56 - 8 * i));
        Update(len, 8);
        for (int i = 0; i < 5; ++i) {
            out[4 * i] = static_cast<BYTE>(m_h[i] >> 24);
            out[4 * i + 1] = static_cast<BYTE>(m_h[i] >> 16);
            out[4 * i + 2] = static_cast<BYTE>(m_h[i] >> 8);
            out[4 * i + 3] = static_cast<BYTE>(m_h[i]);
        }
    }

private:
    // n must lie between 1 and 31, since a shift by 32 is undefined; the callers use 1, 5 and 30.
    static DWORD Rol(DWORD v, int n) { return (v << n) | (v >> (32 - n)); }

    void Compress(const BYTE* p) {
        DWORD w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = (DWORD(p[4 * i]) << 24) | (DWORD(p[4 * i + 1]) << 16) |
                   (DWORD(p[4 * i + 2]) << 8) | DWORD(p[4 * i + 3]);
        for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        DWORD a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4];
        for (int i = 0; i < 80; ++i) {
            DWORD f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            DWORD t = Rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = Rol(b, 30);
            b = a;
            a = t;
        }
        m_h[0] += a;
        m_h[1] += b;
        m_h[2] += c;
        m_h[3] += d;
        m_h[4] += e;
    }

    DWORD m_h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    BYTE m_block[64] = {};
    DWORD m_fill = 0;
    std::uint64_t m_bytes = 0;
};

// ---- objects behind the handles --------------------------------------------

struct Provider {};

struct Hash {
    Sha1 sha;
    bool finished = false;
    BYTE value[20] = {};

    // Finishes the hash on the first call and returns the stored digest after that. Finishing
    // twice would hash the padding again and change the value.
    const BYTE* Value() {
        if (!finished) {
            sha.Finish(value);
            finished = true;
        }
        return value;
    }
};

struct Key {
    BYTE bytes[16] = {};
    CryptRc4 initial;  // the keystream's start
    CryptRc4 current;
};

constexpr DWORD kKeyBits = 128;

struct Tables {
    std::mutex lock;
    // One counter numbers contexts, hashes and keys alike, so a handle of one kind is not found in
    // another kind's map. It starts above 0, which the calls use to mean no handle.
    ULONG_PTR next = 0x1000;
    std::map<ULONG_PTR, std::shared_ptr<Provider>> providers;
    std::map<ULONG_PTR, std::shared_ptr<Hash>> hashes;
    std::map<ULONG_PTR, std::shared_ptr<Key>> keys;
    // Key containers: (machine set, name).
    std::set<std::pair<bool, std::u16string>> containers;
};

Tables& GetTables() {
    static Tables* tables = new Tables;  // lives for the whole process
    return *tables;
}

// The keystream word gathered with its first byte lowest, as the data's
// bytes lie in memory.
std::uint64_t LittleEndianWord(std::uint64_t k) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(k);
    return k;
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The caller must hold the tables' lock.
template <class T>
std::shared_ptr<T> Find(std::map<ULONG_PTR, std::shared_ptr<T>>& table, ULONG_PTR handle) {
    auto it = table.find(handle);
    if (it == table.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

// The object behind a handle, looked up under the tables' lock, which is let
// go again before the object is used; null with ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> Lookup(std::map<ULONG_PTR, std::shared_ptr<T>> Tables::*table, ULONG_PTR handle) {
    Tables& t = GetTables();
    // The mutex is not recursive, so code that already holds the lock must call Find instead.
    std::lock_guard<std::mutex> guard(t.lock);
    return Find(t.*table, handle);
}

bool SameText(LPCWSTR a, LPCWSTR b) {
    return std::u16string_view(a) == std::u16string_view(b);
}

// Serves both CryptEncrypt and CryptDecrypt, since RC4 XORs the same keystream in either
// direction. capacity is null for decryption, which is given no buffer size.
BOOL RunKey(HCRYPTKEY handle, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length,
            const DWORD* capacity) {
    std::shared_ptr<Key> key = Lookup(&Tables::keys, handle);
    if (!key) return FALSE;
    if (hash != 0) return Fail(NTE_BAD_HASH);
    if (flags != 0) return Fail(NTE_BAD_FLAGS);
    if (!length) return Fail(ERROR_INVALID_PARAMETER);
    // Comes before the capacity test, so a length query may pass a capacity of 0, and before Run,
    // so it does not move or restart the keystream even with final set.
    if (!data) return TRUE;  // RC4 keeps the length
    if (capacity && *capacity < *length) return Fail(ERROR_MORE_DATA);
    key->current.Run(data, *length);
    if (final) key->current = key->initial;
    return TRUE;
}

}  // namespace

// The RC4 key schedule: 256 swaps steered by the key, which repeats when it is shorter than 256
// bytes. With a 16-byte key, i = 17 uses key[1] again. length must not be 0, as i % length would
// divide by it.
CryptRc4::CryptRc4(const BYTE* key, int length) {
    for (int i = 0; i < 256; ++i) m_s[i] = static_cast<DWORD>(i);
    DWORD j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + m_s[i] + key[i % length]) & 0xFF;
        std::swap(m_s[i], m_s[j]);
    }
}

// The state is copied into locals for the call: the data pointer cannot
// alias them, so nothing is reloaded from memory for every byte. Eight
// keystream bytes are gathered and XORed into the data in one word.
void CryptRc4::Run(BYTE* data, DWORD length) {
    DWORD s[256];
    std::memcpy(s, m_s, sizeof s);
    DWORD i = m_i, j = m_j;
    auto next = [&]() -> DWORD {
        i = (i + 1) & 0xFF;
        // Both old values are kept because the output index is their sum, which the swap leaves
        // unchanged.
        const DWORD si = s[i];
        j = (j + si) & 0xFF;
        const DWORD sj = s[j];
        s[i] = sj;
        s[j] = si;
        return s[(si + sj) & 0xFF];
    };
    DWORD n = 0;
    // 14 bytes take one pass here and leave 6 for the byte loop below. The memcpy pair lets data
    // start at an unaligned address.
    for (; n + 8 <= length; n += 8) {
        // Separate statements fix the order of the next() calls; inside one expression the
        // compiler could order them freely and scramble the keystream.
        std::uint64_t k = next();
        k |= static_cast<std::uint64_t>(next()) << 8;
        k |= static_cast<std::uint64_t>(next()) << 16;
        k |= static_cast<std::uint64_t>(next()) << 24;
        k |= static_cast<std::uint64_t>(next()) << 32;
        k |= static_cast<std::uint64_t>(next()) << 40;
        k |= static_cast<std::uint64_t>(next()) << 48;
        k |= static_cast<std::uint64_t>(next()) << 56;
        std::uint64_t d;
        std::memcpy(&d, data + n, 8);
        d ^= LittleEndianWord(k);
        std::memcpy(data + n, &d, 8);
    }
    for (; n < length; ++n) data[n] ^= static_cast<BYTE>(next());
    std::memcpy(m_s, s, sizeof s);
    m_i = i;
    m_j = j;
}

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD provType,
                          DWORD flags) {
    if (!prov) return Fail(ERROR_INVALID_PARAMETER);
    *prov = 0;
    if (provider && !SameText(provider, MS_ENHANCED_PROV_W)) return Fail(NTE_KEYSET_NOT_DEF);
    if (provType != PROV_RSA_FULL) return Fail(NTE_BAD_PROV_TYPE);

    Tables& t = GetTables();
    std::lock_guard<std::mutex> guard(t.lock);
    // The comparison is exact: CRYPT_VERIFYCONTEXT with a flag other than CRYPT_SILENT falls to
    // the branch below and ends in NTE_BAD_FLAGS.
    if (flags == CRYPT_VERIFYCONTEXT || flags == (CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        // A context without a container.
    } else {
        // Masking off the two modifiers leaves the action alone: flags of 0x28 give rest 0x08,
        // which creates a container in the machine set.
        DWORD rest = flags & ~(CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
        auto name = std::make_pair((flags & CRYPT_MACHINE_KEYSET) != 0,
                                   std::u16string(container ? container : u""));
        bool exists = t.containers.count(name) != 0;
        if (rest == 0) {
            if (!exists) return Fail(NTE_BAD_KEYSET);
        } else if (rest == CRYPT_NEWKEYSET) {
            if (exists) return Fail(NTE_EXISTS);
            t.containers.insert(name);
        } else if (rest == CRYPT_DELETEKEYSET) {
            if (!exists) return Fail(NTE_BAD_KEYSET);
            t.containers.erase(name);
            return TRUE;  // no context is handed out
        } else {
            return Fail(NTE_BAD_FLAGS);
        }
    }
    ULONG_PTR handle = t.next++;
    t.providers.emplace(handle, std::make_shared<Provider>());
    *prov = handle;
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
    Tables& t = GetTables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!Find(t.providers, prov)) return FALSE;
    // A refused flag leaves the context in place, so it can still be released with 0.
    if (flags != 0) return Fail(NTE_BAD_FLAGS);
    t.providers.erase(prov);
    return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algId, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
    if (!hash) return Fail(ERROR_INVALID_PARAMETER);
    *hash = 0;
    Tables& t = GetTables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!Find(t.providers, prov)) return FALSE;
    if (algId != CALG_SHA1) return Fail(NTE_BAD_ALGID);
    if (key != 0) return Fail(NTE_BAD_KEY);
    if (flags != 0) return Fail(NTE_BAD_FLAGS);
    ULONG_PTR handle = t.next++;
    t.hashes.emplace(handle, std::make_shared<Hash>());
    *hash = handle;
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH handle, const BYTE* data, DWORD length, DWORD flags) {
    std::shared_ptr<Hash> hash = Lookup(&Tables::hashes, handle);
    if (!hash) return FALSE;
    if (flags != 0) return Fail(NTE_BAD_FLAGS);
    if (!data && length > 0) return Fail(ERROR_INVALID_PARAMETER);
    // The padding has already gone into the state, so further bytes could not extend the message.
    if (hash->finished) return Fail(NTE_BAD_HASH_STATE);
    hash->sha.Update(data, length);
    return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH handle, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    std::shared_ptr<Hash> hash = Lookup(&Tables::hashes, handle);
    if (!hash) return FALSE;
    if (flags != 0) return Fail(NTE_BAD_FLAGS);
    if (!length) return Fail(ERROR_INVALID_PARAMETER);
    BYTE word[4];
    const BYTE* value;
    DWORD size;
    if (param == HP_ALGID || param == HP_HASHSIZE) {
        DWORD v = param == HP_ALGID ? CALG_SHA1 : 20;
        std::memcpy(word, &v, 4);
        value = word;
        size = 4;
    } else if (param == HP_HASHVAL) {
        size = 20;
        // Null marks the digest as not fetched yet: a size query or a short buffer returns before
        // Value runs and leaves the hash open for more data.
        value = nullptr;
    } else {
        return Fail(NTE_BAD_TYPE);
    }
    if (!data) {
        *length = size;
        return TRUE;
    }
    if (*length < size) {
        *length = size;
        return Fail(ERROR_MORE_DATA);
    }
    if (!value) value = hash->Value();
    std::memcpy(data, value, size);
    *length = size;
    return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
    Tables& t = GetTables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.hashes.erase(hash) == 0) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID algId, HCRYPTHASH baseData, DWORD flags,
                    HCRYPTKEY* key) {
    if (!key) return Fail(ERROR_INVALID_PARAMETER);
    *key = 0;
    Tables& t = GetTables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!Find(t.providers, prov)) return FALSE;
    auto hash = Find(t.hashes, baseData);
    if (!hash) return FALSE;
    if (algId != CALG_RC4) return Fail(NTE_BAD_ALGID);
    // 0x00800000 gives 128 here; 0x00280000 gives 40, which is refused.
    DWORD bits = flags >> 16;
    if ((flags & 0xFFFF) != 0 || (bits != 0 && bits != kKeyBits)) return Fail(NTE_BAD_FLAGS);
    auto k = std::make_shared<Key>();
    // Runs after the checks, so a refused call does not finish the hash. The copy takes 16 of the
    // 20 digest bytes.
    std::memcpy(k->bytes, hash->Value(), kKeyBits / 8);
    k->initial = CryptRc4(k->bytes, kKeyBits / 8);
    k->current = k->initial;
    ULONG_PTR handle = t.next++;
    t.keys.emplace(handle, std::move(k));
    *key = handle;
    return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
    Tables& t = GetTables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.keys.erase(key) == 0) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                  DWORD* length, DWORD capacity) {
    return RunKey(key, hash, final, flags, data, length, &capacity);
}

BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                  DWORD* length) {
    return RunKey(key, hash, final, flags, data, length, nullptr);
}
