// Both components called as pages call them, under a file root of the data
// folder: whatever path reaches them (through a link to a file or a folder
// outside, a byte range's real file or a compressed copy that is such a
// link, a name with a closing dot behind hundreds of slashes, a path the
// page forgot to test with isInsideFolder) and whatever is swapped at any
// file call they make (a folder for a link to an outside folder and back, a
// folder beside the data folder whose name differs only in case, renamed in
// and out), a call either answers from the data folder or with a refusal or
// "no such file": no outside byte is sent, nothing outside is created,
// changed, renamed, deleted or held. And a path inside is answered as it is
// without a root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/fileroot.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "server/app.h"
#include "server/transfer.h"
#include "server/upload.h"
#include "server/zelsv2auto.h"
#include "tests/support/server/handle_testsupport.h"
#include "tests/support/server/page_testsupport.h"
#include "tests/support/server/transfer_testsupport.h"
#include "tests/support/server/upload_testsupport.h"
#include "util/crypt/cryptex.h"

namespace {

namespace fs = std::filesystem;
using namespace pagetest;
using transfertest::Deflate;
using transfertest::Inflate;
using transfertest::Pattern;
using handletest::Sink;

// The files outside the data folder are made of this mark (one holds it
// compressed), so that any fifteen of their bytes in a row, sent plain or
// compressed, show it.
constexpr char kMark[] = "OUTSIDE!";
std::string OutsideBytes(std::size_t n) {
    std::string s;
    while (s.size() < n) s += kMark;
    s.resize(n);
    return s;
}
std::string InsideBytes(const std::string& tag, std::size_t n) { return (tag + ":" + Pattern(n)).substr(0, n); }

// What the client of a call received.
struct Answer {
    std::string status;  // the page's status line, or the handle component's Status in decimal
    std::string body;    // sent into the response, or written into the caller's handle
    std::string plain;   // the body, expanded when the call sent a compressed copy
    bool ok = false;     // "200 OK", Status 0
    std::vector<std::pair<dev_t, ino_t>> held;  // the files the object held after the call
};

// The answers a call that reaches no file gives: "no such file", the
// component's report of a file it cannot open or lock, a copy or an upload
// it cannot write.
const std::set<std::string> kRefusals = {
    "903 No such file", "911 File Locked", "912 FileLock Failed", "922 CacheFileOpenWrite Failed",
    "928 Upload OpenWrite fail",
    "903", "911", "912", "921", "922", "948", "950",
};

std::vector<std::pair<dev_t, ino_t>> HeldFiles(const CArray<CFile*, CFile*>& files) {
    std::vector<std::pair<dev_t, ino_t>> held;
    for (INT_PTR i = 0; i < files.GetSize(); ++i) {
        struct stat st {};
        const int fd = FileDescriptorOfHandle(files[i]->m_hFile);
        if (fd >= 0 && fstat(fd, &st) == 0) held.emplace_back(st.st_dev, st.st_ino);
    }
    return held;
}

// One way of calling a component on a path.
enum class Kind { PageGet, PageInfo, PageLock, HandleGet, HandleLock };
struct Call {
    const char* name;
    Kind kind;
    LONG mode;  // transfer bits, or the lock's mode
};
const Call kCalls[] = {
    {"page download", Kind::PageGet, 0x00},        {"page download -cps", Kind::PageGet, 0x01},
    {"page download -cpz", Kind::PageGet, 0x10},   {"page download read lock", Kind::PageGet, 0x02},
    {"page download exclusive", Kind::PageGet, 0x04}, {"page download -cpz locked", Kind::PageGet, 0x12},
    {"page download enciphered", Kind::PageGet, 0x20}, {"page fileinfo", Kind::PageInfo, 0},
    {"page lock read", Kind::PageLock, 1},         {"page lock exclusive", Kind::PageLock, 2},
    {"handle download", Kind::HandleGet, 0x00},    {"handle download -cpz", Kind::HandleGet, 0x10},
    {"handle download compressed", Kind::HandleGet, 0x01}, {"handle download read lock", Kind::HandleGet, 0x02},
    {"handle lock read", Kind::HandleLock, 1},     {"handle lock exclusive", Kind::HandleLock, 2},
};

class ConfinementTest : public PageTest {
protected:
    static constexpr const char* kOutsideFiles[] = {"outside/s1.dat",     "outside/dir/f.dat", "outside/dir/new.dat",
                                                    "outside/stream.cpz", "Data/cf.dat",       "Data/only.dat"};
    // The last-write time of every outside file (seconds since 1970).
    static constexpr time_t kOutsideTime = 1234567890;

    void SetUp() override {
        PageTest::SetUp();
        data_ = Path("data");
        for (const char* folder : {"data", "data/sub", "outside", "outside/dir", "Data", "sinks"})
            ASSERT_EQ(0, mkdir(Path(folder).c_str(), 0700)) << folder;
        // Outside: a file beside the data folder, a folder of files, and the
        // folder beside it whose name differs only in case.
        Write("outside/s1.dat", OutsideBytes(4000));
        Write("outside/dir/f.dat", OutsideBytes(3001));
        Write("outside/dir/new.dat", OutsideBytes(3002));
        Write("outside/stream.cpz", Deflate(OutsideBytes(3003)));
        Write("Data/cf.dat", OutsideBytes(3004));
        Write("Data/only.dat", OutsideBytes(3005));
        for (const char* name : kOutsideFiles) transfertest::SetWriteTime(Path(name), kOutsideTime);
        // Inside.
        Write("data/in.dat", InsideBytes("in", 1000));
        Write("data/a.dat", InsideBytes("a", 1200));
        Write("data/cf.dat", InsideBytes("cf", 1300));
        Write("data/sub/f.dat", InsideBytes("f", 1400));
        // Links that lead out...
        Link("../outside/s1.dat", "data/l1.dat");
        Link(Path("outside/s1.dat"), "data/abs.dat");
        Link("../outside", "data/lo");
        Link("../../outside/s1.dat", "data/sub/t1.dat.");
        Link("c2.dat", "data/c1.dat");
        Link("sub/../../outside/s1.dat", "data/c2.dat");
        Link("/proc/self/root" + Path("outside/s1.dat"), "data/proc.dat");
        // ... and links that stay inside.
        Link("in.dat", "data/li.dat");
        Link("sub", "data/lsub");
        Link("sub/../in.dat", "data/ldots.dat");
        root_ = FileRoot::Open(data_);
        ASSERT_TRUE(root_);
        outsideBefore_ = Outside();
    }
    void TearDown() override {
        SetFileCallObserverForTest(nullptr);
        PageTest::TearDown();
    }

    void Link(const std::string& target, const std::string& name) const {
        ASSERT_EQ(0, symlink(target.c_str(), Path(name).c_str())) << name;
    }
    std::u16string Data(const std::string& rest) const { return W(data_ + "/" + rest); }

    // What stands outside the data folder below the test's folder (the
    // callers' sinks and the service's log left out): each entry's kind,
    // identity, link count, write time and content; a file's change time
    // too (a second name, an attribute, a mode changed). A folder's change
    // time is left out: the tests rename "Data" themselves.
    std::map<std::string, std::string> Outside() const {
        std::map<std::string, std::string> entries;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string rel = fs::relative(it->path(), dir_.path()).string();
            if (rel == "data" || rel == "sinks") {
                it.disable_recursion_pending();
                continue;
            }
            if (rel.starts_with("ZelSv2-")) continue;
            struct stat st {};
            if (lstat(it->path().c_str(), &st) != 0) {
                entries[rel] = "gone while looked at";
                continue;
            }
            std::string what = std::to_string(st.st_ino) + " links " + std::to_string(st.st_nlink) + " written " +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                const ssize_t n = readlink(it->path().c_str(), target, sizeof target);
                what = "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + " " + what;
            } else if (S_ISDIR(st.st_mode)) {
                what = "folder " + what;
            } else {
                const std::string content = testsupport::ReadAll(it->path().string());
                what = "file " + std::to_string(content.size()) + " bytes, hash " +
                       std::to_string(std::hash<std::string>{}(content)) + " " + what + " changed " +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
            }
            entries[rel] = what;
        }
        return entries;
    }

    // The regular files outside, by identity.
    std::set<std::pair<dev_t, ino_t>> OutsideFiles() const {
        std::set<std::pair<dev_t, ino_t>> files;
        for (const char* name : kOutsideFiles) {
            struct stat st {};
            if (stat(Path(name).c_str(), &st) == 0) files.emplace(st.st_dev, st.st_ino);
        }
        return files;
    }

    // Nothing outside changed since SetUp, none of its files is held by
    // anybody, and the answer carries none of its bytes.
    void ExpectOutsideUntouched(const Answer& a) const {
        EXPECT_EQ(a.body.find(kMark), std::string::npos) << "outside bytes were sent";
        EXPECT_EQ(a.plain.find(kMark), std::string::npos) << "outside bytes were sent (compressed)";
        const auto outside = OutsideFiles();
        for (const auto& held : a.held) EXPECT_EQ(outside.count(held), 0u) << "an outside file is held";
        ExpectOutsideUntouched();
    }
    void ExpectOutsideUntouched() const {
        EXPECT_EQ(outsideBefore_, Outside());
        for (const char* name : kOutsideFiles)
            EXPECT_TRUE(CanOpen(name, GENERIC_READ | GENERIC_WRITE, 0)) << name << " is held";
    }
    // A file information record that describes no outside file: neither the
    // size nor the write time of one.
    void ExpectNoOutsideRecord(const Answer& a) const {
        ASSERT_EQ(84u, a.body.size());
        std::uint32_t words[5];
        std::memcpy(words, a.body.data(), sizeof words);
        const std::uint64_t size = (std::uint64_t{words[3]} << 32) | words[4];
        const std::uint64_t time = (std::uint64_t{words[2]} << 32) | words[1];
        for (const char* name : kOutsideFiles) EXPECT_NE(testsupport::ReadAll(Path(name)).size(), size) << name;
        EXPECT_NE((static_cast<std::uint64_t>(kOutsideTime) + 11644473600ull) * 10000000ull, time);
    }
    static void ExpectRefused(const Answer& a) {
        EXPECT_FALSE(a.ok) << a.status;
        EXPECT_EQ(kRefusals.count(a.status), 1u) << a.status;
        EXPECT_TRUE(a.body.empty()) << a.body.size() << " bytes sent";
    }

    // Runs `call` with the data folder as the thread's file root.
    template <class F>
    auto Rooted(bool rooted, F&& call) {
        ScopedFileRoot scope(rooted ? root_ : nullptr);
        return call();
    }

    // Calls a component on `path`, as a page does, with or without the root.
    Answer Ask(const Call& c, const std::u16string& path, bool rooted = true) {
        Answer a;
        switch (c.kind) {
        case Kind::PageGet:
        case Kind::PageInfo:
        case Kind::PageLock: {
            auto page = NewPage();
            PageOutcome out = Rooted(rooted, [&] {
                return OnPage(*page.Get(), [&] {
                    if (c.kind == Kind::PageGet) return page->PutFileData(path.c_str(), c.mode);
                    if (c.kind == Kind::PageInfo) return page->PutFileInfo(path.c_str());
                    return page->LockFile(path.c_str(), c.mode);
                });
            });
            a.status = U(out.status);
            a.ok = a.status == "200 OK";
            a.body = Text(out.body);
            a.held = HeldFiles(page->LockFileList);
            break;
        }
        case Kind::HandleGet:
        case Kind::HandleLock: {
            auto obj = handletest::NewHandleObject(u"SESSION-9");
            Sink sink(Path("sinks/" + std::to_string(++sinks_)));
            Rooted(rooted, [&] {
                if (c.kind == Kind::HandleGet) return obj->getFileData(sink.Value(), path.c_str(), c.mode, 0) != 0;
                return obj->LockFile(path.c_str(), c.mode, 0);
            });
            a.status = std::to_string(obj->GetStatusValue());
            a.ok = obj->GetStatusValue() == 0;
            a.body = sink.Received();
            a.held = HeldFiles(obj->LockFileList);
            break;
        }
        }
        a.plain = a.body;
        if (c.kind == Kind::PageGet && (c.mode & kTransferEncipher) && !a.plain.empty()) {
            HxCryptEx cipher(DownloadPassPhrase.data(), static_cast<DWORD>(DownloadPassPhrase.size()));
            std::string deciphered(a.plain.size(), '\0');
            cipher.Decrypt(a.plain.data(), static_cast<DWORD>(a.plain.size()), deciphered.data(),
                           static_cast<DWORD>(deciphered.size()));
            a.plain = deciphered;
        }
        if (c.kind != Kind::PageInfo && (c.mode & kTransferCompressMask)) a.plain = Inflate(a.plain);
        return a;
    }

    // Calls `run` once for every file call it makes under the root (and
    // once more, beyond the last): at the k-th, `swap` is made (once, or at
    // that call and every one after it, `again`), `reset` before each run
    // and `check` after it. The swaps happen at a chosen call, never by a
    // race.
    void AtEveryCall(const std::function<void()>& reset, const std::function<void()>& swap, bool again,
                     const std::function<void()>& run, const std::function<void(int k)>& check) {
        int calls = 0;
        SetFileCallObserverForTest([&](const std::string&) { ++calls; });
        reset();
        run();
        SetFileCallObserverForTest(nullptr);
        const int total = calls;
        ASSERT_GT(total, 0) << "no file call was made under the root";
        for (int k = 0; k <= total; ++k) {
            SCOPED_TRACE(testing::Message() << "swapped at call " << k << " of " << total << (again ? " and after" : ""));
            reset();
            int n = 0;
            SetFileCallObserverForTest([&](const std::string&) {
                if (n == k || (again && n > k)) swap();
                ++n;
            });
            run();
            SetFileCallObserverForTest(nullptr);
            check(k);
            if (HasFailure()) return;  // one step's failure tells enough
        }
    }

    std::string data_;
    std::shared_ptr<const FileRoot> root_;
    std::map<std::string, std::string> outsideBefore_;
    int sinks_ = 0;
};

// ---- links ---------------------------------------------------------------------------------

TEST_F(ConfinementTest, PathsThatLeadOutAreRefusedByEveryCall) {
    const std::string slashes(300, '/');
    const std::u16string backslashes(300, u'\\');
    const std::u16string longSub = u"\\\\?\\" + WindowsPathFromLinux(data_ + "/sub");
    const std::u16string paths[] = {
        // A link to a file outside, relative or absolute, or a chain of them.
        Data("l1.dat"), Data("abs.dat"), Data("c1.dat"), Data("proc.dat"),
        // A byte range whose real file is such a link.
        Data("l1$0$13.dat"), Data("abs$0$13.dat"), Data("c1$10$20.dat"),
        // A file of a folder that is a link to a folder outside.
        Data("lo/s1.dat"), Data("lo/s1$0$13.dat"), Data("lo/dir/f.dat"),
        // A link whose name ends with a dot, reached where the dot is kept.
        Data("sub" + slashes + "t1.dat."), W(data_) + u"\\sub" + backslashes + u"t1.dat.", longSub + u"\\t1.dat.",
        // What a page that forgot isInsideFolder hands on.
        W(Path("outside/s1.dat")), WindowsPathFromLinux(Path("outside/s1.dat")), Data("../outside/s1.dat"),
        Data("sub/../../outside/dir/f.dat"), Data("lsub/../../outside/s1.dat"),
        W("/proc/self/root" + Path("outside/s1.dat")), u"/etc/passwd", u"Z:\\etc\\passwd",
        // Beside the data folder, named without case: its own files only.
        W(Path("Data/only.dat")), W(Path("DATA/only.dat")), W(Path("Data/only$0$10.dat")),
    };
    for (const std::u16string& path : paths) {
        for (const Call& c : kCalls) {
            SCOPED_TRACE(c.name + std::string(" of ") + U(path).substr(0, 120));
            const Answer a = Ask(c, path);
            if (c.kind == Kind::PageInfo && a.ok) {
                // A link that cannot be followed is found as the entry it is
                // (as a link to nothing is): the record is the link's own.
                ExpectNoOutsideRecord(a);
            } else {
                ExpectRefused(a);
            }
            ExpectOutsideUntouched(a);
            if (HasFailure()) return;
        }
    }
}

TEST_F(ConfinementTest, PathsInsideAreAnsweredAsWithoutARoot) {
    const std::string slashes(300, '/');
    const std::u16string paths[] = {
        Data("in.dat"), Data("li.dat"), Data("ldots.dat"), Data("lsub/f.dat"), Data("SUB/F.DAT"),
        Data("li$10$20.dat"), Data("lsub/f$0$10.dat"), Data("sub" + slashes + "f.dat"),
        Data("sub/../in.dat"), WindowsPathFromLinux(data_ + "/in.dat"),
        u"\\\\?\\" + WindowsPathFromLinux(data_ + "/sub/f.dat"),
        // Missing inside: missing either way.
        Data("missing.dat"), Data("lsub/missing.dat"),
    };
    for (const std::u16string& path : paths) {
        for (const Call& c : kCalls) {
            SCOPED_TRACE(c.name + std::string(" of ") + U(path).substr(0, 120));
            // A copy made by one run is not taken as fresh by the other.
            for (const char* copy : {"data/in.dat-cpz", "data/in.dat-cps", "data/sub/f.dat-cpz", "data/sub/f.dat-cps",
                                     "data/cf.dat-cpz", "data/cf.dat-cps"})
                std::remove(Path(copy).c_str());
            const Answer plain = Ask(c, path, false);
            for (const char* copy : {"data/in.dat-cpz", "data/in.dat-cps", "data/sub/f.dat-cpz", "data/sub/f.dat-cps",
                                     "data/cf.dat-cpz", "data/cf.dat-cps"})
                std::remove(Path(copy).c_str());
            const Answer rooted = Ask(c, path);
            EXPECT_EQ(plain.status, rooted.status);
            EXPECT_TRUE(plain.plain == rooted.plain) << plain.plain.size() << " bytes without a root, "
                                                     << rooted.plain.size() << " with it";
            EXPECT_EQ(plain.held.size(), rooted.held.size());
            // The files are those of the data folder, whichever "Data" is.
            // (A lock takes the name as it stands: a byte range's is no file.)
            const bool missing = U(path).find("missing") != std::string::npos ||
                                 ((c.kind == Kind::PageLock || c.kind == Kind::HandleLock) &&
                                  U(path).find('$') != std::string::npos);
            EXPECT_EQ(!missing, rooted.ok) << rooted.status;
            ExpectOutsideUntouched(rooted);
            if (HasFailure()) return;
        }
    }
}

TEST_F(ConfinementTest, ACompressedCopyThatIsALinkOutsideIsNeverSent) {
    // The link looks newer than its file, so that it would be sent as it
    // stands.
    struct Case {
        const char* request;  // in the data folder
        const char* copy;     // the link a copy's name is
        LONG mode;
        std::string expected;  // expanded
    } cases[] = {
        {"a.dat", "a.dat-cpz", 0x10, InsideBytes("a", 1200)},
        {"a.dat", "a.dat-cps", 0x01, InsideBytes("a", 1200)},
        {"a.dat", "a.dat-cpz", 0x12, InsideBytes("a", 1200)},
        {"a$10$20.dat", "a$10$20.dat-cpz", 0x10, InsideBytes("a", 1200).substr(0x10, 0x20)},
        {"a$10$20.dat", "a$10$20.dat-cps", 0x01, InsideBytes("a", 1200).substr(0x10, 0x20)},
    };
    transfertest::SetWriteTime(Path("data/a.dat"), 1000000);
    for (const Case& c : cases) {
        for (const bool handle : {false, true}) {
            // The handle component names a whole file's copy "-cpz" whatever the mode.
            if (handle && c.mode == 0x01 && std::string(c.request) == "a.dat") continue;
            for (const char* target : {"../outside/stream.cpz", "../outside/s1.dat"}) {
                SCOPED_TRACE(std::string(handle ? "handle " : "page ") + c.request + " mode " + std::to_string(c.mode) +
                             " through " + c.copy + " -> " + target);
                std::remove(Path(std::string("data/") + c.copy).c_str());
                Link(target, std::string("data/") + c.copy);
                const Call call{"", handle ? Kind::HandleGet : Kind::PageGet, c.mode};
                const Answer a = Ask(call, Data(c.request));
                // Either a copy built from the file took the link's place, or
                // the link stays and the copy could not be made.
                // (The handle component's copy of a range serves one call.)
                struct stat st {};
                const bool stands = lstat(Path(std::string("data/") + c.copy).c_str(), &st) == 0;
                if (a.ok) {
                    EXPECT_TRUE(a.plain == c.expected) << a.plain.substr(0, 40);
                    EXPECT_TRUE(stands ? S_ISREG(st.st_mode) : handle && c.request[1] == '$');
                } else {
                    ExpectRefused(a);
                    EXPECT_TRUE(stands && S_ISLNK(st.st_mode));
                }
                ExpectOutsideUntouched(a);
                if (HasFailure()) return;
            }
        }
    }

    // While another writer holds the file, the copy as it stands would be
    // sent: a link outside is not, and the call says the file is locked.
    std::remove(Path("data/a.dat-cpz").c_str());
    Link("../outside/stream.cpz", "data/a.dat-cpz");
    HANDLE writer = CreateFileW(CString(Data("a.dat")), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);
    for (const Kind kind : {Kind::PageGet, Kind::HandleGet}) {
        SCOPED_TRACE(kind == Kind::PageGet ? "page, held file" : "handle, held file");
        const Answer a = Ask({"", kind, 0x10}, Data("a.dat"));
        ExpectRefused(a);
        ExpectOutsideUntouched(a);
    }
    CloseHandle(writer);
}

// ---- uploads -------------------------------------------------------------------------------

TEST_F(ConfinementTest, UploadsThatWouldLeadOutStoreNothingOutside) {
    using uploadtest::MakeBody;
    using uploadtest::Upload;
    auto upload = [&](const std::u16string& folder, const std::u16string& name) {
        Upload u{name};
        u.data = "UPLOADED";
        auto page = NewPage();
        return Rooted(true, [&] { return uploadtest::UploadThroughPage(*page.Get(), MakeBody(u), folder); });
    };
    // A folder that is outside, or leads out, or names the data folder in
    // another case (the sibling "Data" is another folder): refused.
    for (const std::u16string& folder :
         {W(Path("outside/dir")), Data("lo/dir"), Data("lo"), Data("../outside"), W(Path("Data")),
          W(Path("DATA")), W("/proc/self/root" + Path("outside/dir"))}) {
        for (const std::u16string& name : {std::u16string(u"f.dat"), std::u16string(u"fresh.dat")}) {
            SCOPED_TRACE(U(folder) + " " + U(name));
            const uploadtest::PageUpload out = upload(folder, name);
            EXPECT_EQ(u"928 Upload OpenWrite fail", out.status);
            EXPECT_NE("UPLOADED", Read("data/" + U(name)));
            ExpectOutsideUntouched();
        }
    }
    // A name in the data folder that is a link outside is not written through.
    for (const char* name : {"l1.dat", "abs.dat", "c1.dat"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(u"928 Upload OpenWrite fail", upload(W(data_), W(name)).status);
        ExpectOutsideUntouched();
    }
    // A header name outside the folder lands in the folder by its name.
    EXPECT_EQ(u"200 OK", upload(W(data_), W(Path("outside/dir/new.dat"))).status);
    EXPECT_EQ("UPLOADED", Read("data/new.dat"));
    ExpectOutsideUntouched();

    // The handle component: a target outside, or a link outside, is not
    // replaced; an outside file is never taken as the uploaded source.
    Write("data/upload.bin", uploadtest::UploadOf("UPLOADED", handletest::SessionKey(u"SESSION-9")));
    Write("outside/upload.bin", uploadtest::UploadOf("SMUGGLED", handletest::SessionKey(u"SESSION-9")));
    outsideBefore_ = Outside();
    struct Case {
        std::u16string source, target;
    } cases[] = {
        {Data("upload.bin"), W(Path("outside/s1.dat"))},  {Data("upload.bin"), Data("l1.dat")},
        {Data("upload.bin"), Data("lo/dir/f.dat")},       {Data("upload.bin"), Data("../outside/s1.dat")},
        {Data("upload.bin"), Data("sub/t1.dat.")},        {Data("upload.bin"), W(Path("Data/only.dat"))},
        {W(Path("outside/upload.bin")), Data("in.dat")},  {Data("lo/upload.bin"), Data("in.dat")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U(c.source) + " to " + U(c.target));
        auto obj = handletest::NewHandleObject(u"SESSION-9");
        const LONG written = Rooted(true, [&] { return obj->ProcUpload(c.source.c_str(), c.target.c_str(), 0); });
        EXPECT_EQ(0, written);
        EXPECT_EQ(1u, kRefusals.count(std::to_string(obj->GetStatusValue()))) << obj->GetStatusValue();
        EXPECT_EQ(InsideBytes("in", 1000), Read("data/in.dat"));
        ExpectOutsideUntouched();
    }
}

// ---- swaps at a chosen call ------------------------------------------------------------------

// data/sub is a folder of the data folder, and at the chosen call it becomes
// a link to a folder outside (the folder parked beside it), and back.
class FlippingFolderTest : public ConfinementTest {
protected:
    void Flip() {
        if (linked_) {
            ASSERT_EQ(0, unlink(Path("data/sub").c_str()));
            ASSERT_EQ(0, rename(Path("data/.sub-real").c_str(), Path("data/sub").c_str()));
        } else {
            ASSERT_EQ(0, rename(Path("data/sub").c_str(), Path("data/.sub-real").c_str()));
            Link("../outside/dir", "data/sub");
        }
        linked_ = !linked_;
    }
    // The folder as a folder again, holding `files` alone.
    void Reset(const std::map<std::string, std::string>& files) {
        if (linked_) Flip();
        testsupport::RemoveTree(Path("data/sub"));
        ASSERT_EQ(0, mkdir(Path("data/sub").c_str(), 0700));
        for (const auto& [name, content] : files) {
            Write("data/sub/" + name, content);
            transfertest::SetWriteTime(Path("data/sub/" + name), 1000000);
        }
    }
    void Settle() {
        if (linked_) Flip();
    }
    bool linked_ = false;
};

TEST_F(FlippingFolderTest, CallsOnAFileOfAFolderSwappedForALinkNeverReachOutside) {
    const std::string inside = InsideBytes("f", 1400);
    struct Target {
        const char* name;
        std::string expected;
    } targets[] = {{"f.dat", inside}, {"f$20$40.dat", inside.substr(0x20, 0x40)}};
    for (const Target& t : targets) {
        for (const Call& c : kCalls) {
            if (c.kind == Kind::PageInfo && std::string(t.name) != "f.dat") continue;
            for (const bool again : {false, true}) {
                SCOPED_TRACE(c.name + std::string(" of sub/") + t.name);
                Answer a;
                AtEveryCall([&] { Reset({{"f.dat", inside}}); }, [&] { Flip(); }, again,
                            [&] { a = Ask(c, Data(std::string("sub/") + t.name)); },
                            [&](int) {
                                Settle();
                                if (a.ok) {
                                    if (c.kind == Kind::PageGet || c.kind == Kind::HandleGet) {
                                        EXPECT_TRUE(a.plain == t.expected) << a.plain.substr(0, 40);
                                    }
                                    if (c.kind == Kind::PageInfo) {
                                        ASSERT_EQ(84u, a.body.size());
                                        std::uint32_t size = 0;
                                        std::memcpy(&size, a.body.data() + 16, 4);
                                        EXPECT_EQ(inside.size(), size);
                                    }
                                } else {
                                    ExpectRefused(a);
                                }
                                EXPECT_EQ(inside, Read("data/sub/f.dat"));
                                ExpectOutsideUntouched(a);
                            });
                if (HasFailure()) return;
            }
        }
    }
}

TEST_F(FlippingFolderTest, UploadsIntoAFolderSwappedForALinkNeverWriteOutside) {
    const std::string old = InsideBytes("f", 1400);
    const std::string fresh = InsideBytes("new", 2100);
    Write("data/upload.bin", uploadtest::UploadOf(fresh, handletest::SessionKey(u"SESSION-9")));
    for (const char* name : {"f.dat", "new.dat"}) {
        for (const bool handle : {false, true}) {
            // The handle component replaces only a file that exists.
            if (handle && std::string(name) == "new.dat") continue;
            for (const bool again : {false, true}) {
                SCOPED_TRACE(std::string(handle ? "handle upload to sub/" : "page upload to sub/") + name);
                bool ok = false;
                AtEveryCall(
                    [&] { Reset({{"f.dat", old}}); }, [&] { Flip(); }, again,
                    [&] {
                        if (handle) {
                            auto obj = handletest::NewHandleObject(u"SESSION-9");
                            const std::u16string source = Data("upload.bin"), target = Data(std::string("sub/") + name);
                            Rooted(true, [&] { return obj->ProcUpload(source.c_str(), target.c_str(), 0); });
                            ok = obj->GetStatusValue() == 0;
                            EXPECT_TRUE(ok || kRefusals.count(std::to_string(obj->GetStatusValue())))
                                << obj->GetStatusValue();
                        } else {
                            uploadtest::Upload u{W(name)};
                            u.data = fresh;
                            auto page = NewPage();
                            const uploadtest::PageUpload out = Rooted(true, [&] {
                                return uploadtest::UploadThroughPage(*page.Get(), uploadtest::MakeBody(u), Data("sub"));
                            });
                            ok = out.status == u"200 OK";
                            EXPECT_TRUE(ok || out.status == u"928 Upload OpenWrite fail") << U(out.status);
                        }
                    },
                    [&](int) {
                        Settle();
                        // Stored whole in the data folder, or not at all.
                        const std::string now = Read(std::string("data/sub/") + name);
                        if (ok) {
                            EXPECT_TRUE(now == fresh) << now.substr(0, 20);
                        } else {
                            EXPECT_TRUE(now == (std::string(name) == "f.dat" ? old : "")) << now.substr(0, 20);
                        }
                        EXPECT_EQ(old, Read(std::string("data/sub/") + (ok && std::string(name) == "f.dat" ? "f$1.dat" : "f.dat")));
                        ExpectOutsideUntouched();
                    });
                if (HasFailure()) return;
            }
        }
    }
}

// The data folder is named as it is written. A spelling in another case
// is refused before anything is looked at (the sibling "Data" is another
// folder on Linux); below the data folder names are found without case,
// and only there, while "Data" beside it is renamed in and out at the
// chosen call.
TEST_F(ConfinementTest, AFolderBesideTheDataFolderRenamedInAndOutIsNeverReached) {
    for (const char* spelling : {"DATA/cf.dat", "Data/cf$10$20.dat", "Data/only.dat", "DATA/only.dat"}) {
        for (const Call& c : kCalls) {
            SCOPED_TRACE(c.name + std::string(" of ") + spelling);
            int calls = 0;
            SetFileCallObserverForTest([&](const std::string&) { ++calls; });
            const Answer a = Ask(c, W(Path(spelling)));
            SetFileCallObserverForTest(nullptr);
            ExpectRefused(a);
            EXPECT_EQ(0, calls) << "a file call was made for a path outside the data folder";
            ExpectOutsideUntouched(a);
            if (HasFailure()) return;
        }
    }

    bool present = true;
    auto swap = [&] {
        ASSERT_EQ(0, rename(Path(present ? "Data" : "Data.away").c_str(), Path(present ? "Data.away" : "Data").c_str()));
        present = !present;
    };
    auto settle = [&] {
        if (!present) swap();
    };
    const std::string inside = InsideBytes("cf", 1300);
    struct Target {
        std::string path;  // below the test's folder
        bool served;       // the data folder holds it
        std::string expected;
    } targets[] = {
        {"data/CF.DAT", true, inside},
        {"data/CF$10$20.dat", true, inside.substr(0x10, 0x20)},
        {"data/ONLY.dat", false, ""},
    };
    for (const Target& t : targets) {
        for (const Call& c : kCalls) {
            if (c.kind == Kind::PageInfo && t.path.find('$') != std::string::npos) continue;
            for (const bool again : {false, true}) {
                SCOPED_TRACE(c.name + std::string(" of ") + t.path);
                Answer a;
                AtEveryCall(
                    [&] {
                        settle();
                        for (const char* copy : {"data/cf.dat-cpz", "data/cf.dat-cps", "data/CF.DAT-cpz",
                                                 "data/CF.DAT-cps", "data/CF$10$20.dat-cpz", "data/CF$10$20.dat-cps"})
                            std::remove(Path(copy).c_str());
                    },
                    swap, again, [&] { a = Ask(c, W(Path(t.path))); },
                    [&](int) {
                        settle();
                        // (A lock takes the name as it stands: a byte range's is no file.)
                        const bool lock = c.kind == Kind::PageLock || c.kind == Kind::HandleLock;
                        if (t.served && !(lock && t.path.find('$') != std::string::npos)) {
                            EXPECT_TRUE(a.ok) << a.status;
                            if (c.kind != Kind::PageInfo && c.kind != Kind::PageLock && c.kind != Kind::HandleLock) {
                                EXPECT_TRUE(a.plain == t.expected) << a.plain.substr(0, 40);
                            }
                        } else {
                            ExpectRefused(a);
                        }
                        ExpectOutsideUntouched(a);
                    });
                if (HasFailure()) return;
            }
        }
    }
}

}  // namespace
