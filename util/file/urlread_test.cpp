#include "util/file/urlread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/afxfile.h"
#include "platform/utf16.h"

namespace {

// A listening socket on 127.0.0.1 with a port the system picks.
int Listen(unsigned short& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Waits at most five seconds for a connection, so that a test that goes
// wrong never hangs on its server.
int AcceptWithin(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Reads up to the end of a line (FTP) or of the request head (HTTP); an
// empty end reads one byte.
std::string ReadUntil(int fd, const std::string& end) {
    std::string got;
    char c;
    while (got.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1 || recv(fd, &c, 1, 0) != 1) break;
        got += c;
        if (got.size() >= end.size() && got.compare(got.size() - end.size(), end.size(), end) == 0) break;
    }
    return got;
}

// A tiny HTTP server: each path answers with a fixed raw response, one
// connection at a time, closing after each response. It records the
// request heads it received and the first byte of each connection.
class HttpServer {
public:
    explicit HttpServer(std::map<std::string, std::string> responses) : responses_(std::move(responses)) {
        listener_ = Listen(port_);
        if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
    }
    ~HttpServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    bool ok() const { return listener_ >= 0; }
    unsigned short port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::u16string url(const std::string& scheme, const std::string& path) const {
        return Utf8ToUtf16(scheme + "://127.0.0.1:" + std::to_string(port_) + path);
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A TLS handshake (first byte 0x16) is recorded and refused at once.
            std::string head = ReadUntil(fd, "");
            if (head != "\x16") head += ReadUntil(fd, "\r\n\r\n");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(head);
            }
            if (head.compare(0, 4, "GET ") == 0) {
                std::string path = head.substr(4, head.find(' ', 4) - 4);
                auto it = responses_.find(path);
                SendAll(fd, it != responses_.end() ? it->second
                                                   : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            }
            close(fd);
        }
    }

    std::map<std::string, std::string> responses_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

std::string Ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string Content(CFile* file) {
    std::string out;
    char block[4096];
    for (UINT n; (n = file->Read(block, sizeof block)) > 0;) out.append(block, n);
    return out;
}

std::string BinaryBody(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return body;
}

class UrlRead : public ::testing::Test {
protected:
    void SetUp() override {
        // The test servers are local: no proxy may stand in between.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                                 "FTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
    }
};

TEST_F(UrlRead, OtherPathsGiveNullWithoutAnyRequest) {
    HttpServer server({{"/a", Ok("a")}});
    ASSERT_TRUE(server.ok());
    const std::u16string portText = Utf8ToUtf16(std::to_string(server.port()));
    const std::u16string paths[] = {
        u"",
        u"C:\\data\\a.txt",
        u"\\\\srv\\share\\a.txt",
        u"http:",
        u"https:",
        u"ftp:",
        u"file://127.0.0.1:" + portText + u"/a",
        u"xhttp://127.0.0.1:" + portText + u"/a",
        u"http:/127.0.0.1:" + portText + u"/a",   // not a URL the parser takes
        u"http://:" + portText + u"/a",           // no server
        u"http://127.0.0.1:99999/a",              // no such port
    };
    for (const std::u16string& path : paths) {
        SCOPED_TRACE(Utf16ToUtf8(path));
        EXPECT_EQ(DownloadHttpToMemory(path.c_str()), nullptr);
    }
    for (const std::u16string& path : {paths[1], paths[3], server.url("http", "/a")}) {
        SCOPED_TRACE(Utf16ToUtf8(path));
        EXPECT_EQ(DownloadFtpToMemory(path.c_str()), nullptr);
    }
    EXPECT_EQ(DownloadHttpToMemory(nullptr), nullptr);
    EXPECT_EQ(DownloadFtpToMemory(nullptr), nullptr);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UrlRead, HttpStatusDecides) {
    const std::string big = BinaryBody(100000);
    HttpServer server({
        {"/text", Ok("hello")},
        {"/big.bin", Ok(big)},
        {"/empty", Ok("")},
        {"/moved", "HTTP/1.1 302 Found\r\nLocation: /text\r\nContent-Length: 0\r\n\r\n"},
        {"/error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail"},
    });
    ASSERT_TRUE(server.ok());
    struct Case {
        std::string path;
        bool found;
        std::string body;
    } cases[] = {
        {"/text", true, "hello"},
        {"/big.bin", true, big},   // many blocks, bytes unchanged
        {"/empty", true, ""},      // an empty body is a file, not a failure
        {"/missing", false, ""},
        {"/moved", false, ""},     // redirections are not followed
        {"/error", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<CFile> file(DownloadHttpToMemory(server.url("http", c.path).c_str()));
        ASSERT_EQ(file != nullptr, c.found);
        if (!file) continue;
        EXPECT_NE(dynamic_cast<CMemFile*>(file.get()), nullptr);
        EXPECT_EQ(file->GetPosition(), 0u);
        EXPECT_EQ(file->GetLength(), c.body.size());
        EXPECT_EQ(Content(file.get()), c.body);
    }
    // Each request is a fresh GET of the object that asks for no cached copy.
    std::vector<std::string> heads = server.requests();
    ASSERT_EQ(heads.size(), std::size(cases));
    EXPECT_EQ(heads[0].compare(0, 15, "GET /text HTTP/"), 0) << heads[0];
    EXPECT_NE(heads[0].find("no-cache"), std::string::npos) << heads[0];
}

TEST_F(UrlRead, SchemeAndObjectFromTheUrl) {
    HttpServer server({{"/dir/a%20b.txt", Ok("spaced")}, {"/", Ok("root")}, {"/q?x=1", Ok("query")}});
    ASSERT_TRUE(server.ok());
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        std::string body;
    } cases[] = {
        {"HTTP://127.0.0.1:" + port + "/dir/a b.txt", "spaced"},   // scheme in capitals; a space escaped
        {"http://user:secret@127.0.0.1:" + port + "/", "root"},    // credentials dropped
        {"http://127.0.0.1:" + port, "root"},                      // no object: "/"
        {"http://127.0.0.1:" + port + "/q?x=1", "query"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::unique_ptr<CFile> file(DownloadHttpToMemory(Utf8ToUtf16(c.url).c_str()));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(Content(file.get()), c.body);
    }
    for (const std::string& head : server.requests()) EXPECT_EQ(head.find("secret"), std::string::npos);
}

TEST_F(UrlRead, HttpsSpeaksTlsToTheGivenPort) {
    HttpServer server({{"/a", Ok("plain")}});
    ASSERT_TRUE(server.ok());
    // The plain server cannot answer a TLS handshake: the download fails, and
    // what arrived at the port was a TLS record (first byte 0x16), not a GET.
    for (const char* scheme : {"https", "HTTPS"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(DownloadHttpToMemory(server.url(scheme, "/a").c_str()), nullptr);
    }
    std::vector<std::string> heads = server.requests();
    ASSERT_EQ(heads.size(), 2u);
    for (const std::string& head : heads) {
        ASSERT_FALSE(head.empty());
        EXPECT_EQ(static_cast<unsigned char>(head[0]), 0x16);
    }
}

TEST_F(UrlRead, ConcurrentDownloadsAreIndependent) {
    HttpServer server({{"/a", Ok("aaaa")}, {"/b", Ok("bb")}});
    ASSERT_TRUE(server.ok());
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const bool a = t % 2 == 0;
            std::unique_ptr<CFile> file(DownloadHttpToMemory(server.url("http", a ? "/a" : "/b").c_str()));
            if (file && Content(file.get()) == (a ? "aaaa" : "bb")) ++right;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 4);
}

// A tiny FTP server for one session: the commands a passive binary download
// sends, with files by path.
class FtpServer {
public:
    explicit FtpServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
        listener_ = Listen(port_);
        if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
    }
    ~FtpServer() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    bool ok() const { return listener_ >= 0; }
    std::u16string url(const std::string& path) const {
        return Utf8ToUtf16("ftp://127.0.0.1:" + std::to_string(port_) + path);
    }
    const std::vector<std::string>& commands() const { return commands_; }  // after the session

private:
    void Serve() {
        int control = AcceptWithin(listener_);
        if (control < 0) return;
        int data = -1;
        std::string folder = "/";
        bool binary = false;
        SendAll(control, "220 ready\r\n");
        for (;;) {
            std::string line = ReadUntil(control, "\r\n");
            if (line.size() < 2) break;
            line.resize(line.size() - 2);
            commands_.push_back(line);
            std::string verb = line.substr(0, line.find(' '));
            std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
            if (verb == "USER") {
                SendAll(control, "331 password\r\n");
            } else if (verb == "PASS") {
                SendAll(control, "230 in\r\n");
            } else if (verb == "PWD") {
                SendAll(control, "257 \"/\"\r\n");
            } else if (verb == "CWD") {
                folder = arg.empty() || arg[0] == '/' ? arg + "/" : folder + arg + "/";
                SendAll(control, "250 ok\r\n");
            } else if (verb == "EPSV") {
                unsigned short dataPort = 0;
                data = Listen(dataPort);
                SendAll(control, "229 passive (|||" + std::to_string(dataPort) + "|)\r\n");
            } else if (verb == "TYPE") {
                binary = arg == "I";
                SendAll(control, "200 type\r\n");
            } else if (verb == "SIZE" || verb == "RETR") {
                auto it = files_.find(folder + arg);
                if (it == files_.end() || !binary) {
                    SendAll(control, "550 no such file\r\n");
                } else if (verb == "SIZE") {
                    SendAll(control, "213 " + std::to_string(it->second.size()) + "\r\n");
                } else {
                    SendAll(control, "150 sending\r\n");
                    int conn = AcceptWithin(data);
                    if (conn >= 0) {
                        SendAll(conn, it->second);
                        close(conn);
                    }
                    SendAll(control, "226 done\r\n");
                }
            } else if (verb == "QUIT") {
                SendAll(control, "221 bye\r\n");
                break;
            } else {
                SendAll(control, "502 not here\r\n");
            }
        }
        if (data >= 0) close(data);
        close(control);
    }

    std::map<std::string, std::string> files_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::vector<std::string> commands_;
};

TEST_F(UrlRead, FtpGivesTheFileUnchanged) {
    const std::string bytes = BinaryBody(20000) + "\r\n\n\r";  // line ends must survive too
    std::unique_ptr<CFile> file;
    std::vector<std::string> commands;
    {
        FtpServer server({{"/pub/data.bin", bytes}});
        ASSERT_TRUE(server.ok());
        file.reset(DownloadFtpToMemory(server.url("/pub/data.bin").c_str()));
        // The HTTP reader leaves an ftp URL alone.
        EXPECT_EQ(DownloadHttpToMemory(server.url("/pub/data.bin").c_str()), nullptr);
    }
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetPosition(), 0u);
    EXPECT_EQ(Content(file.get()), bytes);
}

TEST_F(UrlRead, FtpMissingFileGivesNull) {
    FtpServer server(std::map<std::string, std::string>{{"/pub/data.bin", "x"}});
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(DownloadFtpToMemory(server.url("/pub/other.bin").c_str()), nullptr);
}

}  // namespace
