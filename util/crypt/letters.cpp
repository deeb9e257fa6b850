// The letter form of bytes and the codec that compresses and enciphers in
// front of it.

#include "util/crypt/letters.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/afxexcept.h"
#include "platform/afxfile.h"
#include "util/crypt/compress.h"
#include "util/crypt/streamcipher.h"
#include "util/text/codepages.h"

namespace {

// Writes two letters per byte, high half first, each 'A' plus a value of 0 to 15: 0x4F becomes
// "EP". With a null out it only counts, so callers run it twice with the same arguments to size
// the buffer. The result includes the terminator: 3 bytes at width 4 give 4 letters, a line break,
// 2 letters, a line break and the zero, 11 in total. Null bytes give an empty text and 1.
template <typename Char>
int EncodeAny(const BYTE* bytes, int length, Char* out, int width) {
    int pos = 0;
    int col = 0;
    for (int i = 0; bytes && i < length; ++i) {
        if (out) {
            out[pos] = static_cast<Char>('A' + (bytes[i] >> 4));
            out[pos + 1] = static_cast<Char>('A' + (bytes[i] & 0x0F));
        }
        pos += 2;
        col += 2;
        // Tested after a whole pair, so a byte is not split across lines; a width of 5 gives lines
        // of 6 letters.
        if (width > 0 && col >= width) {
            if (out) {
                out[pos] = '\r';
                out[pos + 1] = '\n';
            }
            pos += 2;
            col = 0;
        }
    }
    // Closes a last line that is not full. A full one has already got its break and set col to 0,
    // so no empty line follows.
    if (col > 0 && width > 0) {
        if (out) {
            out[pos] = '\r';
            out[pos + 1] = '\n';
        }
        pos += 2;
    }
    if (out) out[pos] = 0;
    return pos + 1;
}

// Joins pairs of letters from 'A' to 'P' into bytes and skips other characters, which is how line
// breaks drop out, even between the two halves of a byte. A single letter left at the end is
// dropped. With a null out it only counts.
template <typename Char>
int DecodeAny(const Char* text, BYTE* out) {
    if (!text) return 0;
    int count = 0;
    int pending = -1;
    for (; *text; ++text) {
        // A negative char turns into a very large unsigned value here and so fails the range test
        // below.
        const unsigned c = static_cast<unsigned>(*text);
        if (c < 'A' || c > 'P') continue;
        if (pending < 0) {
            pending = static_cast<int>(c - 'A');
            continue;
        }
        if (out) out[count] = static_cast<BYTE>((pending << 4) | (c - 'A'));
        ++count;
        pending = -1;
    }
    return count;
}

template <typename Char>
int Length(const Char* text) {
    int n = 0;
    while (text[n]) ++n;
    return n;
}

// Runs a compression routine from a memory file laid over `bytes` into a
// growing memory file and hands out the result's block (free()) and length.
// Whatever the routine wrote is kept, even when it failed.
BYTE* Transform(int (*routine)(CFile*, CFile*, HxProgress*), const BYTE* bytes, int length,
                int* outLength) {
    *outLength = 0;
    try {
        CMemFile source(const_cast<BYTE*>(bytes), static_cast<UINT>(length), 0);
        CMemFile destination(1024);
        routine(&destination, &source, nullptr);
        // Read before Detach, which takes the block away from the file and leaves it empty.
        const ULONGLONG produced = destination.GetLength();
        BYTE* block = destination.Detach();
        // An empty result may have no block. One zero byte stands in for it, with the length still
        // 0, so that null can mean that memory ran out.
        if (!block) block = static_cast<BYTE*>(std::calloc(1, 1));
        if (block) *outLength = static_cast<int>(produced);
        return block;
    } catch (const CMemoryException&) {
        return nullptr;
    }
}

}  // namespace

// ---- free routines ---------------------------------------------------------------

int EncodeLettersA(const BYTE* bytes, int length, LPSTR out, int width) {
    return EncodeAny(bytes, length, out, width);
}

int EncodeLettersW(const BYTE* bytes, int length, LPWSTR out, int width) {
    return EncodeAny(bytes, length, out, width);
}

// Measures, then fills the string's own buffer. Both calls must get the same width, or the count
// would not fit the text. The returned count includes the terminator.
int EncodeLetters(const BYTE* bytes, int length, CString& text, int width) {
    const int count = EncodeLettersW(bytes, length, nullptr, width);
    LPWSTR buffer = text.GetBuffer(count + 16);
    EncodeLettersW(bytes, length, buffer, width);
    // -1 makes the string find its length from the terminator; the letter form contains no other
    // zero.
    text.ReleaseBuffer(-1);
    return count;
}

int EncodeLetters(const BYTE* bytes, int length, LPWSTR out, int width) {
    return EncodeLettersW(bytes, length, out, width);
}

int DecodeLettersA(LPCSTR text, BYTE* out) { return DecodeAny(text, out); }

int DecodeLettersW(LPCWSTR text, BYTE* out) { return DecodeAny(text, out); }

int DecodeLetters(LPCWSTR text, BYTE* out) { return DecodeLettersW(text, out); }

// Enciphers the UTF-16LE bytes of the text and returns them as letters on one line, 4 letters for
// each 16-bit unit. The result is empty for a null text or key, when memory runs out or when
// nothing was enciphered.
CString EncipherToLetters(LPCWSTR text, LPCSTR key) {
    CString result;
    if (!text || !key) return result;
    const int length = Length(text);
    WCHAR* block = static_cast<WCHAR*>(std::calloc(static_cast<size_t>(length) + 16, sizeof(WCHAR)));
    if (!block) return result;
    BYTE* bytes = reinterpret_cast<BYTE*>(block);
    for (int i = 0; i < length; ++i) {  // UTF-16LE whatever the host's order
        bytes[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    // Without a key nothing is enciphered, and the plain text must not come
    // out as if it had been.
    if (EncipherBytes(bytes, static_cast<DWORD>(2 * length), key, static_cast<int>(std::strlen(key))))
        EncodeLetters(bytes, 2 * length, result, 0);
    std::free(block);
    return result;
}

// Undoes EncipherToLetters. The letters are decoded twice, first to count the bytes and then to
// fill the block. The result is empty when there is no complete pair of letters or no key.
CString DecipherFromLetters(LPCWSTR letters, LPCSTR key) {
    CString result;
    if (!letters || !key) return result;
    const int count = DecodeLettersW(letters, nullptr);
    if (count < 1) return result;
    WCHAR* block = static_cast<WCHAR*>(std::calloc(static_cast<size_t>(count) + 16, sizeof(WCHAR)));
    if (!block) return result;
    BYTE* bytes = reinterpret_cast<BYTE*>(block);
    DecodeLettersW(letters, bytes);
    if (!DecipherBytes(bytes, static_cast<DWORD>(count), key, static_cast<int>(std::strlen(key)))) {
        std::free(block);
        return result;  // no key
    }
    // The bytes are UTF-16LE; the block's zero fill ends the text.
    const int units = (count + 1) / 2;
    // Works in place: bytes 2i and 2i + 1 are both read before unit i is stored over them. An odd
    // count, say 5, gives 3 units, the last with a zero high byte from the fill.
    for (int i = 0; i < units; ++i) block[i] = static_cast<WCHAR>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    result = block;
    std::free(block);
    return result;
}

// ---- HxLetterCodec ---------------------------------------------------------------

HxLetterCodec::HxLetterCodec() : compress(FALSE), encrypt(FALSE), key(nullptr) {}

HxLetterCodec::~HxLetterCodec() { std::free(key); }

// Keeps its own copy of the key and frees the old one first, so newKey must not point to the key
// already held. encrypt is set last, once the copy exists; a null or empty key, or a failed
// allocation, leaves it off.
void HxLetterCodec::SetKey(LPCSTR newKey) {
    std::free(key);
    key = nullptr;
    encrypt = FALSE;
    if (!newKey || !*newKey) return;
    const size_t n = std::strlen(newKey);
    key = static_cast<LPSTR>(std::malloc(n + 1));
    if (!key) return;  // without a key nothing is enciphered
    std::memcpy(key, newKey, n + 1);
    encrypt = TRUE;
}

void HxLetterCodec::SetKeyW(LPCWSTR newKey) {
    if (!newKey || !*newKey) {
        SetKey(nullptr);
        return;
    }
    const int needed = WcToMb(newKey, Length(newKey), nullptr, 0);
    // The length passed to the conversion leaves out the terminator, so the zero fill behind the
    // converted bytes is what ends the narrow key.
    LPSTR narrow = static_cast<LPSTR>(std::calloc(static_cast<size_t>(needed > 0 ? needed : 0) + 16, 1));
    if (!narrow) {
        SetKey(nullptr);
        return;
    }
    WcToMb(newKey, Length(newKey), narrow, needed + 16);
    SetKey(narrow);
    std::free(narrow);
}

// Compresses, then enciphers, then writes letters; compression comes first because enciphered
// bytes hardly shrink. The caller frees the text with free(). Null means that memory ran out,
// while empty input gives an empty text.
template <typename Char>
Char* HxLetterCodec::EncodeAny(const BYTE* bytes, int length, int width) {
    if (!bytes || length < 1) return static_cast<Char*>(std::calloc(16, sizeof(Char)));
    const BYTE* work = bytes;
    BYTE* copy = nullptr;
    int workLength = length;
    if (compress) {
        copy = Transform(CompressFileChecked, bytes, length, &workLength);
        if (!copy) return nullptr;
        work = copy;
    }
    if (encrypt && key) {
        // Enciphering works in place and the input belongs to the caller, so it needs a copy.
        // After compression the block is already the codec's own.
        if (!copy) {
            copy = static_cast<BYTE*>(std::malloc(static_cast<size_t>(length)));
            if (!copy) return nullptr;
            std::memcpy(copy, bytes, static_cast<size_t>(length));
            work = copy;
        }
        EncipherBytes(copy, static_cast<DWORD>(workLength), key, static_cast<int>(std::strlen(key)));
    }
    // The :: picks the free template; the member of the same name would hide it. 40 bytes at width
    // 0 count as 81, and the buffer gets 97 characters.
    const int count = ::EncodeAny<Char>(work, workLength, nullptr, width);
    Char* text = static_cast<Char*>(std::calloc(static_cast<size_t>(count) + 16, sizeof(Char)));
    if (text) ::EncodeAny(work, workLength, text, width);
    std::free(copy);
    return text;
}

LPSTR HxLetterCodec::Encode(const BYTE* bytes, int length, int width) {
    return EncodeAny<char>(bytes, length, width);
}

LPWSTR HxLetterCodec::EncodeW(const BYTE* bytes, int length, int width) {
    return EncodeAny<WCHAR>(bytes, length, width);
}

namespace {

// Writes the `length` bytes of a block from malloc when there are any and a
// file to take them, and frees the block, also when the write throws.
// FALSE when nothing was written (no block, no bytes or no file).
BOOL WriteAndFree(void* block, size_t length, CFile* file) {
    if (!block) return FALSE;
    BOOL written = FALSE;
    try {
        if (length > 0 && file) {
            file->Write(block, static_cast<UINT>(length));
            written = TRUE;
        }
    } catch (...) {
        // The block is a plain malloc pointer that nothing else would release while the exception
        // passes on.
        std::free(block);
        throw;
    }
    std::free(block);
    return written;
}

}  // namespace

// Writes the letters without the terminator. Empty input gives an empty text, so nothing is
// written and the result is FALSE.
BOOL HxLetterCodec::EncodeToFile(const BYTE* bytes, int length, CFile* file, int width) {
    LPSTR text = Encode(bytes, length, width);
    if (!text) return FALSE;
    return WriteAndFree(text, std::strlen(text), file);
}

BOOL HxLetterCodec::EncodeToFileW(const BYTE* bytes, int length, CFile* file, int width) {
    LPWSTR text = EncodeW(bytes, length, width);
    if (!text) return FALSE;
    const int n = Length(text);
    // The text as UTF-16LE bytes.
    BYTE* le = n > 0 && file ? static_cast<BYTE*>(std::malloc(static_cast<size_t>(n) * 2)) : nullptr;
    if (le) {
        for (int i = 0; i < n; ++i) {
            le[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
            le[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
        }
    }
    // Freed before the write, which may throw; WriteAndFree takes care of the byte copy alone.
    std::free(text);
    return WriteAndFree(le, le ? static_cast<size_t>(n) * 2 : 0, file);
}

// When memory runs out, out keeps its old value; empty input clears it. Both return FALSE.
BOOL HxLetterCodec::EncodeToString(const BYTE* bytes, int length, CString& out, int width) {
    LPWSTR text = EncodeW(bytes, length, width);
    if (!text) return FALSE;
    out = text;
    std::free(text);
    return out.IsEmpty() ? FALSE : TRUE;
}

// Reverses EncodeAny: letters to bytes, decipher, then expand, so compress and the key must be set
// as they were for encoding. Null, with a length of 0, means no text or no memory; text without a
// letter pair still gives a block to free.
template <typename Char>
BYTE* HxLetterCodec::DecodeAny(const Char* text, int* length) {
    int dummy = 0;
    if (!length) length = &dummy;
    *length = 0;
    if (!text || !*text) return nullptr;
    const int chars = Length(text);
    // One byte per character is more than enough, since two letters make one byte.
    BYTE* block = static_cast<BYTE*>(std::calloc(static_cast<size_t>(chars), 1));
    if (!block) return nullptr;
    int count = ::DecodeAny(text, block);
    if (encrypt && key)
        DecipherBytes(block, static_cast<DWORD>(count), key, static_cast<int>(std::strlen(key)));
    if (compress) {
        // count goes in by value as the input length and by address as the result, so clearing the
        // result at the start of Transform does not touch the input length.
        BYTE* expanded = Transform(UncompressFileChecked, block, count, &count);
        // Can be freed only now, because the source file in Transform lay directly over this
        // block.
        std::free(block);
        if (!expanded) return nullptr;
        block = expanded;
    }
    *length = count;
    return block;
}

BYTE* HxLetterCodec::Decode(LPCSTR text, int* length) { return DecodeAny(text, length); }

BYTE* HxLetterCodec::DecodeW(LPCWSTR text, int* length) { return DecodeAny(text, length); }

// FALSE covers null or empty text, a decoded length of 0 and a missing file alike. WriteAndFree
// releases the decoded block in each case.
BOOL HxLetterCodec::DecodeToFile(LPCSTR text, CFile* file) {
    int length = 0;
    BYTE* bytes = Decode(text, &length);
    return WriteAndFree(bytes, length > 0 ? static_cast<size_t>(length) : 0, file);
}

BOOL HxLetterCodec::DecodeToFileW(LPCWSTR text, CFile* file) {
    int length = 0;
    BYTE* bytes = DecodeW(text, &length);
    return WriteAndFree(bytes, length > 0 ? static_cast<size_t>(length) : 0, file);
}
