// Text-encoding conversions and tests between UTF-16 and narrow text.
// Whole text files and URL escaping are in textfiles_io.cpp.
#include "util/file/textfiles.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/codepage.h"
#include "util/file/textfiles_detail.h"

namespace {

// Converts text between UTF-16 and Windows code pages, tests whether narrow bytes look like UTF-8,
// and counts and cuts UTF-16 text by whole characters. The string converters measure with one
// call, allocate, then convert the same input with a second. The plain versions hand the whole
// text to the system at once and so accept at most INT_MAX units or bytes; the Ex string versions
// go through the chunked converters, which split it into pieces whose sizes fit an int. A negative
// code page makes the narrow-to-wide string converters guess one first, using the byte tests.
constexpr SIZE_T kWidePieceUnits = 0x10000000;     // 268,435,456 units
constexpr SIZE_T kNarrowPieceBytes = 0x10000000;   // 268,435,456 bytes
// The system calls take sizes as int, so the room offered per piece stays under INT_MAX, here
// 2,147,418,112 bytes. A full piece of 268,435,456 units needs at most 3 bytes a unit in UTF-8,
// which is 805,306,368, and so fits.
constexpr SIZE_T kNarrowPieceRoom = 0x7FFF0000;    // bytes one piece may fill
// In bytes this is 2,147,352,576, so even the byte size of the room stays below 2^31.
constexpr SIZE_T kWidePieceRoom = 0x3FFF0000;      // characters one piece may fill

SIZE_T WideLength(LPCWSTR text) {
    return std::char_traits<char16_t>::length(text);
}

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// The byte at `i`, or -1 past the length (so that a lead byte at the end
// counts as not followed by a continuation byte).
int ByteAt(const unsigned char* b, SIZE_T n, SIZE_T i) { return i < n ? b[i] : -1; }

bool ContinuationAt(const unsigned char* b, SIZE_T n, SIZE_T i) {
    int v = ByteAt(b, n, i);
    return v >= 0 && IsContinuation(static_cast<unsigned char>(v));
}

// The first telling byte decides. F0 to FD counts as UTF-8 without a look at what follows, E0 to
// EF needs two continuation bytes, and 80 to C1 where a character should start rules UTF-8 out. E2
// 82 AC gives true at its first byte; plain ASCII runs through and gives false.
bool Utf8Test(LPCSTR bytes, SIZE_T n) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    const UINT acp = GetACP();
    // The test of n comes first because n - 3 would wrap for shorter texts; the bound keeps b[i +
    // 2] inside the text.
    for (SIZE_T i = 0; n >= 3 && i <= n - 3; ++i) {
        unsigned char c = b[i];
        if (c >= 0xF0 && c <= 0xFD) return true;
        if (c >= 0x80 && c <= 0xC1) return false;
        if (c >= 0xE0 && c <= 0xEF && IsContinuation(b[i + 1]) && IsContinuation(b[i + 2]))
            return true;
        // Without this skip a trail byte from 80 to C1 would be taken for the start of a character
        // and end the test.
        if (IsDBCSLeadByteEx(acp, c)) ++i;  // the trail byte of a double-byte character
    }
    return false;
}

// Looks only at neighbouring bytes: one below 7F must not be followed by a continuation byte, and
// a lead byte from C0 to EF must be. 41 80 is an error at index 0, C3 A9 passes, and a text ending
// in C3 is an error.
bool Utf8ErrorTest(LPCSTR bytes, SIZE_T n) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    for (SIZE_T i = 0; i < n; ++i) {
        unsigned char c = b[i];
        if (c < 0x7F && ContinuationAt(b, n, i + 1)) return true;
        if (c >= 0xC0 && c <= 0xEF && !ContinuationAt(b, n, i + 1)) return true;
    }
    return false;
}

// Passes over ASCII until a byte decides. A text starting 41 00 has its zero at index 1 and gives
// 1; one starting 00 41 gives -1 at index 0. Six bytes or fewer give 0 unread.
int GuessEncoding(LPCSTR bytes, SIZE_T n) {
    if (!bytes || n <= 6) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    // Has no bound of its own and reads up to b[i + 5]. The loop below ends at n - 7, which keeps
    // that byte inside the text, so the last six bytes are not tried as lead bytes.
    auto followed = [&](SIZE_T i, int count) {
        for (int k = 1; k <= count; ++k)
            if (!IsContinuation(b[i + k])) return false;
        return true;
    };
    for (SIZE_T i = 0; i <= n - 7; ++i) {
        unsigned char c = b[i];
        if (c == 0) return (i & 1) ? 1 : -1;
        if (c < 0x80) continue;
        if (c >= 0xF0 && c <= 0xF7 && followed(i, 3)) return 2;
        if (c >= 0xF8 && c <= 0xFB && followed(i, 4)) return 2;
        if (c >= 0xF0 && c <= 0xFD && followed(i, 5)) return 2;
        // What arrives here is a continuation byte without an accepted lead, or C0 or C1, which
        // valid UTF-8 never uses.
        if (c <= 0xC1) return 0;
        if (c >= 0xE0 && c <= 0xEF && followed(i, 2)) return 2;
    }
    return 0;
}

// The code page that a guessing conversion uses for `text`.
int GuessCodePage(LPCSTR text, bool chunked) {
    SIZE_T n = std::strlen(text);
    int guess = chunked ? GuessTextEncodingEx(text, n) : GuessTextEncoding(text, -1);
    if (guess == 2) return static_cast<int>(CP_UTF8);
    // A guess of 0 also covers plain ASCII and texts of up to six bytes, so these are converted as
    // OEM text.
    if (guess == 0) return static_cast<int>(CP_OEMCP);
    bool utf8 = chunked ? (IsUtf8TextEx(text, 0) || !HasUtf8ErrorEx(text, 0))
                        : (IsUtf8Text(text, -1) || !HasUtf8Error(text, -1));
    return static_cast<int>(utf8 ? CP_UTF8 : CP_OEMCP);
}

// A unit count of one character starting at `text[i]`: a surrogate unit
// takes the unit after it unless that is the terminator.
SIZE_T CharUnits(LPCWSTR text, SIZE_T i) {
    // Reading text[i + 1] requires that text[i] is not the terminator; the callers check that
    // first.
    return (IsSurrogate(text[i]) && text[i + 1] != 0) ? 2 : 1;
}

}  // namespace

using namespace textfiles_detail;

// ---- buffer conversions --------------------------------------------------------------

int MultiByteToWideBuffer(LPCSTR text, int length, LPWSTR dest, int size, int codePage) {
    if (!text || !dest || size <= 0) return 0;
    if (length <= 0) {
        SIZE_T whole = std::strlen(text);
        if (whole > INT_MAX) {
            dest[0] = 0;
            return 0;
        }
        length = static_cast<int>(whole);
    }
    int written = 0;
    // A room of 0 would turn the call into a size query.
    if (size > 1 && length > 0)
        written = MultiByteToWideChar(static_cast<UINT>(codePage), 0, text, length, dest, size - 1);
    // The conversion is all or nothing: the system call returns 0 when the text does not fit, and
    // the terminator then goes to dest[0]. "abc" with size 4 has a room of 3 and returns 3; with
    // size 3 it leaves an empty string and returns 0.
    if (written < 0) written = 0;
    dest[written] = 0;
    return written;
}

int OemToWideBuffer(LPCSTR text, int length, LPWSTR dest, int size) {
    return MultiByteToWideBuffer(text, length, dest, size, static_cast<int>(CP_OEMCP));
}

// Works like MultiByteToWideBuffer, but one character may need several places in dest: U+20AC
// takes 3 bytes in UTF-8 and so a size of 4.
int WideToMultiByteBuffer(LPCWSTR text, int length, LPSTR dest, int size, int codePage) {
    if (!text || !dest || size <= 0) return 0;
    if (length <= 0) {
        SIZE_T whole = WideLength(text);
        if (whole > INT_MAX) {
            dest[0] = 0;
            return 0;
        }
        length = static_cast<int>(whole);
    }
    int written = 0;
    // UTF-8 requires the two null pointers. In other code pages they select the system's default
    // replacement for characters the code page lacks, and the caller is not told of it.
    if (size > 1 && length > 0)
        written = WideCharToMultiByte(static_cast<UINT>(codePage), 0, text, length, dest, size - 1,
                                      nullptr, nullptr);
    if (written < 0) written = 0;
    dest[written] = 0;
    return written;
}

int WideToOemBuffer(LPCWSTR text, int length, LPSTR dest, int size) {
    return WideToMultiByteBuffer(text, length, dest, size, static_cast<int>(CP_OEMCP));
}

// ---- string conversions ----------------------------------------------------------------

std::string textfiles_detail::WideUnitsToMultiByte(const char16_t* text, SIZE_T length, int codePage) {
    // The system call fails for a length of 0, and one above INT_MAX would not survive the cast to
    // int; WideUnitsToMultiByteEx takes such texts.
    if (!text || length == 0 || length > INT_MAX) return {};
    const UINT cp = static_cast<UINT>(codePage);
    const int n = static_cast<int>(length);
    // A null destination with size 0 asks for the byte count. The explicit length converts zeros
    // inside the text too and keeps a terminator out of the count.
    int needed = WideCharToMultiByte(cp, 0, text, n, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<SIZE_T>(needed), '\0');
    int written = WideCharToMultiByte(cp, 0, text, n, out.data(), needed, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<SIZE_T>(written) : 0);
    return out;
}

std::string WideToMultiByteString(LPCWSTR text, int codePage) {
    if (!text) return {};
    return WideUnitsToMultiByte(text, WideLength(text), codePage);
}

std::string WideToOemString(LPCWSTR text) {
    return WideToMultiByteString(text, static_cast<int>(CP_OEMCP));
}

std::u16string MultiByteToWideString(LPCSTR text, int codePage) {
    if (!text || !*text) return {};
    SIZE_T length = std::strlen(text);
    if (length > INT_MAX) return {};
    // Settled before the two calls below, since measuring and converting must use the same code
    // page.
    if (codePage < 0) codePage = GuessCodePage(text, false);
    const UINT cp = static_cast<UINT>(codePage);
    const int n = static_cast<int>(length);
    int needed = MultiByteToWideChar(cp, 0, text, n, nullptr, 0);
    if (needed <= 0) return {};
    std::u16string out(static_cast<SIZE_T>(needed), u'\0');
    int written = MultiByteToWideChar(cp, 0, text, n, out.data(), needed);
    out.resize(written > 0 ? static_cast<SIZE_T>(written) : 0);
    return out;
}

std::u16string OemToWideString(LPCSTR text) {
    return MultiByteToWideString(text, static_cast<int>(CP_OEMCP));
}

// ---- tests on narrow text -------------------------------------------------------------------

BOOL IsUtf8Text(LPCSTR bytes, int length) {
    if (!bytes) return FALSE;
    // Only a negative length means the whole text here; 0 tests no bytes and gives FALSE, unlike
    // in IsUtf8TextEx.
    SIZE_T n = length < 0 ? std::strlen(bytes) : static_cast<SIZE_T>(length);
    return Utf8Test(bytes, n) ? TRUE : FALSE;
}

BOOL HasUtf8Error(LPCSTR bytes, int length) {
    if (!bytes) return FALSE;
    SIZE_T n = length < 0 ? std::strlen(bytes) : static_cast<SIZE_T>(length);
    return Utf8ErrorTest(bytes, n) ? TRUE : FALSE;
}

int GuessTextEncoding(LPCSTR bytes, int length) {
    if (!bytes) return 0;
    SIZE_T n = length < 0 ? std::strlen(bytes) : static_cast<SIZE_T>(length);
    return GuessEncoding(bytes, n);
}

BOOL IsUtf8TextEx(LPCSTR bytes, SIZE_T length) {
    if (!bytes) return FALSE;
    return Utf8Test(bytes, length == 0 ? std::strlen(bytes) : length) ? TRUE : FALSE;
}

BOOL HasUtf8ErrorEx(LPCSTR bytes, SIZE_T length) {
    if (!bytes) return FALSE;
    return Utf8ErrorTest(bytes, length == 0 ? std::strlen(bytes) : length) ? TRUE : FALSE;
}

int GuessTextEncodingEx(LPCSTR bytes, SIZE_T length) { return GuessEncoding(bytes, length); }

// ---- UTF-16 units and characters ---------------------------------------------------------------

BOOL IsHighSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
BOOL IsLowSurrogate(WCHAR unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
BOOL IsSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
BOOL IsHighSurrogateEx(WCHAR unit) { return IsHighSurrogate(unit); }
BOOL IsLowSurrogateEx(WCHAR unit) { return IsLowSurrogate(unit); }
BOOL IsSurrogateEx(WCHAR unit) { return IsSurrogate(unit); }

SIZE_T CountCharactersEx(LPCWSTR text) {
    if (!text) return 0;
    SIZE_T count = 0;
    // Each step covers one or two units, so 0041 D83D DE00 counts as 2 characters.
    for (SIZE_T i = 0; text[i]; i += CharUnits(text, i)) ++count;
    return count;
}

int CountCharacters(LPCWSTR text) {
    // The clamp keeps a count above INT_MAX from being changed by the cast.
    return static_cast<int>(std::min<SIZE_T>(CountCharactersEx(text), INT_MAX));
}

namespace {

// Skips `first` characters, then copies characters until the text ends or
// `count` were copied; one at least when any remain.
template <class Count>
std::u16string MidChars(LPCWSTR text, INT_PTR first, Count count) {
    if (!text) return {};
    SIZE_T i = 0;
    // A negative `first` skips nothing; running out of text while skipping gives an empty string.
    for (INT_PTR skipped = 0; skipped < first; ++skipped) {
        if (!text[i]) return {};
        i += CharUnits(text, i);
    }
    std::u16string out;
    Count copied = 0;
    while (text[i]) {
        SIZE_T units = CharUnits(text, i);
        out.append(text + i, units);
        i += units;
        ++copied;
        // Tested after the copy, so a count of 0 or less still takes one character. A count of 2
        // on 0041 D83D DE00 0042 copies three units and leaves 0042.
        if (!(copied < count)) break;
    }
    return out;
}

}  // namespace

std::u16string MidCharacters(LPCWSTR text, int first, int count) {
    return MidChars<int>(text, std::max(first, 0), count);
}

std::u16string MidCharactersEx(LPCWSTR text, INT_PTR first, SIZE_T count) {
    return MidChars<SIZE_T>(text, first, count);
}

// ---- chunked conversions ----------------------------------------------------------------------------

SIZE_T textfiles_detail::WideToMultiByteChunkedPieces(LPCWSTR text, SIZE_T length, LPSTR dest, SIZE_T size,
                                    int codePage, SIZE_T pieceUnits) {
    // Without a destination this only adds up sizes. The pieces depend on the text and
    // `pieceUnits` alone, so measuring and converting split the text alike. The total leaves out
    // the terminator: "abc" measures 3 in UTF-8 and needs a size of 4.
    if (!text) return 0;
    if (length == 0) length = WideLength(text);
    if (size == 0) dest = nullptr;
    const UINT cp = static_cast<UINT>(codePage);
    SIZE_T pos = 0, total = 0;
    while (pos < length) {
        // With `pieceUnits` 4, the six units a b c D83D DE00 d split into 3 and 3, as the fourth
        // is a high surrogate. A piece of 1 is not shortened, because a piece of 0 would not
        // advance.
        SIZE_T piece = std::min(length - pos, pieceUnits);
        // Never part a high surrogate from the unit after it.
        if (pos + piece < length && piece > 1 && IsHighSurrogate(text[pos + piece - 1])) --piece;
        int n;
        if (dest) {
            // One byte is held back for the terminator. As n does not exceed room, total stays at
            // or below size - 1 and the subtraction cannot wrap.
            SIZE_T room = std::min(size - total, kNarrowPieceRoom) - 1;
            // With a room of 0 the call would return a size and store nothing, yet total would
            // count it.
            if (room == 0) break;
            n = WideCharToMultiByte(cp, 0, text + pos, static_cast<int>(piece), dest + total,
                                    static_cast<int>(room), nullptr, nullptr);
        } else {
            n = WideCharToMultiByte(cp, 0, text + pos, static_cast<int>(piece), nullptr, 0,
                                    nullptr, nullptr);
        }
        // A piece that fails or does not fit ends the loop; total then counts only the pieces
        // before it.
        if (n <= 0) break;
        total += static_cast<SIZE_T>(n);
        pos += piece;
    }
    if (dest) dest[total] = 0;
    return total;
}

SIZE_T textfiles_detail::MultiByteToWideChunkedPieces(LPCSTR text, SIZE_T length, LPWSTR dest, SIZE_T size,
                                    int codePage, SIZE_T pieceBytes) {
    if (!text) return 0;
    if (length == 0) length = std::strlen(text);
    if (size == 0) dest = nullptr;
    const auto* b = reinterpret_cast<const unsigned char*>(text);
    const UINT cp = static_cast<UINT>(codePage);
    SIZE_T pos = 0, total = 0;
    while (pos < length) {
        SIZE_T piece = std::min(length - pos, pieceBytes);
        if (pos + piece < length) {
            // End the piece before a multi-byte sequence that it would cut,
            // counting sequence lengths as UTF-8 does.
            SIZE_T whole = 0;
            // With `pieceBytes` 4 and the text 61 62 E2 82 AC, two single bytes are taken, then 2
            // + 3 exceeds 4. The piece becomes 2 and E2 starts the next one.
            while (whole < piece) {
                unsigned char c = b[pos + whole];
                SIZE_T len = c < 0x80 ? 1 : c <= 0xBF ? 4 : c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
                if (whole + len > piece) break;
                whole += len;
            }
            // If even the first sequence is longer than the piece, the cut stays where it was, so
            // that the loop still advances.
            if (whole > 0) piece = whole;
        }
        int n;
        if (dest) {
            // Counted in characters, again with one held back for the terminator.
            SIZE_T room = std::min(size - total, kWidePieceRoom) - 1;
            if (room == 0) break;
            n = MultiByteToWideChar(cp, 0, text + pos, static_cast<int>(piece), dest + total,
                                    static_cast<int>(room));
        } else {
            n = MultiByteToWideChar(cp, 0, text + pos, static_cast<int>(piece), nullptr, 0);
        }
        if (n <= 0) break;
        total += static_cast<SIZE_T>(n);
        pos += piece;
    }
    if (dest) dest[total] = 0;
    return total;
}

SIZE_T WideToMultiByteChunked(LPCWSTR text, SIZE_T length, LPSTR dest, SIZE_T size, int codePage) {
    return WideToMultiByteChunkedPieces(text, length, dest, size, codePage, kWidePieceUnits);
}

SIZE_T WideToOemChunked(LPCWSTR text, SIZE_T length, LPSTR dest, SIZE_T size) {
    return WideToMultiByteChunked(text, length, dest, size, static_cast<int>(CP_OEMCP));
}

SIZE_T MultiByteToWideChunked(LPCSTR text, SIZE_T length, LPWSTR dest, SIZE_T size, int codePage) {
    return MultiByteToWideChunkedPieces(text, length, dest, size, codePage, kNarrowPieceBytes);
}

SIZE_T OemToWideChunked(LPCSTR text, SIZE_T length, LPWSTR dest, SIZE_T size) {
    return MultiByteToWideChunked(text, length, dest, size, static_cast<int>(CP_OEMCP));
}

std::string textfiles_detail::WideUnitsToMultiByteEx(const char16_t* text, SIZE_T length, int codePage) {
    // A length of 0 must not reach the chunked converter, which would take it for the whole text
    // and search for a terminator.
    if (!text || length == 0) return {};
    SIZE_T needed = WideToMultiByteChunked(text, length, nullptr, 0, codePage);
    if (needed == 0) return {};
    // The converter holds back one byte of the size for the terminator, so exactly `needed` bytes
    // would be too few. The resize below drops the surplus.
    std::string out(needed + 256, '\0');
    SIZE_T written = WideToMultiByteChunked(text, length, out.data(), out.size(), codePage);
    out.resize(written);
    return out;
}

std::string WideToMultiByteStringEx(LPCWSTR text, int codePage) {
    if (!text) return {};
    return WideUnitsToMultiByteEx(text, WideLength(text), codePage);
}

std::string WideToOemStringEx(LPCWSTR text) {
    return WideToMultiByteStringEx(text, static_cast<int>(CP_OEMCP));
}

std::u16string MultiByteToWideStringEx(LPCSTR text, int codePage) {
    if (!text || !*text) return {};
    if (codePage < 0) codePage = GuessCodePage(text, true);
    // Length 0 stands for the whole text up to its terminator, in both calls.
    SIZE_T needed = MultiByteToWideChunked(text, 0, nullptr, 0, codePage);
    if (needed == 0) return {};
    std::u16string out(needed + 256, u'\0');
    SIZE_T written = MultiByteToWideChunked(text, 0, out.data(), out.size(), codePage);
    out.resize(written);
    return out;
}

std::u16string OemToWideStringEx(LPCSTR text) {
    return MultiByteToWideStringEx(text, static_cast<int>(CP_OEMCP));
}
