#include "host/httpserver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

std::string_view TrimWhite(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether the comma-separated list holds the token (without case).
bool ListHas(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (SameName(TrimWhite(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool IsFramingHeader(std::string_view name) {
    return SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding") || SameName(name, "Connection");
}

const char* ReasonOf(int code) {
    switch (code) {
    case 400: return "Bad Request";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

std::string AddressText(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

bool SendAllTo(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string ErrorResponse(int code) {
    const std::string text = std::to_string(code) + " " + ReasonOf(code) + "\n";
    return "HTTP/1.1 " + std::to_string(code) + " " + ReasonOf(code) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

void SetTimeouts(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
    for (const HttpHeader& h : headers)
        if (SameName(h.name, name)) return &h.value;
    return nullptr;
}

bool ParseListenAddress(std::string_view text, std::string& host, std::uint16_t& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string_view::npos) {
        return false;  // a bare IPv6 address is ambiguous
    }
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long value = std::stoul(std::string(p));
    if (value > 65535) return false;
    host.assign(h);
    port = static_cast<std::uint16_t>(value);
    return true;
}

// ---- server state ------------------------------------------------------------------

struct HttpServer::State {
    HttpHandler handler;
    HttpServerOptions options;
    int listenFd = -1;
    std::thread acceptThread;
    std::mutex mu;
    std::condition_variable gone;
    std::set<int> connections;
    bool stopping = false;

    void AcceptLoop(const std::shared_ptr<State>& self);
};

// ---- one connection --------------------------------------------------------------

class HttpConnection {
public:
    HttpConnection(int fd, HttpServer::State& server, std::string remote)
        : fd_(fd), server_(server), remote_(std::move(remote)) {}

    void Serve();

    // Reading. Fill waits for more bytes as long as the socket's time-out
    // allows, and no later than `deadline` when one is given.
    using Clock = std::chrono::steady_clock;
    bool Fill(std::optional<Clock::time_point> deadline = std::nullopt);
    std::size_t Buffered() const { return in_.size() - inPos_; }
    std::size_t AwaitBody(std::size_t want);
    long long ReadBody(void* into, std::size_t size);

    // Writing.
    bool SendAll(const char* data, std::size_t size);
    bool SendHead(std::string_view status, const std::vector<HttpHeader>& headers,
                  std::optional<std::uint64_t> contentLength);
    bool SendBody(const void* data, std::size_t size);
    bool Finish();

    HttpRequest request;
    std::uint64_t bodyLeft = 0;
    bool headSent = false;
    bool closeAfter = false;

private:
    // 0: a request is in `request`; -1: the connection ended quietly; else
    // the HTTP status code to answer before closing.
    int ReadRequest();
    int ParseHead(std::string_view block);
    void ResetExchange();
    void ServeRequests();
    void Linger();

    int fd_;
    HttpServer::State& server_;
    std::string remote_;
    std::string in_;
    std::size_t inPos_ = 0;
    bool ioFailed_ = false;  // the peer closed, a read failed or timed out

    bool keepAlive_ = true;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool finished_ = false;
    bool chunked_ = false;
    bool bodiless_ = false;
    std::optional<std::uint64_t> announced_;
    std::uint64_t bodySent_ = 0;
    std::optional<Clock::time_point> bodyWaitStart_;  // when the handler first waited for body bytes
};

bool HttpConnection::Fill(std::optional<Clock::time_point> deadline) {
    if (ioFailed_) return false;
    if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        int ready;
        do ready = left > 0 ? poll(&p, 1, static_cast<int>(std::min<long long>(left, INT32_MAX))) : 0;
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            ioFailed_ = true;
            return false;
        }
    }
    if (inPos_ > 0 && (inPos_ == in_.size() || inPos_ >= 64 * 1024)) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    constexpr std::size_t kStep = 64 * 1024;
    const std::size_t old = in_.size();
    in_.resize(old + kStep);
    ssize_t n;
    do n = recv(fd_, in_.data() + old, kStep, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        in_.resize(old);
        ioFailed_ = true;
        return false;
    }
    in_.resize(old + static_cast<std::size_t>(n));
    return true;
}

int HttpConnection::ReadRequest() {
    const std::size_t limit = server_.options.maxHeaderBytes;
    // The whole head, not each of its pieces, must come within the
    // time-out: a client trickling it byte by byte would hold the
    // connection's thread for ever.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(server_.options.ioTimeoutSeconds);
    std::size_t scan = 0;  // where the search for the end of the head goes on
    for (;;) {
        // Empty lines before a request line are skipped.
        while (inPos_ < in_.size() && (in_[inPos_] == '\r' || in_[inPos_] == '\n')) {
            ++inPos_;
            scan = 0;
        }
        const std::string_view avail(in_.data() + inPos_, in_.size() - inPos_);
        std::size_t end = std::string_view::npos, next = 0;
        for (std::size_t i = scan; i < avail.size(); ++i) {
            if (avail[i] != '\n') continue;
            if (i + 1 < avail.size() && avail[i + 1] == '\n') {
                end = i + 1, next = i + 2;
                break;
            }
            if (i + 2 < avail.size() && avail[i + 1] == '\r' && avail[i + 2] == '\n') {
                end = i + 1, next = i + 3;
                break;
            }
        }
        if (end != std::string_view::npos) {
            if (end > limit) return 431;
            const std::string block(avail.substr(0, end));
            inPos_ += next;
            return ParseHead(block);
        }
        if (avail.size() > limit) return 431;
        // Fill keeps the unread bytes in order, so the search goes on
        // where it stopped (a line end may straddle the two reads).
        scan = avail.size() >= 3 ? avail.size() - 3 : 0;
        if (!Fill(deadline)) return -1;
    }
}

int HttpConnection::ParseHead(std::string_view block) {
    std::vector<std::string_view> lines;
    while (!block.empty()) {
        std::size_t nl = block.find('\n');
        std::string_view line = block.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        block.remove_prefix(nl + 1);
    }
    if (lines.empty()) return 400;

    // METHOD SP TARGET SP HTTP/d.d
    const std::string_view first = lines[0];
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) return 400;
    const std::string_view method = first.substr(0, sp1), target = first.substr(sp1 + 1, sp2 - sp1 - 1),
                           version = first.substr(sp2 + 1);
    if (!IsToken(method)) return 400;
    if (target.empty() || target.front() != '/' ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return 400;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9')
        return 400;

    HttpRequest r;
    r.method.assign(method);
    r.target.assign(target);
    const std::size_t q = target.find('?');
    r.path.assign(target.substr(0, q));
    if (q != std::string_view::npos) r.query.assign(target.substr(q + 1));
    r.remoteAddress = remote_;

    std::optional<std::uint64_t> length;
    bool lengthTooLarge = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.front() == ' ' || line.front() == '\t') return 400;  // folded lines are not accepted
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return 400;
        const std::string_view value = TrimWhite(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }))
            return 400;
        HttpHeader h{std::string(line.substr(0, colon)), std::string(value)};
        if (SameName(h.name, "Content-Length")) {
            if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return 400;
            std::uint64_t n = 0;
            bool overflow = false;
            for (char c : value) {
                const unsigned digit = static_cast<unsigned>(c - '0');
                if (n > (UINT64_MAX - digit) / 10) overflow = true;
                else n = n * 10 + digit;
            }
            if (overflow) lengthTooLarge = true;
            else if (length && *length != n) return 400;
            length = n;
        }
        r.headers.push_back(std::move(h));
    }

    if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return 505;
    r.minorVersion = version[7] - '0';
    if (r.method != "GET" && r.method != "POST") return 501;
    if (r.Header("Transfer-Encoding")) return 501;
    if (lengthTooLarge || (length && *length > server_.options.maxBodyBytes)) return 413;
    r.contentLength = length.value_or(0);

    const std::string* connection = r.Header("Connection");
    keepAlive_ = r.minorVersion == 1 && !(connection && ListHas(*connection, "close"));
    const std::string* expect = r.Header("Expect");
    expectContinue_ = r.minorVersion == 1 && expect && SameName(*expect, "100-continue");
    bodyLeft = r.contentLength;
    request = std::move(r);
    return 0;
}

void HttpConnection::ResetExchange() {
    headSent = false;
    closeAfter = false;
    continueSent_ = false;
    finished_ = false;
    chunked_ = false;
    bodiless_ = false;
    announced_.reset();
    bodySent_ = 0;
    bodyWaitStart_.reset();
}

std::size_t HttpConnection::AwaitBody(std::size_t want) {
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, bodyLeft));
    if (want > 0 && expectContinue_ && !continueSent_ && !headSent) {
        continueSent_ = true;
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!SendAll(kContinue, sizeof kContinue - 1)) return 0;
    }
    // The body must come at the least rate on average from the first wait
    // for it on, after a time-out's grace: a client trickling it would
    // otherwise hold the connection's thread for as long as it likes.
    if (Buffered() < want && !bodyWaitStart_) bodyWaitStart_ = Clock::now();
    while (Buffered() < want) {
        const std::uint64_t arrived = request.contentLength - bodyLeft + std::min<std::uint64_t>(Buffered(), bodyLeft);
        const std::size_t rate = std::max<std::size_t>(server_.options.minBodyBytesPerSecond, 1);
        const Clock::time_point deadline = *bodyWaitStart_ + std::chrono::seconds(server_.options.ioTimeoutSeconds) +
                                           std::chrono::milliseconds(arrived * 1000 / rate);
        if (!Fill(deadline)) break;
    }
    return std::min(Buffered(), want);
}

long long HttpConnection::ReadBody(void* into, std::size_t size) {
    const std::size_t n = AwaitBody(size);
    if (n == 0 && size > 0 && bodyLeft > 0) return -1;
    std::memcpy(into, in_.data() + inPos_, n);
    inPos_ += n;
    bodyLeft -= n;
    return static_cast<long long>(n);
}

bool HttpConnection::SendAll(const char* data, std::size_t size) {
    if (SendAllTo(fd_, data, size)) return true;
    closeAfter = true;
    return false;
}

bool HttpConnection::SendHead(std::string_view status, const std::vector<HttpHeader>& headers,
                              std::optional<std::uint64_t> contentLength) {
    if (headSent) return false;
    headSent = true;
    const int code = status.size() >= 3 ? (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0') : 0;
    // These answers have no body whatever is said; an interim (1xx) status
    // as the final answer leaves the client nothing to wait for but the
    // end of the connection.
    bodiless_ = code / 100 == 1 || code == 204 || code == 304;
    if (code / 100 == 1) closeAfter = true;
    // A body left unread now that is too long to skip, or that the client
    // holds back until "100 Continue", ends the connection after this
    // answer: the client hears it in the head.
    if (bodyLeft > server_.options.maxDrainBytes || (bodyLeft > 0 && expectContinue_ && !continueSent_))
        closeAfter = true;

    std::string head = "HTTP/1.1 ";
    head.append(status);
    head += "\r\n";
    for (const HttpHeader& h : headers) {
        if (IsFramingHeader(h.name) || !IsToken(h.name)) continue;
        if (h.value.find_first_of("\r\n") != std::string::npos) continue;
        head += h.name + ": " + h.value + "\r\n";
    }
    if (!bodiless_) {
        if (contentLength) {
            announced_ = contentLength;
            head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
        } else if (request.minorVersion == 1) {
            chunked_ = true;
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            closeAfter = true;  // the end of the connection ends the body
        }
    }
    if (!keepAlive_ || closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    return SendAll(head.data(), head.size());
}

bool HttpConnection::SendBody(const void* data, std::size_t size) {
    if (!headSent || finished_) return false;
    if (size == 0) return true;
    const char* bytes = static_cast<const char*>(data);
    if (bodiless_) {
        closeAfter = true;
        return false;
    }
    if (announced_) {
        const std::uint64_t left = *announced_ - bodySent_;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        if (n > 0 && !SendAll(bytes, n)) return false;
        bodySent_ += n;
        if (n < size) {
            closeAfter = true;
            return false;
        }
        return true;
    }
    if (chunked_) {
        char prefix[32];
        const int len = std::snprintf(prefix, sizeof prefix, "%zx\r\n", size);
        iovec parts[3] = {{prefix, static_cast<std::size_t>(len)},
                          {const_cast<char*>(bytes), size},
                          {const_cast<char*>("\r\n"), 2}};
        // One message, so that the chunk does not go out in three packets.
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = 3;
        std::size_t total = static_cast<std::size_t>(len) + size + 2, done = 0;
        while (done < total) {
            ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closeAfter = true;
                return false;
            }
            done += static_cast<std::size_t>(n);
            // Skip what went out.
            std::size_t skip = static_cast<std::size_t>(n);
            while (msg.msg_iovlen > 0 && skip >= msg.msg_iov[0].iov_len) {
                skip -= msg.msg_iov[0].iov_len;
                ++msg.msg_iov;
                --msg.msg_iovlen;
            }
            if (msg.msg_iovlen > 0) {
                msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + skip;
                msg.msg_iov[0].iov_len -= skip;
            }
        }
        bodySent_ += size;
        return true;
    }
    if (!SendAll(bytes, size)) return false;
    bodySent_ += size;
    return true;
}

bool HttpConnection::Finish() {
    if (!headSent) return false;
    if (finished_) return true;
    finished_ = true;
    if (chunked_) return SendAll("0\r\n\r\n", 5);
    if (announced_ && bodySent_ < *announced_) {
        closeAfter = true;
        return false;
    }
    return true;
}

void HttpConnection::Serve() {
    ServeRequests();
    Linger();
}

// Closing a socket while the client's bytes wait unread in it resets the
// connection, and a client still sending a body (one the server refused or
// did not read) then loses the answer before it reads it. So the server
// ends its own side first and takes in what still comes, until the client
// closes, pauses for a while or the time allowed is over.
void HttpConnection::Linger() {
    if (ioFailed_) return;  // the client is gone or silent already
    shutdown(fd_, SHUT_WR);
    const int total = server_.options.lingerSeconds;
    if (total <= 0) return;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(total);
    char sink[64 * 1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 2000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = recv(fd_, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

void HttpConnection::ServeRequests() {
    for (;;) {
        ResetExchange();
        const int status = ReadRequest();
        if (status < 0) return;
        if (status > 0) {
            const std::string response = ErrorResponse(status);
            SendAllTo(fd_, response.data(), response.size());
            return;
        }
        HttpExchange exchange(*this);
        try {
            server_.handler(exchange);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelsv serve: %s %s: %s\n", request.method.c_str(), request.path.c_str(), e.what());
            closeAfter = true;
        } catch (...) {
            closeAfter = true;
        }
        if (!headSent) {
            exchange.SendSimple("500 Internal Server Error", "500 Internal Server Error\n");
            closeAfter = true;
        } else if (!finished_) {
            closeAfter = true;
        }
        if (closeAfter || !keepAlive_) return;
        // The unread rest of the body stands between this request and the
        // next: skip it when it is small, else close. A client that waits
        // for "100 Continue" sends no body at all.
        if (bodyLeft > 0) {
            if ((expectContinue_ && !continueSent_) || bodyLeft > server_.options.maxDrainBytes) return;
            while (bodyLeft > 0) {
                const std::size_t n = AwaitBody(static_cast<std::size_t>(bodyLeft));
                if (n == 0) return;
                inPos_ += n;
                bodyLeft -= n;
            }
        }
    }
}

// ---- the exchange ------------------------------------------------------------------

const HttpRequest& HttpExchange::Request() const { return c_.request; }
std::uint64_t HttpExchange::BodyLeft() const { return c_.bodyLeft; }
std::size_t HttpExchange::AwaitBody(std::size_t want) { return c_.AwaitBody(want); }
long long HttpExchange::ReadBody(void* into, std::size_t size) { return c_.ReadBody(into, size); }
bool HttpExchange::HeadSent() const { return c_.headSent; }
bool HttpExchange::SendHead(std::string_view status, const std::vector<HttpHeader>& headers,
                            std::optional<std::uint64_t> contentLength) {
    return c_.SendHead(status, headers, contentLength);
}
bool HttpExchange::SendBody(const void* data, std::size_t size) { return c_.SendBody(data, size); }
bool HttpExchange::Finish() { return c_.Finish(); }
void HttpExchange::CloseAfter() { c_.closeAfter = true; }

bool HttpExchange::SendSimple(std::string_view status, std::string_view text) {
    const std::vector<HttpHeader> headers{{"Content-Type", "text/plain; charset=utf-8"}};
    return c_.SendHead(status, headers, text.size()) && c_.SendBody(text.data(), text.size()) && c_.Finish();
}

// ---- the server --------------------------------------------------------------------

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options) : s_(std::make_shared<State>()) {
    s_->handler = std::move(handler);
    s_->options = options;
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Listen(const std::string& host, std::uint16_t port, std::string& error) {
    if (s_->listenFd >= 0) {
        error = "already listening";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = "cannot resolve '" + host + "': " + gai_strerror(rc);
        return false;
    }
    error = "no address for '" + host + "'";
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0) {
            s_->listenFd = fd;
            break;
        }
        error = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    return s_->listenFd >= 0;
}

std::string HttpServer::Address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (s_->listenFd < 0 || getsockname(s_->listenFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    const std::string host = AddressText(reinterpret_cast<sockaddr*>(&ss));
    const std::string port = std::to_string(Port());
    return ss.ss_family == AF_INET6 ? "[" + host + "]:" + port : host + ":" + port;
}

std::uint16_t HttpServer::Port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (s_->listenFd < 0 || getsockname(s_->listenFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

void HttpServer::Start() {
    if (s_->listenFd < 0 || s_->acceptThread.joinable()) return;
    std::shared_ptr<State> s = s_;
    s_->acceptThread = std::thread([s] { s->AcceptLoop(s); });
}

void HttpServer::State::AcceptLoop(const std::shared_ptr<State>& self) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            {
                std::lock_guard lock(mu);
                if (stopping) return;
            }
            // Out of descriptors or memory, or another failure that may
            // last: wait a little rather than spin.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        SetTimeouts(fd, options.ioTimeoutSeconds);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::unique_lock lock(mu);
            if (stopping) {
                close(fd);
                return;
            }
            if (static_cast<int>(connections.size()) >= options.maxConnections) {
                lock.unlock();
                const std::string response = ErrorResponse(503);
                SetTimeouts(fd, 1);
                SendAllTo(fd, response.data(), response.size());
                close(fd);
                continue;
            }
            connections.insert(fd);
        }
        std::string remote = AddressText(reinterpret_cast<sockaddr*>(&peer));
        auto finish = [self, fd] {
            std::lock_guard lock(self->mu);
            self->connections.erase(fd);
            close(fd);
            self->gone.notify_all();
        };
        try {
            std::thread([self, fd, remote = std::move(remote), finish] {
                {
                    HttpConnection connection(fd, *self, remote);
                    connection.Serve();
                }
                finish();
            }).detach();
        } catch (const std::exception&) {
            finish();  // no thread for it
        }
    }
}

void HttpServer::Stop() {
    {
        std::lock_guard lock(s_->mu);
        s_->stopping = true;
        // Blocked reads end, so idle connections close; a response being
        // written still goes out.
        for (int fd : s_->connections) shutdown(fd, SHUT_RD);
    }
    if (s_->listenFd >= 0) shutdown(s_->listenFd, SHUT_RDWR);
    if (s_->acceptThread.joinable()) s_->acceptThread.join();
    if (s_->listenFd >= 0) {
        close(s_->listenFd);
        s_->listenFd = -1;
    }
    std::unique_lock lock(s_->mu);
    s_->gone.wait(lock, [this] { return s_->connections.empty(); });
}
