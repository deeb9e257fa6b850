// HxFile: the file class of the whole system, a CFile with
// - three storage types: a plain Win32 file, a memory file (every operation
//   forwarded to an owned HxMemFile) and a buffered file (one 64 KiB buffer
//   for reading ahead or for pending writes);
// - two open bits of its own: HXFILE_MODE_TEMPORARY (hidden, deleted when
//   closed) and HXFILE_MODE_OVERLAPPED (asynchronous transfers with an event);
// - names put into the long-path form before they are opened;
// - writes retried up to 10 times, 10 ms apart; reads that never throw;
//   write failures thrown as CFileException or, while ThrowFlag is 0, kept in
//   a process-wide last-error record;
// - scoped objects that switch the process-wide modes for a block.
//
// The factories and copy operations (OpenTemp, OpenRead, CreateWrite,
// CopyFrom, CopyData, ReadHuge, ReadAll ...) are members too; the free
// functions around them are in tempfiles.h.
#pragma once

#include "platform/afxcoll.h"
#include "platform/afxfile.h"
#include "platform/cstring.h"
#include "platform/file.h"
#include "platform/wintypes.h"

class HxMemFile;

constexpr int HXFILE_TYPE_PLAIN = 0;
constexpr int HXFILE_TYPE_MEMORY = 1;
constexpr int HXFILE_TYPE_BUFFERED = 2;

// Open bits of the system's own, above the framework's open flags.
constexpr UINT HXFILE_MODE_TEMPORARY = 0x80000000u;   // temporary, hidden, deleted on close
constexpr UINT HXFILE_MODE_OVERLAPPED = 0x40000000u;  // asynchronous transfers

// LastErrorCode of a write that transferred no bytes.
constexpr DWORD HXFILE_ERROR_DISK_FULL = 0xFFFFFFFFu;

class HxFile : public CFile {
public:
    // A closed object of the given storage type (1 makes the owned memory
    // file, 2 the 64 KiB buffer; other values make a plain object).
    explicit HxFile(int storageType = HXFILE_TYPE_PLAIN);
    // A memory-backed object over the caller's bytes (read from position 0,
    // never grown or freed: writing past its end throws CMemoryException).
    // A null buffer or a size of 0 makes a plain, closed object.
    HxFile(BYTE* buffer, UINT size);
    // Writes out pending bytes, closes, deletes the kept temporary file.
    // Never throws.
    ~HxFile() override;

    // ---- the CFile operations --------------------------------------------------

    // Opens `fileName` in its long-path form (GetFilePath gives that form,
    // also after a failure). FALSE and the record filled when it fails.
    BOOL Open(LPCWSTR fileName, UINT openFlags, CFileException* error = nullptr) override;
    // Bytes read; 0 at the end or on any failure. Never throws.
    UINT Read(void* buffer, UINT count) override;
    // Throws CFileException (genericException or diskFull, OS error -1) when
    // the write fails and ThrowFlag is 1; records the failure when it is 0.
    // The overlapped form always throws.
    void Write(const void* buffer, UINT count) override;
    // The new position, or 0xFFFFFFFFFFFFFFFF when the seek failed.
    ULONGLONG Seek(LONGLONG offset, UINT from) override;
    ULONGLONG GetPosition() const override;
    ULONGLONG GetLength() const override;
    void SetLength(ULONGLONG newLength) override;
    void Flush() override;
    void Close() override;
    void Abort() override;

    // ---- operations of its own -------------------------------------------------

    // Buffered type: writes pending bytes out, drops the read-ahead (the
    // handle goes back to the logical position) and zeroes the counters.
    // A failed write is reported as Write reports it; the bytes it could not
    // write stay pending. Other types: only zeroes the counters.
    void FlushBuffer();
    // Sets the storage type; for type 2 the buffer grows to `bufferSize`
    // when that is larger (contents kept). Makes no memory file.
    void SetMode(int storageType, UINT bufferSize);
    // One read on the handle, past buffer and memory file; 0 on failure.
    UINT ReadRaw(void* buffer, UINT count);
    // Buffered: as Write but FALSE instead of an exception. Others: one
    // write on the handle, TRUE only when all bytes were written.
    BOOL WriteNoThrow(const void* buffer, UINT count);
    // Start one transfer with the caller's OVERLAPPED; TRUE when it
    // completed or is pending.
    BOOL ReadOverlapped(void* buffer, UINT count, OVERLAPPED* overlapped);
    BOOL WriteOverlapped(const void* buffer, UINT count, OVERLAPPED* overlapped);
    // Waits for the record's event, then takes the transfer's result; FALSE
    // when the record has no event or the transfer failed.
    BOOL WaitOverlapped(OVERLAPPED* overlapped, DWORD* transferred = nullptr);
    // The same on the object's own overlapped record.
    BOOL WaitOverlapped(DWORD* transferred);

    BOOL IsOpen() const;
    BOOL IsMemory() const;
    BOOL HasTempName() const;
    // The memory file's block (not detached); null for disk files.
    BYTE* GetMemoryBuffer() const;

    // ---- temporary files, factories, copying -------------------------------------

    // Opens this closed object as a new temporary file in the system's
    // temporary folder (ZEL....TMP). Flags 0: an ordinary file (0x9012) that
    // stays after closing. Nonzero: hidden, deleted on close (0x80009012),
    // the name kept for the destructor to delete; with the value 2 set a failed open is
    // tried again as an ordinary file. When no file can be made the object
    // becomes memory-backed. Always TRUE.
    BOOL OpenTemp(int flags);
    // The kept temporary name, or empty.
    CString GetTempName() const;

    // A new object open for reading, or null. Flags 0: an http, https or ftp
    // URL is downloaded into a temporary file (positioned at its start);
    // otherwise a file of storage type flags & 0xF opened with 0x8020, or
    // 0x8010 (exclusive) when flags has 0x1000.
    static HxFile* OpenRead(LPCWSTR path, int flags);
    static HxFile* OpenReadRetry(LPCWSTR path, int flags, int unused);
    // Disposes of an existing file (recycled or deleted as `flags` and
    // RecycleMode say), then a new object of `storageType` created anew
    // with 0x9012; null when that fails.
    static HxFile* CreateWrite(LPCWSTR path, int storageType, int flags);
    static HxFile* CreateWriteRetry(LPCWSTR path, int storageType, int flags);

    // Copies from the source's position to this object's position in 1 MiB
    // blocks until a read gives 0; returns the bytes copied.
    ULONGLONG CopyFrom(CFile* source);
    // The same from this object into `destination`.
    ULONGLONG CopyTo(CFile* destination);
    // Copies `count` bytes (0xFFFFFFFFFFFFFFFF: the rest of the source) in
    // blocks of at most 16 MiB; 0 when a file is null or the count is 0.
    static ULONGLONG CopyData(CFile* source, CFile* destination, ULONGLONG count);
    // Transfers in pieces of at most 2 GiB; the read ends at a short piece.
    DWORD ReadHuge(void* buffer, DWORD count);
    DWORD WriteHuge(const void* buffer, DWORD count);
    // The same through another file; the write catches the file's exception
    // and returns the bytes of the pieces written before it.
    static DWORD ReadHuge(CFile* file, void* buffer, DWORD count);
    static DWORD WriteHuge(CFile* file, const void* buffer, DWORD count);
    // The whole content in one malloc block that the caller frees; a
    // memory-backed object gives up its block (and is empty afterwards).
    // Null when closed or when the block cannot be had. Take GetLength first.
    BYTE* ReadAll();

    // ---- process-wide modes and the last-error record -------------------------------

    static DWORD GetLastErrorCode();
    static LONGLONG GetLastErrorTime();   // seconds since 1970-01-01 UTC
    static CString GetLastErrorFile();
    // Empty for 0, "ディスクの空き容量なし" for HXFILE_ERROR_DISK_FULL, else
    // the system's text for the code (empty when it has none).
    static CString GetLastErrorText();
    static void SetThrowFlag(int value);

    // 1: write failures throw; 0: they are recorded. Initially 1.
    static int ThrowFlag;
    // While 1, CreateFileForWrite makes buffered files. Initially 0.
    static int BuffMode;
    // Disposal mode of CreateWrite for callers that pass no flags. Initially 0.
    static int RecycleMode;

    // Scoped switches: the constructor saves the current value and sets the
    // new one; the destructor restores the most recently saved value.
    class ThrowException {
    public:
        // Also clears the last-error record's code and file name.
        explicit ThrowException(int value);
        virtual ~ThrowException();
        ThrowException(const ThrowException&) = delete;
        ThrowException& operator=(const ThrowException&) = delete;
    };
    class OpenBuffMode {
    public:
        explicit OpenBuffMode(int value);
        virtual ~OpenBuffMode();
        OpenBuffMode(const OpenBuffMode&) = delete;
        OpenBuffMode& operator=(const OpenBuffMode&) = delete;
    };
    class OpenWriteMode {
    public:
        explicit OpenWriteMode(int value);
        virtual ~OpenWriteMode();
        OpenWriteMode(const OpenWriteMode&) = delete;
        OpenWriteMode& operator=(const OpenWriteMode&) = delete;
    };

private:
    // How a failed write is reported: by ThrowFlag (thrown while it is 1),
    // quietly (recorded while ThrowFlag is 0), or always recorded (paths
    // that must not throw: Read and the destructor).
    enum class Report { ByThrowFlag, Quiet, Record };

    bool IsBuffered() const { return m_type == HXFILE_TYPE_BUFFERED && m_pBuffer != nullptr; }
    bool IsOverlapped() const { return m_overlapped.hEvent != nullptr; }
    bool FlushPending(Report report);
    bool WriteRetried(const BYTE* data, UINT count, UINT& written, Report report);
    bool WriteBuffered(const BYTE* data, UINT count, Report report);
    bool WritePendingOut(Report report);
    void DropReadAhead();
    void ResetCounters();
    void Fail(bool diskFull, DWORD osError, Report report);
    void AdvanceOverlapped(ULONGLONG by);
    void CloseEvent();

    HxMemFile* m_pMem;          // owned; not null for a memory-backed object
    OVERLAPPED m_overlapped;    // event and offset of an overlapped file
    CString m_strTempName;      // deleted by the destructor when not empty
    BYTE* m_pBuffer;            // buffered type only
    UINT m_nBufferSize;
    UINT m_nReadAhead;
    UINT m_nPending;
    UINT m_nReadPos;
    int m_type;
};
