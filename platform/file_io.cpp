// Reads, writes (with the emulated OVERLAPPED), positions and sizes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/file_object.h"
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "platform/winerror.h"

namespace {

// Moves data, positions and sizes between Windows-style file calls and Linux descriptors, with
// each public call first turning its handle into a file object through LookupFile. Plain transfers
// run at the descriptor's own position, while those with an OVERLAPPED run at the offset held in
// that record. Nothing is left running in the background: an overlapped transfer is finished
// before ReadFile or WriteFile returns, and its outcome is left in the record for
// GetOverlappedResult to translate back. Both seek calls share one routine and differ in the
// largest position they allow.
constexpr DWORD kErrorNegativeSeek = 131;

// Packs a Win32 code into the low 16 bits of a failure status, so that win32FromStatus can recover
// it: code 5 becomes 0xC0070005 and comes back as 5.
ULONG_PTR statusFromWin32(DWORD code) { return 0xC0070000u | (code & 0xFFFFu); }

DWORD win32FromStatus(ULONG_PTR status) {
    // End of file has a status of its own and is not in the packed form, so it is tested before
    // the prefix. A status in neither form becomes ERROR_GEN_FAILURE.
    if (status == STATUS_END_OF_FILE) return ERROR_HANDLE_EOF;
    if ((status & 0xFFFF0000u) == 0xC0070000u) return static_cast<DWORD>(status & 0xFFFFu);
    return ERROR_GEN_FAILURE;
}

ULONGLONG overlappedOffset(const OVERLAPPED* ov) {
    return (static_cast<ULONGLONG>(ov->OffsetHigh) << 32) | ov->Offset;
}

void completeOverlapped(OVERLAPPED* ov, ULONG_PTR status, std::size_t bytes) {
    // The status and count are stored before the event is set, because a thread waiting on the
    // event may read them as soon as it wakes.
    ov->Internal = status;
    ov->InternalHigh = bytes;
    if (ov->hEvent) SetEvent(ov->hEvent);
}

bool waitReady(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int rc = poll(&p, 1, -1);
        // poll also returns a positive count for a hang-up or an error on the descriptor. The
        // caller then repeats its read or write, and that call reports the actual error.
        if (rc > 0) return true;
        if (rc == -1 && errno != EINTR) return false;
    }
}

// Blocks SIGPIPE in this thread while it lives; a SIGPIPE that a failed
// write raised meanwhile is taken off again, so that writing to a pipe whose
// reader is gone only ever reports EPIPE.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Noted before blocking, so that the destructor can leave alone a SIGPIPE that was already
        // waiting before this guard.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeGuard() {
        int savedErrno = errno;  // the caller reports the write's errno
        // The signal has to be taken off while it is still blocked; restoring the old mask first
        // would deliver it. The zero timeout keeps this from waiting when no signal is pending.
        if (raised_ && !wasPending_) {
            struct timespec zero = {0, 0};
            while (sigtimedwait(&set_, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = savedErrno;
    }
    void noteEpipe() { raised_ = true; }

private:
    sigset_t set_;
    sigset_t old_;
    bool wasPending_ = false;
    bool raised_ = false;
};

// Writes every byte at the descriptor's position or fails; false with errno.
bool writeAll(const FileObject& f, const char* p, std::size_t n, std::size_t& done) {
    done = 0;
    if (f.kind == FileKind::Disk) {
        while (done < n) {
            ssize_t w = write(f.fd, p + done, n - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
            } else if (w == 0) {
                // A write that returns 0 sets no errno, so one is supplied for the caller to
                // translate.
                errno = ENOSPC;
                return false;
            } else if (errno == EAGAIN) {
                if (!waitReady(f.fd, POLLOUT)) return false;
            } else if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }
    // Lives until the function returns, so it covers every attempt in the loop. Disk files have
    // returned above and do without the extra signal calls.
    SigpipeGuard guard;
    bool useSend = f.kind == FileKind::Socket;
    while (done < n) {
        ssize_t w = useSend ? send(f.fd, p + done, n - done, MSG_NOSIGNAL)
                            : write(f.fd, p + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w == 0) {
            errno = EPIPE;
            return false;
        }
        if (errno == EINTR) continue;
        // The kind said socket but the descriptor is not one: the same bytes are tried again with
        // write, and so are the ones after them.
        if (errno == ENOTSOCK && useSend) {
            useSend = false;
            continue;
        }
        if (errno == EAGAIN) {
            if (!waitReady(f.fd, POLLOUT)) return false;
            continue;
        }
        // Only a plain write can have raised SIGPIPE, as send is told not to by MSG_NOSIGNAL.
        if (errno == EPIPE && !useSend) guard.noteEpipe();
        return false;
    }
    return true;
}

// Transfers at an offset (pread/pwrite); reads stop at the end of the file.
bool transferAt(const FileObject& f, bool isWrite, char* p, std::size_t n, off_t offset,
                std::size_t& done) {
    done = 0;
    while (done < n) {
        // pread and pwrite leave the descriptor's position alone, so the offset has to advance
        // with the bytes already done.
        ssize_t r = isWrite ? pwrite(f.fd, p + done, n - done, offset + static_cast<off_t>(done))
                            : pread(f.fd, p + done, n - done, offset + static_cast<off_t>(done));
        if (r > 0) {
            done += static_cast<std::size_t>(r);
        } else if (r == 0) {
            if (isWrite) {
                errno = ENOSPC;
                return false;
            }
            // Ending early is still success here; the caller sees from done whether anything was
            // read.
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

DWORD errorOfWrite(int err) { return err == EPIPE ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(err); }

BOOL overlappedTransfer(FileObject& f, bool isWrite, char* p, DWORD n, LPDWORD transferred,
                        OVERLAPPED* ov) {
    ULONGLONG offset = overlappedOffset(ov);
    // off_t is signed, so an offset above INT64_MAX would turn negative in the cast. The record is
    // completed with the error too, so its event is set and a waiter does not hang.
    if (offset > static_cast<ULONGLONG>(INT64_MAX)) {
        completeOverlapped(ov, statusFromWin32(ERROR_INVALID_PARAMETER), 0);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::size_t done = 0;
    bool ok = transferAt(f, isWrite, p, n, static_cast<off_t>(offset), done);
    // Set before the outcome is looked at, so a transfer that fails midway still tells how much
    // went through.
    if (transferred) *transferred = static_cast<DWORD>(done);
    if (!ok) {
        DWORD code = isWrite ? errorOfWrite(errno) : Win32ErrorFromErrno(errno);
        completeOverlapped(ov, statusFromWin32(code), done);
        SetLastError(code);
        return FALSE;
    }
    // A handle without FILE_FLAG_OVERLAPPED keeps a position, which follows
    // the transfer as it would on Windows (never a borrowed descriptor's).
    if (!f.overlapped && f.ownsFd && f.kind == FileKind::Disk)
        lseek(f.fd, static_cast<off_t>(offset + done), SEEK_SET);
    // Only a read that gets nothing counts as end of file. In a file of 100 bytes, asking for 20
    // at offset 90 succeeds with 10, and asking at offset 100 gives ERROR_HANDLE_EOF. Asking for 0
    // bytes succeeds anywhere.
    if (!isWrite && done == 0 && n > 0) {
        completeOverlapped(ov, STATUS_END_OF_FILE, 0);
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    completeOverlapped(ov, 0, done);
    return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    // Cleared before any check, so that every early return leaves a count of 0.
    if (bytesRead) *bytesRead = 0;
    auto f = LookupFile(file);
    if (!f) return FALSE;
    if (!f->canRead) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A handle opened for overlapped use must be given a record, since that is where the offset
    // comes from. A null buffer is accepted when no bytes are asked for.
    if ((!buffer && bytesToRead) || (f->overlapped && !overlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char* p = static_cast<char*>(buffer);
    if (overlapped) return overlappedTransfer(*f, false, p, bytesToRead, bytesRead, overlapped);
    if (bytesToRead == 0) return TRUE;

    std::size_t done = 0;
    for (;;) {
        ssize_t r = read(f->fd, p + done, bytesToRead - done);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            // A disk file gives everything up to its end; other kinds give
            // what has arrived.
            if (f->kind == FileKind::Disk && done < bytesToRead) continue;
            break;
        }
        // End of input is success with whatever was read, possibly 0 bytes. A pipe that gave
        // nothing is the exception and fails.
        if (r == 0) {
            if (done == 0 && f->kind == FileKind::Pipe) {
                SetLastError(ERROR_BROKEN_PIPE);  // the writer has gone
                return FALSE;
            }
            break;
        }
        if (errno == EINTR) continue;
        // A non-blocking descriptor is made to behave like a blocking one: wait for input, then
        // read again. If the wait itself fails, its errno is reported below.
        if (errno == EAGAIN && done == 0) {
            if (waitReady(f->fd, POLLIN)) continue;
        }
        // Bytes already read are handed over as a success, and the error that stopped the loop is
        // not reported by this call.
        if (done > 0) break;
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (bytesRead) *bytesRead = static_cast<DWORD>(done);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    if (bytesWritten) *bytesWritten = 0;
    auto f = LookupFile(file);
    if (!f) return FALSE;
    if (!f->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if ((!buffer && bytesToWrite) || (f->overlapped && !overlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The cast serves the helper shared with reading; its write branch only reads from the buffer.
    char* p = const_cast<char*>(static_cast<const char*>(buffer));
    if (overlapped) return overlappedTransfer(*f, true, p, bytesToWrite, bytesWritten, overlapped);
    if (bytesToWrite == 0) return TRUE;
    std::size_t done = 0;
    bool ok = writeAll(*f, p, bytesToWrite, done);
    // Reported even when the write failed partway, so the caller can tell how many bytes were
    // taken.
    if (bytesWritten) *bytesWritten = static_cast<DWORD>(done);
    if (!ok) {
        SetLastError(errorOfWrite(errno));
        return FALSE;
    }
    return TRUE;
}

// The unnamed last parameter, the wait flag, has no effect because there is never a running
// transfer to wait for. The handle is only checked for being valid.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL) {
    if (!LookupFile(file)) return FALSE;
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Transfers complete inside ReadFile and WriteFile; a record that still
    // says pending was never given to one of them.
    if (overlapped->Internal == STATUS_PENDING) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    // Given before the status is examined, so a failed transfer still reports its partial count.
    if (bytesTransferred) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (overlapped->Internal != 0) {
        SetLastError(win32FromStatus(overlapped->Internal));
        return FALSE;
    }
    return TRUE;
}

namespace {

// Moves the position; `limit` is the largest position allowed.
bool movePointer(HANDLE file, LONGLONG distance, DWORD method, ULONGLONG limit,
                 LONGLONG& newPosition) {
    auto f = LookupFile(file);
    if (!f) return false;
    // Asking for the current position is let through, because it moves nothing.
    if (f->wrapped && !f->ownsFd && !(method == FILE_CURRENT && distance == 0)) {
        SetLastError(ERROR_INVALID_FUNCTION);  // a borrowed descriptor is never moved
        return false;
    }
    LONGLONG origin;
    switch (method) {
    case FILE_BEGIN: origin = 0; break;
    // A descriptor that cannot seek, such as a pipe, gives -1 here, which the check after the
    // switch reports from errno.
    case FILE_CURRENT: origin = lseek(f->fd, 0, SEEK_CUR); break;
    case FILE_END: {
        struct stat st;
        origin = fstat(f->fd, &st) == 0 ? st.st_size : -1;
        break;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
    }
    if (origin < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // Asking where the position is moves nothing: the answer is the origin.
    if (method == FILE_CURRENT && distance == 0 && static_cast<ULONGLONG>(origin) <= limit) {
        newPosition = origin;
        return true;
    }
    // Tested by subtraction because the sum itself could overflow. A negative distance needs no
    // such test: origin is at least 0 here, so the sum stays in range.
    if ((distance > 0 && origin > INT64_MAX - distance)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    LONGLONG target = origin + distance;
    if (target < 0) {
        SetLastError(kErrorNegativeSeek);
        return false;
    }
    if (static_cast<ULONGLONG>(target) > limit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The target has been checked in full by now, so a refused move leaves the position where it
    // was. Going past the end of the file is allowed.
    if (lseek(f->fd, static_cast<off_t>(target), SEEK_SET) == -1) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    newPosition = target;
    return true;
}

}  // namespace

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD moveMethod) {
    LONGLONG pos;
    if (!movePointer(file, distance.QuadPart, moveMethod, INT64_MAX, pos)) return FALSE;
    if (newPosition) newPosition->QuadPart = pos;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD moveMethod) {
    // With a high half the low half is taken as unsigned, without one it is signed. A low half of
    // -1 means 4294967295 when the high half is 0, and one byte back when there is no high half or
    // the high half is -1.
    LONGLONG distance = distanceHigh
                            ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(
                                                         *distanceHigh))
                                                     << 32) |
                                                    static_cast<DWORD>(distanceLow))
                            : static_cast<LONGLONG>(distanceLow);
    // Without a high half the new position can only be returned in 32 bits, so a larger one is
    // refused before anything moves.
    ULONGLONG limit = distanceHigh ? static_cast<ULONGLONG>(INT64_MAX) : 0xFFFFFFFFull;
    LONGLONG pos;
    if (!movePointer(file, distance, moveMethod, limit, pos)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<ULONGLONG>(pos) >> 32);
    // A low half of 0xFFFFFFFF is a valid answer; the cleared last error
    // tells it apart from a failure.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(pos);
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    struct stat st;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fstat(f->fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    size->QuadPart = st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
    // A size whose low half equals INVALID_FILE_SIZE is told from a failure by this cleared error.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size.QuadPart);
}

BOOL SetEndOfFile(HANDLE file) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    if (!f->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The current position becomes the new size, so the caller seeks first. A position past the
    // end lengthens the file, and the added part reads as zeros.
    off_t pos = lseek(f->fd, 0, SEEK_CUR);
    int rc = -1;
    if (pos >= 0) {
        do {
            rc = ftruncate(f->fd, pos);
        } while (rc == -1 && errno == EINTR);
    }
    if (rc != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto f = LookupFile(file);
    if (!f) return FALSE;
    if (!f->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!f->ownsFd) return TRUE;  // a borrowed descriptor is its owner's to flush
    // Linux answers EINVAL or EROFS for descriptors that do not support syncing, such as pipes and
    // sockets; those count as flushed.
    if (fsync(f->fd) != 0 && errno != EINVAL && errno != EROFS) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}
