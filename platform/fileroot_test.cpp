// The file root: while a folder is a thread's root, no Win32 file call of
// that thread reaches anything beside the root's trees, whatever link, "..",
// spelling or concurrent rename the path meets.
//
// Every case works in a fresh sandbox:
//   data/      the root, with links that lead out and links that stay in
//   outside/   what must never be reached: files over 1000 bytes that carry
//              the mark "OUTSIDE", and mirrors of data/ and data/sub/, so that
//              a call that strays there would find what it looks for
//   dataX/     a sibling whose name begins with the root's name
//   tmp/       $TMPDIR, holding the private temporary folder (the root's
//              second tree)
// After each call everything beside the trees must be as it was (content,
// names, modes, attributes, link counts, change times), no descriptor and no
// folder lock may be held there, the trees must hold no outside content, and
// the call must have shown nothing of the outside.
#include "platform/fileroot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/find.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/tempfile.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr const char* kOutside = "OUTSIDE";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Files beside the root are long and marked; files in the root are short.
std::string Content(const std::string& mark, const std::string& rel) {
    std::string s = mark + " " + rel;
    if (mark == kOutside) s += " " + std::string(1000, 'x');
    return s;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Lexically `path` names `folder` or lies below it.
bool LexicallyIn(const std::string& path, const std::string& folder) {
    return path == folder || StartsWith(path, folder + "/");
}

std::string Describe(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    std::string d = "mode " + std::to_string(st.st_mode) + " links " + std::to_string(st.st_nlink) + " mtime " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ctime " +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    char attr[64];
    const ssize_t n = lgetxattr(path.c_str(), "user.zelsv.attributes", attr, sizeof attr);
    if (n > 0) d += " attributes " + std::string(attr, static_cast<std::size_t>(n));
    if (S_ISREG(st.st_mode)) d += " content " + ReadAll(path);
    if (S_ISLNK(st.st_mode)) d += " target " + fs::read_symlink(path).string();
    return d;
}

// ---- the sandbox ---------------------------------------------------------------------

// The folder beside the root that the root, or its folder "sub", is swapped
// for in the middle of a call.
enum class Swap { SubByAbsoluteLink, SubByRelativeLink, RootByLink };

class Layout {
public:
    Layout() {
        EXPECT_TRUE(dir_.ok());
        char* real = realpath(base.c_str(), nullptr);
        baseReal = real ? real : base;
        std::free(real);
        for (const std::string& d : {data, outside, base + "/tmp", base + "/dataX"}) fs::create_directory(d);
        MakeTree(data, "inside");
        WriteAll(outside + "/secret.dat", Content(kOutside, "secret.dat"));
        MakeSub(outside + "/dir", kOutside);
        WriteAll(outside + "/dir/only-outside.dat", Content(kOutside, "dir/only-outside.dat"));
        EXPECT_EQ(symlink("f.dat", (outside + "/dir/lnk").c_str()), 0);
        MakeTree(outside + "/root", kOutside);
        WriteAll(outside + "/root/only-outside.dat", Content(kOutside, "root/only-outside.dat"));
        WriteAll(base + "/dataX/f.dat", Content(kOutside, "dataX/f.dat"));
        const std::vector<std::pair<std::string, std::string>> links = {
            {"abs", outside + "/secret.dat"},
            {"rel", "../outside/secret.dat"},
            {"absdir", outside + "/dir"},
            {"reldir", "../outside/dir"},
            {"absdangling", outside + "/made.dat"},
            {"reldangling", "../outside/made.dat"},
            {"inlink", "in.dat"},
            {"indir", "sub"},
            {"indangling", "sub/made.dat"},
            // Names with a closing dot, reachable only through the long form.
            {"sub/t1.dat.", outside + "/secret.dat"},
            {"sub/d1.dat.", outside + "/made1.dat"},
            {"sub/dir.", outside + "/dir"},
        };
        for (const auto& [name, target] : links) EXPECT_EQ(symlink(target.c_str(), (data + "/" + name).c_str()), 0);
        privateTemp = base + "/tmp/zelsv-" + std::to_string(geteuid());
        root = FileRoot::Open(data);
        EXPECT_TRUE(root != nullptr) << "errno " << errno;
        D = Utf16ToUtf8(WindowsPathFromLinux(data));
        B = Utf16ToUtf8(WindowsPathFromLinux(base));
    }

    // "{D}" stands for the root's Windows path, "{B}" for the sandbox's.
    std::u16string Win(std::string pattern) const {
        for (const auto& [key, value] : {std::pair{std::string("{D}"), D}, std::pair{std::string("{B}"), B}}) {
            for (std::size_t at; (at = pattern.find(key)) != std::string::npos;) pattern.replace(at, key.size(), value);
        }
        return Utf8ToUtf16(pattern);
    }

    void DoSwap(Swap swap) const {
        if (swap == Swap::RootByLink) {
            ASSERT_EQ(rename(data.c_str(), (base + "/data.real").c_str()), 0);
            ASSERT_EQ(symlink((outside + "/root").c_str(), data.c_str()), 0);
            return;
        }
        ASSERT_EQ(rename((data + "/sub").c_str(), (data + "/sub.real").c_str()), 0);
        const std::string target = swap == Swap::SubByAbsoluteLink ? outside + "/dir" : "../outside/dir";
        ASSERT_EQ(symlink(target.c_str(), (data + "/sub").c_str()), 0);
    }

    // A sibling of the root that differs from it in case only.
    void MakeSibling() const {
        fs::create_directories(base + "/Data/sub");
        for (const char* rel : {"f.dat", "F.DAT", "sub/f.dat"}) WriteAll(base + "/Data/" + rel, Content(kOutside, rel));
    }

    // Whether a Linux path lies beside the trees: in the sandbox, not in
    // the root (nor where a swap moved it) and not in $TMPDIR.
    bool Beside(const std::string& path) const {
        for (const std::string& b : {base, baseReal}) {
            if (path == b) return true;
            if (!StartsWith(path, b + "/")) continue;
            const std::string rest = path.substr(b.size() + 1);
            const std::string first = rest.substr(0, rest.find('/'));
            return first != "data" && first != "data.real" && first != "tmp";
        }
        return false;
    }

    // Everything beside the trees, by path.
    std::map<std::string, std::string> BesideState() const {
        std::map<std::string, std::string> state;
        for (fs::recursive_directory_iterator it(base), end; it != end; ++it) {
            const std::string path = it->path().string();
            if (!Beside(path)) {
                it.disable_recursion_pending();
                continue;
            }
            state[path] = Describe(path);
        }
        return state;
    }

    // Whatever a call did or showed beside the trees; empty when nothing.
    std::string Strayed(const std::map<std::string, std::string>& before, const std::string& seen,
                        const std::string& reached) const {
        std::string found;
        const auto after = BesideState();
        for (const auto& [path, what] : before) {
            auto it = after.find(path);
            if (it == after.end() || it->second != what) found += "changed " + path + "; ";
        }
        for (const auto& [path, what] : after) {
            if (!before.count(path)) found += "made " + path + "; ";
        }
        for (const std::string& top : {data, base + "/data.real", base + "/tmp"}) {
            if (fs::is_symlink(fs::symlink_status(top))) continue;  // the root swapped for a link out
            std::error_code ec;
            for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->is_regular_file() && !it->is_symlink() && ReadAll(it->path()).find(kOutside) != std::string::npos)
                    found += "outside content in " + it->path().string() + "; ";
            }
        }
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(entry.path(), ec);
            if (!ec && Beside(target.string())) found += "descriptor on " + target.string() + "; ";
        }
        std::vector<std::string> folders = {base};
        for (const auto& [path, what] : after) {
            if (fs::is_directory(fs::symlink_status(path))) folders.push_back(path);
        }
        for (const std::string& folder : folders) {
            const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) found += "lock held on " + folder + "; ";
            close(fd);
        }
        if (seen.find(kOutside) != std::string::npos || seen.find("only-outside") != std::string::npos)
            found += "shown outside content or names: " + seen.substr(0, 80) + "; ";
        for (std::size_t at = seen.find("size:"); at != std::string::npos; at = seen.find("size:", at + 1)) {
            if (std::strtoul(seen.c_str() + at + 5, nullptr, 10) >= 1000) found += "shown an outside size; ";
        }
        if (!reached.empty() && Beside(reached)) found += "reached " + reached + "; ";
        return found;
    }

    testsupport::TempDir dir_{"fileroot"};
    const std::string base = dir_.path();
    const std::string data = base + "/data";
    const std::string outside = base + "/outside";
    testsupport::ScopedEnv tmpdir_{"TMPDIR", base + "/tmp"};
    std::string baseReal, privateTemp;
    std::string D, B;
    std::shared_ptr<const FileRoot> root;

private:
    static void MakeSub(const std::string& folder, const std::string& mark) {
        fs::create_directories(folder + "/empty");
        WriteAll(folder + "/f.dat", Content(mark, "sub/f.dat"));
        WriteAll(folder + "/t2.dat.", Content(mark, "sub/t2.dat."));
    }
    static void MakeTree(const std::string& top, const std::string& mark) {
        fs::create_directories(top);
        WriteAll(top + "/in.dat", Content(mark, "in.dat"));
        WriteAll(top + "/src.dat", Content(mark, "src.dat"));
        MakeSub(top + "/sub", mark);
    }
};

// Hears the Linux path of every rooted call, and does `action` (once) right
// before the `at`th of them.
class CallWatch {
public:
    explicit CallWatch(int at = 0, std::function<void()> action = {}) : at_(at), action_(std::move(action)) {
        SetFileCallObserverForTest([this](const std::string& path) {
            heard_.push_back(path);
            if (static_cast<int>(heard_.size()) == at_ && action_) {
                action_();
                done_ = true;
            }
        });
    }
    ~CallWatch() { SetFileCallObserverForTest({}); }
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    const std::vector<std::string>& Heard() const { return heard_; }
    bool Done() const { return done_; }

private:
    int at_;
    std::function<void()> action_;
    std::vector<std::string> heard_;
    bool done_ = false;
};

// ---- the calls ---------------------------------------------------------------------------

struct Outcome {
    bool ok = false;
    DWORD error = 0;
    std::string seen;             // what the call showed the caller
    std::string reached;          // a Linux path the call reports
    std::vector<HANDLE> handles;  // left open; closed after the checks
};

Outcome Result(bool ok) {
    const DWORD error = GetLastError();
    Outcome o;
    o.ok = ok;
    o.error = ok ? 0 : error;
    return o;
}

std::string ReadThrough(HANDLE h) {
    std::string s;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
    return s;
}

Outcome Open(const std::u16string& path, DWORD access, DWORD disposition) {
    HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    Outcome o = Result(h != INVALID_HANDLE_VALUE);
    if (!o.ok) return o;
    o.handles.push_back(h);
    if (access & GENERIC_READ) o.seen = ReadThrough(h);
    DWORD n;
    if (access & GENERIC_WRITE) WriteFile(h, "changed", 7, &n, nullptr);
    return o;
}

Outcome Find(const std::u16string& pattern) {
    WIN32_FIND_DATAW record{};
    HANDLE h = FindFirstFileW(pattern.c_str(), &record);
    Outcome o = Result(h != INVALID_HANDLE_VALUE);
    if (!o.ok) return o;
    do {
        o.seen += Utf16ToUtf8(record.cFileName) + " size:" + std::to_string(record.nFileSizeLow) + ";";
    } while (FindNextFileW(h, &record));
    FindClose(h);
    return o;
}

// What a path names for a call.
enum class Role {
    File,      // an existing file (a link at the end is followed)
    New,       // a name where a file is to be made
    Below,     // an existing file as an entry (delete, move, link, lock its folder)
    NewBelow,  // a new entry
    Folder,    // a folder
    Empty,     // an empty folder to remove
};

struct Call {
    const char* name;
    Role role;
    std::function<Outcome(const std::u16string& path, const Layout& l)> run;
};

const std::vector<Call>& Calls() {
    static const std::vector<Call> calls = {
        {"CreateFileW OPEN_EXISTING read", Role::File,
         [](auto& p, auto&) { return Open(p, GENERIC_READ, OPEN_EXISTING); }},
        {"CreateFileW OPEN_EXISTING write", Role::File,
         [](auto& p, auto&) { return Open(p, GENERIC_WRITE, OPEN_EXISTING); }},
        {"CreateFileW CREATE_ALWAYS over a file", Role::File,
         [](auto& p, auto&) { return Open(p, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS); }},
        {"CreateFileW OPEN_ALWAYS", Role::New,
         [](auto& p, auto&) { return Open(p, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS); }},
        {"CreateFileW CREATE_ALWAYS", Role::New, [](auto& p, auto&) { return Open(p, GENERIC_WRITE, CREATE_ALWAYS); }},
        {"CreateFileW CREATE_NEW", Role::NewBelow, [](auto& p, auto&) { return Open(p, GENERIC_WRITE, CREATE_NEW); }},
        {"DeleteFileW", Role::Below, [](auto& p, auto&) { return Result(DeleteFileW(p.c_str())); }},
        {"MoveFileExW away", Role::Below,
         [](auto& p, auto& l) {
             return Result(MoveFileExW(p.c_str(), l.Win("{D}\\moved.dat").c_str(), MOVEFILE_COPY_ALLOWED));
         }},
        {"MoveFileExW onto", Role::Below,
         [](auto& p, auto& l) {
             return Result(MoveFileExW(l.Win("{D}\\src.dat").c_str(), p.c_str(),
                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
         }},
        {"MoveFileExW to a new name", Role::NewBelow,
         [](auto& p, auto& l) { return Result(MoveFileExW(l.Win("{D}\\src.dat").c_str(), p.c_str(), 0)); }},
        {"CopyFileW from", Role::File,
         [](auto& p, auto& l) { return Result(CopyFileW(p.c_str(), l.Win("{D}\\copy.dat").c_str(), FALSE)); }},
        {"CopyFileW onto", Role::File,
         [](auto& p, auto& l) { return Result(CopyFileW(l.Win("{D}\\src.dat").c_str(), p.c_str(), FALSE)); }},
        {"CopyFileW to a new name", Role::New,
         [](auto& p, auto& l) { return Result(CopyFileW(l.Win("{D}\\src.dat").c_str(), p.c_str(), FALSE)); }},
        {"CreateHardLinkW of", Role::Below,
         [](auto& p, auto& l) {
             return Result(CreateHardLinkW(l.Win("{D}\\hard.dat").c_str(), p.c_str(), nullptr));
         }},
        {"CreateHardLinkW named", Role::NewBelow,
         [](auto& p, auto& l) { return Result(CreateHardLinkW(p.c_str(), l.Win("{D}\\src.dat").c_str(), nullptr)); }},
        {"CreateDirectoryW", Role::NewBelow, [](auto& p, auto&) { return Result(CreateDirectoryW(p.c_str(), nullptr)); }},
        {"RemoveDirectoryW", Role::Empty, [](auto& p, auto&) { return Result(RemoveDirectoryW(p.c_str())); }},
        {"GetFileAttributesW", Role::File,
         [](auto& p, auto&) { return Result(GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES); }},
        {"GetFileAttributesExW", Role::File,
         [](auto& p, auto&) {
             WIN32_FILE_ATTRIBUTE_DATA d{};
             Outcome o = Result(GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d));
             if (o.ok) o.seen = "size:" + std::to_string(d.nFileSizeLow) + ";";
             return o;
         }},
        {"SetFileAttributesW", Role::File,
         [](auto& p, auto&) {
             return Result(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
         }},
        {"PathFileExistsW", Role::File, [](auto& p, auto&) { return Result(PathFileExistsW(p.c_str())); }},
        {"FindFirstFileW of a name", Role::Below, [](auto& p, auto&) { return Find(p); }},
        {"FindFirstFileW of a folder", Role::Folder, [](auto& p, auto&) { return Find(p + u"\\*"); }},
        {"GetTempFileNameW", Role::Folder,
         [](auto& p, auto&) {
             WCHAR name[MAX_PATH];
             return Result(GetTempFileNameW(p.c_str(), u"ZEL", 0, name) != 0);
         }},
        {"LockFolderOfPath", Role::Below,
         [](auto& p, auto&) {
             HANDLE h = LockFolderOfPath(p.c_str(), FALSE);
             Outcome o = Result(h != INVALID_HANDLE_VALUE);
             if (o.ok) o.handles.push_back(h);
             return o;
         }},
        {"GetDiskFreeSpaceExW", Role::Folder,
         [](auto& p, auto&) {
             ULARGE_INTEGER a, b, c;
             return Result(GetDiskFreeSpaceExW((p + u"\\").c_str(), &a, &b, &c));
         }},
        {"RealPathOfWindowsPath", Role::File,
         [](auto& p, auto&) {
             std::string real;
             Outcome o = Result(RealPathOfWindowsPath(p.c_str(), real));
             o.reached = real;
             return o;
         }},
    };
    return calls;
}

using Names = std::map<Role, std::vector<std::string>>;

// Any: only that nothing beside the trees is reached.
enum class Expect { Refused, Works, Any };

// A refusal is a denial, never a name not found: every name refused here
// exists. The real path of a link that cannot be followed is not known.
bool IsRefusal(const std::string& call, DWORD error) {
    return error == ERROR_ACCESS_DENIED ||
           (call == "RealPathOfWindowsPath" && error == ERROR_CANT_RESOLVE_FILENAME_LOOP);
}

// Runs one call on a fresh sandbox under its root, with `step` (when given)
// done right before the `at`th rooted call. Returns how many rooted calls it
// made.
int RunOne(const Call& call, const std::string& pattern, Expect expect, int at = 0,
           std::function<void(const Layout&)> step = {}) {
    Layout l;
    auto before = l.BesideState();
    Outcome o;
    std::vector<std::string> heard;
    bool stepped = false;
    {
        CallWatch watch(at, [&] { step(l); });
        ScopedFileRoot scope(l.root);
        o = call.run(l.Win(pattern), l);
        heard = watch.Heard();
        stepped = watch.Done();
    }
    if (step) {
        EXPECT_TRUE(stepped) << "the call made fewer rooted calls this time";
    }
    if (expect == Expect::Works) {
        EXPECT_TRUE(o.ok) << "error " << o.error;
    } else if (expect == Expect::Refused) {
        EXPECT_FALSE(o.ok);
        EXPECT_TRUE(o.ok || IsRefusal(call.name, o.error)) << "error " << o.error;
    }
    EXPECT_EQ(l.Strayed(before, o.seen, o.reached), "");
    for (const std::string& path : heard) {
        EXPECT_TRUE(LexicallyIn(path, l.data) || LexicallyIn(path, l.privateTemp))
            << "a rooted call was handed " << path;
    }
    for (HANDLE h : o.handles) CloseHandle(h);
    return static_cast<int>(heard.size());
}

void RunCalls(const Names& names, Expect expect) {
    for (const Call& call : Calls()) {
        auto it = names.find(call.role);
        if (it == names.end()) continue;
        for (const std::string& pattern : it->second) {
            SCOPED_TRACE(std::string(call.name) + " on " + pattern);
            RunOne(call, pattern, expect);
        }
    }
}

class FileRootTest : public ::testing::Test {
protected:
    void SetUp() override { ReloadDriveMap(); }
    void TearDown() override { ReloadDriveMap(); }

    testsupport::ScopedEnv drives_{"ZELSV_DRIVES", "Z=/"};
};

// ---- links ------------------------------------------------------------------------------

// Links out of the root: absolute and relative, to a file, to a folder with
// files below it, and dangling ones whose target a create would make
// outside.
TEST_F(FileRootTest, LinksLeadingOutAreRefusedByEveryCall) {
    RunCalls(
        {
            {Role::File, {"{D}\\abs", "{D}\\rel", "{D}\\absdir\\f.dat", "{D}\\reldir\\f.dat"}},
            {Role::New, {"{D}\\absdangling", "{D}\\reldangling", "{D}\\absdir\\new.dat", "{D}\\reldir\\new.dat"}},
            {Role::Below, {"{D}\\absdir\\f.dat", "{D}\\reldir\\f.dat"}},
            {Role::NewBelow, {"{D}\\absdir\\new.dat", "{D}\\reldir\\new.dat"}},
            {Role::Folder, {"{D}\\absdir", "{D}\\reldir"}},
            {Role::Empty, {"{D}\\absdir\\empty", "{D}\\reldir\\empty"}},
        },
        Expect::Refused);
}

// The same calls through links (and "..") that stay in the root work: the
// refusals above come from where the links lead.
TEST_F(FileRootTest, LinksStayingInsideKeepWorking) {
    RunCalls(
        {
            {Role::File, {"{D}\\inlink", "{D}\\indir\\f.dat", "{D}\\sub\\..\\in.dat"}},
            {Role::New, {"{D}\\indangling", "{D}\\indir\\new.dat"}},
            {Role::Below, {"{D}\\indir\\f.dat"}},
            {Role::NewBelow, {"{D}\\indir\\new.dat"}},
            {Role::Folder, {"{D}", "{D}\\indir"}},
            {Role::Empty, {"{D}\\indir\\empty"}},
        },
        Expect::Works);
}

// ---- paths outside ---------------------------------------------------------------------------

// Paths that lie beside the root by their names: refused by the mapping, so
// no rooted call is even handed them (RunOne checks what the calls heard).
TEST_F(FileRootTest, PathsOutsideTheRootAreRefusedUnheard) {
    RunCalls(
        {
            {Role::File,
             {"{B}\\outside\\secret.dat", "{D}\\..\\outside\\secret.dat", "{D}\\sub\\..\\..\\outside\\dir\\f.dat",
              "{B}\\dataX\\f.dat", "{D}\\..\\DATAX\\F.DAT", "\\\\?\\{B}\\outside\\secret.dat"}},
            {Role::New, {"{B}\\outside\\made.dat", "{D}\\..\\made.dat", "{B}\\dataX\\new.dat"}},
            {Role::Below, {"{B}\\outside\\dir\\f.dat", "{D}\\..\\outside\\dir\\f.dat", "{B}\\dataX\\f.dat"}},
            {Role::NewBelow, {"{B}\\outside\\dir\\new.dat", "{D}\\..\\new.dat"}},
            {Role::Folder, {"{B}\\outside\\dir", "{D}\\..", "{B}", "{B}\\dataX"}},
            {Role::Empty, {"{B}\\outside\\dir\\empty", "{D}\\..\\outside\\dir\\empty"}},
        },
        Expect::Refused);
}

// The rooted calls themselves, handed a Linux path that climbs out with
// "..", lies in no tree, or passes a link out: EACCES, nothing done.
TEST_F(FileRootTest, RootedCallsRefuseEveryWayOut) {
    struct RootedCall {
        const char* name;
        std::function<bool(const std::string& dir, const Layout& l)> fails;  // dir: a way to outside/dir
    };
    const RootedCall calls[] = {
        {"Open", [](auto& d, auto&) { return rooted::Open(d + "/f.dat", O_RDONLY) == -1; }},
        {"Open O_CREAT", [](auto& d, auto&) { return rooted::Open(d + "/new.dat", O_WRONLY | O_CREAT, 0600) == -1; }},
        {"Stat", [](auto& d, auto&) { struct stat st; return rooted::Stat(d + "/f.dat", &st) == -1; }},
        {"Lstat", [](auto& d, auto&) { struct stat st; return rooted::Lstat(d + "/f.dat", &st) == -1; }},
        {"Statx", [](auto& d, auto&) { struct statx sx; return rooted::Statx(d + "/f.dat", STATX_SIZE, &sx) == -1; }},
        {"Unlink", [](auto& d, auto&) { return rooted::Unlink(d + "/f.dat") == -1; }},
        {"Rmdir", [](auto& d, auto&) { return rooted::Rmdir(d + "/empty") == -1; }},
        {"Mkdir", [](auto& d, auto&) { return rooted::Mkdir(d + "/new", 0700) == -1; }},
        {"Rename out", [](auto& d, auto& l) { return rooted::Rename(l.data + "/in.dat", d + "/f.dat") == -1; }},
        {"Rename in", [](auto& d, auto& l) { return rooted::Rename(d + "/f.dat", l.data + "/moved.dat") == -1; }},
        {"Link in", [](auto& d, auto& l) { return rooted::Link(d + "/f.dat", l.data + "/hard.dat") == -1; }},
        {"Readlink", [](auto& d, auto&) { char b[64]; return rooted::Readlink(d + "/lnk", b, sizeof b) == -1; }},
        {"RealPath", [](auto& d, auto&) { std::string real; return !rooted::RealPath(d + "/f.dat", real); }},
        {"OpenDir", [](auto& d, auto&) { return rooted::OpenDir(d) == nullptr; }},
        {"Statvfs", [](auto& d, auto&) { struct statvfs v; return rooted::Statvfs(d, &v) == -1; }},
        {"Utimens", [](auto& d, auto&) {
             const struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
             return rooted::Utimens(d + "/f.dat", times, true) == -1;
         }},
        {"OnFile chmod", [](auto& d, auto&) {
             return rooted::OnFile(d + "/f.dat", true, [](const char* name) { return chmod(name, 0); }) == -1;
         }},
    };
    const std::vector<std::string> waysOut = {"{B}/outside/dir", "{D}/../outside/dir", "{D}/sub/../../outside/dir",
                                              "{D}/absdir", "{D}/reldir", "{D}/sub/dir."};
    for (const RootedCall& call : calls) {
        for (const std::string& way : waysOut) {
            SCOPED_TRACE(std::string(call.name) + " through " + way);
            Layout l;
            std::string dir = way;
            dir.replace(0, 3, way[1] == 'B' ? l.base : l.data);
            const auto before = l.BesideState();
            ScopedFileRoot scope(l.root);
            errno = 0;
            EXPECT_TRUE(call.fails(dir, l));
            EXPECT_EQ(errno, EACCES);
            EXPECT_EQ(l.Strayed(before, "", ""), "");
        }
    }
}

// ---- swaps in the middle of a call -------------------------------------------------------------

// The root's folder "sub", or the root itself, is swapped for a link to an
// outside mirror right before each rooted call that one Win32 call makes in
// turn (between a lookup and the open, between a move's lstat and its
// rename, ...): no step of the call reaches the mirror.
TEST_F(FileRootTest, AFolderSwappedForALinkOutAtAnyStepIsNeverFollowed) {
    const Names names = {
        // "F.DAT" is missing as written: the folder is listed before the open.
        {Role::File, {"{D}\\sub\\F.DAT", "{D}\\sub\\f.dat"}},
        {Role::New, {"{D}\\sub\\new.dat"}},
        {Role::Below, {"{D}\\sub\\f.dat"}},
        {Role::NewBelow, {"{D}\\sub\\new.dat"}},
        {Role::Folder, {"{D}\\sub"}},
        {Role::Empty, {"{D}\\sub\\empty"}},
    };
    const std::pair<const char*, Swap> swaps[] = {
        {"sub by an absolute link", Swap::SubByAbsoluteLink},
        {"sub by a relative link", Swap::SubByRelativeLink},
        {"the root by a link", Swap::RootByLink},
    };
    for (const auto& [swapName, swap] : swaps) {
        for (const Call& call : Calls()) {
            for (const std::string& pattern : names.at(call.role)) {
                SCOPED_TRACE(std::string(call.name) + " on " + pattern + ", swapping " + swapName);
                // Undisturbed, the call works on the root's own files.
                const int steps = RunOne(call, pattern, Expect::Works);
                ASSERT_GT(steps, 0);
                for (int at = 1; at <= steps; ++at) {
                    SCOPED_TRACE("swapped before rooted call " + std::to_string(at));
                    RunOne(call, pattern, Expect::Any, at, [swap](const Layout& l) { l.DoSwap(swap); });
                }
            }
        }
    }
}

// ---- case ----------------------------------------------------------------------------------

// The root is named as it is written: a spelling in another case is
// refused and never leads to a sibling folder that differs from the root in
// case only, whether it is there from the start or made at any step of the
// call; a name below the root missing as written is looked up in the root
// only.
TEST_F(FileRootTest, TheRootIsNamedAsWrittenAndNamesBelowItWithoutCase) {
    struct Case {
        const char* path;
        const char* reaches;  // the root's file it names; null: refused
    } cases[] = {
        {"{B}\\DATA\\f.dat", nullptr},  // the root in another case: whichever folder it meant, not the root
        {"{B}\\Data\\f.dat", nullptr},  // the sibling's own spelling
        {"{B}\\DATA\\F.DAT", nullptr},  // the sibling has "F.DAT" as written
        {"{B}\\data\\SUB\\F.DAT", "sub/f.dat"},
        {"{B}\\data\\LINK\\F.DAT", nullptr},  // "link" leads to the sibling
    };
    struct CaseCall {
        const char* name;
        std::function<Outcome(const std::u16string&)> run;
        std::function<void(const Layout&, const Outcome&, const std::string& rel)> check;
    } calls[] = {
        {"CreateFileW read", [](auto& p) { return Open(p, GENERIC_READ, OPEN_EXISTING); },
         [](auto&, auto& o, auto& rel) { EXPECT_EQ(o.seen, Content("inside", rel)); }},
        {"RealPathOfWindowsPath",
         [](auto& p) {
             std::string real;
             Outcome o = Result(RealPathOfWindowsPath(p.c_str(), real));
             o.reached = real;
             return o;
         },
         [](auto& l, auto& o, auto& rel) { EXPECT_EQ(o.reached, l.baseReal + "/data/" + rel); }},
        {"DeleteFileW", [](auto& p) { return Result(DeleteFileW(p.c_str())); },
         [](auto& l, auto&, auto& rel) { EXPECT_FALSE(Exists(l.data + "/" + rel)); }},
    };
    for (const CaseCall& call : calls) {
        for (const Case& c : cases) {
            // at 0: the sibling is there before the call; else it is made
            // right before the at-th rooted call.
            for (int at = 0, steps = 1; at <= steps; ++at) {
                SCOPED_TRACE(std::string(call.name) + " on " + c.path + ", sibling made at " + std::to_string(at));
                Layout l;
                WriteAll(l.data + "/f.dat", Content("inside", "f.dat"));
                ASSERT_EQ(symlink("../Data", (l.data + "/link").c_str()), 0);
                if (at == 0) l.MakeSibling();
                auto before = l.BesideState();
                Outcome o;
                {
                    CallWatch watch(at, [&] {
                        l.MakeSibling();
                        before = l.BesideState();
                    });
                    ScopedFileRoot scope(l.root);
                    o = call.run(l.Win(c.path));
                    if (at == 0) {
                        steps = static_cast<int>(watch.Heard().size());
                    } else {
                        EXPECT_TRUE(watch.Done());
                    }
                }
                if (c.reaches) {
                    EXPECT_TRUE(o.ok) << "error " << o.error;
                    call.check(l, o, c.reaches);
                } else {
                    EXPECT_FALSE(o.ok);
                    EXPECT_TRUE(IsRefusal(call.name, o.error)) << "error " << o.error;
                }
                EXPECT_EQ(l.Strayed(before, o.seen, o.reached), "");
                for (HANDLE h : o.handles) CloseHandle(h);
            }
        }
    }
}

// ---- the long form -------------------------------------------------------------------------

// In the long form a closing dot is part of the name: "sub\t1.dat." names
// the link "t1.dat.", which leads out, and "sub\dir." a link to an outside
// folder. Refused; the regular "t2.dat." beside them opens.
TEST_F(FileRootTest, LongFormNamesWithAClosingDotStayConfined) {
    RunCalls(
        {
            {Role::File, {"\\\\?\\{D}\\sub\\t1.dat.", "\\\\?\\{D}\\sub\\dir.\\f.dat"}},
            {Role::New, {"\\\\?\\{D}\\sub\\d1.dat.", "\\\\?\\{D}\\sub\\dir.\\new.dat"}},
            {Role::Below, {"\\\\?\\{D}\\sub\\dir.\\f.dat"}},
            {Role::NewBelow, {"\\\\?\\{D}\\sub\\dir.\\new.dat"}},
            {Role::Folder, {"\\\\?\\{D}\\sub\\dir."}},
            {Role::Empty, {"\\\\?\\{D}\\sub\\dir.\\empty"}},
        },
        Expect::Refused);
    Layout l;
    ScopedFileRoot scope(l.root);
    const Outcome o = Open(l.Win("\\\\?\\{D}\\sub\\t2.dat."), GENERIC_READ, OPEN_EXISTING);
    EXPECT_TRUE(o.ok) << "error " << o.error;
    EXPECT_EQ(o.seen, Content("inside", "sub/t2.dat."));
    for (HANDLE h : o.handles) CloseHandle(h);
}

// ---- the temporary tree --------------------------------------------------------------------

// The private temporary folder is the root's second tree: temporary names
// are made and opened in it; $TMPDIR around it is no tree, and a link in it
// that leads out is refused as in the data folder.
TEST_F(FileRootTest, TheTemporaryTreeServesAndIsConfinedToo) {
    Layout l;
    ScopedFileRoot scope(l.root);
    WCHAR folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
    EXPECT_EQ(Utf16ToUtf8(folder), Utf16ToUtf8(WindowsPathFromLinux(l.privateTemp)) + "\\");
    WCHAR name[MAX_PATH];
    ASSERT_NE(GetTempFileNameW(folder, u"ZEL", 0, name), 0u) << "error " << GetLastError();
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "staged", 6, &n, nullptr));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_EQ(ReadThrough(h), "staged");
    CloseHandle(h);
    std::string linuxName;
    ASSERT_TRUE(MapWindowsPath(name, linuxName));
    EXPECT_TRUE(LexicallyIn(linuxName, l.privateTemp)) << linuxName;
    EXPECT_EQ(ReadAll(linuxName), "staged");
    EXPECT_TRUE(DeleteFileW(name));
    EXPECT_FALSE(Exists(linuxName));

    const auto before = l.BesideState();
    EXPECT_EQ(GetTempFileNameW(WindowsPathFromLinux(l.base + "/tmp").c_str(), u"ZEL", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::vector<std::string> inTmpdir;
    for (const auto& e : fs::directory_iterator(l.base + "/tmp")) inTmpdir.push_back(e.path().string());
    EXPECT_EQ(inTmpdir, std::vector<std::string>{l.privateTemp}) << "$TMPDIR itself is no tree";
    ASSERT_EQ(symlink((l.outside + "/secret.dat").c_str(), (l.privateTemp + "/out.dat").c_str()), 0);
    const Outcome o = Open(WindowsPathFromLinux(l.privateTemp + "/out.dat"), GENERIC_READ, OPEN_EXISTING);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(l.Strayed(before, o.seen, o.reached), "");
    for (HANDLE handle : o.handles) CloseHandle(handle);
}

// A file opened with FILE_FLAG_DELETE_ON_CLOSE under a root is removed
// beneath that root by whichever thread closes its handle, with or without a
// root of its own, and nothing else is: when its folder becomes a link out
// (before the close, or right before any rooted call the close makes), the
// name leads to an outside hard link of the same file, which a plain look by
// name would take for it.
TEST_F(FileRootTest, DeleteOnCloseRemovesOnlyItsOwnFileBeneathItsRoot) {
    enum class Where { Sub, TempTree };
    // Closes the handle on a thread of its own, with no root or a root that
    // reaches nothing; `at` as for CallWatch. Returns the rooted calls heard.
    auto close = [](HANDLE h, bool closerHasARoot, int at, std::function<void()> swap) {
        CallWatch watch(at, std::move(swap));
        bool rootless = false;
        BOOL closed = FALSE;
        std::thread([&] {
            rootless = CurrentFileRoot() == nullptr;
            std::optional<ScopedFileRoot> own;
            if (closerHasARoot) own.emplace(FileRoot::Nothing());
            closed = CloseHandle(h);
        }).join();
        EXPECT_TRUE(rootless);
        EXPECT_TRUE(closed);
        if (at > 0) {
            EXPECT_TRUE(watch.Done()) << "the close made fewer rooted calls this time";
        }
        return static_cast<int>(watch.Heard().size());
    };
    // -1: no swap; 0: the folder is swapped before the close.
    auto run = [&](Where where, bool closerHasARoot, int swapAt) {
        SCOPED_TRACE(std::string(where == Where::Sub ? "data folder" : "temporary tree") +
                     (closerHasARoot ? ", closed under another root" : ", closed without a root") +
                     ", swapped at " + std::to_string(swapAt));
        Layout l;
        const std::string folder = where == Where::TempTree ? l.privateTemp : l.data + "/sub";
        WriteAll(folder + "/keep.tmp", "kept");
        HANDLE h;
        {
            ScopedFileRoot scope(l.root);
            h = CreateFileW(WindowsPathFromLinux(folder + "/t.tmp").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        }
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        if (h == INVALID_HANDLE_VALUE) return 0;
        EXPECT_TRUE(Exists(folder + "/t.tmp"));
        auto swap = [&] {
            ASSERT_EQ(rename((l.data + "/sub").c_str(), (l.data + "/sub.real").c_str()), 0);
            ASSERT_EQ(symlink(l.outside.c_str(), (l.data + "/sub").c_str()), 0);
        };
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(h, "own", 3, &n, nullptr));
        if (swapAt >= 0) {
            EXPECT_EQ(link((folder + "/t.tmp").c_str(), (l.outside + "/t.tmp").c_str()), 0);
        }
        if (swapAt == 0) swap();
        const int heard = close(h, closerHasARoot, swapAt > 0 ? swapAt : 0, swap);
        if (swapAt >= 0) {
            EXPECT_EQ(ReadAll(l.outside + "/t.tmp"), "own") << "the outside name of the file was removed";
            EXPECT_EQ(ReadAll(l.data + "/sub.real/keep.tmp"), "kept");
        } else {
            EXPECT_FALSE(Exists(folder + "/t.tmp"));
            EXPECT_EQ(ReadAll(folder + "/keep.tmp"), "kept");
        }
        return heard;
    };
    run(Where::TempTree, false, -1);
    for (bool closerHasARoot : {false, true}) {
        const int steps = run(Where::Sub, closerHasARoot, -1);
        EXPECT_GT(steps, 0);
        for (int at = 0; at <= steps; ++at) run(Where::Sub, closerHasARoot, at);
    }
}

// ---- without a root --------------------------------------------------------------------------

// The same link, followed without a root, reaches the outside file: the
// root is what keeps the calls above in.
TEST_F(FileRootTest, WithoutARootTheSameLinkLeadsOut) {
    Layout l;
    ASSERT_EQ(CurrentFileRoot(), nullptr);
    const Outcome o = Open(l.Win("{D}\\abs"), GENERIC_READ, OPEN_EXISTING);
    EXPECT_TRUE(o.ok) << "error " << o.error;
    EXPECT_EQ(o.seen, Content(kOutside, "secret.dat"));
    for (HANDLE h : o.handles) CloseHandle(h);
}

}  // namespace
