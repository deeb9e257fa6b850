// Whole text files as strings.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/codepage.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/textfiles.h"
#include "util/file/textfiles_detail.h"

using namespace textfiles_detail;

namespace {

// Loads whole files into UTF-16 strings and saves them back, with a byte-order mark telling the
// encoding. The path functions open or create a file, own it for the call and pass it to the
// functions that take a CFile. Those run through LoadWith and LoadFrom, or through SaveWith, which
// receive the narrow converter as an argument; that converter is the one difference between the
// plain and Ex versions. Loading empties the caller's string first, so a failed load does not
// leave old text in it.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

enum class Mark { Utf8, Utf16, None };

// Reads the text after its byte-order mark and converts it with `toWide`.
template <class ToWide>
BOOL LoadFrom(CFile* file, std::u16string& text, ToWide toWide) {
    // Relies on LoadWith, which has checked `file` for null and catches the CException that these
    // file calls may throw.
    ULONGLONG length = file->GetLength();
    if (length == 0) return FALSE;
    file->Seek(0, CFile::begin);
    unsigned char head[3] = {0, 0, 0};
    UINT got = file->Read(head, 3);
    Mark mark = Mark::None;
    ULONGLONG skip = 0;
    if (got == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        mark = Mark::Utf8;
        skip = 3;
    } else if (got >= 2 && head[0] == 0xFF && head[1] == 0xFE) {
        mark = Mark::Utf16;
        skip = 2;
    }
    // The probe has read up to three bytes, so the position goes back to just after the mark. FF
    // FE 41 00 would otherwise lose the 41.
    file->Seek(static_cast<LONGLONG>(skip), CFile::begin);
    ULONGLONG rest = length - skip;
    // Whole files are read in one call of at most 4 GiB less the two zeros.
    if (rest > 0xFFFFFFFDull) return FALSE;
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(rest + 2)));
    if (!buffer) return FALSE;
    DWORD read = HxFile::ReadHuge(file, buffer.get(), static_cast<DWORD>(rest));
    // The zeros follow the bytes really read, because after a short read the rest of the buffer is
    // unset. The narrow converters search for this terminator.
    buffer.get()[read] = 0;
    buffer.get()[read + 1] = 0;
    if (mark == Mark::Utf16) {
        const SIZE_T units = read / 2;  // a trailing odd byte is dropped
        text.resize(units);
        if (units) std::memcpy(text.data(), buffer.get(), units * 2);
    } else {
        // Neither code page is negative, so the converter does not guess. TRUE is returned even if
        // the result is empty.
        text = toWide(buffer.get(), mark == Mark::Utf8 ? static_cast<int>(CP_UTF8)
                                                       : static_cast<int>(CP_ACP));
    }
    return TRUE;
}

template <class ToWide>
BOOL LoadWith(CFile* file, std::u16string& text, ToWide toWide) {
    text.clear();
    if (!file) return FALSE;
    try {
        return LoadFrom(file, text, toWide);
    } catch (const CException&) {
        // A file object that cannot be measured or positioned gives no text.
        text.clear();
        return FALSE;
    }
}

template <class ToNarrow>
void SaveWith(CFile* file, const std::u16string& text, int mode, ToNarrow toNarrow) {
    if (!file) return;
    std::string bytes;
    if (mode == 1) {
        bytes = "\xEF\xBB\xBF" + toNarrow(text.data(), text.size(), static_cast<int>(CP_UTF8));
    } else if (mode == 2) {
        // The explicit 2 counts the mark's bytes. "A" becomes FF FE 41 00, and an empty text still
        // gets its mark.
        bytes.assign("\xFF\xFE", 2);
        bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    } else {
        bytes = toNarrow(text.data(), text.size(), static_cast<int>(CP_ACP));
    }
    // The size is passed on as a DWORD, so a larger text is not written at all rather than with a
    // cut-off count.
    if (bytes.size() > 0xFFFFFFFFull) return;
    // WriteHuge catches the file's own exceptions.
    HxFile::WriteHuge(file, bytes.data(), static_cast<DWORD>(bytes.size()));
}

template <class Load>
BOOL LoadFileWith(LPCWSTR path, std::u16string& text, Load load) {
    text.clear();
    // The opened file belongs to this function and is deleted on return, after `load` has finished
    // with it.
    std::unique_ptr<CFile> file(OpenAnyForRead(path));
    if (!file) return FALSE;
    return load(file.get(), text);
}

template <class Save>
void SaveFileWith(LPCWSTR path, const std::u16string& text, int mode, Save save) {
    std::unique_ptr<HxFile> file(CreateFileForWrite(path));
    if (!file) return;
    save(file.get(), text, mode);
}

}  // namespace

// ---- whole text files ------------------------------------------------------------------

BOOL LoadText(CFile* file, std::u16string& text) {
    // This converter gives an empty string for more than INT_MAX bytes; LoadTextEx converts in
    // pieces instead. UTF-16 files do not pass through either converter.
    return LoadWith(file, text, MultiByteToWideString);
}

BOOL LoadTextEx(CFile* file, std::u16string& text) {
    return LoadWith(file, text, MultiByteToWideStringEx);
}

BOOL LoadTextFile(LPCWSTR path, std::u16string& text) {
    return LoadFileWith(path, text, LoadText);
}

BOOL LoadTextFileEx(LPCWSTR path, std::u16string& text) {
    return LoadFileWith(path, text, LoadTextEx);
}

void SaveText(CFile* file, const std::u16string& text, int mode) {
    SaveWith(file, text, mode, WideUnitsToMultiByte);
}

void SaveTextEx(CFile* file, const std::u16string& text, int mode) {
    SaveWith(file, text, mode, WideUnitsToMultiByteEx);
}

void SaveTextFile(LPCWSTR path, const std::u16string& text, int mode) {
    SaveFileWith(path, text, mode, SaveText);
}

void SaveTextFileEx(LPCWSTR path, const std::u16string& text, int mode) {
    SaveFileWith(path, text, mode, SaveTextEx);
}
