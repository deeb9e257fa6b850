// The C runtime's buffered output stream over a Win32 file, as far as the
// system uses it: a file opened for appending, in text mode (every LF stored
// as CR LF) or binary mode, written through a 4096-byte buffer, flushed and
// closed. Like the runtime's append mode, every write of the buffer goes to
// the current end of the file (in one step), so lines that other streams
// (also of other processes) append in between are kept; a full buffer is
// written up to its last line end, so such lines never land inside a line
// shorter than the buffer.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

struct CrtFile;

// mode: "a" or "at" (text) or "ab" (binary). The file is created when
// missing and shared for reading and writing with others. Null with the
// last error set when it cannot be opened (ERROR_INVALID_PARAMETER for
// another mode). A file it creates gets 0666 less the umask, as the
// runtime makes it, or with `createMode` (not -1) those permission bits
// whatever the umask; a file that exists keeps its own.
CrtFile* CrtOpenAppend(LPCWSTR path, LPCWSTR mode, int createMode = -1);
// Buffers `size` bytes (text mode expands each LF); the bytes taken, which
// is less than size only when a write of the full buffer failed.
std::size_t CrtWrite(const void* data, std::size_t size, CrtFile* file);
// Writes a zero-terminated narrow string; 0, or -1 when it was not taken
// whole.
int CrtPuts(const char* text, CrtFile* file);
// Writes what is buffered; 0, or -1 when the write failed (what could not
// be written is dropped).
int CrtFlush(CrtFile* file);
// The length the file will have once the buffer is written: its length
// now and what is buffered (as written, CR LF counted); 0 for null.
unsigned long long CrtLength(CrtFile* file);
// Flushes, closes and frees the stream (null is ignored); 0 or -1.
int CrtClose(CrtFile* file);

// The stream that a fatal signal of the process (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) writes out before the signal takes its course (the
// handler found before is called, else the default action): a process
// that dies so runs no exit code. Null takes the handlers back (one
// installed after them stays). The stream must stay open until then.
void CrtFlushAtFatalSignal(CrtFile* file);

// The most files the process may hold open at once (the runtime's
// `_getmaxstdio`): its descriptor limit, or INT_MAX when it has none.
int _getmaxstdio();
