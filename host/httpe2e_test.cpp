// The shipped pages end to end: the real page component "ZelSv2.Auto" (a
// copy of build/bin/ZelSv2.so in the test's own folder, registered by the
// program into a registry of the test's own) serves files of a data folder
// over HTTP and stores what clients upload.
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/http_testsupport.h"
#include "host/pagehost.h"
#include "host/program_testsupport.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "server/upload.h"
#include "tests/support/tempdir.h"
#include "util/crypt/streamcipher.h"

using namespace httptest;
using testsupport::Exists;
using testsupport::ReadAll;

namespace {

std::string Library() { return hosttest::BinDir() + "/ZelSv2.so"; }

constexpr const char* kUploadUser = "alice";
constexpr const char* kUploadPassword = "pa55 word";

// ---- what a client sends as an upload -------------------------------------------------

struct Upload {
    std::u16string fileName;
    std::u16string user;
    std::u16string password;
    std::string data;
    UINT attr = 0;  // 1: the server stores a zlib stream of the data
};

void AppendString(std::string& block, const std::u16string& text) {
    for (char16_t c : text) {
        block += static_cast<char>(c & 0xFF);
        block += static_cast<char>(c >> 8);
    }
    block.append(2, '\0');
}

// The body as a client builds it: the 304-byte header, the information
// block enciphered with the clients' header key, then the data.
std::string UploadBody(const Upload& u) {
    static_assert(std::endian::native == std::endian::little, "the header is copied as it lies in memory");
    FILEINFO_HD header{};
    std::string block;
    const std::u16string* strings[4] = {&u.fileName, nullptr, &u.user, &u.password};
    for (int i = 0; i < 4; ++i) {
        if (!strings[i]) continue;  // no reference path
        header.lpInfo[i].nExist = 1;
        header.lpInfo[i].nOffset = static_cast<INT>(block.size());
        AppendString(block, *strings[i]);
    }
    std::uint32_t sum = 0;
    for (char c : block) sum += static_cast<unsigned char>(c);
    static const char kHeaderKey[] = "Dwoq8r1547";
    EXPECT_TRUE(EncipherBytes(block.data(), static_cast<DWORD>(block.size()), kHeaderKey, 10));
    header.nSize = 304;
    header.nMagic = 0x024B19BF;
    header.nVer = 1;
    header.nInfoLen = static_cast<INT>(block.size());
    header.nDataLen = static_cast<INT>(u.data.size());
    header.nAttr = u.attr;
    header.nSum = static_cast<INT>(sum);
    std::string body(reinterpret_cast<const char*>(&header), sizeof header);
    return body + block + u.data;
}

std::string Inflate(const std::string& stream, std::size_t expected) {
    std::string out(expected + 16, '\0');
    uLongf length = static_cast<uLongf>(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(stream.data()),
                   static_cast<uLong>(stream.size())) != Z_OK)
        return "<not a zlib stream>";
    out.resize(length);
    return out;
}

std::string Pattern(int size, int seed) {
    std::string s;
    for (int i = 0; i < size; ++i) s += static_cast<char>((i * 7 + seed) % 251);
    return s;
}

// ---- the fixture ------------------------------------------------------------------------

class ShippedPagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::filesystem::exists(Library())) return;
        dir_ = new testsupport::TempDir("httpe2e");
        ASSERT_TRUE(dir_->ok());
        // The library keeps its settings file and daily log beside itself:
        // a copy of its own keeps them out of the build's bin folder.
        std::filesystem::create_directories(LibraryDir());
        std::filesystem::copy_file(Library(), LibraryDir() + "/ZelSv2.so");
        // Its log lines go out at once from debug level 3 on.
        std::string ini = "\xFF\xFE";
        for (char c : std::string("[SvApp]\r\nDebugLevel=3\r\n")) ini += std::string{c, '\0'};
        testsupport::WriteAll(LibraryDir() + "/ZelSv2.ini", ini);
        hosttest::ProgramResult r = hosttest::RunZelsv({"register", LibraryDir() + "/ZelSv2.so"}, dir_->path(),
                                                       {{"ZELSV_REGISTRY", Registry()}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        setenv("ZELSV_REGISTRY", Registry().c_str(), 1);

        std::filesystem::create_directories(Data() + "/maps");
        testsupport::WriteAll(Data() + "/maps/small.dat", Content());
        testsupport::WriteAll(dir_->path() + "/outside.dat", "not to be served");
        setenv("ZELSV_UPLOAD_USER", kUploadUser, 1);
        setenv("ZELSV_UPLOAD_PASS", kUploadPassword, 1);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (!dir_) GTEST_SKIP() << Library() << " is not built";
        Serve(SessionStore::kDefaultTimeout);
    }
    void TearDown() override {
        if (server_) server_->Stop();
        host_.reset();  // its sessions end and are counted here
    }

    // A host whose sessions last `sessionTimeout`, and its server, in
    // place of the old ones.
    void Serve(std::chrono::steady_clock::duration sessionTimeout, HttpServerOptions serverOptions = {}) {
        if (server_) server_->Stop();
        server_.reset();
        host_.reset();
        PageHostOptions options;
        options.pagesDir = hosttest::BinDir() + "/pages";
        options.dataDir = Data();  // as `zelsv serve` runs its pages
        options.sessionTimeout = sessionTimeout;
        options.sessionEnded = [this](const std::string& id) {
            std::lock_guard lock(endedMu_);
            ended_.push_back(id);
            endedCame_.notify_all();
        };
        ended_.clear();
        host_ = std::make_unique<PageHost>(options);
        serverOptions.orderKey = SessionKey;
        server_ = std::make_unique<HttpServer>([this](HttpExchange& ex) { host_->Handle(ex); }, serverOptions);
        std::string error;
        ASSERT_TRUE(server_->Listen("127.0.0.1", 0, error)) << error;
        server_->Start();
        host_->EndSessionsOn(*server_);
    }
    // Waits until a session has ended and its values are released (the
    // bound only ends a hung test).
    bool AwaitSessionEnd() {
        std::unique_lock lock(endedMu_);
        return endedCame_.wait_for(lock, std::chrono::seconds(60), [this] { return !ended_.empty(); });
    }

    static std::string LibraryDir() { return dir_->path() + "/lib"; }
    static std::string Registry() { return dir_->path() + "/registry"; }
    static std::string Data() { return dir_->path() + "/data"; }
    static std::string Content() { return Pattern(3000, 0); }

    // Every daily log the library wrote beside its copy.
    static std::string Logs() {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(LibraryDir()))
            if (entry.path().extension() == ".log") all += ReadAll(entry.path().string());
        return all;
    }

    std::optional<Reply> Send(const std::string& request) {
        Client client(server_->Port(), 30);
        client.Send(request);
        return client.Read();
    }
    std::optional<Reply> Fetch(const std::string& target) { return Send(Get(target)); }
    std::string UploadStatus(const std::string& folder, const Upload& u) {
        std::optional<Reply> r = Send(Post("/upload?folder=" + folder, UploadBody(u)));
        return r ? r->status : "<no answer>";
    }

    static testsupport::TempDir* dir_;
    std::unique_ptr<PageHost> host_;
    std::unique_ptr<HttpServer> server_;
    std::mutex endedMu_;
    std::condition_variable endedCame_;
    std::vector<std::string> ended_;  // SessionIDs of the sessions that ended
};

testsupport::TempDir* ShippedPagesTest::dir_ = nullptr;

TEST_F(ShippedPagesTest, DownloadPageSendsTheFileThroughTheComponent) {
    const std::string content = Content();
    struct Case {
        const char* target;
        std::string body;
    } cases[] = {
        {"/download?path=maps/small.dat", content},
        {"/download?path=maps%5Csmall.dat&mode=0", content},
        {"/download?path=maps/small$10$20.dat", content.substr(16, 32)},
    };
    for (const Case& c : cases) {
        std::optional<Reply> r = Fetch(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, "200 OK") << c.target;
        EXPECT_TRUE(r->complete) << c.target;
        EXPECT_EQ(r->body, c.body) << c.target;
        ASSERT_NE(r->Header("Content-Length"), nullptr) << c.target;
        EXPECT_EQ(*r->Header("Content-Length"), std::to_string(c.body.size())) << c.target;
    }
}

// The data folder is each host's own: two hosts of one process, each with
// a folder of its own, serve the file of their folder under the same name,
// and take the other's folder for outside (a folder that reached the pages
// through the process's environment would be one for both).
TEST_F(ShippedPagesTest, TwoHostsInOneProcessServeTheirOwnDataFolders) {
    const std::string other = dir_->path() + "/other-data";
    std::filesystem::create_directories(other + "/maps");
    const std::string otherContent = Pattern(2000, 7);
    testsupport::WriteAll(other + "/maps/small.dat", otherContent);

    PageHostOptions options;
    options.pagesDir = hosttest::BinDir() + "/pages";
    options.dataDir = other;
    PageHost otherHost(options);
    HttpServerOptions serverOptions;
    serverOptions.orderKey = SessionKey;
    HttpServer otherServer([&otherHost](HttpExchange& ex) { otherHost.Handle(ex); }, serverOptions);
    std::string error;
    ASSERT_TRUE(otherServer.Listen("127.0.0.1", 0, error)) << error;
    otherServer.Start();
    otherHost.EndSessionsOn(otherServer);
    const auto fetchOther = [&](const std::string& target) {
        Client client(otherServer.Port(), 30);
        client.Send(Get(target));
        return client.Read();
    };

    // In turns, so that neither host's first page settles the folder.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::optional<Reply> mine = Fetch("/download?path=maps/small.dat");
        const std::optional<Reply> theirs = fetchOther("/download?path=maps/small.dat");
        ASSERT_TRUE(mine);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(mine->status, "200 OK");
        EXPECT_EQ(mine->body, Content());
        EXPECT_EQ(theirs->status, "200 OK");
        EXPECT_EQ(theirs->body, otherContent);
    }

    // Each folder named whole, in the form the components take.
    const auto target = [](const std::string& folder) {
        std::string path = Utf16ToUtf8(WindowsPathFromLinux(folder)) + "\\maps\\small.dat";
        std::string encoded;
        for (char c : path) encoded += c == '\\' ? std::string("%5C") : std::string(1, c);
        return "/download?path=" + encoded;
    };
    const std::optional<Reply> mineAsked = Fetch(target(Data()));
    const std::optional<Reply> theirsAsked = fetchOther(target(Data()));
    const std::optional<Reply> otherAsked = Fetch(target(other));
    ASSERT_TRUE(mineAsked && theirsAsked && otherAsked);
    EXPECT_EQ(mineAsked->status, "200 OK");
    EXPECT_EQ(mineAsked->body, Content());
    EXPECT_EQ(theirsAsked->status, "403 Forbidden");
    EXPECT_EQ(otherAsked->status, "403 Forbidden");
    otherServer.Stop();
}

TEST_F(ShippedPagesTest, PathsOutsideTheDataFolderAndBadArgumentsAreRefused) {
    struct Case {
        const char* target;
        const char* status;
    } cases[] = {
        {"/download?path=../outside.dat", "403 Forbidden"},
        {"/download?path=maps/../../outside.dat", "403 Forbidden"},
        {"/download?path=/etc/passwd", "403 Forbidden"},
        {"/fileinfo?path=..%5Coutside.dat", "403 Forbidden"},
        {"/download?path=maps/missing.dat", "903 No such file"},
        {"/download", "400 Bad Request"},
        {"/download?path=maps/small.dat&mode=lots", "400 Bad Request"},
    };
    for (const Case& c : cases) {
        std::optional<Reply> r = Fetch(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
        EXPECT_EQ(r->body.find("not to be served"), std::string::npos) << c.target;
    }
}

TEST_F(ShippedPagesTest, LockSessionAndUploadPagesAnswerWithTheComponentsStatus) {
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {Get("/lock?path=maps/small.dat&flag=1"), "200 OK"},
        {Get("/lock?path=maps/missing.dat&flag=2"), "912 FileLock Failed"},
        // The object of this page holds nothing: objects live for one page.
        {Get("/unlock?path=maps/small.dat"), "903 No such file"},
        {Get("/unlock"), "200 OK"},
        {Get("/sessionstart"), "200 OK"},
        {Get("/sessionend"), "200 OK"},
        {Post("/upload?folder=maps", ""), "929 TotalBytes = 0"},
        {Post("/upload?folder=maps", std::string(400, 'x')), "925 Upload Header error"},
        {Post("/upload?folder=..", "x"), "403 Forbidden"},
    };
    for (const Case& c : cases) {
        std::optional<Reply> r = Send(c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->status, c.status) << c.request;
    }
}

TEST_F(ShippedPagesTest, ALockHoldsAcrossTheSessionsRequestsUntilUnlockOrTheSessionsEnd) {
    const std::string lock = "/lock?path=maps/small.dat&flag=2";
    // Whether a client of another session can read the file.
    const auto othersRead = [this] {
        std::optional<Reply> r = Fetch("/download?path=maps/small.dat");
        return r ? r->status : "<no answer>";
    };
    // Takes the lock in a session of its own: the cookie to send back.
    const auto takeLock = [&] {
        std::optional<Reply> r = Fetch(lock);
        EXPECT_TRUE(r && r->status == "200 OK");
        const std::string* set = r ? r->Header("Set-Cookie") : nullptr;
        EXPECT_NE(set, nullptr);
        return set ? "Cookie: " + set->substr(0, set->find(';')) + "\r\n" : std::string();
    };
    const auto inSession = [this](const std::string& target, const std::string& cookie) {
        std::optional<Reply> r = Send(Get(target, cookie));
        return r ? r->status : "<no answer>";
    };

    std::string cookie = takeLock();
    // Held across requests: refused to another session's opener, and to
    // the session itself (its own exclusive test), until /unlock.
    EXPECT_EQ(othersRead(), "911 File Locked");
    EXPECT_EQ(Fetch("/lock?path=maps/small.dat&flag=1")->status, "912 FileLock Failed");
    EXPECT_EQ(inSession("/fileinfo?path=maps/small.dat", cookie), "200 OK");
    EXPECT_EQ(inSession(lock, cookie), "912 FileLock Failed");
    EXPECT_EQ(othersRead(), "911 File Locked");
    EXPECT_EQ(inSession("/unlock?path=maps/small.dat", cookie), "200 OK");
    EXPECT_EQ(othersRead(), "200 OK");

    // The end of the session releases it: /sessionend abandons the
    // session before its answer goes out.
    EXPECT_EQ(inSession(lock, cookie), "200 OK");
    EXPECT_EQ(othersRead(), "911 File Locked");
    EXPECT_EQ(inSession("/sessionend", cookie), "200 OK");
    EXPECT_EQ(othersRead(), "200 OK");

    // And so does its time-out.
    Serve(std::chrono::milliseconds(200));
    cookie = takeLock();
    ASSERT_TRUE(AwaitSessionEnd());
    EXPECT_EQ(othersRead(), "200 OK");
    EXPECT_EQ(ended_.size(), 1u);
}

TEST_F(ShippedPagesTest, FileInfoPageSendsTheRecordOfTheFile) {
    std::optional<Reply> r = Fetch("/fileinfo?path=maps/small.dat");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "200 OK");
    ASSERT_EQ(r->body.size(), 84u);
    auto word = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, r->body.data() + at, 4);
        return v;
    };
    EXPECT_EQ(word(0), 84u);
    EXPECT_EQ(word(12), 0u);  // size, high half
    EXPECT_EQ(word(16), Content().size());
}

// A download goes out from the file itself: a client that reads it slowly
// holds neither a page place nor the file, which an upload may replace
// meanwhile; the client still gets what it asked for, whole.
TEST_F(ShippedPagesTest, ASlowReaderOfALargeDownloadHoldsNeitherAPagePlaceNorTheFile) {
    const std::string old = Pattern(12 << 20, 5);
    testsupport::WriteAll(Data() + "/maps/large.dat", old);
    const char* targets[] = {
        "/download?path=maps/large.dat",
        "/download?path=maps/large$100$800000.dat",  // hexadecimal: 8 MiB from 256
        "/download?path=maps/large.dat&mode=1",      // through its compressed copy
    };
    std::vector<std::string> expected;
    for (const char* target : targets) {
        std::optional<Reply> r = Fetch(target);
        ASSERT_TRUE(r && r->status == "200 OK" && r->complete) << target;
        expected.push_back(r->body);
    }
    ASSERT_EQ(expected[0], old);
    ASSERT_EQ(expected[1], old.substr(0x100, 0x800000));

    HttpServerOptions options;
    options.workers = 1;
    options.minReaderBytesPerSecond = 1u << 30;  // a reader that takes nothing is slow at once
    options.bodyMemoryBudget = 64 * 1024;        // far too small to hold these answers
    options.bodyDiskBudget = 0;
    Serve(SessionStore::kDefaultTimeout, options);
    std::vector<std::unique_ptr<Client>> readers;
    for (const char* target : targets) {
        readers.push_back(std::make_unique<Client>(server_->Port(), 60));
        int size = 64 * 1024;
        setsockopt(readers.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        readers.back()->Send(Get(target));
        // The one place is free for the next client.
        std::optional<Reply> r = Fetch("/download?path=maps/small.dat");
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->body, Content()) << target;
    }
    const std::u16string user = Utf8ToUtf16(kUploadUser), password = Utf8ToUtf16(kUploadPassword);
    EXPECT_EQ(UploadStatus("maps", {u"large.dat", user, password, "new"}), "200 OK");
    EXPECT_EQ(ReadAll(Data() + "/maps/large.dat"), "new");
    for (std::size_t i = 0; i < readers.size(); ++i) {
        std::optional<Reply> r = readers[i]->Read();
        ASSERT_TRUE(r) << targets[i];
        EXPECT_EQ(r->status, "200 OK") << targets[i];
        EXPECT_TRUE(r->complete) << targets[i];
        EXPECT_TRUE(r->body == expected[i]) << targets[i] << ": " << r->body.size();
    }
}

TEST_F(ShippedPagesTest, UploadStoresTheFileAndKeepsTheReplacedOneAsANumberedVersion) {
    const std::string folder = Data() + "/maps";
    const std::u16string user = Utf8ToUtf16(kUploadUser), password = Utf8ToUtf16(kUploadPassword);
    const std::string versions[3] = {Pattern(5000, 1), Pattern(70000, 2), Pattern(12, 3)};
    for (const std::string& data : versions)
        ASSERT_EQ(UploadStatus("maps", {u"up.dat", user, password, data}), "200 OK");
    EXPECT_EQ(ReadAll(folder + "/up.dat"), versions[2]);
    EXPECT_EQ(ReadAll(folder + "/up$2.dat"), versions[1]);
    EXPECT_EQ(ReadAll(folder + "/up$1.dat"), versions[0]);
    EXPECT_FALSE(Exists(folder + "/up$3.dat"));

    // Compressed on the server's side: a zlib stream of the data.
    const std::string packed = Pattern(40000, 4);
    ASSERT_EQ(UploadStatus("maps", {u"packed.dat", user, password, packed, 1}), "200 OK");
    const std::string stored = ReadAll(folder + "/packed.dat");
    ASSERT_GE(stored.size(), 2u);
    EXPECT_EQ(stored.substr(0, 2), "\x78\x9C");
    EXPECT_LT(stored.size(), packed.size());
    EXPECT_EQ(Inflate(stored, packed.size()), packed);

    // A name that climbs out of the folder lands in it by its name alone;
    // no folder given: the data folder itself.
    ASSERT_EQ(UploadStatus("maps", {u"..\\..\\escape.dat", user, password, "in"}), "200 OK");
    EXPECT_EQ(ReadAll(folder + "/escape.dat"), "in");
    EXPECT_FALSE(Exists(Data() + "/escape.dat"));
    EXPECT_FALSE(Exists(dir_->path() + "/escape.dat"));
    ASSERT_EQ(UploadStatus("", {u"top.dat", user, password, "top"}), "200 OK");
    EXPECT_EQ(ReadAll(Data() + "/top.dat"), "top");

    // The service logged each of them in its own folder.
    EXPECT_NE(Logs().find("up.dat) 12 bytes OK."), std::string::npos) << Logs();
}

TEST_F(ShippedPagesTest, UploadWithAnotherUserOrPasswordIsRefusedAndStoresNothing) {
    const std::string folder = Data() + "/maps";
    testsupport::WriteAll(folder + "/kept.dat", "the old one");
    const std::u16string user = Utf8ToUtf16(kUploadUser), password = Utf8ToUtf16(kUploadPassword);
    struct Case {
        std::u16string user;
        std::u16string password;
        const char* status;
    } cases[] = {
        {u"Alice", password, "926 Upload Username unmatch "},
        {u"", password, "926 Upload Username unmatch "},
        {user, u"pa55 Word", "927 Upload Password unmatch"},
        {user, u"", "927 Upload Password unmatch"},
    };
    for (const Case& c : cases) {
        const std::string what = Utf16ToUtf8(c.user) + "/" + Utf16ToUtf8(c.password);
        for (const char* name : {"kept.dat", "fresh.dat"}) {
            EXPECT_EQ(UploadStatus("maps", {Utf8ToUtf16(name), c.user, c.password, "intruder"}), c.status)
                << what << " " << name;
        }
        EXPECT_EQ(ReadAll(folder + "/kept.dat"), "the old one") << what;
        EXPECT_FALSE(Exists(folder + "/kept$1.dat")) << what;
        EXPECT_FALSE(Exists(folder + "/fresh.dat")) << what;
    }
}

TEST_F(ShippedPagesTest, UploadsAreOffUnlessBothUserAndPasswordAreSet) {
    // An empty setting would let anyone who reaches the server replace its
    // files with an upload that carries no user or no password; the program
    // says so at its start, naming the setting that is missing.
    const std::string folder = Data() + "/maps";
    struct Case {
        const char* user;  // null: unset
        const char* password;
        const char* status;
        const char* warning;  // what `zelsv serve` says on its start; null: nothing
    } cases[] = {
        {nullptr, nullptr, "403 Forbidden", nullptr},
        {kUploadUser, nullptr, "403 Forbidden", "uploads are refused until ZELSV_UPLOAD_PASS is set"},
        {nullptr, kUploadPassword, "403 Forbidden", "uploads are refused until ZELSV_UPLOAD_USER is set"},
        {kUploadUser, kUploadPassword, "200 OK", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? "user" : "-") + "/" + (c.password ? "password" : "-"));
        std::filesystem::remove(folder + "/open.dat");
        c.user ? setenv("ZELSV_UPLOAD_USER", c.user, 1) : unsetenv("ZELSV_UPLOAD_USER");
        c.password ? setenv("ZELSV_UPLOAD_PASS", c.password, 1) : unsetenv("ZELSV_UPLOAD_PASS");
        // The header carries what is set, and nothing for what is not.
        EXPECT_EQ(UploadStatus("maps", {u"open.dat", Utf8ToUtf16(c.user ? c.user : ""),
                                        Utf8ToUtf16(c.password ? c.password : ""), "anyone"}),
                  c.status);
        EXPECT_EQ(Exists(folder + "/open.dat"), std::string(c.status) == "200 OK");
        // The program's start, cut short by a pages folder that is missing.
        hosttest::ProgramResult r = hosttest::RunZelsv({"serve", "--pages", dir_->path() + "/no-pages"}, dir_->path(),
                                                       {{"ZELSV_UPLOAD_USER", c.user ? c.user : ""},
                                                        {"ZELSV_UPLOAD_PASS", c.password ? c.password : ""}});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err.find("ZELSV_UPLOAD") != std::string::npos, c.warning != nullptr) << r.err;
        if (c.warning) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
    }
    setenv("ZELSV_UPLOAD_USER", kUploadUser, 1);
    setenv("ZELSV_UPLOAD_PASS", kUploadPassword, 1);
    EXPECT_EQ(ReadAll(folder + "/open.dat"), "anyone");
    EXPECT_FALSE(Exists(folder + "/open$1.dat"));
}

TEST_F(ShippedPagesTest, AFolderBesideTheDataFolderWhoseNameDiffersInCaseIsOutside) {
    // Linux names differ by case where Windows names do not: "Data" beside
    // "data" is another folder, and no spelling of a page's parameters
    // reaches it.
    const std::string sibling = dir_->path() + "/Data";
    std::filesystem::create_directories(sibling);
    testsupport::WriteAll(sibling + "/secret.dat", "not to be served");
    const std::u16string user = Utf8ToUtf16(kUploadUser), password = Utf8ToUtf16(kUploadPassword);
    const std::string siblingName = Utf16ToUtf8(WindowsPathFromLinux(sibling + "/x.dat"));
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {Get("/download?path=../DATA/secret.dat"), "403 Forbidden"},
        {Get("/download?path=..%5CData%5Csecret.dat&mode=1"), "403 Forbidden"},
        {Get("/download?path=../DATA/secret$0$4.dat&mode=17"), "403 Forbidden"},
        {Get("/fileinfo?path=../Data/secret.dat"), "403 Forbidden"},
        {Get("/lock?path=../DATA/secret.dat&flag=2"), "403 Forbidden"},
        {Get("/unlock?path=../DATA/secret.dat"), "403 Forbidden"},
        {Post("/upload?folder=..%5cDATA", UploadBody({u"x.dat", user, password, "in"})), "403 Forbidden"},
        // The header's name naming Data\x.dat: the file lands in maps.
        {Post("/upload?folder=maps", UploadBody({Utf8ToUtf16(siblingName), user, password, "named"})), "200 OK"},
        {Post("/upload?folder=maps",
              UploadBody({Utf8ToUtf16(Utf16ToUtf8(WindowsPathFromLinux(Data())) + "\\..\\DATA\\y.dat"), user,
                          password, "named"})),
         "200 OK"},
        // Inside, another case still opens the file the data folder holds.
        {Get("/download?path=MAPS/SMALL.DAT"), "200 OK"},
    };
    for (const Case& c : cases) {
        std::optional<Reply> r = Send(c.request);
        ASSERT_TRUE(r) << c.request.substr(0, 60);
        EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
        EXPECT_EQ(r->body.find("not to be served"), std::string::npos) << c.request.substr(0, 60);
    }
    EXPECT_EQ(ReadAll(Data() + "/maps/x.dat"), "named");
    EXPECT_EQ(ReadAll(Data() + "/maps/y.dat"), "named");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(sibling)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"secret.dat"});
    std::filesystem::remove_all(sibling);
}

// ---- the program itself -------------------------------------------------------------

// `zelsv serve` as a child process, its standard output on a pipe.
class ServeProcess {
public:
    explicit ServeProcess(const std::vector<std::pair<std::string, std::string>>& env,
                          std::vector<std::string> options = {}) {
        // Everything the child needs is made before the fork: the test's
        // own threads may hold locks that the child would wait for.
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            const std::string name = var.substr(0, var.find('='));
            bool replaced = false;
            for (const auto& kv : env) replaced = replaced || kv.first == name;
            if (!replaced) vars.push_back(var);
        }
        for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        const std::string program = hosttest::BinDir() + "/zelsv";
        std::vector<const char*> argv = {program.c_str(), "serve", "--listen", "127.0.0.1:0"};
        for (const std::string& option : options) argv.push_back(option.c_str());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execve(program.c_str(), const_cast<char* const*>(argv.data()), envp.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~ServeProcess() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    // The port of "zelsv serve: listening on http://127.0.0.1:PORT/"; 0 when
    // the program said nothing of the kind.
    std::uint16_t Port() {
        char line[512];
        if (!out_ || !fgets(line, sizeof line, out_)) return 0;
        unsigned port = 0;
        if (std::sscanf(line, "zelsv serve: listening on http://127.0.0.1:%u/", &port) != 1) return 0;
        return static_cast<std::uint16_t>(port);
    }
    // Sends the signal and waits: the exit code, -1 when not a normal exit.
    int Stop(int signal) {
        if (pid_ <= 0) return -1;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    FILE* out_ = nullptr;
};

TEST_F(ShippedPagesTest, TheProgramServesDownloadsAndUploadsUntilItIsStopped) {
    const std::string data = dir_->path() + "/served";
    std::filesystem::create_directories(data);
    testsupport::WriteAll(data + "/area.dat", Content());
    // Bodies within 1 MiB of memory and 1 MiB of disk in all.
    ServeProcess serve({{"ZELSV_REGISTRY", Registry()},
                        {"ZELSV_DATA", data},
                        {"ZELSV_UPLOAD_USER", "bob"},
                        {"ZELSV_UPLOAD_PASS", "builder"}},
                       {"--body-memory", "1", "--body-disk", "1"});
    const std::uint16_t port = serve.Port();
    ASSERT_NE(port, 0);

    Client client(port, 30);
    client.Send(Get("/download?path=area$100$40.dat"));
    std::optional<Reply> r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->body, Content().substr(0x100, 0x40));

    // On the same connection: the upload, then the file just stored.
    client.Send(Post("/upload", UploadBody({u"new.dat", u"bob", u"builder", "uploaded bytes"})));
    r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "200 OK");
    client.Send(Get("/download?path=new.dat"));
    r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->body, "uploaded bytes");

    client.Send(Post("/upload", UploadBody({u"new.dat", u"bob", u"guess", "forged"})));
    r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "927 Upload Password unmatch");
    EXPECT_EQ(ReadAll(data + "/new.dat"), "uploaded bytes");

    // A body past both budgets is refused as too large, before any page.
    Client large(port, 30);
    large.Send(Post("/upload", UploadBody({u"big.dat", u"bob", u"builder", std::string(3 << 20, 'b')})));
    r = large.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.substr(0, 3), "413");
    EXPECT_FALSE(Exists(data + "/big.dat"));

    EXPECT_EQ(serve.Stop(SIGTERM), 0);
}

// The program serves its data folder from a file root: a link in it that
// leads out is no way out, whatever name reaches it (a byte range's real
// file, a compressed copy's name, a name with a closing dot behind 300
// slashes, which the page's own test and the open once read apart). Every
// such request is refused, or finds no file, and nothing outside is sent,
// changed or held; a link at a copy's name is replaced by a copy built from
// the file.
TEST_F(ShippedPagesTest, TheProgramSendsAndHoldsNothingThatALinkInTheDataFolderLeadsTo) {
    const std::string data = dir_->path() + "/confined";
    const std::string outside[] = {dir_->path() + "/secret.dat", dir_->path() + "/secret.cpz"};
    std::string secret;
    while (secret.size() < 5000) secret += "SECRET!!";
    uLongf streamSize = compressBound(secret.size());
    std::string stream(streamSize, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(stream.data()), &streamSize,
                       reinterpret_cast<const Bytef*>(secret.data()), secret.size()),
              Z_OK);
    stream.resize(streamSize);
    testsupport::WriteAll(outside[0], secret);
    testsupport::WriteAll(outside[1], stream);
    const timespec secretTime[2] = {{1234567890, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, outside[0].c_str(), secretTime, 0), 0);
    std::filesystem::create_directories(data + "/sub");
    testsupport::WriteAll(data + "/a.dat", Content());
    // The file is older than the link at its copy's name, which would then
    // be sent as the copy it stands for.
    const timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (data + "/a.dat").c_str(), old, 0), 0);
    ASSERT_EQ(symlink("../secret.dat", (data + "/l1.dat").c_str()), 0);
    ASSERT_EQ(symlink("../secret.cpz", (data + "/a.dat-cpz").c_str()), 0);
    ASSERT_EQ(symlink("../../secret.dat", (data + "/sub/t1.dat.").c_str()), 0);
    // What stands outside: each file's bytes, times and links.
    const auto outsideNow = [&] {
        std::string state;
        for (const std::string& path : outside) {
            struct stat st {};
            EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
            state += ReadAll(path) + "|" + std::to_string(st.st_nlink) + " " + std::to_string(st.st_mtim.tv_sec) +
                     "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
                     std::to_string(st.st_ctim.tv_nsec) + "\n";
        }
        for (const auto& e : std::filesystem::directory_iterator(dir_->path())) state += e.path().string() + "\n";
        return state;
    };
    ServeProcess serve({{"ZELSV_REGISTRY", Registry()}, {"ZELSV_DATA", data}});
    const std::uint16_t port = serve.Port();
    ASSERT_NE(port, 0);
    const std::string before = outsideNow();

    const std::string dotted = "sub" + std::string(300, '/') + "t1.dat.";
    const std::string targets[] = {
        "/download?path=l1$0$13.dat",       "/download?path=l1$0$13.dat&mode=16",
        "/download?path=l1$0$13.dat&mode=1", "/download?path=l1$0$13.dat&mode=2",
        "/fileinfo?path=l1$0$1.dat",        "/download?path=a.dat&mode=16",
        "/download?path=a.dat&mode=18",     "/download?path=" + dotted,
        "/download?path=" + dotted + "&mode=16", "/fileinfo?path=" + dotted,
        "/lock?path=" + dotted + "&flag=1", "/lock?path=" + dotted + "&flag=2",
    };
    const std::set<std::string> refusals = {"403 Forbidden", "903 No such file", "911 File Locked",
                                            "912 FileLock Failed", "922 CacheFileOpenWrite Failed"};
    Client client(port, 30);
    for (const std::string& target : targets) {
        const std::string what = target.substr(0, 60);
        ASSERT_TRUE(client.Send(Get(target))) << what;
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->body.find("SECRET!!"), std::string::npos) << what;
        if (target.starts_with("/download?path=a.dat&")) {
            // The link at the copy's name is no copy: one is built from the
            // file and takes the link's place (the outside stream stays).
            EXPECT_EQ(r->status, "200 OK") << what;
            EXPECT_FALSE(r->body.empty()) << what;
            struct stat st {};
            ASSERT_EQ(lstat((data + "/a.dat-cpz").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
        } else {
            EXPECT_EQ(refusals.count(r->status), 1u) << what << ": " << r->status;
            EXPECT_TRUE(r->body.empty() || r->status == "403 Forbidden") << what << ": " << r->body.size();
        }
    }
    // Nothing outside was changed, and no lock of the session holds it:
    // this process may open it with nothing shared.
    EXPECT_EQ(outsideNow(), before);
    for (const std::string& path : outside) {
        HANDLE h = CreateFileW(WindowsPathFromLinux(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << path << " is held";
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    EXPECT_EQ(serve.Stop(SIGTERM), 0);
}

}  // namespace
