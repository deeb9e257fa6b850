/*
 * Converts bytes to padded base64 and back, for CByteArray and std::vector callers. Both encoders
 * size the output first and let one shared loop fill it; both decoders push characters singly
 * through a bit accumulator. Its lookup table must be filled beforehand, so each decoder requests
 * the once-only fill itself.
 */
#include "util/crypt/base64.h"

#include <mutex>

namespace {

// Index 64 is the padding '='; the decode table takes only the first 64, so '=' counts as foreign.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr BYTE kForeign = 255;

// Filled once from the fixed alphabet, which nothing changes: never stale.
BYTE g_decode[256];
std::once_flag g_decodeOnce;

// Writes the 4 x ((length + 2) / 3) characters into out.
void Encode(const BYTE* in, DWORD length, BYTE* out) {
    for (DWORD i = 0; i < length; i += 3) {
        // A lone last byte 0x4D gives v = 0x4D0000, indices 19 and 16, then two pads: "TQ==".
        DWORD rest = length - i;
        DWORD v = DWORD(in[i]) << 16;
        if (rest > 1) v |= DWORD(in[i + 1]) << 8;
        if (rest > 2) v |= in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[rest > 1 ? (v >> 6) & 63 : 64];
        *out++ = kAlphabet[rest > 2 ? v & 63 : 64];
    }
}

// Widened before the addition, so a length near the DWORD maximum cannot wrap.
ULONGLONG EncodedLength(DWORD length) { return 4 * ((static_cast<ULONGLONG>(length) + 2) / 3); }

// Feeds characters (by their low 7 bits) and hands out whole bytes.
class Decoder {
public:
    template <class Sink>
    void Feed(unsigned ch, Sink&& sink) {
        BYTE v = g_decode[ch & 0x7F];
        // Skipped with the accumulator untouched, so line breaks or padding may stand anywhere.
        if (v == kForeign) return;
        m_acc = (m_acc << 6) | v;
        m_bits += 6;
        if (m_bits >= 8) {
            // For "TQ==", 19 and 16 make 1232 in 12 bits; 1232 >> 4 is 0x4D, and the 4 bits left
            // over are never handed out.
            m_bits -= 8;
            sink(static_cast<BYTE>(m_acc >> m_bits));
            m_acc &= (1u << m_bits) - 1;
        }
    }

private:
    DWORD m_acc = 0;
    int m_bits = 0;
};

}  // namespace

void InitBase64DecodeTable() {
    std::call_once(g_decodeOnce, [] {
        for (auto& e : g_decode) e = kForeign;
        for (int i = 0; i < 64; ++i) g_decode[static_cast<BYTE>(kAlphabet[i])] = static_cast<BYTE>(i);
    });
}

INT_PTR Base64Encode(LPCVOID bytes, DWORD length, CByteArray& out) {
    if (!bytes) length = 0;
    out.SetSize(static_cast<INT_PTR>(EncodedLength(length)));
    if (length > 0) Encode(static_cast<const BYTE*>(bytes), length, out.GetData());
    return out.GetSize();
}

size_t Base64EncodeToVector(LPCVOID bytes, DWORD length, std::vector<BYTE>& out) {
    if (!bytes) length = 0;
    out.resize(EncodedLength(length));
    if (length > 0) Encode(static_cast<const BYTE*>(bytes), length, out.data());
    return out.size();
}

INT_PTR Base64Decode(LPCWSTR text, CByteArray& out) {
    out.RemoveAll();
    InitBase64DecodeTable();
    if (!text) return 0;
    Decoder decoder;
    for (; *text; ++text) decoder.Feed(*text, [&](BYTE b) { out.Add(b); });
    return out.GetSize();
}

// Appends to what out already holds, where Base64Decode clears it first; the result is the total
// size, not the bytes added.
size_t Base64DecodeNarrow(const char* text, DWORD length, std::vector<BYTE>& out) {
    InitBase64DecodeTable();
    if (!text) return out.size();
    Decoder decoder;
    for (DWORD i = 0; i < length; ++i)
        decoder.Feed(static_cast<BYTE>(text[i]), [&](BYTE b) { out.push_back(b); });
    return out.size();
}
