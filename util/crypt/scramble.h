// The scrambled-text form: a short byte string carried as upper-case letters
// with a four-digit check sum, keyed by three 16-bit values.
//
// Form of L bytes: a body of 3 x L characters (one three-digit hex group per
// byte, last byte first, each group's 12 bits rotated by its group number,
// then every decimal digit turned into a letter "H" to "W"), followed by the
// body's check sum as "%04X".
#pragma once

#include "platform/wintypes.h"

// K0 and K1 shift every byte value before and after a 12-bit inversion; K2
// shifts the position-dependent letter offset.
struct ScrambleKeyBlock {
    WORD k0;
    WORD k1;
    WORD k2;
};

// The key block the service decodes with unless its settings name another.
// Text it encodes decodes again: ((c + K0) XOR 0xFFF) + K1 stays below 0x1000
// for every byte value c.
constexpr ScrambleKeyBlock kDefaultScrambleKey = {0x02A7, 0x015C, 0x00B3};

// Decodes a zero-terminated text into output (room for
// (length of text - 4) / 3 + 1 bytes), which gets the bytes and a zero byte.
// 1 on success, 0 with the output untouched for a text shorter than four
// characters, a body character that is not an upper-case letter, or a check
// sum that does not match. checkSum, when given, receives the sum.
BOOL DecodeScrambledText(LPSTR output, LPCSTR text, const ScrambleKeyBlock& key,
                         WORD* checkSum = nullptr);

// Encodes the zero-terminated byte string text (L bytes) into output, which
// receives 3 x L + 4 characters and a zero byte; returns the check sum. Each
// group value is kept to 12 bits, so the text decodes again under any key
// block.
WORD EncodeScrambledText(LPSTR output, LPCSTR text, const ScrambleKeyBlock& key);

// n times: a value with its lowest bit set shifts right by one and gets bit 11
// set, any other value shifts right by one. Below 0x1000 this is a right
// rotation within 12 bits.
WORD RotateRight12(WORD value, int n);
// n times: shift left by one within 16 bits; when bit 12 became set, set bit 0
// and keep the low 12 bits. Below 0x1000 this is a left rotation within 12
// bits.
WORD RotateLeft12(WORD value, int n);
