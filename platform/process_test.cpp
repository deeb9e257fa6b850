/*
 * Checks command-line splitting, process starts, exit codes, priorities and start failures against
 * real child processes. Most tests start a helper program that writes a report of what it was
 * started with, and compare that text with what the flags should give. Where a test needs a child
 * that is still running, the helper waits for a "go" file that the test writes later. The fixture
 * keeps the id of each process begun through Start, so teardown can kill leftovers. The
 * setpriority defined here serves the whole test program, and it delays a call only while
 * g_slowCaller holds the caller's own id.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "tests/support/helperprocess.h"
#include "tests/support/tempdir.h"

namespace {

// While it names this process, every priority change that this process
// makes to another process waits until that process has ended: the caller
// is held back after a start as a loaded machine may hold it.
std::atomic<pid_t> g_slowCaller{0};

}  // namespace

// Stands in for the C library's function in this test program (the platform
// library's calls bind to it); a child on its way to its program passes
// through.
extern "C" int setpriority(int which, id_t who, int value) noexcept {
    // A forked child has a copy of g_slowCaller that still holds its parent's id, so getpid
    // differs there and the wait is skipped. An id of 0 means the caller itself, which must not
    // wait for its own end.
    if (who != 0 && getpid() == g_slowCaller.load()) {
        // A pidfd becomes readable when its process ends, so poll can wait for a process without
        // reaping it. If it cannot be opened, the change goes ahead without a wait.
        const int process = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(who), 0));
        if (process >= 0) {
            pollfd ended{process, POLLIN, 0};
            // A signal restarts the wait with the full 20 seconds; a timeout returns 0 and ends
            // the loop.
            while (poll(&ended, 1, 20000) < 0 && errno == EINTR) {
            }
            close(process);
        }
    }
    // The raw system call is needed because calling setpriority by name would come back into this
    // function.
    return static_cast<int>(syscall(SYS_setpriority, which, who, value));
}

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// The longest run of backslashes here is three before a quote: 3 = 2*1 + 1, so one backslash and a
// literal quote remain, and the item is a\"b.
TEST(SplitCommandLineTest, ProgramNameThenRuntimeRules) {
    struct Case {
        const char16_t* line;
        std::vector<std::u16string> items;
    } cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"  prog \t a   b  ", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" /q", {u"C:\\Program Files\\x.exe", u"/q"}},
        // The program name knows no escapes: a backslash before its closing
        // quote stays a backslash.
        {u"\"C:\\a b\\\" x", {u"C:\\a b\\", u"x"}},
        {u"p \"a b\" c", {u"p", u"a b", u"c"}},
        {u"p a\"b c\"d", {u"p", u"ab cd"}},
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},    // 2n backslashes and a quote: n, the quote groups
        {u"p a\\\"b", {u"p", u"a\"b"}},            // 2n+1: n and a literal quote
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
        {u"p a\\b\\\\c\\", {u"p", u"a\\b\\\\c\\"}},  // not before a quote: as written
        {u"p \"\" x", {u"p", u"", u"x"}},
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},        // "" within quotes
        {u"p \"unclosed arg", {u"p", u"unclosed arg"}},
        {u"", {}},
        {u"   ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.items) << Utf16ToUtf8(c.line);
    EXPECT_TRUE(SplitCommandLine(nullptr).empty());
}

class ProcessTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes googletest skip the test body, so no test runs without its folder
    // or the helper.
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(Exists(helper)) << helper;
    }

    std::string P(const std::string& name) const { return dir.path() + "/" + name; }
    static std::u16string Win(const std::string& linuxPath) { return WindowsPathFromLinux(linuxPath); }

    // Starts `line`; fails the test when it does not start.
    PROCESS_INFORMATION Start(std::u16string line, DWORD flags, LPCWSTR folder = nullptr) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        // Zeroed so that a failed start leaves hProcess null, which is what the callers test.
        PROCESS_INFORMATION info{};
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value; the callers stop on a null handle themselves. `line` is taken by value because
        // the command line parameter is a writable buffer.
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, folder, &startup,
                                   &info))
            << Utf16ToUtf8(line) << " error " << GetLastError();
        if (info.hProcess) started.push_back(info.dwProcessId);
        return info;
    }

    // Waits for the process to end and returns its exit code.
    DWORD Finish(const PROCESS_INFORMATION& info) {
        // After a timeout the code read below would be STILL_ACTIVE (259), so a hung child also
        // fails the caller's comparison.
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        EXPECT_TRUE(CloseHandle(info.hThread));
        EXPECT_TRUE(CloseHandle(info.hProcess));
        return code;
    }

    // Builds program, report, exit code, optional go file, "--" and the arguments. `args` is
    // appended unquoted, so a test controls the exact quoting that is parsed. The report and go
    // paths stay Linux paths because the helper opens them directly.
    std::u16string HelperLine(const std::string& report, int exitCode, const std::string& go,
                              const std::u16string& args) {
        return u"\"" + Win(helper) + u"\" \"" + Utf8ToUtf16(report) + u"\" " +
               Utf8ToUtf16(std::to_string(exitCode)) + (go.empty() ? u"" : u" \"" + Utf8ToUtf16(go) + u"\"") +
               u" -- " + args;
    }

    void TearDown() override {
        // A process a failed test left waiting does not outlive the test.
        for (DWORD pid : started) kill(static_cast<pid_t>(pid), SIGKILL);
    }

    TempDir dir{"process"};
    const std::string helper = testsupport::TestHelperPath("process_testhelper");
    std::vector<DWORD> started;
};

// Compares device and inode numbers, so it holds however the descriptor was opened.
bool IsDevNull(int fd) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST_F(ProcessTest, HiddenIdleProcessWithArgumentsAndFolder) {
    // An open file of this process must not reach the child (its share
    // locks would go on holding the file).
    WriteAll(P("held.txt"), "x");
    HANDLE held = CreateFileW(Win(P("held.txt")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const std::u16string folder = Win(dir.path());
    // The arguments cover a plain word, a quoted blank, an escaped quote, non-ASCII text and an
    // empty item; each must come back as one arg line in the report.
    PROCESS_INFORMATION info = Start(
        HelperLine(P("report"), 7, "", u"plain \"two words\" a\\\"q \"日本 語\" \"\""),
        CREATE_NO_WINDOW | IDLE_PRIORITY_CLASS, folder.c_str());
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(info.dwThreadId, info.dwProcessId);
    EXPECT_EQ(Finish(info), 7u);
    CloseHandle(held);

    // fds=0 shows that the file held open above did not reach the child, and null=111 that all
    // three standard descriptors are /dev/null.
    EXPECT_EQ(ReadAll(P("report")), "arg=plain\narg=two words\narg=a\"q\narg=日本 語\narg=\n"
                                    "cwd=" + dir.path() + "\n"
                                    "nice=19\n"
                                    "null=111\n"
                                    "fds=0\n"
                                    "session=own\n");
}

// If the caller lowered the priority only after the start, the replaced setpriority would hold
// that call until the child had ended, and the report would show the unlowered nice value.
TEST_F(ProcessTest, ThePriorityClassHoldsFromTheProgramsFirstStep) {
    // The caller is slow to go on after the start: the program must still
    // begin at its class's priority.
    g_slowCaller = getpid();
    const struct {
        DWORD flags;
        const char* nice;
    } cases[] = {{IDLE_PRIORITY_CLASS, "nice=19\n"}, {BELOW_NORMAL_PRIORITY_CLASS, "nice=10\n"}};
    for (const auto& c : cases) {
        // The flag value keeps the two reports apart: report64 and report16384.
        const std::string report = P("report" + std::to_string(c.flags));
        PROCESS_INFORMATION info = Start(HelperLine(report, 0, "", u""), CREATE_NO_WINDOW | c.flags);
        ASSERT_NE(info.hProcess, nullptr);
        EXPECT_EQ(Finish(info), 0u);
        EXPECT_NE(ReadAll(report).find(c.nice), std::string::npos) << ReadAll(report);
    }
    // Left set, it would make a later priority change to a running child wait for that child's
    // end.
    g_slowCaller = 0;
}

TEST_F(ProcessTest, WithoutFlagsItSharesTheConsoleAndStartsInTheCurrentFolder) {
    // The program is named relative to the current folder.
    std::u16string saved(4096, u'\0');
    saved.resize(GetCurrentDirectoryW(4096, saved.data()));
    const std::string helperFolder = helper.substr(0, helper.rfind('/'));
    ASSERT_TRUE(SetCurrentDirectoryW(Win(helperFolder).c_str()));
    PROCESS_INFORMATION info = Start(u"process_testhelper \"" + Utf8ToUtf16(P("report")) + u"\" 0 -- x", 0);
    // Restored before the assertion, which would leave the test at once and keep the whole test
    // program in the helper's folder.
    SetCurrentDirectoryW(saved.c_str());
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(Finish(info), 0u);

    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    // The expected digits come from this process's own descriptors, since the child shares them: a
    // run with only its input at /dev/null expects 100.
    const std::string null = std::string(IsDevNull(0) ? "1" : "0") + (IsDevNull(1) ? "1" : "0") +
                             (IsDevNull(2) ? "1" : "0");
    EXPECT_EQ(ReadAll(P("report")), "arg=x\ncwd=" + helperFolder + "\nnice=" + std::to_string(nice) +
                                        "\nnull=" + null + "\nfds=0\nsession=own\n");
}

TEST_F(ProcessTest, RunningProcessExitCodeWaitsAndPriority) {
    const size_t handles = HandleCount();
    PROCESS_INFORMATION info = Start(HelperLine(P("report"), 3, P("go"), u""), CREATE_NO_WINDOW);
    ASSERT_NE(info.hProcess, nullptr);
    // Waits up to 10 seconds (2000 times 5 ms). The helper renames a finished file to this name,
    // so once it exists the child is running and its report is complete.
    for (int i = 0; i < 2000 && !Exists(P("report")); ++i) usleep(5000);

    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    const pid_t pid = static_cast<pid_t>(info.dwProcessId);
    EXPECT_TRUE(SetThreadPriority(info.hThread, THREAD_PRIORITY_LOWEST));
    // Nice values stop at 19: a base of 0 gives 4, while a base of 17 would give 21 and is held to
    // 19.
    EXPECT_EQ(getpriority(PRIO_PROCESS, pid), std::min(19, base + 4));
    EXPECT_TRUE(SetThreadPriority(info.hThread, THREAD_PRIORITY_IDLE));
    EXPECT_EQ(getpriority(PRIO_PROCESS, pid), 19);
    EXPECT_TRUE(SetThreadPriority(info.hThread, THREAD_PRIORITY_HIGHEST));  // accepted

    SetLastError(0);
    // 3 lies between HIGHEST (2) and TIME_CRITICAL (15) and is none of the defined values.
    EXPECT_FALSE(SetThreadPriority(info.hThread, 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(info.hProcess, THREAD_PRIORITY_IDLE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeProcess(info.hThread, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Lets the helper leave its wait and exit with code 3.
    WriteAll(P("go"), "");
    EXPECT_EQ(WaitForSingleObject(info.hThread, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(Finish(info), 3u);
    // Finish closed both handles, so the count must be back at its value before the start.
    EXPECT_EQ(HandleCount(), handles);
}

TEST_F(ProcessTest, ClosedHandlesLeaveItRunningAndItIsCollectedWhenItEnds) {
    PROCESS_INFORMATION info = Start(HelperLine(P("report"), 0, P("go"), u""), CREATE_NO_WINDOW);
    ASSERT_NE(info.hProcess, nullptr);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    const pid_t pid = static_cast<pid_t>(info.dwProcessId);
    for (int i = 0; i < 2000 && !Exists(P("report")); ++i) usleep(5000);
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(kill(pid, 0), 0);

    WriteAll(P("go"), "");
    // Once it ends, nothing is left of it: no zombie waits for a parent.
    bool gone = false;
    for (int i = 0; i < 4000 && !gone; ++i) {
        // A zombie still answers signal 0 with success, so ESRCH means the process has ended and
        // has also been reaped.
        gone = kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) usleep(5000);
    }
    EXPECT_TRUE(gone);
}

TEST_F(ProcessTest, Failures) {
    WriteAll(P("data.txt"), "not a program");
    WriteAll(P("garbage"), std::string("\x01\x02\x03\x04 not an executable"));
    // With the execute bits set, the file gets past the permission check and fails on its format,
    // unlike data.txt.
    chmod(P("garbage").c_str(), 0755);
    // A file named as the folder; the cases point into it, so it outlives them.
    const std::u16string notAFolder = Win(dir.path()) + u"\\data.txt";
    struct Case {
        std::u16string line;
        LPCWSTR folder;
        DWORD error;
    } cases[] = {
        {u"\"" + Win(P("missing")) + u"\" a", nullptr, ERROR_FILE_NOT_FOUND},
        {u"\"" + Win(P("none/missing")) + u"\"", nullptr, ERROR_PATH_NOT_FOUND},
        {u"\"" + Win(P("data.txt")) + u"\"", nullptr, ERROR_ACCESS_DENIED},
        {u"\"" + Win(dir.path()) + u"\"", nullptr, ERROR_ACCESS_DENIED},
        {u"\"" + Win(P("garbage")) + u"\"", nullptr, ERROR_BAD_EXE_FORMAT},
        {u"\"" + Win(P("missing.cmd")) + u"\"", nullptr, ERROR_FILE_NOT_FOUND},
        {u"\"" + Win(helper) + u"\"", u"Z:\\no\\such\\folder", ERROR_DIRECTORY},
        {u"\"" + Win(helper) + u"\"", notAFolder.c_str(), ERROR_DIRECTORY},
        {u"   ", nullptr, ERROR_FILE_NOT_FOUND},
    };
    const size_t handles = HandleCount();
    for (Case& c : cases) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // Cleared before each case so that an error left by the previous one cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_FALSE(CreateProcessW(nullptr, c.line.data(), nullptr, nullptr, FALSE, 0, nullptr, c.folder, &startup,
                                    &info))
            << Utf16ToUtf8(c.line);
        EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.line);
        EXPECT_EQ(info.hProcess, nullptr);
    }
    // A failed start must not leave handles behind, whichever step it failed at.
    EXPECT_EQ(HandleCount(), handles);

    // What this platform does not offer is refused, not ignored.
    std::u16string line = u"\"" + Win(helper) + u"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The written terminator and the literal's own one together end the block, so it is well
    // formed and is refused for being given at all.
    char16_t block[] = u"A=1\0";
    SetLastError(0);
    // The command line names a program that can start, so the application name alone causes the
    // refusal.
    EXPECT_FALSE(CreateProcessW(Win(helper).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block,
                                nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, CommandScriptsRunInTheInterpreter) {
    WriteAll(P("a.txt"), "a");
    WriteAll(P("c.txt"), "c");
    // %1 and %2 are the script's arguments; the script removes itself.
    WriteAll(P("go.CMD"), "RENAME \"" + Utf16ToUtf8(Win(P("a.txt"))) + "\" \"b.txt\"\r\n"
                          "RENAME \"%1\" \"%2\"\r\n"
                          "DEL \"%0\"\r\n");
    // The upper-case ending checks that script names are recognised whatever their case. %1
    // becomes the full path of c.txt and %2 becomes d.txt, so the second RENAME yields d.txt in
    // the same folder.
    PROCESS_INFORMATION info = Start(u"\"" + Win(P("go.CMD")) + u"\" \"" + Win(P("c.txt")) + u"\" d.txt",
                                     CREATE_NO_WINDOW | IDLE_PRIORITY_CLASS);
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(Finish(info), 0u);
    EXPECT_FALSE(Exists(P("a.txt")));
    EXPECT_EQ(ReadAll(P("b.txt")), "a");
    EXPECT_EQ(ReadAll(P("d.txt")), "c");
    EXPECT_FALSE(Exists(P("go.CMD")));

    // A script that names a missing label ends there, with exit code 1.
    WriteAll(P("bad.bat"), "GOTO nowhere\r\nDEL \"" + P("b.txt") + "\"\r\n");
    info = Start(u"\"" + Win(P("bad.bat")) + u"\"", CREATE_NO_WINDOW);
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(Finish(info), 1u);
    EXPECT_TRUE(Exists(P("b.txt")));
}

}  // namespace
