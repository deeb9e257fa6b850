// The framework's file classes: CFile, a file over a Win32 handle, and
// CMemFile, a file kept in a growable block of memory.
//
// CFile opens through CreateFileW, so its share modes separate opens of one
// process and of other processes alike. Open reports a failure as FALSE and
// fills the caller's CFileException; every other operation that fails throws
// CFileException by value (Read, Write, Seek, SetLength, Flush, Close ...).
// Write delivers every byte or throws: a write that transfers fewer bytes
// than asked throws CFileException::diskFull.
//
// CMemFile grows by its grow increment (rounded up to whole increments);
// with an increment of 0 it cannot grow and a write past its buffer throws
// CMemoryException. Its memory comes from the run-time heap (malloc), so a
// block taken with Detach is released with free.
#pragma once

#include "platform/afxexcept.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

class CFile {
public:
    // Open flags. The low two bits choose the access, bits 4-6 the sharing.
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000,       // exclusive
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,    // others may read
        shareDenyRead = 0x0030,     // others may write
        shareDenyNone = 0x0040,     // others may read and write
        modeNoInherit = 0x0080,
        modeCreate = 0x1000,        // create, truncating an existing file...
        modeNoTruncate = 0x2000,    // ...unless this is set too
        typeText = 0x4000,          // refused: text files are a stream's business
        typeBinary = 0x8000,        // accepted and meaningless
        osNoBuffer = 0x10000,
        osWriteThrough = 0x20000,
        osRandomAccess = 0x40000,
        osSequentialScan = 0x80000,
    };

    enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };

    static inline const HANDLE hFileNull = INVALID_HANDLE_VALUE;

    // A closed file.
    CFile();
    // Over a handle somebody else opened; the handle is not closed on delete.
    explicit CFile(HANDLE file);
    // Opens at once; throws CFileException when the open fails.
    CFile(LPCWSTR fileName, UINT openFlags);
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    // Closes the handle when this object opened it; errors are dropped.
    virtual ~CFile();

    // The position of the next transfer.
    virtual ULONGLONG GetPosition() const;
    // The last name of the path ("a.txt").
    virtual CString GetFileName() const;
    // The last name without its extension ("a").
    virtual CString GetFileTitle() const;
    // The path as opened: the full path of the name passed to Open.
    virtual CString GetFilePath() const;
    virtual void SetFilePath(LPCWSTR newName);

    // FALSE (and the exception record filled: cause, Win32 error, file name)
    // when the file cannot be opened; the object then stays closed.
    virtual BOOL Open(LPCWSTR fileName, UINT openFlags, CFileException* error = nullptr);

    // Moves the position; returns the new one.
    virtual ULONGLONG Seek(LONGLONG offset, UINT from);
    // Cuts or extends the file; the position ends at the new length.
    virtual void SetLength(ULONGLONG newLength);
    virtual ULONGLONG GetLength() const;

    // Bytes read; 0 at the end of the file. A count of 0 reads nothing.
    virtual UINT Read(void* buffer, UINT count);
    // All bytes or an exception. A count of 0 writes nothing.
    virtual void Write(const void* buffer, UINT count);

    // Closes without reporting errors.
    virtual void Abort();
    virtual void Flush();
    // Closes the handle and forgets the path; a failing close throws.
    virtual void Close();

    void SeekToBegin() { Seek(0, begin); }
    ULONGLONG SeekToEnd() { return Seek(0, end); }

    operator HANDLE() const { return m_hFile; }

    HANDLE m_hFile;
    BOOL m_bCloseOnDelete;
    CString m_strFileName;

protected:
    // CreateFileW's arguments for the framework's open flags (access from
    // bits 0-1, 3 giving none; sharing from bits 4-6, exclusive unless
    // shareDenyWrite, shareDenyRead or shareDenyNone; creation from
    // modeCreate and modeNoTruncate; FILE_ATTRIBUTE_NORMAL and the os... flags).
    struct CreateArgs {
        DWORD access;
        DWORD share;
        DWORD creation;
        DWORD flagsAndAttributes;
        BOOL inherit;
    };
    static CreateArgs CreateArgsOf(UINT openFlags);
};

class CMemFile : public CFile {
public:
    // An empty memory file that owns its block and grows in steps of
    // `growBytes`.
    explicit CMemFile(UINT growBytes = 1024);
    // A memory file over the caller's block (see Attach).
    CMemFile(BYTE* buffer, UINT bufferSize, UINT growBytes = 0);
    ~CMemFile() override;

    // Takes the caller's block, which stays the caller's. With `growBytes` 0
    // the whole block is the content and the file cannot grow; otherwise the
    // content starts empty and moves into a block of this object's own when
    // it must grow. The current content is released first.
    void Attach(BYTE* buffer, UINT bufferSize, UINT growBytes = 0);
    // Hands out the block (null when there is none) and leaves the file
    // empty; the caller frees the block with free().
    BYTE* Detach();

    ULONGLONG GetPosition() const override;
    // Memory files have no open: FALSE with ERROR_INVALID_PARAMETER in the record.
    BOOL Open(LPCWSTR fileName, UINT openFlags, CFileException* error = nullptr) override;
    // A position before the start throws CFileException::badSeek; a position
    // past the end is allowed (a later write fills the gap with zeros).
    ULONGLONG Seek(LONGLONG offset, UINT from) override;
    void SetLength(ULONGLONG newLength) override;
    ULONGLONG GetLength() const override;
    UINT Read(void* buffer, UINT count) override;
    void Write(const void* buffer, UINT count) override;
    void Abort() override;
    void Flush() override;
    // Releases the content (and the block when it is owned).
    void Close() override;

protected:
    virtual BYTE* Alloc(SIZE_T bytes);
    virtual BYTE* Realloc(BYTE* block, SIZE_T bytes);
    virtual BYTE* Memcpy(BYTE* target, const BYTE* source, SIZE_T count);
    virtual void Free(BYTE* block);
    // Makes room for `newLength` bytes of content; throws CMemoryException
    // when it cannot.
    virtual void GrowFile(SIZE_T newLength);

    UINT m_nGrowBytes;
    SIZE_T m_nPosition;
    SIZE_T m_nBufferSize;
    SIZE_T m_nFileSize;
    BYTE* m_lpBuffer;
    BOOL m_bAutoDelete;   // the block belongs to this object
};
