// Uploads of both components never lose a file: many uploads of one file at
// once (threads and a second process), failures, a target that is a folder,
// and a process killed at every step of an upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/sharelock.h"
#include "server/upload.h"
#include "tests/support/filemode.h"
#include "tests/support/helperprocess.h"
#include "tests/support/scopedenv.h"
#include "tests/support/server/page_testsupport.h"
#include "tests/support/server/upload_testsupport.h"
#include "util/file/hxfile.h"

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
            // A version name that the old file already had when the process
            // died is its version still: no second name for one content.
            const bool named = std::string(c.step) == "VersionKept";
            const std::string kept = "x$" + std::to_string(versions.size() + (named ? 0 : 1)) + ".dat";
            EXPECT_EQ(c.target, Holdings(folder)[kept]);
            std::vector<std::string> names;
            for (const auto& [name, held] : Holdings(folder))
                if (!(name.starts_with("ZEL") && name.ends_with(".TMP"))) names.push_back(name);
            std::set<std::string> expected{kept, "x.dat"};
            for (const auto& [name, held] : versions) expected.insert(name);
            EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.end()), names);
        }
    }
}

// ---- opens on their way, readers, locks and waits ------------------------------------

// Calls `at` with every step of the replacements made while it lives, on
// the thread that makes them.
class StepWatch {
public:
    using Fn = std::function<void(ReplaceStep, const std::u16string&)>;
    explicit StepWatch(Fn at) {
        Current() = std::move(at);
        SetReplaceStepObserver([](ReplaceStep step, LPCWSTR path) { Current()(step, path ? path : u""); });
    }
    ~StepWatch() {
        SetReplaceStepObserver(nullptr);
        Current() = nullptr;
    }
    StepWatch(const StepWatch&) = delete;
    StepWatch& operator=(const StepWatch&) = delete;

private:
    static Fn& Current() {
        static Fn fn;
        return fn;
    }
};

// What an open on its way in holds for a moment: the share bytes of a
// reader that does not share deletion (sharelock.h), taken before it looks
// for opens it conflicts with and gives up.
class OpenOnItsWayIn {
public:
    explicit OpenOnItsWayIn(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kShareLockBase;
        fl.l_len = 3;  // denies deleting, denies writing, reads
        held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &fl) == 0;
    }
    ~OpenOnItsWayIn() {
        if (fd_ >= 0) close(fd_);
    }
    OpenOnItsWayIn(const OpenOnItsWayIn&) = delete;
    OpenOnItsWayIn& operator=(const OpenOnItsWayIn&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// The names in a folder other than temporary files.
std::vector<std::string> NamesBut(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& name : FolderNames(folder))
        if (!(name.starts_with("ZEL") && name.ends_with(".TMP"))) names.push_back(name);
    return names;
}

// An open that is on its way in while the old file has its version name
// refuses neither the last step nor, when that step fails for a reason of
// its own, the undo of the version name: a failed replacement never leaves
// two names for the old content.
TEST_F(UploadSafetyTest, AnOpenOnItsWayInRefusesNeitherTheReplacementNorItsUndo) {
    struct Case {
        const char* name;
        bool tempHeld;  // the new file is held by a reader, so that the last step fails
        ReplaceOutcome outcome;
        const char* target;
        std::vector<std::string> names;
    } cases[] = {
        {"replaced", false, ReplaceOutcome::Written, "new", {"x$1.dat", "x.dat"}},
        {"undone", true, ReplaceOutcome::CreateFailed, "old", {"x.dat"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "way-" + std::to_string(++n);
        ASSERT_EQ(0, mkdir(Path(folder).c_str(), 0700));
        Write(folder + "/x.dat", "old");
        std::optional<OpenOnItsWayIn> racer;
        HANDLE tempReader = INVALID_HANDLE_VALUE;
        std::u16string temp;
        ReplaceOutcome outcome;
        {
            StepWatch watch([&](ReplaceStep step, const std::u16string& path) {
                if (step == ReplaceStep::TempWritten) temp = path;
                if (step != ReplaceStep::VersionKept) return;
                racer.emplace(Path(folder + "/x.dat"));
                if (c.tempHeld)
                    tempReader = CreateFileW(CString(temp), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
            });
            outcome = WriteInPlaceOf(CString(WPath(folder + "/x.dat")), TRUE, [](HxFile& file) {
                file.Write("new", 3);
                return true;
            });
        }
        ASSERT_TRUE(racer && racer->held());
        EXPECT_EQ(c.tempHeld, tempReader != INVALID_HANDLE_VALUE);
        EXPECT_EQ(c.outcome, outcome);
        if (tempReader != INVALID_HANDLE_VALUE) CloseHandle(tempReader);
        racer.reset();
        EXPECT_EQ(c.target, Read(folder + "/x.dat"));
        EXPECT_EQ(c.names, NamesBut(Path(folder)));
    }
}

// An upload waits for the downloads of its target to end (through either
// component), up to ReaderWaitSeconds; past it the upload fails as busy
// and changes nothing. A file held as a lock refuses it at once.
TEST_F(UploadSafetyTest, AnUploadWaitsForTheReadersOfItsTargetButNotForALock) {
    for (bool handle : {false, true}) {
        SCOPED_TRACE(handle ? "handle" : "page");
        const std::string folder = handle ? "readers-handle" : "readers-page";
        const std::string busy = handle ? "911" : "928 Upload OpenWrite fail";
        ASSERT_EQ(0, mkdir(Path(folder).c_str(), 0700));
        Write(folder + "/x.dat", "old");
        auto openReader = [&] {
            // As a download opens its source.
            return CreateFileW(CString(WPath(folder + "/x.dat")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        std::atomic<int> waits{0};
        HANDLE reader = INVALID_HANDLE_VALUE;
        StepWatch watch([&](ReplaceStep step, const std::u16string&) {
            if (step != ReplaceStep::WaitingForReaders || waits++ > 0) return;
            if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);  // the download ends
            reader = INVALID_HANDLE_VALUE;
        });

        {  // A reader that ends while the upload waits.
            uploadtest::ScopedUploadWaits bounds(60, 60);
            reader = openReader();
            ASSERT_NE(INVALID_HANDLE_VALUE, reader);
            const PageUpload out = UploadOnce(handle, Path(folder), "x.dat", "new content", Path("scratch"), "r1");
            EXPECT_EQ(1, waits.load());
            EXPECT_EQ(11, out.result) << U(out.status);
            EXPECT_EQ("new content", Read(folder + "/x.dat"));
            EXPECT_EQ("old", Read(folder + "/x$1.dat"));
        }
        {  // A reader that stays past the wait.
            uploadtest::ScopedUploadWaits bounds(60, 0);
            HANDLE staying = openReader();
            ASSERT_NE(INVALID_HANDLE_VALUE, staying);
            const PageUpload out = UploadOnce(handle, Path(folder), "x.dat", "newer", Path("scratch"), "r2");
            CloseHandle(staying);
            EXPECT_EQ(0, out.result);
            EXPECT_EQ(busy, U(out.status));
            EXPECT_EQ("new content", Read(folder + "/x.dat"));
            EXPECT_EQ(std::vector<std::string>({"x$1.dat", "x.dat"}), FolderNames(Path(folder)));
        }
        {  // Another object's lock: refused at once, without a wait.
            uploadtest::ScopedUploadWaits bounds(60, 60);
            auto holder = handletest::NewHandleObject(u"HOLDER");
            ASSERT_TRUE(holder->LockFile(WPath(folder + "/x.dat").c_str(), 1, 0));
            waits = 0;
            const PageUpload out = UploadOnce(handle, Path(folder), "x.dat", "newer", Path("scratch"), "r3");
            EXPECT_EQ(0, waits.load()) << "no wait for a lock";
            EXPECT_EQ(0, out.result);
            EXPECT_EQ(busy.substr(0, 3), U(out.status).substr(0, 3));
            EXPECT_EQ("new content", Read(folder + "/x.dat"));
            EXPECT_EQ(std::vector<std::string>({"x$1.dat", "x.dat"}), FolderNames(Path(folder)));
        }
    }
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(" UploadFile[SESSION-1] File(" + Path("readers-page/x.dat") + ") busy."))
        << log;
    EXPECT_NE(std::string::npos, log.find("ProcUpload " + Path("readers-handle/x.dat") + " busy.")) << log;
}

// Downloads that follow each other do not starve an upload: once the
// readers of the moment are gone, the upload keeps the file from new
// readers until it is replaced, also while it waits for its folder's lock.
TEST_F(UploadSafetyTest, OnceItsReadersAreGoneAnUploadKeepsNewOnesOut) {
    uploadtest::ScopedUploadWaits bounds(60, 60);
    Write("up/x.dat", "old");
    const CString target(WPath("up/x.dat"));
    auto openReader = [&] {
        return CreateFileW(target, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    };
    HANDLE reader = openReader();
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    HANDLE folderLock = LockFolderOfPath(target, FALSE);
    ASSERT_NE(INVALID_HANDLE_VALUE, folderLock);
    std::vector<ReplaceStep> steps;
    bool lateReaderRefused = false;
    StepWatch watch([&](ReplaceStep step, const std::u16string&) {
        steps.push_back(step);
        if (step == ReplaceStep::WaitingForReaders && reader != INVALID_HANDLE_VALUE) {
            CloseHandle(reader);  // the download of the moment ends
            reader = INVALID_HANDLE_VALUE;
        } else if (step == ReplaceStep::WaitingForFolder) {
            const HANDLE late = openReader();  // the next download comes
            lateReaderRefused = late == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
            if (late != INVALID_HANDLE_VALUE) CloseHandle(late);
            CloseHandle(folderLock);
        }
    });
    EXPECT_EQ(ReplaceOutcome::Written, WriteInPlaceOf(target, TRUE, [](HxFile& file) {
        file.Write("new", 3);
        return true;
    }, {}, ReplaceOptions{true}));
    EXPECT_TRUE(lateReaderRefused);
    EXPECT_EQ(std::vector<ReplaceStep>({ReplaceStep::TempCreated, ReplaceStep::TempWritten,
                                        ReplaceStep::WaitingForReaders, ReplaceStep::WaitingForFolder,
                                        ReplaceStep::VersionKept, ReplaceStep::Replaced}),
              steps);
    EXPECT_EQ("new", Read("up/x.dat"));
    EXPECT_EQ("old", Read("up/x$1.dat"));
}

// An object that holds its target as a lock and uploads it waits for the
// target's readers before it lets go of its lock, without holding up the
// lock requests of the process meanwhile; it holds the new file afterwards.
TEST_F(UploadSafetyTest, AHolderWaitsForReadersBeforeItLetsGo) {
    uploadtest::ScopedUploadWaits bounds(60, 60);
    Write("up/x.dat", "old");
    auto obj = handletest::NewHandleObject(u"H");
    ASSERT_TRUE(obj->LockFile(WPath("up/x.dat").c_str(), 1, 0));
    HANDLE reader = CreateFileW(CString(WPath("up/x.dat")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    int waits = 0;
    bool turnFree = false;
    StepWatch watch([&](ReplaceStep step, const std::u16string&) {
        if (step != ReplaceStep::WaitingForReaders || waits++ > 0) return;
        std::thread([&] {
            std::unique_lock<std::mutex> turn(LockRequestTurn(), std::try_to_lock);
            turnFree = turn.owns_lock();
        }).join();
        CloseHandle(reader);
    });
    Write("scratch/u.bin", uploadtest::UploadOf("new content", handletest::SessionKey(u"H")));
    EXPECT_EQ(11, obj->ProcUpload(WPath("scratch/u.bin").c_str(), WPath("up/x.dat").c_str(), 0));
    EXPECT_EQ(0, obj->GetStatusValue());
    EXPECT_EQ(1, waits);
    EXPECT_TRUE(turnFree) << "the lock requests of the process went on";
    EXPECT_EQ("new content", Read("up/x.dat"));
    EXPECT_EQ("old", Read("up/x$1.dat"));
    EXPECT_EQ(1, obj->LockFileList.GetSize());
}

// An upload waits for its folder's update lock FolderLockWaitSeconds at
// most; past it the upload fails as busy and changes nothing. One that
// waits goes on as soon as the holder lets go.
TEST_F(UploadSafetyTest, AWaitForTheFolderLockIsBounded) {
    Write("up/x.dat", "old");
    HANDLE held = LockFolderOfPath(CString(WPath("up/x.dat")), FALSE);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    {
        uploadtest::ScopedUploadWaits bounds(0, 60);
        for (bool handle : {false, true}) {
            const PageUpload out = UploadOnce(handle, Path("up"), "x.dat", "new content", Path("scratch"), "f");
            EXPECT_EQ(0, out.result);
            EXPECT_EQ(handle ? "911" : "928 Upload OpenWrite fail", U(out.status));
        }
        EXPECT_EQ(std::vector<std::string>({"x.dat"}), FolderNames(Path("up"))) << "nothing changed, nothing left";
        const std::string log = Log();
        EXPECT_NE(std::string::npos, log.find(" UploadFile[SESSION-1] File(" + Path("up/x.dat") + ") busy.")) << log;
        EXPECT_NE(std::string::npos, log.find("ProcUpload " + Path("up/x.dat") + " busy.")) << log;
    }
    uploadtest::ScopedUploadWaits bounds(60, 60);
    int waits = 0;
    StepWatch watch([&](ReplaceStep step, const std::u16string&) {
        if (step == ReplaceStep::WaitingForFolder && waits++ == 0) CloseHandle(held);  // the holder lets go
    });
    const PageUpload out = UploadOnce(false, Path("up"), "x.dat", "new content", Path("scratch"), "g");
    EXPECT_EQ(1, waits);
    EXPECT_EQ(11, out.result);
    EXPECT_EQ("old", Read("up/x$1.dat"));
}

// Uploads that wait hold a page worker each: only WaitingUploads of them
// wait at once, one more fails as busy at once.
TEST_F(UploadSafetyTest, OnlySoManyUploadsWaitAtOnce) {
    uploadtest::ScopedUploadWaits bounds(60, 60, 1);
    Write("up/a.dat", "old a");
    Write("up/b.dat", "old b");
    HANDLE held = LockFolderOfPath(CString(WPath("up/a.dat")), FALSE);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    std::atomic<int> waits{0};
    std::promise<void> firstWaits;
    StepWatch watch([&](ReplaceStep step, const std::u16string&) {
        if (step == ReplaceStep::WaitingForFolder && waits++ == 0) firstWaits.set_value();
    });
    auto write = [](HxFile& file) {
        file.Write("new", 3);
        return true;
    };
    ReplaceOutcome first = ReplaceOutcome::CreateFailed;
    std::thread waiting([&] { first = WriteInPlaceOf(CString(WPath("up/a.dat")), TRUE, write); });
    firstWaits.get_future().wait();
    EXPECT_EQ(ReplaceOutcome::Busy, WriteInPlaceOf(CString(WPath("up/b.dat")), TRUE, write));
    EXPECT_EQ(1, waits.load()) << "the second did not wait";
    CloseHandle(held);
    waiting.join();
    EXPECT_EQ(ReplaceOutcome::Written, first);
    EXPECT_EQ(std::vector<std::string>({"a$1.dat", "a.dat", "b.dat"}), FolderNames(Path("up")));
    EXPECT_EQ("old b", Read("up/b.dat"));
}

}  // namespace
