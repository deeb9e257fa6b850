// The file-delivery machinery that both automation components share: the
// mode bits of a transfer, byte-range request names, the names and the
// freshness rule of compressed copies, opening the source of a transfer,
// building a compressed copy, enciphering into a temporary file, and the
// helpers around the files an object holds open as locks.
//
// None of these functions logs or sets a status: each reports what
// happened, and the component writes its own log lines and status.
#pragma once

#include <memory>
#include <mutex>

#include "platform/afxcoll.h"
#include "platform/cstring.h"
#include "platform/wintime.h"
#include "platform/wintypes.h"

class CFile;
class HxCryptEx;
class HxFile;

class LockedFileArray;

// Whether an object may take one more lock.
enum class HeldFileRoom {
    Free,         // a place is taken
    ObjectFull,   // the object holds LockLimit files
    ProcessFull,  // the process holds LockLimitTotal files
};

// A place for one more file held as a lock, taken before the file is opened
// (TakeHeldFileSlot) and given to the list that keeps the file; a place no
// list took is given back when the slot goes.
class HeldFileSlot {
public:
    HeldFileSlot() = default;
    HeldFileSlot(HeldFileSlot&& other) noexcept;
    HeldFileSlot& operator=(HeldFileSlot&& other) noexcept;
    HeldFileSlot(const HeldFileSlot&) = delete;
    HeldFileSlot& operator=(const HeldFileSlot&) = delete;
    ~HeldFileSlot();
    explicit operator bool() const { return taken_; }
    void Release();

private:
    friend class LockedFileArray;
    friend HeldFileRoom TakeHeldFileSlot(const LockedFileArray&, HeldFileSlot&);
    bool taken_ = false;
};

// The files an object holds open as locks. Every entry of every list counts
// toward the process's bound (LockLimitTotal), as does every slot taken for
// a lock not yet kept: entries come and go through the calls below only (the
// array's other ways of changing its size are closed; it may be read as the
// framework's array). The list does not own its files: whoever removes an
// entry closes its file.
class LockedFileArray : public CArray<CFile*, CFile*> {
    using Base = CArray<CFile*, CFile*>;

public:
    LockedFileArray() = default;
    LockedFileArray(const LockedFileArray&) = delete;
    LockedFileArray& operator=(const LockedFileArray&) = delete;
    ~LockedFileArray() override;

    // Keeps a file, in the place of `slot` when it holds one. Without one
    // (a lock given up and taken again by its holder) no bound is asked.
    INT_PTR Add(CFile* file);
    INT_PTR Add(CFile* file, HeldFileSlot& slot);
    void RemoveAt(INT_PTR index, INT_PTR count = 1);
    void RemoveAll() noexcept;

    void SetSize(INT_PTR, INT_PTR = -1) = delete;
    void SetAtGrow(INT_PTR, CFile*) = delete;
    INT_PTR Append(const Base&) = delete;
    void Copy(const Base&) = delete;
    void InsertAt(INT_PTR, CFile*, INT_PTR = 1) = delete;
    void InsertAt(INT_PTR, const Base*) = delete;
};

// Whether an object holding `held` may take one more lock.
HeldFileRoom TakeHeldFileSlot(const LockedFileArray& held, HeldFileSlot& slot);

// What a log line says of a lock refused for a bound: "this object holds 64
// files (at most 64)", "the process holds 4096 files (at most 4096)".
CString HeldFileBoundText(HeldFileRoom room, const LockedFileArray& held);

// The files held as locks in the process (and the slots taken for locks
// being opened).
LONG HeldFilesInProcess();
// The bounds in force: LockLimit and LockLimitTotal, at least 1; the
// process's bound never more than half its descriptor limit (_getmaxstdio).
LONG HeldFileLimitPerObject();
LONG HeldFileLimitTotal();

// ---- mode bits of a transfer ---------------------------------------------------

constexpr int kTransferCompressCps = 0x01;  // through a compressed copy "-cps"
constexpr int kTransferLockRead = 0x02;     // keep the file open, writing denied
constexpr int kTransferLockExclusive = 0x04;  // keep the file open, nothing shared
constexpr int kTransferCompressCpz = 0x10;  // through a compressed copy "-cpz"
constexpr int kTransferEncipher = 0x20;     // encipher what is sent
constexpr int kTransferOwnCipher = 0x40;    // handle component: the own stream cipher

constexpr int kTransferCompressMask = kTransferCompressCps | kTransferCompressCpz;
constexpr int kTransferLockMask = kTransferLockRead | kTransferLockExclusive;

// ---- byte-range names -------------------------------------------------------------

// A request path whose file title holds a "$" and, after it, a second "$":
// "C:\maps\area$1F400$8000.dat" asks for 0x8000 bytes from offset 0x1F400 of
// "C:\maps\area.dat". "$" signs of the folder or the extension do not count.
struct ByteRangeRequest {
    CString realPath;     // drive, folder, title before the first "$", extension
    CString offsetText;   // the text between the first and the second "$"
    CString lengthText;   // the text after the second "$" up to the extension
    LONGLONG offset = 0;  // offsetText read as hexadecimal
    DWORD length = 0;     // the low 32 bits of lengthText read as hexadecimal
};

// TRUE and `out` filled when `requestPath` is a byte-range name whose real
// file lies in the request's own folder; FALSE (out untouched) for an
// ordinary name, and for a name whose real file would not be a file of that
// folder (such as a title ".." before the first "$" with an extension ".").
BOOL ParseByteRangeName(LPCWSTR requestPath, ByteRangeRequest& out);

// ---- chunks of a page download ------------------------------------------------------

// The chunk of a download for a BufferKB setting: 1 MiB for 0 or less,
// 64 MiB for 65536 or more, else that many KiB.
LONG TransferChunkSizeFor(LONG bufferKB);
// The response's buffering switch (and per-chunk flush) for the settings:
// `buffer` while bufferKB is 1024 or less, else 0.
LONG ResponseBufferFlagFor(LONG bufferKB, LONG buffer);
// The same for the service's settings BufferKB and Buffer.
LONG GetTransferChunkSize();
LONG GetResponseBufferFlag();

// ---- compressed copies -----------------------------------------------------------

// "cps" when (mode & 0x11) is 0x01 alone, else "cpz".
LPCWSTR CompressedCopySuffix(int mode);

// The request path joined again from its parts, "-" and the suffix:
// "C:\maps\area.dat-cpz", "C:\maps\area$1F400$8000.dat-cps". A byte range's
// copy is named by its numbers, whatever their spelling: offset and length
// in uppercase hexadecimal without leading zeros, so that every name of one
// range ("area$01f400$08000.dat") shares one copy. Empty when the name would
// not lie in the request path's own folder or has no name there.
CString MakeCompressedCopyName(LPCWSTR requestPath, LPCWSTR suffix);

// The time that a compressed copy of the open file must be strictly later
// than to be fresh: the later of the file's last-write time and its change
// time. A file renamed or linked into its place keeps its old write time
// (`mv`, `ln`), which may be earlier than a copy built of the file that
// stood there before; its change time is when it came there. Any other
// change of the file (its mode, its times) also makes its copies stale: a
// copy is built anew more often than needed rather than sent stale. FALSE
// when the file cannot tell its times.
bool CopyFreshnessTimeOf(CFile* file, FILETIME& out);

// The copy at `copyPath`, open for reading, when it is sent as it stands
// rather than rebuilt: its last-write time, read from the copy opened, is
// strictly later than `freshAfter` (CopyFreshnessTimeOf the file). Null when
// there is no such copy; then `unopenable` (may be null) tells whether a
// copy fresh by its name could not be opened (another holds it without
// sharing reading). The copy is opened sharing reading and deletion, so
// that a copy being sent never keeps a newer one from taking its name: the
// reader goes on with the copy it opened.
std::unique_ptr<CFile> OpenFreshCompressedCopy(LPCWSTR copyPath, const FILETIME& freshAfter, bool* unopenable);

// Compresses the source from its current position into the destination as
// a zlib stream: 1 when that produced bytes, else 0 with the zlib code in
// `zlibCode` (which an empty source leaves alone). A destination that cannot
// be written throws the file's exception.
int CompressFile(CFile* source, CFile* destination, int* zlibCode);

enum class CopyBuild {
    Built,           // the copy is open, positioned at its start
    BuiltAside,      // the same, but the old copy could not be replaced (a reader
                     // holds it without sharing its deletion): the stream built is
                     // open for this request only and leaves no file behind; the
                     // old copy stays, stale, for a later request to replace
    CreateFailed,    // the copy could not be created
    CompressFailed,  // compressing failed; the copy was closed and removed
};

// Makes the copy anew (an existing one is replaced) from the source's
// current position to its end; an empty source gives the empty stream
// (78 9C 03 00 00 00 00 01). The stream is written into a "ZEL….TMP" file
// beside the copy and put in place whole (WriteInPlaceOf), so that no
// request ever finds a part of a stream under the copy's name, whether the
// build failed, ran out of disk or its process died. An old copy that an
// open holds without sharing its deletion (a reader of another program)
// cannot be replaced; it is not waited for: the stream is then written into
// a temporary file of the process, deleted when closed, and handed out all
// the same (BuiltAside). A reader that comes while the stream is written
// does not waste it either: the stream is opened for reading before it takes
// the copy's name, and handed out whether or not it took it.
// When the file at the source's name changed while the copy was made
// (written, or another file put in its place), the copy gets a time no later
// than the file's, so that it is not taken as fresh. `copy` receives the
// copy, open for reading at its start, when Built or BuiltAside; `zlibCode`
// the compression's code when CompressFailed.
CopyBuild BuildCompressedCopy(CFile* source, LPCWSTR copyPath, CFile** copy, int* zlibCode);

// The most zero bytes that complete a compressed range past the end of its
// file: a block read that runs past the end, as clients make, is completed;
// a longer tail of nothing is refused before any work (it would cost CPU for
// no byte of the file).
constexpr ULONGLONG kRangeZeroFillLimit = 4 * 1024 * 1024;

// Whether a byte range of a file of `fileLength` bytes can be sent: a plain
// one only when it starts in the file and all of it lies in the file (a
// length of 0 stands for the file's whole length, from the offset); a
// compressed one when it starts at 0 or later and what passes the end of the
// file, completed with zeros, is at most kRangeZeroFillLimit bytes.
// `available` (may be null) receives the count of the range's bytes that
// lie in the file.
bool IsRangeSendable(ULONGLONG fileLength, LONGLONG offset, DWORD length, bool compressed,
                     ULONGLONG* available = nullptr);

// The disk that the compressed copies of byte ranges of one file may take,
// from RangeCopyKB: 0 when none is kept.
ULONGLONG RangeCopyDiskLimit();

// What a range copy of `size` bytes counts toward that limit: its size,
// rounded up to whole 4 KiB blocks (at least one).
ULONGLONG RangeCopyCharge(ULONGLONG size);

// The most range copies kept of one file, whatever their size: each is a
// name in the file's folder, which every new copy's trim and every lookup
// of a name missing as written reads through.
constexpr size_t kRangeCopyCountLimit = 64;

// Keeps the compressed range copies of the file `realPath` within `limit`
// bytes together and kRangeCopyCountLimit in number, once the copy
// `newCopy` (one of them) was built: the others are removed oldest first
// (by last-write time) while either bound is passed; one that cannot be
// removed (in use) is passed over. TRUE when the copies left, the new one
// included, are within both; FALSE when the new copy cannot be kept (it is
// then left for the caller to remove once sent); a copy that alone passes
// the limit takes no other's place.
BOOL TrimRangeCopies(LPCWSTR realPath, LPCWSTR newCopy, ULONGLONG limit);

// The same for `length` bytes from `offset` of the source, completed with
// zero bytes where the file ends (so a range that passes the end of the file
// is completed with zeros). The bytes go to the compressor a buffer at a
// time: memory stays bounded whatever the length. A negative or unreachable
// offset, or a source that cannot be read, fails as CompressFailed with code
// -1 (Z_ERRNO); a length of 0 with code 0. A failed copy is removed.
CopyBuild BuildCompressedRangeCopy(CFile* source, LONGLONG offset, DWORD length, LPCWSTR copyPath,
                                   CFile** copy, int* zlibCode);

// Moves the source to a byte range's offset: FALSE for a negative offset
// (0x8000000000000000 and above read as a count) and when the seek fails.
BOOL SeekRangeStart(CFile* source, LONGLONG offset);

// The 32-bit result of a transfer of `count` bytes: the count while it fits
// in a signed 32-bit number, else 0x7FFFFFFF, so that a success is never
// reported as 0 (or as a negative count).
LONG TransferResult(ULONGLONG count);

// ---- the source of a transfer ---------------------------------------------------------

enum class SourceOpen {
    Opened,      // `file` is the source
    NoSuchFile,  // the file's last-write time could not be read
    LockFailed,  // a lock was requested and could not be taken
    OpenFailed,  // no lock requested and the file could not be opened for reading
};

struct TransferSource {
    std::unique_ptr<CFile> file;  // the open source, closed with the source unless kept as a lock
    HeldFileSlot slot;            // a lock's place among the held files
    HeldFileRoom room = HeldFileRoom::Free;  // LockFailed for want of a place: which bound
    FILETIME writeTime{};      // the file's last-write time, when the send goes through a compressed copy
    FILETIME copyFreshAfter{};  // then also: what a copy must be later than (CopyFreshnessTimeOf)
    BOOL lockRequested = FALSE;  // (mode & 0x06) != 0
    BOOL exclusive = FALSE;      // 0x04 set: the source is the exclusive open itself
    BOOL lockTestPassed = FALSE;  // a lock request's exclusive open succeeded
};

// The open step of a download. A lock request first opens the file
// exclusively; unless 0x04 is set that is closed and the file reopened for
// reading with writing denied (the source then stands as a read lock).
// Without a lock request the file is opened for reading with writing denied,
// so that no other writer holds it while it is sent. The write time comes
// from the open file; only an open that fails asks a find of the name,
// which tells a missing file from one that cannot be opened. Nothing is
// logged.
SourceOpen OpenTransferSource(LPCWSTR path, int mode, TransferSource& out);
// The same for an object that holds `held`: a lock request first takes a
// place among the held files (TakeHeldFileSlot); without one it fails as
// LockFailed with `out.room` telling the bound (a missing file is still
// NoSuchFile), before any open.
SourceOpen OpenTransferSource(LPCWSTR path, int mode, TransferSource& out, const LockedFileArray& held);

// After a send: a requested lock stays held, added to `held`; any other
// source is closed. The source no longer names the file either way.
void KeepOrCloseTransferSource(LockedFileArray& held, TransferSource& source);

// ---- sending through a compressed copy -------------------------------------------------

// What a send through a compressed copy asks of the request.
struct CompressedRequest {
    LPCWSTR requestPath = nullptr;  // the path the copy's name is made from
    LPCWSTR suffix = u"cpz";        // "cpz" or "cps"
    bool range = false;             // `length` bytes at `offset` rather than the whole file
    LONGLONG offset = 0;
    DWORD length = 0;
    bool rangeCopyForOneCall = false;  // a range's copy is removed once sent
};

enum class CopyFailure {
    NameRefused,     // the copy's name would leave the file's folder: never created
    CreateFailed,    // the copy could not be created (or replaced)
    CompressFailed,  // compressing failed; no copy is left
};

// The component's side of a send through a compressed copy: how it sends a
// copy, and its log lines and status for each turn the send takes.
class CompressedSend {
public:
    virtual ~CompressedSend() = default;
    // Sends the copy from its start; `built` tells a copy made by this call.
    // The count the call returns.
    virtual LONG Send(CFile* copy, bool built) = 0;
    // A fresh copy is sent as it stands.
    virtual void UsingCopy(LPCWSTR copyPath) = 0;
    // A copy fresh by its name could not be opened: a new one is built.
    virtual void CopyOpenFailed(LPCWSTR copyPath) = 0;
    // A copy was built from the source.
    virtual void Built(CFile* source, CFile* copy) = 0;
    // The send ends with nothing sent; `path` is the request path for
    // NameRefused, else the copy's; `zlibCode` for CompressFailed.
    virtual void Failed(CopyFailure failure, LPCWSTR path, int zlibCode) = 0;
};

// Sends the source of an open step through its compressed copy: the copy as
// it stands while it is fresh, else one built anew from the whole source or
// from the range, which is sent also when it cannot replace the old copy
// (BuiltAside). The source is then kept as a lock (in `held`) or closed.
// The count `send` returned, or 0 after `send` heard the failure.
LONG SendThroughCompressedCopy(const CompressedRequest& request, TransferSource& source, LockedFileArray& held,
                               CompressedSend& send);

// ---- encipherment -----------------------------------------------------------------------

// Enciphers `length` bytes from the source's current position into a new
// temporary file (deleted when closed) and moves that to its start. A
// source that is not one of the system's own file objects (a URL's, say) is
// first staged in memory, and a failure to read it there passes on as its
// exception. Null when no temporary file could be made or enciphering it
// failed. The caller deletes the result.
HxFile* EncipherToTempFile(HxCryptEx& cipher, CFile* source, ULONGLONG length);

// ---- held files (locks) -------------------------------------------------------------------

// Whether the held file was opened under `path`: its path as the file
// reports it and `path` are compared without regard to case, both as full
// paths ("/" read as "\", "." and ".." resolved; the long-path form "\\?\..."
// taken without its prefix), so that every spelling of the path finds it.
BOOL IsHeldFilePath(const CFile* file, LPCWSTR path);

// The index of the first held file opened under `path`, or -1; one whose
// path is written exactly alike comes before one that differs in case.
INT_PTR FindHeldFile(const LockedFileArray& files, LPCWSTR path);

// Closes and deletes the held file at `index` and removes its entry.
void ReleaseHeldFile(LockedFileArray& files, INT_PTR index);

// Closes and deletes every held file in list order and empties the list.
void ReleaseAllHeldFiles(LockedFileArray& files);

// The lock test and lock of LockFile: opens the file exclusively; when that
// succeeds (`testPassed` set) and `mode` is not 2, closes it and opens it
// again with OpenFileForAccess(`mode`): 1 a read lock, 0 nothing, any other
// value exclusive. Null when no file is open at the end. The locks of the
// process take their test and reopen one at a time, so that two of them
// asked for at once are never both granted.
CFile* OpenFileLock(LPCWSTR path, int mode, BOOL* testPassed);

// The turn of the process's lock requests, which OpenFileLock takes for its
// test and reopen. An object that lets go of a file it holds and takes it
// again (an upload in its place) keeps the turn from the one to the other,
// so that no lock of the process is granted in between. Never call
// OpenFileLock while holding it.
std::mutex& LockRequestTurn();

// TRUE when the file cannot be opened exclusively at this moment (also
// when it does not exist or this very process holds it open).
BOOL IsFileLocked(LPCWSTR path);

// ---- paths --------------------------------------------------------------------------------

// Whether `filePath` lies inside `folderPath`: both made full by the
// system's full-path rules ("/" read as "\", "." and ".." resolved), then
// the file path equals the folder path or begins with it at a folder
// boundary, letters compared without regard to case. FALSE when either is
// null or empty or cannot be made full.
BOOL IsPathInsideFolder(LPCWSTR filePath, LPCWSTR folderPath);

// The same, but the folder itself does not count: TRUE only for a path
// below the folder.
BOOL IsPathBelowFolder(LPCWSTR filePath, LPCWSTR folderPath);

// Where a file that may have moved is found relative to `refPath`
// (ResolveFilePath). A byte-range name is resolved through its real file
// and comes back with its offset and length texts put back between the
// resolved title and extension.
CString ResolveRequestPath(LPCWSTR requestPath, LPCWSTR refPath);
