// The failures that the settings store, the settings mutex and the cipher
// wrapper report through the debug log.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/sync.h"
#include "platform/utf16.h"
#include "tests/support/tempdir.h"
#include "util/crypt/cryptex.h"
#include "util/file/semaphore.h"
#include "util/sys/debuglog.h"
#include "util/sys/profile.h"
#include "util/sys/profilelock.h"

namespace {

using testsupport::ReadAll;

// Gives each test its own temporary folder and an open debug log in it, so that Messages() holds
// just the lines which that test caused. The log is process-wide, which is why TearDown closes it
// again.
class DebugLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        // Level 1 meets the required level 1 passed on the next line, so the log is active. Bit 1
        // of the flags stays clear, so writing takes no lock files that could mix with the ones
        // under test.
        SetDebugLogMode(1, 1);
        OpenDebugLog(U16(Path("debug.log")).c_str(), 1);
    }
    void TearDown() override { CloseDebugLog(); }
    std::string Path(const std::string& name) const { return m_dir.path() + "/" + name; }
    // The messages of the log, without their "[pid] date time  " heads.
    std::string Messages() const {
        const std::string all = ReadAll(Path("debug.log"));
        std::string out;
        // The date and the time in a head are parted by single spaces, so the first double space
        // after `pos` ends the head. A message runs up to the line feed before the next "[", and
        // the line feed stays with it: "[00042] 2024/03/05 07:08:09  abc\r\n[..." yields
        // "abc\r\n", and `pos` then stands on the next "[". A message that itself contained a line
        // feed followed by "[" would be cut there.
        for (size_t pos = 0; pos < all.size();) {
            const size_t head = all.find("  ", pos);
            const size_t end = all.find("\n[", pos);
            if (head == std::string::npos) break;
            const size_t stop = end == std::string::npos ? all.size() : end + 1;
            out += all.substr(head + 2, stop - head - 2);
            pos = stop;
        }
        return out;
    }

    testsupport::TempDir m_dir{"debuglines"};
};

// Five calls fail but four lines are expected. DecryptFromBase64 shows up under the name of
// _Decrypt, and Decrypt returns 0 silently. One error text, read after the last call, has to match
// all four lines.
TEST_F(DebugLinesTest, CipherWithoutKeyReportsItsFailingBlocks) {
    HxCryptEx crypt;
    BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    BYTE out[8] = {};
    EXPECT_EQ(crypt._Encrypt(data, 8, 8), 0u);
    EXPECT_EQ(crypt._Decrypt(data, 8), 0u);
    EXPECT_EQ(crypt.Encrypt(data, 8, out, 8, nullptr), 0u);
    EXPECT_EQ(crypt.DecryptFromBase64(u"AQIDBA==", out, 8), 0u);
    EXPECT_EQ(crypt.Decrypt(data, 8, out, 8, nullptr), 0u);  // reports no line
    const std::string error = crypt.GetErrorText().ToUtf8();
    ASSERT_FALSE(error.empty());
    // The error text ends in CR LF, which the text-mode log writes as CR CR LF.
    std::string text = error;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.replace(text.size() - 1, 1, "\r\n");
    EXPECT_EQ(Messages(), "HxCryptEx::_Encrypt error=<" + text + ">\r\n" +
                              "HxCryptEx::_Decrypt error=<" + text + ">\r\n" +
                              "HxCryptEx::Encrypt CryptEncrypt error=<" + text + ">\r\n" +
                              "HxCryptEx::_Decrypt error=<" + text + ">\r\n");
}

// The log names the mutex rather than the path: the colon and the backslash of "C:\" have each
// become an underscore, giving "C__". Comparing the whole log also proves that Wait adds nothing.
TEST_F(DebugLinesTest, SettingsMutexThatCannotBeCreated) {
    // A name longer than the system's limit for object names.
    const std::u16string path = u"C:\\" + std::u16string(300, u'a') + u".ini";
    _csMutex mutex;
    mutex.Create(path.c_str());
    EXPECT_EQ(mutex.m_hCreated, nullptr);
    EXPECT_FALSE(mutex.Wait());  // no handle: no wait and no further line
    EXPECT_EQ(Messages(), "C__" + std::string(300, 'a') + ".ini CreateMutex NG\r\n");
}

TEST_F(DebugLinesTest, SettingsMutexThatCannotBeOpened) {
    _csMutex mutex;
    mutex.Create(U16(Path("app.ini")).c_str());
    ASSERT_NE(mutex.m_hCreated, nullptr);
    // Wait opens the mutex anew by m_name, so changing the name after a successful Create is
    // enough to make it fail although m_hCreated is still valid.
    mutex.m_name = u"never_created_settings_mutex";
    EXPECT_FALSE(mutex.Wait());
    EXPECT_EQ(Messages(), "never_created_settings_mutex OpenMutex NG\r\n");
}

TEST_F(DebugLinesTest, ConversionThatCannotTakeItsLocks) {
    const std::u16string path = U16(Path("app.ini"));
    {
        // Holding the lock files of the same path makes the conversion return -1. The inner scope
        // drops them before the second half, which has to get past this step to reach the mutex.
        HxSemaphore held(path.c_str());
        ASSERT_TRUE(held.IsLocked());
        EXPECT_EQ(__ToUTF16(path.c_str(), 1), -1);
    }
    const std::string name = Utf16ToUtf8(path);
    EXPECT_EQ(Messages(), "__ToUTF16(" + name + ") \xE3\x82\xBB\xE3\x83\x9E\xE3\x83\x95\xE3\x82\xA9\xE3\x83\xBCNG\r\n");

    // The settings mutex held by another thread: the conversion gives up
    // after its 3 s wait.
    const CString mutexName = g_csMutex.GetName();
    ASSERT_FALSE(mutexName.IsEmpty());
    HANDLE owner = nullptr;
    // Both events are manual-reset and start unset. `acquired` tells the test that the mutex is
    // taken, `done` tells the holder to let go.
    HANDLE acquired = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A mutex belongs to a thread and can be taken again by its owner, so holding it on the test's
    // own thread would not block the conversion. The same thread also has to release it. Its 10 s
    // limit outlasts the conversion's 3 s wait.
    std::thread holder([&] {
        owner = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, mutexName);
        WaitForSingleObject(owner, 1000);
        SetEvent(acquired);
        WaitForSingleObject(done, 10000);
        ReleaseMutex(owner);
        CloseHandle(owner);
    });
    ASSERT_EQ(WaitForSingleObject(acquired, 5000), WAIT_OBJECT_0);
    // The result is 0 here, against -1 for the lock files, so callers can tell the two failures
    // apart.
    EXPECT_EQ(__ToUTF16(path.c_str(), 1), 0);
    SetEvent(done);
    holder.join();
    CloseHandle(acquired);
    CloseHandle(done);
    EXPECT_NE(Messages().find("__ToUTF16(" + name + ") Mutex NG\r\n"), std::string::npos) << Messages();
}

}  // namespace
