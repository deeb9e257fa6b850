/*
 * Implements file access twice behind one set of virtual calls: over a Win32 handle, and over a
 * block of memory. A handle file gets its handle from a successful Open or from its constructor,
 * and m_bCloseOnDelete records whether the destructor closes it; a failing transfer or seek throws
 * with m_strFileName. A memory file keeps its content in m_lpBuffer, where m_nFileSize never
 * passes m_nBufferSize though m_nPosition may lie beyond both. Write and SetLength call GrowFile
 * before they touch bytes past the buffer, and m_bAutoDelete decides whether the block is freed.
 */
#include "platform/afxfile.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

// ---- CFile -------------------------------------------------------------------------

CFile::CFile() : m_hFile(hFileNull), m_bCloseOnDelete(FALSE) {}

CFile::CFile(HANDLE file) : m_hFile(file), m_bCloseOnDelete(FALSE) {}

// Delegating to CFile() completes the object first, so the destructor runs when the throw leaves
// here; a failed Open has left hFileNull, and nothing is closed.
CFile::CFile(LPCWSTR fileName, UINT openFlags) : CFile() {
    CFileException error;
    if (!Open(fileName, openFlags, &error)) throw error;
}

CFile::~CFile() {
    if (m_hFile != hFileNull && m_bCloseOnDelete) {
        try {
            Close();
        } catch (const CException&) {
            // A destructor reports nothing; the handle is gone either way.
        }
    }
}

CFile::CreateArgs CFile::CreateArgsOf(UINT openFlags) {
    CreateArgs args{};
    switch (openFlags & 3) {
    case modeRead: args.access = GENERIC_READ; break;
    case modeWrite: args.access = GENERIC_WRITE; break;
    case modeReadWrite: args.access = GENERIC_READ | GENERIC_WRITE; break;
    default: args.access = 0; break;
    }
    // The flags name what others are denied, the Win32 bits what they are allowed: shareDenyWrite
    // (0x20) becomes FILE_SHARE_READ.
    switch (openFlags & 0x70) {
    case shareDenyWrite: args.share = FILE_SHARE_READ; break;
    case shareDenyRead: args.share = FILE_SHARE_WRITE; break;
    case shareDenyNone: args.share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    default: args.share = 0; break;  // compatibility and exclusive modes alike
    }
    // modeNoTruncate counts only together with modeCreate; alone it still gives OPEN_EXISTING,
    // which fails on a missing file.
    if (openFlags & modeCreate)
        args.creation = (openFlags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;
    else
        args.creation = OPEN_EXISTING;
    args.flagsAndAttributes = FILE_ATTRIBUTE_NORMAL;
    if (openFlags & osNoBuffer) args.flagsAndAttributes |= FILE_FLAG_NO_BUFFERING;
    if (openFlags & osWriteThrough) args.flagsAndAttributes |= FILE_FLAG_WRITE_THROUGH;
    if (openFlags & osRandomAccess) args.flagsAndAttributes |= FILE_FLAG_RANDOM_ACCESS;
    if (openFlags & osSequentialScan) args.flagsAndAttributes |= FILE_FLAG_SEQUENTIAL_SCAN;
    args.inherit = (openFlags & modeNoInherit) ? FALSE : TRUE;
    return args;
}

BOOL CFile::Open(LPCWSTR fileName, UINT openFlags, CFileException* error) {
    // A second open must not leak the first handle.
    if (m_hFile != hFileNull && m_bCloseOnDelete) Abort();
    m_hFile = hFileNull;
    m_bCloseOnDelete = FALSE;
    m_strFileName.Empty();

    auto fail = [&](DWORD code) {
        if (error) {
            error->m_lOsError = static_cast<LONG>(code);
            error->m_cause = CFileException::OsErrorToException(static_cast<LONG>(code));
            error->m_strFileName = m_strFileName;
        }
        SetLastError(code);
        return FALSE;
    };

    if (!fileName || !*fileName) return fail(ERROR_INVALID_NAME);
    WCHAR full[4096];
    DWORD n = GetFullPathNameW(fileName, 4096, full, nullptr);
    // A result of 4096 or more means the buffer was too small, and 0 a failure; the name is then
    // kept as given. It is stored before the typeText check and the open below so that fail can
    // report it.
    m_strFileName = (n > 0 && n < 4096) ? CString(full) : CString(fileName);
    if (openFlags & typeText) return fail(ERROR_INVALID_PARAMETER);

    CreateArgs args = CreateArgsOf(openFlags & ~static_cast<UINT>(typeBinary));
    SECURITY_ATTRIBUTES sa{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), nullptr, args.inherit};
    HANDLE h = CreateFileW(fileName, args.access, args.share, &sa, args.creation,
                           args.flagsAndAttributes, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return fail(GetLastError());
    m_hFile = h;
    m_bCloseOnDelete = TRUE;
    return TRUE;
}

ULONGLONG CFile::GetPosition() const {
    LARGE_INTEGER zero{};
    LARGE_INTEGER pos{};
    if (!SetFilePointerEx(m_hFile, zero, &pos, FILE_CURRENT))
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
    return static_cast<ULONGLONG>(pos.QuadPart);
}

// The last separator wins: in C:\dir\a.txt it is at index 6, so Mid(7) gives a.txt. Without one,
// cut stays -1 and the whole name is returned.
CString CFile::GetFileName() const {
    int cut = -1;
    for (int i = 0; i < m_strFileName.GetLength(); ++i) {
        WCHAR c = m_strFileName.GetAt(i);
        if (c == u'\\' || c == u'/' || c == u':') cut = i;
    }
    return m_strFileName.Mid(cut + 1);
}

CString CFile::GetFileTitle() const {
    CString name = GetFileName();
    int dot = name.ReverseFind(u'.');
    return dot >= 0 ? name.Left(dot) : name;
}

CString CFile::GetFilePath() const { return m_strFileName; }

void CFile::SetFilePath(LPCWSTR newName) { m_strFileName = newName; }

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    // The SeekPosition values 0 to 2 equal FILE_BEGIN, FILE_CURRENT and FILE_END, so from goes to
    // the system unchanged once larger values are refused.
    if (from > end) CFileException::ThrowOsError(static_cast<LONG>(ERROR_INVALID_PARAMETER), m_strFileName);
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER pos{};
    if (!SetFilePointerEx(m_hFile, distance, &pos, from))
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
    return static_cast<ULONGLONG>(pos.QuadPart);
}

// SetEndOfFile cuts or extends at the current position, so the Seek must come first. A length
// above the LONGLONG maximum would turn negative in the cast and is refused before anything moves.
void CFile::SetLength(ULONGLONG newLength) {
    if (newLength > static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max()))
        CFileException::ThrowOsError(static_cast<LONG>(ERROR_INVALID_PARAMETER), m_strFileName);
    Seek(static_cast<LONGLONG>(newLength), begin);
    if (!SetEndOfFile(m_hFile))
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
}

ULONGLONG CFile::GetLength() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_hFile, &size))
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
    return static_cast<ULONGLONG>(size.QuadPart);
}

UINT CFile::Read(void* buffer, UINT count) {
    if (count == 0) return 0;
    DWORD got = 0;
    if (!ReadFile(m_hFile, buffer, count, &got, nullptr))
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
    return got;
}

void CFile::Write(const void* buffer, UINT count) {
    if (count == 0) return;
    DWORD written = 0;
    if (!WriteFile(m_hFile, buffer, count, &written, nullptr))
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
    if (written < count) AfxThrowFileException(CFileException::diskFull, -1, m_strFileName);
}

// Closes the handle even when m_bCloseOnDelete is FALSE; that flag restrains only the destructor
// and a new Open.
void CFile::Abort() {
    if (m_hFile != hFileNull) {
        CloseHandle(m_hFile);
        m_hFile = hFileNull;
    }
    m_bCloseOnDelete = FALSE;
    m_strFileName.Empty();
}

void CFile::Flush() {
    if (m_hFile == hFileNull) return;
    if (!FlushFileBuffers(m_hFile))
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
}

// The error code is taken right after CloseHandle and the name copied before it is emptied. The
// throw comes last, so that a failed close still leaves the object closed and the destructor does
// not try the handle again.
void CFile::Close() {
    bool failed = false;
    DWORD code = 0;
    if (m_hFile != hFileNull && !CloseHandle(m_hFile)) {
        failed = true;
        code = GetLastError();
    }
    m_hFile = hFileNull;
    m_bCloseOnDelete = FALSE;
    CString name = m_strFileName;
    m_strFileName.Empty();
    if (failed) CFileException::ThrowOsError(static_cast<LONG>(code), name);
}

// ---- CMemFile ------------------------------------------------------------------------

CMemFile::CMemFile(UINT growBytes)
    : m_nGrowBytes(growBytes), m_nPosition(0), m_nBufferSize(0), m_nFileSize(0),
      m_lpBuffer(nullptr), m_bAutoDelete(TRUE) {}

CMemFile::CMemFile(BYTE* buffer, UINT bufferSize, UINT growBytes) : CMemFile(growBytes) {
    Attach(buffer, bufferSize, growBytes);
}

CMemFile::~CMemFile() {
    if (m_lpBuffer) Close();
}

// With 8 bytes and growBytes 0 the file length is 8; with growBytes 16 it is 0 and the 8 bytes are
// room to write into before the first growth. A null buffer gives an empty file that will own
// whatever block it allocates.
void CMemFile::Attach(BYTE* buffer, UINT bufferSize, UINT growBytes) {
    if (m_lpBuffer && m_bAutoDelete) Free(m_lpBuffer);
    m_lpBuffer = buffer;
    m_nGrowBytes = growBytes;
    m_nBufferSize = buffer ? bufferSize : 0;
    m_nFileSize = growBytes == 0 ? m_nBufferSize : 0;
    m_nPosition = 0;
    m_bAutoDelete = buffer ? FALSE : TRUE;
}

BYTE* CMemFile::Detach() {
    BYTE* block = m_lpBuffer;
    m_lpBuffer = nullptr;
    m_nBufferSize = 0;
    m_nFileSize = 0;
    m_nPosition = 0;
    m_bAutoDelete = TRUE;  // a block made from now on is this object's own
    return block;
}

// malloc(0) may return null, which GrowFile would take for a failure, hence at least one byte.
BYTE* CMemFile::Alloc(SIZE_T bytes) { return static_cast<BYTE*>(std::malloc(bytes ? bytes : 1)); }

BYTE* CMemFile::Realloc(BYTE* block, SIZE_T bytes) {
    return static_cast<BYTE*>(std::realloc(block, bytes ? bytes : 1));
}

BYTE* CMemFile::Memcpy(BYTE* target, const BYTE* source, SIZE_T count) {
    if (count) std::memcpy(target, source, count);
    return target;
}

void CMemFile::Free(BYTE* block) { std::free(block); }

void CMemFile::GrowFile(SIZE_T newLength) {
    if (newLength <= m_nBufferSize) return;
    if (m_nGrowBytes == 0) AfxThrowMemoryException();
    // Rounds the missing bytes up to whole increments: for 10 bytes in a buffer of 8 with
    // increment 16, (2 + 15) / 16 is 1 step and the new size 24.
    SIZE_T steps = (newLength - m_nBufferSize + m_nGrowBytes - 1) / m_nGrowBytes;
    if (steps > (std::numeric_limits<SIZE_T>::max() - m_nBufferSize) / m_nGrowBytes)
        AfxThrowMemoryException();
    SIZE_T newSize = m_nBufferSize + steps * m_nGrowBytes;
    BYTE* block = nullptr;
    if (m_lpBuffer && m_bAutoDelete) {
        block = Realloc(m_lpBuffer, newSize);
    } else {
        // A caller's block is never reallocated: the content moves into one
        // of our own.
        block = Alloc(newSize);
        if (block && m_lpBuffer) Memcpy(block, m_lpBuffer, m_nFileSize);
    }
    // The members change only after this check; a realloc that fails leaves the old block valid,
    // so the file keeps its content when this throws.
    if (!block) AfxThrowMemoryException();
    m_lpBuffer = block;
    m_nBufferSize = newSize;
    m_bAutoDelete = TRUE;
}

ULONGLONG CMemFile::GetPosition() const { return m_nPosition; }

BOOL CMemFile::Open(LPCWSTR fileName, UINT, CFileException* error) {
    if (error) {
        error->m_lOsError = static_cast<LONG>(ERROR_INVALID_PARAMETER);
        error->m_cause = CFileException::genericException;
        error->m_strFileName = fileName;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

ULONGLONG CMemFile::Seek(LONGLONG offset, UINT from) {
    LONGLONG base = 0;
    switch (from) {
    case begin: base = 0; break;
    case current: base = static_cast<LONGLONG>(m_nPosition); break;
    case end: base = static_cast<LONGLONG>(m_nFileSize); break;
    default: AfxThrowFileException(CFileException::badSeek, static_cast<LONG>(ERROR_INVALID_PARAMETER));
    }
    // base is never negative, so a negative offset cannot overflow the sum and is only tested
    // against the start; for a positive one the limit is compared before adding.
    if ((offset < 0 && base + offset < 0) ||
        (offset > 0 && base > std::numeric_limits<LONGLONG>::max() - offset))
        AfxThrowFileException(CFileException::badSeek, static_cast<LONG>(ERROR_SEEK));
    m_nPosition = static_cast<SIZE_T>(base + offset);
    return m_nPosition;
}

void CMemFile::SetLength(ULONGLONG newLength) {
    if (newLength > std::numeric_limits<SIZE_T>::max() / 2) AfxThrowMemoryException();
    SIZE_T length = static_cast<SIZE_T>(newLength);
    if (length > m_nBufferSize) GrowFile(length);
    // Bytes past the old length may hold content from before a cut, so an extension clears them.
    if (length > m_nFileSize) std::memset(m_lpBuffer + m_nFileSize, 0, length - m_nFileSize);
    // Only a cut moves the position; after an extension it stays where it was, unlike in
    // CFile::SetLength.
    if (length < m_nPosition) m_nPosition = length;
    m_nFileSize = length;
}

ULONGLONG CMemFile::GetLength() const { return m_nFileSize; }

UINT CMemFile::Read(void* buffer, UINT count) {
    // A position at or past the end returns here, since the unsigned subtraction below would wrap
    // round.
    if (count == 0 || m_nPosition >= m_nFileSize) return 0;
    SIZE_T n = m_nFileSize - m_nPosition;
    if (n > count) n = count;
    Memcpy(static_cast<BYTE*>(buffer), m_lpBuffer + m_nPosition, n);
    m_nPosition += n;
    return static_cast<UINT>(n);
}

void CMemFile::Write(const void* buffer, UINT count) {
    if (count == 0) return;
    if (m_nPosition > std::numeric_limits<SIZE_T>::max() / 2) AfxThrowMemoryException();
    SIZE_T endPos = m_nPosition + count;
    // Growth comes before any byte is written: it may replace m_lpBuffer, and when it throws,
    // content and position are as before.
    if (endPos > m_nBufferSize) GrowFile(endPos);
    // Bytes between the old end and a position sought past it read as zeros.
    if (m_nPosition > m_nFileSize) std::memset(m_lpBuffer + m_nFileSize, 0, m_nPosition - m_nFileSize);
    Memcpy(m_lpBuffer + m_nPosition, static_cast<const BYTE*>(buffer), count);
    m_nPosition = endPos;
    if (m_nPosition > m_nFileSize) m_nFileSize = m_nPosition;
}

void CMemFile::Abort() { Close(); }

void CMemFile::Flush() {}

// m_nGrowBytes survives, so a file with an increment can be written again and gets a new block.
void CMemFile::Close() {
    m_nPosition = 0;
    m_nBufferSize = 0;
    m_nFileSize = 0;
    if (m_lpBuffer && m_bAutoDelete) Free(m_lpBuffer);
    m_lpBuffer = nullptr;
    m_bAutoDelete = TRUE;
}
