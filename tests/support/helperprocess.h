// For the tests: starting a test helper program (platform/**/NAME_testhelper.cpp)
// as a second process and talking to it a line at a time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testsupport {

// The helper program's path: in ZELSV_TEST_BIN_DIR, where ctest says the
// helpers are; run by hand, beside the running test program.
inline std::string TestHelperPath(std::string_view name) {
    const char* dir = getenv("ZELSV_TEST_BIN_DIR");
    const std::filesystem::path folder =
        dir && *dir ? std::filesystem::path(dir)
                    : std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return (folder / name).string();
}

// A second process running `program` with the arguments and the environment
// of the test. With `talk`, its standard input and output are pipes to this
// process; else it shares the test's. Going out of scope closes its input (a
// helper takes the end of input as the end of its work) and waits for it.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, bool talk) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (talk && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) {
            CloseAll(in, out);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (talk) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) {
            CloseAll(in, out);
            return;
        }
        if (talk) {
            close(in[0]);
            close(out[1]);
            toChild_ = in[1];
            fromChild_ = out[0];
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        CloseInput();
        Wait();
        if (fromChild_ >= 0) close(fromChild_);
    }

    bool started() const { return pid_ > 0; }

    // Sends one line (the newline is added); false when the child's input is gone.
    bool WriteLine(std::string_view line) {
        std::string text(line);
        text += '\n';
        std::size_t done = 0;
        while (toChild_ >= 0 && done < text.size()) {
            ssize_t n = write(toChild_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return done == text.size();
    }

    // The next line the child printed, without its newline; nothing when its
    // output ended before a single byte.
    std::optional<std::string> ReadLine() {
        std::string line;
        char c;
        bool any = false;
        while (fromChild_ >= 0) {
            ssize_t n = read(fromChild_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1) break;
            any = true;
            if (c == '\n') break;
            line += c;
        }
        if (!any) return std::nullopt;
        return line;
    }

    void CloseInput() {
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
    }

    // Waits for the child's end: its exit code, or -1 when it did not exit
    // normally (or was never started, or has been waited for already).
    int Wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        const bool exited = r == pid_;
        pid_ = -1;
        return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Ends the child at once, as a crash would, and waits for it.
    void Kill() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        Wait();
    }

private:
    static void CloseAll(int (&in)[2], int (&out)[2]) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) close(fd);
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

}  // namespace testsupport
