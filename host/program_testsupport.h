// For the host's tests: runs the built program build/bin/zelsv as a child
// process and collects what it printed.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace hosttest {

inline std::string TestBinDir() {
    const char* dir = getenv("ZELSV_TEST_BIN_DIR");
    return dir ? dir : "";
}

// ZELSV_BIN_DIR, else bin/ beside the tests' folder.
inline std::string BinDir() {
    const char* dir = getenv("ZELSV_BIN_DIR");
    return dir && *dir ? dir : TestBinDir() + "/../bin";
}

inline std::string ServerPath() { return TestBinDir() + "/zelsv_testserver.so"; }

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ProgramResult {
    int exitCode = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

// Runs zelsv with the arguments, in `cwd` when given, with the environment
// of the test plus `env` (an empty value unsets the variable). `scratch` is
// a folder for the captured output.
inline ProgramResult RunZelsv(const std::vector<std::string>& args, const std::string& scratch,
                              const std::vector<std::pair<std::string, std::string>>& env = {},
                              const std::string& cwd = "") {
    const std::string program = BinDir() + "/zelsv";
    const std::string outPath = scratch + "/stdout.txt", errPath = scratch + "/stderr.txt";
    ProgramResult r;
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        for (const auto& [name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

}  // namespace hosttest
