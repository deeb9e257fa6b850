// Uploads of both components never lose a file: many uploads of one file at
// once (threads and a second process), failures, a target that is a folder,
// and a process killed at every step of an upload.
#include <sys/stat.h>

#include <algorithm>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/page_testsupport.h"
#include "server/upload.h"
#include "server/upload_testsupport.h"
#include "tests/support/filemode.h"
#include "tests/support/helperprocess.h"
#include "tests/support/scopedenv.h"

namespace {

using namespace pagetest;
using uploadtest::ContentOf;
using uploadtest::FolderNames;
using uploadtest::PageUpload;
using uploadtest::RaceContent;
using uploadtest::UploadOnce;

class UploadSafetyTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        for (const char* folder : {"up", "scratch"}) ASSERT_EQ(0, mkdir(Path(folder).c_str(), 0700));
    }

    // What the folder holds, by name: the content's tag for a content
    // ContentOf made (checked whole), else the content itself.
    std::map<std::string, std::string> Holdings(const std::string& folder) const {
        std::map<std::string, std::string> out;
        for (const std::string& name : FolderNames(Path(folder))) {
            const std::string bytes = Read(folder + "/" + name);
            const std::string tag = bytes.substr(0, bytes.find('\n'));
            out[name] = bytes.find('\n') != std::string::npos && bytes == ContentOf(tag, bytes.size())
                            ? "<" + tag + ">"
                            : bytes;
        }
        return out;
    }
};

// ---- many uploads at once ---------------------------------------------------------

TEST_F(UploadSafetyTest, ConcurrentUploadsOfOneFileKeepEveryContentWhole) {
    Write("up/x.dat", "initial");
    constexpr int kThreads = 3, kChildThreads = 2, kEach = 10;
    testsupport::ChildProcess child(testsupport::TestHelperPath("upload_testhelper"),
                                    {"race", Path("up"), "x.dat", Path("scratch"), "child",
                                     std::to_string(kChildThreads), std::to_string(kEach)},
                                    true);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(std::optional<std::string>("ready"), child.ReadLine());

    // Odd uploads go through the handle component, even ones through the page.
    std::mutex mu;
    std::vector<std::string> succeeded, failed;
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int k = 0; k < kEach; ++k) {
                const std::string id = "parent-" + std::to_string(t) + "-" + std::to_string(k);
                PageUpload out = UploadOnce(k % 2 == 1, Path("up"), "x.dat", RaceContent(id), Path("scratch"), id);
                std::lock_guard<std::mutex> lock(mu);
                (out.result > 0 ? succeeded : failed).push_back(id + " " + U(out.status));
            }
        });
    }
    ASSERT_TRUE(child.WriteLine("go"));
    start.arrive_and_wait();
    for (std::thread& t : threads) t.join();
    for (std::optional<std::string> line; (line = child.ReadLine()) && *line != "done";) {
        if (line->starts_with("ok ")) {
            succeeded.push_back(line->substr(3) + " ");
        } else {
            failed.push_back(*line);
        }
    }
    EXPECT_EQ(0, child.Wait());

    // Nothing refused them, so every upload succeeded; each success left the
    // file it replaced as a version of its own: the versions are numbered
    // 1 to n without a gap, and between them and the file itself every
    // content sent is there once, whole, and nothing else is.
    EXPECT_EQ(std::vector<std::string>{}, failed);
    const std::size_t n = succeeded.size();
    EXPECT_EQ(static_cast<std::size_t>((kThreads + kChildThreads) * kEach), n);
    std::map<std::string, int> expected{{"initial", 1}}, found;
    for (const std::string& s : succeeded) ++expected["<" + s.substr(0, s.find(' ')) + ">"];
    std::vector<std::string> names{"x.dat"};
    for (std::size_t i = 1; i <= n; ++i) names.push_back("x$" + std::to_string(i) + ".dat");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, FolderNames(Path("up")));
    for (const auto& [name, held] : Holdings("up")) ++found[held];
    EXPECT_EQ(expected, found);
}

// ---- failures ------------------------------------------------------------------------------

// Once the new file exists, the disk is full as far as this process can
// see: no file grows past 4 KiB.
std::optional<uploadtest::FileSizeLimit> g_fullDisk;
void FillTheDisk(ReplaceStep step, LPCWSTR) {
    if (step == ReplaceStep::TempCreated) g_fullDisk.emplace(4096);
}

TEST_F(UploadSafetyTest, AFailedUploadChangesNothing) {
    struct Case {
        const char* name;
        bool handle;
        LONG flags;         // handle: ProcUpload's nFlags
        const char* target;  // in up/
        bool fullDisk;
        std::string status;
    } cases[] = {
        {"page, full disk", false, 0, "x.dat", true, "928 Upload OpenWrite fail"},
        {"handle, full disk", true, 0, "x.dat", true, "950"},
        {"handle without a version, full disk", true, kUploadNoVersion, "x.dat", true, "950"},
        {"page, a folder", false, 0, "sub", false, "928 Upload OpenWrite fail"},
        {"handle, a folder", true, 0, "sub", false, "950"},
    };
    Write("up/x.dat", "old");
    Write("up/x$1.dat", "one");
    ASSERT_EQ(0, mkdir(Path("up/sub").c_str(), 0700));
    Write("up/sub/inner.dat", "inner");
    const auto before = Holdings("up");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = ContentOf("new", 100000);
        PageUpload out;
        if (c.fullDisk) SetReplaceStepObserver(FillTheDisk);
        if (!c.handle) {
            uploadtest::Upload u{WPath(std::string("up/") + c.target)};
            u.data = content;
            auto page = NewPage();
            out = uploadtest::UploadThroughPage(*page.Get(), uploadtest::MakeBody(u), WPath("up"));
        } else {
            Write("scratch/upload.bin", uploadtest::UploadOf(content, handletest::SessionKey(u"S")));
            auto obj = handletest::NewHandleObject(u"S");
            out.result = obj->ProcUpload(WPath("scratch/upload.bin").c_str(), WPath(std::string("up/") + c.target).c_str(),
                                         c.flags);
            out.status = W(std::to_string(obj->GetStatusValue()));
        }
        if (c.fullDisk) {
            SetReplaceStepObserver(nullptr);
            EXPECT_TRUE(g_fullDisk && g_fullDisk->ok());
            g_fullDisk.reset();
        }
        EXPECT_EQ(0, out.result);
        EXPECT_EQ(c.status, U(out.status));
        EXPECT_EQ(before, Holdings("up")) << "the file, its versions and nothing else";
        EXPECT_EQ("inner", Read("up/sub/inner.dat"));
    }
    EXPECT_NE(std::string::npos, Log().find("OpenWrite: " + Path("up/sub") + " => " + Path("up/sub") + "  open  fail."))
        << Log();
}

// ---- the mode of the file an upload replaces ----------------------------------------

// An upload, through either component, keeps the permission bits of the
// file it replaces whatever the umask (its owner may always write it); the
// old file keeps its own under its version name. A new file is made as any.
TEST_F(UploadSafetyTest, UploadKeepsTheModeOfTheFileItReplaces) {
    struct Case {
        bool handle;
        LONG flags;  // handle: ProcUpload's nFlags
        mode_t umask;
        int before;  // -1: no file yet (page only)
        int after;
    } cases[] = {
        {false, 0, 0, 0600, 0600},  {true, 0, 0, 0600, 0600},  {true, kUploadNoVersion, 0, 0640, 0640},
        {false, 0, 077, 0664, 0664}, {false, 0, 0, 0444, 0644}, {false, 0, 022, -1, 0644},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.handle ? "handle" : "page") << " flags " << c.flags << " umask "
                                        << std::oct << c.umask << " file " << c.before);
        const std::string name = "m" + std::to_string(++n) + ".dat";
        if (c.before >= 0) {
            Write("up/" + name, "old");
            ASSERT_EQ(0, chmod(Path("up/" + name).c_str(), static_cast<mode_t>(c.before)));
        }
        testsupport::UmaskSwitch mask(c.umask);
        PageUpload out;
        if (!c.handle) {
            uploadtest::Upload u{WPath("up/" + name)};
            u.data = "new";
            auto page = NewPage();
            out = uploadtest::UploadThroughPage(*page.Get(), uploadtest::MakeBody(u), WPath("up"));
        } else {
            Write("scratch/upload.bin", uploadtest::UploadOf("new", handletest::SessionKey(u"S")));
            auto obj = handletest::NewHandleObject(u"S");
            out.result = obj->ProcUpload(WPath("scratch/upload.bin").c_str(), WPath("up/" + name).c_str(), c.flags);
        }
        ASSERT_GT(out.result, 0) << U(out.status);
        EXPECT_EQ("new", Read("up/" + name));
        EXPECT_EQ(c.after, testsupport::PermissionsOf(Path("up/" + name)));
        if (c.before >= 0 && c.flags == 0) {
            const std::string version = "up/" + name.substr(0, name.size() - 4) + "$1.dat";
            EXPECT_EQ("old", Read(version));
            EXPECT_EQ(c.before, testsupport::PermissionsOf(Path(version)));
        }
    }
}

// ---- a process killed in the middle of an upload ------------------------------------

TEST_F(UploadSafetyTest, KilledAtAnyStepTheFileIsOldOrNewWhole) {
    struct Case {
        const char* step;
        const char* target;                                  // what stands at x.dat after the kill
        std::map<std::string, std::string> versions;         // the versions after the kill
        bool temporary;                                      // a stray ZEL....TMP is left
    } cases[] = {
        {"TempCreated", "old", {{"x$1.dat", "one"}}, true},
        {"TempWritten", "old", {{"x$1.dat", "one"}}, true},
        // The old file already has its version name and is still the file.
        {"VersionKept", "old", {{"x$1.dat", "one"}, {"x$2.dat", "old"}}, true},
        {"Replaced", "<sent>", {{"x$1.dat", "one"}, {"x$2.dat", "old"}}, false},
    };
    // What the killed processes leave in their temporary folder stays in
    // the test's.
    testsupport::ScopedEnv tmp("TMPDIR", Path("scratch"));
    for (const char* component : {"page", "handle"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(component) + " killed at " + c.step);
            const std::string folder = std::string("up-") + component + "-" + c.step;
            ASSERT_EQ(0, mkdir(Path(folder).c_str(), 0700));
            Write(folder + "/x.dat", "old");
            Write(folder + "/x$1.dat", "one");
            {
                testsupport::ChildProcess child(testsupport::TestHelperPath("upload_testhelper"),
                                                {"crash", component, Path(folder), "x.dat", Path("scratch"), "sent",
                                                 "300000", c.step},
                                                true);
                ASSERT_TRUE(child.started());
                std::optional<std::string> line;
                while ((line = child.ReadLine()) && *line != c.step) {
                }
                ASSERT_EQ(std::optional<std::string>(c.step), line);
                child.Kill();
            }
            std::map<std::string, std::string> versions;
            std::vector<std::string> temporary;
            for (const auto& [name, held] : Holdings(folder)) {
                if (name.starts_with("ZEL") && name.ends_with(".TMP")) {
                    temporary.push_back(name);
                } else if (name != "x.dat") {
                    versions[name] = held;
                }
            }
            EXPECT_EQ(c.target, Holdings(folder)["x.dat"]);
            EXPECT_EQ(c.versions, versions);
            EXPECT_EQ(c.temporary ? 1u : 0u, temporary.size());
            if (!temporary.empty() && std::string(c.step) != "TempCreated") {
                EXPECT_EQ("<sent>", Holdings(folder)[temporary[0]]) << "whole on disk before it is used";
            }

            // Started again, the service goes on where the file stands.
            PageUpload out = UploadOnce(std::string(component) == "handle", Path(folder), "x.dat",
                                        ContentOf("after", 5000), Path("scratch"), "after");
            EXPECT_EQ(5000, out.result) << U(out.status);
            EXPECT_EQ("<after>", Holdings(folder)["x.dat"]);
            EXPECT_EQ(c.target, Holdings(folder)["x$" + std::to_string(versions.size() + 1) + ".dat"]);
        }
    }
}

}  // namespace
