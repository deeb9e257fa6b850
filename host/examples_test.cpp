// The example client scripts of examples/, run as the README shows them:
// `zelsv run` against the service (a copy of build/bin/ZelSv2.so in the
// test's own folder, registered into a registry store of the test's own),
// and the upload body one against `zelsv serve`. What each one claims to do
// is checked from outside: the bytes that arrive, the files the service
// writes, the opens that a held lock refuses.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/http_testsupport.h"
#include "host/program_testsupport.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/winerror.h"
#include "tests/support/server/service_testsupport.h"
#include "tests/support/server/transfer_testsupport.h"
#include "tests/support/helperprocess.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

namespace {

std::string SourceDir() { return ZELSV_SOURCE_DIR; }
std::string Example(const std::string& name) { return SourceDir() + "/examples/" + name; }

// Text-like lines with noise between them: the compressed copies use every
// kind of deflate block.
std::string MapData(std::size_t size) {
    std::string s;
    // The seed is fixed, so the same size gives the same bytes in each run and a failure can be
    // repeated.
    std::uint32_t noise = 12345;
    for (int line = 0; s.size() < size; ++line) {
        s += "point " + std::to_string(line) + " x=" + std::to_string(line * 37 % 1000) + " y=" +
             std::to_string(line * 91 % 1000) + "\n";
        for (int i = 0; i < line % 13; ++i) {
            // Unsigned arithmetic wraps at 32 bits by definition. The top byte is used because the
            // low bits of such a generator repeat after short periods.
            noise = noise * 1103515245u + 12345u;
            s += static_cast<char>(noise >> 24);
        }
    }
    // The last round mostly runs past the size, so the cut makes it exact; the tests compare byte
    // counts such as 90000.
    s.resize(size);
    return s;
}

// Builds a folder tree for each test: /lib for the service with its settings and logs, /data for
// server files, /client as the folder the scripts' relative names resolve in, /run as scratch
// space for the program runs. gtest makes a new fixture object per test, so each test builds its
// tree anew.
class ExamplesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        for (const char* sub : {"/lib", "/data", "/client", "/run"}) std::filesystem::create_directories(dir_.path() + sub);
        std::filesystem::copy_file(hosttest::BinDir() + "/ZelSv2.so", Lib() + "/ZelSv2.so");
        // A settings file as an operator writes it (plain text): the
        // transfer lines of the handle component are logged from level 20.
        WriteAll(Lib() + "/ZelSv2.ini", "[SvApp]\r\nDebugLevel=20\r\n");
        // The copy has to exist before it is registered, and the registration has to precede the
        // script runs. ZELSV_REGISTRY already points into the test's folder here, since members
        // are initialised before SetUp.
        const hosttest::ProgramResult r = hosttest::RunZelsv({"register", Lib() + "/ZelSv2.so"}, Scratch());
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Puts the command and the script's path in front: fetch.lua with S1 and two names becomes
    // run, .../examples/fetch.lua, S1 and the names.
    hosttest::ProgramResult Run(const std::string& example, std::vector<std::string> args) {
        args.insert(args.begin(), {"run", Example(example)});
        return hosttest::RunZelsv(args, Scratch(), {}, Client());
    }

    std::string Lib() const { return dir_.path() + "/lib"; }
    std::string Data() const { return dir_.path() + "/data"; }
    std::string Client() const { return dir_.path() + "/client"; }
    std::string Scratch() const { return dir_.path() + "/run"; }

    testsupport::TempDir dir_{"examples"};
    // Declared after dir_ because its value uses dir_.path(); it is also destroyed first, while
    // the folder's object still exists.
    testsupport::ScopedEnv registry_{"ZELSV_REGISTRY", dir_.path() + "/registry"};
};

TEST_F(ExamplesTest, FetchReceivesTheFileWholeAndByRangeCompressedAndEnciphered) {
    const std::string content = MapData(200000);
    const std::string file = Data() + "/area.dat";
    WriteAll(file, content);

    hosttest::ProgramResult r = Run("fetch.lua", {"S1", file, "area.dat"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadAll(Client() + "/area.dat") == content);
    // The offset and length are hex without a prefix: 1F400 is 128000 and 8000 is 32768, so the
    // range ends at 160768, inside the 200000 bytes.
    r = Run("fetch.lua", {"S1", file, "part.dat", "1F400", "8000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadAll(Client() + "/part.dat") == content.substr(0x1F400, 0x8000));
    EXPECT_FALSE(Exists(Client() + "/part.dat.part"));

    // Both went through a compressed copy, enciphered with the session key
    // (mode 0x31 = 49).
    const std::string log = servicetest::DailyLogs(Lib());
    EXPECT_NE(log.find(" PutFileData " + file + " Mode[49]"), std::string::npos) << log;
    EXPECT_NE(log.find(" _getFileDataPartial " + file + " Mode[49]"), std::string::npos) << log;
    EXPECT_TRUE(Exists(file + "-cpz"));

    r = Run("fetch.lua", {"S1", Data() + "/missing.dat", "missing.dat"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("nothing sent, status 903"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(Client() + "/missing.dat"));
}

TEST_F(ExamplesTest, UploadReplacesTheServerFileAndKeepsTheOldOneAsAVersion) {
    const std::string target = Data() + "/up.dat";
    WriteAll(target, "the old one");
    const std::string fresh = MapData(90000);
    WriteAll(Client() + "/new.dat", fresh);

    hosttest::ProgramResult r = Run("upload.lua", {"S2", "new.dat", target});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The colon and space in front pin the whole number: 190000 would not match.
    EXPECT_NE(r.out.find(": 90000 bytes written"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadAll(target) == fresh);
    // The version number goes before the extension: up.dat is kept as up$1.dat.
    EXPECT_EQ(ReadAll(Data() + "/up$1.dat"), "the old one");
    EXPECT_FALSE(Exists(target + "-upload"));

    // ProcUpload replaces files; it creates none.
    r = Run("upload.lua", {"S2", "new.dat", Data() + "/absent.dat"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("not replaced, status 911"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(Data() + "/absent.dat"));
    EXPECT_FALSE(Exists(Data() + "/absent.dat-upload"));
}

TEST_F(ExamplesTest, LockRefusesOtherOpenersUntilReleased) {
    const std::string file = Data() + "/held.dat";
    WriteAll(file, "held");
    const std::u16string name = WindowsPathFromLinux(file);
    // Whether this process can open the file for the access, sharing all.
    auto opens = [&](DWORD access, DWORD* error) {
        // Sharing both reads and writes here means a refusal comes from the script's lock, not
        // from what this probe asks to exclude. *error is written on failure only.
        HANDLE h = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            return false;
        }
        CloseHandle(h);
        return true;
    };
    struct Case {
        const char* mode;
        bool othersRead;  // a read lock lets others read
    } cases[] = {{"2", false}, {"1", true}};
    for (const Case& c : cases) {
        testsupport::ChildProcess script(hosttest::BinDir() + "/zelsv", {"run", Example("lock.lua"), file, c.mode},
                                         true);
        ASSERT_TRUE(script.started());
        // Waiting for the script's lines orders the two processes: the probes run after it reports
        // the lock and before it gets the Enter that releases it.
        const auto locked = script.ReadLine();
        ASSERT_TRUE(locked) << c.mode;
        EXPECT_EQ(*locked, "locked " + file + "; another object: LockFile false, status 912") << c.mode;
        ASSERT_EQ(script.ReadLine(), "press Enter to release") << c.mode;

        DWORD error = 0;
        EXPECT_FALSE(opens(GENERIC_READ | GENERIC_WRITE, &error)) << c.mode;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << c.mode;
        // Mode 1 lets this read open through and mode 2 refuses it, while the write open above
        // fails in both.
        EXPECT_EQ(opens(GENERIC_READ, &error), c.othersRead) << c.mode;

        ASSERT_TRUE(script.WriteLine(""));
        EXPECT_EQ(script.ReadLine(), "released " + file + "; IsLocked false") << c.mode;
        EXPECT_EQ(script.Wait(), 0) << c.mode;
        EXPECT_TRUE(opens(GENERIC_READ | GENERIC_WRITE, &error)) << c.mode << " error " << error;
    }
}

TEST_F(ExamplesTest, UploadBodyIsStoredByTheUploadPage) {
    const std::string served = dir_.path() + "/served";
    std::filesystem::create_directories(served + "/maps");
    const std::string data = MapData(70000);
    WriteAll(Client() + "/plain.dat", data);

    // Set before the server starts, because a child process gets its environment at that moment.
    testsupport::ScopedEnv dataFolder("ZELSV_DATA", served);
    testsupport::ScopedEnv user("ZELSV_UPLOAD_USER", "alice");
    testsupport::ScopedEnv password("ZELSV_UPLOAD_PASS", "pa55 word");
    // Port 0 lets the system pick a free port; the banner line tells which, and reading it also
    // waits for the server to listen.
    testsupport::ChildProcess serve(hosttest::BinDir() + "/zelsv", {"serve", "--listen", "127.0.0.1:0"}, true);
    ASSERT_TRUE(serve.started());
    // The server does not end with its input: it is stopped however the
    // test ends.
    struct Stop {
        testsupport::ChildProcess& process;
        // stop is declared after serve and so destroyed before it: the kill happens while the
        // process object still exists.
        ~Stop() { process.Kill(); }
    } stop{serve};
    const auto banner = serve.ReadLine();
    unsigned port = 0;
    ASSERT_TRUE(banner && std::sscanf(banner->c_str(), "zelsv serve: listening on http://127.0.0.1:%u/", &port) == 1)
        << (banner ? *banner : "no output");

    struct Case {
        std::vector<std::string> args;  // after FILE
        const char* status;
        const char* stored;  // the name in maps/ the file gets, or null
        bool compressed;
    } cases[] = {
        {{"new.dat", "alice", "pa55 word", "body.bin"}, "200 OK", "new.dat", false},
        {{"packed.dat", "alice", "pa55 word", "body.bin", "compress"}, "200 OK", "packed.dat", true},
        {{"refused.dat", "alice", "guess", "body.bin"}, "927 Upload Password unmatch", nullptr, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"plain.dat"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const hosttest::ProgramResult r = Run("uploadbody.lua", args);
        // The script only builds the body, so it succeeds with the wrong password too; the refusal
        // comes in the server's reply.
        ASSERT_EQ(r.exitCode, 0) << c.args[0] << "\n" << r.err;

        httptest::Client client(static_cast<std::uint16_t>(port), 30);
        ASSERT_TRUE(client.Connected());
        client.Send(httptest::Post("/upload?folder=maps", ReadAll(Client() + "/body.bin")));
        const auto reply = client.Read();
        ASSERT_TRUE(reply) << c.args[0];
        EXPECT_EQ(reply->status, c.status) << c.args[0];
        const std::string stored = ReadAll(served + "/maps/" + c.args[0]);
        if (!c.stored) {
            EXPECT_FALSE(Exists(served + "/maps/" + c.args[0]));
        } else if (c.compressed) {
            // 78 9C is the usual zlib header: the upload is stored as compressed, and inflating it
            // must give the plain data back.
            EXPECT_EQ(stored.substr(0, 2), "\x78\x9C") << c.args[0];
            EXPECT_TRUE(transfertest::Inflate(stored) == data) << c.args[0];
        } else {
            EXPECT_TRUE(stored == data) << c.args[0];
        }
    }
}

TEST_F(ExamplesTest, EveryExampleIsRunHereAndShownInTheReadme) {
    // To add an example, write its test, list it here and show its run line in the README.
    const std::set<std::string> tested = {"fetch.lua", "lock.lua", "upload.lua", "uploadbody.lua"};
    std::set<std::string> present;
    // Only .lua files directly in the folder count; subfolders are not entered.
    for (const auto& entry : std::filesystem::directory_iterator(SourceDir() + "/examples"))
        if (entry.path().extension() == ".lua") present.insert(entry.path().filename().string());
    EXPECT_EQ(present, tested) << "an example without its test here, or a tested one gone";
    const std::string readme = ReadAll(SourceDir() + "/README.md");
    for (const std::string& name : present)
        EXPECT_NE(readme.find("zelsv run examples/" + name), std::string::npos) << name << " is not in the README";
}

}  // namespace
