// The HTTP transport of the page host: what it refuses by itself, how
// responses are framed, how bodies are read, and how connections live.
#include "host/httpserver.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/http_testsupport.h"
#include "tests/support/tempdir.h"
#include "tests/support/waiting.h"

using namespace httptest;
using testsupport::Eventually;

namespace {

class HttpServerTest : public ::testing::Test {
protected:
    // `start` false: the server listens (connections wait in its queue)
    // but takes none until server_->Start().
    void StartServer(HttpServerOptions options = {}, bool start = true) {
        server_ = std::make_unique<HttpServer>(
            [this](HttpExchange& ex) {
                ++calls_;
                handler_(ex);
            },
            options);
        std::string error;
        ASSERT_TRUE(server_->Listen("127.0.0.1", 0, error)) << error;
        if (start) server_->Start();
    }
    void SetUp() override {
        handler_ = [](HttpExchange& ex) { ex.SendSimple("200 OK", ex.Request().method + " " + ex.Request().target); };
    }
    void TearDown() override {
        if (server_) server_->Stop();
    }

    std::uint16_t Port() const { return server_->Port(); }

    std::function<void(HttpExchange&)> handler_;
    std::atomic<int> calls_{0};
    std::unique_ptr<HttpServer> server_;
};

TEST(ParseListenAddressTest, AcceptsHostAndPortOnly) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"localhost:0", true, "localhost", 0},
        {"[::1]:65535", true, "::1", 65535},
        {"0.0.0.0:65536", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {":8080", false, "", 0},
        {"::1:8080", false, "", 0},
        {"127.0.0.1:80a", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"[]:80", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host = "unchanged";
        std::uint16_t port = 7;
        EXPECT_EQ(ParseListenAddress(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(host, "unchanged") << c.text;
        }
    }
}

TEST_F(HttpServerTest, RefusesWhatItCannotServeAndClosesTheConnection) {
    HttpServerOptions options;
    options.maxHeaderBytes = 1024;
    options.maxBodyBytes = 1000;
    StartServer(options);
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {"garbage\r\n\r\n", "400 Bad Request"},
        {"GET /x  HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
        {"GET x HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
        {"GET /x HTTP/1.1 extra\r\n\r\n", "400 Bad Request"},
        {"GET /x HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", "400 Bad Request"},
        {"GET /x HTTP/1.1\r\nHost: t\r\nName : space before colon\r\n\r\n", "400 Bad Request"},
        {"GET /x HTTP/1.1\r\nHost: t\r\nA: 1\r\n folded\r\n\r\n", "400 Bad Request"},
        {"GET /x HTTP/1.1\r\nHost: t\r\nA: bell\x07\r\n\r\n", "400 Bad Request"},
        {"POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "400 Bad Request"},
        {"POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", "400 Bad Request"},
        {"POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n", "413 Content Too Large"},
        {"POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n", "413 Content Too Large"},
        {"GET /x HTTP/1.1\r\nHost: t\r\nA: " + std::string(1100, 'a') + "\r\n\r\n", "431 Request Header Fields Too Large"},
        {"GET /" + std::string(2000, 'a'), "431 Request Header Fields Too Large"},  // no end in sight
        {"GET /x HTTP/2.0\r\n\r\n", "505 HTTP Version Not Supported"},
        {"PUT /x HTTP/1.1\r\nHost: t\r\n\r\n", "501 Not Implemented"},
        {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", "501 Not Implemented"},
        // A coding beside chunked: its bytes would reach the page as the body.
        {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "501 Not Implemented"},
        {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "501 Not Implemented"},
        {"POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", "400 Bad Request"},
        {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", "400 Bad Request"},
        // Line ends other than CR LF: refused at once, not left to the time-out.
        {"GET /x HTTP/1.1\nHost: t\n\n", "400 Bad Request"},
        {"GET /x HTTP/1.1\r\nHost: t\n\r\n", "400 Bad Request"},
        {"GET /x HTTP/1.1\nHost: t\r\n", "400 Bad Request"},  // no blank line yet
        {"GET /x HTTP/1.1\rHost: t\r\n\r\n", "400 Bad Request"},
        {"GET /x HTTP/1.1\r\nHost: t\r\nA: b\rc\r\n\r\n", "400 Bad Request"},
        // HTTP/1.1 names its host once; no version names it twice.
        {"GET /x HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
        {"GET /x HTTP/1.0\r\nhost: a\r\nHOST: a\r\n\r\n", "400 Bad Request"},
    };
    for (const Case& c : cases) {
        Client client(Port());
        ASSERT_TRUE(client.Connected());
        client.Send(c.request);
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->status, c.status) << c.request;
        EXPECT_EQ(*r->Header("Connection"), "close") << c.request;
        EXPECT_TRUE(client.ServerClosed()) << c.request;
    }
    EXPECT_EQ(calls_, 0) << "none of them reaches the handler";
}

TEST_F(HttpServerTest, AnswersHeadAsGetWithoutTheBody) {
    // The page runs for HEAD as for GET; only its body stays home. A known
    // length is announced as GET's; a streamed body keeps its framing
    // header and sends no chunk. The next request on the connection is
    // answered right after the head: no body byte came between.
    handler_ = [](HttpExchange& ex) {
        const HttpRequest& r = ex.Request();
        if (r.path == "/after") {
            ex.SendSimple("200 OK", "after");
        } else if (r.path == "/sized") {
            ex.SendSimple("200 OK", "a sized body");
        } else {
            ex.SendHead("200 OK", {}, std::nullopt);
            ex.SendBody("streamed", 8);
            ex.SendBody(" body", 5);
            ex.Finish();
        }
    };
    StartServer();
    struct Case {
        const char* path;
        const char* framing;
        const char* value;
    } cases[] = {
        {"/sized", "Content-Length", "12"},
        {"/streamed", "Transfer-Encoding", "chunked"},
    };
    for (const Case& c : cases) {
        Client client(Port());
        ASSERT_TRUE(client.Send(std::string("HEAD ") + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/after")));
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\nafter") == std::string::npos) {
            const ssize_t n = recv(client.Fd(), buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << c.path << ": got " << got;
            got.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t headEnd = got.find("\r\n\r\n");
        const std::string head = got.substr(0, headEnd + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_NE(head.find(std::string("\r\n") + c.framing + ": " + c.value + "\r\n"), std::string::npos) << head;
        EXPECT_TRUE(got.compare(headEnd + 4, 9, "HTTP/1.1 ") == 0) << c.path << ": body bytes after the head: " << got;
    }
    // A HEAD that is refused gets the refusal's head alone.
    {
        Client client(Port());
        ASSERT_TRUE(client.Send("HEAD /x HTTP/1.1\r\n\r\n"));  // no Host
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(client.Fd(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
        EXPECT_NE(got.find("\r\nContent-Length: "), std::string::npos) << got;
    }
    // The length announced for HEAD is the one GET's body has.
    Client get(Port());
    get.Send(Get("/sized"));
    std::optional<Reply> r = get.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->Header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->body, "a sized body");
    EXPECT_EQ(calls_, 5) << "the page runs for HEAD too";
}

TEST_F(HttpServerTest, KeepsTheConnectionForTheNextRequest) {
    StartServer();
    Client client(Port());
    client.Send(Get("/one"));
    std::optional<Reply> first = client.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "GET /one");
    EXPECT_EQ(first->Header("Connection"), nullptr);
    // Two more at once (pipelined), the first with a body the handler never reads.
    client.Send(Post("/two", "unread body") + "\r\n" + Get("/three?x=1"));
    std::optional<Reply> second = client.Read(), third = client.Read();
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->body, "POST /two");
    EXPECT_EQ(third->body, "GET /three?x=1");
    // "Connection: close" ends it after the answer; so does HTTP/1.0.
    client.Send("GET /four HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::optional<Reply> fourth = client.Read();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(*fourth->Header("Connection"), "close");
    EXPECT_TRUE(client.ServerClosed());

    Client old(Port());
    old.Send("GET /five HTTP/1.0\r\n\r\n");
    std::optional<Reply> fifth = old.Read();
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->body, "GET /five");
    EXPECT_TRUE(old.ServerClosed());
}

TEST_F(HttpServerTest, FramesTheBodyByWhatIsKnownWhenTheHeadGoesOut) {
    struct Case {
        const char* what;
        std::function<void(HttpExchange&)> handler;
        const char* version;
        const char* status;
        const char* body;
        bool chunked;
        bool complete;
        bool closed;
    } cases[] = {
        {"known length",
         [](HttpExchange& ex) {
             ex.SendHead("200 OK", {{"X-A", "1"}, {"content-length", "999"}, {"Connection", "keep-alive"}}, 5);
             ex.SendBody("he", 2);
             ex.SendBody("llo", 3);
             ex.Finish();
         },
         "1.1", "200 OK", "hello", false, true, false},
        {"unknown length over HTTP/1.1: chunked",
         [](HttpExchange& ex) {
             ex.SendHead("903 No such file", {}, std::nullopt);
             ex.SendBody("ab", 2);
             ex.SendBody("", 0);
             ex.SendBody("cde", 3);
             ex.Finish();
         },
         "1.1", "903 No such file", "abcde", true, true, false},
        {"unknown length over HTTP/1.0: up to the close",
         [](HttpExchange& ex) {
             ex.SendHead("200 OK", {}, std::nullopt);
             ex.SendBody("abc", 3);
             ex.Finish();
         },
         "1.0", "200 OK", "abc", false, true, true},
        {"body shorter than announced: cut",
         [](HttpExchange& ex) {
             ex.SendHead("200 OK", {}, 10);
             ex.SendBody("abc", 3);
             EXPECT_FALSE(ex.Finish());
         },
         "1.1", "200 OK", "abc", false, false, true},
        {"body longer than announced: the rest is not sent",
         [](HttpExchange& ex) {
             ex.SendHead("200 OK", {}, 2);
             EXPECT_FALSE(ex.SendBody("abc", 3));
             ex.Finish();
         },
         "1.1", "200 OK", "ab", false, true, true},
        {"no answer at all: 500",
         [](HttpExchange&) {}, "1.1", "500 Internal Server Error", "500 Internal Server Error\n", false, true, true},
        {"answer left unfinished: cut",
         [](HttpExchange& ex) {
             ex.SendHead("200 OK", {}, std::nullopt);
             ex.SendBody("abc", 3);
         },
         "1.1", "200 OK", "abc", true, false, true},
        {"a status without body",
         [](HttpExchange& ex) {
             ex.SendHead("204 No Content", {}, std::nullopt);
             EXPECT_FALSE(ex.SendBody("x", 1));
             ex.Finish();
         },
         "1.1", "204 No Content", "", false, true, true},
    };
    // Case i answers the path /i.
    handler_ = [&](HttpExchange& ex) { cases[std::stoul(ex.Request().path.substr(1))].handler(ex); };
    StartServer();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Client client(Port(), 3);
        client.Send("GET /" + std::to_string(i) + " HTTP/" + c.version + "\r\nHost: t\r\n\r\n");
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(r->body, c.body) << c.what;
        EXPECT_EQ(r->chunked, c.chunked) << c.what;
        EXPECT_EQ(r->complete, c.complete) << c.what;
        EXPECT_LE(r->CountHeaders("Content-Length") + r->CountHeaders("Transfer-Encoding"), 1u) << c.what;
        EXPECT_EQ(r->Header("X-A") != nullptr, std::string(c.what) == "known length") << c.what;
        if (c.closed) {
            EXPECT_TRUE(client.ServerClosed()) << c.what;
        } else {
            // The connection serves the next request.
            client.Send("GET /0 HTTP/1.1\r\nHost: t\r\n\r\n");
            std::optional<Reply> next = client.Read();
            ASSERT_TRUE(next) << c.what;
            EXPECT_EQ(next->body, "hello") << c.what;
        }
    }
}

TEST_F(HttpServerTest, AStatusWithALineBreakCannotAddHeaderLines) {
    handler_ = [](HttpExchange& ex) {
        ex.SendHead("200 OK\r\nX-Injected: yes", {{"X-Bad", "a\r\nX-Injected: yes"}}, 2);
        ex.SendBody("ok", 2);
        ex.Finish();
    };
    StartServer();
    Client client(Port());
    client.Send(Get("/s"));
    std::optional<Reply> r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "500 Internal Server Error");
    EXPECT_EQ(r->CountHeaders("X-Injected"), 0u);
}

TEST_F(HttpServerTest, ReadsTheBodyAsItArrivesAndNoFurther) {
    std::mutex mu;
    std::vector<std::string> seen;
    handler_ = [&](HttpExchange& ex) {
        std::string got;
        std::string note = std::to_string(ex.BodyLeft());
        char buf[4];
        for (;;) {
            long long n = ex.ReadBody(buf, sizeof buf);
            note += "," + std::to_string(n);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mu);
            seen.push_back(note);
        }
        ex.SendSimple("200 OK", got);
    };
    StartServer();

    // Whole body, read in pieces of four; then the connection goes on.
    Client client(Port());
    client.Send(Post("/a", "0123456789"));
    std::optional<Reply> r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0123456789");
    client.Send(Post("/b", ""));
    r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "");

    // A body announced longer than sent: the handler gets what came.
    Client shortBody(Port());
    shortBody.Send("POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nabcdef");
    shortBody.ShutdownSending();
    r = shortBody.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abcdef");

    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"10,4,4,2,0", "0,0", "100000,4,2,-1"}));
}

TEST_F(HttpServerTest, AnswersContinueWhenTheBodyIsTakenAndNotWhenItIsRefused) {
    handler_ = [](HttpExchange& ex) {
        std::string got(static_cast<std::size_t>(ex.BodyLeft()), '\0');
        if (ex.Request().path == "/read") got.resize(static_cast<std::size_t>(ex.ReadBody(got.data(), got.size())));
        else got = "not read";
        ex.SendSimple("200 OK", got);
    };
    HttpServerOptions options;
    options.bodyMemoryBudget = 1000;
    options.bodyDiskBudget = 0;
    StartServer(options);
    // The body is taken before the page runs, whether the page reads it or
    // not; one the page leaves unread is dropped and the connection goes on.
    for (const char* path : {"/read", "/skip"}) {
        Client client(Port());
        client.Send("POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
        std::optional<Reply> interim = client.Read();
        ASSERT_TRUE(interim) << path;
        EXPECT_EQ(interim->status, "100 Continue") << path;
        client.Send("xyz" + Get("/next"));
        std::optional<Reply> answer = client.Read();
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->body, path == std::string("/read") ? "xyz" : "not read");
        std::optional<Reply> next = client.Read();
        ASSERT_TRUE(next) << path;
        EXPECT_EQ(next->body, "not read") << path;
    }
    // A body that could never be held is refused before the client sends
    // it: no "100 Continue", and the page never runs.
    const int before = calls_;
    Client big(Port());
    big.Send("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\nExpect: 100-continue\r\n\r\n");
    std::optional<Reply> r = big.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "413 Content Too Large");
    EXPECT_TRUE(big.ServerClosed());
    EXPECT_EQ(calls_, before);
}

TEST_F(HttpServerTest, AnAnswerBegunBeforeTheBodyStillLetsAWaitingClientSend) {
    // The head waits for the first body bytes; the client waits for
    // "100 Continue" before it sends the body.
    handler_ = [](HttpExchange& ex) {
        ex.SendHead("200 OK", {}, std::nullopt);
        std::string body(static_cast<std::size_t>(ex.BodyLeft()), '\0');
        const long long n = ex.ReadBody(body.data(), body.size());
        ex.SendBody(body.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        ex.Finish();
    };
    StartServer();
    Client client(Port(), 10);
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    std::optional<Reply> interim = client.Read();
    ASSERT_TRUE(interim) << "nothing came to a client that waits before sending its body";
    EXPECT_EQ(interim->status, "100 Continue");
    client.Send("abc");
    std::optional<Reply> r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->body, "abc");
}

TEST_F(HttpServerTest, AClientThatSendsItsBodyBeforeReadingStillGetsTheAnswer) {
    // The answer comes before a body that is not read (the handler's
    // choice, or the server's refusal of its length); the client goes on
    // sending it all, more than the connection's buffers hold, and only
    // then reads. The server must take the rest in rather than reset the
    // connection under the client's feet.
    HttpServerOptions options;
    options.maxBodyBytes = 40u << 20;
    StartServer(options);
    struct Case {
        std::size_t length;
        const char* status;
    } cases[] = {
        {32u << 20, "200 OK"},
        {48u << 20, "413 Content Too Large"},
    };
    for (const Case& c : cases) {
        Client client(Port(), 30);
        ASSERT_TRUE(client.Send("POST /unread HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.length) +
                                "\r\n\r\n"));
        EXPECT_TRUE(client.Send(std::string(c.length, 'b'))) << c.status;
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r) << c.status;
        EXPECT_EQ(r->status, c.status);
        if (r->status == "200 OK") {
            // The body was taken in whole before the page ran: the
            // connection goes on.
            EXPECT_EQ(r->Header("Connection"), nullptr);
            client.Send(Get("/next"));
            std::optional<Reply> next = client.Read();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body, "GET /next");
            continue;
        }
        ASSERT_NE(r->Header("Connection"), nullptr) << c.status;
        EXPECT_EQ(*r->Header("Connection"), "close");
        EXPECT_TRUE(client.ServerClosed()) << c.status;
    }
}

TEST_F(HttpServerTest, ARequestHeadMustArriveWithinTheTimeOut) {
    HttpServerOptions options;
    options.ioTimeoutSeconds = 1;
    StartServer(options);
    Client client(Port(), 10);
    ASSERT_TRUE(client.Send("GET /x HTTP/1.1\r\nHost: t\r\n"));
    // A header line every 200 ms: no single wait comes near the time-out,
    // but the head as a whole takes far longer.
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cut = !client.Send("X-Slow: 1\r\n");
    }
    EXPECT_TRUE(cut) << "the connection is still open after 8 seconds";
    EXPECT_EQ(calls_, 0);

    // A request whose head comes at once is served on a connection that
    // waited idle for nearly the time-out.
    Client idle(Port(), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(idle.Send(Get("/late")));
    std::optional<Reply> r = idle.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "200 OK");
}

// A handler that reads the whole body, `piece` bytes at a time at most, as
// long as it comes, and answers how much came (also kept in `got`).
std::function<void(HttpExchange&)> ReadsTheBodyAndAnswersItsLength(std::size_t piece,
                                                                    std::atomic<long long>* got = nullptr) {
    return [piece, got](HttpExchange& ex) {
        std::string body(static_cast<std::size_t>(ex.BodyLeft()), '\0');
        std::size_t total = 0;
        for (long long n; total < body.size() &&
                          (n = ex.ReadBody(body.data() + total, std::min(piece, body.size() - total))) > 0;)
            total += static_cast<std::size_t>(n);
        if (got) *got = static_cast<long long>(total);
        ex.SendSimple("200 OK", std::to_string(total));
    };
}

TEST_F(HttpServerTest, ABodyThatTricklesFarBelowTheLeastRateRunsShort) {
    std::atomic<long long> got{-1};
    handler_ = ReadsTheBodyAndAnswersItsLength(SIZE_MAX, &got);
    HttpServerOptions options;
    options.ioTimeoutSeconds = 1;
    options.minBodyBytesPerSecond = 1000;
    StartServer(options);

    // 10 bytes every 200 ms: each wait well inside the time-out, the rate
    // a twentieth of the least.
    Client slow(Port(), 10);
    ASSERT_TRUE(slow.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"));
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cut = !slow.Send(std::string(10, 's'));
    }
    // (The connection ends after its handler has returned.)
    ASSERT_TRUE(cut) << "the body is still being waited for after 8 seconds";
    EXPECT_GE(got, 0);
    EXPECT_LT(got, 1000);

    // A body that comes at once after the head waited a while is read whole:
    // the rate counts from the first wait for the body.
    handler_ = [](HttpExchange& ex) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::string body(static_cast<std::size_t>(ex.BodyLeft()), '\0');
        const long long n = ex.ReadBody(body.data(), body.size());
        ex.SendSimple("200 OK", std::to_string(n));
    };
    Client fast(Port(), 10);
    ASSERT_TRUE(fast.Send(Post("/fast", std::string(50000, 'f'))));
    std::optional<Reply> r = fast.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "50000");
}

TEST_F(HttpServerTest, ABodyThatStopsComingIsGivenUpWithinTheTimeOut) {
    handler_ = ReadsTheBodyAndAnswersItsLength(16384);  // in pieces, as a page reads an upload
    HttpServerOptions options;
    options.ioTimeoutSeconds = 1;
    options.minBodyBytesPerSecond = 1000;
    StartServer(options);
    // Half the body at once, then nothing, the connection kept open: what
    // came earns no wait beyond the time-out.
    Client client(Port(), 20);
    ASSERT_TRUE(client.Send("POST /s HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'x')));
    std::optional<Reply> r = client.Read();
    ASSERT_TRUE(r) << "no answer within 20 s of the body's stop, with a time-out of 1 s";
    EXPECT_EQ(r->body, "100000");
}

TEST_F(HttpServerTest, ABodyAtAGoodRateMayTakeLongerThanTheTimeOut) {
    handler_ = [](HttpExchange& ex) {
        std::string body(static_cast<std::size_t>(ex.BodyLeft()), '\0');
        ex.SendSimple("200 OK", std::to_string(ex.ReadBody(body.data(), body.size())));
    };
    HttpServerOptions options;
    options.ioTimeoutSeconds = 2;
    options.minBodyBytesPerSecond = 100;
    StartServer(options);
    // 100 bytes every 100 ms, ten times the least rate, for 3 s: every wait
    // far inside the time-out, the whole longer than it. Chunked, and in
    // one read of the whole announced length.
    for (bool chunked : {true, false}) {
        Client client(Port(), 20);
        ASSERT_TRUE(client.Send(chunked ? "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        : "POST /l HTTP/1.1\r\nHost: t\r\nContent-Length: 3000\r\n\r\n"));
        bool sent = true;
        for (int i = 0; i < 30 && sent; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sent = client.Send(chunked ? "64\r\n" + std::string(100, 'c') + "\r\n" : std::string(100, 'l'));
        }
        if (sent && chunked) client.Send("0\r\n\r\n");
        std::optional<Reply> r = client.Read();
        EXPECT_EQ(r ? r->body : "(the connection ended without an answer)", "3000") << (chunked ? "chunked" : "Content-Length");
    }
}

TEST_F(HttpServerTest, SlowBodiesHoldNoPagePlace) {
    handler_ = ReadsTheBodyAndAnswersItsLength(16384);
    HttpServerOptions options;
    options.workers = 2;
    StartServer(options);
    // Far more slow bodies than places, chunked and with Content-Length (a
    // page that reads it, or not): each has been heard ("100 Continue"),
    // sent in part, and then nothing more comes.
    const std::string heads[] = {
        "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
        "POST /length HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\nExpect: 100-continue\r\n\r\n",
        "GET /unread HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\nExpect: 100-continue\r\n\r\n",
    };
    const std::string parts[] = {"400\r\n" + std::string(1024, 'c') + "\r\n", std::string(1024, 'l'), std::string(1024, 'u')};
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 12; ++i) {
        slow.push_back(std::make_unique<Client>(Port()));
        ASSERT_TRUE(slow.back()->Send(heads[i % 3]));
        std::optional<Reply> interim = slow.back()->Read();
        ASSERT_TRUE(interim) << "slow client " << i << " was not heard";
        ASSERT_EQ(interim->status, "100 Continue");
        ASSERT_TRUE(slow.back()->Send(parts[i % 3]));
    }
    for (int i = 0; i < 3; ++i) {
        Client quick(Port());
        quick.Send(Get("/quick"));
        std::optional<Reply> r = quick.Read();
        ASSERT_TRUE(r) << "a request without a body waited behind the slow bodies";
        EXPECT_EQ(r->body, "0");
    }
    EXPECT_EQ(calls_, 3) << "a page ran before its body was whole";
    // A slow body that ends is read whole by its page.
    ASSERT_TRUE(slow[0]->Send("400\r\n" + std::string(1024, 'c') + "\r\n0\r\n\r\n"));
    std::optional<Reply> r = slow[0]->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "2048");
}

TEST_F(HttpServerTest, ABodyMustComeWholeWithinTheAbsoluteLimit) {
    std::atomic<long long> got{-1};
    handler_ = ReadsTheBodyAndAnswersItsLength(16384, &got);
    HttpServerOptions options;
    options.ioTimeoutSeconds = 60;  // no pause nor the least rate ends it within the test
    options.maxBodySeconds = 1;
    StartServer(options);
    Client client(Port(), 30);
    ASSERT_TRUE(client.Send("POST /s HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'x')));
    std::optional<Reply> r = client.Read();
    ASSERT_TRUE(r) << "no answer within 30 s though a body may take 1 s";
    EXPECT_EQ(r->body, "100000");
    EXPECT_EQ(*r->Header("Connection"), "close");
    EXPECT_TRUE(client.ServerClosed());
}

TEST_F(HttpServerTest, BodiesWaitWithinOneBudgetForAllConnections) {
    // The page reads the body and answers its length and a digest.
    handler_ = [](HttpExchange& ex) {
        std::string body(static_cast<std::size_t>(ex.BodyLeft()), '\0');
        const long long n = body.empty() ? 0 : ex.ReadBody(body.data(), body.size());
        body.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        ex.SendSimple("200 OK", std::to_string(body.size()) + ":" + std::to_string(std::hash<std::string>()(body)));
    };
    testsupport::TempDir tmp("bodybudget");
    ASSERT_TRUE(tmp.ok());
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    HttpServerOptions options;
    options.bodyMemoryBudget = 64 * 1024;
    options.bodyDiskBudget = 256 * 1024;
    StartServer(options);

    // A body in the making holds 150 KiB (in a file: more than the memory
    // budget).
    const std::string data(200 * 1024, 'a');
    Client holder(Port());
    ASSERT_TRUE(holder.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" +
                            data.substr(0, 150 * 1024)));
    ASSERT_TRUE(Eventually([&] { return server_->BodyBytesHeld() == 150 * 1024; })) << server_->BodyBytesHeld();

    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        // What the others leave is too little now: come back later.
        {"POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\nExpect: 100-continue\r\n\r\n", "503 Service Unavailable"},
        {"POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("20000\r\n") + std::string(0x20000, 'c') +
             "\r\n0\r\n\r\n",
         "503 Service Unavailable"},
        // Longer than either budget could ever hold.
        {"POST /d HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\nExpect: 100-continue\r\n\r\n", "413 Content Too Large"},
    };
    for (const Case& c : cases) {
        Client client(Port(), 20);
        client.Send(c.request);
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r) << c.status;
        EXPECT_EQ(r->status, c.status);
        if (r->status[0] == '5') {
            EXPECT_NE(r->Header("Retry-After"), nullptr);
        }
        EXPECT_TRUE(client.ServerClosed()) << c.status;
    }
    EXPECT_EQ(calls_, 0);
    EXPECT_EQ(server_->BodyBytesHeld(), 150u * 1024) << "a refused body keeps nothing";

    // The body ends, its page gets it whole, and what it held is free again.
    ASSERT_TRUE(holder.Send(data.substr(150 * 1024)));
    std::optional<Reply> r = holder.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(data.size()) + ":" + std::to_string(std::hash<std::string>()(data)));
    ASSERT_TRUE(Eventually([&] { return server_->BodyBytesHeld() == 0; })) << server_->BodyBytesHeld();
    Client again(Port());
    again.Send(Post("/b", data));
    r = again.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(data.size()) + ":" + std::to_string(std::hash<std::string>()(data)));
    // A chunked body is refused once it grows past what any budget holds.
    ASSERT_TRUE(Eventually([&] { return server_->BodyBytesHeld() == 0; })) << server_->BodyBytesHeld();
    Client huge(Port(), 20);
    huge.Send("POST /e HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n50000\r\n" + std::string(0x50000, 'e') +
              "\r\n0\r\n\r\n");
    r = huge.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "413 Content Too Large");
    EXPECT_EQ(calls_, 2);

    server_->Stop();
    if (before) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a body's file was left behind";
}

// The answer of /big: 24 MiB, more than the connection's buffers hold.
std::string BigAnswer() {
    std::string data(24u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4093) % 251);
    return data;
}

TEST_F(HttpServerTest, ASlowReaderHoldsNoPagePlace) {
    const std::string data = BigAnswer();
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    // /big streams the answer in pieces (with its length, or chunked);
    // any other page answers at once.
    handler_ = [&](HttpExchange& ex) {
        if (ex.Request().path != "/big") {
            ex.SendSimple("200 OK", "small");
            return;
        }
        const bool chunked = ex.Request().query == "chunked";
        ex.SendHead("200 OK", {}, chunked ? std::nullopt : std::optional<std::uint64_t>(data.size()));
        for (std::size_t at = 0; at < data.size(); at += 65536)
            if (!ex.SendBody(data.data() + at, std::min<std::size_t>(65536, data.size() - at))) break;
        ex.Finish();
        std::lock_guard lock(mu);
        ++done;
        cv.notify_all();
    };
    const auto awaitDone = [&](int count) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return done >= count; });
    };
    testsupport::TempDir tmp("backlog");
    ASSERT_TRUE(tmp.ok());
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);

    // Readers that take nothing yet: their pages end all the same, and the
    // one place serves another client meanwhile; then each reader gets its
    // whole answer, framed as the page said.
    HttpServerOptions options;
    options.workers = 1;
    options.minReaderBytesPerSecond = 1u << 30;  // a reader that takes nothing is slow at once
    StartServer(options);
    // (The readers' own buffers kept small: they must not take the answer
    // in for them.)
    const auto smallBuffer = [](Client& c) {
        int size = 64 * 1024;
        setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    };
    Client withLength(Port(), 30), chunked(Port(), 30);
    smallBuffer(withLength);
    smallBuffer(chunked);
    withLength.Send(Get("/big"));
    ASSERT_TRUE(awaitDone(1)) << "the page waited for its reader";
    chunked.Send(Get("/big?chunked"));
    ASSERT_TRUE(awaitDone(2)) << "the page waited for its reader";
    Client other(Port());
    other.Send(Get("/small"));
    std::optional<Reply> r = other.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "small");
    EXPECT_GT(server_->BodyBytesHeld(), 0u);
    for (Client* reader : {&withLength, &chunked}) {
        r = reader->Read();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->complete);
        EXPECT_EQ(r->chunked, reader == &chunked);
        EXPECT_TRUE(r->body == data) << r->body.size();
        reader->Send(Get("/next"));  // and the connection goes on
        r = reader->Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "small");
    }
    EXPECT_TRUE(Eventually([&] { return server_->BodyBytesHeld() == 0; })) << server_->BodyBytesHeld();
    server_->Stop();

    // Budgets too small for the answer: the page waits for its reader
    // rather than hold more, and the answer still arrives whole.
    options.bodyMemoryBudget = 128 * 1024;
    options.bodyDiskBudget = 1u << 20;
    StartServer(options);
    Client reader(Port(), 30);
    smallBuffer(reader);
    reader.Send(Get("/big"));
    ASSERT_TRUE(Eventually([&] { return server_->BodyBytesHeld() >= (1u << 20); }));
    EXPECT_LE(server_->BodyBytesHeld(), (1u << 20) + 128 * 1024);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(done, 2) << "24 MiB cannot have gone into the budgets and the connection's buffers";
    }
    r = reader.Read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == data) << r->body.size();
    EXPECT_TRUE(awaitDone(3));

    server_->Stop();
    if (before) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a backlog's file was left behind";
}

// Bytes a page hands over as a file: they leave from the descriptor,
// and what a slow reader has not taken when the page ends goes out later
// from a description of the server's own: no budget is spent, the page's
// descriptor (and the share locks on it) goes with the page, and a file
// put in the same name meanwhile (as an upload renames one into place)
// changes nothing of what the reader gets.
TEST_F(HttpServerTest, AFileHandedOverReachesASlowReaderAfterItsPage) {
    const std::string data = BigAnswer();
    testsupport::TempDir tmp("sendfile");
    ASSERT_TRUE(tmp.ok());
    const std::string path = tmp.path() + "/big.dat";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        std::fclose(f);
    }
    struct Case {
        const char* query;
        std::uint64_t offset, length;
        bool announced;
        bool sliced;  // the page hands the range over in two pieces
    } cases[] = {
        {"whole", 0, data.size(), true, false},
        {"range", 12345, 5u << 20, true, false},
        {"chunked", 0, data.size(), false, false},
        {"pieces", 777, 9u << 20, true, true},
        {"short", 100, 16 * 1024, true, false},  // shorter than a descriptor's send is worth: bytes
        {"mid", 4097, 48 * 1024, true, false},   // from the descriptor, only its last byte held back
    };
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    std::vector<bool> sent(std::size(cases));
    handler_ = [&](HttpExchange& ex) {
        if (ex.Request().path != "/file") {
            ex.SendSimple("200 OK", "small");
            return;
        }
        const std::size_t i = std::stoul(ex.Request().query);
        const Case& c = cases[i];
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ex.SendHead("200 OK", {}, c.announced ? std::optional<std::uint64_t>(c.length) : std::nullopt);
        bool ok = fd >= 0;
        if (ok && c.sliced) {
            const std::uint64_t first = c.length / 3;
            ok = ex.SendFile(fd, c.offset, first) && ex.SendFile(fd, c.offset + first, c.length - first);
        } else if (ok) {
            ok = ex.SendFile(fd, c.offset, c.length);
        }
        ok = ex.Finish() && ok;
        if (fd >= 0) close(fd);
        std::lock_guard lock(mu);
        sent[i] = ok;
        ++done;
        cv.notify_all();
    };
    HttpServerOptions options;
    options.workers = 1;
    options.minReaderBytesPerSecond = 1u << 30;  // a reader that takes nothing is slow at once
    options.bodyMemoryBudget = 64 * 1024;        // far too small to hold these answers
    options.bodyDiskBudget = 0;
    StartServer(options);
    std::vector<std::unique_ptr<Client>> readers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        readers.push_back(std::make_unique<Client>(Port(), 30));
        int size = 64 * 1024;
        setsockopt(readers.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        readers.back()->Send(Get("/file?" + std::to_string(i)));
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done == static_cast<int>(i) + 1; }))
            << cases[i].query << ": the page waited for its reader";
        EXPECT_TRUE(sent[i]) << cases[i].query;
    }
    // Another client is served by the one place meanwhile, and the name
    // gets other contents.
    Client other(Port());
    other.Send(Get("/small"));
    std::optional<Reply> r = other.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "small");
    const std::string replacement = tmp.path() + "/new.dat";
    {
        std::FILE* f = std::fopen(replacement.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("other", f);
        std::fclose(f);
    }
    ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        r = readers[i]->Read();
        ASSERT_TRUE(r) << c.query;
        EXPECT_TRUE(r->complete) << c.query;
        EXPECT_EQ(r->chunked, !c.announced) << c.query;
        EXPECT_TRUE(r->body == data.substr(c.offset, c.length)) << c.query << ": " << r->body.size();
        readers[i]->Send(Get("/next"));  // and the connection goes on
        r = readers[i]->Read();
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->body, "small") << c.query;
    }
}

// A file that holds less than the range a page hands over: the page is
// told at once, whichever way the bytes would leave (read as bytes, held
// whole for the answer's end, or sent from the descriptor), and the client
// gets a cut answer, never bytes from elsewhere; a whole range of the same
// sizes arrives whole.
TEST_F(HttpServerTest, AFileShorterThanItsRangeCutsTheAnswerAndTellsThePage) {
    testsupport::TempDir tmp("shortfile");
    ASSERT_TRUE(tmp.ok());
    const std::string path = tmp.path() + "/data.dat";
    std::string data(200 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        std::fclose(f);
    }
    const std::uint64_t sizes[] = {16 * 1024, 48 * 1024, 64 * 1024, 160 * 1024};
    std::atomic<int> told{-1};
    handler_ = [&](HttpExchange& ex) {
        // "/N/offset": the range of sizes[N] at offset.
        const std::string& q = ex.Request().query;
        const std::uint64_t length = sizes[std::stoul(q)];
        const std::uint64_t offset = std::stoull(q.substr(q.find('/') + 1));
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ex.SendHead("200 OK", {}, length);
        const bool sent = fd >= 0 && ex.SendFile(fd, offset, length);
        told = sent ? 1 : 0;
        ex.Finish();
        if (fd >= 0) close(fd);
    };
    StartServer();
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        for (const bool whole : {true, false}) {
            const std::uint64_t offset = whole ? 1000 : data.size() - sizes[i] / 2;
            const std::string what = std::to_string(sizes[i]) + (whole ? " whole" : " short");
            Client client(Port());
            client.Send(Get("/f?" + std::to_string(i) + "/" + std::to_string(offset)));
            std::optional<Reply> r = client.Read();
            ASSERT_TRUE(r) << what;
            EXPECT_EQ(told.load(), whole ? 1 : 0) << what;
            EXPECT_EQ(r->complete, whole) << what;
            const std::string expected = data.substr(offset, whole ? sizes[i] : std::string::npos);
            EXPECT_TRUE(expected.starts_with(r->body)) << what << ": bytes the file does not hold at that place";
            if (whole) {
                EXPECT_EQ(r->body.size(), sizes[i]) << what;
            }
        }
    }
}

// Lowers the process's descriptor limit for a test, and fills descriptors
// as other holders (a page's locks) would; all is given back at the end.
class DescriptorSqueeze {
public:
    explicit DescriptorSqueeze(int headroom) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = static_cast<rlim_t>(NextFree() + headroom);
        ok_ = setrlimit(RLIMIT_NOFILE, &lower) == 0;
        limit_ = static_cast<int>(lower.rlim_cur);
    }
    ~DescriptorSqueeze() {
        for (int fd : held_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }
    int Limit() const { return limit_; }
    // Takes descriptors until the lowest free one is `fd` (or none is left
    // when fd is the limit).
    void FillUpTo(int fd) {
        while (NextFree() < fd) {
            const int taken = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (taken < 0) break;
            held_.push_back(taken);
        }
    }
    void GiveOneBack() {
        close(held_.back());
        held_.pop_back();
    }
    static int NextFree() {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) close(fd);
        return fd;
    }

private:
    rlimit saved_{};
    bool ok_ = false;
    int limit_ = 0;
    std::vector<int> held_;
};

TEST_F(HttpServerTest, NearTheDescriptorLimitNewConnectionsAreToldToComeBack) {
    DescriptorSqueeze squeeze(64);
    ASSERT_TRUE(squeeze.ok());
    HttpServerOptions options;
    options.reservedDescriptors = 16;
    StartServer(options);
    Client holder(Port());  // a client that came before, on a kept connection
    holder.Send(Get("/first"));
    ASSERT_TRUE(holder.Read());

    // Others take the descriptors up to the reserve: the next connection
    // (its client's end takes one, the server's end the first reserved one)
    // is refused, while the kept connection's pages still run.
    squeeze.FillUpTo(squeeze.Limit() - 17);
    {
        Client late(Port());
        ASSERT_TRUE(late.Connected());
        late.Send(Get("/late"));
        std::optional<Reply> r = late.Read();
        ASSERT_TRUE(r) << "a connection in the reserve was left unanswered";
        EXPECT_EQ(r->status, "503 Service Unavailable");
        EXPECT_NE(r->Header("Retry-After"), nullptr);
    }
    holder.Send(Get("/again"));
    std::optional<Reply> r = holder.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /again");

    // At the limit itself (one descriptor left, for the client's end): the
    // connection is answered rather than left waiting in the queue.
    squeeze.FillUpTo(squeeze.Limit());
    squeeze.GiveOneBack();
    {
        Client atLimit(Port());
        ASSERT_TRUE(atLimit.Connected());
        atLimit.Send(Get("/limit"));
        std::optional<Reply> refused = atLimit.Read();
        ASSERT_TRUE(refused) << "a connection at the descriptor limit was left unanswered";
        EXPECT_EQ(refused->status, "503 Service Unavailable");
        EXPECT_NE(refused->Header("Retry-After"), nullptr);
    }
    EXPECT_EQ(calls_, 2);
}

TEST_F(HttpServerTest, TurnsAwayConnectionsBeyondTheLimit) {
    HttpServerOptions options;
    options.maxConnections = 1;
    StartServer(options);
    Client first(Port());
    first.Send(Get("/held"));
    ASSERT_TRUE(first.Read());  // the first connection is being served and stays open
    Client second(Port());
    std::optional<Reply> r = second.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "503 Service Unavailable");
    EXPECT_TRUE(second.ServerClosed());
    first.Send(Get("/again"));
    ASSERT_TRUE(first.Read());
}

TEST_F(HttpServerTest, IdleAndSlowConnectionsDoNotShutOutAClient) {
    HttpServerOptions options;
    options.workers = 2;
    StartServer(options);
    // Far more connections than workers: silent ones, and ones stuck in
    // the middle of a head.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<Client>(Port()));
        ASSERT_TRUE(idle.back()->Connected());
        if (i % 2) idle.back()->Send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Part: ");
    }
    for (int i = 0; i < 3; ++i) {
        Client active(Port());
        active.Send(Get("/active"));
        std::optional<Reply> r = active.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, "200 OK");
        EXPECT_EQ(r->body, "GET /active");
    }
    EXPECT_EQ(calls_, 3);
}

// A connection lives on one loop, whose thread runs its pages: a page that
// holds that thread long does not hold the loop's other connections, nor
// the new ones that come to it in turn.
TEST_F(HttpServerTest, APageThatHoldsItsThreadDoesNotHoldItsNeighbours) {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    handler_ = [&](HttpExchange& ex) {
        if (ex.Request().target == "/hold") {
            std::unique_lock lock(mu);
            holding = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        ex.SendSimple("200 OK", ex.Request().target);
    };
    HttpServerOptions options;
    options.workers = 2;
    StartServer(options);
    Client holder(Port());
    ASSERT_TRUE(holder.Send(Get("/hold")));
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return holding; });
    }
    for (int i = 0; i < 6; ++i) {
        Client quick(Port());
        ASSERT_TRUE(quick.Send(Get("/quick")));
        std::optional<Reply> r = quick.Read();
        ASSERT_TRUE(r) << "connection " << i << " waited for another's page";
        EXPECT_EQ(r->body, "/quick");
    }
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    std::optional<Reply> r = holder.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/hold");
}

// Connections that were all waiting in the listen queue when accepting
// began are taken in one go: each is served, on its own, in any order.
TEST_F(HttpServerTest, ConnectionsWaitingInTheQueueAreAllServed) {
    StartServer({}, false);
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 100; ++i) {
        waiting.push_back(std::make_unique<Client>(Port()));
        ASSERT_TRUE(waiting.back()->Connected());
    }
    server_->Start();
    for (int i = 99; i >= 0; --i) {
        waiting[static_cast<std::size_t>(i)]->Send(Get("/n" + std::to_string(i)));
        std::optional<Reply> r = waiting[static_cast<std::size_t>(i)]->Read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, "200 OK");
        EXPECT_EQ(r->body, "GET /n" + std::to_string(i));
    }
    EXPECT_EQ(calls_, 100);
}

TEST_F(HttpServerTest, TakesChunkedBodiesWhole) {
    handler_ = [](HttpExchange& ex) {
        std::string body(static_cast<std::size_t>(ex.BodyLeft()), '\0');
        const long long n = body.empty() ? 0 : ex.ReadBody(body.data(), body.size());
        ex.SendSimple("200 OK", std::to_string(ex.Request().contentLength) + ":" + body.substr(0, n > 0 ? n : 0));
    };
    HttpServerOptions options;
    options.maxBodyBytes = 100;
    StartServer(options);
    const std::string head = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string body;
        const char* status;
        const char* answer;
    } cases[] = {
        {"4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n", "200 OK", "9:Wikipedia"},
        {"0\r\nX-Trailer: t\r\n\r\n", "200 OK", "0:"},
        {"40\r\n" + std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n", "413 Content Too Large", nullptr},
        {"zz\r\nabc\r\n0\r\n\r\n", "400 Bad Request", nullptr},
    };
    for (const Case& c : cases) {
        Client client(Port());
        // Sent in two pieces, the second after the head has been taken.
        client.Send(head + c.body.substr(0, 3));
        client.Send(c.body.substr(3) + Get("/after"));
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.body;
        if (!c.answer) {
            EXPECT_TRUE(client.ServerClosed()) << c.body;
            continue;
        }
        EXPECT_EQ(r->body, c.answer);
        // The request after the body on the same connection.
        std::optional<Reply> next = client.Read();
        ASSERT_TRUE(next) << c.body;
        EXPECT_EQ(next->body, "0:");
    }
}

// Chunked or with Content-Length, sent with the head and with the next
// request right behind: each byte arrives, in order, and none of the next
// request is taken for the body.
TEST_F(HttpServerTest, LongBodiesWaitInAnUnnamedFileAndArriveWhole) {
    // The body as the handler reads it, in pieces of an odd size.
    handler_ = [](HttpExchange& ex) {
        std::string body;
        char piece[70001];
        for (long long n; (n = ex.ReadBody(piece, sizeof piece)) > 0;) body.append(piece, static_cast<std::size_t>(n));
        ex.SendSimple("200 OK", std::to_string(ex.Request().contentLength) + ":" + std::to_string(body.size()) + ":" +
                                    std::to_string(std::hash<std::string>()(body)));
    };
    testsupport::TempDir tmp("chunkspill");
    ASSERT_TRUE(tmp.ok());
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    StartServer();
    for (const bool chunked : {true, false})
    for (std::size_t size : {std::size_t(1000), std::size_t(1024 * 1024), std::size_t(3 * 1024 * 1024 + 12345)}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 977) % 251);
        std::string request;
        if (chunked) {
            request = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (std::size_t at = 0; at < size; at += 65536) {
                const std::size_t n = std::min<std::size_t>(65536, size - at);
                char len[16];
                std::snprintf(len, sizeof len, "%zx\r\n", n);
                request += len + data.substr(at, n) + "\r\n";
            }
            request += "0\r\n\r\n";
        } else {
            request = "POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + data;
        }
        Client client(Port());
        client.Send(request + Get("/after"));
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r) << size;
        const std::string expected = std::to_string(size) + ":" + std::to_string(size) + ":" +
                                     std::to_string(std::hash<std::string>()(data));
        EXPECT_EQ(r->body, expected);
        std::optional<Reply> next = client.Read();
        ASSERT_TRUE(next) << size;
        EXPECT_EQ(next->body, "0:0:" + std::to_string(std::hash<std::string>()("")));
    }
    server_->Stop();
    if (before) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a body's file was left behind";
}

TEST_F(HttpServerTest, AChunkedBodysFramingIsBoundedLikeAHead) {
    HttpServerOptions options;
    options.maxHeaderBytes = 1024;
    options.maxBodyBytes = 100;
    StartServer(options);
    const std::string head = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string cases[] = {
        head + "3;x=" + std::string(8u << 20, 'p') + "\r\nabc\r\n0\r\n\r\n",   // a chunk extension held in memory
        head + "3\r\nabc\r\n0\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n",  // a trailer beyond the head's bound
        head + "3\r\nabc\r\n0\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n",  // longer than the parser keeps a field
    };
    for (const std::string& request : cases) {
        Client client(Port(), 30);
        client.Send(request);
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r) << request.size();
        EXPECT_EQ(r->status, "431 Request Header Fields Too Large") << request.size();
    }
    EXPECT_EQ(calls_, 0);
    Client next(Port());  // and the server goes on serving
    next.Send(Get("/next"));
    std::optional<Reply> r = next.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "200 OK");
}

TEST_F(HttpServerTest, RequestsOfOneKeyRunOneAtATimeInOrderOthersPass) {
    // /hold of key "a" waits until released; meanwhile key "b" is served,
    // and the next request of "a" waits its turn.
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::vector<std::string> started;
    int activeA = 0, overlapA = 0;
    handler_ = [&](HttpExchange& ex) {
        const std::string key = *ex.Request().Header("X-Key");
        std::unique_lock lock(mu);
        started.push_back(ex.Request().path);
        if (key == "a" && ++activeA > 1) ++overlapA;
        if (ex.Request().path == "/hold") {
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        if (key == "a") --activeA;
        lock.unlock();
        ex.SendSimple("200 OK", ex.Request().path);
    };
    HttpServerOptions options;
    options.workers = 4;
    options.orderKey = [](const HttpRequest& r) {
        const std::string* k = r.Header("X-Key");
        return k ? *k : std::string();
    };
    StartServer(options);
    Client first(Port()), second(Port()), other(Port());
    first.Send(Get("/hold", "X-Key: a\r\n"));
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return held; });
    }
    second.Send(Get("/next", "X-Key: a\r\n"));
    other.Send(Get("/other", "X-Key: b\r\n"));
    std::optional<Reply> r = other.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/other");
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(std::count(started.begin(), started.end(), "/next"), 0) << "ran beside the held request of its key";
        release = true;
    }
    cv.notify_all();
    r = first.Read();
    ASSERT_TRUE(r);
    r = second.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/next");
    // Many requests of one key from many connections never overlap.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(Port()));
        std::string burst;
        for (int j = 0; j < 5; ++j) burst += Get("/many", "X-Key: a\r\n");
        clients.back()->Send(burst);
    }
    for (auto& c : clients)
        for (int j = 0; j < 5; ++j) ASSERT_TRUE(c->Read());
    std::lock_guard lock(mu);
    EXPECT_EQ(overlapA, 0);
}

TEST_F(HttpServerTest, AFullQueueAnswersBusyWithRetryAfter) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int running = 0;
    handler_ = [&](HttpExchange& ex) {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        lock.unlock();
        ex.SendSimple("200 OK", "done");
    };
    HttpServerOptions options;
    options.workers = 1;
    options.maxQueued = 1;
    StartServer(options);
    Client busy(Port()), waiting(Port()), refused(Port());
    busy.Send(Get("/1"));
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return running == 1; });
    }
    // One of the two takes the one place in the queue, the other is
    // refused at once: the first to answer is the refusal.
    waiting.Send(Get("/2"));
    refused.Send(Get("/3"));
    pollfd both[2] = {{waiting.Fd(), POLLIN, 0}, {refused.Fd(), POLLIN, 0}};
    ASSERT_EQ(poll(both, 2, 10000), 1);
    Client& first = (both[0].revents & POLLIN) ? waiting : refused;
    Client& queued = (both[0].revents & POLLIN) ? refused : waiting;
    std::optional<Reply> r = first.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "503 Service Unavailable");
    ASSERT_NE(r->Header("Retry-After"), nullptr);
    EXPECT_TRUE(first.ServerClosed());
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(busy.Read());
    std::optional<Reply> second = queued.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "done");
}

TEST_F(HttpServerTest, AHostTaskThatFailsKeepsNeitherItsSlotNorItsKey) {
    HttpServerOptions options;
    options.workers = 1;
    StartServer(options);
    const HttpServer::Poster post = server_->WorkerPoster();
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    ASSERT_TRUE(post("session", [] { throw std::runtime_error("a failing release"); }));
    ASSERT_TRUE(post("session", [&] {
        std::lock_guard lock(mu);
        ran = true;
        cv.notify_all();
    }));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran; })) << "the key's next task never ran";
    }
    Client client(Port());
    client.Send(Get("/after"));
    std::optional<Reply> r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "200 OK");
}

TEST_F(HttpServerTest, StopEndsIdleConnectionsAndRefusesNewOnes) {
    StartServer();
    const std::uint16_t port = Port();
    Client idle(port);
    idle.Send(Get("/x"));
    ASSERT_TRUE(idle.Read());
    server_->Stop();
    EXPECT_TRUE(idle.ServerClosed());
    Client late(port, 2);
    EXPECT_FALSE(late.Connected());
    EXPECT_EQ(calls_, 1);
    server_.reset();

    // With no connection at all, Stop still ends the accepting before it
    // returns (the loop used to end first, leaving the socket listening).
    for (int round = 0; round < 50; ++round) {
        StartServer();
        const std::uint16_t again = Port();
        server_->Stop();
        Client after(again, 2);
        ASSERT_FALSE(after.Connected()) << "round " << round << ": a connection was taken after Stop";
        server_.reset();
    }
}

TEST_F(HttpServerTest, EachRequestOnAConnectionStartsAfresh) {
    // Requests of every kind, one after the other on one connection: what
    // one request was (its body in a file, in chunks, its answer streamed)
    // must not show in the next.
    handler_ = [](HttpExchange& ex) {
        if (ex.Request().path == "/stream") {
            ex.SendHead("200 OK", {}, std::nullopt);
            ex.SendBody("abc", 3);
            ex.Finish();
            return;
        }
        std::string body;
        char buf[65536];
        for (long long n; (n = ex.ReadBody(buf, sizeof buf)) > 0;) body.append(buf, static_cast<std::size_t>(n));
        const std::string ends = body.size() >= 6 ? body.substr(0, 3) + body.substr(body.size() - 3) : body;
        ex.SendSimple("200 OK", std::to_string(body.size()) + " " + ends);
    };
    StartServer();
    const std::string large = "abc" + std::string(1536 * 1024, '.') + "xyz";  // waits in a file
    const struct {
        std::string request;
        std::string body;
        bool chunked;
    } steps[] = {
        {Post("/upload", large), std::to_string(large.size()) + " abcxyz", false},
        {Get("/stream"), "abc", true},
        {Post("/upload", "def"), "3 def", false},
        {"POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nghi\r\n2\r\njk\r\n0\r\n\r\n", "5 ghijk", false},
        {Get("/sized"), "0 ", false},
        {Post("/upload", large), std::to_string(large.size()) + " abcxyz", false},
        {Get("/stream"), "abc", true},
        {Post("/upload", ""), "0 ", false},
    };
    Client client(Port());
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        ASSERT_TRUE(client.Send(steps[i].request));
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, "200 OK");
        EXPECT_TRUE(r->complete);
        EXPECT_EQ(r->body, steps[i].body);
        EXPECT_EQ(r->chunked, steps[i].chunked);
        EXPECT_EQ(r->Header("Content-Length") != nullptr, !steps[i].chunked);
        EXPECT_EQ(r->Header("Connection"), nullptr);
    }
    EXPECT_EQ(calls_, static_cast<int>(std::size(steps)));
    ASSERT_TRUE(Eventually([&] { return server_->BodyBytesHeld() == 0; })) << server_->BodyBytesHeld();
}

}  // namespace
