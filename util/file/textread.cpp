// Text files read as UTF-16, and the naming of a file's encoding.
#include "util/file/textread.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/afxfile.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/hxmemfile.h"
#include "util/file/tempfiles.h"
#include "util/file/textfiles.h"
#include "util/sys/resources.h"

namespace {

constexpr UINT kSampleBytes = 1024;       // the head examined, with room for a terminating zero
constexpr UINT kDetectBytes = 4096;       // what GetFileEncoding looks at
constexpr size_t kMaxQuotedValue = 999;   // the longest encoding value looked at
constexpr ULONGLONG kSlack = 256;         // zero bytes after each whole-file buffer
// Above this the conversion's sizes would leave the range of its counts.
constexpr ULONGLONG kMaxTextBytes = 0x3FFFFF00;
// Page numbers as MultiByteToWideBuffer takes them: 1 selects the OEM page, and 65001 is the
// Windows number for UTF-8.
constexpr int kCodePageOem = 1;
constexpr int kCodePageUtf8 = 65001;

// Kept apart from the encoding code: the mark decides how many bytes to skip, the code decides how
// the rest is converted.
enum class Mark { None, Utf16Le, Utf16Be, Utf8 };

// Folds only a-z, by hand, so the result does not depend on the locale.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// The head of a file without a mark: UTF-8 declared by XML or HTML, or
// guessed from the bytes; else code-page text (or UTF-16LE without mark).
int GuessWithoutMark(const BYTE* bytes, UINT count) {
    // The sample is read as one zero-terminated string.
    const std::string_view head(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), count));
    if (head.find("<?xml") != std::string_view::npos) {
        const size_t at = head.find("encoding=");
        if (at != std::string_view::npos) {
            std::string_view value;
            // "encoding=" has nine characters, so head[open] is the opening quote. The value runs
            // to the next occurrence of that same character, which lets single and double quotes
            // both work. If the sample ends earlier, value stays empty and does not match.
            const size_t open = at + 9;
            if (open < head.size()) {
                const size_t close = head.find(head[open], open + 1);
                if (close != std::string_view::npos && close - open - 1 <= kMaxQuotedValue)
                    value = head.substr(open + 1, close - open - 1);
            }
            if (EqualsNoCaseAscii(value, "UTF-8")) return HXTEXT_UTF8;
        }
    }
    // A declaration of another encoding falls through to these tests.
    if (head.find("<meta") != std::string_view::npos && head.find("charset=") != std::string_view::npos) {
        // The name is looked for anywhere in the sample, in these four spellings, and not just
        // after charset=.
        for (const char* name : {"UTF-8", "utf-8", "UTF8", "utf8"})
            if (head.find(name) != std::string_view::npos) return HXTEXT_UTF8;
    }
    switch (DetectTextEncoding(bytes, count)) {
    case HXENC_UTF16LE: return HXTEXT_UTF16LE_BOM;
    case HXENC_UTF8: return HXTEXT_UTF8;
    default: return HXTEXT_OEM;
    }
}

}  // namespace

// Returns file itself when it starts with a UTF-16LE mark or has fewer than two bytes to read, a
// new memory file that the caller must delete in the other successful cases, and null on failure.
// The file passed in is never deleted here, so callers compare the two pointers before deleting.
CFile* OpenAsUnicode(CFile* file, int* encoding) {
    if (!file) return nullptr;
    const ULONGLONG start = file->GetPosition();
    HxBuffer sample;
    auto* head = reinterpret_cast<BYTE*>(sample.Alloc(kSampleBytes, TRUE));
    if (!head) return nullptr;
    // Too short for a mark or a UTF-16 unit. *encoding is not written on this path, which is why
    // callers in this file preset it to -1.
    if (file->Read(head, 2) < 2) return file;

    Mark mark = Mark::None;
    if (head[0] == 0xFF && head[1] == 0xFE) {
        mark = Mark::Utf16Le;
    } else if (head[0] == 0xFE && head[1] == 0xFF) {
        mark = Mark::Utf16Be;
    } else if (head[0] == 0xEF && head[1] == 0xBB && file->Read(head + 2, 1) == 1 && head[2] == 0xBF) {
        mark = Mark::Utf8;
    }
    // The position now stands just after the mark, so the caller reads text from here on without a
    // copy.
    if (mark == Mark::Utf16Le) {
        if (encoding) *encoding = HXTEXT_UTF16LE_BOM;
        return file;
    }

    int code = HXTEXT_UTF16BE_BOM;
    if (mark == Mark::Utf8) {
        code = HXTEXT_UTF8_BOM;
    } else if (mark == Mark::None) {
        // The mark tests have used up two or three bytes, so the sample starts over. One byte less
        // than the buffer is read, which keeps its last byte zero.
        file->Seek(static_cast<LONGLONG>(start), CFile::begin);
        std::memset(head, 0, kSampleBytes);
        const UINT got = file->Read(head, kSampleBytes - 1);
        code = GuessWithoutMark(head, got);
    }

    file->Seek(static_cast<LONGLONG>(start), CFile::begin);
    const ULONGLONG length = file->GetLength();
    // Keeps the sizes below in range: at the limit, 2 * 0x3FFFFF00 + 256 is 0x7FFFFF00, which fits
    // a DWORD and a positive int.
    if (length > kMaxTextBytes) return nullptr;
    HxBuffer whole;
    auto* bytes = reinterpret_cast<BYTE*>(whole.Alloc(static_cast<DWORD>(length + kSlack), TRUE));
    if (!bytes) return nullptr;
    if (HxFile::ReadHuge(file, bytes, static_cast<DWORD>(length)) < length) return nullptr;

    // Swaps to low byte first in place. The mark is swapped along with the text and skipped
    // afterwards, and an odd last byte stays as it is.
    if (mark == Mark::Utf16Be)
        for (ULONGLONG i = 0; i + 1 < length; i += 2) std::swap(bytes[i], bytes[i + 1]);
    // UTF-16LE that was only guessed has no mark, so nothing is skipped and its first character is
    // kept.
    const DWORD skip = mark == Mark::Utf8 ? 3 : (mark == Mark::Utf16Be ? 2 : 0);
    const BYTE* text = bytes + skip;
    const DWORD textBytes = static_cast<DWORD>(length) - skip;

    auto* mem = new HxMemFile();
    // UTF-16 text is copied without a terminator, while the converted text in the other branch is
    // written with one. TakeUnicodeText relies on this difference.
    if (code == HXTEXT_UTF16LE_BOM || code == HXTEXT_UTF16BE_BOM) {
        if (textBytes) mem->Write(text, textBytes);
    } else {
        HxBuffer wide;
        auto* chars = reinterpret_cast<LPWSTR>(wide.Alloc(static_cast<DWORD>(2 * textBytes + kSlack), TRUE));
        if (!chars) {
            delete mem;
            return nullptr;
        }
        // A UTF-8 byte never yields more than one UTF-16 unit: three bytes make one unit for
        // U+3042, and four make the two units of a pair. So textBytes + 2 units hold the text and
        // its terminator.
        const int n = textBytes == 0 ? 0
                                     : MultiByteToWideBuffer(reinterpret_cast<LPCSTR>(text), static_cast<int>(textBytes),
                                                             chars, static_cast<int>(textBytes) + 2,
                                                             code == HXTEXT_OEM ? kCodePageOem : kCodePageUtf8);
        chars[n] = 0;
        mem->Write(chars, static_cast<UINT>((n + 1) * 2));
    }
    mem->Seek(0, CFile::begin);
    if (encoding) *encoding = code;
    return mem;
}

// Reads from the current position on, so a mark that OpenAsUnicode has already passed stays out of
// the text. An odd last byte is dropped by the division, and the result is in bytes: 4 for "ab".
ULONGLONG TakeUnicodeText(CFile* converted, int encoding, CString& text) {
    const ULONGLONG position = converted->GetPosition();
    const ULONGLONG length = converted->GetLength();
    const ULONGLONG bytes = length > position ? length - position : 0;
    std::u16string chars(static_cast<size_t>(bytes / 2), u'\0');
    const DWORD got = chars.empty() ? 0 : HxFile::ReadHuge(converted, chars.data(), static_cast<DWORD>(chars.size() * 2));
    chars.resize(got / 2);
    // These are the codes whose memory file OpenAsUnicode ends with a zero. Just that one is
    // removed; in UTF-16 files a final zero is part of the content and stays.
    const bool terminated = encoding == HXTEXT_OEM || encoding == HXTEXT_UTF8_BOM || encoding == HXTEXT_UTF8;
    if (terminated && !chars.empty() && chars.back() == u'\0') chars.pop_back();
    text = CString(std::move(chars));
    return static_cast<ULONGLONG>(text.GetLength()) * 2;
}

CFile* OpenAnyAsUnicode(LPCWSTR path) {
    CFile* file = OpenAnyForRead(path);
    if (!file) return nullptr;
    CFile* text = OpenAsUnicode(file, nullptr);
    // When both pointers are equal the caller receives file itself, so deleting it would leave a
    // dangling pointer. On a null result the file is still deleted.
    if (text != file) delete file;
    return text;
}

// Returns the size of the text in bytes, and 0 for a failure as well as for empty text, so the
// result alone cannot tell them apart.
int ReadUnicodeText(LPCWSTR path, CString& text) {
    CFile* file = OpenAnyForRead(path);
    if (!file) return 0;
    int code = -1;
    CFile* converted = OpenAsUnicode(file, &code);
    if (!converted) {
        delete file;
        return 0;
    }
    const ULONGLONG bytes = TakeUnicodeText(converted, code, text);
    // The converted copy is deleted only if it is a separate object, otherwise the next line would
    // delete it a second time.
    if (converted != file) delete converted;
    delete file;
    return static_cast<int>(bytes);
}

// Looks from the start of the file whatever the position was, and leaves the position moved.
// DetectFileEncoding wraps it for callers that need the position kept.
int GetFileEncoding(CFile* file) {
    if (!file) return HXFILEENC_UNKNOWN;
    BYTE head[3] = {};
    file->Seek(0, CFile::begin);
    if (file->Read(head, 2) < 2) return HXFILEENC_UNKNOWN;
    if (head[0] == 0xFF && head[1] == 0xFE) return HXFILEENC_UTF16LE;
    if (head[0] == 0xFE && head[1] == 0xFF) return HXFILEENC_UTF16BE;
    if (head[0] == 0xEF && head[1] == 0xBB && file->Read(head + 2, 1) == 1 && head[2] == 0xBF) return HXFILEENC_UTF8;
    // The mark tests have moved the position, and detection needs the bytes from the first one on.
    file->Seek(0, CFile::begin);
    HxBuffer sample;
    auto* bytes = reinterpret_cast<BYTE*>(sample.Alloc(kDetectBytes, TRUE));
    if (!bytes) return HXFILEENC_UNKNOWN;
    const UINT got = file->Read(bytes, kDetectBytes);
    switch (DetectTextEncoding(bytes, got)) {
    case HXENC_UTF16LE: return HXFILEENC_UTF16LE;
    case HXENC_UTF16BE: return HXFILEENC_UTF16BE;
    case HXENC_UTF8: return HXFILEENC_UTF8;
    case HXENC_ANSI: return HXFILEENC_ANSI;
    default: return HXFILEENC_UNKNOWN;
    }
}

// ---- whole text files and their encoding ----------------------------------

BOOL ReadTextFile(LPCWSTR path, CString& text, int* encoding) {
    if (!path || !*path) return FALSE;
    std::unique_ptr<HxFile> file(HxFile::OpenReadRetry(path, 0, 0));
    if (!file) return FALSE;
    int code = -1;
    CFile* converted = OpenAsUnicode(file.get(), &code);
    // The unique_ptr closes the file on this return, and text keeps its old content.
    if (!converted) return FALSE;
    TakeUnicodeText(converted, code, text);
    if (converted != file.get()) delete converted;
    // A file of fewer than two bytes has no code, so *encoding keeps the caller's value while the
    // call still returns TRUE with empty text.
    if (encoding && code != -1) *encoding = code;
    return TRUE;
}

int DetectFileEncoding(CFile* file) {
    if (!file) return -1;
    // Saved before GetFileEncoding moves to the start, and restored whatever it returns.
    const ULONGLONG position = file->GetPosition();
    const int code = GetFileEncoding(file);
    file->Seek(static_cast<LONGLONG>(position), CFile::begin);
    return code;
}

int DetectPathEncoding(LPCWSTR path) {
    if (!path || !*path) return -1;
    std::unique_ptr<HxFile> file(HxFile::OpenReadRetry(path, 0, 0));
    if (!file) return -1;
    return GetFileEncoding(file.get());
}
