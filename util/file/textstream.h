// Text line stream: reads a text file line by line and writes text into a
// file, through one 256 KiB buffer, over any framework file object.
//
// Attached at the start of a file, the stream reads the byte-order mark and
// from then on knows the file's encoding. Lines come back as UTF-16 whatever
// the file holds: UTF-16 little- or big-endian, UTF-8, or narrow text in the
// OEM code page (bytes that the OEM code page rejects are read as UTF-8).
// The narrow reader keeps a line feed inside an unbalanced pair of double
// quotes in the line, keeps both bytes of a double-byte character together
// and reads a lone Ctrl-Z at the end of the file as the end. A line longer
// than the caller's buffer comes in pieces; in a UTF-8 file a piece ends
// before a character that would not fit whole.
//
// A stream is used in one direction: reading and writing share the buffer.
#pragma once

#include <cstdarg>

#include "platform/cstring.h"
#include "platform/wintypes.h"

class CFile;
class HxProgress;

// Encoding codes of a text file, from its byte-order mark.
enum HxTextEncoding : int {
    HXENC_UTF16BE = -1,  // FE FF
    HXENC_NONE = 0,      // no mark: narrow text
    HXENC_UTF16LE = 1,   // FF FE
    HXENC_UTF8 = 2,      // EF BB BF
    HXENC_ANSI = 3,      // only a guess of the encoding detector gives it
};

class HxTextStream {
public:
    static constexpr int kBufferSize = 262144;
    // Largest piece of one transfer of ReadBlocks / WriteBlocks.
    static constexpr ULONGLONG kBlockPiece = 67108864;

    // Attaches `file` when one is given; the stream then owns it.
    explicit HxTextStream(CFile* file = nullptr);
    // Writes out pending bytes, closes and deletes an attached file.
    ~HxTextStream();
    HxTextStream(const HxTextStream&) = delete;
    HxTextStream& operator=(const HxTextStream&) = delete;

    // Makes `file` the stream's file and returns the one attached before.
    // A file that is not empty and stands at position 0 has its byte-order
    // mark read (and skipped when there is one).
    CFile* Attach(CFile* file);
    // Writes out pending bytes and hands the file back to the caller.
    CFile* Detach();

    // One line as UTF-16 into `buffer` of `size` characters (terminator
    // included). Nonzero when a line was stored (an empty line too), 0 at
    // the end of the file (the buffer then holds an empty string). A size
    // below 1 returns 1 and stores nothing.
    int ReadLine(LPWSTR buffer, int size);
    // One narrow line into `buffer` of `size` bytes: 1 for a line, 0 at the
    // end of the file.
    int ReadLineA(LPSTR buffer, int size);
    // One UTF-16 line: the characters stored, plus one when the line ended
    // with a line feed; 0 at the end of the file.
    int ReadLineW(LPWSTR buffer, int size);
    // `count` bytes through the stream's buffer; FALSE when the file ends
    // first. A count of 0 or less is TRUE.
    BOOL ReadBytes(void* buffer, int count);

    // Appends bytes; the buffer goes to the file each time it is full.
    int WriteBytes(const void* bytes, int count);
    // The bytes of a narrow string (no line end is added). 0 for null, 1
    // for an empty string.
    int WriteTextA(LPCSTR text);
    // A wide string converted to UTF-8 for a UTF-8 file, else to the OEM
    // code page. 0 for null, 1 for an empty string.
    int WriteText(LPCWSTR text);
    // Formatted with the framework's wide rules, then WriteText.
    template <class... Args>
    int WriteFormat(LPCWSTR format, const Args&... args) {
        CString text;
        text.Format(format, args...);
        return WriteText(text);
    }
    // Formatted with the framework's narrow rules (%s narrow, %S wide, the
    // same size prefixes as the wide rules), then WriteTextA.
    int WriteFormatA(LPCSTR format, ...);

    // Writes pending bytes to the file.
    void Flush();
    // Flush, the file's Seek, ResetBuffer; the file's new position.
    ULONGLONG Seek(LONGLONG offset, UINT origin);
    // The logical position: where the next read or write of the stream is.
    ULONGLONG GetPosition();
    // Forgets read-ahead and pending bytes (pending bytes are dropped).
    void ResetBuffer();

    HxTextEncoding GetEncoding() const { return static_cast<HxTextEncoding>(m_encoding); }
    CFile* GetFile() const { return m_file; }

    // elementSize x count bytes in pieces of at most 64 MiB; the progress
    // sink, when given, hears the bytes so far and the total after each
    // piece. The bytes transferred; reading stops at a piece that delivers
    // nothing.
    static ULONGLONG ReadBlocks(CFile* file, void* buffer, ULONGLONG elementSize,
                                ULONGLONG count, HxProgress* progress = nullptr);
    static ULONGLONG WriteBlocks(CFile* file, const void* buffer, ULONGLONG elementSize,
                                 ULONGLONG count, HxProgress* progress = nullptr);

private:
    void ReadMark();
    bool FillBuffer();
    bool EnsureLineBuffer(int size);

    BYTE* m_buffer = nullptr;
    int m_readCount = 0;     // bytes the last read put into the buffer
    int m_pending = 0;       // bytes written into the buffer, not yet to the file
    int m_readPos = 0;       // next unread byte of the buffer
    int m_readChunk = kBufferSize;
    int m_writeLimit = kBufferSize;
    CFile* m_file = nullptr;
    char* m_lineBuffer = nullptr;
    int m_lineBufferSize = 0;
    int m_encoding = HXENC_NONE;
};
