// The files that uploads and copies are written into beside their targets
// ("ZEL….TMP") and the service's own temporary files: never served, whether
// their writer still writes them or was killed; a killed writer's file goes
// at the next write of its folder, or at the service's start for the
// temporary folder; a user's file of that name stays a plain file.
#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "platform/tempfile.h"
#include "server/status.h"
#include "tests/support/helperprocess.h"
#include "tests/support/scopedenv.h"
#include "tests/support/server/handle_testsupport.h"
#include "tests/support/server/page_testsupport.h"
#include "tests/support/server/upload_testsupport.h"

namespace {

using namespace pagetest;
using uploadtest::ContentOf;
using uploadtest::FolderNames;
using uploadtest::PageUpload;
using uploadtest::UploadOnce;

class TempFileServeTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        for (const char* folder : {"up", "scratch"}) ASSERT_EQ(0, mkdir(Path(folder).c_str(), 0700));
    }

    // The status line of a download of up/<name> through the page component.
    std::string PageStatus(const std::string& name) {
        ComPtr<CZelSv20Auto> page = NewPage();
        const std::u16string path = WPath("up/" + name);
        return U(OnPage(*page.Get(), [&] { return page->PutFileData(path.c_str(), 0); }).status);
    }
    // The Status of a delivery of up/<name> through the handle component.
    LONG HandleStatus(const std::string& name) {
        handletest::Sink sink(Path("scratch/sink"));
        ComPtr<CZelSv2Auto> obj = handletest::NewHandleObject(u"S1");
        obj->getFileData(sink.Value(), WPath("up/" + name).c_str(), 0, 0);
        return obj->GetStatusValue();
    }
    PageUpload Upload(bool handle, const std::string& name, const std::string& tag) {
        return UploadOnce(handle, Path("up"), name, ContentOf(tag, 2000), Path("scratch"), tag);
    }
    std::vector<std::string> Temporary() const { return FolderNames(Path("up"), "ZEL"); }
};

TEST_F(TempFileServeTest, AnUploadsFileIsNeverServedAndGoesAtTheNextWriteOnceItsWriterIsKilled) {
    // What the killed process leaves in its temporary folder stays in the test's.
    testsupport::ScopedEnv tmp("TMPDIR", Path("scratch").c_str());
    for (const char* component : {"page", "handle"}) {
        SCOPED_TRACE(component);
        Write("up/x.dat", "old");
        testsupport::ChildProcess writer(testsupport::TestHelperPath("upload_testhelper"),
                                         {"crash", component, Path("up"), "x.dat", Path("scratch"), "sent",
                                          "300000", "TempWritten"},
                                         true);
        ASSERT_TRUE(writer.started());
        std::optional<std::string> line;
        while ((line = writer.ReadLine()) && *line != "TempWritten") {
        }
        ASSERT_EQ(std::optional<std::string>("TempWritten"), line);
        const std::vector<std::string> temporary = Temporary();
        ASSERT_EQ(1u, temporary.size());
        const std::string& temp = temporary[0];
        ASSERT_EQ(ContentOf("sent", 300000), Read("up/" + temp));

        // Being written: no file, and other writes of the folder leave it.
        EXPECT_EQ("903 No such file", PageStatus(temp));
        EXPECT_EQ(kStatusNoSuchFile, HandleStatus(temp));
        const PageUpload other = Upload(false, "y.dat", "y");
        EXPECT_EQ(2000, other.result) << U(other.status);
        EXPECT_EQ(temporary, Temporary());

        // Its writer killed: still no file, and gone at the next write.
        writer.Kill();
        ASSERT_EQ(temporary, Temporary());
        EXPECT_EQ("903 No such file", PageStatus(temp));
        EXPECT_EQ(kStatusNoSuchFile, HandleStatus(temp));
        const PageUpload next = Upload(true, "x.dat", "next");
        EXPECT_EQ(2000, next.result) << U(next.status);
        EXPECT_TRUE(Temporary().empty());
        EXPECT_EQ(ContentOf("next", 2000), Read("up/x.dat"));
    }
}

TEST_F(TempFileServeTest, AUsersFileOfThatNameIsAPlainFile) {
    Write("up/ZEL1234.TMP", "user's");
    EXPECT_EQ("200 OK", PageStatus("ZEL1234.TMP"));
    PageUpload out = Upload(false, "y.dat", "y");
    ASSERT_EQ(2000, out.result) << U(out.status);
    EXPECT_EQ("user's", Read("up/ZEL1234.TMP"));

    // Uploaded under that name, it is served and kept like any file: the
    // mark of the file it was written into did not go with it.
    out = Upload(false, "ZEL1234.TMP", "new");
    ASSERT_EQ(2000, out.result) << U(out.status);
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesW(CString(WPath("up/ZEL1234.TMP"))));
    EXPECT_EQ("200 OK", PageStatus("ZEL1234.TMP"));
    EXPECT_EQ(kHandleStatusOK, HandleStatus("ZEL1234.TMP"));
    out = Upload(true, "y.dat", "y2");
    ASSERT_EQ(2000, out.result) << U(out.status);
    EXPECT_EQ(ContentOf("new", 2000), Read("up/ZEL1234.TMP"));
    EXPECT_EQ("user's", Read("up/ZEL1234$1.TMP"));
}

TEST_F(TempFileServeTest, TheServiceStartClearsItsTemporaryFolderOfOrphansOnly) {
    testsupport::ScopedEnv tmp("TMPDIR", Path("scratch").c_str());
    WCHAR folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
    std::string privateFolder;
    ASSERT_TRUE(MapWindowsPath(folder, privateFolder));
    auto name = [&](const char* file) { return CString(folder) + CString::FromUtf8(file); };
    testsupport::WriteAll(privateFolder + "ZEL1.TMP", "orphan");
    ASSERT_TRUE(SetFileAttributesW(name("ZEL1.TMP"), FILE_ATTRIBUTE_TEMPORARY));
    testsupport::WriteAll(privateFolder + "ZEL2.TMP", "being written");
    HANDLE mark = OpenTempFileMark(name("ZEL2.TMP"));
    ASSERT_NE(INVALID_HANDLE_VALUE, mark);

    // The library as a host loads it (its start runs when it is loaded).
    const std::string lib = Path("lib/ZelSv2.so");
    std::filesystem::create_directories(Path("lib"));
    std::filesystem::copy_file(servicetest::BuiltBinDir() + "/ZelSv2.so", lib);
    std::filesystem::copy_file(servicetest::BuiltBinDir() + "/libzelsv_platform.so",
                               Path("lib/libzelsv_platform.so"));
    void* loaded = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, loaded) << dlerror();
    dlclose(loaded);

    EXPECT_FALSE(testsupport::Exists(privateFolder + "ZEL1.TMP"));
    EXPECT_EQ("being written", testsupport::ReadAll(privateFolder + "ZEL2.TMP"));
    CloseTempFileMark(mark);
}

}  // namespace
