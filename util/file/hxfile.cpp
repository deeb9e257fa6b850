/*
 * Carries file reads, writes and seeks to a Win32 handle, to an owned memory file, or through one
 * buffer in front of the handle. That buffer holds either bytes read ahead or bytes waiting to be
 * written, and a change of direction goes through FlushPending or DropReadAhead, which bring the
 * handle back to the logical position. Failed writes on the retried and buffered paths end in
 * Fail, which throws, records or stays quiet by the Report value and ThrowFlag. Overlapped files
 * keep their offset in m_overlapped, which Read and Write advance themselves.
 */
#include "util/file/hxfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/errtext.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "platform/winerror.h"
#include "platform/wintime.h"
#include "util/file/hxmemfile.h"
#include "util/file/pathparts.h"

namespace {

constexpr UINT kDefaultBufferSize = 0x10000;
// Ten attempts have nine pauses between them, so a write that keeps failing spends about 90 ms in
// pauses before it is reported.
constexpr int kWriteAttempts = 10;
constexpr DWORD kRetryPauseMs = 10;
constexpr ULONGLONG kSeekFailed = 0xFFFFFFFFFFFFFFFFull;

// The last-error record. Writers are rare (only while ThrowFlag is 0 or in
// a destructor), but a string must never be written by two threads at once.
std::mutex g_recordLock;
DWORD g_lastErrorCode = 0;
LONGLONG g_lastErrorTime = 0;
CString g_lastErrorFile;

// Saved values of the scoped mode objects.
CArray<int, int> g_throwStack;
CArray<int, int> g_buffStack;
CArray<int, int> g_recycleStack;

// FILETIME counts 100 ns steps from 1601. Taking off the difference leaves the steps since 1970,
// and ten million of them make a second: a count 25000000 above the difference gives 2.
LONGLONG NowUnixSeconds() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    constexpr ULONGLONG kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
    return static_cast<LONGLONG>((FileTimeToQuad(ft) - kEpochDifference) / 10000000ull);
}

void Record(DWORD code, const CString& file) {
    std::lock_guard<std::mutex> lock(g_recordLock);
    g_lastErrorFile = file;
    g_lastErrorCode = code;
    g_lastErrorTime = NowUnixSeconds();
}

// Saves the old value on top of the stack, so scoped objects must end in the reverse order of
// their creation. With ThrowFlag 1, an outer 0 and an inner 1 push 1 and then 0, and the
// destructors bring back 0 and then 1.
void Push(CArray<int, int>& stack, int& value, int newValue) {
    stack.Add(value);
    value = newValue;
}

void Pop(CArray<int, int>& stack, int& value) {
    if (stack.IsEmpty()) return;
    value = stack[stack.GetUpperBound()];
    stack.RemoveAt(stack.GetUpperBound());
}

}  // namespace

int HxFile::ThrowFlag = 1;
int HxFile::BuffMode = 0;
int HxFile::RecycleMode = 0;

// ---- life ----------------------------------------------------------------------------

HxFile::HxFile(int storageType)
    : m_pMem(nullptr), m_overlapped{}, m_pBuffer(nullptr), m_nBufferSize(kDefaultBufferSize),
      m_nReadAhead(0), m_nPending(0), m_nReadPos(0), m_type(storageType) {
    // m_type alone does not prove that the memory file or the buffer exists: IsBuffered also asks
    // for m_pBuffer, and the memory paths test m_pMem.
    if (storageType == HXFILE_TYPE_MEMORY) {
        m_pMem = new HxMemFile(TRUE);
    } else if (storageType == HXFILE_TYPE_BUFFERED) {
        // Without its buffer the object works as a plain file.
        m_pBuffer = static_cast<BYTE*>(std::malloc(m_nBufferSize));
    }
}

HxFile::HxFile(BYTE* buffer, UINT size)
    : m_pMem(nullptr), m_overlapped{}, m_pBuffer(nullptr), m_nBufferSize(kDefaultBufferSize),
      m_nReadAhead(0), m_nPending(0), m_nReadPos(0), m_type(HXFILE_TYPE_PLAIN) {
    if (buffer && size) m_pMem = new HxMemFile(buffer, size, 0, FALSE);
}

// Pending bytes need both the open handle and the buffer, so they go out before either is
// released, and the temporary file is deleted once its handle is closed. Report::Record keeps a
// failed flush from throwing out of the destructor.
HxFile::~HxFile() {
    CloseEvent();
    if (m_hFile != hFileNull) {
        FlushPending(Report::Record);
        CloseHandle(m_hFile);
        m_hFile = hFileNull;
    }
    delete m_pMem;
    m_pMem = nullptr;
    std::free(m_pBuffer);
    m_pBuffer = nullptr;
    m_bCloseOnDelete = FALSE;
    m_strFileName.Empty();
    if (!m_strTempName.IsEmpty()) DeleteFileW(m_strTempName);
}

// A null hEvent makes IsOverlapped false, so clearing it returns the object to ordinary transfers.
// Close does not come here: the event lasts until the next Open or the destructor.
void HxFile::CloseEvent() {
    if (m_overlapped.hEvent) {
        CloseHandle(m_overlapped.hEvent);
        m_overlapped.hEvent = nullptr;
    }
}

// ---- open ----------------------------------------------------------------------------

BOOL HxFile::Open(LPCWSTR fileName, UINT openFlags, CFileException* error) {
    openFlags &= ~static_cast<UINT>(typeBinary);
    if (m_hFile != hFileNull) {
        // Opening again must not leak the handle or its pending bytes.
        FlushPending(Report::Record);
        CloseHandle(m_hFile);
    }
    m_hFile = hFileNull;
    m_bCloseOnDelete = FALSE;
    ResetCounters();
    m_strFileName = MakeLongPath(fileName);

    CreateArgs args = CreateArgsOf(openFlags);
    if (openFlags & HXFILE_MODE_TEMPORARY) {
        // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it gives way to the other attributes.
        args.flagsAndAttributes &= ~FILE_ATTRIBUTE_NORMAL;
        args.flagsAndAttributes |= FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE;
    }
    // A new open decides afresh whether transfers are overlapped.
    CloseEvent();
    m_overlapped = OVERLAPPED{};
    if (openFlags & HXFILE_MODE_OVERLAPPED) {
        args.flagsAndAttributes |= FILE_FLAG_OVERLAPPED;
        // An auto-reset event, not signalled at first: the wait that sees a finished transfer also
        // resets it for the next one.
        m_overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    SECURITY_ATTRIBUTES sa{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), nullptr, args.inherit};
    HANDLE h = CreateFileW(m_strFileName, args.access, args.share, &sa, args.creation,
                           args.flagsAndAttributes, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        DWORD code = GetLastError();
        if (error) {
            error->m_lOsError = static_cast<LONG>(code);
            error->m_cause = CFileException::OsErrorToException(static_cast<LONG>(code));
            error->m_strFileName = m_strFileName;
        }
        return FALSE;
    }
    m_hFile = h;
    m_bCloseOnDelete = TRUE;
    return TRUE;
}

// ---- failure reports -----------------------------------------------------------------

void HxFile::Fail(bool diskFull, DWORD osError, Report report) {
    // ByThrowFlag throws while ThrowFlag is 1, Record fills the record whatever the flag, and
    // Quiet leaves a record only while the flag is 0. A throw skips the rest of the caller, so the
    // counters must already match the buffer when this is called.
    if (report == Report::ByThrowFlag && ThrowFlag == 1)
        AfxThrowFileException(diskFull ? CFileException::diskFull : CFileException::genericException, -1,
                              m_strFileName);
    if (report == Report::Record || ThrowFlag == 0)
        Record(diskFull ? HXFILE_ERROR_DISK_FULL : osError, m_strFileName);
}

// Up to 10 write calls, 10 ms apart, until one succeeds; `written` is what it
// wrote. A call that succeeds with 0 bytes is a full disk.
bool HxFile::WriteRetried(const BYTE* data, UINT count, UINT& written, Report report) {
    DWORD error = 0;
    for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
        DWORD n = 0;
        if (WriteFile(m_hFile, data, count, &n, nullptr)) {
            if (n == 0) {
                Fail(true, 0, report);
                return false;
            }
            written = n;
            return true;
        }
        error = GetLastError();
        if (attempt < kWriteAttempts) Sleep(kRetryPauseMs);
    }
    SetLastError(error);
    Fail(false, error, report);
    return false;
}

// ---- buffer --------------------------------------------------------------------------

void HxFile::ResetCounters() {
    m_nReadAhead = 0;
    m_nPending = 0;
    m_nReadPos = 0;
}

// The handle stands at the end of the block read ahead, the caller at m_nReadPos within it. With
// 100 bytes read ahead and 10 delivered, the handle goes back 90. The cast comes before the minus
// sign because negating an unsigned value would give a large positive one.
void HxFile::DropReadAhead() {
    if (m_nReadAhead > m_nReadPos && m_hFile != hFileNull) {
        LARGE_INTEGER back{};
        back.QuadPart = -static_cast<LONGLONG>(m_nReadAhead - m_nReadPos);
        SetFilePointerEx(m_hFile, back, nullptr, FILE_CURRENT);
    }
    m_nReadAhead = 0;
    m_nReadPos = 0;
}

// Writes the whole pending block; bytes a failed write left stay pending.
bool HxFile::WritePendingOut(Report report) {
    while (m_nPending > 0) {
        UINT written = 0;
        if (!WriteRetried(m_pBuffer, m_nPending, written, report)) return false;
        if (written < m_nPending) std::memmove(m_pBuffer, m_pBuffer + written, m_nPending - written);
        m_nPending -= written;
    }
    return true;
}

// On success the handle stands at the logical position and the counters are zero. On failure the
// unwritten bytes stay in the buffer for another try, except under Report::Record, whose callers
// close the handle next.
bool HxFile::FlushPending(Report report) {
    if (!IsBuffered()) {
        ResetCounters();
        return true;
    }
    if (m_nPending > 0) {
        DWORD written = 0;
        // One write call normally does it; what it leaves goes the retried way.
        if (!WriteFile(m_hFile, m_pBuffer, m_nPending, &written, nullptr)) {
            Fail(false, GetLastError(), report);
            if (report == Report::Record) ResetCounters();
            return false;
        }
        if (written < m_nPending) {
            std::memmove(m_pBuffer, m_pBuffer + written, m_nPending - written);
            m_nPending -= written;
            // WritePendingOut has already reported its own failure, so only the write of 0 bytes
            // is reported here, as a full disk.
            if (written == 0 || !WritePendingOut(report)) {
                if (written == 0) Fail(true, 0, report);
                if (report == Report::Record) ResetCounters();
                return false;
            }
        }
        m_nPending = 0;
    }
    DropReadAhead();
    ResetCounters();
    return true;
}

void HxFile::FlushBuffer() { FlushPending(Report::ByThrowFlag); }

// The buffer only grows: a request for 4096 keeps the initial 65536, one for 131072 doubles it.
// Given a null pointer realloc allocates, which serves an object that had no buffer; when it
// fails, the old buffer and size stay in force.
void HxFile::SetMode(int storageType, UINT bufferSize) {
    m_type = storageType;
    if (storageType != HXFILE_TYPE_BUFFERED) return;
    UINT size = std::max(bufferSize, m_nBufferSize);
    if (m_pBuffer && size == m_nBufferSize) return;
    if (BYTE* grown = static_cast<BYTE*>(std::realloc(m_pBuffer, size))) {
        m_pBuffer = grown;
        m_nBufferSize = size;
    }
}

// ---- transfers -------------------------------------------------------------------------

UINT HxFile::Read(void* buffer, UINT count) {
    if (count == 0) return 0;
    if (m_pMem) {
        if (m_pMem->GetLength() == 0) return 0;
        return m_pMem->Read(buffer, count);
    }
    if (IsOverlapped()) {
        // Clears a signal left from an earlier transfer, which would let the wait below end too
        // early.
        ResetEvent(m_overlapped.hEvent);
        if (!ReadFile(m_hFile, buffer, count, nullptr, &m_overlapped) && GetLastError() != ERROR_IO_PENDING)
            return 0;
        DWORD got = 0;
        if (!WaitOverlapped(&m_overlapped, &got)) return 0;
        AdvanceOverlapped(got);
        return got;
    }
    if (IsBuffered()) {
        if (m_nPending > 0 && !FlushPending(Report::Quiet)) return 0;
        BYTE* out = static_cast<BYTE*>(buffer);
        UINT delivered = 0;
        // Refills the buffer until the request is met or a read gives nothing. A request for
        // 100000 bytes takes 65536 from the first full block and 34464 from the second, leaving
        // 31072 read ahead; when the file ends sooner, the bytes delivered so far are returned.
        while (delivered < count) {
            if (m_nReadPos >= m_nReadAhead) {
                DWORD got = 0;
                if (!ReadFile(m_hFile, m_pBuffer, m_nBufferSize, &got, nullptr) || got == 0) {
                    m_nReadAhead = 0;
                    m_nReadPos = 0;
                    break;
                }
                m_nReadAhead = got;
                m_nReadPos = 0;
            }
            UINT n = std::min(count - delivered, m_nReadAhead - m_nReadPos);
            std::memcpy(out + delivered, m_pBuffer + m_nReadPos, n);
            m_nReadPos += n;
            delivered += n;
        }
        return delivered;
    }
    DWORD got = 0;
    if (!ReadFile(m_hFile, buffer, count, &got, nullptr)) return 0;
    return got;
}

// With 65530 bytes pending in a 65536-byte buffer, a write of 10 copies 6, writes the full block
// out and keeps 4 pending. If the block cannot be written the buffer stays full; a later call then
// finds room for 0 bytes and tries the block again before copying anything.
bool HxFile::WriteBuffered(const BYTE* data, UINT count, Report report) {
    DropReadAhead();
    while (count > 0) {
        UINT n = std::min(count, m_nBufferSize - m_nPending);
        std::memcpy(m_pBuffer + m_nPending, data, n);
        m_nPending += n;
        data += n;
        count -= n;
        if (m_nPending == m_nBufferSize) {
            UINT written = 0;
            if (!WriteRetried(m_pBuffer, m_nPending, written, report)) return false;
            if (written < m_nPending) std::memmove(m_pBuffer, m_pBuffer + written, m_nPending - written);
            m_nPending -= written;
        }
    }
    return true;
}

void HxFile::Write(const void* buffer, UINT count) {
    if (count == 0) return;
    const BYTE* data = static_cast<const BYTE*>(buffer);
    if (m_pMem) {
        m_pMem->Write(buffer, count);
        return;
    }
    if (IsOverlapped()) {
        if (!WriteFile(m_hFile, data, count, nullptr, &m_overlapped) && GetLastError() != ERROR_IO_PENDING)
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
        DWORD written = 0;
        if (!WaitOverlapped(&m_overlapped, &written))
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
        AdvanceOverlapped(count);
        if (written < count) AfxThrowFileException(CFileException::diskFull, -1, m_strFileName);
        return;
    }
    if (IsBuffered()) {
        WriteBuffered(data, count, Report::ByThrowFlag);
        return;
    }
    while (count > 0) {
        UINT written = 0;
        // A successful call wrote at least one byte, so the loop moves on behind a partial write;
        // a failure that does not throw ends it with the rest unwritten.
        if (!WriteRetried(data, count, written, Report::ByThrowFlag)) return;
        data += written;
        count -= written;
    }
}

// Starts at the handle's own position, which lies after any bytes read ahead and before any still
// pending.
UINT HxFile::ReadRaw(void* buffer, UINT count) {
    DWORD got = 0;
    if (!ReadFile(m_hFile, buffer, count, &got, nullptr)) return 0;
    return got;
}

BOOL HxFile::WriteNoThrow(const void* buffer, UINT count) {
    if (IsBuffered()) return WriteBuffered(static_cast<const BYTE*>(buffer), count, Report::Quiet) ? TRUE : FALSE;
    DWORD written = 0;
    return (WriteFile(m_hFile, buffer, count, &written, nullptr) && written == count) ? TRUE : FALSE;
}

// ---- overlapped transfers ----------------------------------------------------------------

void HxFile::AdvanceOverlapped(ULONGLONG by) {
    // Joins the two halves so that a carry crosses between them: offset 0xFFFFFFF0 advanced by
    // 0x20 becomes high 1, low 0x10.
    ULONGLONG offset = (static_cast<ULONGLONG>(m_overlapped.OffsetHigh) << 32) | m_overlapped.Offset;
    offset += by;
    m_overlapped.Offset = static_cast<DWORD>(offset);
    m_overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
}

// A transfer still under way counts as started; the buffer and the OVERLAPPED must then stay alive
// until WaitOverlapped has taken the result.
BOOL HxFile::ReadOverlapped(void* buffer, UINT count, OVERLAPPED* overlapped) {
    if (ReadFile(m_hFile, buffer, count, nullptr, overlapped)) return TRUE;
    return GetLastError() == ERROR_IO_PENDING ? TRUE : FALSE;
}

BOOL HxFile::WriteOverlapped(const void* buffer, UINT count, OVERLAPPED* overlapped) {
    if (WriteFile(m_hFile, buffer, count, nullptr, overlapped)) return TRUE;
    return GetLastError() == ERROR_IO_PENDING ? TRUE : FALSE;
}

BOOL HxFile::WaitOverlapped(OVERLAPPED* overlapped, DWORD* transferred) {
    if (!overlapped || !overlapped->hEvent) return FALSE;
    // The wait comes first, so GetOverlappedResult is told not to wait and just fetches the byte
    // count.
    if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
    DWORD n = 0;
    if (!GetOverlappedResult(m_hFile, overlapped, &n, FALSE)) return FALSE;
    if (transferred) *transferred = n;
    return TRUE;
}

BOOL HxFile::WaitOverlapped(DWORD* transferred) { return WaitOverlapped(&m_overlapped, transferred); }

// ---- positions and lengths -----------------------------------------------------------------

ULONGLONG HxFile::GetPosition() const {
    if (m_pMem) return m_pMem->GetPosition();
    // The handle's own position does not follow overlapped transfers.
    if (IsOverlapped())
        return (static_cast<ULONGLONG>(m_overlapped.OffsetHigh) << 32) | m_overlapped.Offset;
    // Reading ahead puts the handle past the logical position, pending bytes leave it short: a
    // handle at 100 with 100 read ahead and 10 consumed gives 10, a handle at 20 with 5 pending
    // gives 25.
    ULONGLONG handle = CFile::GetPosition();
    if (IsBuffered()) {
        if (m_nReadAhead > 0) return handle - (m_nReadAhead - m_nReadPos);
        return handle + m_nPending;
    }
    return handle;
}

ULONGLONG HxFile::Seek(LONGLONG offset, UINT from) {
    try {
        if (m_pMem) {
            if (offset == 0 && from == current) return m_pMem->GetPosition();
            return m_pMem->Seek(offset, from);
        }
        if (offset == 0 && from == current) return GetPosition();
        // The handle may stand elsewhere than the logical position, so a relative move is made
        // absolute before the flush: from logical position 10, an offset of 5 seeks to 15.
        if (from == current) {
            offset += static_cast<LONGLONG>(GetPosition());
            from = begin;
        }
        FlushBuffer();
        // Bytes a quiet flush could not write (the failure is on record)
        // cannot follow the handle to its new place.
        ResetCounters();
        ULONGLONG pos = CFile::Seek(offset, from);
        if (IsOverlapped()) {
            m_overlapped.Offset = static_cast<DWORD>(pos);
            m_overlapped.OffsetHigh = static_cast<DWORD>(pos >> 32);
        }
        return pos;
    } catch (const CException&) {
        return kSeekFailed;
    }
}

// A 100-byte file with 5 bytes pending at 98 has length 103; with them pending at 10 it stays 100.
ULONGLONG HxFile::GetLength() const {
    if (m_pMem) return m_pMem->GetLength();
    ULONGLONG length = CFile::GetLength();
    if (IsBuffered() && m_nPending > 0) {
        // Pending bytes may overwrite what the file holds: the length is
        // where they end, when that is past the file's end.
        length = std::max(length, CFile::GetPosition() + m_nPending);
    }
    return length;
}

void HxFile::SetLength(ULONGLONG newLength) {
    if (m_pMem) {
        m_pMem->SetLength(newLength);
        return;
    }
    FlushBuffer();
    ResetCounters();  // as in Seek: unwritten bytes do not follow the handle
    CFile::SetLength(newLength);
}

void HxFile::Flush() {
    if (m_pMem) {
        m_pMem->Flush();
        return;
    }
    FlushBuffer();
    CFile::Flush();
}

void HxFile::Close() {
    if (m_pMem) {
        m_pMem->Close();
        return;
    }
    if (m_hFile != hFileNull) {
        // The handle is closed even when the last bytes cannot be written: Abort closes it and the
        // caller still gets the exception. While ThrowFlag is 0 the flush returns instead, and the
        // steps below drop what is left and close normally.
        try {
            FlushBuffer();
        } catch (const CException&) {
            ResetCounters();
            CFile::Abort();
            throw;
        }
    }
    ResetCounters();
    CFile::Close();
}

void HxFile::Abort() {
    if (m_pMem) {
        m_pMem->Abort();
        return;
    }
    ResetCounters();
    CFile::Abort();
}

// ---- state ---------------------------------------------------------------------------------

BOOL HxFile::IsOpen() const { return (m_pMem || m_hFile != hFileNull) ? TRUE : FALSE; }

BOOL HxFile::IsMemory() const { return m_pMem ? TRUE : FALSE; }

BOOL HxFile::HasTempName() const { return m_strTempName.IsEmpty() ? FALSE : TRUE; }

BYTE* HxFile::GetMemoryBuffer() const { return m_pMem ? m_pMem->GetBuffer() : nullptr; }

// ---- last-error record and modes -------------------------------------------------------------

DWORD HxFile::GetLastErrorCode() {
    std::lock_guard<std::mutex> lock(g_recordLock);
    return g_lastErrorCode;
}

LONGLONG HxFile::GetLastErrorTime() {
    std::lock_guard<std::mutex> lock(g_recordLock);
    return g_lastErrorTime;
}

CString HxFile::GetLastErrorFile() {
    std::lock_guard<std::mutex> lock(g_recordLock);
    return g_lastErrorFile;
}

CString HxFile::GetLastErrorText() {
    // Reads the code through the getter, so the lock is free again before the system is asked for
    // the text.
    DWORD code = GetLastErrorCode();
    if (code == 0) return CString();
    if (code == HXFILE_ERROR_DISK_FULL) return CString(u"ディスクの空き容量なし");
    LPWSTR text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    CString result;
    if (n > 0 && text) result = CString(text, static_cast<int>(n));
    if (text) LocalFree(text);
    return result;
}

void HxFile::SetThrowFlag(int value) { ThrowFlag = value; }

HxFile::ThrowException::ThrowException(int value) {
    Push(g_throwStack, ThrowFlag, value);
    // With the code at 0, a nonzero code read later comes from a failure after this point. The
    // recorded time is left as it was.
    std::lock_guard<std::mutex> lock(g_recordLock);
    g_lastErrorCode = 0;
    g_lastErrorFile.Empty();
}

HxFile::ThrowException::~ThrowException() { Pop(g_throwStack, ThrowFlag); }

HxFile::OpenBuffMode::OpenBuffMode(int value) { Push(g_buffStack, BuffMode, value); }

HxFile::OpenBuffMode::~OpenBuffMode() { Pop(g_buffStack, BuffMode); }

HxFile::OpenWriteMode::OpenWriteMode(int value) { Push(g_recycleStack, RecycleMode, value); }

HxFile::OpenWriteMode::~OpenWriteMode() { Pop(g_recycleStack, RecycleMode); }
