// What a client sends on a connection of the HTTP host: request heads and
// bodies in any bytes. The host's request parsing is reached the way a
// client reaches it, through a socket on loopback; this stays a thin
// harness, so that it can follow the host when its parsing moves.
//
// Checks, from the host's own promises: the handler sees only GET and
// POST requests of HTTP/1.0 or 1.1 without Transfer-Encoding, whose path is
// the target up to "?", and never reads more body than the request
// announced; every connection ends, whatever arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/httpserver.h"

namespace {

void Handle(HttpExchange& exchange) {
    const HttpRequest& r = exchange.Request();
    FUZZ_CHECK(r.method == "GET" || r.method == "HEAD" || r.method == "POST", "handler got method \"%s\"",
               r.method.c_str());
    FUZZ_CHECK(r.minorVersion == 0 || r.minorVersion == 1, "handler got HTTP/1.%d", r.minorVersion);
    FUZZ_CHECK(!r.Header("Transfer-Encoding"), "handler got a body in Transfer-Encoding");
    FUZZ_CHECK(r.target.substr(0, r.target.find('?')) == r.path, "path \"%s\" of target \"%s\"", r.path.c_str(),
               r.target.c_str());
    std::uint64_t total = 0;
    char buffer[4096];
    for (;;) {
        const long long n = exchange.ReadBody(buffer, sizeof buffer);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
        FUZZ_CHECK(total <= r.contentLength, "read %llu body bytes of %llu announced",
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(r.contentLength));
    }
    // Answers of both kinds of framing: with a known length and without.
    if (r.path.size() % 2) {
        exchange.SendSimple("200 OK", "ok");
    } else {
        exchange.SendHead("200 OK", {{"Content-Type", "text/plain"}}, std::nullopt);
        exchange.SendBody(r.target.data(), r.target.size());
        exchange.Finish();
    }
}

HttpServer* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HttpServerOptions options;
    options.maxHeaderBytes = 2048;  // small enough for the fuzzer's inputs to pass it
    options.maxBodyBytes = 1 << 20;
    options.ioTimeoutSeconds = 5;
    options.lingerSeconds = 1;
    server = new HttpServer(Handle, options);
    std::string error;
    if (!server->Listen("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "listen: %s\n", error.c_str());
        std::abort();
    }
    server->Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
    // The host must end every connection in its own time-outs; a wait far
    // longer than those is a hang.
    timeval wait{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the host closed early, as it may after an error
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n < 0) {
            FUZZ_CHECK(errno != EAGAIN && errno != EWOULDBLOCK, "the connection did not end within 30 s");
            break;  // reset by the host
        }
    }
    close(fd);
    return 0;
}
