#include "platform/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/handles.h"
#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

extern char** environ;

namespace {

// What the process handle and the thread handle of one started process
// share.
struct ProcessState {
    pid_t pid = 0;
    int classNice = 0;
    std::atomic<bool> exited{false};
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
};

class ProcessHandle : public WaitableObject {
public:
    explicit ProcessHandle(std::shared_ptr<ProcessState> s) : state(std::move(s)) {}
    Take TryTake(WaiterId) override { return state->exited ? Take::Taken : Take::NotReady; }
    const std::shared_ptr<ProcessState> state;
};

// The main thread ends with its process.
class ThreadHandle : public WaitableObject {
public:
    explicit ThreadHandle(std::shared_ptr<ProcessState> s) : state(std::move(s)) {}
    Take TryTake(WaiterId) override { return state->exited ? Take::Taken : Take::NotReady; }
    const std::shared_ptr<ProcessState> state;
};

// Collects the child's exit status as soon as it ends, so that no ended
// child stays behind as a zombie whether or not anyone waits for it, and
// wakes the waits on its handles.
void WatchChild(std::shared_ptr<ProcessState> state) {
    std::thread([state] {
        int status = 0;
        pid_t r;
        do r = waitpid(state->pid, &status, 0);
        while (r < 0 && errno == EINTR);
        DWORD code = 0;  // collected elsewhere (SIGCHLD ignored): nothing to tell
        if (r == state->pid) {
            if (WIFEXITED(status)) code = static_cast<DWORD>(WEXITSTATUS(status));
            else if (WIFSIGNALED(status)) code = 128u + static_cast<DWORD>(WTERMSIG(status));
        }
        UpdateWaitable([&] {
            state->exitCode = code;
            state->exited = true;
        });
    }).detach();
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string FullPath(const std::u16string& path) {
    std::u16string full(32768, u'\0');
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return {};
    full.resize(n);
    return full;
}

bool EndsWithNoCase(const std::u16string& s, std::u16string_view tail) {
    return s.size() >= tail.size() && WStrCompareNoCase(std::u16string_view(s).substr(s.size() - tail.size()), tail) == 0;
}

// The command interpreter's program: zelsv-cmd in the folder of the
// platform library.
std::string InterpreterPath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&CreateProcessW), &info) || !info.dli_fname) return {};
    std::string library = info.dli_fname;
    std::size_t slash = library.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : library.substr(0, slash);
    return folder + "/zelsv-cmd";
}

int NiceOfClass(DWORD flags) {
    if (flags & IDLE_PRIORITY_CLASS) return 19;
    if (flags & BELOW_NORMAL_PRIORITY_CLASS) return 10;
    return 0;
}

// What the child is set up with before it runs its program.
struct ChildSetup {
    const char* executable = nullptr;
    char* const* args = nullptr;
    const char* folder = nullptr;
    bool noConsole = false;
    int nice = 0;
};

// Puts `fd` onto `target` (which may already be it).
bool MoveDescriptor(int fd, int target) {
    if (fd < 0) return false;
    if (fd == target) return true;
    const bool moved = dup2(fd, target) == target;
    close(fd);
    return moved;
}

// The child's side, between vfork and exec. It shares the caller's memory
// (the caller waits until it runs its program or ends) but has its own
// descriptors, signal handlers and working directory, and makes only plain
// system calls. A failure is left in `error` as its errno.
[[noreturn]] void RunChild(const ChildSetup& s, volatile int* error) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    int err = 0;
    if (setsid() < 0 || chdir(s.folder) != 0) err = errno;
    if (!err && s.noConsole &&
        !(MoveDescriptor(open("/dev/null", O_RDONLY), 0) && MoveDescriptor(open("/dev/null", O_WRONLY), 1) &&
          MoveDescriptor(open("/dev/null", O_WRONLY), 2)))
        err = errno;
    // The priority class holds from the program's first step. (Lowering a
    // priority is always allowed.)
    if (!err && s.nice > 0) setpriority(PRIO_PROCESS, 0, s.nice);
    // No handle is inherited: an open file would keep its share locks alive
    // in the child.
    if (!err && close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        struct rlimit limit {};
        const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576 ? limit.rlim_cur : 1048576;
        for (rlim_t fd = 3; fd < last; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    if (!err) {
        execve(s.executable, s.args, environ);
        err = errno;
    }
    *error = err != 0 ? err : EIO;
    _exit(127);
}

// Starts the child; 0 and its id, or the errno of what failed (the child is
// then collected). vfork spares copying the caller's memory, which would
// slow the caller down for a while after every start.
int StartChild(const ChildSetup& setup, pid_t& pid) {
    // No handler of this process may run in the child before its signals
    // are set back to their defaults.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    volatile int childError = 0;
    const pid_t started = vfork();
    if (started == 0) RunChild(setup, &childError);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started < 0) return forkError;
    pid = started;
    if (childError == 0) return 0;  // the program runs
    int status = 0;
    while (waitpid(started, &status, 0) < 0 && errno == EINTR) {
    }
    return childError;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(LPCWSTR commandLine) {
    std::vector<std::u16string> items;
    if (!commandLine) return items;
    const char16_t* p = commandLine;
    while (IsBlank(*p)) ++p;
    if (!*p) return items;

    // The program name: no escapes, quotes only group.
    std::u16string program;
    bool quoted = false;
    for (; *p && (quoted || !IsBlank(*p)); ++p) {
        if (*p == u'"')
            quoted = !quoted;
        else
            program += *p;
    }
    items.push_back(program);

    for (;;) {
        while (IsBlank(*p)) ++p;
        if (!*p) break;
        std::u16string arg;
        quoted = false;
        while (*p && (quoted || !IsBlank(*p))) {
            if (*p == u'\\') {
                std::size_t slashes = 0;
                while (*p == u'\\') ++p, ++slashes;
                if (*p == u'"') {
                    arg.append(slashes / 2, u'\\');
                    if (slashes % 2) {
                        arg += u'"';
                        ++p;
                    }
                } else {
                    arg.append(slashes, u'\\');
                }
                continue;
            }
            if (*p == u'"') {
                if (quoted && p[1] == u'"') {  // "" within quotes: a quote
                    arg += u'"';
                    p += 2;
                    continue;
                }
                quoted = !quoted;
                ++p;
                continue;
            }
            arg += *p++;
        }
        items.push_back(arg);
    }
    return items;
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD creationFlags, LPVOID environment,
                    LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
    if (applicationName || !commandLine || environment || !startupInfo || !processInformation)
        return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::u16string> items = SplitCommandLine(commandLine);
    if (items.empty() || items[0].empty()) return Fail(ERROR_FILE_NOT_FOUND);

    // The folder it starts in.
    std::u16string folder;
    if (currentDirectory) {
        folder = FullPath(currentDirectory);
    } else {
        folder.resize(32768);
        DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
        folder.resize(n < folder.size() ? n : 0);
    }
    std::string linuxFolder;
    struct stat st;
    if (folder.empty() || !MapWindowsPath(folder.c_str(), linuxFolder) || rooted::Stat(linuxFolder, &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return Fail(ERROR_DIRECTORY);

    // The program, relative to the caller's current folder.
    const std::u16string program = FullPath(items[0]);
    std::string linuxProgram;
    if (program.empty() || !MapWindowsPath(program.c_str(), linuxProgram)) return FALSE;
    if (rooted::Stat(linuxProgram, &st) != 0) return Fail(MissingPathError(linuxProgram));
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);

    std::vector<std::string> argv;
    std::string executable;
    if (EndsWithNoCase(program, u".cmd") || EndsWithNoCase(program, u".bat")) {
        executable = InterpreterPath();
        argv.push_back(executable);
        argv.push_back(Utf16ToUtf8(program));
    } else {
        if (access(linuxProgram.c_str(), X_OK) != 0) return Fail(ERROR_ACCESS_DENIED);
        executable = linuxProgram;
        argv.push_back(Utf16ToUtf8(items[0]));
    }
    for (std::size_t i = 1; i < items.size(); ++i) argv.push_back(Utf16ToUtf8(items[i]));
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    ChildSetup setup;
    setup.executable = executable.c_str();
    setup.args = args.data();
    setup.folder = linuxFolder.c_str();
    setup.noConsole = (creationFlags & (CREATE_NO_WINDOW | DETACHED_PROCESS)) != 0;
    setup.nice = NiceOfClass(creationFlags);
    pid_t pid = 0;
    const int err = StartChild(setup, pid);
    if (err != 0) {
        if (err == ENOEXEC) return Fail(ERROR_BAD_EXE_FORMAT);
        return Fail(err == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(err));
    }

    auto state = std::make_shared<ProcessState>();
    state->pid = pid;
    state->classNice = setup.nice;
    WatchChild(state);

    HANDLE process = InsertHandle(std::make_shared<ProcessHandle>(state));
    HANDLE thread = process ? InsertHandle(std::make_shared<ThreadHandle>(state)) : nullptr;
    if (!thread) {
        // The process runs on; only its handles could not be made.
        if (process) CloseHandle(process);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    processInformation->hProcess = process;
    processInformation->hThread = thread;
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    auto p = LookupHandleAs<ProcessHandle>(process);
    if (!p) return FALSE;
    if (!exitCode) return Fail(ERROR_NOACCESS);
    *exitCode = p->state->exited ? p->state->exitCode.load() : STILL_ACTIVE;
    return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    int offset = 0;
    switch (priority) {
        case THREAD_PRIORITY_IDLE: offset = 19; break;
        case THREAD_PRIORITY_LOWEST: offset = 4; break;
        case THREAD_PRIORITY_BELOW_NORMAL: offset = 2; break;
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL: offset = 0; break;
        default: return Fail(ERROR_INVALID_PARAMETER);
    }
    auto t = LookupHandleAs<ThreadHandle>(thread);
    if (!t) return FALSE;
    const int nice = priority == THREAD_PRIORITY_IDLE ? 19 : std::min(19, t->state->classNice + offset);
    // An ended thread keeps no priority (and its id may already name
    // another process). Lowering a priority is always allowed; Linux refuses
    // to raise one again without privileges, and then it stays as it is.
    if (!t->state->exited) setpriority(PRIO_PROCESS, static_cast<id_t>(t->state->pid), nice);
    return TRUE;
}
