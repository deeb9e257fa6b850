// For the HTTP host's tests: a client on a raw TCP connection that sends
// bytes exactly as given and reads responses as they arrive (Content-Length,
// chunked, or up to the end of the connection), so that the tests see the
// framing and the connection's fate, not only the content.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httptest {

inline char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    return true;
}

struct Reply {
    std::string status;  // the status line after "HTTP/1.1 "
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;
    bool complete = false;  // the body ended as its framing says

    const std::string* Header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (SameName(n, name)) return &v;
        return nullptr;
    }
    std::size_t CountHeaders(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& h : headers) n += SameName(h.first, name);
        return n;
    }
};

class Client {
public:
    // Connects to 127.0.0.1:port; reads wait at most timeoutSeconds.
    explicit Client(std::uint16_t port, int timeoutSeconds = 10) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{};
        tv.tv_sec = timeoutSeconds;
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    int Fd() const { return fd_; }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // No more bytes from this side; the answer can still be read.
    void ShutdownSending() { shutdown(fd_, SHUT_WR); }

    // One response; nullopt when the connection ended (or timed out) before
    // a whole head came.
    std::optional<Reply> Read() {
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill()) return std::nullopt;
        Reply r;
        std::string head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        std::size_t nl = head.find("\r\n");
        const std::string first = head.substr(0, nl);
        if (first.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
        r.status = first.substr(9);
        for (std::size_t pos = nl + 2; pos < head.size();) {
            std::size_t e = head.find("\r\n", pos);
            const std::string line = head.substr(pos, e - pos);
            const std::size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
            pos = e + 2;
        }
        const int code = std::stoi(r.status.substr(0, 3));
        if (code / 100 == 1 || code == 204 || code == 304) {
            r.complete = true;
        } else if (const std::string* te = r.Header("Transfer-Encoding")) {
            r.chunked = *te == "chunked";
            r.complete = ReadChunks(r.body);
        } else if (const std::string* cl = r.Header("Content-Length")) {
            const std::size_t length = std::stoull(*cl);
            while (buf_.size() < length)
                if (!Fill()) break;
            const std::size_t n = std::min(length, buf_.size());
            r.body = buf_.substr(0, n);
            buf_.erase(0, n);
            r.complete = n == length;
        } else {
            while (Fill()) {
            }
            r.body = std::move(buf_);
            buf_.clear();
            r.complete = true;
        }
        return r;
    }

    // Whether the server closed the connection (no byte more comes).
    bool ServerClosed() {
        if (!buf_.empty()) return false;
        return !Fill() && eof_;
    }

    // Bytes that arrived and were not read as a response yet.
    const std::string& Pending() const { return buf_; }

private:
    bool Fill() {
        char tmp[65536];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n == 0) eof_ = true;
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    bool ReadChunks(std::string& body) {
        for (;;) {
            std::size_t e;
            while ((e = buf_.find("\r\n")) == std::string::npos)
                if (!Fill()) return false;
            const std::size_t size = std::stoull(buf_.substr(0, e), nullptr, 16);
            while (buf_.size() < e + 2 + size + 2)
                if (!Fill()) return false;
            if (buf_.compare(e + 2 + size, 2, "\r\n") != 0) return false;
            body += buf_.substr(e + 2, size);
            buf_.erase(0, e + 2 + size + 2);
            if (size == 0) return true;
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

// A GET request of the target with the extra header lines ("Name: value\r\n").
inline std::string Get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

inline std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

}  // namespace httptest
