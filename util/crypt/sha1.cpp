#include "util/crypt/sha1.h"

#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/handles.h"

namespace {

constexpr DWORD kFileBlock = 8000;

DWORD Rol(DWORD v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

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

void CSHA1::Transform(DWORD state[5], const BYTE block[64]) {
    DWORD* w = m_workspace;
    for (int i = 0; i < 16; ++i)
        w[i] = (DWORD(block[4 * i]) << 24) | (DWORD(block[4 * i + 1]) << 16) |
               (DWORD(block[4 * i + 2]) << 8) | DWORD(block[4 * i + 3]);
    DWORD a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        // The message schedule is kept as a ring of sixteen words.
        DWORD wi;
        if (i < 16) {
            wi = w[i];
        } else {
            wi = Rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            w[i & 15] = wi;
        }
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
        DWORD t = Rol(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = Rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void CSHA1::Update(const BYTE* data, UINT length) {
    if (!data || length == 0) return;
    DWORD used = (m_count[0] >> 3) & 63;
    DWORD low = m_count[0] + (length << 3);
    if (low < m_count[0]) ++m_count[1];
    m_count[0] = low;
    m_count[1] += length >> 29;

    UINT i = 0;
    if (used + length > 63) {
        i = 64 - used;
        std::memcpy(m_buffer + used, data, i);
        Transform(m_state, m_buffer);
        for (; i + 63 < length; i += 64) Transform(m_state, data + i);
        used = 0;
    }
    std::memcpy(m_buffer + used, data + i, length - i);
}

void CSHA1::Final() {
    BYTE length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<BYTE>(m_count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    const BYTE one = 0x80, zero = 0;
    Update(&one, 1);
    while ((m_count[0] & 504) != 448) Update(&zero, 1);
    Update(length, 8);
    for (int i = 0; i < 20; ++i)
        m_digest[i] = static_cast<BYTE>(m_state[i >> 2] >> ((3 - (i & 3)) * 8));

    // Nothing of the message stays behind in the object but the digest.
    std::memset(m_buffer, 0, sizeof m_buffer);
    std::memset(m_state, 0, sizeof m_state);
    std::memset(m_count, 0, sizeof m_count);
    std::memset(length, 0, sizeof length);
    Transform(m_state, m_buffer);
    std::memset(m_workspace, 0, sizeof m_workspace);
}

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
        if (got == 0) break;
        Update(block, got);
    }
    CloseHandle(file);
    return ok;
}

void CSHA1::FormatDigestText(LPWSTR out, int reportType) const {
    if (!out) return;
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
    for (int i = 0; i < n; ++i) out[i] = static_cast<WCHAR>(text[i]);
    out[n] = 0;
}

void CSHA1::CopyDigestBytes(BYTE* out) const {
    if (out) std::memcpy(out, m_digest, sizeof m_digest);
}
