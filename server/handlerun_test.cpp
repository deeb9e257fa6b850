// The handle component end to end: a `zelsv run` client script creates
// "ZelSv.Auto.2" from the registered library (a copy of build/bin/ZelSv2.so
// in a folder of its own, registered into a registry file of the test's
// own), sets its session and fetches files into a handle it opened itself.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/registry.h"
#include "server/zelsv2auto.h"
#include "tests/support/helperprocess.h"
#include "tests/support/server/handle_testsupport.h"
#include "tests/support/server/service_testsupport.h"
#include "tests/support/tempdir.h"
#include "util/crypt/cryptex.h"

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;
using servicetest::BuiltBinDir;
using servicetest::DailyLogs;

namespace {

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 5 + i / 11) % 26);
    return s;
}

struct ProgramRun {
    int exitCode = -1;
    std::vector<std::string> lines;
};

class HandleRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        lib_ = dir_.path() + "/ZelSv2.so";
        std::filesystem::copy_file(BuiltBinDir() + "/ZelSv2.so", lib_);
        registry_ = dir_.path() + "/registry";
        setenv("ZELSV_REGISTRY", registry_.c_str(), 1);
        ASSERT_EQ(Zelsv({"register", lib_}).exitCode, 0);
    }
    void TearDown() override { unsetenv("ZELSV_REGISTRY"); }

    // Runs build/bin/zelsv with the arguments; its exit code and the lines
    // it printed.
    ProgramRun Zelsv(const std::vector<std::string>& args) {
        const std::string program = BuiltBinDir() + "/zelsv";
        EXPECT_TRUE(std::filesystem::exists(program)) << program;
        testsupport::ChildProcess child(program, args, true);
        ProgramRun run;
        if (!child.started()) return run;
        child.CloseInput();
        while (auto line = child.ReadLine()) run.lines.push_back(*line);
        run.exitCode = child.Wait();
        return run;
    }
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    // Every day's log that the library wrote next to itself.
    std::string Logs() const { return DailyLogs(dir_.path()); }

    TempDir dir_{"handlerun"};
    std::string lib_, registry_;
};

TEST_F(HandleRunTest, ClientScriptFetchesFilesIntoItsHandle) {
    const std::string content = Pattern(6000);
    WriteAll(Path("map.dat"), content);
    const char* script = R"(
local o = CreateObject("ZelSv.Auto.2")
o.SessionID = "LUA-1"
local h = OpenFile(arg[1], "w")
local whole = o:getFileData(h, arg[2], 0, 0)
local range = o:getFileData(h, arg[3], 0x20, 0)
CloseFile(h)
print(whole, range, o.Status, o:GetNumOfCurSession())
print(o:getFileData(0, arg[4], 0, 0), o.Status)
print(o:EnCrypt("abc", 0))
print(o:isInsideFolder(arg[2], arg[5]), o:IsLocked(arg[2], 0))
)";
    WriteAll(Path("client.lua"), script);
    const ProgramRun run = Zelsv({"run", Path("client.lua"), Path("received.bin"), Path("map.dat"),
                           Path("map$100$80.dat"), Path("missing.dat"), dir_.path()});
    ASSERT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[0], "6000\t128\t0\t1");
    EXPECT_EQ(run.lines[1], "0\t903");
    EXPECT_EQ(run.lines[3], "true\tfalse");

    // The whole file, then the range enciphered with the session key.
    const std::string received = ReadAll(Path("received.bin"));
    ASSERT_EQ(received.size(), 6000u + 0x80);
    EXPECT_TRUE(received.substr(0, 6000) == content);
    const std::vector<BYTE> key = handletest::SessionKey(u"LUA-1");
    HxCryptEx cipher(key.data(), static_cast<DWORD>(key.size()));
    std::string plain(0x80, '\0');
    cipher.Decrypt(received.data() + 6000, 0x80, plain.data(), 0x80);
    EXPECT_EQ(plain, content.substr(0x100, 0x80));

    // What the script's object enciphered, an object of this process with
    // the same session reads.
    ComPtr<CZelSv2Auto> here = handletest::NewHandleObject(u"LUA-1");
    EXPECT_EQ(here->DeCrypt(CString::FromUtf8(run.lines[2]), 0), u"abc");

    const std::string log = Logs();
    EXPECT_NE(log.find("ID:00001 CZelSv2Auto Start...<Sessions:1>"), std::string::npos) << log;
    EXPECT_NE(log.find("ID:00001 CZelSv2Auto End...<Sessions:0>"), std::string::npos) << log;
}

}  // namespace
