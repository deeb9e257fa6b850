// Pieces of the text conversions shared by the text files, URL escaping and
// their tests: conversions of counted UTF-16 text, and the chunked
// converters with the piece size as a parameter.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace textfiles_detail {

// `length` units of `text` (zeros included) in the code page; empty when the
// conversion fails.
std::string WideUnitsToMultiByte(const char16_t* text, SIZE_T length, int codePage);
std::string WideUnitsToMultiByteEx(const char16_t* text, SIZE_T length, int codePage);

// WideToMultiByteChunked and MultiByteToWideChunked with pieces of at most
// `pieceUnits` units or `pieceBytes` bytes.
SIZE_T WideToMultiByteChunkedPieces(LPCWSTR text, SIZE_T length, LPSTR dest, SIZE_T size,
                                    int codePage, SIZE_T pieceUnits);
SIZE_T MultiByteToWideChunkedPieces(LPCSTR text, SIZE_T length, LPWSTR dest, SIZE_T size,
                                    int codePage, SIZE_T pieceBytes);

}  // namespace textfiles_detail
