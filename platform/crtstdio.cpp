#include "platform/crtstdio.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "platform/file.h"
#include "platform/file_object.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

struct CrtFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool text = true;
    std::size_t used = 0;
    char buffer[4096];
};

namespace {

bool ParseAppendMode(LPCWSTR mode, bool& text) {
    if (!mode || mode[0] != u'a') return false;
    if (mode[1] == 0) {
        text = true;
        return true;
    }
    if (mode[2] != 0) return false;
    if (mode[1] == u't') text = true;
    else if (mode[1] == u'b') text = false;
    else return false;
    return true;
}

// Writes the buffer at the file's end; false when not every byte went out.
bool WriteBuffer(CrtFile* f) {
    if (f->used == 0) return true;
    const std::size_t count = f->used;
    f->used = 0;
    LARGE_INTEGER zero = {};
    if (!SetFilePointerEx(f->handle, zero, nullptr, FILE_END)) return false;
    DWORD written = 0;
    return WriteFile(f->handle, f->buffer, static_cast<DWORD>(count), &written, nullptr) && written == count;
}

// Makes room in a full buffer: writes it up to its last line end and keeps
// the unfinished line for the next write, so that every write to the file
// holds whole lines and another process appending at the same moment cannot
// land inside one. A buffer without a line end is written whole.
bool DrainFullBuffer(CrtFile* f) {
    const void* last = memrchr(f->buffer, '\n', f->used);
    if (!last) return WriteBuffer(f);
    const std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(last) - f->buffer) + 1;
    const std::size_t rest = f->used - whole;
    f->used = whole;
    const bool ok = WriteBuffer(f);
    std::memmove(f->buffer, f->buffer + whole, rest);
    f->used = rest;
    return ok;
}

bool PutByte(CrtFile* f, char c) {
    if (f->used == sizeof f->buffer && !DrainFullBuffer(f)) return false;
    f->buffer[f->used++] = c;
    return true;
}

}  // namespace

CrtFile* CrtOpenAppend(LPCWSTR path, LPCWSTR mode, int createMode) {
    bool text = true;
    if (!path || !ParseAppendMode(mode, text)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    CrtFile* f = new (std::nothrow) CrtFile;
    if (!f) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Append access alone: each write of the buffer goes to the file's end
    // in one step, also when other processes append at the same moment.
    f->handle = CreateFileWithMode(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL,
                                   createMode < 0 ? kCreateModeUmask : static_cast<mode_t>(createMode));
    if (f->handle == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        delete f;
        SetLastError(err);
        return nullptr;
    }
    f->text = text;
    return f;
}

std::size_t CrtWrite(const void* data, std::size_t size, CrtFile* file) {
    if (!file || (!data && size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        if (file->used == sizeof file->buffer && !DrainFullBuffer(file)) return done;
        // The bytes up to the next line end (in text mode), as many as the
        // buffer takes, go in as one piece.
        std::size_t run = std::min(size - done, sizeof file->buffer - file->used);
        if (file->text) {
            if (const void* end = std::memchr(bytes + done, '\n', run))
                run = static_cast<std::size_t>(static_cast<const char*>(end) - (bytes + done));
        }
        std::memcpy(file->buffer + file->used, bytes + done, run);
        file->used += run;
        done += run;
        if (done < size && file->text && bytes[done] == '\n') {
            if (!PutByte(file, '\r') || !PutByte(file, '\n')) return done;
            ++done;
        }
    }
    return size;
}

int CrtPuts(const char* text, CrtFile* file) {
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const std::size_t n = std::strlen(text);
    return CrtWrite(text, n, file) == n ? 0 : -1;
}

int CrtFlush(CrtFile* file) {
    if (!file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return WriteBuffer(file) ? 0 : -1;
}

unsigned long long CrtLength(CrtFile* file) {
    if (!file) return 0;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file->handle, &size)) size.QuadPart = 0;
    return static_cast<unsigned long long>(size.QuadPart) + file->used;
}

int CrtClose(CrtFile* file) {
    if (!file) return 0;
    int result = WriteBuffer(file) ? 0 : -1;
    if (!CloseHandle(file->handle)) result = -1;
    delete file;
    return result;
}

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[std::size(kFatalSignals)];
std::atomic<CrtFile*> g_fatalFlush{nullptr};
bool g_handlersInstalled = false;
std::mutex g_handlersMutex;

void FlushOnFatalSignal(int sig, siginfo_t* info, void* context) {
    // The crashing thread may hold the stream; its buffer is still the
    // best record there is.
    if (CrtFile* file = g_fatalFlush.load()) CrtFlush(file);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] != sig) continue;
        const struct sigaction& previous = g_previous[i];
        sigaction(sig, &previous, nullptr);
        if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) return previous.sa_sigaction(sig, info, context);
        if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) return previous.sa_handler(sig);
    }
    // The default action again: a fault repeats at return, abort raises anew.
    if (sig == SIGABRT) raise(sig);
}

}  // namespace

void CrtFlushAtFatalSignal(CrtFile* file) {
    std::lock_guard lock(g_handlersMutex);
    g_fatalFlush.store(file);
    if (file && !g_handlersInstalled) {
        struct sigaction action {};
        action.sa_sigaction = FlushOnFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &action, &g_previous[i]);
        g_handlersInstalled = true;
    } else if (!file && g_handlersInstalled) {
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
            struct sigaction current {};
            sigaction(kFatalSignals[i], nullptr, &current);
            // One installed after ours stays: it is someone else's.
            if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == FlushOnFatalSignal)
                sigaction(kFatalSignals[i], &g_previous[i], nullptr);
        }
        g_handlersInstalled = false;
    }
}

int _getmaxstdio() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(limit.rlim_cur);
}
