// `zelsv run SCRIPT.lua` end to end: the program registers the test server
// into a scratch registry store, then runs client scripts against it.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/program_testsupport.h"

using namespace hosttest;

namespace {

// Runs the zelsv program against a scratch folder and checks what a user would see: exit code,
// output, error text and the files left behind. SetUp makes the folder and registers the test
// server, and TearDown deletes it all, so tests share nothing. RunScript writes the Lua source
// into that folder and runs it with the same environment as the registration, which is how the
// script finds the server. Destroyed then reads the server's own log, showing whether objects were
// released before the process ended.
class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(TestBinDir().empty()) << "ZELSV_TEST_BIN_DIR is not set";
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zelsv-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Set before registering, since the registration and every later run must name the same
        // store.
        env_ = {{"ZELSV_REGISTRY", dir_ + "/registry"}, {"ZELSV_TESTSERVER_LOG", dir_ + "/destroyed.txt"}};
        ProgramResult r = RunZelsv({"register", ServerPath()}, dir_, env_);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // Runs even when an assertion in SetUp failed; dir_ may then still be empty, and nothing is
    // removed.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    ProgramResult RunScript(const std::string& source, std::vector<std::string> args = {},
                            std::vector<std::pair<std::string, std::string>> env = {}) {
        const std::string script = dir_ + "/script.lua";
        // The unnamed stream closes at the end of this statement, so the source is on disk before
        // the program starts. A second call in one test overwrites the script.
        std::ofstream(script, std::ios::binary) << source;
        args.insert(args.begin(), {"run", script});
        env.insert(env.begin(), env_.begin(), env_.end());
        return RunZelsv(args, dir_, env);
    }
    // What the test server's destructors recorded: the objects left alive
    // after each.
    std::string Destroyed() { return ReadFile(dir_ + "/destroyed.txt"); }

    std::string dir_;
    std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(RunTest, ScriptDrivesTheRegisteredServer) {
    const char* script = R"(
local o = CreateObject("ZelSvTest.Echo")
assert(o:Repeat("ab", 3) == "ababab")
o.Name = "Zoë"
assert(o.Name == "Zoë")
local h = OpenFile(arg[1], "w")
assert(o:WriteBytes(h, "written by the server\n") == 22)
CloseFile(h)
local ok, err = pcall(function() o:Fail("disk on fire") end)
assert(not ok)
print(err)
do
  local t <close> = CreateObject("ZelSvTest.Echo")
  print("live", o.Live)
end
print("live", o.Live)
print(select("#", ...), arg[0] == SCRIPT, ...)
held = o
)";
    const std::string out = dir_ + "/out.bin";
    // The SCRIPT line goes in front so that the script can compare arg[0] with its own path. The
    // two arguments make select("#", ...) print 2.
    ProgramResult r = RunScript(std::string("SCRIPT = '") + dir_ + "/script.lua'\n" + script, {out, "two"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(out), "written by the server\n");
    EXPECT_NE(r.out.find("method 'Fail' failed with 0x80020009: disk on fire"), std::string::npos) << r.out;
    // Inside the block both o and t are alive, hence 2; leaving it closes t, hence 1.
    EXPECT_NE(r.out.find("live\t2\nlive\t1\n2\ttrue\t" + out + "\ttwo\n"), std::string::npos) << r.out;
    // The closed object went first, the one the script still held at its
    // end went with the state.
    EXPECT_EQ(Destroyed(), "1\n0\n");
}

TEST_F(RunTest, ErrorEndsTheRunWithTracebackAndReleasesObjects) {
    ProgramResult r = RunScript("local o = CreateObject('ZelSvTest.Echo')\nlocal function f() o:Fail('fatal') end\nf()\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("script.lua:2: method 'Fail' failed with 0x80020009: fatal"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stack traceback:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("script.lua:3:"), std::string::npos) << "the traceback shows the caller:\n" << r.err;
    EXPECT_EQ(Destroyed(), "0\n");
}

TEST_F(RunTest, ScriptsThatCannotRunExitWithOne) {
    // One case fails to compile, one raises a value that has no message text, and one fails in a
    // host function.
    struct Case {
        const char* source;
        const char* errHas;
    } cases[] = {
        {"local x = = 1", "script.lua:1:"},
        {"error({})", "(error object is a table value)"},
        {"CreateObject('Not.Registered')", "CreateObject('Not.Registered') failed with 0x800401F3"},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunScript(c.source);
        EXPECT_EQ(r.exitCode, 1) << c.source;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.source << "\n" << r.err;
    }
    // Calls the program directly, because RunScript would create the file.
    ProgramResult r = RunZelsv({"run", dir_ + "/missing.lua"}, dir_, env_);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("missing.lua"), std::string::npos) << r.err;
}

TEST_F(RunTest, ScriptAndFilePathsWithSpacesAndNonAsciiNames) {
    const std::string folder = dir_ + "/with space/日本 ü";
    std::filesystem::create_directories(folder);
    const std::string script = folder + "/スクリプト 1.lua";
    std::ofstream(script, std::ios::binary) << "local o = CreateObject('ZelSvTest.Echo')\n"
                                               "local h = OpenFile(arg[1], 'w')\n"
                                               "o:WriteBytes(h, arg[0] .. '|' .. arg[2])\n"
                                               "CloseFile(h)\n";
    const std::string out = folder + "/出力 ä.txt";
    ProgramResult r = RunZelsv({"run", script, out, "ä b"}, dir_, env_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Had the last argument been split at its space, only its first letter would follow the bar.
    EXPECT_EQ(ReadFile(out), script + "|ä b");
}

TEST_F(RunTest, ExitFromTheScriptStillReleasesObjects) {
    // Plain Lua leaves its state open on os.exit unless the second argument is true. None of these
    // cases passes that, yet each expects the object to be released.
    struct Case {
        const char* exit;
        int code;
    } cases[] = {{"os.exit()", 0}, {"os.exit(3)", 3}, {"os.exit(false)", 1}, {"os.exit(true, false)", 0}};
    for (const Case& c : cases) {
        // A record from the previous case must not answer for this one. The result is ignored
        // because there may be no file yet.
        std::remove((dir_ + "/destroyed.txt").c_str());
        ProgramResult r = RunScript(std::string("local o = CreateObject('ZelSvTest.Echo')\nprint('out')\n") + c.exit +
                                    "\nprint('not reached')\n");
        EXPECT_EQ(r.exitCode, c.code) << c.exit << "\n" << r.err;
        EXPECT_EQ(r.out, "out\n") << c.exit;
        EXPECT_EQ(Destroyed(), "0\n") << c.exit;
    }
}

TEST_F(RunTest, ScriptsCannotMoveTheNumericLocale) {
    // Without a category setlocale means all of them, numeric included, so the first two calls are
    // refused with nil. 'C' leaves numeric as it is and ctype does not touch it, so those succeed.
    ProgramResult r = RunScript(
        "print(os.setlocale('C.UTF-8'), os.setlocale('C.UTF-8', 'numeric'), os.setlocale(nil, 'numeric'))\n"
        "print(os.setlocale('C'), os.setlocale('C.UTF-8', 'ctype'))\n"
        "local o = CreateObject('ZelSvTest.Echo')\no.Name = 2.5\nprint(o.Name)\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "nil\tnil\tC\nC\tC.UTF-8\n2.5\n");
}

TEST_F(RunTest, ConsoleCodePageIsTheOemOneUnlessSet) {
    // The first two answers follow ZELSV_OEMCP; in the third ZELSV_CONSOLECP wins, giving 65001
    // and not 437.
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        const char* expected;
    } cases[] = {
        {{{"ZELSV_OEMCP", "437"}, {"ZELSV_CONSOLECP", ""}}, "437\n"},
        {{{"ZELSV_OEMCP", "932"}, {"ZELSV_CONSOLECP", ""}}, "932\n"},
        {{{"ZELSV_OEMCP", "437"}, {"ZELSV_CONSOLECP", "65001"}}, "65001\n"},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunScript("print(CreateObject('ZelSvTest.Echo').ConsoleCP)", {}, c.env);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

}  // namespace
