// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks).
// Decoding never fails: padding, white space, line breaks and every other
// character outside the alphabet are skipped, and leftover bits (fewer than
// eight) are dropped. Characters are looked up by their low 7 bits.
#pragma once

#include <vector>

#include "platform/afxcoll.h"
#include "platform/wintypes.h"

// The output holds exactly the 4 x ((length + 2) / 3) ASCII characters, no
// terminator; returns the output's new size.
INT_PTR Base64Encode(LPCVOID bytes, DWORD length, CByteArray& out);
size_t Base64EncodeToVector(LPCVOID bytes, DWORD length, std::vector<BYTE>& out);

// Empties the array, then decodes the zero-terminated text (null reads as
// empty); returns the array's size.
INT_PTR Base64Decode(LPCWSTR text, CByteArray& out);
// Appends the bytes decoded from length narrow characters; returns the
// vector's size.
size_t Base64DecodeNarrow(const char* text, DWORD length, std::vector<BYTE>& out);

// Makes the decode table ready (it is built once per process; the decoders
// call this themselves).
void InitBase64DecodeTable();
