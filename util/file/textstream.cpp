// Text line stream over a framework file object.
#include "util/file/textstream.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/afxexcept.h"
#include "platform/afxfile.h"
#include "platform/codepage.h"
#include "platform/format.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "util/file/textfiles.h"
#include "util/sys/progress.h"

namespace {

// A failing read of the file reads as its end.
UINT ReadFromFile(CFile* file, void* buffer, UINT count) {
    if (!file || count == 0) return 0;
    try {
        return file->Read(buffer, count);
    } catch (const CException&) {
        return 0;
    }
}

// The bytes that can follow a lead byte in a double-byte character.
bool IsTrailByte(BYTE b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

bool IsCtrlZLine(const char* line, int length) {
    return length == 1 && static_cast<BYTE>(line[0]) == 0x1A;
}

}  // namespace

HxTextStream::HxTextStream(CFile* file) {
    m_buffer = static_cast<BYTE*>(std::malloc(kBufferSize));
    if (!m_buffer) AfxThrowMemoryException();
    if (file) Attach(file);
}

HxTextStream::~HxTextStream() {
    if (m_file) {
        // A destructor reports nothing: the caller who needs to know that
        // the last bytes arrived calls Flush or Detach first.
        try {
            Flush();
        } catch (const CException&) {
        }
        try {
            m_file->Close();
        } catch (const CException&) {
        }
        delete m_file;
        m_file = nullptr;
    }
    std::free(m_buffer);
    std::free(m_lineBuffer);
}

CFile* HxTextStream::Attach(CFile* file) {
    CFile* previous = m_file;
    m_file = file;
    if (file) {
        bool atStart = false;
        try {
            atStart = file->GetLength() > 0 && file->GetPosition() == 0;
        } catch (const CException&) {
            atStart = false;
        }
        if (atStart) ReadMark();
    }
    return previous;
}

void HxTextStream::ReadMark() {
    BYTE mark[3] = {0, 0, 0};
    bool recognised = false;
    if (ReadFromFile(m_file, mark, 2) == 2) {
        if (mark[0] == 0xFF && mark[1] == 0xFE) {
            m_encoding = HXENC_UTF16LE;
            recognised = true;
        } else if (mark[0] == 0xFE && mark[1] == 0xFF) {
            m_encoding = HXENC_UTF16BE;
            recognised = true;
        } else if (mark[0] == 0xEF && mark[1] == 0xBB) {
            if (ReadFromFile(m_file, mark + 2, 1) == 1 && mark[2] == 0xBF) {
                m_encoding = HXENC_UTF8;
                recognised = true;
            }
        }
    }
    // Without a mark the bytes read belong to the text.
    if (!recognised) {
        try {
            m_file->Seek(0, CFile::begin);
        } catch (const CException&) {
        }
    }
}

CFile* HxTextStream::Detach() {
    Flush();
    CFile* file = m_file;
    m_file = nullptr;
    return file;
}

bool HxTextStream::FillBuffer() {
    m_readPos = 0;
    m_readCount = static_cast<int>(ReadFromFile(m_file, m_buffer, static_cast<UINT>(m_readChunk)));
    return m_readCount > 0;
}

bool HxTextStream::EnsureLineBuffer(int size) {
    if (size <= m_lineBufferSize) return true;
    long long wanted = static_cast<long long>(size) + 2LL * m_lineBufferSize;
    if (wanted > INT_MAX) wanted = size;
    char* grown = static_cast<char*>(std::realloc(m_lineBuffer, static_cast<size_t>(wanted)));
    if (!grown) AfxThrowMemoryException();
    m_lineBuffer = grown;
    m_lineBufferSize = static_cast<int>(wanted);
    return true;
}

// ---- reading -------------------------------------------------------------------

int HxTextStream::ReadLineA(LPSTR buffer, int size) {
    if (!buffer || size - 1 < 1) return 0;
    const int limit = size - 2;
    int n = 0;
    bool escape = false;
    bool quote = false;

    // The file ran out: whatever was gathered is the last line, and a lone
    // Ctrl-Z is the end-of-file mark of old editors, not a line.
    auto endOfFile = [&]() -> int {
        buffer[n] = 0;
        if (IsCtrlZLine(buffer, n)) {
            buffer[0] = 0;
            return 0;
        }
        return n > 0 ? 1 : 0;
    };

    // A line longer than the buffer is cut there; the rest of the physical
    // line comes as the next line.
    auto cut = [&]() -> int {
        buffer[n] = 0;
        if (IsCtrlZLine(buffer, n)) {
            buffer[0] = 0;
            return 0;
        }
        return 1;
    };

    for (;;) {
        if (m_readPos >= m_readCount && !FillBuffer()) return endOfFile();
        BYTE b = m_buffer[m_readPos++];
        if (m_encoding == HXENC_UTF8 && b >= 0xC0 && n > 0) {
            // A UTF-8 character that would not fit whole is left for the
            // next line: cut apart, neither piece would convert back to it.
            const int units = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            if (n + units > limit) {
                --m_readPos;  // just taken from this buffer: no refill since
                return cut();
            }
        }
        buffer[n++] = static_cast<char>(b);
        if (m_encoding == HXENC_NONE && IsDBCSLeadByte(b) && n < size - 1) {
            // A lead byte takes the next byte along only when that byte can
            // be a trail byte: then a trail 5C or 22 is no backslash or
            // quote. Anything else (a line feed after the last byte of a
            // UTF-8 character, say) is read on its own, so every physical
            // line stays one line. (A buffer with room for one byte only
            // gets the lead byte alone: its trail and the terminator would
            // not both fit.)
            if (m_readPos >= m_readCount && !FillBuffer()) return endOfFile();
            if (IsTrailByte(m_buffer[m_readPos])) buffer[n++] = static_cast<char>(m_buffer[m_readPos++]);
            escape = false;
        } else if (b == '\\') {
            escape = !escape;
        } else if (b == '"') {
            if (!escape) quote = !quote;
            escape = false;
        } else if (b == '\n') {
            if (!quote) {
                --n;
                if (n > 0 && buffer[n - 1] == '\r') --n;
                buffer[n] = 0;
                return 1;
            }
            escape = false;
        } else {
            escape = false;
        }
        if (n >= limit) return cut();
    }
}

int HxTextStream::ReadLineW(LPWSTR buffer, int size) {
    if (!buffer || size < 1) return 0;
    if (size - 1 < 1) {
        buffer[0] = 0;
        return 0;
    }
    const int limit = size - 1;
    int n = 0;
    for (;;) {
        if (m_readCount - m_readPos < 2) {
            // Keep an odd byte left at the end of the buffer in front of the
            // next chunk; at the end of the file it is dropped.
            int left = m_readCount - m_readPos;
            if (left == 1) m_buffer[0] = m_buffer[m_readPos];
            m_readPos = 0;
            UINT got = ReadFromFile(m_file, m_buffer + left, static_cast<UINT>(m_readChunk - left));
            m_readCount = left + static_cast<int>(got);
            if (got == 0) {
                m_readCount = 0;
                buffer[n] = 0;
                if (n == 1 && buffer[0] == 0x1A) {
                    buffer[0] = 0;
                    return 0;
                }
                return n;
            }
            if (m_readCount < 2) continue;
        }
        BYTE lo = m_buffer[m_readPos];
        BYTE hi = m_buffer[m_readPos + 1];
        if (m_encoding == HXENC_UTF16BE) {
            m_buffer[m_readPos] = hi;
            m_buffer[m_readPos + 1] = lo;
            std::swap(lo, hi);
        }
        m_readPos += 2;
        WCHAR unit = static_cast<WCHAR>(lo | (hi << 8));
        if (unit == u'\n') {
            if (n > 0 && buffer[n - 1] == u'\r') --n;
            buffer[n] = 0;
            return n + 1;
        }
        buffer[n++] = unit;
        if (n >= limit) {
            buffer[n] = 0;
            return n;
        }
    }
}

int HxTextStream::ReadLine(LPWSTR buffer, int size) {
    if (size < 1) return 1;
    if (m_encoding == HXENC_UTF16LE || m_encoding == HXENC_UTF16BE) return ReadLineW(buffer, size);

    EnsureLineBuffer(size);
    if (!ReadLineA(m_lineBuffer, size)) {
        buffer[0] = 0;
        return 0;
    }
    if (m_encoding == HXENC_UTF8) {
        MultiByteToWideBuffer(m_lineBuffer, -1, buffer, size, static_cast<int>(CP_UTF8));
        return 1;
    }
    int length = static_cast<int>(std::strlen(m_lineBuffer));
    int written = 0;
    if (length > 0) {
        // Narrow files without a mark are in the OEM code page; bytes that
        // it rejects are taken as UTF-8.
        written = MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, m_lineBuffer, length, buffer, size - 1);
        if (written <= 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION)
            written = MultiByteToWideChar(CP_UTF8, 0, m_lineBuffer, length, buffer, size - 1);
        if (written < 0) written = 0;
    }
    buffer[written] = 0;
    return 1;
}

BOOL HxTextStream::ReadBytes(void* buffer, int count) {
    if (count <= 0) return TRUE;
    BYTE* out = static_cast<BYTE*>(buffer);
    int done = 0;
    while (done < count) {
        if (m_readPos >= m_readCount && !FillBuffer()) return FALSE;
        int take = std::min(count - done, m_readCount - m_readPos);
        std::memcpy(out + done, m_buffer + m_readPos, static_cast<size_t>(take));
        m_readPos += take;
        done += take;
    }
    return TRUE;
}

// ---- writing ---------------------------------------------------------------------

int HxTextStream::WriteBytes(const void* bytes, int count) {
    const BYTE* in = static_cast<const BYTE*>(bytes);
    while (count > 0) {
        int take = std::min(count, m_writeLimit - m_pending);
        std::memcpy(m_buffer + m_pending, in, static_cast<size_t>(take));
        m_pending += take;
        in += take;
        count -= take;
        if (m_pending >= m_writeLimit) Flush();
    }
    return 1;
}

int HxTextStream::WriteTextA(LPCSTR text) {
    if (!text) return 0;
    size_t length = std::strlen(text);
    if (length == 0) return 1;
    // Larger than one call can take: in pieces.
    while (length > static_cast<size_t>(INT_MAX)) {
        WriteBytes(text, INT_MAX);
        text += INT_MAX;
        length -= INT_MAX;
    }
    return WriteBytes(text, static_cast<int>(length));
}

int HxTextStream::WriteText(LPCWSTR text) {
    if (!text) return 0;
    size_t length = std::char_traits<char16_t>::length(text);
    if (length == 0) return 1;
    long long need = 5LL * static_cast<long long>(length) + 5;
    if (need > INT_MAX) AfxThrowMemoryException();
    EnsureLineBuffer(static_cast<int>(need));
    int codePage = m_encoding == HXENC_UTF8 ? static_cast<int>(CP_UTF8) : static_cast<int>(CP_OEMCP);
    WideToMultiByteBuffer(text, static_cast<int>(length), m_lineBuffer, m_lineBufferSize, codePage);
    return WriteTextA(m_lineBuffer);
}

namespace {

// The narrow formatting rules expressed in the wide formatter's terms: a
// string or character directive without a size prefix swaps its case (%s
// narrow becomes %S, %S wide becomes %s); everything else is the same.
std::u16string WideFormatOfNarrow(LPCSTR format) {
    std::string swapped;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            swapped += *p++;
            continue;
        }
        swapped += *p++;
        if (*p == '%') {
            swapped += *p++;
            continue;
        }
        while (*p && std::strchr("-+ #0123456789.*", *p)) swapped += *p++;
        std::string prefix;
        while (*p && std::strchr("hlwIzjt", *p)) {
            prefix += *p;
            if (*p == 'I' && (std::strncmp(p + 1, "64", 2) == 0 || std::strncmp(p + 1, "32", 2) == 0)) {
                prefix.append(p + 1, 2);
                p += 2;
            }
            ++p;
        }
        swapped += prefix;
        if (!*p) break;
        char c = *p++;
        if (prefix.empty()) {
            if (c == 's') c = 'S';
            else if (c == 'S') c = 's';
            else if (c == 'c') c = 'C';
            else if (c == 'C') c = 'c';
        }
        swapped += c;
    }
    return MultiByteToUtf16String(CP_ACP, swapped);
}

}  // namespace

int HxTextStream::WriteFormatA(LPCSTR format, ...) {
    if (!format) return 0;
    std::u16string wideFormat = WideFormatOfNarrow(format);
    va_list args;
    va_start(args, format);
    std::u16string text = FormatStringV(wideFormat.c_str(), args);
    va_end(args);
    if (text.empty()) return WriteTextA("");
    int bytes = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
    std::string narrow(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), bytes,
                            nullptr, nullptr);
    return WriteTextA(narrow.c_str());
}

void HxTextStream::Flush() {
    if (m_pending <= 0) return;
    int count = m_pending;
    // Whatever the file does with them, these bytes have been handed over:
    // a failing write reports itself and is not repeated by a later flush.
    m_pending = 0;
    if (m_file) m_file->Write(m_buffer, static_cast<UINT>(count));
}

ULONGLONG HxTextStream::Seek(LONGLONG offset, UINT origin) {
    Flush();
    ULONGLONG position = m_file ? m_file->Seek(offset, origin) : 0;
    ResetBuffer();
    return position;
}

ULONGLONG HxTextStream::GetPosition() {
    ULONGLONG position = m_file ? m_file->GetPosition() : 0;
    if (m_pending == 0) return position - static_cast<ULONGLONG>(m_readCount - m_readPos);
    return position + static_cast<ULONGLONG>(m_pending);
}

void HxTextStream::ResetBuffer() {
    m_readPos = 0;
    m_readCount = 0;
    m_pending = 0;
}

// ---- block transfers ----------------------------------------------------------------

ULONGLONG HxTextStream::ReadBlocks(CFile* file, void* buffer, ULONGLONG elementSize, ULONGLONG count,
                                   HxProgress* progress) {
    if (!file || elementSize == 0 || count == 0) return 0;
    if (count > ULLONG_MAX / elementSize) return 0;
    const ULONGLONG total = elementSize * count;
    BYTE* out = static_cast<BYTE*>(buffer);
    ULONGLONG done = 0;
    while (done < total) {
        UINT piece = static_cast<UINT>(std::min(total - done, kBlockPiece));
        UINT got = file->Read(out + done, piece);
        if (got == 0) break;
        done += got;
        if (progress) progress->SetProgress(done, total);
    }
    return done;
}

ULONGLONG HxTextStream::WriteBlocks(CFile* file, const void* buffer, ULONGLONG elementSize, ULONGLONG count,
                                    HxProgress* progress) {
    if (!file || elementSize == 0 || count == 0) return 0;
    if (count > ULLONG_MAX / elementSize) return 0;
    const ULONGLONG total = elementSize * count;
    const BYTE* in = static_cast<const BYTE*>(buffer);
    ULONGLONG done = 0;
    while (done < total) {
        UINT piece = static_cast<UINT>(std::min(total - done, kBlockPiece));
        file->Write(in + done, piece);
        done += piece;
        if (progress) progress->SetProgress(done, total);
    }
    return done;
}
