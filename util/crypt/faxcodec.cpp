// Group 4 facsimile coding of 1-bit rows.

#include "util/crypt/faxcodec.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "platform/afxfile.h"
#include "util/sys/progress.h"

namespace {

struct Code {
    WORD value;
    BYTE length;
};

// Run-length code words: terminating codes for 0 to 63, make-up codes for
// 64 to 1,728, then the extended make-up codes for 1,792 to 2,560 that both
// colours share. Index i >= 64 stands for (i - 63) * 64 pixels.
constexpr int kTerminating = 64;
constexpr int kColourCodes = 64 + 27;
constexpr int kExtendedCodes = 13;
constexpr int kRunCodes = kColourCodes + kExtendedCodes;

using RunCodes = std::array<Code, kRunCodes>;

// A colour's own codes followed by the extended make-up codes.
constexpr RunCodes WithExtended(const Code (&own)[kColourCodes]) {
    constexpr Code extended[kExtendedCodes] = {
        // extended make-up 1792..2560
        {0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12},
        {0x16, 12}, {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12},
    };
    RunCodes all{};
    for (int i = 0; i < kColourCodes; ++i) all[i] = own[i];
    for (int i = 0; i < kExtendedCodes; ++i) all[kColourCodes + i] = extended[i];
    return all;
}

constexpr Code kWhiteOwnCodes[] = {
    // terminating 0..63
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
    // make-up 64..1728
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8}, {0x65, 8},
    {0x68, 8}, {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9}, {0xD4, 9}, {0xD5, 9},
    {0xD6, 9}, {0xD7, 9}, {0xD8, 9}, {0xD9, 9}, {0xDA, 9}, {0xDB, 9}, {0x98, 9}, {0x99, 9},
    {0x9A, 9}, {0x18, 6}, {0x9B, 9},
};
static_assert(std::size(kWhiteOwnCodes) == kColourCodes);

constexpr Code kBlackOwnCodes[] = {
    // terminating 0..63
    {0x37, 10}, {0x02, 3}, {0x03, 2}, {0x02, 2}, {0x03, 3}, {0x03, 4}, {0x02, 4}, {0x03, 5},
    {0x05, 6}, {0x04, 6}, {0x04, 7}, {0x05, 7}, {0x07, 7}, {0x04, 8}, {0x07, 8}, {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12},
    // make-up 64..1728
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12}, {0x6C, 13},
    {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13}, {0x73, 13}, {0x74, 13},
    {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13}, {0x54, 13}, {0x55, 13}, {0x5A, 13},
    {0x5B, 13}, {0x64, 13}, {0x65, 13},
};
static_assert(std::size(kBlackOwnCodes) == kColourCodes);

constexpr RunCodes kWhiteCodes = WithExtended(kWhiteOwnCodes);
constexpr RunCodes kBlackCodes = WithExtended(kBlackOwnCodes);

// Mode codes of the two-dimensional coding.
enum Mode { kPass = 0, kHorizontal, kV0, kVR1, kVR2, kVR3, kVL1, kVL2, kVL3, kModes };
constexpr Code kModeCodes[kModes] = {
    {0x1, 4}, {0x1, 3}, {0x1, 1}, {0x3, 3}, {0x03, 6}, {0x03, 7}, {0x2, 3}, {0x02, 6}, {0x02, 7},
};
constexpr int kModeOffset[kModes] = {0, 0, 0, 1, 2, 3, -1, -2, -3};

constexpr DWORD kEndOfBlock = 0x001001;   // two end-of-line codes
constexpr int kEndOfBlockBits = 24;
constexpr int kRunKeyBits = 13;
constexpr int kModeKeyBits = 7;
constexpr size_t kMinBuffer = 1048560;
constexpr int kMaxChanges = 16384;
constexpr int kMaxRun = 2560;

enum Colour { kWhite = 0, kBlack = 1 };

// A table from every key of `keyBits` bits to the index of the code that
// its top bits equal, -1 where none does.
std::vector<short> FaxBuildLookup(const Code* codes, int count, int keyBits) {
    std::vector<short> table(static_cast<size_t>(1) << keyBits, -1);
    for (int i = 0; i < count; ++i) {
        const int shift = keyBits - codes[i].length;
        const size_t first = static_cast<size_t>(codes[i].value) << shift;
        const size_t last = first + (static_cast<size_t>(1) << shift);
        for (size_t k = first; k < last; ++k) table[k] = static_cast<short>(i);
    }
    return table;
}

struct Lookups {
    std::vector<short> runs[2];
    std::vector<short> modes;
};

// Pixels of `colour` from `pos` on, whole bytes of 0x00 or 0xFF at a time.
int FaxCountRun(const BYTE* row, int pos, int width, int colour) {
    const BYTE whole = colour == kWhite ? 0xFF : 0x00;
    int p = pos;
    while (p < width) {
        if ((p & 7) == 0 && p + 8 <= width && row[p >> 3] == whole) {
            p += 8;
            continue;
        }
        const int bit = (row[p >> 3] >> (7 - (p & 7))) & 1;
        if ((bit ? kWhite : kBlack) != colour) break;
        ++p;
    }
    return p - pos;
}

// The changing elements of a row: columns where the colour changes,
// starting from white. At most `capacity` - 1 are kept (the rest of the row
// then continues in the last colour); the list is followed by the width
// three times so that lookups past its end find the width. Returns the count.
int FaxRowChanges(const BYTE* row, int width, int* list, int capacity) {
    int count = 0;
    int pos = 0;
    int colour = kWhite;
    while (pos < width && count < capacity - 1) {
        pos += FaxCountRun(row, pos, width, colour);
        if (pos >= width) break;
        list[count++] = pos;
        colour ^= 1;
    }
    list[count] = list[count + 1] = list[count + 2] = width;
    return count;
}

// The all-white line: no change at all.
void FaxInitLines(int* list, int width) { list[0] = list[1] = list[2] = width; }

// Sets the pixels [from, to) white, clipped at the width.
void FaxSetWhiteRun(BYTE* row, int from, int to, int width) {
    from = std::max(from, 0);
    to = std::min(to, width);
    for (int p = from; p < to; ++p) row[p >> 3] |= static_cast<BYTE>(0x80 >> (p & 7));
}

// First element of `list` above a0 whose index has the parity `colour` (a
// change to the other colour than a0's); returns its index. `start` is
// where the search begins and moves on with a0, which only grows within a row.
int FindB1(const int* list, int a0, int colour, int& start) {
    while (list[start] <= a0) ++start;  // the closing widths stop it: a0 < width
    return (start & 1) != colour ? start + 1 : start;
}

// The codec state of one operation.
class FaxCodec {
public:
    FaxCodec(CFile* file, int width, int height) : m_file(file), m_width(width), m_height(height) {
        m_rowBytes = static_cast<int>(FaxRowBytes(width, 1));
        m_size = std::max<size_t>(2 * static_cast<size_t>(m_rowBytes), kMinBuffer);
    }
    ~FaxCodec() { std::free(m_buffer); }
    FaxCodec(const FaxCodec&) = delete;
    FaxCodec& operator=(const FaxCodec&) = delete;

    int FaxEncodeRows(const BYTE* rows, bool bottomUp, HxProgress* progress);
    int FaxDecodeRows(BYTE* rows, HxProgress* progress);

private:
    bool AllocateLists();
    bool AllocateBuffer();
    bool Step(HxProgress* progress, DWORD mask, int row);

    void FaxPutBits(DWORD code, int length);
    void FaxPutRun(int run, int colour);
    void FaxEncodeRow(const int* ref, const int* cur);
    void FlushOutput();

    void FaxFillInput(bool force);
    bool NextByte(BYTE& byte);
    DWORD FaxPeekBits(int count);
    DWORD FaxGetBits(int count);
    int ReadRun(int colour);
    int FaxDecodeRow(BYTE* row, const int* ref, int* cur);
    void FaxSkipToNextPage(int* ref);

    // bits
    DWORD m_acc = 0;
    int m_bits = 0;
    BYTE* m_buffer = nullptr;
    size_t m_pos = 0;
    size_t m_refillLimit = 0;
    size_t m_end = 0;
    size_t m_size = 0;
    bool m_atEnd = false;
    // image
    CFile* m_file;
    int m_width;
    int m_height;
    int m_rowBytes;
    int m_capacity = 0;
    std::vector<int> m_ref;
    std::vector<int> m_cur;
    Lookups m_lookups;
};

bool FaxCodec::AllocateLists() {
    m_capacity = std::min(m_width + 1, kMaxChanges);
    try {
        m_ref.assign(static_cast<size_t>(m_capacity) + 3, 0);
        m_cur.assign(static_cast<size_t>(m_capacity) + 3, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    FaxInitLines(m_ref.data(), m_width);
    return true;
}

bool FaxCodec::AllocateBuffer() {
    m_buffer = static_cast<BYTE*>(std::malloc(m_size));
    return m_buffer != nullptr;
}

// TRUE when the sink asks to stop.
bool FaxCodec::Step(HxProgress* progress, DWORD mask, int row) {
    if (!progress || (static_cast<DWORD>(row) & mask) != 1) return false;
    return progress->SetProgress(static_cast<ULONGLONG>(row), static_cast<ULONGLONG>(m_height)) != 0;
}

// ---- writing -------------------------------------------------------------------------

void FaxCodec::FlushOutput() {
    if (m_pos > 0) m_file->Write(m_buffer, static_cast<UINT>(m_pos));
    m_pos = 0;
}

void FaxCodec::FaxPutBits(DWORD code, int length) {
    if (m_pos + 16 >= m_size) FlushOutput();
    m_acc |= (code & ((1u << length) - 1)) << (32 - m_bits - length);
    m_bits += length;
    while (m_bits >= 8) {
        m_buffer[m_pos++] = static_cast<BYTE>(m_acc >> 24);
        m_acc <<= 8;
        m_bits -= 8;
    }
}

void FaxCodec::FaxPutRun(int run, int colour) {
    const Code* codes = (colour == kWhite ? kWhiteCodes : kBlackCodes).data();
    while (run > kMaxRun) {
        const Code& c = codes[kTerminating + kMaxRun / 64 - 1];
        FaxPutBits(c.value, c.length);
        run -= kMaxRun;
    }
    if (run >= 64) {
        const Code& c = codes[kTerminating + run / 64 - 1];
        FaxPutBits(c.value, c.length);
        run %= 64;
    }
    FaxPutBits(codes[run].value, codes[run].length);
}

void FaxCodec::FaxEncodeRow(const int* ref, const int* cur) {
    int a0 = -1;
    int colour = kWhite;
    int ia = 0;  // index of a1 in the coding line
    int ir = 0;  // where the search for b1 starts
    while (a0 < m_width) {
        while (cur[ia] <= a0 && cur[ia] < m_width) ++ia;
        const int a1 = cur[ia];
        const int ib = FindB1(ref, a0, colour, ir);
        const int b1 = ref[ib];
        const int b2 = ref[ib + 1];
        if (b2 < a1) {
            FaxPutBits(kModeCodes[kPass].value, kModeCodes[kPass].length);
            a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
            static constexpr Mode kVertical[7] = {kVL3, kVL2, kVL1, kV0, kVR1, kVR2, kVR3};
            const Code& c = kModeCodes[kVertical[a1 - b1 + 3]];
            FaxPutBits(c.value, c.length);
            a0 = a1;
            colour ^= 1;
        } else {
            const int a2 = cur[ia + 1];
            FaxPutBits(kModeCodes[kHorizontal].value, kModeCodes[kHorizontal].length);
            FaxPutRun(a1 - std::max(a0, 0), colour);
            FaxPutRun(a2 - a1, colour ^ 1);
            a0 = a2;
        }
    }
}

int FaxCodec::FaxEncodeRows(const BYTE* rows, bool bottomUp, HxProgress* progress) {
    if (!AllocateLists()) return 0;
    if (!AllocateBuffer()) return -1;
    const DWORD mask = progress ? progress->GetStepMask(static_cast<ULONGLONG>(m_height), 0) : 0;
    for (int row = 0; row < m_height; ++row) {
        if (Step(progress, mask, row)) return 0;
        const int index = bottomUp ? m_height - 1 - row : row;
        const BYTE* bits = rows + static_cast<size_t>(index) * static_cast<size_t>(m_rowBytes);
        FaxRowChanges(bits, m_width, m_cur.data(), m_capacity);
        FaxEncodeRow(m_ref.data(), m_cur.data());
        m_ref.swap(m_cur);
    }
    FaxPutBits(kEndOfBlock, kEndOfBlockBits);
    FaxPutBits(0, 7);
    FlushOutput();
    return 1;
}

// ---- reading -------------------------------------------------------------------------

// Moves the unread rest to the front and fills the buffer from the file,
// when the position has passed the refill limit (or always, with `force`).
void FaxCodec::FaxFillInput(bool force) {
    if (m_atEnd || (!force && m_pos <= m_refillLimit)) return;
    const size_t rest = m_end - m_pos;
    if (rest > 0 && m_pos > 0) std::memmove(m_buffer, m_buffer + m_pos, rest);
    m_pos = 0;
    m_end = rest;
    while (m_end < m_size) {
        const UINT got = m_file->Read(m_buffer + m_end, static_cast<UINT>(m_size - m_end));
        if (got == 0) {
            m_atEnd = true;
            break;
        }
        m_end += got;
    }
    const size_t margin = 2 * static_cast<size_t>(m_rowBytes);
    m_refillLimit = m_end > margin ? m_end - margin : 0;
}

bool FaxCodec::NextByte(BYTE& byte) {
    if (m_pos >= m_end) FaxFillInput(true);
    if (m_pos >= m_end) return false;
    byte = m_buffer[m_pos++];
    return true;
}

DWORD FaxCodec::FaxPeekBits(int count) {
    BYTE byte;
    while (m_bits < 25 && NextByte(byte)) {
        m_acc |= static_cast<DWORD>(byte) << (24 - m_bits);
        m_bits += 8;
    }
    // Missing bits read as zeros; no bits at all (a shift by 32 would be
    // undefined) read as 0.
    return count > 0 ? m_acc >> (32 - count) : 0;
}

DWORD FaxCodec::FaxGetBits(int count) {
    const DWORD value = FaxPeekBits(count);
    m_acc <<= count;
    m_bits = std::max(m_bits - count, 0);
    return value;
}

// One run of make-up codes ended by a terminating code; -1 for a key that
// is no code of the colour, or a run longer than any row.
int FaxCodec::ReadRun(int colour) {
    const Code* codes = (colour == kWhite ? kWhiteCodes : kBlackCodes).data();
    int total = 0;
    for (;;) {
        const int index = m_lookups.runs[colour][FaxPeekBits(kRunKeyBits)];
        if (index < 0) return -1;
        FaxGetBits(codes[index].length);
        if (index < kTerminating) return total + index;
        total += (index - 63) * 64;
        if (total > m_width) return -1;
    }
}

// Decodes one row against `ref` into `row` and its changes into `cur`.
// Returns 0 when the row ended early (end of data, an end code, or an
// invalid code); the row is then left as far as it got.
int FaxCodec::FaxDecodeRow(BYTE* row, const int* ref, int* cur) {
    std::memset(row, 0, static_cast<size_t>(m_rowBytes));
    int count = 0;
    const auto record = [&](int change) {
        if (count < m_capacity - 1 && change < m_width) cur[count++] = change;
    };
    const auto finish = [&](int result) {
        cur[count] = cur[count + 1] = cur[count + 2] = m_width;
        return result;
    };
    int a0 = -1;
    int colour = kWhite;
    int ir = 0;
    while (a0 < m_width) {
        const DWORD key = FaxPeekBits(kModeKeyBits);
        if (key == 0) return finish(0);  // an end-of-line or end-of-block code
        const int mode = m_lookups.modes[key];
        if (mode < 0) return finish(0);
        FaxGetBits(kModeCodes[mode].length);
        const int start = std::max(a0, 0);
        if (mode == kHorizontal) {
            const int run1 = ReadRun(colour);
            const int run2 = run1 < 0 ? -1 : ReadRun(colour ^ 1);
            if (run2 < 0) return finish(0);
            const int a1 = std::min(start + run1, m_width);
            const int a2 = std::min(a1 + run2, m_width);
            if (colour == kWhite)
                FaxSetWhiteRun(row, start, a1, m_width);
            else
                FaxSetWhiteRun(row, a1, a2, m_width);
            record(a1);
            record(a2);
            a0 = a2;
            continue;
        }
        const int ib = FindB1(ref, a0, colour, ir);
        if (mode == kPass) {
            const int b2 = ref[ib + 1];
            if (colour == kWhite) FaxSetWhiteRun(row, start, b2, m_width);
            a0 = b2;
            continue;
        }
        const int a1 = ref[ib] + kModeOffset[mode];
        if (a1 <= a0 || a1 < 0 || a1 > m_width) return finish(0);  // no position this row can have
        if (colour == kWhite) FaxSetWhiteRun(row, start, a1, m_width);
        record(a1);
        a0 = a1;
        colour ^= 1;
    }
    return finish(1);
}

// Consumes an end-of-block code when one follows, moves to the next byte
// boundary, skips zero bytes and starts again from the all-white line.
void FaxCodec::FaxSkipToNextPage(int* ref) {
    if (FaxPeekBits(kEndOfBlockBits) == kEndOfBlock) FaxGetBits(kEndOfBlockBits);
    FaxGetBits(m_bits & 7);
    while (FaxPeekBits(8) == 0 && m_bits >= 8) FaxGetBits(8);
    FaxInitLines(ref, m_width);
}

int FaxCodec::FaxDecodeRows(BYTE* rows, HxProgress* progress) {
    if (!AllocateLists()) return 0;
    try {
        m_lookups.runs[kWhite] = FaxBuildLookup(kWhiteCodes.data(), kRunCodes, kRunKeyBits);
        m_lookups.runs[kBlack] = FaxBuildLookup(kBlackCodes.data(), kRunCodes, kRunKeyBits);
        m_lookups.modes = FaxBuildLookup(kModeCodes, kModes, kModeKeyBits);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (!AllocateBuffer()) return -1;
    m_end = m_pos = m_refillLimit = 0;
    const DWORD mask = progress ? progress->GetStepMask(static_cast<ULONGLONG>(m_height), 0) : 0;
    for (int row = 0; row < m_height; ++row) {
        if (Step(progress, mask, row)) return 0;
        FaxFillInput(false);
        FaxDecodeRow(rows + static_cast<size_t>(row) * static_cast<size_t>(m_rowBytes), m_ref.data(),
                     m_cur.data());
        m_ref.swap(m_cur);
    }
    FaxSkipToNextPage(m_ref.data());
    // Hand back what was read ahead, so that the file stands after the block.
    const LONGLONG unread = static_cast<LONGLONG>(m_end - m_pos) + m_bits / 8;
    if (unread > 0) m_file->Seek(-unread, CFile::current);
    return 1;
}

void SetCode(int* code, int value) {
    if (code) *code = value;
}

bool ValidImage(int width, int height) { return width > 0 && height > 0; }

const BYTE* DibRows(const BITMAPINFOHEADER* bitmap) {
    return reinterpret_cast<const BYTE*>(bitmap) + bitmap->biSize + 4 * static_cast<size_t>(bitmap->biClrUsed);
}

bool AcceptedDib(const BITMAPINFOHEADER* bitmap) {
    return bitmap && bitmap->biSize == sizeof(BITMAPINFOHEADER) && bitmap->biBitCount == 1 &&
           ValidImage(bitmap->biWidth, bitmap->biHeight) && bitmap->biClrUsed <= 256;
}

ULONGLONG Encode(const BYTE* rows, int width, int height, CFile* file, bool bottomUp, HxProgress* progress,
                 int* code) {
    if (!rows || !file || !ValidImage(width, height)) {
        SetCode(code, 0);
        return 0;
    }
    const ULONGLONG before = file->GetPosition();
    FaxCodec codec(file, width, height);
    const int result = codec.FaxEncodeRows(rows, bottomUp, progress);
    SetCode(code, result);
    if (result != 1) return 0;
    return file->GetPosition() - before;
}

}  // namespace

ULONGLONG FaxEncodeDibToFile(const BITMAPINFOHEADER* bitmap, CFile* file, int flags, int* code) {
    if (!AcceptedDib(bitmap)) {
        SetCode(code, 0);
        return 0;
    }
    return Encode(DibRows(bitmap), bitmap->biWidth, bitmap->biHeight, file, (flags & 1) != 0, nullptr, code);
}

ULONGLONG FaxWriteDibFile(const BITMAPINFOHEADER* bitmap, CFile* file, HxProgress* progress, int* code) {
    if (!AcceptedDib(bitmap) || !file) {
        SetCode(code, 0);
        return 0;
    }
    const ULONGLONG before = file->GetPosition();
    file->Write(bitmap, static_cast<UINT>(sizeof(BITMAPINFOHEADER) + 4 * bitmap->biClrUsed));
    if (!Encode(DibRows(bitmap), bitmap->biWidth, bitmap->biHeight, file, false, progress, code)) return 0;
    return file->GetPosition() - before;
}

ULONGLONG FaxEncodeBitsToFile(const BYTE* rows, int width, int height, CFile* file, HxProgress* progress,
                              int* code) {
    return Encode(rows, width, height, file, false, progress, code);
}

ULONGLONG FaxDecodeFileToBits(CFile* file, BYTE* rows, int width, int height, HxProgress* progress,
                              int* code) {
    if (!file || !rows || !ValidImage(width, height)) {
        SetCode(code, 0);
        return 0;
    }
    FaxCodec codec(file, width, height);
    const int result = codec.FaxDecodeRows(rows, progress);
    SetCode(code, result);
    return result == 1 ? static_cast<ULONGLONG>(FaxRowBytes(width, 1)) * static_cast<ULONGLONG>(height) : 0;
}

BITMAPINFOHEADER* FaxReadDibFile(CFile* file, BITMAPINFOHEADER** bitmap, HxProgress* progress, int* code) {
    if (bitmap) *bitmap = nullptr;
    if (!file || !bitmap) {
        SetCode(code, 0);
        return nullptr;
    }
    BITMAPINFOHEADER header;
    if (file->Read(&header, sizeof header) < sizeof header) {
        SetCode(code, -1);
        return nullptr;
    }
    if (header.biSize != sizeof header) {
        SetCode(code, -2);
        return nullptr;
    }
    if (header.biBitCount != 1 || !ValidImage(header.biWidth, header.biHeight) || header.biClrUsed > 256) {
        SetCode(code, 0);
        return nullptr;
    }
    const ULONGLONG total = sizeof header + 4ULL * header.biClrUsed +
                            static_cast<ULONGLONG>(FaxRowBytes(header.biWidth, header.biBitCount)) *
                                static_cast<ULONGLONG>(header.biHeight);
    BYTE* block = total <= 0x7FFFFFFFULL ? static_cast<BYTE*>(std::calloc(1, static_cast<size_t>(total))) : nullptr;
    if (!block) {
        SetCode(code, -3);
        return nullptr;
    }
    std::memcpy(block, &header, sizeof header);
    const UINT table = 4 * header.biClrUsed;
    if (table > 0 && file->Read(block + sizeof header, table) < table) {
        std::free(block);
        SetCode(code, 0);
        return nullptr;
    }
    BYTE* rows = block + sizeof header + table;
    if (!FaxDecodeFileToBits(file, rows, header.biWidth, header.biHeight, progress, code)) {
        std::free(block);
        return nullptr;
    }
    *bitmap = reinterpret_cast<BITMAPINFOHEADER*>(block);
    return *bitmap;
}
