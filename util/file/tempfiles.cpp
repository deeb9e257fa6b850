// Temporary files, the factories that open and create HxFile objects, the
// copy operations between file objects, and whole text files.
#include "util/file/tempfiles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/file.h"
#include "platform/tempfile.h"
#include "util/file/fileopen.h"
#include "util/file/hxmemfile.h"
#include "util/file/pathparts.h"
#include "util/file/textfiles.h"
#include "util/file/urlread.h"

namespace {

constexpr UINT kOpenTemporary = 0x80009012u;  // read and write, exclusive, created anew, temporary
constexpr UINT kOpenCreate = 0x9012u;         // read and write, exclusive, created anew
constexpr UINT kOpenShared = 0x8020u;         // read, others may read
constexpr UINT kOpenExclusive = 0x8010u;      // read, nobody else
constexpr UINT kCopyBlock = 1048576;          // CopyFrom / CopyTo
constexpr ULONGLONG kDataBlock = 16777216;    // CopyData at most
constexpr DWORD kPiece = 0x80000000u;         // largest single Read or Write
// As the count of CopyData, this means from the source's current position to its end.
constexpr ULONGLONG kRestOfSource = 0xFFFFFFFFFFFFFFFFull;

// Gives null instead of throwing when memory is short; the callers then return 0 without having
// read anything.
std::unique_ptr<BYTE[]> NewBlock(std::size_t size) {
    return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[size]);
}

// Copies from `source` to `destination` in blocks of `block` bytes until a
// read gives nothing.
ULONGLONG Pump(CFile* source, CFile* destination, UINT block) {
    auto buffer = NewBlock(block);
    if (!buffer) return 0;
    ULONGLONG total = 0;
    // A short read does not end the copy, only a read of 0 bytes does. Exceptions of either file
    // pass through to the caller, and the buffer is freed on the way.
    while (UINT n = source->Read(buffer.get(), block)) {
        destination->Write(buffer.get(), n);
        total += n;
    }
    return total;
}

}  // namespace

// ---- temporary files -------------------------------------------------------------------

BOOL HxFile::OpenTemp(int flags) {
    WCHAR folder[MAX_PATH];
    WCHAR name[MAX_PATH];
    // The result is a length: 0 means failure, and MAX_PATH or more means that the folder did not
    // fit, so both lead to the memory object below.
    DWORD n = GetTempPathW(MAX_PATH, folder);
    CString prefix;
    prefix.Format(u"ZEL%u", GetProcessThreadNumber());
    // With 0 as the number, GetTempFileNameW picks a free name and creates an empty file there,
    // which reserves the name until Open creates the file anew.
    if (n > 0 && n < MAX_PATH && GetTempFileNameW(folder, prefix, 0, name) != 0) {
        // Only nonzero flags keep the name, and the destructor deletes the file at a kept name.
        // With flags 0 the file outlives the object.
        if (flags) m_strTempName = name;
        CFileException ignored;
        // Opened with nothing shared, the file shows itself as its writer's
        // while the handle lives: a sweep never removes a file that an open
        // keeps from deletion (RemoveOrphanTempFiles).
        BOOL opened = Open(name, flags ? kOpenTemporary : kOpenCreate, &ignored);
        // Flags such as 3 allow a second attempt without the temporary bit; with flags 1 a failed
        // first attempt goes straight to memory.
        if (!opened && (flags & 2)) opened = Open(name, kOpenCreate, &ignored);
        if (opened) return TRUE;
    }
    // No disk file: the object lives in memory instead.
    m_type = HXFILE_TYPE_MEMORY;
    // The result is TRUE on this path too, so a caller that needs a disk file has to ask
    // IsMemory().
    if (!m_pMem) m_pMem = new HxMemFile(TRUE);
    return TRUE;
}

CString HxFile::GetTempName() const { return m_strTempName; }

HxFile* OpenTempFile(int flags) {
    auto* file = new HxFile(HXFILE_TYPE_PLAIN);
    file->OpenTemp(flags);
    return file;
}

HxTempFileMark::HxTempFileMark(LPCWSTR path) : m_hMark(OpenTempFileMark(path)) {}

HxTempFileMark::~HxTempFileMark() {
    if (m_hMark != INVALID_HANDLE_VALUE) CloseTempFileMark(m_hMark);
}

void RemoveOrphanTempFilesAtStart() {
    WCHAR folder[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, folder);
    // A limit of 0 sweeps the whole folder, while the sweep beside a written file stops after a
    // batch.
    if (n > 0 && n < MAX_PATH) RemoveOrphanTempFiles(folder, 0);
}

void RemoveOrphanTempFilesBeside(LPCWSTR path) {
    if (!path || !*path) return;
    const HxPathParts parts(path);
    RemoveOrphanTempFiles(parts.GetFolderPath(), kOrphanSweepBatch);
}

// ---- factories ------------------------------------------------------------------------

HxFile* HxFile::OpenRead(LPCWSTR path, int flags) {
    if (!path || !*path) return nullptr;
    // Only flags 0 try the path as a download, HTTP first and then FTP. When both give null, the
    // path is opened as a file on disk.
    if (flags == 0) {
        std::unique_ptr<CFile> downloaded(DownloadHttpToMemory(path));
        if (!downloaded) downloaded.reset(DownloadFtpToMemory(path));
        if (downloaded) {
            std::unique_ptr<HxFile> temp(OpenTempFile(1));
            try {
                // CopyFrom starts where the source stands, so the download is rewound first. If
                // the copy throws, both objects are destroyed and the caller gets null.
                downloaded->SeekToBegin();
                temp->CopyFrom(downloaded.get());
            } catch (const CException&) {
                return nullptr;
            }
            // The copy leaves the position at the end; the caller expects to read from the start.
            temp->Seek(0, begin);
            return temp.release();
        }
    }
    // The low four bits select the storage type and 0x1000 the sharing: 0x1002 means storage type
    // 2, opened exclusively.
    auto file = std::make_unique<HxFile>(flags & 0xF);
    if (!file->Open(path, (flags & 0x1000) ? kOpenExclusive : kOpenShared)) return nullptr;
    return file.release();
}

HxFile* HxFile::OpenReadRetry(LPCWSTR path, int flags, int /*unused*/) { return OpenRead(path, flags); }

HxFile* HxFile::CreateWrite(LPCWSTR path, int storageType, int flags) {
    if (!path || !*path) return nullptr;
    // Decides what becomes of an old file. Flags 0 follow the process-wide RecycleMode and spare
    // temporary names the recycling. 0x1000 recycles whatever the name is, and being tested first
    // it wins over 0x8000, which deletes. Other values recycle unless the name is a temporary one.
    if (flags == 0) {
        if (RecycleMode != 0 && !IsTempFile(path)) RecycleFile(path, RecycleMode);
    } else if (flags & 0x1000) {
        RecycleFile(path, flags);
    } else if (flags & 0x8000) {
        DeleteFileW(path);
    } else if (!IsTempFile(path)) {
        RecycleFile(path, flags);
    }
    // Clears what recycling left or skipped. The result is ignored because usually nothing stands
    // there any more.
    DeleteFileW(path);
    auto file = std::make_unique<HxFile>(storageType);
    if (!file->Open(path, kOpenCreate)) return nullptr;
    return file.release();
}

// Makes a single attempt, like OpenReadRetry.
HxFile* HxFile::CreateWriteRetry(LPCWSTR path, int storageType, int flags) {
    return CreateWrite(path, storageType, flags);
}

// ---- copying ----------------------------------------------------------------------------

ULONGLONG HxFile::CopyFrom(CFile* source) { return source ? Pump(source, this, kCopyBlock) : 0; }

ULONGLONG HxFile::CopyTo(CFile* destination) {
    return destination ? Pump(this, destination, kCopyBlock) : 0;
}

ULONGLONG HxFile::CopyData(CFile* source, CFile* destination, ULONGLONG count) {
    if (!source || !destination || count == 0) return 0;
    if (count == kRestOfSource) {
        ULONGLONG length = source->GetLength();
        ULONGLONG position = source->GetPosition();
        // At position 100 of 1000 bytes this gives 900. A position at or past the end gives 0,
        // where a plain subtraction could wrap around to a huge count.
        count = length > position ? length - position : 0;
        if (count == 0) return 0;
    }
    // The buffer is never larger than the request: 20 bytes take a 20-byte buffer, 40 MiB take one
    // of 16 MiB.
    UINT block = static_cast<UINT>(std::min(count, kDataBlock));
    auto buffer = NewBlock(block);
    if (!buffer) return 0;
    ULONGLONG copied = 0;
    while (copied < count) {
        UINT want = static_cast<UINT>(std::min<ULONGLONG>(block, count - copied));
        UINT n = source->Read(buffer.get(), want);
        // The source ended before the count was reached, so the result is smaller than asked: 50
        // bytes wanted at position 990 of 1000 return 10.
        if (n == 0) break;
        destination->Write(buffer.get(), n);
        copied += n;
    }
    return copied;
}

// Any short read counts as the end here, which saves one more call; the static version below goes
// on until a read gives 0. A count of 0xFFFFFFFF takes two pieces, 0x80000000 and 0x7FFFFFFF
// bytes.
DWORD HxFile::ReadHuge(void* buffer, DWORD count) {
    BYTE* out = static_cast<BYTE*>(buffer);
    DWORD total = 0;
    while (total < count) {
        DWORD piece = std::min(count - total, kPiece);
        UINT n = Read(out + total, piece);
        total += n;
        if (n < piece) break;
    }
    return total;
}

// Returns `count` or throws: a failing Write passes its exception on, unlike in the static
// version.
DWORD HxFile::WriteHuge(const void* buffer, DWORD count) {
    const BYTE* in = static_cast<const BYTE*>(buffer);
    DWORD total = 0;
    while (total < count) {
        DWORD piece = std::min(count - total, kPiece);
        Write(in + total, piece);
        total += piece;
    }
    return total;
}

DWORD HxFile::ReadHuge(CFile* file, void* buffer, DWORD count) {
    if (!file) return 0;
    BYTE* out = static_cast<BYTE*>(buffer);
    DWORD total = 0;
    while (total < count) {
        UINT n = file->Read(out + total, std::min(count - total, kPiece));
        if (n == 0) break;
        total += n;
    }
    return total;
}

DWORD HxFile::WriteHuge(CFile* file, const void* buffer, DWORD count) {
    if (!file) return 0;
    const BYTE* in = static_cast<const BYTE*>(buffer);
    DWORD total = 0;
    while (total < count) {
        DWORD piece = std::min(count - total, kPiece);
        try {
            file->Write(in + total, piece);
        } catch (const CException&) {
            // Only whole pieces are counted. If the first piece fails the result is 0, even if
            // some of its bytes reached the file.
            return total;
        }
        total += piece;
    }
    return total;
}

BYTE* HxFile::ReadAll() {
    if (m_pMem) {
        // An owned buffer is handed over without copying, which leaves the object empty. The block
        // carries no length, so a caller has to ask GetLength() beforehand.
        if (m_pMem->OwnsBuffer()) return m_pMem->Detach();
        // A caller's block is not ours to hand out for freeing: a copy goes.
        const ULONGLONG length = m_pMem->GetLength();
        // At least one byte is allocated, so that empty content still gives a block and null keeps
        // meaning failure.
        BYTE* copy = static_cast<BYTE*>(std::malloc(length ? static_cast<std::size_t>(length) : 1));
        if (!copy) return nullptr;
        if (length) std::memcpy(copy, m_pMem->GetBuffer(), static_cast<std::size_t>(length));
        m_pMem->Detach();
        return copy;
    }
    if (m_hFile == hFileNull) return nullptr;
    try {
        ULONGLONG length = GetLength();
        // Matters where size_t is narrower than the 64-bit file length; the casts below would cut
        // the length short.
        if (length > static_cast<ULONGLONG>(SIZE_MAX)) return nullptr;
        // Zero-filled, so that a file that shrank meanwhile leaves no stale bytes.
        BYTE* block = static_cast<BYTE*>(std::calloc(length ? static_cast<std::size_t>(length) : 1, 1));
        if (!block) return nullptr;
        // The whole file is read from its start, whatever the position, and the position is put
        // back afterwards.
        ULONGLONG position = GetPosition();
        Seek(0, begin);
        ULONGLONG done = 0;
        while (done < length) {
            UINT want = static_cast<UINT>(std::min<ULONGLONG>(length - done, kPiece));
            UINT n = Read(block + done, want);
            if (n == 0) break;
            done += n;
        }
        Seek(static_cast<LONGLONG>(position), begin);
        return block;
    } catch (const CException&) {
        return nullptr;
    }
}

// ---- whole text files ---------------------------------------------------------------------

void WriteTextFile(LPCWSTR path, const CString& text, int encoding) {
    if (!path || !*path) return;
    // With flags 0, RecycleMode decides whether an old file is recycled or just deleted.
    std::unique_ptr<HxFile> file(HxFile::CreateWriteRetry(path, HXFILE_TYPE_PLAIN, 0));
    if (!file) return;
    std::string bytes;
    // Writes the mark and then two bytes per UTF-16 unit, so surrogate pairs go out as their two
    // units. U+3042 becomes 30 42 in big-endian order and 42 30 in little-endian order.
    auto utf16 = [&](bool bigEndian) {
        bytes.reserve(2 + 2 * static_cast<std::size_t>(text.GetLength()));
        bytes += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (WCHAR c : text.View()) {
            char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
            bytes += bigEndian ? hi : lo;
            bytes += bigEndian ? lo : hi;
        }
    };
    switch (encoding) {
    case HXTEXT_UTF16LE_BOM: utf16(false); break;
    case HXTEXT_UTF16BE_BOM: utf16(true); break;
    case HXTEXT_UTF8_BOM: bytes = "\xEF\xBB\xBF" + text.ToUtf8(); break;
    case HXTEXT_UTF8: bytes = text.ToUtf8(); break;
    default: bytes = WideToOemString(text); break;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteHuge takes a DWORD count, so a longer byte string has to be cut before the call.
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, kPiece));
        file->WriteHuge(bytes.data() + done, piece);
        done += piece;
    }
    file->Close();
}

HxTextEncoding DetectTextEncoding(const BYTE* b, DWORD n) {
    // The scan keeps six bytes beyond the one it looks at, so that testing five continuation bytes
    // stays inside the buffer. With 7 bytes only the first one is examined.
    if (!b || n <= 6) return HXENC_NONE;
    auto continuations = [b](DWORD from, int count) {
        for (int k = 1; k <= count; ++k)
            if (b[from + k] < 0x80 || b[from + k] > 0xBF) return false;
        return true;
    };
    for (DWORD i = 0; i + 6 < n; ++i) {
        BYTE c = b[i];
        // In text with small code units the zero is the high byte. It comes second in
        // little-endian order, at an odd offset, and first in big-endian order, at an even one.
        if (c == 0) return (i & 1) ? HXENC_UTF16LE : HXENC_UTF16BE;
        if (c < 0x80) continue;
        if (c >= 0xF0 && c <= 0xF7 && continuations(i, 3)) return HXENC_UTF8;
        if (c >= 0xF8 && c <= 0xFB && continuations(i, 4)) return HXENC_UTF8;
        // Bytes from 0xF0 to 0xFB that have their own number of continuation bytes returned above,
        // so this test mainly serves 0xFC and 0xFD.
        if (c >= 0xF0 && c <= 0xFD && continuations(i, 5)) return HXENC_UTF8;
        // Bytes from 0x80 to 0xC1 cannot start a UTF-8 sequence. Multi-byte sequences accepted
        // above return at their lead byte, so their continuation bytes do not get here.
        if (c <= 0xC1) return HXENC_ANSI;
        if (c >= 0xE0 && c <= 0xEF && continuations(i, 2)) return HXENC_UTF8;
    }
    return HXENC_NONE;
}
