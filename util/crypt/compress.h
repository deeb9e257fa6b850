// Compression streams: files and memory blocks turned into plain zlib
// streams (RFC 1950: header 78 9C at the default level, deflate data,
// Adler-32 trailer) and back. Two pumps, one for deflate and one for
// inflate, move data between a read callback and a write callback through
// fixed 4096-byte buffers; the operations differ only in the callbacks and
// the context they fill in.
//
// Results: the pumps return the zlib code (Z_OK on success). The operations
// return the number of bytes produced (the low 32 bits) on success, else 0,
// and store the pump's code in the code holder when one is given. A write
// failure of a destination file is the file object's exception and passes
// through to the caller.
#pragma once

#include "platform/wintypes.h"

class CFile;
class HxProgress;

// What an operation fills in (zeroed first) and hands to the callbacks. The
// files, memory blocks and progress sink stay the caller's.
struct HxCompressContext {
    const BYTE* srcMem;      // bytes of a memory source
    BYTE* dstMem;            // bytes of a memory destination
    CFile* srcFile;          // file read from
    CFile* dstFile;          // file written to
    ULONGLONG srcSize;       // size of a memory source
    ULONGLONG srcPos;        // bytes of a memory source already handed out
    ULONGLONG produced;      // all bytes passed to the write callback
    ULONGLONG dstCapacity;   // size of a memory destination (0: no room)
    HxProgress* progress;    // progress sink or null
    BOOL cancelled;          // a read callback stopped because the sink asked
};

// Places up to *size bytes into `buffer` and returns the count; fewer than
// asked for means the source is at its end. A callback that stops because
// the progress sink asked to returns 0 and sets the context's `cancelled`:
// the pump then fails with Z_BUF_ERROR, as for a stream cut short.
using HxReadCallback = UINT (*)(BYTE* buffer, UINT* size, HxCompressContext* context);
// Takes the *size bytes of `buffer`.
using HxWriteCallback = void (*)(const BYTE* buffer, UINT* size, HxCompressContext* context);

// Default compression level (zlib's Z_DEFAULT_COMPRESSION).
constexpr int HX_DEFAULT_COMPRESSION = -1;

int DeflatePump(HxReadCallback read, HxWriteCallback write, int level, HxCompressContext* context);
int InflatePump(HxReadCallback read, HxWriteCallback write, HxCompressContext* context);

UINT ReadFileCallback(BYTE* buffer, UINT* size, HxCompressContext* context);
UINT ReadMemCallback(BYTE* buffer, UINT* size, HxCompressContext* context);
void WriteFileCallback(const BYTE* buffer, UINT* size, HxCompressContext* context);
// Bounded by the capacity: bytes beyond it are counted, not stored, so a
// count above the capacity tells the caller that the output was cut.
void WriteMemCallback(const BYTE* buffer, UINT* size, HxCompressContext* context);

// The file operations read from the source's current position to its end
// and write at the destination's position; they neither seek, flush nor
// close. An empty source compresses to the 8-byte empty stream
// (78 9C 03 00 00 00 00 01) in every entry point; an empty source of
// UncompressFile returns 0 and leaves the code holder alone.
int CompressFileToFile(CFile* destination, CFile* source, HxProgress* progress, int* code);
int UncompressFile(CFile* destination, CFile* source, HxProgress* progress, int* code);
int CompressMemToFile(const BYTE* source, UINT length, CFile* destination, HxProgress* progress,
                      int* code);
int CompressMemToMem(const BYTE* source, UINT length, BYTE* destination, ULONGLONG capacity,
                     HxProgress* progress, int* code);
int UncompressMemToMem(const BYTE* source, UINT length, BYTE* destination, ULONGLONG capacity,
                       HxProgress* progress, int* code);
int UncompressFileToMem(CFile* source, BYTE* destination, ULONGLONG capacity,
                        HxProgress* progress, int* code);
// 1 when the whole source was written to the destination as a zlib stream
// (an empty source too, as the empty stream).
int CompressToCache(CFile* source, CFile* destination, int* code);

// Flat entries, destination first.
int CompressFileChecked(CFile* destination, CFile* source, HxProgress* progress);
int UncompressFileChecked(CFile* destination, CFile* source, HxProgress* progress);
// The capacity is length + 256.
int CompressMemChecked(BYTE* destination, const BYTE* source, UINT length, HxProgress* progress);
int UncompressMemChecked(BYTE* destination, const BYTE* source, UINT length, ULONGLONG capacity,
                         HxProgress* progress);
int CompressMemToFileChecked(const BYTE* source, UINT length, CFile* destination,
                             HxProgress* progress, int* code);
int UncompressFileToMemChecked(CFile* source, BYTE* destination, ULONGLONG capacity,
                               HxProgress* progress, int* code);

// Entries of the outside decompression library "Nai4lib.dll". That library
// is a Windows module that this system cannot load, so both report a
// missing library: 0, code holder untouched.
int UncompressMemPk(void* arg1, void* arg2, void* arg3, void* arg4, void* unused, int* code);
int ExplodeFileToMem(CFile* source, void* unused, BYTE* destination, ULONGLONG capacity,
                     HxProgress* progress, int* code);
