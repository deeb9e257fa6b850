// Temporary files, the open and create factories, copying between file
// objects, whole text files and the encoding guess.
#include "util/file/tempfiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/pathmap.h"
#include "platform/tempfile.h"
#include "util/file/hxmemfile.h"
#include "util/file/pathparts.h"
#include "tests/support/helperprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/scopedenv.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Sets an environment variable for the life of the object.
using testsupport::ScopedEnv;

// Each file has two spellings here: Linux() for the test's own direct access and Win() for the
// functions under test.
class TempFilesTest : public ::testing::Test {
protected:
    // Without the folder the paths below would point elsewhere, so a failure stops the test before
    // its body runs.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string Linux(const std::string& name) const { return dir.path() + "/" + name; }
    CString Win(const std::string& name) const { return CString(WindowsPathFromLinux(Linux(name))); }

    testsupport::TempDir dir{"tempfiles"};
};

// An empty result means that the path has no Linux counterpart.
std::string LinuxOf(const CString& windowsPath) {
    std::string out;
    return MapWindowsPath(windowsPath, out) ? out : std::string();
}

// ---- temporary files ------------------------------------------------------------------

TEST_F(TempFilesTest, ATemporaryFileIsAHiddenZelFileGoneAfterClose) {
    std::unique_ptr<HxFile> f(OpenTempFile(1));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->IsMemory());
    EXPECT_TRUE(f->HasTempName());
    // Taken as a copy while the file is open, because it is needed after the file is gone.
    CString name = f->GetTempName();

    WCHAR folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
    HxPathParts parts(name);
    EXPECT_EQ(parts.GetFolderPath().ToUtf8(), CString(folder).ToUtf8());
    // GetTempFileNameW uses three characters of the prefix, so only ZEL shows in the name,
    // followed by up to four hexadecimal digits.
    EXPECT_TRUE(std::regex_match(parts.GetNameExt().ToUtf8(), std::regex("ZEL[0-9A-F]{1,4}\\.TMP")))
        << parts.GetNameExt().ToUtf8();
    EXPECT_TRUE(GetFileAttributesW(name) & FILE_ATTRIBUTE_HIDDEN);

    f->Write("temp", 4);
    // Reading goes on where writing stopped, so without this step the read would find the end of
    // the file.
    f->Seek(0, CFile::begin);
    char buf[4];
    ASSERT_EQ(f->Read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "temp");
    f->Close();
    std::string linuxName = LinuxOf(name);
    EXPECT_FALSE(Exists(linuxName));

    // The destructor deletes whatever stands at the kept name.
    WriteAll(linuxName, "squatter");
    f.reset();
    EXPECT_FALSE(Exists(linuxName));
}

TEST_F(TempFilesTest, FlagsZeroLeaveAnOrdinaryFileBehind) {
    std::unique_ptr<HxFile> f(OpenTempFile(0));
    EXPECT_FALSE(f->HasTempName());
    EXPECT_TRUE(f->GetTempName().IsEmpty());
    // GetTempName() is empty for flags 0, so the path has to come from the open file itself.
    CString path = f->GetFilePath();
    f->Write("kept", 4);
    f.reset();
    std::string linuxName = LinuxOf(path);
    EXPECT_EQ(ReadAll(linuxName), "kept");
    // Nothing else deletes this file, and it lies in the system's temporary folder rather than in
    // the test's own.
    std::remove(linuxName.c_str());
}

TEST_F(TempFilesTest, WithoutAUsableTemporaryFolderTheFileLivesInMemory) {
    // The private temporary folder's name taken by a plain file.
    WriteAll(Linux("zelsv-" + std::to_string(getuid())), "not a folder");
    // Points the temporary folder at the place prepared above, so that no temporary file can be
    // made and OpenTemp has to fall back to memory.
    ScopedEnv tmp("TMPDIR", dir.path());
    // The three values stand for an ordinary file, a temporary one, and a temporary one with a
    // second attempt. They all end in memory, since the fallback does not look at the flags.
    for (int flags : {0, 1, 3}) {
        SCOPED_TRACE(flags);
        std::unique_ptr<HxFile> f(OpenTempFile(flags));
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->IsMemory());
        // The name is kept only after GetTempFileNameW succeeded, so there is none here even with
        // nonzero flags.
        EXPECT_FALSE(f->HasTempName());
        f->Write("in memory", 9);
        EXPECT_EQ(f->Seek(0, CFile::begin), 0u);
        char buf[9];
        ASSERT_EQ(f->Read(buf, 9), 9u);
        EXPECT_EQ(std::string(buf, 9), "in memory");
    }
}

TEST_F(TempFilesTest, ATemporaryFileIsItsWritersWhileOpen) {
    // The sweep below covers the whole temporary folder; the redirection confines it to this
    // test's files.
    ScopedEnv tmp("TMPDIR", dir.path());
    std::unique_ptr<HxFile> f(OpenTempFile(1));
    ASSERT_FALSE(f->IsMemory());
    const CString name = f->GetTempName();
    EXPECT_TRUE(GetFileAttributesW(name) & FILE_ATTRIBUTE_TEMPORARY);
    EXPECT_TRUE(IsTempFileInUseOrLeft(name));
    f->Write("temp", 4);
    // Runs while `f` still holds the file open with nothing shared, which is what has to protect
    // it.
    RemoveOrphanTempFilesAtStart();
    EXPECT_TRUE(Exists(LinuxOf(name))) << "a file being written is no orphan";
}

TEST_F(TempFilesTest, TheStartRemovesWhatKilledWritersLeft) {
    // Set before the child starts, so that the child inherits it and both processes work in the
    // same temporary folder.
    ScopedEnv tmp("TMPDIR", dir.path());
    testsupport::ChildProcess writer(testsupport::TestHelperPath("tempfiles_testhelper"), {}, true);
    ASSERT_TRUE(writer.started());
    // The child reports the name of its file. Waiting for that line also makes sure that the file
    // is there before the test looks at it.
    const std::optional<std::string> name = writer.ReadLine();
    ASSERT_TRUE(name.has_value());
    const std::string linuxName = LinuxOf(CString::FromUtf8(*name));
    ASSERT_EQ(ReadAll(linuxName), "partial");

    // The two sweeps differ only in whether the writer lives: the first must leave the file alone,
    // the second must remove it.
    RemoveOrphanTempFilesAtStart();
    EXPECT_TRUE(Exists(linuxName)) << "its writer still lives";
    writer.Kill();
    ASSERT_TRUE(Exists(linuxName)) << "a killed writer leaves its file";
    RemoveOrphanTempFilesAtStart();
    EXPECT_FALSE(Exists(linuxName));
}

TEST_F(TempFilesTest, AWriteSweepsTheFolderOfItsTarget) {
    ASSERT_EQ(0, mkdir(Linux("data").c_str(), 0700));
    WriteAll(Linux("data/ZEL1F.TMP"), "left");
    // The attribute, set by hand on a closed file, imitates what a killed writer leaves behind.
    ASSERT_TRUE(SetFileAttributesW(Win("data/ZEL1F.TMP"), FILE_ATTRIBUTE_TEMPORARY));
    WriteAll(Linux("ZEL2F.TMP"), "left");  // in the folder above: not this write's
    ASSERT_TRUE(SetFileAttributesW(Win("ZEL2F.TMP"), FILE_ATTRIBUTE_TEMPORARY));

    // The target itself does not exist; only the folder part of its path counts.
    RemoveOrphanTempFilesBeside(Win("data/target.dat"));
    EXPECT_FALSE(Exists(Linux("data/ZEL1F.TMP")));
    EXPECT_TRUE(Exists(Linux("ZEL2F.TMP")));
}

// ---- factories ----------------------------------------------------------------------------

TEST_F(TempFilesTest, OpenReadSharesReadingUnlessAskedForExclusive) {
    WriteAll(Linux("in.dat"), "payload");
    std::unique_ptr<HxFile> shared(HxFile::OpenRead(Win("in.dat"), 0));
    ASSERT_TRUE(shared);
    std::unique_ptr<HxFile> second(HxFile::OpenReadRetry(Win("in.dat"), 0, 0));
    EXPECT_TRUE(second);
    HxFile lock;
    // 0x0012 asks for reading and writing with nothing shared, which the two open readers rule
    // out.
    EXPECT_FALSE(lock.Open(Win("in.dat"), 0x0012));
    // Wrapped in a unique_ptr so that an object returned against expectation is still deleted.
    EXPECT_EQ(std::unique_ptr<HxFile>(HxFile::OpenRead(Win("in.dat"), 0x1000)), nullptr);
    // Both readers have to close before anybody can open the file exclusively.
    shared.reset();
    second.reset();

    // 0x1000 asks for exclusive opening and the 2 in the low bits for buffered storage.
    std::unique_ptr<HxFile> exclusive(HxFile::OpenRead(Win("in.dat"), 0x1002));
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(std::unique_ptr<HxFile>(HxFile::OpenRead(Win("in.dat"), 0)), nullptr);
    char buf[16];
    EXPECT_EQ(exclusive->Read(buf, 16), 7u);  // buffered storage from flags & 0xF

    EXPECT_EQ(std::unique_ptr<HxFile>(HxFile::OpenRead(Win("missing.dat"), 0)), nullptr);
    EXPECT_EQ(HxFile::OpenRead(nullptr, 0), nullptr);
}

// Serves one HTTP request on 127.0.0.1 with a fixed body.
class OneShotServer {
public:
    // The server is ready once the constructor returns. The thread uses the object through `this`,
    // so the object has to stay in place until the destructor has joined the thread.
    explicit OneShotServer(std::string body) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at 0, so the system picks a free one and test runs do not collide;
        // getsockname then tells which it is.
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Listening starts before the thread does, so a client may connect at once and waits in
        // the queue until accept runs.
        listen(fd_, 1);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[1024];
            // A request may arrive in several parts; the blank line marks the end of its headers.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                "\r\nConnection: close\r\n\r\n" + body_;
            // MSG_NOSIGNAL turns a connection closed by the client into an error result; otherwise
            // SIGPIPE could end the test process.
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    ~OneShotServer() {
        // Wakes a thread still waiting in accept when no client came, so that the join below can
        // finish. The join is required: destroying a std::thread that is still joinable terminates
        // the program.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(TempFilesTest, OpenReadCopiesADownloadIntoATemporaryFile) {
    // Keeps a proxy configured in the environment from receiving the request meant for the local
    // server.
    ScopedEnv noProxy("no_proxy", "127.0.0.1,localhost");
    // 3003 bytes with a distinct tail, so a copy that was cut short shows.
    std::string body = std::string(3000, 'u') + "end";
    OneShotServer server(body);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file.dat";
    // Flags have to be 0, since OpenRead skips the download for other values.
    std::unique_ptr<HxFile> f(HxFile::OpenRead(CString::FromUtf8(url), 0));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->HasTempName());
    // OpenRead rewinds the temporary file after filling it.
    EXPECT_EQ(f->GetPosition(), 0u);
    EXPECT_EQ(f->GetLength(), body.size());
    std::string got(body.size(), '\0');
    EXPECT_EQ(f->Read(got.data(), static_cast<UINT>(got.size())), body.size());
    EXPECT_EQ(got, body);
}

TEST_F(TempFilesTest, CreateWriteReplacesTheOldFileWithAnEmptyExclusiveOne) {
    WriteAll(Linux("out.dat"), "old content");
    std::unique_ptr<HxFile> f(HxFile::CreateWriteRetry(Win("out.dat"), HXFILE_TYPE_BUFFERED, 0));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GetLength(), 0u);
    HxFile reader;
    // 0x8020 only reads and lets others read, yet it fails because the new file shares nothing
    // with anybody.
    EXPECT_FALSE(reader.Open(Win("out.dat"), 0x8020));
    f->Write("new", 3);
    // Destroying the object closes the file, so buffered bytes are on disk before the content is
    // compared.
    f.reset();
    EXPECT_EQ(ReadAll(Linux("out.dat")), "new");

    EXPECT_EQ(HxFile::CreateWrite(Win("no/such/folder/x.dat"), 0, 0), nullptr);
    EXPECT_EQ(HxFile::CreateWrite(u"", 0, 0), nullptr);
}

TEST_F(TempFilesTest, CreateWriteDisposesOfTheOldFileAsTheFlagsSay) {
    // Moves the user's trash into the test folder, so that recycled files can be inspected and the
    // real trash stays untouched.
    ScopedEnv trashHome("XDG_DATA_HOME", Linux("xdg"));
    std::string trash = Linux("xdg/Trash/files/");
    // Each row leads CreateWrite to one way of disposing of the old file; `recycled` tells whether
    // the old content must turn up in the trash. The e.tmp row takes the same branch as d.dat but
    // is held back by its temporary name.
    struct Case {
        const char* name;
        int flags;
        int recycleMode;
        bool readOnly;
        bool recycled;
    } cases[] = {
        {"a.dat", 0, 0, false, false},        // simply deleted
        {"b.dat", 0x1001, 0, true, true},     // read-only cleared, then recycled
        {"c.dat", 0x8000, 0, false, false},   // deleted
        {"d.dat", 1, 0, false, true},         // recycled
        {"e.tmp", 1, 0, false, false},        // temporary files are not recycled
        {"f.dat", 0, 1, false, true},         // the process-wide mode applies
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(Linux(c.name), "old");
        if (c.readOnly) {
            ASSERT_TRUE(SetFileAttributesW(Win(c.name), FILE_ATTRIBUTE_READONLY));
        }
        // Sets the process-wide mode for this turn of the loop. CreateWrite consults it only when
        // flags are 0, so the f.dat row depends on it.
        HxFile::OpenWriteMode mode(c.recycleMode);
        std::unique_ptr<HxFile> f(HxFile::CreateWrite(Win(c.name), HXFILE_TYPE_PLAIN, c.flags));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->GetLength(), 0u);
        EXPECT_EQ(Exists(trash + c.name), c.recycled);
        if (c.recycled) {
            EXPECT_EQ(ReadAll(trash + c.name), "old");
        }
    }
}

// ---- copying -------------------------------------------------------------------------------

// A memory file that remembers the size of every read asked of it.
class CountingMem : public HxMemFile {
public:
    UINT Read(void* buffer, UINT count) override {
        // Notes the size asked for, not the size delivered, because the test is about how the copy
        // is divided.
        asked.push_back(count);
        return HxMemFile::Read(buffer, count);
    }
    std::vector<UINT> asked;
};

TEST(CopyData, CountsBlocksAndTheRestOfTheSource) {
    struct Case {
        const char* name;
        ULONGLONG sourceLength;
        ULONGLONG start;
        ULONGLONG count;
        ULONGLONG copied;
    } cases[] = {
        {"rest", 1000, 100, 0xFFFFFFFFFFFFFFFFull, 900},
        {"nothing asked", 1000, 0, 0, 0},
        {"rest of nothing", 1000, 1000, 0xFFFFFFFFFFFFFFFFull, 0},
        {"more than there is", 1000, 990, 50, 10},
        {"part", 1000, 10, 20, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data(static_cast<std::size_t>(c.sourceLength), '\0');
        // Since 7 is odd, the values repeat only after 256 bytes, so a copy that starts a few
        // bytes off does not match.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
        HxMemFile source, target;
        source.Write(data.data(), static_cast<UINT>(data.size()));
        // Writing left the position at the end. CopyData starts from the current position, so each
        // row sets its own.
        source.Seek(static_cast<LONGLONG>(c.start), CFile::begin);
        EXPECT_EQ(HxFile::CopyData(&source, &target, c.count), c.copied);
        EXPECT_EQ(target.GetLength(), c.copied);
        std::string got(static_cast<std::size_t>(c.copied), '\0');
        target.SeekToBegin();
        target.Read(got.data(), static_cast<UINT>(got.size()));
        EXPECT_EQ(got, data.substr(static_cast<std::size_t>(c.start), static_cast<std::size_t>(c.copied)));
    }
    HxMemFile one;
    EXPECT_EQ(HxFile::CopyData(nullptr, &one, 10), 0u);
    EXPECT_EQ(HxFile::CopyData(&one, nullptr, 10), 0u);
}

TEST(CopyData, FortyMebibytesGoInBlocksOfSixteen) {
    constexpr UINT kMiB = 1048576;
    CountingMem source;
    // Gives the source its size without writing anything; the position is still 0, so the rest of
    // the source is all 40 MiB.
    source.SetLength(40ull * kMiB);
    HxMemFile target;
    EXPECT_EQ(HxFile::CopyData(&source, &target, 0xFFFFFFFFFFFFFFFFull), 40ull * kMiB);
    // 40 MiB is 16 + 16 + 8. The last request is cut to what is left, and since the count is then
    // reached no further read follows to find the end.
    EXPECT_EQ(source.asked, (std::vector<UINT>{16 * kMiB, 16 * kMiB, 8 * kMiB}));
    EXPECT_EQ(target.GetLength(), 40ull * kMiB);
}

TEST_F(TempFilesTest, CopyFromAndCopyToStartWhereTheFilesStand) {
    WriteAll(Linux("src.dat"), "0123456789");
    std::unique_ptr<HxFile> src(HxFile::OpenRead(Win("src.dat"), 0));
    ASSERT_TRUE(src);
    src->Seek(4, CFile::begin);
    std::unique_ptr<HxFile> dst(HxFile::CreateWrite(Win("dst.dat"), HXFILE_TYPE_PLAIN, 0x8000));
    ASSERT_TRUE(dst);
    // Moves the destination to position 2, so the copied bytes must land behind these two.
    dst->Write(">>", 2);
    // From position 4 of 10 bytes, 6 are left.
    EXPECT_EQ(dst->CopyFrom(src.get()), 6u);
    EXPECT_EQ(dst->CopyFrom(src.get()), 0u);  // the source is at its end now
    dst->Close();
    EXPECT_EQ(ReadAll(Linux("dst.dat")), ">>456789");

    src->Seek(7, CFile::begin);
    HxMemFile mem;
    EXPECT_EQ(src->CopyTo(&mem), 3u);
    EXPECT_EQ(mem.GetLength(), 3u);
}

TEST(HugeTransfers, StopAtTheEndAndCatchAWriteFailure) {
    HxFile mem(HXFILE_TYPE_MEMORY);
    EXPECT_EQ(mem.WriteHuge("abcdef", 6), 6u);
    mem.Seek(2, CFile::begin);
    char buf[10];
    // 10 bytes are asked for at position 2 of 6, so 4 arrive, and the short read ends the loop.
    EXPECT_EQ(mem.ReadHuge(buf, 10), 4u);
    mem.Seek(0, CFile::begin);
    EXPECT_EQ(HxFile::ReadHuge(&mem, buf, 10), 6u);
    EXPECT_EQ(std::string(buf, 6), "abcdef");

    BYTE small[4] = {};
    // An object over a caller's 4 bytes cannot grow, so writing 10 bytes throws. The static
    // WriteHuge catches that and returns 0, as no whole piece was written.
    HxFile fixed(small, 4);
    EXPECT_EQ(HxFile::WriteHuge(&fixed, "0123456789", 10), 0u);  // the memory exception is caught
    HxMemFile grows;
    EXPECT_EQ(HxFile::WriteHuge(&grows, "0123456789", 10), 10u);
    EXPECT_EQ(HxFile::WriteHuge(nullptr, "x", 1), 0u);
}

TEST_F(TempFilesTest, ReadAllTakesTheWholeContent) {
    WriteAll(Linux("all.dat"), "whole content");
    std::unique_ptr<HxFile> f(HxFile::OpenRead(Win("all.dat"), 0));
    ASSERT_TRUE(f);
    // A position in the middle shows both that ReadAll still starts at the first byte and that it
    // restores the position.
    f->Seek(6, CFile::begin);
    BYTE* block = f->ReadAll();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 13), "whole content");
    // ReadAll allocates with the C functions, so the block goes back through std::free and not
    // through delete.
    std::free(block);
    EXPECT_EQ(f->GetPosition(), 6u);
    f->Close();
    EXPECT_EQ(f->ReadAll(), nullptr);

    HxFile mem(HXFILE_TYPE_MEMORY);
    mem.Write("in memory", 9);
    block = mem.ReadAll();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 9), "in memory");
    std::free(block);
    // The buffer left the object together with the block, so the length can no longer be asked for
    // here.
    EXPECT_EQ(mem.GetLength(), 0u);

    // Over a caller's bytes the block handed out is a heap copy that the
    // caller may free; the caller's bytes stay theirs.
    BYTE callers[5] = {'f', 'i', 'x', 'e', 'd'};
    HxFile over(callers, 5);
    block = over.ReadAll();
    ASSERT_NE(block, nullptr);
    ASSERT_NE(block, callers);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 5), "fixed");
    std::free(block);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(callers), 5), "fixed");
}

// ---- text files --------------------------------------------------------------------------

TEST_F(TempFilesTest, WriteTextFileEncodings) {
    struct Case {
        int code;
        std::u16string text;
        // Where the expected bytes contain zeros, the rows give the length, because a plain
        // literal would end at the first zero. For "AB" in UTF-16 it is a mark of 2 bytes plus 2
        // units of 2 bytes, 6 in all.
        std::string bytes;
    } cases[] = {
        {1, u"AB", std::string("\xFF\xFE" "A\0B\0", 6)},
        {2, u"AB", std::string("\xFE\xFF\0A\0B", 6)},
        {3, u"AB", "\xEF\xBB\xBF" "AB"},
        {5, u"AB", "AB"},
        {5, u"\u3042", "\xE3\x81\x82"},
        {0, u"A\u3042", "A\x82\xA0"},   // OEM code page 932
        {4, u"A\u3042", "A\x82\xA0"},   // unlisted codes write OEM text too
        {2, u"\u3042", "\xFE\xFF\x30\x42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The old content is longer than any expected result, so bytes left over from it would
        // show.
        WriteAll(Linux("text.txt"), "a longer old content");
        WriteTextFile(Win("text.txt"), CString(c.text), c.code);
        EXPECT_EQ(ReadAll(Linux("text.txt")), c.bytes);
    }
    WriteTextFile(u"", CString(u"x"), 5);
    WriteTextFile(nullptr, CString(u"x"), 5);
    // WriteTextFile returns nothing, so the only trace to look for is a folder created by mistake.
    WriteTextFile(Win("no/folder/t.txt"), CString(u"x"), 5);
    EXPECT_FALSE(Exists(Linux("no")));
}

TEST(DetectTextEncoding, GuessesFromTheFirstTellingByte) {
    struct Case {
        const char* name;
        // The padding matters as much as the telling bytes, because the last six are not examined
        // as starting bytes. C3 A9 with six spaces makes 8 bytes: C3 decides nothing, A9 at index
        // 1 is still examined and gives ANSI. With five spaces only index 0 is examined, and the
        // guess stays open.
        std::string bytes;
        HxTextEncoding expected;
    } cases[] = {
        {"ascii", "abcdefg", HXENC_NONE},
        {"too short", std::string("a\0b\0c\0", 6), HXENC_NONE},
        {"utf16le", std::string("a\0b\0c\0d\0", 8), HXENC_UTF16LE},
        {"utf16be", std::string("\0a\0b\0c\0d", 8), HXENC_UTF16BE},
        {"hiragana", "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86   ", HXENC_UTF8},
        {"two-byte utf8", "\xC3\xA9      ", HXENC_ANSI},
        {"two-byte utf8 too late", "\xC3\xA9     ", HXENC_NONE},
        {"four-byte utf8", "\xF0\x9F\x98\x80   ", HXENC_UTF8},
        {"lone lead", "\xF0zzzzzzz", HXENC_NONE},
        {"ansi", "x\x82\xA0      ", HXENC_ANSI},
        {"in the last six", "abcdefg\x80\0\0\0\0\0", HXENC_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetectTextEncoding(reinterpret_cast<const BYTE*>(c.bytes.data()),
                                     static_cast<DWORD>(c.bytes.size())),
                  c.expected);
    }
    // The pointer is tested before any byte is read, so the length given with it does not matter.
    EXPECT_EQ(DetectTextEncoding(nullptr, 100), HXENC_NONE);
}

}  // namespace
