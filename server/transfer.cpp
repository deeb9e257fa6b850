#include "server/transfer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/afxfile.h"
#include "platform/crtstdio.h"
#include "platform/file.h"
#include "platform/filechange.h"
#include "platform/find.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/realplace.h"
#include "platform/tempfile.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "server/settings.h"
#include "server/upload.h"
#include "util/crypt/compress.h"
#include "util/crypt/cryptex.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/pathparts.h"
#include "util/file/resolve.h"
#include "util/file/tempfiles.h"
#include "util/text/textutil.h"

namespace {

constexpr int kZlibErrno = Z_ERRNO;  // a file could not be read or written

bool FullPath(LPCWSTR path, CString& out) {
    if (!path || !*path) return false;
    // Most full paths fit a buffer on the stack, and one call makes them;
    // a longer one is asked for its size first.
    WCHAR room[512];
    const DWORD made = GetFullPathNameW(path, static_cast<DWORD>(std::size(room)), room, nullptr);
    if (made == 0) return false;
    if (made < std::size(room)) {
        out = CString(std::u16string_view(room, made));
        return true;
    }
    DWORD need = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (need == 0) return false;
    std::u16string buffer(need, u'\0');
    DWORD got = GetFullPathNameW(path, need, buffer.data(), nullptr);
    if (got == 0 || got >= need) return false;
    buffer.resize(got);
    out = CString(std::move(buffer));
    return true;
}

// Whether `full` equals `folder` or begins with it at a folder boundary
// (letters compared without case); `restAt` receives where what follows
// the boundary begins.
bool FolderBoundary(std::u16string_view full, std::u16string_view folder, std::size_t& restAt) {
    const std::size_t n = folder.size();
    if (n == 0 || full.size() < n) return false;
    if (WStrCompareNoCase(full.substr(0, n), folder) != 0) return false;
    if (full.size() == n || folder[n - 1] == u'\\') {
        restAt = n;
        return true;
    }
    if (full[n] == u'\\') {
        restAt = n + 1;
        return true;
    }
    return false;
}

std::u16string_view View(const CString& s) {
    return std::u16string_view(s.GetString(), static_cast<std::size_t>(s.GetLength()));
}

// Whether `full` equals `folder` or begins with it at a folder boundary;
// `rest` receives what follows the boundary.
bool StartsWithFolder(const CString& full, const CString& folder, CString* rest) {
    std::size_t restAt = 0;
    // A folder that holds a NUL names no folder (its text ends there).
    if (View(folder).find(u'\0') != std::u16string_view::npos) return false;
    if (!FolderBoundary(View(full), View(folder), restAt)) return false;
    if (rest) *rest = full.Mid(static_cast<int>(restAt));
    return true;
}

// Whether `candidate` names an entry directly in the folder `drive`+`folder`
// (after "." and "..", trailing dots and blanks are resolved): a name that
// is derived from a request must not climb out of the request's folder or
// turn into the folder itself.
bool IsEntryOfFolder(const CString& candidate, LPCWSTR drive, LPCWSTR folder) {
    CString dir = CString(drive) + folder;
    if (dir.IsEmpty()) dir = u".";
    CString fullDir, fullCandidate, rest;
    if (!FullPath(dir, fullDir) || !FullPath(candidate, fullCandidate)) return false;
    if (!StartsWithFolder(fullCandidate, fullDir, &rest)) return false;
    return !rest.IsEmpty() && rest.Find(u'\\') < 0;
}

// The inside-folder test: the full Windows paths (letters without regard to
// case), and the same for what the paths really reach.
bool IsInside(LPCWSTR filePath, LPCWSTR folderPath, bool belowOnly) {
    CString file, folder;
    if (!FullPath(filePath, file) || !FullPath(folderPath, folder)) return false;
    std::size_t restAt = 0;
    if (!FolderBoundary(View(file), View(folder), restAt) ||
        (belowOnly && restAt == static_cast<std::size_t>(file.GetLength())))
        return false;
    RealPathResolver resolver;
    switch (RealPlaceOf(resolver, file, folder)) {
    case RealPlace::Nowhere: {
        // Nothing opens through the name itself (a name no file can bear),
        // but the names made from it, a byte range's file, its copies and
        // versions, lie in its folder: that folder must really be inside.
        const int slash = file.ReverseFind(u'\\');
        CString parent = file.Left(slash < 0 ? 0 : slash);
        if (parent.GetLength() == 2 && parent[1] == u':') parent += u"\\";
        switch (RealPlaceOf(resolver, parent, folder)) {
        case RealPlace::Nowhere:
        case RealPlace::Below:
        case RealPlace::Folder: return true;
        default: return false;
        }
    }
    case RealPlace::Below: return true;
    case RealPlace::Folder: return !belowOnly;
    default: return false;
    }
}

// A copy's stream goes to its file, and a whole file's copy reads its
// source, in pieces of up to kCopyPiece bytes: a system call for each of the
// compressor's 4 KiB blocks cost up to a twentieth of the time of
// compressing data that does not compress.
constexpr std::size_t kCopyPiece = 64 << 10;

// The compressor's context for a copy: its stream's bytes not yet written,
// and for a whole file's copy the bytes read ahead, not yet handed out.
struct CopyContext : HxCompressContext {
    std::vector<BYTE> pending;
    std::vector<BYTE> ahead;
    std::size_t aheadAt = 0;
};

// The compressor's source for a byte range's copy: `left` more bytes from
// the file's position, completed with zero bytes where the file ends, handed
// out a buffer at a time (reading any range needs the compressor's buffers
// only).
struct RangeSource : CopyContext {
    ULONGLONG left = 0;
    bool fileEnded = false;
};

// Whether a read that gave nothing left the file before its end: the
// system's file objects give 0 for a failed read as for the end, and a read
// that fails midway gives the bytes before the failure first.
bool StoppedBeforeEnd(CFile* file) {
    return file->GetPosition() < file->GetLength();
}

[[noreturn]] void ThrowReadFailed(CFile* file) {
    AfxThrowFileException(CFileException::hardIO, -1, file->GetFilePath());
}

UINT ReadRangeCallback(BYTE* buffer, UINT* size, HxCompressContext* context) {
    auto* range = static_cast<RangeSource*>(context);
    const UINT want = static_cast<UINT>(std::min<ULONGLONG>(*size, range->left));
    UINT got = 0;
    while (got < want && !range->fileEnded) {
        // A read error passes on as the file's exception: zeros would stand
        // for bytes that exist but could not be read.
        const UINT n = range->srcFile->Read(buffer + got, want - got);
        if (n == 0) {
            if (StoppedBeforeEnd(range->srcFile)) ThrowReadFailed(range->srcFile);
            range->fileEnded = true;
        }
        got += n;
    }
    std::memset(buffer + got, 0, want - got);
    range->left -= want;
    return want;
}

// The compressor's source for a whole file's copy: the file from its
// position to its end, a buffer at a time. A buffer that comes short ends
// the stream, so it is short only at the file's end; a read that failed
// before it passes on as the file's exception, never as a copy of the part
// before the failure. The file is read a piece ahead (kCopyPiece).
UINT ReadWholeCallback(BYTE* buffer, UINT* size, HxCompressContext* context) {
    auto& copy = *static_cast<CopyContext*>(context);
    CFile* file = context->srcFile;
    UINT got = 0;
    while (got < *size) {
        if (copy.aheadAt == copy.ahead.size()) {
            copy.ahead.resize(kCopyPiece);
            std::size_t filled = 0;
            while (filled < kCopyPiece) {
                const UINT n = file->Read(copy.ahead.data() + filled, static_cast<UINT>(kCopyPiece - filled));
                if (n == 0) {
                    if (StoppedBeforeEnd(file)) ThrowReadFailed(file);
                    break;
                }
                filled += n;
            }
            copy.ahead.resize(filled);
            copy.aheadAt = 0;
            if (filled == 0) break;
        }
        const std::size_t n = std::min<std::size_t>(*size - got, copy.ahead.size() - copy.aheadAt);
        std::memcpy(buffer + got, copy.ahead.data() + copy.aheadAt, n);
        copy.aheadAt += n;
        got += static_cast<UINT>(n);
    }
    return got;
}

void WritePending(CopyContext& copy) {
    if (copy.pending.empty()) return;
    copy.dstFile->Write(copy.pending.data(), static_cast<UINT>(copy.pending.size()));
    copy.pending.clear();
}

void WriteCopyCallback(const BYTE* buffer, UINT* size, HxCompressContext* context) {
    auto& copy = *static_cast<CopyContext*>(context);
    if (copy.pending.size() + *size > kCopyPiece) WritePending(copy);
    copy.pending.insert(copy.pending.end(), buffer, buffer + *size);
    copy.produced += *size;
}

// Compresses what `read` hands out into the context's destination at the
// default level: the zlib code, Z_ERRNO when a file failed.
int PumpIntoCopy(HxReadCallback read, CopyContext& context) {
    try {
        const int code = DeflatePump(read, WriteCopyCallback, HX_DEFAULT_COMPRESSION, &context);
        if (code == Z_OK) WritePending(context);
        return code;
    } catch (const CException&) {
        return kZlibErrno;
    }
}

// The last-write time of an open file: what a find of its name gives, for
// the file the name leads to, from the open file itself.
bool WriteTimeOfOpenFile(CFile* file, FILETIME& out) {
    const HANDLE handle = *file;
    return handle != CFile::hFileNull && GetFileTime(handle, nullptr, nullptr, &out);
}

// What tells one state of a file from another: which file it is, when it
// was last written and when its status last changed (any write, rename,
// link or change of mode sets that).
struct FileState {
    DWORD volume = 0;
    ULONGLONG index = 0;
    ULONGLONG writeTime = 0;
    ULONGLONG changeTime = 0;
    bool operator==(const FileState&) const = default;
};

bool StateOfOpenFile(HANDLE handle, FileState& out) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILETIME change{};
    if (handle == CFile::hFileNull || !GetFileInformationByHandle(handle, &info) ||
        !GetFileChangeTime(handle, &change))
        return false;
    out.volume = info.dwVolumeSerialNumber;
    out.index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.writeTime = FileTimeToQuad(info.ftLastWriteTime);
    out.changeTime = FileTimeToQuad(change);
    return true;
}

// The state of the file that `path` names now; false when none is there.
// The look asks for no access, so no holder's share mode refuses it.
bool StateOfNamedFile(LPCWSTR path, FileState& out) {
    const HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = StateOfOpenFile(handle, out);
    CloseHandle(handle);
    return known;
}

// A copy holds what was read of the source. When the file at the source's
// name is no longer what the build began to read (rewritten, or another
// file put in its place meanwhile, by a program that takes no share locks),
// the copy's time is set to no later than that file's write time, and so
// earlier than its change time: by the freshness rule the next request then
// builds the copy anew, whatever times the change gave the file.
void StampIfSourceChanged(HxFile& copy, CFile* source, const FileState& readState) {
    FileState now;
    const bool found = StateOfNamedFile(source->GetFilePath(), now);
    if (found && now == readState) return;
    const ULONGLONG stamp = found ? std::min(now.writeTime, readState.writeTime) : readState.writeTime;
    const FILETIME time = FileTimeFromQuad(stamp);
    copy.FlushBuffer();  // no write may follow the stamp
    SetFileTime(copy.m_hFile, nullptr, nullptr, &time);
}

// A compressed copy open for reading with reading and deletion shared: the
// system's own file object, opened as HxFile opens it but for the share
// mode, so that a newer copy may take the name of one being sent.
class CopyReader : public HxFile {
public:
    bool OpenSharingDeletion(LPCWSTR path) {
        m_strFileName = MakeLongPath(path);
        const HANDLE handle = CreateFileW(m_strFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
        m_hFile = handle;
        m_bCloseOnDelete = TRUE;
        return true;
    }
};

std::unique_ptr<HxFile> OpenCopyForReading(LPCWSTR path) {
    if (!path || !*path) return nullptr;
    auto copy = std::make_unique<CopyReader>();
    if (!copy->OpenSharingDeletion(path)) return nullptr;
    return copy;
}

// Whether the copy at `copyPath` cannot be replaced at this moment: an open
// that does not share its deletion holds it (a reader of another program,
// or a lock). A download of this process shares it (OpenCopyForReading).
bool IsCopyHeld(LPCWSTR copyPath) { return QueryFileHolders(copyPath) != FILE_HOLDERS_NONE; }

// Builds the stream through `fill` into a temporary file of the process's
// own, deleted when closed: a copy for this request only, which leaves the
// copy's name to the old copy.
CopyBuild BuildAside(const std::function<bool(HxFile&, int&)>& fill, CFile** copy, int* zlibCode) {
    std::unique_ptr<HxFile> stream(OpenTempFile(1));
    int code = 0;
    bool filled = false;
    try {
        filled = fill(*stream, code);
        if (filled) stream->Seek(0, CFile::begin);
    } catch (const CException&) {
        code = kZlibErrno;  // the temporary file failed
        filled = false;
    }
    if (!filled) {
        if (zlibCode) *zlibCode = code;
        return CopyBuild::CompressFailed;
    }
    *copy = stream.release();
    return CopyBuild::BuiltAside;
}

// Builds a copy through `fill`, which compresses into the file it is handed:
// true when it did, else false with the code of the failure. The stream is
// written into a file of its own beside the copy and takes the copy's name
// only once it stands whole on disk: a build that fails or is cut off (a
// full disk, a process that dies) never leaves a part of a stream under the
// copy's name, where a later request would take it for a fresh copy and
// send it as whole. When built, the copy is handed out open at its start.
//
// An old copy that cannot be replaced (IsCopyHeld) is not waited for: the
// request has what it needs once the stream is built, so the stream is
// built aside (BuildAside) and the old copy left for a later request.
CopyBuild BuildCopy(CFile* source, LPCWSTR copyPath, const std::function<bool(HxFile&, int&)>& fill,
                    CFile** copy, int* zlibCode) {
    if (IsCopyHeld(copyPath)) return BuildAside(fill, copy, zlibCode);
    FileState readState;
    const bool stateKnown = StateOfOpenFile(*source, readState);
    ULONGLONG start = 0;
    bool startKnown = true;
    try {
        start = source->GetPosition();
    } catch (const CException&) {
        startKnown = false;
    }
    int code = 0;
    bool filled = false;
    CString written;                 // the file the stream is written into, beside the copy
    std::unique_ptr<HxFile> stream;  // that file, opened before it takes the copy's name
    const ReplaceOutcome outcome = WriteInPlaceOf(
        copyPath, FALSE,
        [&](HxFile& file) {
            written = file.GetFilePath();
            TakeModeOf(*source, file);  // the source's mode, not an old copy's
            filled = fill(file, code);
            if (filled && stateKnown) StampIfSourceChanged(file, source, readState);
            return filled;
        },
        [&] {
            // The stream stands whole on disk; the old copy may yet refuse to
            // be replaced (a reader came meanwhile). Opened now, with its
            // deletion shared, the stream stays this request's whether it
            // takes the copy's name or is removed again.
            stream = OpenCopyForReading(written);
            return true;
        });
    if (outcome == ReplaceOutcome::Written) {
        if (!stream) stream = OpenCopyForReading(copyPath);
        if (!stream) return CopyBuild::CreateFailed;
        *copy = stream.release();
        return CopyBuild::Built;
    }
    if (outcome == ReplaceOutcome::WriteFailed) {
        // A stream compressed whole whose bytes could not be put on disk
        // failed as a file does.
        if (zlibCode) *zlibCode = filled ? kZlibErrno : code;
        return CopyBuild::CompressFailed;
    }
    if (stream) {
        *copy = stream.release();
        return CopyBuild::BuiltAside;
    }
    // A reader that came to the old copy before the stream stood whole: the
    // stream is built again, aside, rather than the request failing.
    if (filled && startKnown && IsCopyHeld(copyPath)) {
        try {
            if (source->Seek(static_cast<LONGLONG>(start), CFile::begin) == start)
                return BuildAside(fill, copy, zlibCode);
        } catch (const CException&) {
        }
    }
    return CopyBuild::CreateFailed;
}

}  // namespace

// ---- byte-range names ----------------------------------------------------------------

BOOL ParseByteRangeName(LPCWSTR requestPath, ByteRangeRequest& out) {
    if (!requestPath || !*requestPath) return FALSE;
    // A range's title holds two "$", so a path with fewer holds no range:
    // most names are told so without splitting the path into its parts.
    int marks = 0;
    for (const WCHAR* at = requestPath; *at && marks < 2; ++at) marks += *at == u'$';
    if (marks < 2) return FALSE;
    HxPathParts parts(requestPath);
    CString title(parts.title);
    int first = title.Find(u'$');
    if (first < 0) return FALSE;
    int second = title.Find(u'$', first + 1);
    if (second < 0) return FALSE;

    CString realPath = CString(parts.drive) + parts.folder + title.Left(first) + parts.ext;
    if (!IsEntryOfFolder(realPath, parts.drive, parts.folder)) return FALSE;

    out.realPath = realPath;
    out.offsetText = title.Mid(first + 1, second - first - 1);
    out.lengthText = title.Mid(second + 1);
    out.offset = HexToInt64(out.offsetText);
    out.length = static_cast<DWORD>(HexToInt64(out.lengthText));
    return TRUE;
}

// ---- chunks of a page download -------------------------------------------------------

LONG TransferChunkSizeFor(LONG bufferKB) {
    if (bufferKB <= 0) return 1024 * 1024;
    if (bufferKB >= 65536) return 64 * 1024 * 1024;
    return bufferKB * 1024;
}

LONG ResponseBufferFlagFor(LONG bufferKB, LONG buffer) {
    return bufferKB <= 1024 ? buffer : 0;
}

LONG GetTransferChunkSize() { return TransferChunkSizeFor(BufferKB); }

LONG GetResponseBufferFlag() { return ResponseBufferFlagFor(BufferKB, Buffer); }

// ---- compressed copies --------------------------------------------------------------

LPCWSTR CompressedCopySuffix(int mode) {
    return (mode & kTransferCompressMask) == kTransferCompressCps ? u"cps" : u"cpz";
}

CString MakeCompressedCopyName(LPCWSTR requestPath, LPCWSTR suffix) {
    if (!requestPath || !*requestPath) return CString();
    HxPathParts parts(requestPath);
    if (!parts.title[0] && !parts.ext[0]) return CString();
    // A byte range is named by its numbers: every spelling of one range
    // (leading zeros, letter case, a sign, what ends a number) shares its copy.
    CString title(parts.title);
    ByteRangeRequest range;
    if (ParseByteRangeName(requestPath, range)) {
        CString numbers;
        numbers.Format(u"$%I64X$%X", static_cast<ULONGLONG>(range.offset), static_cast<unsigned>(range.length));
        title = title.Left(title.Find(u'$')) + numbers;
    }
    CString name;
    name.Format(u"%s%s%s%s-%s", parts.drive, parts.folder, title.GetString(), parts.ext,
                suffix ? suffix : u"");
    if (!IsEntryOfFolder(name, parts.drive, parts.folder)) return CString();
    return name;
}

bool CopyFreshnessTimeOf(CFile* file, FILETIME& out) {
    FILETIME write{}, change{};
    const HANDLE handle = file ? static_cast<HANDLE>(*file) : CFile::hFileNull;
    if (!WriteTimeOfOpenFile(file, write) || !GetFileChangeTime(handle, &change)) return false;
    out = FileTimeToQuad(change) > FileTimeToQuad(write) ? change : write;
    return true;
}

std::unique_ptr<CFile> OpenFreshCompressedCopy(LPCWSTR copyPath, const FILETIME& freshAfter, bool* unopenable) {
    if (unopenable) *unopenable = false;
    if (!copyPath || !*copyPath) return nullptr;
    auto isFresh = [&](const FILETIME& copyTime) { return FileTimeToQuad(copyTime) > FileTimeToQuad(freshAfter); };
    // The copy's time is read from the copy that is then sent: a copy put in
    // its place between a look at its name and its open is never sent as
    // fresh on the other's time.
    std::unique_ptr<CFile> copy(OpenCopyForReading(copyPath));
    FILETIME copyTime{};
    if (copy) {
        if (WriteTimeOfOpenFile(copy.get(), copyTime) && isFresh(copyTime)) return copy;
        return nullptr;
    }
    if (unopenable && GetFileWriteTime(copyPath, &copyTime)) *unopenable = isFresh(copyTime);
    return nullptr;
}

int CompressFile(CFile* source, CFile* destination, int* zlibCode) {
    return CompressFileToFile(destination, source, nullptr, zlibCode) > 0 ? 1 : 0;
}

bool IsRangeSendable(ULONGLONG fileLength, LONGLONG offset, DWORD length, bool compressed, ULONGLONG* available) {
    if (available) *available = 0;
    if (offset < 0) return false;
    const ULONGLONG start = static_cast<ULONGLONG>(offset);
    const ULONGLONG inFile = start < fileLength ? fileLength - start : 0;
    if (compressed) {
        if (available) *available = std::min<ULONGLONG>(inFile, length);
        return length <= inFile || length - inFile <= kRangeZeroFillLimit;
    }
    // A length of 0 stands for the file's whole length.
    const ULONGLONG count = length != 0 ? length : fileLength;
    if (available) *available = std::min(inFile, count);
    return inFile > 0 && count <= inFile;
}

ULONGLONG RangeCopyDiskLimit() {
    return RangeCopyKB > 0 ? static_cast<ULONGLONG>(RangeCopyKB) * 1024 : 0;
}

ULONGLONG RangeCopyCharge(ULONGLONG size) {
    constexpr ULONGLONG kBlock = 4096;
    return size == 0 ? kBlock : (size + kBlock - 1) / kBlock * kBlock;
}

namespace {

// A compressed copy of a byte range of a file, as a find of its folder
// reports it.
struct RangeCopyEntry {
    CString path;
    ULONGLONG charge = 0;
    ULONGLONG writeTime = 0;
};

// Whether the name found in a folder is a range copy of the file whose
// title and extension are given: "<title>$<offset>$<length><ext>-cps" or
// "-cpz", in any spelling of its numbers.
bool IsRangeCopyOf(const CString& folder, const CString& name, const CString& title, const CString& ext) {
    const int n = name.GetLength();
    if (n < 5) return false;
    const CString suffix = name.Right(4);
    if (suffix.CompareNoCase(u"-cps") != 0 && suffix.CompareNoCase(u"-cpz") != 0) return false;
    ByteRangeRequest range;
    if (!ParseByteRangeName(folder + name.Left(n - 4), range)) return false;
    HxPathParts real(range.realPath);
    return CString(real.title).CompareNoCase(title) == 0 && CString(real.ext).CompareNoCase(ext) == 0;
}

// The range copies of the file `realPath` lying beside it.
std::vector<RangeCopyEntry> FindRangeCopies(LPCWSTR realPath) {
    std::vector<RangeCopyEntry> found;
    HxPathParts parts(realPath);
    const CString folder = CString(parts.drive) + parts.folder;
    const CString title(parts.title), ext(parts.ext);
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(folder + title + u"$*", &data);
    if (find == INVALID_HANDLE_VALUE) return found;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const CString name(data.cFileName);
        if (!IsRangeCopyOf(folder, name, title, ext)) continue;
        const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        found.push_back({folder + name, RangeCopyCharge(size), FileTimeToQuad(data.ftLastWriteTime)});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

bool SamePath(const CString& a, LPCWSTR b) {
    CString fullA, fullB;
    if (!FullPath(a, fullA) || !FullPath(b, fullB)) return a.CompareNoCase(b) == 0;
    return fullA.CompareNoCase(fullB) == 0;
}

}  // namespace

BOOL TrimRangeCopies(LPCWSTR realPath, LPCWSTR newCopy, ULONGLONG limit) {
    if (limit == 0 || !realPath || !*realPath || !newCopy || !*newCopy) return FALSE;
    std::vector<RangeCopyEntry> copies = FindRangeCopies(realPath);
    ULONGLONG total = 0;
    bool newFound = false;
    std::vector<RangeCopyEntry> others;
    for (RangeCopyEntry& copy : copies) {
        total += copy.charge;
        if (!newFound && SamePath(copy.path, newCopy)) {
            newFound = true;
            // A copy that alone passes the limit takes no other's place.
            if (copy.charge > limit) return FALSE;
            continue;
        }
        others.push_back(std::move(copy));
    }
    // A new copy not seen (gone meanwhile) is not kept either.
    if (!newFound) return FALSE;
    std::sort(others.begin(), others.end(), [](const RangeCopyEntry& a, const RangeCopyEntry& b) {
        return a.writeTime != b.writeTime ? a.writeTime < b.writeTime : a.path.Compare(b.path) < 0;
    });
    size_t count = others.size() + 1;
    for (const RangeCopyEntry& copy : others) {
        if (total <= limit && count <= kRangeCopyCountLimit) break;
        // A copy another request is reading cannot go; the next one may.
        if (DeleteFileW(copy.path)) {
            total -= copy.charge;
            --count;
        }
    }
    return total <= limit && count <= kRangeCopyCountLimit ? TRUE : FALSE;
}

CopyBuild BuildCompressedCopy(CFile* source, LPCWSTR copyPath, CFile** copy, int* zlibCode) {
    *copy = nullptr;
    return BuildCopy(
        source, copyPath,
        [&](HxFile& file, int& code) {
            CopyContext context{};
            context.srcFile = source;
            context.dstFile = &file;
            // An empty source gives the empty stream, a copy like any other.
            code = PumpIntoCopy(ReadWholeCallback, context);
            return code == Z_OK;
        },
        copy, zlibCode);
}

CopyBuild BuildCompressedRangeCopy(CFile* source, LONGLONG offset, DWORD length, LPCWSTR copyPath,
                                   CFile** copy, int* zlibCode) {
    *copy = nullptr;
    return BuildCopy(
        source, copyPath,
        [&](HxFile& file, int& code) {
            if (length == 0) {
                code = 0;  // nothing to compress
                return false;
            }
            if (!SeekRangeStart(source, offset)) {
                code = kZlibErrno;
                return false;
            }
            RangeSource range{};
            range.srcFile = source;
            range.dstFile = &file;
            range.left = length;
            code = PumpIntoCopy(ReadRangeCallback, range);
            return code == Z_OK;
        },
        copy, zlibCode);
}

BOOL SeekRangeStart(CFile* source, LONGLONG offset) {
    if (!source || offset < 0) return FALSE;
    try {
        return source->Seek(offset, CFile::begin) == static_cast<ULONGLONG>(offset) ? TRUE : FALSE;
    } catch (const CException&) {
        return FALSE;
    }
}

LONG TransferResult(ULONGLONG count) {
    return count > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<LONG>(count);
}

// ---- the source of a transfer -------------------------------------------------------------

namespace {

// The open step when the file opened. A send through a compressed copy
// compares the copy's time with the file's: the times are then taken from
// the open file (the write time by a find of the name only when the file
// cannot tell it, and then no copy counts as fresh); any other send never
// reads them.
SourceOpen OpenedSource(LPCWSTR path, int mode, CFile* opened, TransferSource& out) {
    std::unique_ptr<CFile> file(opened);
    // What opened decides, not what the name showed before the open.
    if (IsOpenTempFile(path, file->m_hFile)) return SourceOpen::NoSuchFile;
    if ((mode & kTransferCompressMask) != 0) {
        if (!WriteTimeOfOpenFile(file.get(), out.writeTime) && !GetFileWriteTime(path, &out.writeTime))
            return SourceOpen::NoSuchFile;
        // A file that cannot tell when it came to its name has no fresh copy.
        if (!CopyFreshnessTimeOf(file.get(), out.copyFreshAfter)) out.copyFreshAfter = FileTimeFromQuad(~0ull);
    }
    out.file = std::move(file);
    return SourceOpen::Opened;
}

}  // namespace

SourceOpen OpenTransferSource(LPCWSTR path, int mode, TransferSource& out) {
    out = TransferSource{};
    if (!path || !*path) return SourceOpen::NoSuchFile;
    // A writer's temporary file, or one its writer left behind, is no file.
    if (IsTempFileInUseOrLeft(path)) return SourceOpen::NoSuchFile;
    out.lockRequested = (mode & kTransferLockMask) != 0;
    out.exclusive = (mode & kTransferLockExclusive) != 0;

    // The file is opened first; only an open that fails asks whether a find
    // sees the file at all, which tells a missing file from one that cannot
    // be opened. The answers are those of finding the file before opening
    // it, without a find for every file that opens.
    if (out.lockRequested) {
        // A lock's exclusive test and its reopen, in turn with every other
        // lock of the process (OpenFileLock).
        CFile* file = OpenFileLock(path, out.exclusive ? 2 : 1, &out.lockTestPassed);
        if (!file && !out.lockTestPassed) {
            return GetFileWriteTime(path, &out.writeTime) ? SourceOpen::LockFailed : SourceOpen::NoSuchFile;
        }
        if (!file) return SourceOpen::LockFailed;
        return OpenedSource(path, mode, file, out);
    }

    // Writing is denied while the file is read, so no other writer holds it
    // once it opened; a file another writer holds does not open. Only a
    // local file: a URL is never found, so it is not fetched.
    if (CFile* file = OpenLocalForRead(path)) return OpenedSource(path, mode, file, out);
    if (!GetFileWriteTime(path, &out.writeTime)) return SourceOpen::NoSuchFile;
    return SourceOpen::OpenFailed;
}

SourceOpen OpenTransferSource(LPCWSTR path, int mode, TransferSource& out, const LockedFileArray& held) {
    if ((mode & kTransferLockMask) != 0 && path && *path) {
        HeldFileSlot slot;
        const HeldFileRoom room = TakeHeldFileSlot(held, slot);
        if (room != HeldFileRoom::Free) {
            // No file is opened: the bound holds whatever the file.
            out = TransferSource{};
            out.lockRequested = TRUE;
            out.exclusive = (mode & kTransferLockExclusive) != 0;
            out.room = room;
            return GetFileWriteTime(path, &out.writeTime) ? SourceOpen::LockFailed : SourceOpen::NoSuchFile;
        }
        const SourceOpen opened = OpenTransferSource(path, mode, out);
        out.slot = std::move(slot);
        return opened;
    }
    return OpenTransferSource(path, mode, out);
}

void KeepOrCloseTransferSource(LockedFileArray& held, TransferSource& source) {
    if (source.lockRequested && source.file) held.Add(source.file.release(), source.slot);
    source.file.reset();
    source.slot.Release();
}

LONG SendThroughCompressedCopy(const CompressedRequest& request, TransferSource& source, LockedFileArray& held,
                               CompressedSend& send) {
    const CString copyPath = MakeCompressedCopyName(request.requestPath, request.suffix);
    if (copyPath.IsEmpty()) {
        send.Failed(CopyFailure::NameRefused, request.requestPath, 0);
        source.file.reset();
        return 0;
    }

    bool unopenable = false;
    if (std::unique_ptr<CFile> copy = OpenFreshCompressedCopy(copyPath, source.copyFreshAfter, &unopenable)) {
        send.UsingCopy(copyPath);
        const LONG result = send.Send(copy.get(), false);
        copy.reset();
        KeepOrCloseTransferSource(held, source);
        return result;
    }
    if (unopenable) {
        send.CopyOpenFailed(copyPath);
        if (request.rangeCopyForOneCall && request.range) DeleteFileW(copyPath);
    }

    CFile* made = nullptr;
    int code = 0;
    const CopyBuild outcome =
        request.range
            ? BuildCompressedRangeCopy(source.file.get(), request.offset, request.length, copyPath, &made, &code)
            : BuildCompressedCopy(source.file.get(), copyPath, &made, &code);
    if (outcome != CopyBuild::Built && outcome != CopyBuild::BuiltAside) {
        send.Failed(outcome == CopyBuild::CreateFailed ? CopyFailure::CreateFailed : CopyFailure::CompressFailed,
                    copyPath, code);
        source.file.reset();
        return 0;
    }
    std::unique_ptr<CFile> copy(made);
    send.Built(source.file.get(), copy.get());
    // A range's copy that serves one call only goes with it, and so does one
    // that the disk allowed for the copies of its file cannot keep (the
    // oldest others go first). A stream built aside is no file to keep or
    // remove: the name is still the old copy's.
    const bool placed = outcome == CopyBuild::Built;
    bool oneCall = placed && request.range && request.rangeCopyForOneCall;
    if (placed && request.range && !oneCall) {
        ByteRangeRequest parsed;
        oneCall = !ParseByteRangeName(request.requestPath, parsed) ||
                  !TrimRangeCopies(parsed.realPath, copyPath, RangeCopyDiskLimit());
    }
    const LONG result = send.Send(copy.get(), true);
    copy.reset();
    if (oneCall) DeleteFileW(copyPath);
    KeepOrCloseTransferSource(held, source);
    return result;
}

// ---- encipherment -----------------------------------------------------------------------------

HxFile* EncipherToTempFile(HxCryptEx& cipher, CFile* source, ULONGLONG length) {
    if (!source) return nullptr;
    HxFile* plain = dynamic_cast<HxFile*>(source);
    std::unique_ptr<HxFile> staged;
    if (!plain) {
        staged = std::make_unique<HxFile>(HXFILE_TYPE_MEMORY);
        HxFile::CopyData(source, staged.get(), length);
        staged->Seek(0, CFile::begin);
        plain = staged.get();
    }
    HxFile* temp = OpenTempFile(1);
    if (!temp) return nullptr;
    try {
        cipher.EncryptFile(plain, temp, length);
    } catch (const CException&) {
        delete temp;
        return nullptr;
    }
    temp->Seek(0, CFile::begin);
    return temp;
}

// ---- held files ---------------------------------------------------------------------------------

namespace {

std::mutex& LockTestMutex() {
    static std::mutex mutex;
    return mutex;
}

// The spelling of a path under which two spellings of one path compare
// equal (without regard to case): the long-path form loses its prefix
// ("\\?\UNC\" becomes "\\"), in which "." and ".." are names; any other
// form is made full ("/" read as "\", "." and ".." resolved, relative paths
// taken against the current folder), at any length.
CString HeldPathKey(LPCWSTR path) {
    const std::u16string_view p(path);
    if (p.starts_with(u"\\\\?\\UNC\\")) return CString(u"\\" + std::u16string(p.substr(7)));
    if (p.starts_with(u"\\\\?\\")) return CString(p.substr(4));
    CString full;
    return FullPath(path, full) ? full : CString(path);
}

}  // namespace

BOOL IsHeldFilePath(const CFile* file, LPCWSTR path) {
    if (!file || !path || !*path) return FALSE;
    return HeldPathKey(file->GetFilePath()).CompareNoCase(HeldPathKey(path)) == 0;
}

INT_PTR FindHeldFile(const LockedFileArray& files, LPCWSTR path) {
    if (!path || !*path) return -1;
    const CString key = HeldPathKey(path);
    // A held name written exactly so goes first: on Linux "Map.dat" and
    // "map.dat" may be two files, and the one the path opens is the one
    // written alike.
    INT_PTR first = -1;
    for (INT_PTR i = 0; i < files.GetSize(); ++i) {
        if (!files[i]) continue;
        const CString held = HeldPathKey(files[i]->GetFilePath());
        if (held == key) return i;
        if (first < 0 && held.CompareNoCase(key) == 0) first = i;
    }
    return first;
}

// ---- the bound on held files ----

namespace {

// The files held in every list of the process, and the slots taken for
// locks being opened.
std::atomic<LONG> g_heldFiles{0};

}  // namespace

HeldFileSlot::HeldFileSlot(HeldFileSlot&& other) noexcept : taken_(other.taken_) { other.taken_ = false; }

HeldFileSlot& HeldFileSlot::operator=(HeldFileSlot&& other) noexcept {
    if (this != &other) {
        Release();
        taken_ = other.taken_;
        other.taken_ = false;
    }
    return *this;
}

HeldFileSlot::~HeldFileSlot() { Release(); }

void HeldFileSlot::Release() {
    if (taken_) g_heldFiles.fetch_sub(1, std::memory_order_relaxed);
    taken_ = false;
}

LockedFileArray::~LockedFileArray() { g_heldFiles.fetch_sub(static_cast<LONG>(GetSize()), std::memory_order_relaxed); }

INT_PTR LockedFileArray::Add(CFile* file) {
    // Marked as a lock, so that an upload refuses it at once instead of
    // waiting for it as for a download.
    if (file) MarkFileAsLock(file->m_hFile);
    const INT_PTR index = Base::Add(file);
    g_heldFiles.fetch_add(1, std::memory_order_relaxed);
    return index;
}

INT_PTR LockedFileArray::Add(CFile* file, HeldFileSlot& slot) {
    if (!slot) return Add(file);
    if (file) MarkFileAsLock(file->m_hFile);
    const INT_PTR index = Base::Add(file);
    slot.taken_ = false;  // its place is the entry's now
    return index;
}

void LockedFileArray::RemoveAt(INT_PTR index, INT_PTR count) {
    Base::RemoveAt(index, count);
    g_heldFiles.fetch_sub(static_cast<LONG>(count), std::memory_order_relaxed);
}

void LockedFileArray::RemoveAll() noexcept {
    g_heldFiles.fetch_sub(static_cast<LONG>(GetSize()), std::memory_order_relaxed);
    Base::RemoveAll();
}

LONG HeldFileLimitPerObject() { return LockLimit >= 1 ? LockLimit : kDefaultLockLimit; }

LONG HeldFileLimitTotal() {
    // Held files never take more than half of what the process may have
    // open: the rest serves every other request (and the holders' own
    // releases), whatever the setting says.
    const LONG setting = LockLimitTotal >= 1 ? LockLimitTotal : kDefaultLockLimitTotal;
    return std::max<LONG>(1, std::min<LONG>(setting, _getmaxstdio() / 2));
}

LONG HeldFilesInProcess() { return g_heldFiles.load(std::memory_order_relaxed); }

HeldFileRoom TakeHeldFileSlot(const LockedFileArray& held, HeldFileSlot& slot) {
    slot.Release();
    // An object's calls come one at a time: its own count is exact.
    if (held.GetSize() >= HeldFileLimitPerObject()) return HeldFileRoom::ObjectFull;
    const LONG total = HeldFileLimitTotal();
    LONG now = g_heldFiles.load(std::memory_order_relaxed);
    do {
        if (now >= total) return HeldFileRoom::ProcessFull;
    } while (!g_heldFiles.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    slot.taken_ = true;
    return HeldFileRoom::Free;
}

CString HeldFileBoundText(HeldFileRoom room, const LockedFileArray& held) {
    CString text;
    if (room == HeldFileRoom::ObjectFull) {
        text.Format(u"this object holds %d files (at most %d)", static_cast<LONG>(held.GetSize()),
                    HeldFileLimitPerObject());
    } else {
        text.Format(u"the process holds %d files (at most %d)", HeldFilesInProcess(), HeldFileLimitTotal());
    }
    return text;
}

void ReleaseHeldFile(LockedFileArray& files, INT_PTR index) {
    if (index < 0 || index >= files.GetSize()) return;
    CFile* file = files[index];
    files.RemoveAt(index);
    delete file;
}

void ReleaseAllHeldFiles(LockedFileArray& files) {
    for (INT_PTR i = 0; i < files.GetSize(); ++i) delete files[i];
    files.RemoveAll();
}

std::mutex& LockRequestTurn() { return LockTestMutex(); }

CFile* OpenFileLock(LPCWSTR path, int mode, BOOL* testPassed) {
    if (testPassed) *testPassed = FALSE;
    if (!path || !*path) return nullptr;
    // Between the test and the reopen the file is free: a second lock asked
    // for then would pass its test as well, and both would be granted. The
    // locks of this process take their two opens one at a time.
    std::lock_guard<std::mutex> turn(LockTestMutex());
    CFile* file = OpenFileForAccess(path, 2);
    if (!file) return nullptr;
    if (testPassed) *testPassed = TRUE;
    if (mode != 2) {
        delete file;
        file = OpenFileForAccess(path, mode);
    }
    return file;
}

BOOL IsFileLocked(LPCWSTR path) {
    CFile* file = (path && *path) ? OpenFileForAccess(path, 2) : nullptr;
    if (!file) return TRUE;
    delete file;
    return FALSE;
}

// ---- paths ------------------------------------------------------------------------------------

BOOL IsPathInsideFolder(LPCWSTR filePath, LPCWSTR folderPath) {
    return IsInside(filePath, folderPath, false) ? TRUE : FALSE;
}

BOOL IsPathBelowFolder(LPCWSTR filePath, LPCWSTR folderPath) {
    return IsInside(filePath, folderPath, true) ? TRUE : FALSE;
}

CString ResolveRequestPath(LPCWSTR requestPath, LPCWSTR refPath) {
    LPCWSTR target = requestPath ? requestPath : u"";
    ByteRangeRequest range;
    if (ParseByteRangeName(target, range)) {
        CString resolved = ResolveFilePath(range.realPath, refPath);
        HxPathParts parts(resolved);
        CString result;
        result.Format(u"%s%s%s$%s$%s%s", parts.drive, parts.folder, parts.title,
                      range.offsetText.GetString(), range.lengthText.GetString(), parts.ext);
        return result;
    }
    return ResolveFilePath(target, refPath);
}
