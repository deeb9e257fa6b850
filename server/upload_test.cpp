// The upload header and the page component's UploadFile: header checks,
// strings of the information block, user and password, where the file
// lands, numbered versions, compression and locks held over an upload.
#include <algorithm>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "platform/tempfile.h"
#include "server/transfer.h"
#include "server/upload.h"
#include "tests/support/server/page_testsupport.h"
#include "tests/support/server/transfer_testsupport.h"
#include "tests/support/server/upload_testsupport.h"
#include "util/crypt/streamcipher.h"
#include "util/file/hxfile.h"

namespace {

using namespace pagetest;
using transfertest::Inflate;
using uploadtest::AppendString;
using uploadtest::FileSizeLimit;
using uploadtest::MakeBody;
using uploadtest::Upload;

// ---- the header ----------------------------------------------------------------------

TEST(UploadHeader, FaultsAreNamed) {
    Upload u{u"C:\\up\\x.dat"};
    struct Case {
        const char* name;
        std::function<void(FILEINFO_HD&)> tweak;
        std::u16string error;
    } cases[] = {
        {"size", [](FILEINFO_HD& h) { h.nSize = 300; }, u"pHd->nSize != sizeof(FILEINFO_HD)"},
        {"magic", [](FILEINFO_HD& h) { h.nMagic = 0x024B19BE; }, u"pHd->nMagic"},
        {"version", [](FILEINFO_HD& h) { h.nVer = 2; }, u"pHd->nVer"},
        {"no name", [](FILEINFO_HD& h) { h.lpInfo[kInfoFileName].nExist = 0; }, u"pHd->lpInfo[0]"},
        {"name outside", [](FILEINFO_HD& h) { h.lpInfo[kInfoFileName].nOffset = 5000; }, u"pHd->lpInfo[0]"},
        {"negative data", [](FILEINFO_HD& h) { h.nDataLen = -1; }, u""},
        {"data beyond body", [](FILEINFO_HD& h) { h.nDataLen += 1; }, u""},
        {"block beyond body", [](FILEINFO_HD& h) { h.nInfoLen = 0x7FFFFFF0; }, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> body = MakeBody(u, c.tweak);
        std::vector<BYTE> before = body;
        FileInfoStrings strings;
        strings.user = u"kept";
        CString error;
        EXPECT_FALSE(CheckFileInfoHeader(body.data(), static_cast<DWORD>(body.size()),
                                         reinterpret_cast<const BYTE*>(UploadHeaderKey.data()),
                                         static_cast<int>(UploadHeaderKey.size()), strings, error));
        EXPECT_EQ(u"kept", strings.user.Str());
        if (!c.error.empty()) {
            EXPECT_EQ(c.error, error.Str());
        } else {
            // A body that cannot hold what the header announces is refused
            // before anything is deciphered.
            EXPECT_TRUE(error.Str().starts_with(u"body ")) << U(error.View());
            EXPECT_EQ(before, body);
        }
    }
}

TEST(UploadHeader, ChecksumMismatchNamesBothSums) {
    Upload u{u"C:\\up\\x.dat"};
    INT sum = 0, length = 0;
    std::vector<BYTE> body = MakeBody(u, [&](FILEINFO_HD& h) {
        sum = h.nSum;
        length = h.nInfoLen;
        h.nSum += 3;
    });
    FileInfoStrings strings;
    CString error;
    EXPECT_FALSE(CheckFileInfoHeader(body.data(), static_cast<DWORD>(body.size()),
                                     reinterpret_cast<const BYTE*>(UploadHeaderKey.data()),
                                     static_cast<int>(UploadHeaderKey.size()), strings, error));
    CString expected;
    expected.Format(u"pHd->nSum %d %d (%d)", sum, sum + 3, length);
    EXPECT_EQ(expected, error);

    // The same body under another key fails the sum too.
    std::vector<BYTE> other = MakeBody(u);
    EXPECT_FALSE(CheckFileInfoHeader(other.data(), static_cast<DWORD>(other.size()),
                                     reinterpret_cast<const BYTE*>("other key"), 9, strings, error));
    EXPECT_TRUE(error.Str().starts_with(u"pHd->nSum ")) << U(error.View());
}

TEST(UploadHeader, StringsOfTheBlock) {
    Upload u{u"C:\\up\\x.dat"};
    u.withUser = false;
    u.refPath = u"C:\\maps\\town.prj";
    std::vector<BYTE> body = MakeBody(u);
    FileInfoStrings strings;
    CString error;
    const ResolveCounts before = ResolveTotals();
    ASSERT_TRUE(CheckFileInfoHeader(body.data(), static_cast<DWORD>(body.size()),
                                    reinterpret_cast<const BYTE*>(UploadHeaderKey.data()),
                                    static_cast<int>(UploadHeaderKey.size()), strings, error))
        << U(error.View());
    // The names as the header gives them: nothing is looked for on disk.
    EXPECT_EQ(before.lookups, ResolveTotals().lookups);
    EXPECT_EQ(u"C:\\up\\x.dat", strings.fileName.Str());
    EXPECT_EQ(u"C:\\maps\\town.prj", strings.refPath.Str());
    EXPECT_EQ(u"", strings.user.Str());  // absent: empty
    EXPECT_EQ(u"secret", strings.password.Str());
}

TEST(UploadHeader, StringRule) {
    std::vector<BYTE> block = {0xFF};  // the string below starts at the odd offset 1
    AppendString(block, std::u16string(1000, u'a'));
    INT longAt = static_cast<INT>(block.size());
    AppendString(block, std::u16string(1001, u'b'));
    INT cutAt = static_cast<INT>(block.size());
    block.push_back('c');
    block.push_back(0);  // no NUL inside the block after this
    const INT length = static_cast<INT>(block.size());

    struct Case {
        FILEINFO_ENTRY entry;
        bool found;
        std::u16string text;
    } cases[] = {
        {{1, 1}, true, std::u16string(1000, u'a')},
        {{1, longAt}, false, u""},
        {{0, 1}, false, u""},
        {{1, cutAt}, false, u""},
        {{1, -2}, false, u""},
        {{1, length}, false, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.nOffset);
        CString text(u"unchanged");
        EXPECT_EQ(c.found, GetHeaderInfoString(c.entry, text, block.data(), length) != FALSE);
        EXPECT_EQ(c.found ? c.text : u"unchanged", text.Str());
    }
}

// ---- UploadFile ------------------------------------------------------------------------------

class UploadTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        ASSERT_EQ(0, mkdir(Path("up").c_str(), 0700));
    }
    PageOutcome Send(CZelSv20Auto& page, const std::vector<BYTE>& body, const std::u16string& dir,
                     const char16_t* user = u"user", const char16_t* password = u"secret",
                     const std::function<void(MemoryPage&)>& prepare = nullptr) {
        return OnPage(
            page, [&] { return page.UploadFile(dir.c_str(), user, password, 0); }, body, prepare);
    }
    Upload To(const std::string& name, const std::string& data = "new content") {
        Upload u{WPath(name)};
        u.data = data;
        return u;
    }
};

TEST_F(UploadTest, WritingInPlaceOfAFile) {
    struct Case {
        const char* name;
        BOOL keepVersion;
        bool writeSucceeds;
        bool mayReplace;
        ReplaceOutcome outcome;
        const char* target;   // what stands at x.dat afterwards
        const char* version;  // what stands at x$1.dat afterwards; null for nothing
    } cases[] = {
        {"written", TRUE, true, true, ReplaceOutcome::Written, "new", "old"},
        {"written, no version", FALSE, true, true, ReplaceOutcome::Written, "new", nullptr},
        // A failure leaves everything as it was, with or without a version.
        {"write failed", TRUE, false, true, ReplaceOutcome::WriteFailed, "old", nullptr},
        {"write failed, no version", FALSE, false, true, ReplaceOutcome::WriteFailed, "old", nullptr},
        {"refused", TRUE, true, false, ReplaceOutcome::Refused, "old", nullptr},
        {"refused, no version", FALSE, true, false, ReplaceOutcome::Refused, "old", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("up/x.dat", "old");
        std::remove(Path("up/x$1.dat").c_str());
        int calls = 0;
        ReplaceOutcome outcome = WriteInPlaceOf(
            CString(WPath("up/x.dat")), c.keepVersion,
            [&](HxFile& file) {
                ++calls;
                EXPECT_EQ(0u, file.GetLength()) << "a new, empty file";
                file.Write("new", 3);
                return c.writeSucceeds;
            },
            [&] { return c.mayReplace; });
        EXPECT_EQ(c.outcome, outcome);
        EXPECT_EQ(1, calls);
        EXPECT_EQ(c.target, Read("up/x.dat"));
        EXPECT_EQ(c.version ? c.version : "", Read("up/x$1.dat"));
        const std::vector<std::string> names =
            c.version ? std::vector<std::string>{"x$1.dat", "x.dat"} : std::vector<std::string>{"x.dat"};
        EXPECT_EQ(names, uploadtest::FolderNames(Path("up"))) << "nothing else is left";
    }

    // A file that another reads without sharing deletion stays as it is: a
    // replacement that does not wait for readers is busy at once.
    Write("up/x.dat", "old");
    std::remove(Path("up/x$1.dat").c_str());
    HANDLE reader = CreateFileW(CString(WPath("up/x.dat")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    for (BOOL keepVersion : {TRUE, FALSE}) {
        EXPECT_EQ(ReplaceOutcome::Busy, WriteInPlaceOf(CString(WPath("up/x.dat")), keepVersion, [&](HxFile& f) {
                      f.Write("new", 3);
                      return true;
                  }));
    }
    CloseHandle(reader);
    EXPECT_EQ("old", Read("up/x.dat"));
    EXPECT_EQ(std::vector<std::string>({"x.dat"}), uploadtest::FolderNames(Path("up"))) << "no version, no temporary file";
}

TEST_F(UploadTest, StoresTheFileAndKeepsTheOldOneAsTheNextVersion) {
    Write("up/x.dat", "old");
    Write("up/x$1.dat", "one");
    Write("up/x$3.dat", "three");
    auto page = NewPage();
    PageOutcome out = Send(*page.Get(), MakeBody(To("up/x.dat")), WPath("up"));
    EXPECT_EQ(11, out.result);
    EXPECT_EQ(u"200 OK", out.status);
    EXPECT_EQ("new content", Read("up/x.dat"));
    EXPECT_EQ("old", Read("up/x$4.dat"));
    EXPECT_EQ("three", Read("up/x$3.dat"));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(" UploadFile[SESSION-1] BinaryRead "));
    EXPECT_NE(std::string::npos, log.find(" UploadFile[SESSION-1] File(" + Path("up/x.dat") + ") 11 bytes OK."));
}

// The old file takes the next version name that is free: a name taken by
// something that is no version is stepped over, never replaced. A read-only
// file is moved to it (it cannot be replaced) and keeps its attribute.
TEST_F(UploadTest, OldFileTakesTheNextFreeVersionName) {
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "plain");
        const std::string folder = readOnly ? "ro" : "rw";
        ASSERT_EQ(0, mkdir(Path(folder).c_str(), 0700));
        Write(folder + "/x.dat", "old");
        Write(folder + "/x$1.dat", "one");
        ASSERT_EQ(0, mkdir(Path(folder + "/x$2.dat").c_str(), 0700));
        if (readOnly) {
            ASSERT_TRUE(SetFileAttributesW(CString(WPath(folder + "/x.dat")), FILE_ATTRIBUTE_READONLY));
        }
        auto page = NewPage();
        PageOutcome out = Send(*page.Get(), MakeBody(To(folder + "/x.dat")), WPath(folder));
        EXPECT_EQ(11, out.result);
        EXPECT_EQ("new content", Read(folder + "/x.dat"));
        EXPECT_EQ("old", Read(folder + "/x$3.dat"));
        EXPECT_EQ("one", Read(folder + "/x$1.dat"));
        EXPECT_EQ(std::vector<std::string>({"x$1.dat", "x$2.dat", "x$3.dat", "x.dat"}),
                  uploadtest::FolderNames(Path(folder)));
        EXPECT_EQ(readOnly ? FILE_ATTRIBUTE_READONLY : 0u,
                  GetFileAttributesW(CString(WPath(folder + "/x$3.dat"))) & FILE_ATTRIBUTE_READONLY);
        EXPECT_EQ(0u, GetFileAttributesW(CString(WPath(folder + "/x.dat"))) & FILE_ATTRIBUTE_READONLY);
    }
}

TEST_F(UploadTest, RefusalsAndTheirStatus) {
    std::vector<BYTE> good = MakeBody(To("up/x.dat"));
    struct Case {
        const char* name;
        std::vector<BYTE> body;
        const char16_t* user;
        const char16_t* password;
        std::function<void(MemoryPage&)> prepare;
        std::u16string status;
        std::string log;
    } cases[] = {
        {"user case", good, u"User", u"secret", nullptr, u"926 Upload Username unmatch ",
         " UploadFile[SESSION-1] Username unmatch(<User><user>)."},
        {"password", good, u"user", u"Secret", nullptr, u"927 Upload Password unmatch",
         " UploadFile[SESSION-1] Password unmatch."},
        {"header", MakeBody(To("up/x.dat"), [](FILEINFO_HD& h) { h.nSize = 300; }), u"user", u"secret", nullptr,
         u"925 Upload Header error", " UploadFile[SESSION-1] Header error. pHd->nSize != sizeof(FILEINFO_HD)"},
        {"short body", std::vector<BYTE>(good.begin(), good.begin() + 200), u"user", u"secret", nullptr,
         u"925 Upload Header error", " UploadFile[SESSION-1] Header error. body 200 bytes"},
        {"empty", good, u"user", u"secret", [](MemoryPage& p) { p.Failures().totalBytesZero = true; },
         u"929 TotalBytes = 0", " UploadFile[SESSION-1] get_TotalBytes = 0"},
        {"read", good, u"user", u"secret", [](MemoryPage& p) { p.Failures().binaryRead = E_FAIL; },
         u"924 Upload process error", " UploadFile[SESSION-1] BinaryRead ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = NewPage();
        PageOutcome out = Send(*page.Get(), c.body, WPath("up"), c.user, c.password, c.prepare);
        EXPECT_EQ(0, out.result);
        EXPECT_EQ(c.status, out.status);
        EXPECT_FALSE(Exists("up/x.dat"));
        EXPECT_NE(std::string::npos, Log().find(c.log)) << Log();
    }
}

TEST_F(UploadTest, BodyReadInPieces) {
    auto page = NewPage();
    PageOutcome out = Send(*page.Get(), MakeBody(To("up/x.dat", std::string(5000, 'z'))), WPath("up"), u"user",
                           u"secret", [](MemoryPage& p) { p.Failures().binaryReadLimit = 100; });
    EXPECT_EQ(5000, out.result);
    EXPECT_EQ(std::string(5000, 'z'), Read("up/x.dat"));
}

TEST_F(UploadTest, NamesOutsideTheFolderLandInIt) {
    struct Case {
        std::string headerName;
        std::string stored;
    } cases[] = {
        {"up/../evil.dat", "up/evil.dat"},
        {"other/a.dll", "up/a.dll"},
        // Inside after ".." is folded: taken as it stands.
        {"up/sub/../inside.dat", "up/inside.dat"},
        // The folder's own name becomes a file in it: the folder stays.
        {"up", "up/up"},
        // "Up" beside "up" is another folder, however the letters compare.
        {"up/../UP/sneak.dat", "up/sneak.dat"},
        {"up/../Up/other.dat", "up/other.dat"},
    };
    ASSERT_EQ(0, mkdir(Path("Up").c_str(), 0700));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headerName);
        auto page = NewPage();
        PageOutcome out = Send(*page.Get(), MakeBody(To(c.headerName, "payload")), WPath("up"));
        EXPECT_EQ(7, out.result);
        EXPECT_EQ("payload", Read(c.stored));
    }
    EXPECT_FALSE(Exists("evil.dat"));
    EXPECT_TRUE(std::filesystem::is_empty(Path("Up")));
    struct stat st;
    ASSERT_EQ(0, stat(Path("up").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(UploadTest, NameThatIsNoEntryOfTheFolderIsRefused) {
    Write("up/keep.dat", "keep");
    auto page = NewPage();
    // Its title and extension are "." and ".": the folder's parent.
    PageOutcome out = Send(*page.Get(), MakeBody(To("other/..")), WPath("up"));
    EXPECT_EQ(0, out.result);
    EXPECT_EQ(u"928 Upload OpenWrite fail", out.status);
    EXPECT_EQ("keep", Read("up/keep.dat"));
}

// `count` folders of distinct two-letter names in Windows form ("ab\ac\..."),
// upper case with `upper`: no run of them repeats another.
std::u16string DistinctFolders(int count, bool upper) {
    std::u16string folders;
    for (int k = 0; k < count; ++k) {
        const char16_t a = upper ? u'A' : u'a';
        folders += static_cast<char16_t>(a + (k / 26) % 26);
        folders += static_cast<char16_t>(a + k % 26);
        folders += u'\\';
    }
    return folders;
}

// The header's reference path is looked at only once the user and the
// password have passed: until then nothing on disk is tested, so that the
// answer costs the same and tells nothing whatever the paths name. The
// search itself, which recombines runs of the folder names of both paths,
// stops at a fixed amount of work however many folders they name.
TEST_F(UploadTest, TheReferencePathIsSearchedOnlyForTheUserWithinBounds) {
    ASSERT_EQ(0, mkdir(Path("up/sub").c_str(), 0700));
    // Drive Z: is the whole file system; the longest paths a header holds.
    auto many = [](int folders) {
        return std::pair{u"Z:\\" + DistinctFolders(folders, false) + u"x.dat",
                         u"Z:\\" + DistinctFolders(folders, true) + u"r.prj"};
    };
    const auto [name20, ref20] = many(20);
    const auto [name330, ref330] = many(330);
    ASSERT_LE(name330.size(), 1000u);
    ASSERT_LE(ref330.size(), 1000u);
    const std::u16string nearRef = WPath("up/sub/ref.prj");  // x.dat lies beside it
    const char16_t* moved = u"Z:\\gone\\x.dat";
    struct Case {
        const char* name;
        std::u16string fileName, refPath;
        const char16_t* user;
        const char16_t* password;
        std::u16string status;
        std::string log;
        bool searched;
    } cases[] = {
        {"found, wrong user", moved, nearRef, u"intruder", u"secret", u"926 Upload Username unmatch ",
         "Username unmatch", false},
        {"found, wrong password", moved, nearRef, u"user", u"guess", u"927 Upload Password unmatch",
         "Password unmatch.", false},
        {"found", moved, nearRef, u"user", u"secret", u"200 OK", "bytes OK.", true},
        {"20 folders, wrong user", name20, ref20, u"intruder", u"secret", u"926 Upload Username unmatch ",
         "Username unmatch", false},
        {"20 folders, wrong password", name20, ref20, u"user", u"guess", u"927 Upload Password unmatch",
         "Password unmatch.", false},
        {"20 folders", name20, ref20, u"user", u"secret", u"925 Upload Header error", "Header error. pHd->lpInfo[1]",
         true},
        {"330 folders, wrong user", name330, ref330, u"intruder", u"secret", u"926 Upload Username unmatch ",
         "Username unmatch", false},
        {"330 folders, wrong password", name330, ref330, u"user", u"guess", u"927 Upload Password unmatch",
         "Password unmatch.", false},
        {"330 folders", name330, ref330, u"user", u"secret", u"925 Upload Header error",
         "Header error. pHd->lpInfo[1]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("up/sub/x.dat", "old");
        std::remove(Path("up/sub/x$1.dat").c_str());
        Upload u{c.fileName};
        u.refPath = c.refPath;
        u.data = "payload";
        const ResolveCounts before = ResolveTotals();
        auto page = NewPage();
        PageOutcome out = Send(*page.Get(), MakeBody(u), WPath("up"), c.user, c.password);
        const ResolveCounts after = ResolveTotals();
        EXPECT_EQ(c.status, out.status);
        EXPECT_NE(std::string::npos, Log().find(c.log)) << Log();
        const std::size_t lookups = after.lookups - before.lookups;
        if (!c.searched) {
            EXPECT_EQ(0u, lookups);
            EXPECT_EQ(0u, after.candidates - before.candidates);
        } else {
            EXPECT_GT(lookups, 0u);
            // Besides the candidates: the name's own test and the drives'.
            EXPECT_LE(lookups, kUploadResolveLimits.candidates + 8);
            // What the search built and kept: at most one path past the bound.
            EXPECT_LE(after.characters - before.characters, kUploadResolveLimits.characters + 2100);
        }
        // Found: stored where the reference led; otherwise nothing stored.
        const bool stored = c.status == u"200 OK";
        EXPECT_EQ(stored ? "payload" : "old", Read("up/sub/x.dat"));
        EXPECT_EQ(stored, Exists("up/sub/x$1.dat"));
        EXPECT_FALSE(Exists("up/x.dat"));
    }
}

// A user name that holds line breaks and the text of a success line gives
// the refusal's line alone: no line says the upload went through.
TEST_F(UploadTest, AForgedUserNameWritesNoLineOfItsOwn) {
    Upload u = To("up/x.dat");
    u.user = u"x>).\r\n UploadFile[SESSION-1] Password OK (";
    auto page = NewPage();
    PageOutcome out = Send(*page.Get(), MakeBody(u), WPath("up"));
    EXPECT_EQ(u"926 Upload Username unmatch ", out.status);
    const std::string log = Log();
    std::size_t refusals = 0;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        // The forged text stays inside the refusal's own line.
        const bool refusal = line.find(" UploadFile[SESSION-1] Username unmatch(<user><x>).") != std::string::npos;
        EXPECT_TRUE(refusal || line.find("Password OK") == std::string::npos) << line;
        refusals += refusal ? 1 : 0;
    }
    EXPECT_EQ(1u, refusals) << log;
    EXPECT_FALSE(Exists("up/x.dat"));
}

TEST_F(UploadTest, EmptyFolderMeansTheTemporaryFolder) {
    WCHAR temp[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    std::string name = "w2-upload-" + std::to_string(getpid()) + ".dat";
    auto page = NewPage();
    PageOutcome out = Send(*page.Get(), MakeBody(To("up/" + name, "to temp")), u"");
    EXPECT_EQ(7, out.result);
    CString stored = CString(temp) + CString::FromUtf8(name);
    HANDLE h = CreateFileW(stored, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    char buffer[16] = {};
    DWORD got = 0;
    ReadFile(h, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(h);
    EXPECT_EQ("to temp", std::string(buffer, got));
    DeleteFileW(stored);
}

TEST_F(UploadTest, CompressedStorageStillReportsTheDataLength) {
    Upload u = To("up/c.dat", std::string(4000, 'q'));
    u.attr = 1;
    auto page = NewPage();
    PageOutcome out = Send(*page.Get(), MakeBody(u), WPath("up"));
    EXPECT_EQ(4000, out.result);
    std::string stored = Read("up/c.dat");
    ASSERT_GE(stored.size(), 2u);
    EXPECT_EQ('\x78', stored[0]);
    EXPECT_EQ('\x9C', stored[1]);
    EXPECT_EQ(std::string(4000, 'q'), Inflate(stored));
}

TEST_F(UploadTest, HeldFileIsHeldAgainAfterTheUpload) {
    Write("up/x.dat", "old");
    auto holder = NewPage();
    ASSERT_EQ(1, OnPage(*holder.Get(), [&] { return holder->LockFile(WPath("up/x.dat").c_str(), 2); }).result);
    PageOutcome out = Send(*holder.Get(), MakeBody(To("up/x.dat")), WPath("up"));
    EXPECT_EQ(11, out.result);
    EXPECT_EQ("new content", Read("up/x.dat"));
    EXPECT_EQ("old", Read("up/x$1.dat"));
    ASSERT_EQ(1, holder->LockFileList.GetSize());

    // The new file is held for reading: others may read it but not lock it.
    auto other = NewPage();
    EXPECT_EQ(0, OnPage(*other.Get(), [&] { return other->LockFile(WPath("up/x.dat").c_str(), 2); }).result);
    EXPECT_EQ(11, OnPage(*other.Get(), [&] { return other->PutFileData(WPath("up/x.dat").c_str(), 0); }).result);
}

// The caller's lock keeps the file its own from the start of its upload to
// the end: another page that asks for it at any step is refused, and the
// caller ends up holding the new file.
TEST_F(UploadTest, NobodyTakesAHeldFileWhileItsHolderUploadsIt) {
    const ReplaceStep steps[] = {ReplaceStep::TempCreated, ReplaceStep::TempWritten, ReplaceStep::VersionKept,
                                 ReplaceStep::Replaced};
    int n = 0;
    for (const ReplaceStep step : steps) {
        for (const LONG mode : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(step) << ", mode " << mode);
            const std::string name = "up/x" + std::to_string(++n);
            const std::u16string target = WPath(name + ".dat");
            Write(name + ".dat", "old");
            auto holder = NewPage();
            auto other = NewPage();
            ASSERT_EQ(1, OnPage(*holder.Get(), [&] { return holder->LockFile(target.c_str(), 1); }).result);
            // The other page asks at that step, on a thread of its own.
            LONG granted = 0;
            PageOutcome out;
            EXPECT_EQ(1, uploadtest::AskAtStep(
                             step, [&] { granted = other->LockFile(target.c_str(), mode); },
                             [&] { out = Send(*holder.Get(), MakeBody(To(name + ".dat")), WPath("up")); }));
            EXPECT_EQ(0, granted) << "another page took the file in the middle of the upload";
            EXPECT_EQ(11, out.result);
            EXPECT_EQ(u"200 OK", out.status);
            EXPECT_EQ("new content", Read(name + ".dat"));
            EXPECT_EQ("old", Read(name + "$1.dat"));
            EXPECT_EQ(1, holder->LockFileList.GetSize()) << "the holder holds the new file";
            EXPECT_EQ(0, other->LockFileList.GetSize());
            EXPECT_FALSE(CanOpen(name + ".dat", GENERIC_WRITE));
        }
    }
}

TEST_F(UploadTest, HeldFileUnderAnotherSpellingGivesWay) {
    Write("up/x.dat", "old");
    auto holder = NewPage();
    const std::u16string longForm = u"\\\\?\\" + WindowsPathFromLinux(Path("up/x.dat"));
    ASSERT_EQ(1, OnPage(*holder.Get(), [&] { return holder->LockFile(longForm.c_str(), 2); }).result);
    PageOutcome out = Send(*holder.Get(), MakeBody(To("up/x.dat")), WPath("up"));
    EXPECT_EQ(11, out.result);
    EXPECT_EQ(u"200 OK", out.status);
    EXPECT_EQ("new content", Read("up/x.dat"));
    EXPECT_EQ("old", Read("up/x$1.dat"));
    EXPECT_EQ(1, holder->LockFileList.GetSize());
}

TEST_F(UploadTest, FailedUploadOverAHeldFileKeepsTheLockAndTheFile) {
    Write("up/x.dat", "old");
    auto holder = NewPage();
    ASSERT_EQ(1, OnPage(*holder.Get(), [&] { return holder->LockFile(WPath("up/x.dat").c_str(), 1); }).result);
    // Another page is still reading the file (a download in progress),
    // past the time an upload waits for its readers: it can be neither
    // moved aside nor created anew.
    uploadtest::ScopedUploadWaits bounds(10, 0);
    HANDLE reader = CreateFileW(CString(WPath("up/x.dat")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    PageOutcome out = Send(*holder.Get(), MakeBody(To("up/x.dat")), WPath("up"));
    CloseHandle(reader);

    EXPECT_EQ(0, out.result);
    EXPECT_EQ(u"928 Upload OpenWrite fail", out.status);
    EXPECT_EQ("old", Read("up/x.dat"));
    EXPECT_FALSE(Exists("up/x$1.dat"));
    // The caller still holds the file it held: nobody can write it.
    ASSERT_EQ(1, holder->LockFileList.GetSize());
    EXPECT_FALSE(CanOpen("up/x.dat", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
}

// Bytes that do not compress.
std::string Noise(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

TEST_F(UploadTest, WriteFailureIsUndoneAndTheLockKept) {
    Write("up/x.dat", "old");
    auto holder = NewPage();
    ASSERT_EQ(1, OnPage(*holder.Get(), [&] { return holder->LockFile(WPath("up/x.dat").c_str(), 2); }).result);
    // The body whole, or in pieces of which several are written before one
    // fails.
    struct Case {
        UINT attr;
        LONG pieces;  // 0: whole
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{0, 7777}, Case{1, 7777}}) {
        SCOPED_TRACE(testing::Message() << "attr " << c.attr << ", pieces " << c.pieces);
        Upload u = To("up/x.dat", Noise(200000));
        u.attr = c.attr;
        PageOutcome out;
        {
            FileSizeLimit limit(65536);
            ASSERT_TRUE(limit.ok());
            out = Send(*holder.Get(), MakeBody(u), WPath("up"), u"user", u"secret", [&](MemoryPage& p) {
                if (c.pieces > 0) p.Failures().binaryReadLimit = c.pieces;
            });
        }
        EXPECT_EQ(0, out.result);
        EXPECT_EQ(u"928 Upload OpenWrite fail", out.status);
        EXPECT_EQ("old", Read("up/x.dat"));
        EXPECT_FALSE(Exists("up/x$1.dat"));
        ASSERT_EQ(1, holder->LockFileList.GetSize());
        EXPECT_FALSE(CanOpen("up/x.dat", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    }
}

// The data goes to the file as its pieces arrive, compressed or not, also
// across pieces that end inside the header, the block or the data; bytes
// that follow the data in the body are read but never stored.
TEST_F(UploadTest, DataInPiecesWithBytesAfterIt) {
    const std::string data = Noise(300000);
    for (UINT attr : {0u, 1u}) {
        SCOPED_TRACE(attr);
        Upload u = To("up/p.dat", data);
        u.attr = attr;
        std::vector<BYTE> body = MakeBody(u);
        body.insert(body.end(), 3000, 'T');
        auto page = NewPage();
        PageOutcome out = Send(*page.Get(), body, WPath("up"), u"user", u"secret",
                               [](MemoryPage& p) { p.Failures().binaryReadLimit = 7777; });
        EXPECT_EQ(300000, out.result);
        EXPECT_EQ(u"200 OK", out.status);
        const std::string stored = Read("up/p.dat");
        EXPECT_TRUE((attr ? Inflate(stored) : stored) == data) << "stored " << stored.size() << " bytes";
        std::remove(Path("up/p.dat").c_str());
        std::remove(Path("up/p$1.dat").c_str());
    }
}

// A body whose reading fails is reported as such wherever it fails, also
// after a faulty header, and changes nothing: no file, no version, no
// temporary file, and the caller's lock as it was.
TEST_F(UploadTest, ReadFailureAnywhereInTheBodyChangesNothing) {
    Write("up/x.dat", "old");
    auto holder = NewPage();
    ASSERT_EQ(1, OnPage(*holder.Get(), [&] { return holder->LockFile(WPath("up/x.dat").c_str(), 2); }).result);
    Upload plain = To("up/x.dat", Noise(50000));
    Upload packed = plain;
    packed.attr = 1;
    struct Case {
        const char* name;
        std::vector<BYTE> body;
        int failAt;  // the BinaryRead call that fails, pieces of 1000 bytes
    } cases[] = {
        {"in the header", MakeBody(plain), 1},
        {"in the data", MakeBody(plain), 5},
        {"in the last piece", MakeBody(plain), 51},
        {"in the data, compressed", MakeBody(packed), 30},
        {"after a faulty header", MakeBody(plain, [](FILEINFO_HD& h) { h.nSize = 300; }), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = Log();
        PageOutcome out = Send(*holder.Get(), c.body, WPath("up"), u"user", u"secret", [&](MemoryPage& p) {
            p.Failures().binaryReadLimit = 1000;
            p.Failures().binaryReadFailAt = c.failAt;
        });
        EXPECT_EQ(0, out.result);
        EXPECT_EQ(u"924 Upload process error", out.status);
        const std::string logged = Log().substr(before.size());
        EXPECT_NE(std::string::npos, logged.find(" UploadFile[SESSION-1] BinaryRead (")) << logged;
        EXPECT_EQ(std::string::npos, logged.find("Header error")) << logged;
        EXPECT_EQ("old", Read("up/x.dat"));
        EXPECT_EQ(std::vector<std::string>({"x.dat"}), uploadtest::FolderNames(Path("up")));
        ASSERT_EQ(1, holder->LockFileList.GetSize());
        EXPECT_FALSE(CanOpen("up/x.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
            << "the caller's lock is the one it took";
    }
}

TEST_F(UploadTest, TraceLineNeverShowsThePassword) {
    DebugLevel = 5145;
    auto page = NewPage();
    Send(*page.Get(), MakeBody(To("up/x.dat")), WPath("up"));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(" UploadFile[SESSION-1] Dir(" + Path("up") + ") User(user)"));
    EXPECT_EQ(std::string::npos, log.find("secret"));
}

}  // namespace
