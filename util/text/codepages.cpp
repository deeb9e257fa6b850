/*
 * Converts text between the conversion code page, UTF-16, UTF-8 and EUC, in memory and between
 * CFile streams. Conversions that involve the code page pass through UTF-16: MbToWc and WcToMb do
 * that step, and the string, buffer and font functions build on them, while UTF-8 is encoded and
 * decoded by hand. The page is shared state, taken from the console on first use unless it was set
 * before. Stream converters carry incomplete characters from one block to the next. The in-memory
 * conversions return lengths without the terminator and report failure as 0.
 */
#include "util/text/codepages.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "platform/afxfile.h"
#include "platform/codepage.h"
#include "platform/codepage_jisx0212.h"
#include "util/text/textutil.h"

namespace {

// Set once from the console code page; every thread would store the same
// value, so a relaxed atomic is all the guarding it needs. Stale once the
// console code page changes after the first conversion that found one (a
// program declares it before it converts); SetConversionCodePage replaces it.
std::atomic<UINT> g_conversionCodePage{0};

UINT ConversionCodePage() {
    UINT cp = g_conversionCodePage.load(std::memory_order_relaxed);
    if (cp == 0) {
        // GetConsoleCP gives 0 without a console. That 0 is returned, where it means CP_ACP to the
        // conversion calls, but it is not stored, so the next call asks again.
        cp = GetConsoleCP();
        if (cp != 0) g_conversionCodePage.store(cp, std::memory_order_relaxed);
    }
    return cp;
}

int NarrowLength(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

int WideLength(LPCWSTR s) {
    int n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

// A zeroed work buffer, or an empty one when memory runs out (the callers
// then report an empty result instead of throwing).
template <class T>
std::vector<T> WorkBuffer(std::size_t count) {
    try {
        return std::vector<T>(count, T(0));
    } catch (const std::bad_alloc&) {
        return {};
    } catch (const std::length_error&) {
        return {};
    }
}

bool IsContinuation(BYTE b) { return b >= 0x80 && b <= 0xBF; }

// Bytes at the end of `data` that begin a character the block does not
// complete, for the code page the conversion uses. Double-byte pages are
// walked from the start so that a trail byte is never taken for a lead byte.
int IncompleteTail(const BYTE* data, int len, UINT cp) {
    if (len <= 0) return 0;
    if (cp == CP_UTF8) {
        // Walks back over at most three bytes to the last lead byte and compares the length it
        // announces with the bytes present. A block ending in E3 81 finds E3 at back = 2, needs 3,
        // and returns 2; ending in E3 81 82 it finds E3 at back = 3 and returns 0.
        for (int back = 1; back <= 3 && back <= len; ++back) {
            BYTE b = data[len - back];
            if (IsContinuation(b)) continue;
            int need = (b >= 0xF0 && b <= 0xF7) ? 4 : (b >= 0xE0) ? 3 : (b >= 0xC0) ? 2 : 1;
            return need > back ? back : 0;
        }
        return 0;
    }
    int i = 0;
    while (i < len) {
        if (IsDBCSLeadByteEx(cp, data[i])) {
            // A lead byte in the last position is the only incomplete case: 93 FA 93 steps over
            // the first pair and returns 1. A single-byte page has no lead bytes, so the walk ends
            // with 0.
            if (i + 1 >= len) return 1;
            i += 2;
        } else {
            ++i;
        }
    }
    return 0;
}

// Replaces the two placeholder values with the real page number. IncompleteTail compares with
// CP_UTF8, and a system whose ANSI page is UTF-8 would not be recognised through CP_ACP.
UINT EffectivePage() {
    UINT cp = ConversionCodePage();
    if (cp == CP_ACP) return GetACP();
    if (cp == CP_OEMCP) return GetOEMCP();
    return cp;
}

// Narrow blocks with characters kept whole across block boundaries: `emit`
// gets each run of complete characters.
template <class Emit>
void StreamNarrowBlocks(CFile* src, Emit emit) {
    constexpr int kBlock = 8190;
    BYTE block[kBlock];
    int held = 0;
    UINT cp = EffectivePage();
    for (;;) {
        // New bytes go behind the ones held back. The tail is at most 3 bytes, so there is always
        // room to read and a return of 0 means the end of the source.
        UINT got = src->Read(block + held, static_cast<UINT>(kBlock - held));
        if (got == 0) break;
        int len = held + static_cast<int>(got);
        int tail = IncompleteTail(block, len, cp);
        if (len - tail > 0) emit(block, len - tail);
        // The tail moves to the front of the same buffer. This must follow emit, which still needs
        // the start of the block, and memmove allows the ranges to overlap.
        std::memmove(block, block + len - tail, static_cast<std::size_t>(tail));
        held = tail;
    }
    // The source ended inside a character. Its bytes are passed on as they are, and the conversion
    // decides what becomes of them.
    if (held > 0) emit(block, held);
}

}  // namespace

// ---- Conversion code page ----

UINT GetConversionCodePage() { return g_conversionCodePage.load(std::memory_order_relaxed); }

// Storing 0 makes the next conversion take the page from the console again.
void SetConversionCodePage(UINT codePage) { g_conversionCodePage.store(codePage, std::memory_order_relaxed); }

// ---- Core conversions ----

int MbToWc(LPCSTR src, int srcLen, LPWSTR dst, int dstSize) {
    if (srcLen < 0) srcLen = NarrowLength(src);
    if (dstSize == 0) dstSize = srcLen + 1;
    if (dst) {
        if (dstSize < 1) return 0;
        // Terminated before the early returns, so the caller finds an empty string when there is
        // no input or no room.
        dst[0] = 0;
    }
    if (!src || srcLen == 0) return 0;
    UINT cp = ConversionCodePage();
    if (!dst) return MultiByteToWideChar(cp, 0, src, srcLen, nullptr, 0);
    // Room 0 would turn the call into a size query.
    if (dstSize - 1 < 1) return 0;
    // One unit is kept back for the terminator. If the text does not fit, the call returns 0, and
    // the output is made empty instead of being cut short.
    int n = MultiByteToWideChar(cp, 0, src, srcLen, dst, dstSize - 1);
    if (n <= 0) {
        dst[0] = 0;
        return 0;
    }
    dst[n] = 0;
    return n;
}

int WcToMb(LPCWSTR src, int srcLen, LPSTR dst, int dstSize) {
    if (srcLen < 0) srcLen = WideLength(src);
    // The mirror of MbToWc, but a size of 0 here promises two bytes for each unit plus two.
    // Callers with less room, or with a page that needs more, have to pass the real size.
    if (dstSize == 0) dstSize = 2 * srcLen + 2;
    if (dst) {
        if (dstSize < 1) return 0;
        dst[0] = 0;
    }
    if (!src || srcLen == 0) return 0;
    UINT cp = ConversionCodePage();
    if (!dst) return WideCharToMultiByte(cp, 0, src, srcLen, nullptr, 0, nullptr, nullptr);
    if (dstSize - 1 < 1) return 0;
    int n = WideCharToMultiByte(cp, 0, src, srcLen, dst, dstSize - 1, nullptr, nullptr);
    if (n <= 0) {
        dst[0] = 0;
        return 0;
    }
    dst[n] = 0;
    return n;
}

// ---- Strings ----

// A size below 1 leaves no room at all: the buffer is left as it is.
LPSTR StringToAnsiBuf(LPCWSTR text, LPSTR buf, int bufSize) {
    if (!buf || bufSize < 1) return buf;
    buf[0] = 0;
    if (!text || !*text) return buf;
    WcToMb(text, WideLength(text), buf, bufSize);
    return buf;
}

CString AnsiToString(LPCSTR text) {
    CString result;
    if (!text || !*text) return result;
    // Length 0 makes MbToString measure the text itself.
    MbToString(text, 0, result);
    return result;
}

int MbToString(LPCSTR text, int len, CString& str) {
    if (len <= 0) len = NarrowLength(text);
    // More than the conversion needs, since no unit comes from less than one byte. The size is
    // above 0 even for null text, so MbToWc can always write its terminator.
    int size = 2 * len + 4;
    LPWSTR buf = str.GetBuffer(size);
    int n = MbToWc(text, len, buf, size);
    // GetBuffer and ReleaseBufferSetLength form a pair. Passing n sets the length explicitly, and
    // a failed conversion leaves an empty string.
    str.ReleaseBufferSetLength(n);
    return n;
}

LPWSTR AnsiToWideBuf(LPWSTR buf, LPCSTR text, int bufBytes) {
    // The size is given in bytes, while MbToWc counts units; an odd last byte is ignored. Less
    // than one whole unit leaves the buffer untouched.
    int chars = bufBytes / 2;
    if (!buf || chars < 1) return buf;
    buf[0] = 0;
    if (!text || !*text) return buf;
    MbToWc(text, NarrowLength(text), buf, chars);
    return buf;
}

LPWSTR CopyWideN(LPCWSTR src, LPWSTR dst, int size) {
    if (size < 1) size = WideLength(src) + 1;
    SetStringN(dst, src, size);
    return dst;
}

CString CopyString(LPCWSTR text) { return CString(text); }

// ---- Japanese encodings ----

WORD JisToSjis(int j1, int j2) {
    if (j1 < 0x21 || j1 > 0x7E || j2 < 0x21 || j2 > 0x7E) return 0;
    // Two JIS rows share one Shift_JIS lead byte: odd rows take the lower trail bytes and even
    // rows those from 0x9F. The step at 0x60 leaves out 0x7F: 0x5F becomes 0x7E and 0x60 becomes
    // 0x80. For 0x30 0x21 the trail is 0x9F and the lead 0x88, giving 0x889F.
    int second = (j1 & 1) ? (j2 < 0x60 ? j2 + 0x1F : j2 + 0x20) : j2 + 0x7E;
    int first = ((j1 - 0x21) >> 1) + 0x81;
    // Lead bytes jump from 0x9F to 0xE0, because the range between belongs to single-byte
    // characters. Row 0x5F would give 0xA0 and becomes 0xE0.
    if (first > 0x9F) first = ((j1 - 0x21) >> 1) + 0xC1;
    return static_cast<WORD>(first * 256 + second);
}

namespace {

// A JIS X 0212 code (supplementary kanji, not JIS X 0208) as Shift_JIS:
// the character's own code where code page 932 holds exactly it, else the
// page's default character "?". Returns the bytes written (1 or 2).
int JisX0212ToSjis(int j1, int j2, BYTE* dst) {
    const WCHAR wide = JisX0212ToUnicode(j1, j2);
    if (wide) {
        char sjis[2];
        BOOL usedDefault = FALSE;
        // WC_NO_BEST_FIT_CHARS stops the system from substituting a similar character, and
        // usedDefault reveals a replacement. Only an exact match is copied.
        const int n = WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, &wide, 1, sjis, sizeof sjis, nullptr,
                                          &usedDefault);
        if (n > 0 && !usedDefault) {
            std::memcpy(dst, sjis, static_cast<std::size_t>(n));
            return n;
        }
    }
    dst[0] = '?';
    return 1;
}

}  // namespace

// No input sequence yields more bytes than it occupies, so a dst of len bytes is enough. No
// terminator is written, and a sequence cut off at the end is dropped.
int EucToSjis(const BYTE* src, int len, BYTE* dst) {
    if (!src || !dst) return 0;
    int out = 0;
    auto put = [&](WORD sjis) {
        // JisToSjis returns 0 for a pair outside the table's range; such a pair produces no
        // output.
        if (!sjis) return;
        dst[out++] = static_cast<BYTE>(sjis >> 8);
        dst[out++] = static_cast<BYTE>(sjis & 0xFF);
    };
    for (int i = 0; i < len;) {
        BYTE b = src[i];
        // 0x8E announces a half-width katakana, whose second byte is already its Shift_JIS code.
        if (b == 0x8E) {
            if (i + 1 >= len) break;
            dst[out++] = src[i + 1];
            i += 2;
        } else if (b == 0x8F) {
            if (i + 2 >= len) break;
            const int j1 = src[i + 1] & 0x7F, j2 = src[i + 2] & 0x7F;
            if (j1 >= 0x21 && j1 <= 0x7E && j2 >= 0x21 && j2 <= 0x7E) out += JisX0212ToSjis(j1, j2, dst + out);
            i += 3;
        } else if (b < 0x80) {
            dst[out++] = b;
            ++i;
        } else {
            if (i + 1 >= len) break;
            // Clearing the high bits turns EUC into JIS: B0 A1 becomes 30 21 and then 88 9F.
            put(JisToSjis(b & 0x7F, src[i + 1] & 0x7F));
            i += 2;
        }
    }
    return out;
}

int EucToWide(LPCSTR src, int len, LPWSTR dst) {
    if (dst) dst[0] = 0;
    if (!src || len <= 0) return 0;
    std::vector<BYTE> work = WorkBuffer<BYTE>(static_cast<std::size_t>(len) + 256);
    if (work.empty()) return 0;
    int n = EucToSjis(reinterpret_cast<const BYTE*>(src), len, work.data());
    // Size 0 stands for n + 1 units, and n is at most len, so dst must have room for len + 1. The
    // Shift_JIS bytes are read in the conversion code page, which therefore has to be one for
    // Shift_JIS, such as 932.
    return MbToWc(reinterpret_cast<LPCSTR>(work.data()), n, dst, 0);
}

int EucToString(LPCSTR src, int len, CString& str) {
    if (len <= 0) len = NarrowLength(src);
    LPWSTR buf = str.GetBuffer(len + 1);
    int n = EucToWide(src, len, buf);
    str.ReleaseBufferSetLength(n);
    return n;
}

// ---- Own UTF-8 conversion ----

int WideToUtf8(LPCWSTR text, int units, LPSTR dst) {
    if (!dst) return 0;
    if (units < 0) units = WideLength(text);
    if (!text) units = 0;
    auto* out = reinterpret_cast<BYTE*>(dst);
    int o = 0;
    for (int i = 0; i < units; ++i) {
        unsigned u = text[i];
        if (u < 0x80) {
            out[o++] = static_cast<BYTE>(u);
        } else if (u < 0x800) {
            out[o++] = static_cast<BYTE>(0xC0 | (u >> 6));
            out[o++] = static_cast<BYTE>(0x80 | (u & 0x3F));
        } else if (u < 0xD800 || u > 0xDBFF) {
            out[o++] = static_cast<BYTE>(0xE0 | (u >> 12));
            out[o++] = static_cast<BYTE>(0x80 | ((u >> 6) & 0x3F));
            out[o++] = static_cast<BYTE>(0x80 | (u & 0x3F));
        } else {
            if (i + 1 >= units) break;  // a high surrogate at the end is dropped
            unsigned l = text[++i];
            // Joins the ten payload bits of each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600, written as F0 9F 98 80.
            unsigned c = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
            out[o++] = static_cast<BYTE>(0xF0 | ((c >> 18) & 0x07));
            out[o++] = static_cast<BYTE>(0x80 | ((c >> 12) & 0x3F));
            out[o++] = static_cast<BYTE>(0x80 | ((c >> 6) & 0x3F));
            out[o++] = static_cast<BYTE>(0x80 | (c & 0x3F));
        }
    }
    out[o] = 0;
    return o;
}

// Sequences of one to three bytes give one unit and those of four give two, so len + 1 units of
// room are enough. A sequence cut off at the end is dropped.
int Utf8ToWide(LPCSTR src, int len, LPWSTR dst) {
    if (!dst) return 0;
    if (len < 0) len = NarrowLength(src);
    if (!src) len = 0;
    const auto* in = reinterpret_cast<const BYTE*>(src);
    int o = 0;
    for (int i = 0; i < len;) {
        unsigned b = in[i];
        if (b < 0x80) {
            dst[o++] = static_cast<WCHAR>(b);
            i += 1;
        } else if ((b & 0xE0) == 0xC0) {
            if (i + 1 >= len) break;
            dst[o++] = static_cast<WCHAR>(((b & 0x3F) << 6) | (in[i + 1] & 0x3F));
            i += 2;
        } else if ((b & 0xF0) == 0xE0) {
            if (i + 2 >= len) break;
            // The mask removes the marker bits that the shift leaves above bit 15: E2 82 AC gives
            // 0x2000 | 0x80 | 0x2C = 0x20AC.
            dst[o++] = static_cast<WCHAR>(((b << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3Fu)) & 0xFFFF);
            i += 3;
        } else {
            if (i + 3 >= len) break;
            unsigned c = ((b & 7) << 18) | ((in[i + 1] & 0x3Fu) << 12) | ((in[i + 2] & 0x3Fu) << 6) |
                         (in[i + 3] & 0x3Fu);
            // Above 0xFFFF the value less 0x10000 is split into two halves of ten bits: 0x1F600
            // leaves 0xF600, which gives D83D and DE00.
            dst[o++] = static_cast<WCHAR>((0xD800 + ((c - 0x10000) >> 10)) & 0xFFFF);
            dst[o++] = static_cast<WCHAR>((0xDC00 + ((c - 0x10000) & 0x3FF)) & 0xFFFF);
            i += 4;
        }
    }
    dst[o] = 0;
    return o;
}

int Utf8ToMb(LPCSTR src, int len, LPSTR dst) {
    if (dst) dst[0] = 0;
    if (!src || len <= 0) return 0;
    std::vector<WCHAR> work = WorkBuffer<WCHAR>(static_cast<std::size_t>(len) + 256);
    if (work.empty()) return 0;
    int units = Utf8ToWide(src, len, work.data());
    // The room is the caller's 2 * len + 2 bytes, not 2 bytes a unit: in a
    // UTF-8 conversion code page one unit can take three bytes.
    return WcToMb(work.data(), units, dst, 2 * len + 2);
}

// The whole text must fit the work conversion: room for `len` characters
// and the terminator.
int MbToUtf8(LPCSTR src, int len, LPSTR dst) {
    if (dst) dst[0] = 0;
    if (!src || len <= 0) return 0;
    std::vector<WCHAR> work = WorkBuffer<WCHAR>(static_cast<std::size_t>(len) + 16);
    if (work.empty()) return 0;
    int units = MbToWc(src, len, work.data(), len + 1);
    // UTF-8 needs up to three bytes a unit, and there is at most one unit per input byte, so dst
    // must hold 3 * len + 1 bytes. A failed first step gives 0 units and an empty result.
    return WideToUtf8(work.data(), units, dst);
}

int Utf8ToString(LPCSTR src, int len, CString& str) {
    if (len <= 0) len = NarrowLength(src);
    // The decoder needs len + 1 units at most; the extra room also keeps the buffer usable when
    // len is 0.
    LPWSTR buf = str.GetBuffer(len + 256);
    int n = Utf8ToWide(src, len, buf);
    str.ReleaseBufferSetLength(n);
    return n;
}

// One complete two-byte or three-byte sequence is enough for TRUE; the rest of the text is not
// validated. Other bytes, including those from 0xF0 up, are stepped over one at a time, so F0 9F
// 98 80 alone gives FALSE.
BOOL HasUtf8Sequence(LPCSTR bytes, int len) {
    if (!bytes) return FALSE;
    const auto* b = reinterpret_cast<const BYTE*>(bytes);
    for (int i = 0; i < len;) {
        BYTE c = b[i];
        if (c >= 0xC0 && c <= 0xDF) {
            if (i + 1 < len && IsContinuation(b[i + 1])) return TRUE;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (i + 2 < len && IsContinuation(b[i + 1]) && IsContinuation(b[i + 2])) return TRUE;
            i += 3;
        } else {
            ++i;
        }
    }
    return FALSE;
}

// ---- Block and stream converters ----

// A surrogate pair or a byte that a block boundary cuts is carried into the
// next block, so no character is lost between blocks.
void ConvertStreamWideToUtf8(CFile* src, void*, CFile* dst) {
    if (!src || !dst) return;
    constexpr int kUnits = 4096;
    WCHAR block[kUnits];
    // Three bytes for each unit of a full block plus the terminator, the worst case of WideToUtf8.
    char out[3 * kUnits + 1];
    auto* bytes = reinterpret_cast<BYTE*>(block);
    int held = 0;  // bytes carried over from the last block
    for (;;) {
        UINT got = src->Read(bytes + held, static_cast<UINT>(sizeof(block) - held));
        if (got == 0) break;
        int len = held + static_cast<int>(got);
        int units = len / 2;
        // A high surrogate at the end waits for its partner. With an odd byte after it, at most 3
        // bytes are held, so the next read still has room.
        if (units > 0 && block[units - 1] >= 0xD800 && block[units - 1] <= 0xDBFF) --units;
        int n = WideToUtf8(block, units, out);
        if (n > 0) dst->Write(out, static_cast<UINT>(n));
        held = len - 2 * units;
        std::memmove(bytes, bytes + 2 * units, static_cast<std::size_t>(held));
    }
    // What is left at the end (a lone high surrogate, an odd byte) forms no
    // character.
}

void ConvertStreamMbToWide(CFile* src, void*, CFile* dst) {
    if (!src || !dst) return;
    // A block has at most 8190 bytes and gives at most that many units, so the terminator fits as
    // well.
    std::vector<WCHAR> wide(8191 + 1);
    StreamNarrowBlocks(src, [&](const BYTE* data, int len) {
        int n = MbToWc(reinterpret_cast<LPCSTR>(data), len, wide.data(), static_cast<int>(wide.size()));
        if (n > 0) dst->Write(wide.data(), static_cast<UINT>(n) * 2);
    });
}

void ConvertStreamMbToUtf8(CFile* src, void*, CFile* dst) {
    if (!src || !dst) return;
    // Sized for the worst case of MbToUtf8, three bytes for each byte of a full block plus the
    // terminator.
    std::vector<char> utf8(3 * 8190 + 1);
    StreamNarrowBlocks(src, [&](const BYTE* data, int len) {
        int n = MbToUtf8(reinterpret_cast<LPCSTR>(data), len, utf8.data());
        if (n > 0) dst->Write(utf8.data(), static_cast<UINT>(n));
    });
}

// Returns the bytes consumed from src, not those written, so a nonzero result does not prove that
// output was produced.
UINT ConvertBlockUtf8ToMb(CFile* src, UINT count, CFile* dst) {
    if (!src || !dst || count == 0) return 0;
    std::vector<char> in = WorkBuffer<char>(static_cast<std::size_t>(count) + 256);
    if (in.empty()) return 0;
    UINT got = src->Read(in.data(), count);
    if (got == 0) return 0;
    // Room for whatever the conversion can produce from `got` bytes.
    std::vector<char> out = WorkBuffer<char>(2 * static_cast<std::size_t>(got) + 256);
    if (out.empty()) return got;
    int n = Utf8ToMb(in.data(), static_cast<int>(got), out.data());
    if (n > 0) dst->Write(out.data(), static_cast<UINT>(n));
    return got;
}

// Returns the bytes written, unlike ConvertBlockUtf8ToMb. An odd last byte is read but not
// converted.
UINT ConvertBlockWideToMb(CFile* src, UINT count, CFile* dst) {
    if (!src || !dst || count < 2) return 0;
    std::vector<BYTE> in = WorkBuffer<BYTE>(static_cast<std::size_t>(count));
    if (in.empty()) return 0;
    UINT got = src->Read(in.data(), count);
    int units = static_cast<int>(got / 2);
    if (units == 0) return 0;
    std::vector<WCHAR> text(static_cast<std::size_t>(units));
    std::memcpy(text.data(), in.data(), static_cast<std::size_t>(units) * 2);
    UINT cp = ConversionCodePage();
    // Asks for the exact size first, so a page with three bytes a unit fits too. The second call
    // must use the same page and text for that size to hold.
    int need = WideCharToMultiByte(cp, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return 0;
    std::vector<char> out = WorkBuffer<char>(static_cast<std::size_t>(need) + 256);
    if (out.empty()) return 0;
    int n = WideCharToMultiByte(cp, 0, text.data(), units, out.data(), need, nullptr, nullptr);
    if (n <= 0) return 0;
    dst->Write(out.data(), static_cast<UINT>(n));
    return static_cast<UINT>(n);
}

// ---- Font records ----

namespace {
// LOGFONTA and LOGFONTW have the same layout up to the face name, so this many bytes can be copied
// between them unchanged.
constexpr std::size_t kFontHeader = offsetof(LOGFONTW, lfFaceName);
}

void CopyLogFont(const LOGFONTW* src, LOGFONTW* dst) {
    // A copy onto itself is skipped, because memcpy does not allow overlapping ranges.
    if (src && dst && src != dst) std::memcpy(dst, src, sizeof(LOGFONTW));
}

void CopyLogFont(const LOGFONTW& src, LOGFONTW& dst) { CopyLogFont(&src, &dst); }

void LogFontWToA(const LOGFONTW* src, LOGFONTA* dst) {
    if (!src || !dst) return;
    std::memcpy(dst, src, kFontHeader);
    // The scan is bounded because a face name that fills its field may have no terminator.
    int len = 0;
    while (len < LF_FACESIZE && src->lfFaceName[len]) ++len;
    // At most LF_FACESIZE - 1 bytes fit beside the terminator. A longer name comes out empty
    // instead of cut: 20 double-byte characters need 40 bytes and exceed the 31 available.
    WcToMb(src->lfFaceName, len, dst->lfFaceName, LF_FACESIZE);
}

void LogFontAToW(const LOGFONTA* src, LOGFONTW* dst) {
    if (!src || !dst) return;
    std::memcpy(dst, src, kFontHeader);
    int len = 0;
    while (len < LF_FACESIZE && src->lfFaceName[len]) ++len;
    MbToWc(src->lfFaceName, len, dst->lfFaceName, LF_FACESIZE);
}

BOOL ReadLogFont(CFile* file, LOGFONTW* font) {
    if (!file || !font) return FALSE;
    // The record is the raw structure, exactly as WriteLogFont stores it. After a short read the
    // result is FALSE, and font may already be partly overwritten.
    return file->Read(font, sizeof(LOGFONTW)) == sizeof(LOGFONTW) ? TRUE : FALSE;
}

void WriteLogFont(CFile* file, const LOGFONTW* font) {
    if (file && font) file->Write(font, sizeof(LOGFONTW));
}
