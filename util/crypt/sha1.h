// SHA-1 digests (FIPS 180-1): byte streams fed in pieces, whole files, and
// the digest as text.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

class CSHA1 {
public:
    enum { REPORT_HEX = 0, REPORT_DIGIT = 1 };

    CSHA1();
    virtual ~CSHA1();

    CSHA1(const CSHA1&) = delete;
    CSHA1& operator=(const CSHA1&) = delete;

    // Initial state, nothing fed.
    void Reset();
    void Update(const BYTE* data, UINT length);
    // Pads and stores the digest, then wipes the working state; Reset before
    // digesting anything else.
    void Final();

    // Feeds the whole content of a file; false for a null path, a file that
    // cannot be opened for reading or a read that fails. The caller calls Final afterwards.
    bool DigestOfFile(LPCWSTR path);

    // out must hold at least 80 characters; null does nothing. REPORT_HEX:
    // 40 upper-case hex digits; REPORT_DIGIT: the bytes in decimal separated
    // by single blanks; any other type: "Error: Unknown report type!".
    void FormatDigestText(LPWSTR out, int reportType) const;
    // The 20 digest bytes (valid after Final).
    void CopyDigestBytes(BYTE* out) const;

private:
    // The compression function over one block, and over `count` blocks in a
    // row: on the processor's SHA instructions where it has them, else the
    // 80 steps written out.
    void Transform(DWORD state[5], const BYTE block[64]);
    void TransformBlocks(DWORD state[5], const BYTE* blocks, std::size_t count);

    DWORD m_state[5];
    DWORD m_count[2];  // bits fed: low word, high word
    BYTE m_buffer[64];
    BYTE m_digest[20];
    DWORD m_workspace[16];
};
