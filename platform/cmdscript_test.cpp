/*
 * Runs small scripts against real files in a temporary folder and checks the files left behind,
 * the messages and the returned value. Most tests go through the fixture's Run, which encodes the
 * text, writes it to script.cmd and interprets it, collecting messages in a string. P and W name
 * the same file in its Linux and Windows forms: P for direct access, W for script text and the
 * platform's file calls. The last test runs its script on a second thread to watch it wait.
 */
#include "platform/cmdscript.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// Gives each test its own folder and message buffer. Run replaces script.cmd and clears the
// messages, so after several runs in one test only the last run's messages are seen.
class CmdScriptTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string P(const std::string& name) const { return dir.path() + "/" + name; }
    // The Windows form of a file of the test folder, in UTF-8 for script text.
    std::string W(const std::string& name) const { return Utf16ToUtf8(WindowsPathFromLinux(P(name))); }

    // Writes the script (UTF-8 text, stored in the OEM code page) and runs it.
    int Run(const std::string& text, const std::vector<std::u16string>& args = {}) {
        const std::string oem = Oem(text);
        WriteAll(P("script.cmd"), oem);
        messages.clear();
        return RunCommandScript(WindowsPathFromLinux(P("script.cmd")).c_str(), args, &messages);
    }
    // Encodes script text the way RunCommandScript will decode it, in the OEM code page in force
    // at the time of the call; a test that changes the code page must do so before Run.
    static std::string Oem(const std::string& utf8) {
        const std::u16string wide = Utf8ToUtf16(utf8);
        // Two bytes per UTF-16 unit suffice for a double-byte code page such as 932. The length is
        // passed explicitly, so no terminator is written and `n` is exactly the size of the text.
        std::string out(wide.size() * 2 + 1, '\0');
        int n = WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                                    static_cast<int>(out.size()), nullptr, nullptr);
        out.resize(n);
        return out;
    }

    TempDir dir{"cmdscript"};
    std::u16string messages;
};

TEST_F(CmdScriptTest, FileCommands) {
    WriteAll(P("a.txt"), "a");
    WriteAll(P("b.txt"), "b");
    WriteAll(P("ro.txt"), "r");
    WriteAll(P("keep.txt"), "k");
    // ro.txt can be deleted only after the script's ATTRIB has cleared its attributes; keep.txt
    // stays read-only, so that its DEL has to fail.
    ASSERT_TRUE(SetFileAttributesW(Utf8ToUtf16(W("ro.txt")).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(SetFileAttributesW(Utf8ToUtf16(W("keep.txt")).c_str(), FILE_ATTRIBUTE_READONLY));

    // Three of these commands fail, yet the result is 0, because a failing command does not end a
    // script.
    EXPECT_EQ(Run("@rename \"" + W("a.txt") + "\" \"c.txt\"\r\n"
                  "  ATTRIB -R -S -H \"" + W("ro.txt") + "\"\r\n"
                  "DEL \"" + W("ro.txt") + "\"\r\n"
                  "del \"" + W("keep.txt") + "\"\r\n"      // read-only: refused
                  "ERASE \"" + W("b.txt") + "\" \"" + W("missing.txt") + "\"\r\n"
                  "REN \"" + W("c.txt") + "\" \"" + W("d.txt") + "\"\r\n"  // a path is no new name
                  "ATTRIB +H \"" + W("c.txt") + "\"\n"),                      // LF alone ends a line too
              0);
    EXPECT_EQ(ReadAll(P("c.txt")), "a");
    EXPECT_FALSE(Exists(P("a.txt")));
    EXPECT_FALSE(Exists(P("ro.txt")));
    EXPECT_FALSE(Exists(P("b.txt")));
    EXPECT_TRUE(Exists(P("keep.txt")));
    EXPECT_EQ(GetFileAttributesW(Utf8ToUtf16(W("c.txt")).c_str()) & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
    // The messages come in script order, one for each failure. ERASE removed b.txt before it
    // complained about the missing second path.
    EXPECT_EQ(Utf16ToUtf8(messages), W("keep.txt") + ": Access is denied.\n"
                                     "Could Not Find " + W("missing.txt") + "\n"
                                     "The syntax of the command is incorrect.\n");
}

TEST_F(CmdScriptTest, RenameRefusesAnExistingName) {
    WriteAll(P("a.txt"), "a");
    WriteAll(P("b.txt"), "b");
    // The first RENAME meets an existing target, the second a missing source; both give the same
    // message, and neither file may change.
    EXPECT_EQ(Run("RENAME \"" + W("a.txt") + "\" \"b.txt\"\r\nRENAME \"" + W("none") + "\" \"x\"\r\n"), 0);
    EXPECT_EQ(ReadAll(P("a.txt")), "a");
    EXPECT_EQ(ReadAll(P("b.txt")), "b");
    EXPECT_EQ(Utf16ToUtf8(messages), "A duplicate file name exists, or the file cannot be found.\n"
                                     "A duplicate file name exists, or the file cannot be found.\n");
}

TEST_F(CmdScriptTest, JumpsAndConditions) {
    WriteAll(P("x"), "");
    // Labels compare without case; the search wraps round to the start.
    EXPECT_EQ(Run("GOTO Later\r\n"
                  "DEL \"" + W("x") + "\"\r\n"
                  ":later\r\n"
                  "IF EXIST \"" + W("x") + "\" RENAME \"" + W("x") + "\" \"y\"\r\n"
                  "IF EXIST \"" + W("none") + "\" RENAME \"" + W("y") + "\" \"z\"\r\n"
                  "IF NOT EXIST \"" + W("y") + "\" GOTO :END\r\n"
                  "IF NOT EXIST \"" + W("w") + "\" RENAME \"" + W("y") + "\" \"w\"\r\n"
                  "GOTO end\r\n"
                  "DEL \"" + W("w") + "\"\r\n"
                  ":End\r\n"),
              0);
    // w exists only if each step went as planned: the first GOTO skipped the DEL of x, x became y,
    // the conditions on "none" and y did nothing, y became w, and the last GOTO skipped the DEL of
    // w.
    EXPECT_TRUE(Exists(P("w")));
    EXPECT_EQ(Utf16ToUtf8(messages), "");

    // A missing label ends the script.
    EXPECT_EQ(Run("GOTO nowhere\r\nDEL \"" + W("w") + "\"\r\n"), 1);
    // The DEL behind the failed GOTO was not reached.
    EXPECT_TRUE(Exists(P("w")));
    EXPECT_EQ(Utf16ToUtf8(messages), "The system cannot find the batch label specified - nowhere\n");
}

TEST_F(CmdScriptTest, VariablesAndLiteralNames) {
    WriteAll(P("50%off.txt"), "p");
    WriteAll(P("one.txt"), "1");
    WriteAll(P("two.txt"), "2");
    setenv("ZELSV_CMD_TEST", "value", 1);
    unsetenv("ZELSV_CMD_UNSET");
    // "50%%off.txt" stands for the real name 50%off.txt. The new name expands to "value", then
    // nothing for the unset variable, then ".txt", so the file becomes value.txt.
    const int result = Run("RENAME \"" + W("50%%off.txt") + "\" \"%ZELSV_CMD_TEST%%ZELSV_CMD_UNSET%.txt\"\r\n"
                           "DEL \"" + W("*.txt") + "\"\r\n");  // no wildcards: nothing more is deleted
    // Removed before the checks, so that the variable does not reach other tests.
    unsetenv("ZELSV_CMD_TEST");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadAll(P("value.txt")), "p");
    EXPECT_TRUE(Exists(P("one.txt")));
    EXPECT_TRUE(Exists(P("two.txt")));
    EXPECT_EQ(Utf16ToUtf8(messages), "Could Not Find " + W("*.txt") + "\n");
}

TEST_F(CmdScriptTest, ArgumentsAndItsOwnPath) {
    WriteAll(P("one.txt"), "1");
    // In "%2%" the argument is taken at "%2"; the '%' left over has no partner on its line and is
    // dropped, which gives uno.txt. Expansion works line by line, so the '%' of the next line
    // cannot close it.
    EXPECT_EQ(Run("RENAME \"%1\" \"%2%\"\r\nDEL \"%0\"\r\n",
                  {Utf8ToUtf16(W("one.txt")), u"uno.txt"}),
              0);
    EXPECT_EQ(ReadAll(P("uno.txt")), "1");
    EXPECT_FALSE(Exists(P("script.cmd")));  // a script may delete itself
}

TEST_F(CmdScriptTest, ScriptTextIsInTheOemCodePage) {
    UINT acp = GetACP(), oem = GetOEMCP();
    // The code pages belong to the whole process, so the old ones are saved above and put back
    // before anything is checked.
    ASSERT_TRUE(SetProcessCodePages(932, 932));
    WriteAll(P("表.txt"), "x");  // 0x5C is the second byte of 表 in code page 932
    const int result = Run("DEL \"" + W("表.txt") + "\"\r\n");
    SetProcessCodePages(acp, oem);
    EXPECT_EQ(result, 0);
    // The file is gone only if the text was decoded before the path was parsed; read byte by byte,
    // the 0x5C would have looked like a path separator.
    EXPECT_FALSE(Exists(P("表.txt")));
    EXPECT_EQ(Utf16ToUtf8(messages), "");
}

TEST_F(CmdScriptTest, OtherLinesRunProgramsToTheirEnd) {
    // The program is named by a Windows path; the next line finds what it
    // wrote, so the interpreter waited for it.
    EXPECT_EQ(Run("\"" + Utf16ToUtf8(WindowsPathFromLinux("/bin/sh")) + "\" -c \"sleep 0.2; echo ok > '" +
                  P("out") + "'\"\r\n"
                  "RENAME \"" + W("out") + "\" \"done\"\r\n"
                  "nosuchcommand now\r\n"),
              0);
    // The file has its new name and its full content, so RENAME ran after the shell had finished
    // writing. The unknown command on the last line is reported by its first word alone and does
    // not change the result.
    EXPECT_EQ(ReadAll(P("done")), "ok\n");
    EXPECT_EQ(Utf16ToUtf8(messages),
              "'nosuchcommand' is not recognized as an internal or external command, operable program or batch "
              "file.\n");
}

TEST_F(CmdScriptTest, MissingScript) {
    std::u16string out;
    // A script that cannot be read gives 1 and the system's error text, ended by a single line
    // break.
    EXPECT_EQ(RunCommandScript(WindowsPathFromLinux(P("none.cmd")).c_str(), {}, &out), 1);
    EXPECT_EQ(Utf16ToUtf8(out), "The system cannot find the file specified.\n");
}

// The loop of a deferred replacement: the file is held open by this
// process without delete sharing, so DEL and RENAME are refused until it is
// closed; then the script goes on.
TEST_F(CmdScriptTest, RetryLoopWaitsForAHeldFile) {
    WriteAll(P("a.txt"), "old");
    WriteAll(P("a.txt-"), "new");
    // Leaving out FILE_SHARE_DELETE is what makes the script's RENAME fail while this handle is
    // open.
    HANDLE held = CreateFileW(Utf8ToUtf16(W("a.txt")).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string a = W("a.txt");
    // While a.txt is held, RENAME fails, a.txt exists and a$1.txt does not, so the chained IFs
    // jump back to Keep1 and the second loop is not reached. Once the file is free, RENAME moves
    // it to a$1.txt, both IF EXIST tests on a.txt fail, and the last line gives a.txt- the name
    // a.txt.
    WriteAll(P("replace.cmd"), ":Keep1\r\n"
                               "RENAME \"" + a + "\" \"a$1.txt\"\r\n"
                               "IF EXIST \"" + a + "\" IF NOT EXIST \"" + W("a$1.txt") + "\" GOTO Keep1\r\n"
                               ":Repeat1\r\nATTRIB -R -S -H \"" + a + "\"\r\nDEL \"" + a + "\"\r\n"
                               "IF EXIST \"" + a + "\" GOTO Repeat1\r\n"
                               "RENAME \"" + a + "-\" \"a.txt\"\r\n");
    // Atomic because it is read while the runner is still at work; `result` and `out` are read
    // only after the join.
    std::atomic<bool> done{false};
    // Neither 0 nor 1, so it cannot be mistaken for a value the script returned.
    int result = -1;
    std::u16string out;
    std::thread runner([&] {
        result = RunCommandScript(WindowsPathFromLinux(P("replace.cmd")).c_str(), {}, &out);
        done = true;
    });
    // Long against the 10 ms pause after each jump back, so the loop has time for a number of
    // attempts before the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    // Until the handle is closed the old content must be in place and no backup may exist.
    EXPECT_EQ(ReadAll(P("a.txt")), "old");
    EXPECT_FALSE(Exists(P("a$1.txt")));
    // Frees the file, so the next RENAME succeeds and the script can finish; without this the join
    // would wait for ever.
    CloseHandle(held);
    runner.join();
    EXPECT_EQ(result, 0);
    // The old content survives under the backup name, and the new content has taken the original
    // one.
    EXPECT_EQ(ReadAll(P("a$1.txt")), "old");
    EXPECT_EQ(ReadAll(P("a.txt")), "new");
    EXPECT_FALSE(Exists(P("a.txt-")));
}

}  // namespace
