#include "util/crypt/scramble.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Hexadecimal digits from the start of up to `count` characters; the first
// other character ends the number.
unsigned ReadHex(const char* p, int count) {
    unsigned v = 0;
    for (int i = 0; i < count; ++i) {
        char c = p[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else break;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

// The letter offset of body index i in a body of n characters.
int LetterShift(int n, int i, WORD k2) { return (n - i + k2) % 7; }

}  // namespace

WORD RotateRight12(WORD value, int n) {
    for (int i = 0; i < n; ++i)
        value = (value & 1) ? static_cast<WORD>((value >> 1) | 0x800) : static_cast<WORD>(value >> 1);
    return value;
}

WORD RotateLeft12(WORD value, int n) {
    for (int i = 0; i < n; ++i) {
        value = static_cast<WORD>(value << 1);
        if (value & 0x1000) value = static_cast<WORD>((value | 1) & 0xFFF);
    }
    return value;
}

WORD EncodeScrambledText(LPSTR output, LPCSTR text, const ScrambleKeyBlock& key) {
    if (!output) return 0;
    size_t length = text ? std::strlen(text) : 0;
    std::string body;
    body.reserve(3 * length);
    int group = 1;
    for (size_t i = length; i-- > 0; ++group) {
        BYTE c = static_cast<BYTE>(text[i]);
        // Kept to 12 bits: every group stays three digits (the output holds
        // 3 x L + 4 characters), and the decoder, which works on the low 8
        // bits, gets the byte back for any key block. Keys whose values stay
        // below 0x1000 are not changed by this.
        WORD w = static_cast<WORD>((((c + key.k0) ^ 0xFFF) + key.k1) & 0xFFF);
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03X", RotateLeft12(w, group));
        body += digits;
    }
    int m = static_cast<int>(body.size());
    WORD sum = 0;
    for (int i = 0; i < m; ++i) {
        char ch = body[i];
        sum = static_cast<WORD>(sum + static_cast<BYTE>(ch));
        if (ch >= '0' && ch <= '9') body[i] = static_cast<char>(ch + 24 + LetterShift(m, i, key.k2));
    }
    std::snprintf(output, body.size() + 5, "%s%04X", body.c_str(), sum);
    return sum;
}

BOOL DecodeScrambledText(LPSTR output, LPCSTR text, const ScrambleKeyBlock& key, WORD* checkSum) {
    if (!output || !text) return FALSE;
    int n = static_cast<int>(std::strlen(text)) - 4;
    if (n < 0) return FALSE;
    unsigned expected = ReadHex(text + n, 4);

    std::string work(n, '\0');
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) {
        char ch = text[i];
        if (ch < 'A' || ch > 'Z') return FALSE;
        if (ch >= 'H') ch = static_cast<char>(ch - 24 - LetterShift(n, i, key.k2));
        work[i] = ch;
        sum += static_cast<BYTE>(ch);
    }
    if ((sum & 0xFFFF) != expected) return FALSE;

    // The last group is the first byte; group numbers count down from n / 3.
    int groups = n / 3;
    int out = 0;
    for (int g = groups; g >= 1; --g) {
        WORD v = static_cast<WORD>(ReadHex(work.data() + n - 3 * (groups - g + 1), 3));
        v = RotateRight12(v, g);
        output[out++] = static_cast<char>(static_cast<BYTE>(((v - key.k1) ^ 0xFFF) - key.k0));
    }
    output[out] = 0;
    if (checkSum) *checkSum = static_cast<WORD>(sum);
    return TRUE;
}
