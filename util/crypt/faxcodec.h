// A codec for black-and-white images in the two-dimensional coding of
// Group 4 facsimile (ITU-T T.6, with the run-length code words of T.4).
//
// Rows are 1 bit per pixel, most significant bit first, each padded to a
// multiple of 32 bits; bit 1 is white, 0 is black. Every row is coded
// against the row above it (an all-white line above the first), without
// end-of-line codes or fill bits; the data ends with the end-of-facsimile-
// block code (0x001001 in 24 bits) and zero bits up to a byte boundary.
//
// A fax DIB file is the codec's own container: a 40-byte BITMAPINFOHEADER,
// its colour table (biClrUsed entries of 4 bytes), then the coded rows in
// the bitmap's memory order.
//
// Every entry takes an optional code holder: 1 success, 0 failure or stop
// (the progress sink asked to stop), -1 memory ran out; FaxReadDibFile also
// gives -1 for a short header, -2 for a header whose size is not 40 and -3
// when the image memory cannot be had. A write failure of the file is the
// file object's exception and passes to the caller.
#pragma once

#include "platform/wingdi.h"
#include "platform/wintypes.h"

class CFile;
class HxProgress;


// Bytes of one row of `width` pixels at `bitCount` bits, padded to 32 bits.
inline DWORD FaxRowBytes(LONG width, WORD bitCount) {
    return ((static_cast<DWORD>(bitCount) * static_cast<DWORD>(width) + 31) & ~31u) / 8;
}

// Codes the rows of a packed 1-bit DIB (header, colour table, rows) into
// the file. Flags bit 0: the bitmap is stored bottom-up, so its rows are
// coded from the last in memory to the first. Returns the bytes written;
// 0 on failure (a bitmap that is not 1 bit per pixel included).
ULONGLONG FaxEncodeDibToFile(const BITMAPINFOHEADER* bitmap, CFile* file, int flags, int* code);

// Writes a fax DIB file: header and colour table, then the coded rows.
ULONGLONG FaxWriteDibFile(const BITMAPINFOHEADER* bitmap, CFile* file, HxProgress* progress, int* code);

// Codes `height` rows of `width` pixels. Returns the bytes written, 0 on failure.
ULONGLONG FaxEncodeBitsToFile(const BYTE* rows, int width, int height, CFile* file, HxProgress* progress,
                              int* code);

// Reads a fax DIB file into a new packed DIB (free it with free()), null on
// failure. Returns the same pointer.
BITMAPINFOHEADER* FaxReadDibFile(CFile* file, BITMAPINFOHEADER** bitmap, HxProgress* progress, int* code);

// Decodes `height` rows of `width` pixels into `rows` (FaxRowBytes(width, 1)
// bytes each). Returns bytes per row x height, 0 on failure. Data that ends
// early leaves the remaining rows black; invalid codes end their row, and
// nothing is ever written outside it. The file is left just after the
// coded block.
ULONGLONG FaxDecodeFileToBits(CFile* file, BYTE* rows, int width, int height, HxProgress* progress,
                              int* code);
