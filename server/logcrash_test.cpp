// The daily log's buffered lines reach the file when the process ends by a
// fatal signal, which runs no exit code.
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/app.h"
#include "server/log.h"
#include "tests/support/tempdir.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerHandlesFaults = true;
#else
constexpr bool kSanitizerHandlesFaults = false;
#endif

TEST(LogCrashTest, BufferedLinesAreWrittenWhenTheProcessDies) {
    struct Case {
        const char* what;
        int signal;
    } cases[] = {{"abort", SIGABRT}, {"segmentation fault", SIGSEGV}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir("logcrash");
        ASSERT_TRUE(dir.ok());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            LogFolder = CString::FromUtf8(dir.path() + "/");
            DebugLevel = 1;  // below 3: lines stay in the buffer
            LogWrite(u"the last line before the end");
            if (c.signal == SIGABRT) abort();
            // A fault as a crash has it, not a raise() that could be caught
            // late: a store to a page that may not be written (not a null
            // pointer, which a sanitizer would stop before the store).
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED) _exit(3);
            *static_cast<volatile int*>(page) = 1;
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (kSanitizerHandlesFaults && c.signal == SIGSEGV) {
            // The handler found before (the sanitizer's) ends the process.
            EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signal);
        }
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            text += testsupport::ReadAll(entry.path().string());
        EXPECT_NE(text.find("the last line before the end"), std::string::npos) << "log: '" << text << "'";
    }
}

}  // namespace
