// The shipped pages end to end: the real page component "ZelSv2.Auto"
// (build/bin/ZelSv2.so, registered by the program into a registry of the
// test's own) serves files of a data folder over HTTP.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/http_testsupport.h"
#include "host/pages.h"
#include "host/program_testsupport.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "tests/support/tempdir.h"

using namespace httptest;

namespace {

std::string Library() { return hosttest::BinDir() + "/ZelSv2.so"; }

class ShippedPagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::filesystem::exists(Library())) return;
        dir_ = new testsupport::TempDir("httpe2e");
        ASSERT_TRUE(dir_->ok());
        const std::string registry = dir_->path() + "/registry";
        hosttest::ProgramResult r =
            hosttest::RunZelsv({"register", Library()}, dir_->path(), {{"ZELSV_REGISTRY", registry}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        setenv("ZELSV_REGISTRY", registry.c_str(), 1);

        const std::string data = dir_->path() + "/data";
        std::filesystem::create_directories(data + "/maps");
        testsupport::WriteAll(data + "/maps/small.dat", Content());
        testsupport::WriteAll(dir_->path() + "/outside.dat", "not to be served");
        // As `zelsv serve` hands it to the pages: absolute, in Windows form.
        setenv("ZELSV_DATA", Utf16ToUtf8(WindowsPathFromLinux(data)).c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (!dir_) GTEST_SKIP() << Library() << " is not built";
        host_ = std::make_unique<PageHost>(PageHostOptions{hosttest::BinDir() + "/pages"});
        server_ = std::make_unique<HttpServer>([this](HttpExchange& ex) { host_->Handle(ex); });
        std::string error;
        ASSERT_TRUE(server_->Listen("127.0.0.1", 0, error)) << error;
        server_->Start();
    }
    void TearDown() override {
        if (server_) server_->Stop();
    }

    static std::string Content() {
        std::string s;
        for (int i = 0; i < 3000; ++i) s += static_cast<char>(i * 7 % 251);
        return s;
    }

    std::optional<Reply> Fetch(const std::string& target) {
        Client client(server_->Port(), 30);
        client.Send(Get(target));
        return client.Read();
    }

    static testsupport::TempDir* dir_;
    std::unique_ptr<PageHost> host_;
    std::unique_ptr<HttpServer> server_;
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
        Client client(server_->Port(), 30);
        client.Send(c.request);
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->status, c.status) << c.request;
    }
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

}  // namespace
