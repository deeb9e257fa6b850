// The zelsv program's command line, and registration of a server through
// `zelsv register` / `zelsv unregister` into the registry store that
// ZELSV_REGISTRY names.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/program_testsupport.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

using namespace hosttest;

namespace {

// Each test gets its own temporary directory with a registry path in it. Run hands that path to
// the program through ZELSV_REGISTRY, and RegistrySetFile points the Reg calls of this process at
// the same path. This sharing lets ClassesValue check what a finished program run has written.
class ZelsvTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(TestBinDir().empty()) << "ZELSV_TEST_BIN_DIR is not set";
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zelsv-host-XXXXXX";
        // A fatal failure in SetUp skips the test body, but googletest still runs TearDown, then
        // with dir_ empty.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        registry_ = dir_ + "/registry";
        RegistrySetFile(registry_);
    }
    void TearDown() override {
        // The path is replaced before the directory it lies in is deleted, so that this process
        // does not go on naming a file that is gone.
        RegistrySetFile("");
        std::filesystem::remove_all(dir_);
    }

    // The environment passed here is fixed to registry_. Tests that need another store or a
    // settings directory call RunZelsv themselves.
    ProgramResult Run(const std::vector<std::string>& args, const std::string& cwd = "") {
        return RunZelsv(args, dir_, {{"ZELSV_REGISTRY", registry_}}, cwd);
    }

    // A string value under HKEY_CLASSES_ROOT, or "<missing>".
    static std::string ClassesValue(const std::u16string& subkey, const char16_t* name = nullptr) {
        HKEY key = nullptr;
        // A key that cannot be opened and a value that cannot be read give the same text, so
        // "<missing>" alone does not tell which of the two is absent.
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return "<missing>";
        char16_t buf[1024] = {};
        // The size is in bytes, and registry strings may be stored without a terminator. Of the
        // 2048 zeroed bytes only 2046 are offered, so the last unit stays 0 and buf can be read as
        // a string.
        DWORD size = sizeof buf - 2, type = 0;
        LSTATUS err = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        // Closed before err is looked at, so that both returns below leave no open key.
        RegCloseKey(key);
        if (err != ERROR_SUCCESS) return "<missing>";
        // This must be EXPECT: the ASSERT macros return without a value and do not compile in a
        // function that returns a string.
        EXPECT_EQ(type, REG_SZ);
        return Utf16ToUtf8(buf);
    }

    std::string dir_;
    std::string registry_;
};

TEST_F(ZelsvTest, HelpListsEveryCommandIndented) {
    for (const char* help : {"help", "--help"}) {
        ProgramResult r = Run({help});
        EXPECT_EQ(r.exitCode, 0) << help;
        // The newline and two spaces in front pin the indentation, and the newline behind proves
        // that nothing follows on the line.
        for (const char* line : {"\n  help\n", "\n  register LIB\n", "\n  unregister LIB\n", "\n  run SCRIPT.lua [ARGS...]\n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing in:\n" << r.out;
    }
    // The serve command's own usage, on stdout, without starting a server.
    ProgramResult serve = Run({"serve", "--help"});
    EXPECT_EQ(serve.exitCode, 0);
    EXPECT_TRUE(serve.out.starts_with("usage: zelsv serve [--listen HOST:PORT] [--pages DIR] [--connections N] [--workers N]\n"))
        << serve.out;
    EXPECT_NE(serve.out.find("ZELSV_DATA"), std::string::npos) << serve.out;
}

struct UsageCase {
    std::vector<std::string> args;
    const char* errHas;
};

// A command line that cannot be understood exits with 2, while a command that was understood and
// then failed exits with 1, as the failure tests below expect.
TEST_F(ZelsvTest, WrongCommandLinesAreRefusedWithUsage) {
    // The empty list runs the program without arguments. "--workers" is tried both without a value
    // and with the refused value 0, and a malformed --listen value gets a message of its own that
    // quotes it.
    const UsageCase cases[] = {
        {{}, "usage: zelsv"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"register"}, "usage: zelsv register LIB"},
        {{"register", "a.so", "b.so"}, "usage: zelsv register LIB"},
        {{"unregister"}, "usage: zelsv unregister LIB"},
        {{"run"}, "usage: zelsv run SCRIPT.lua"},
        {{"help", "extra"}, "usage: zelsv help"},
        {{"-x"}, "unknown command '-x'"},
        {{"serve", "--bogus"}, "usage: zelsv serve"},
        {{"serve", "--workers"}, "usage: zelsv serve"},
        {{"serve", "--workers", "0"}, "usage: zelsv serve"},
        {{"serve", "--listen"}, "usage: zelsv serve"},
        {{"serve", "--listen", "nowhere"}, "'nowhere' is not HOST:PORT"},
    };
    for (const UsageCase& c : cases) {
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        // Complaints belong on stderr alone, so a caller reading stdout gets nothing from a
        // refused command.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ZelsvTest, RegisterWritesTheClassEntriesAndUnregisterRemovesThem) {
    const std::u16string clsidKey = u"CLSID\\{5A0C2F3E-7B14-4C1D-9E62-3F8A1B0D4C77}";
    // The registered path is expected in canonical form, absolute and with symbolic links
    // resolved, whatever form ServerPath() has.
    const std::string realServer = std::filesystem::canonical(ServerPath()).string();
    for (int round = 0; round < 2; ++round) {  // registering again changes nothing
        ProgramResult r = Run({"register", ServerPath()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The link is checked in both directions: from the program name to the class id here, and
        // back from the class id on the next line.
        EXPECT_EQ(ClassesValue(u"ZelSvTest.Echo\\CLSID"), "{5A0C2F3E-7B14-4C1D-9E62-3F8A1B0D4C77}");
        EXPECT_EQ(ClassesValue(clsidKey + u"\\ProgID"), "ZelSvTest.Echo");
        EXPECT_EQ(ClassesValue(clsidKey + u"\\InprocServer32"), realServer);
        EXPECT_EQ(ClassesValue(clsidKey + u"\\InprocServer32", u"ThreadingModel"), "Apartment");
    }

    // One unregister has to undo both rounds of registration.
    ProgramResult r = Run({"unregister", ServerPath()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ClassesValue(u"ZelSvTest.Echo"), "<missing>");
    EXPECT_EQ(ClassesValue(clsidKey), "<missing>");
}

TEST_F(ZelsvTest, BareLibraryNameMeansTheFileInTheWorkingDirectory) {
    // The loader looks for a name without a slash on its library search path, not in the working
    // directory. The run therefore starts in TestBinDir(), where only a lookup in the working
    // directory is meant to succeed.
    ProgramResult r = Run({"register", "zelsv_testserver.so"}, TestBinDir());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ClassesValue(u"ZelSvTest.Echo\\CLSID"), "{5A0C2F3E-7B14-4C1D-9E62-3F8A1B0D4C77}");
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // "$SERVER", "$PLATFORM" replaced
    bool brokenRegistry;            // ZELSV_REGISTRY names a path that cannot be written
    const char* errHas;
};

TEST_F(ZelsvTest, FailuresExitWithOneAndSayWhy) {
    const FailureCase cases[] = {
        {"MissingLibrary", {"register", "/nonexistent/zelsv/x.so"}, false, "cannot load /nonexistent/zelsv/x.so"},
        {"NoRegisterEntry", {"register", "$PLATFORM"}, false, "does not export DllRegisterServer"},
        {"NoUnregisterEntry", {"unregister", "$PLATFORM"}, false, "does not export DllUnregisterServer"},
        {"RegistrationFails", {"register", "$SERVER"}, true, "DllRegisterServer of $SERVER failed: 0x80040201"},
    };
    // A path below a plain file cannot become a registry file.
    std::ofstream(dir_ + "/plainfile") << "x";
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, so the placeholders are replaced in copies.
        std::vector<std::string> args = c.args;
        std::string errHas = c.errHas;
        // Only the second argument and the expected message are searched for placeholders, so each
        // case needs at least two arguments.
        for (std::string* s : {&args[1], &errHas}) {
            for (auto [token, value] : {std::pair<std::string, std::string>{"$SERVER", ServerPath()},
                                        {"$PLATFORM", BinDir() + "/libzelsv_platform.so"}}) {
                // Only the first occurrence is replaced, which is enough while no text holds a
                // token twice. In "DllRegisterServer of $SERVER failed" the token is found at 21
                // and its 7 characters give way to the path.
                if (auto at = s->find(token); at != std::string::npos) s->replace(at, token.size(), value);
            }
        }
        const std::string registry = c.brokenRegistry ? dir_ + "/plainfile/registry" : registry_;
        ProgramResult r = RunZelsv(args, dir_, {{"ZELSV_REGISTRY", registry}});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(errHas), std::string::npos) << r.err;
    }
}

TEST_F(ZelsvTest, VersionIsPrinted) {
    ProgramResult r = Run({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_TRUE(r.out.starts_with("zelsv ")) << r.out;
    // Skips the 6 characters of "zelsv ", which the assertion above has proved to be there.
    const std::string version = r.out.substr(6);
    // The first character that is neither digit nor dot must be the final newline: for "1.2\n" the
    // size is 4 and the search gives 3. The size check rules out a lone newline, which would pass
    // the search too.
    EXPECT_TRUE(version.size() > 1 && version.back() == '\n' &&
                version.find_first_not_of("0123456789.") == version.size() - 1)
        << r.out;
}

// What stands in the way of a registration is named with its file and the
// way out, not as a bare HRESULT.
TEST_F(ZelsvTest, RegistrationProblemsNameTheFileAndTheFix) {
    std::ofstream(dir_ + "/plainfile") << "x";
    struct Case {
        const char* name;
        std::string registry;         // ZELSV_REGISTRY
        const char* registryContent;  // written there first; null: nothing
        std::string settingsDir;      // ZELSV_SETTINGS_DIR; empty: unset
        // A store that cannot be used makes the registration fail with 1. Unwritable settings are
        // only reported, and the registration still ends with 0.
        int exitCode;
        std::string errHas;
    } cases[] = {
        {"damaged store", registry_, "not a registry store\n", "", 1,
         "the registry store " + registry_ + " is damaged: move it away and register again"},
        {"store below a file", dir_ + "/plainfile/registry", nullptr, "", 1,
         "cannot write the registry store " + dir_ + "/plainfile/registry (Not a directory): set ZELSV_REGISTRY"},
        {"settings below a file", registry_, nullptr, dir_ + "/plainfile/settings", 0,
         "cannot write the settings file " + dir_ + "/plainfile/settings/ZelSv2.ini (Not a directory), nor the "
         "daily log beside it: set ZELSV_SETTINGS_DIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first and third cases share registry_, so the damaged content of the first must be
        // gone before the third runs.
        std::filesystem::remove(registry_);
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before the program starts.
        if (c.registryContent) std::ofstream(c.registry) << c.registryContent;
        ProgramResult r = RunZelsv({"register", ServerPath()}, dir_,
                                   {{"ZELSV_REGISTRY", c.registry}, {"ZELSV_SETTINGS_DIR", c.settingsDir}});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
}

}  // namespace
