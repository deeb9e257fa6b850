#include "host/httpserver.h"

#include <pthread.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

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

// The codings of every Transfer-Encoding field, in order, are exactly the
// one coding "chunked": the only one the server can undo.
bool OnlyChunked(const std::vector<HttpHeader>& headers) {
    int codings = 0;
    bool chunked = false;
    for (const HttpHeader& h : headers) {
        if (!SameName(h.name, "Transfer-Encoding")) continue;
        std::string_view list = h.value;
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string_view coding = TrimWhite(list.substr(0, comma));
            if (!coding.empty()) {
                ++codings;
                chunked = SameName(coding, "chunked");
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return codings == 1 && chunked;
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

using Clock = std::chrono::steady_clock;

// A chunked request body is taken in blocks of this size; one that is
// longer goes to a temporary file.
constexpr std::size_t kChunkedBlock = 1024 * 1024;

// The longest last piece of an announced body that waits for Finish whole.
constexpr std::size_t kHeldTail = 64 * 1024;

// Waits until the socket is ready for `events` or the deadline passes.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Sends every byte of the pieces; no single wait for the client to take
// data lasts longer than the time-out.
bool SendPieces(int fd, iovec* parts, int count, int timeoutSeconds) {
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    while (msg.msg_iovlen > 0) {
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!WaitReady(fd, POLLOUT, Clock::now() + std::chrono::seconds(timeoutSeconds))) return false;
                continue;
            }
            return false;
        }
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
    return true;
}

bool SendAllTo(int fd, const char* data, std::size_t size, int timeoutSeconds) {
    iovec part{const_cast<char*>(data), size};
    return SendPieces(fd, &part, 1, timeoutSeconds);
}

bool WriteAllTo(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A Content-Length value of digits only that does not fit 64 bits: too
// large rather than malformed.
bool HasOverlongLength(std::string_view head) {
    while (!head.empty()) {
        const std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && SameName(line.substr(0, colon), "Content-Length")) {
            std::string_view value = line.substr(colon + 1);
            if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
            value = TrimWhite(value);
            while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
            if (value.size() > 19 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return true;
        }
        if (nl == std::string_view::npos) break;
        head.remove_prefix(nl + 1);
    }
    return false;
}

// A header line that continues the one before it (obsolete line folding),
// which the server does not take.
bool HasFoldedLine(std::string_view head) {
    for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size(); i = head.find('\n', i + 1))
        if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
    return false;
}

// The server's own answer; a busy server says when to come back.
std::string ErrorResponse(int code) {
    const std::string text = std::to_string(code) + " " + ReasonOf(code) + "\n";
    return "HTTP/1.1 " + std::to_string(code) + " " + ReasonOf(code) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
           (code == 503 ? "\r\nRetry-After: 1" : "") + "\r\nConnection: close\r\n\r\n" + text;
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

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class HttpConnection;

struct HttpServer::State {
    HttpHandler handler;
    HttpServerOptions options;
    std::size_t maxConnections = 0;

    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::optional<tcp::acceptor> acceptor;
    // Accepting, its pause after a failure and the end of accepting at a
    // stop run on this strand, one at a time.
    asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
    std::optional<asio::steady_timer> acceptPause;
    std::vector<std::thread> ioThreads;

    // Pages run on the event loop's own threads, at most `workers` at once
    // (a slot each): the thread that reads a request runs its page when a
    // slot is free, so a request costs no hand-off between threads. The
    // loop has a few threads more than slots, so that heads are read and
    // idle connections served while every slot is taken. Requests beyond
    // the slots wait in `ready`; a key is busy while one of its requests
    // runs or waits there, and the key's later requests wait behind it.
    struct Job {
        std::shared_ptr<HttpConnection> connection;
        std::string key;
        std::function<void()> task;  // in place of a connection's request
    };
    std::mutex poolMu;
    std::condition_variable slotsFree;  // Stop waits for the last slot
    std::deque<Job> ready;
    std::unordered_map<std::string, std::deque<Job>> behind;
    std::unordered_set<std::string> busyKeys;
    std::size_t queued = 0;  // jobs waiting for a slot
    int slots = 0;
    int running = 0;  // slots taken
    bool workersEnd = false;
    bool workersRun = false;

    // The connections alive, for Stop.
    std::mutex liveMu;
    std::condition_variable gone;
    std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> live;
    std::atomic<bool> stopping{false};

    // A connection's request, on its strand; false when the queue is full.
    bool Submit(Job job);
    // poolMu held. Gives the job a slot (Run: the caller runs it) or puts it
    // in the queue (Queued: `job` is moved from); a full queue refuses it
    // (Full) when the job may be refused.
    enum class Place { Run, Queued, Full };
    Place TakeSlot(Job& job, bool mayRefuse);
    // Runs a job in a slot the caller holds, then hands the slot on to the
    // next waiting job or gives it back.
    // onStrand: on the strand of the job's connection.
    void RunInSlot(Job job, bool onStrand);
    void Accept();
    void Adopt(tcp::socket socket);
    void Forget(HttpConnection* c);
};

// ---- one connection --------------------------------------------------------------

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(tcp::socket socket, HttpServer::State& server, std::string remote)
        : sock_(std::move(socket)), timer_(sock_.get_executor()), server_(server), remote_(std::move(remote)) {}
    ~HttpConnection() {
        delete[] buf_;
        if (spillFd_ >= 0) close(spillFd_);
    }

    asio::any_io_executor Strand() { return sock_.get_executor(); }

    // On the connection's strand.
    void ReadNextHead();
    void CloseIfIdle();
    void Refuse(int status);  // the server's own answer, then the end

    // In a page slot.
    void RunExchange(bool onStrand);

    std::size_t AwaitBody(std::size_t want);
    long long ReadBody(void* into, std::size_t size);
    bool SendHead(std::string_view status, const std::vector<HttpHeader>& headers,
                  std::optional<std::uint64_t> contentLength);
    bool SendBody(const void* data, std::size_t size);
    bool Finish();

    HttpRequest request;
    std::uint64_t bodyLeft = 0;
    bool headSent = false;
    bool closeAfter = false;

private:
    enum class Phase { Head, Worker, Linger, Closed };

    int Fd() { return sock_.native_handle(); }
    std::size_t Buffered() const { return end_ - begin_; }
    const char* BufferedData() const { return buf_ + begin_; }
    // Room for at least `room` more bytes at the end of the buffer.
    void Reserve(std::size_t room);
    void ReleaseBufferIfEmpty();

    // The loop's side.
    void TryHead();
    void AwaitReadable();
    void OnReadable();
    void Linger();
    void OnLingerReadable();
    void Close();
    int ParseHead(std::string_view head);
    void Dispatch();

    // The page's side.
    bool FlushHead(const void* body = nullptr, std::size_t size = 0);
    bool SendAll(const char* data, std::size_t size);
    // Receives into the buffer's end, waiting no later than the deadline.
    bool Fill(Clock::time_point deadline);
    Clock::time_point BodyDeadline(std::uint64_t extra = 0);
    bool SendContinue();
    int TakeChunkedBody();
    void SkipBody();
    void ResetExchange();

    tcp::socket sock_;
    asio::steady_timer timer_;
    HttpServer::State& server_;
    std::string remote_;
    Phase phase_ = Phase::Head;
    // The head must come by then; the timer, once armed, fires no later
    // and arms itself again for a deadline moved on meanwhile, so that a
    // request costs no timer changes.
    Clock::time_point headDeadline_;
    bool headTimerArmed_ = false;
    void ArmHeadTimer();

    char* buf_ = nullptr;  // received bytes not yet used: [begin_, end_)
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
    bool ioFailed_ = false;  // the peer closed, a read failed or timed out
    Clock::time_point lingerEnd_;

    std::optional<http::request_parser<http::buffer_body>> parser_;
    bool keepAlive_ = true;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool finished_ = false;
    bool chunked_ = false;
    bool bodiless_ = false;
    std::optional<std::uint64_t> announced_;
    std::uint64_t bodySent_ = 0;
    std::optional<Clock::time_point> bodyWaitStart_;  // when the handler first waited for body bytes
    std::string pendingHead_;                         // goes out with the first body bytes
    std::string tail_;  // the end of an announced body, held back until Finish
    // A chunked body, taken in whole: in memory while short, else in an
    // unnamed temporary file, so that an upload costs no memory of its size
    // before the page takes it.
    std::string chunkedBody_;
    int spillFd_ = -1;
    std::uint64_t chunkedLength_ = 0;
    std::uint64_t chunkedPos_ = 0;
    std::uint64_t chunkedWire_ = 0;  // bytes of the chunked body's framing and data taken so far
    bool Spill(const char* data, std::size_t size);
};

void HttpConnection::Reserve(std::size_t room) {
    if (cap_ - end_ >= room) return;
    if (begin_ > 0) {
        std::memmove(buf_, buf_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (cap_ - end_ >= room) return;
    }
    const std::size_t cap = std::max(cap_ * 2, end_ + room);
    char* grown = new char[cap];  // not zero-filled: only received bytes land here
    if (end_ > 0) std::memcpy(grown, buf_, end_);
    delete[] buf_;
    buf_ = grown;
    cap_ = cap;
}

// An idle connection keeps no buffer: thousands of them cost little.
void HttpConnection::ReleaseBufferIfEmpty() {
    if (begin_ != end_) return;
    delete[] buf_;
    buf_ = nullptr;
    cap_ = begin_ = end_ = 0;
}

// ---- the loop's side ---------------------------------------------------------------

void HttpConnection::ReadNextHead() {
    if (server_.stopping) return Close();
    phase_ = Phase::Head;
    ResetExchange();
    ReleaseBufferIfEmpty();
    // The whole head, not each of its pieces, must come within the
    // time-out (an idle connection waits as long): a client trickling it
    // byte by byte would hold its memory for ever.
    headDeadline_ = Clock::now() + std::chrono::seconds(server_.options.ioTimeoutSeconds);
    ArmHeadTimer();
    TryHead();
}

void HttpConnection::ArmHeadTimer() {
    if (headTimerArmed_) return;
    headTimerArmed_ = true;
    timer_.expires_at(headDeadline_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->headTimerArmed_ = false;
        if (ec || self->phase_ != Phase::Head) return;
        if (Clock::now() < self->headDeadline_) return self->ArmHeadTimer();
        self->ioFailed_ = true;
        self->Close();
    });
}

void HttpConnection::TryHead() {
    // Empty lines before a request line are skipped.
    while (begin_ < end_ && (buf_[begin_] == '\r' || buf_[begin_] == '\n')) ++begin_;
    const std::string_view avail(BufferedData(), Buffered());
    const std::size_t limit = server_.options.maxHeaderBytes;
    const std::size_t blank = avail.find("\r\n\r\n");
    if (blank == std::string_view::npos || blank + 4 > limit) {
        if (avail.size() >= limit) return Refuse(431);
        return AwaitReadable();
    }
    const int status = ParseHead(avail.substr(0, blank + 4));
    if (status != 0) return Refuse(status);
    begin_ += blank + 4;
    Dispatch();
}

void HttpConnection::AwaitReadable() {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->phase_ != Phase::Head) return self->Close();
        self->OnReadable();
    });
}

void HttpConnection::OnReadable() {
    Reserve(std::max<std::size_t>(16 * 1024, server_.options.maxHeaderBytes + 1) - Buffered());
    ssize_t n;
    do n = recv(Fd(), buf_ + end_, cap_ - end_, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return AwaitReadable();
    if (n <= 0) {
        ioFailed_ = true;
        return Close();  // the client went, or a read failed
    }
    end_ += static_cast<std::size_t>(n);
    TryHead();
}

int HttpConnection::ParseHead(std::string_view head) {
    if (HasFoldedLine(head)) return 400;
    parser_.emplace();
    http::request_parser<http::buffer_body>& p = *parser_;
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(head.size() + 1, UINT32_MAX)));
    p.body_limit(server_.options.maxBodyBytes);
    p.eager(false);
    boost::system::error_code ec;
    std::size_t used = 0;
    try {
        used = p.put(asio::buffer(head.data(), head.size()), ec);
    } catch (const std::length_error&) {
        return 431;  // a field longer than the parser keeps
    }
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::bad_content_length && HasOverlongLength(head)) return 413;
    if (ec == http::error::bad_version) {
        // A well-formed version the server does not speak.
        const std::string_view line = head.substr(0, head.find('\r'));
        const std::string_view v = line.substr(line.rfind(' ') + 1);
        if (std::count(line.begin(), line.end(), ' ') == 2 && v.size() == 8 && v.starts_with("HTTP/") && v[6] == '.' && std::isdigit(static_cast<unsigned char>(v[5])) &&
            std::isdigit(static_cast<unsigned char>(v[7])))
            return 505;
    }
    if (ec || used != head.size() || !p.is_header_done()) return 400;

    const auto& m = p.get();
    const std::string_view method(m.method_string().data(), m.method_string().size());
    const std::string_view target(m.target().data(), m.target().size());
    if (target.empty() || target.front() != '/' ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return 400;
    const unsigned version = m.version();
    if (version != 10 && version != 11) return 505;
    if (method != "GET" && method != "POST") return 501;

    HttpRequest r;
    r.method.assign(method);
    r.target.assign(target);
    const std::size_t q = target.find('?');
    r.path.assign(target.substr(0, q));
    if (q != std::string_view::npos) r.query.assign(target.substr(q + 1));
    r.remoteAddress = remote_;
    r.minorVersion = static_cast<int>(version % 10);
    for (const auto& field : m) {
        const auto name = field.name_string();
        const auto value = field.value();
        r.headers.push_back(HttpHeader{std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    // A transfer coding other than chunked cannot be read, nor one applied
    // beside it (its bytes would reach the page as the body).
    if (r.Header("Transfer-Encoding") && (!p.chunked() || !OnlyChunked(r.headers))) return 501;
    r.chunked = p.chunked();
    r.contentLength = p.content_length().value_or(0);

    const std::string* connection = r.Header("Connection");
    keepAlive_ = r.minorVersion == 1 && !(connection && ListHas(*connection, "close"));
    const std::string* expect = r.Header("Expect");
    expectContinue_ = r.minorVersion == 1 && expect && SameName(*expect, "100-continue");
    bodyLeft = r.contentLength;
    request = std::move(r);
    return 0;
}

void HttpConnection::Dispatch() {
    phase_ = Phase::Worker;
    HttpServer::State::Job job{shared_from_this(), server_.options.orderKey ? server_.options.orderKey(request) : "", {}};
    if (!server_.Submit(std::move(job))) Refuse(503);
}

void HttpConnection::Refuse(int status) {
    phase_ = Phase::Linger;
    timer_.cancel();
    const std::string response = ErrorResponse(status);
    // A short answer on a connection that took nothing yet: it fits the
    // socket's buffer, so no wait is needed.
    iovec part{const_cast<char*>(response.data()), response.size()};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    sendmsg(Fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    Linger();
}

// Closing a socket while the client's bytes wait unread in it resets the
// connection, and a client still sending a body (one the server refused or
// did not read) then loses the answer before it reads it. So the server
// ends its own side first and takes in what still comes, until the client
// closes, pauses for a while or the time allowed is over.
void HttpConnection::Linger() {
    phase_ = Phase::Linger;
    if (ioFailed_ || server_.stopping || server_.options.lingerSeconds <= 0) return Close();
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    lingerEnd_ = Clock::now() + std::chrono::seconds(server_.options.lingerSeconds);
    OnLingerReadable();
}

void HttpConnection::OnLingerReadable() {
    for (;;) {
        Reserve(64 * 1024);
        begin_ = end_ = 0;
        ssize_t n = recv(Fd(), buf_, cap_, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // A client that keeps sending never lets the socket run dry: the
        // linger ends on time all the same.
        if (n > 0 && Clock::now() >= lingerEnd_) return Close();
        if (n > 0) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Close();
        break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= lingerEnd_) return Close();
    timer_.expires_at(std::min(lingerEnd_, now + std::chrono::seconds(2)));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && self->phase_ == Phase::Linger) self->Close();
    });
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        if (self->phase_ != Phase::Linger) return;
        if (ec) return self->Close();
        self->timer_.cancel();
        self->OnLingerReadable();
    });
}

void HttpConnection::CloseIfIdle() {
    if (phase_ == Phase::Head || phase_ == Phase::Linger) Close();
}

void HttpConnection::Close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    timer_.cancel();
    boost::system::error_code ignored;
    sock_.close(ignored);
    delete[] buf_;
    buf_ = nullptr;
    cap_ = begin_ = end_ = 0;
    server_.Forget(this);
}

// ---- the page's side ---------------------------------------------------------------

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
    pendingHead_.clear();
    tail_.clear();
    std::string().swap(chunkedBody_);
    if (spillFd_ >= 0) close(spillFd_);
    spillFd_ = -1;
    chunkedLength_ = 0;
    chunkedPos_ = 0;
    chunkedWire_ = 0;
    bodyLeft = 0;
}

bool HttpConnection::Fill(Clock::time_point deadline) {
    if (ioFailed_) return false;
    Reserve(64 * 1024);
    for (;;) {
        const ssize_t n = recv(Fd(), buf_ + end_, cap_ - end_, MSG_DONTWAIT);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(Fd(), POLLIN, deadline)) continue;
        ioFailed_ = true;
        return false;
    }
}

// The body must come at the least rate on average from the first wait for
// it on, after a time-out's grace: a client trickling it would otherwise
// hold a page slot for as long as it likes. And no single wait lasts
// longer than the time-out: a client that stops sending is given up then,
// however much it sent before. `extra`: body bytes taken by a read still
// going on (out of the buffer and the count below until the read ends).
Clock::time_point HttpConnection::BodyDeadline(std::uint64_t extra) {
    const Clock::time_point now = Clock::now();
    if (!bodyWaitStart_) bodyWaitStart_ = now;
    const std::uint64_t arrived =
        request.chunked ? chunkedWire_ + Buffered()
                        : request.contentLength - bodyLeft + std::min<std::uint64_t>(Buffered(), bodyLeft) + extra;
    const std::size_t rate = std::max<std::size_t>(server_.options.minBodyBytesPerSecond, 1);
    const auto timeout = std::chrono::seconds(server_.options.ioTimeoutSeconds);
    return std::min(now + timeout, *bodyWaitStart_ + timeout + std::chrono::milliseconds(arrived * 1000 / rate));
}

bool HttpConnection::SendContinue() {
    // An answer already gone tells the client not to send; one still held
    // back (it leaves with the first body bytes) does not.
    if (!expectContinue_ || continueSent_ || (headSent && pendingHead_.empty())) return true;
    continueSent_ = true;
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    return SendAll(kContinue, sizeof kContinue - 1);
}

std::size_t HttpConnection::AwaitBody(std::size_t want) {
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, bodyLeft));
    if (request.chunked) return static_cast<std::size_t>(std::min<std::uint64_t>(want, chunkedLength_ - chunkedPos_));
    if (want > 0 && !SendContinue()) return 0;
    while (Buffered() < want)
        if (!Fill(BodyDeadline())) break;
    return std::min(Buffered(), want);
}

long long HttpConnection::ReadBody(void* into, std::size_t size) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, bodyLeft));
    char* out = static_cast<char*>(into);
    std::size_t got = 0;
    if (request.chunked) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunkedLength_ - chunkedPos_));
        if (spillFd_ < 0) {
            std::memcpy(out, chunkedBody_.data() + chunkedPos_, want);
            got = want;
        }
        while (spillFd_ >= 0 && got < want) {
            const ssize_t n = pread(spillFd_, out + got, want - got, static_cast<off_t>(chunkedPos_ + got));
            if (n > 0) got += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
        if (got == 0 && want > 0) return -1;
        chunkedPos_ += got;
    } else {
        if (size > 0 && !SendContinue()) return -1;
        got = std::min(Buffered(), size);
        std::memcpy(out, BufferedData(), got);
        begin_ += got;
        // The rest comes from the socket straight into the caller's
        // memory; never beyond the body, so the next request stays unread.
        while (got < size && !ioFailed_) {
            const ssize_t n = recv(Fd(), out + got, size - got, MSG_DONTWAIT);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(Fd(), POLLIN, BodyDeadline(got)))
                continue;
            ioFailed_ = true;
        }
    }
    bodyLeft -= got;
    return got == 0 && size > 0 ? -1 : static_cast<long long>(got);
}

bool HttpConnection::SendAll(const char* data, std::size_t size) {
    if (SendAllTo(Fd(), data, size, server_.options.ioTimeoutSeconds)) return true;
    closeAfter = true;
    return false;
}

// The head waits for the first body bytes so that both leave in one send.
bool HttpConnection::FlushHead(const void* body, std::size_t size) {
    if (pendingHead_.empty()) return size == 0 || SendAll(static_cast<const char*>(body), size);
    iovec parts[2] = {{pendingHead_.data(), pendingHead_.size()}, {const_cast<void*>(body), size}};
    const bool ok = SendPieces(Fd(), parts, size > 0 ? 2 : 1, server_.options.ioTimeoutSeconds);
    pendingHead_.clear();
    if (!ok) closeAfter = true;
    return ok;
}

bool HttpConnection::SendHead(std::string_view status, const std::vector<HttpHeader>& headers,
                              std::optional<std::uint64_t> contentLength) {
    if (headSent) return false;
    // A line break would end the status line and start header lines of
    // the page's own making.
    if (status.find_first_of("\r\n") != std::string_view::npos) return false;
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
    const std::uint64_t unread = request.chunked ? 0 : bodyLeft;
    if (unread > server_.options.maxDrainBytes || (unread > 0 && expectContinue_ && !continueSent_)) closeAfter = true;

    std::string& head = pendingHead_;
    head.reserve(256);
    head = "HTTP/1.1 ";
    head.append(status);
    head += "\r\n";
    for (const HttpHeader& h : headers) {
        if (IsFramingHeader(h.name) || !IsToken(h.name)) continue;
        if (h.value.find_first_of("\r\n") != std::string::npos) continue;
        head.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    if (!bodiless_) {
        if (contentLength) {
            announced_ = contentLength;
            head.append("Content-Length: ").append(std::to_string(*contentLength)).append("\r\n");
        } else if (request.minorVersion == 1) {
            chunked_ = true;
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            closeAfter = true;  // the end of the connection ends the body
        }
    }
    if (!keepAlive_ || closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    return true;
}

bool HttpConnection::SendBody(const void* data, std::size_t size) {
    if (!headSent || finished_) return false;
    if (size == 0) return FlushHead();
    const char* bytes = static_cast<const char*>(data);
    if (bodiless_) {
        closeAfter = true;
        return false;
    }
    if (announced_) {
        const std::uint64_t left = *announced_ - bodySent_;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        // The body's end waits for Finish: a client that has the whole
        // answer knows that the page has ended and its objects are gone
        // (a component's locks too), also when the page streamed its body.
        // A short last piece waits whole, to leave with the head in one
        // send; of a long one, the last byte.
        std::size_t now = n;
        if (n > 0 && n == left) {
            now = n <= kHeldTail ? 0 : n - 1;
            tail_.assign(bytes + now, n - now);
        }
        if (now > 0 && !FlushHead(bytes, now)) return false;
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
        // One message, so that the chunk does not go out in pieces.
        iovec parts[4] = {{pendingHead_.data(), pendingHead_.size()},
                          {prefix, static_cast<std::size_t>(len)},
                          {const_cast<char*>(bytes), size},
                          {const_cast<char*>("\r\n"), 2}};
        const bool withHead = !pendingHead_.empty();
        const bool ok = SendPieces(Fd(), withHead ? parts : parts + 1, withHead ? 4 : 3, server_.options.ioTimeoutSeconds);
        pendingHead_.clear();
        if (!ok) {
            closeAfter = true;
            return false;
        }
        bodySent_ += size;
        return true;
    }
    if (!FlushHead(bytes, size)) return false;
    bodySent_ += size;
    return true;
}

bool HttpConnection::Finish() {
    if (!headSent) return false;
    if (finished_) return true;
    finished_ = true;
    if (chunked_) {
        pendingHead_ += "0\r\n\r\n";
        return FlushHead();
    }
    const bool flushed = FlushHead(tail_.data(), tail_.size());
    tail_.clear();
    if (!flushed) return false;
    if (announced_ && bodySent_ < *announced_) {
        closeAfter = true;
        return false;
    }
    return true;
}

// A chunked body is taken in whole before the page runs: its length is
// then known, as a page expects. 0, or the status to refuse it with (-1:
// the client went or stalled).
int HttpConnection::TakeChunkedBody() {
    if (!SendContinue()) return -1;
    http::request_parser<http::buffer_body>& p = *parser_;
    p.eager(true);
    std::string block(kChunkedBlock, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == block.size() || (p.is_done() && filled > 0)) {
            if (!Spill(block.data(), filled)) return 503;
            filled = 0;
        }
        if (p.is_done()) break;
        if (Buffered() == 0 && !Fill(BodyDeadline())) return -1;
        auto& body = p.get().body();
        body.data = block.data() + filled;
        body.size = block.size() - filled;
        boost::system::error_code ec;
        std::size_t used = 0;
        try {
            used = p.put(asio::buffer(BufferedData(), Buffered()), ec);
        } catch (const std::length_error&) {
            return 431;  // a trailer field longer than the parser keeps
        }
        begin_ += used;
        chunkedWire_ += used;
        filled = block.size() - body.size;
        if (ec == http::error::need_buffer) continue;
        if (ec == http::error::need_more) {
            // A chunk's size line with its extensions, or the trailer, is
            // held whole until it ends: no longer than a head may be.
            if (Buffered() > server_.options.maxHeaderBytes) return 431;
            if (!Fill(BodyDeadline())) return -1;
            continue;
        }
        if (ec == http::error::body_limit) return 413;
        if (ec) return 400;
    }
    // The trailer's fields join the head's: together no longer than a head.
    std::size_t fieldBytes = 0, fieldIndex = 0;
    for (const auto& field : p.get()) {
        if (fieldIndex++ < request.headers.size()) continue;  // the head's, counted when it came
        fieldBytes += field.name_string().size() + field.value().size() + 4;
    }
    if (fieldBytes > server_.options.maxHeaderBytes) return 431;
    request.contentLength = chunkedLength_;
    bodyLeft = chunkedLength_;
    return 0;
}

// Keeps a piece of a chunked body: in memory up to a block, beyond that the
// whole body goes to an unnamed file in the temporary folder.
bool HttpConnection::Spill(const char* data, std::size_t size) {
    if (spillFd_ < 0 && chunkedBody_.size() + size <= kChunkedBlock) {
        chunkedBody_.append(data, size);
        chunkedLength_ += size;
        return true;
    }
    if (spillFd_ < 0) {
        const char* tmp = std::getenv("TMPDIR");
        const std::string folder = tmp && *tmp ? tmp : "/tmp";
        spillFd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spillFd_ < 0) {
            // A file system without unnamed files: a named one, gone at once.
            std::string name = folder + "/zelsv-body-XXXXXX";
            spillFd_ = mkostemp(name.data(), O_CLOEXEC);
            if (spillFd_ < 0) return false;
            unlink(name.c_str());
        }
        const std::string kept = std::exchange(chunkedBody_, std::string());
        if (!WriteAllTo(spillFd_, kept.data(), kept.size())) return false;
    }
    if (!WriteAllTo(spillFd_, data, size)) return false;
    chunkedLength_ += size;
    return true;
}

// The unread rest of a body stands between this request and the next:
// skip it when it is small, else the connection closes.
void HttpConnection::SkipBody() {
    if (request.chunked || bodyLeft == 0) return;
    if ((expectContinue_ && !continueSent_) || bodyLeft > server_.options.maxDrainBytes) {
        closeAfter = true;
        return;
    }
    while (bodyLeft > 0) {
        const std::size_t n = AwaitBody(static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft, 64 * 1024)));
        if (n == 0) {
            closeAfter = true;
            return;
        }
        begin_ += n;
        bodyLeft -= n;
    }
}

void HttpConnection::RunExchange(bool onStrand) {
    if (request.chunked) {
        const int refused = TakeChunkedBody();
        if (refused != 0) {
            if (refused > 0) {
                const std::string response = ErrorResponse(refused);
                SendAllTo(Fd(), response.data(), response.size(), server_.options.ioTimeoutSeconds);
            }
            asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Linger(); });
            return;
        }
    }
    {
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
            FlushHead();
            closeAfter = true;
        }
    }
    if (!closeAfter && keepAlive_) SkipBody();
    parser_.reset();
    const bool next = !closeAfter && keepAlive_;
    // On the strand with nothing more received, the wait for the next head
    // starts here; requests already received go through the strand's queue,
    // so that a client's pipelined requests do not pile up on this stack.
    if (onStrand && Buffered() == 0) {
        if (next) ReadNextHead();
        else Linger();
        return;
    }
    asio::post(sock_.get_executor(), [self = shared_from_this(), next] {
        if (next) self->ReadNextHead();
        else self->Linger();
    });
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

// ---- the page slots ----------------------------------------------------------------

HttpServer::State::Place HttpServer::State::TakeSlot(Job& job, bool mayRefuse) {
    const bool keyFree = job.key.empty() || !busyKeys.contains(job.key);
    if (keyFree && running < slots) {
        ++running;
        if (!job.key.empty()) busyKeys.insert(job.key);
        return Place::Run;
    }
    if (mayRefuse && queued >= static_cast<std::size_t>(std::max(options.maxQueued, 1))) return Place::Full;
    ++queued;
    if (keyFree) {
        if (!job.key.empty()) busyKeys.insert(job.key);
        ready.push_back(std::move(job));
    } else {
        behind[job.key].push_back(std::move(job));
    }
    return Place::Queued;
}

// The page runs here and now, on the thread that read its head, when a slot
// is free.
bool HttpServer::State::Submit(Job job) {
    {
        std::lock_guard lock(poolMu);
        const Place place = TakeSlot(job, true);
        if (place != Place::Run) return place == Place::Queued;
    }
    RunInSlot(std::move(job), true);
    return true;
}

void HttpServer::State::RunInSlot(Job job, bool onStrand) {
    if (job.task) {
        // The host's own work (a session's end): a failure must neither end
        // the process nor keep the slot and the key.
        try {
            job.task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelsv serve: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "zelsv serve: a task of the host failed\n");
        }
    } else {
        job.connection->RunExchange(onStrand);
    }
    job.connection.reset();
    job.task = nullptr;
    Job next;
    {
        std::lock_guard lock(poolMu);
        if (!job.key.empty()) {
            // The key's next request waits for a slot like any other.
            auto it = behind.find(job.key);
            if (it == behind.end()) {
                busyKeys.erase(job.key);
            } else {
                ready.push_back(std::move(it->second.front()));
                it->second.pop_front();
                if (it->second.empty()) behind.erase(it);
            }
        }
        if (ready.empty()) {
            if (--running == 0) slotsFree.notify_all();
            return;
        }
        next = std::move(ready.front());
        ready.pop_front();
        --queued;
    }
    // The slot passes to the next job, which runs on this thread once the
    // handler now running (perhaps on another connection's strand) is done.
    asio::defer(ioc, [this, next = std::move(next)]() mutable { RunInSlot(std::move(next), false); });
}

// ---- the server --------------------------------------------------------------------

void HttpServer::State::Accept() {
    acceptor->async_accept(asio::make_strand(ioc), asio::bind_executor(acceptStrand, [this](boost::system::error_code ec, tcp::socket socket) {
        if (stopping || !acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors or memory, or another failure that may
            // last: wait a little rather than spin.
            acceptPause->expires_after(std::chrono::milliseconds(20));
            acceptPause->async_wait([this](boost::system::error_code) {
                if (!stopping) Accept();
            });
            return;
        }
        Adopt(std::move(socket));
        // Connections that wait in the listen queue are taken here and now,
        // a bounded number at a time: each taken through the loop would
        // cost a hand-off to another thread, and thousands opened at once
        // would keep a later client waiting behind them.
        for (int more = 0; more < 256 && !stopping; ++more) {
            tcp::socket next(asio::make_strand(ioc));
            acceptor->accept(next, ec);
            if (ec) break;
            Adopt(std::move(next));
        }
        Accept();
    }));
}

void HttpServer::State::Adopt(tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    std::string remote = ec ? std::string() : peer.address().to_string();
    auto connection = std::make_shared<HttpConnection>(std::move(socket), *this, std::move(remote));
    bool full;
    {
        std::lock_guard lock(liveMu);
        full = live.size() >= maxConnections;
        live.emplace(connection.get(), connection);
    }
    asio::dispatch(connection->Strand(), [connection, full] {
        if (full) connection->Refuse(503);
        else connection->ReadNextHead();
    });
}

void HttpServer::State::Forget(HttpConnection* c) {
    std::lock_guard lock(liveMu);
    live.erase(c);
    if (live.empty()) gone.notify_all();
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options) : s_(std::make_shared<State>()) {
    s_->handler = std::move(handler);
    s_->options = std::move(options);
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Listen(const std::string& host, std::uint16_t port, std::string& error) {
    if (s_->acceptor) {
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
    int listenFd = -1;
    int family = AF_INET;
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 4096) == 0) {
            listenFd = fd;
            family = a->ai_family;
            break;
        }
        error = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    if (listenFd < 0) return false;
    boost::system::error_code ec;
    s_->acceptor.emplace(s_->ioc);
    s_->acceptor->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd, ec);
    if (ec) {
        error = "cannot listen: " + ec.message();
        close(listenFd);
        s_->acceptor.reset();
        return false;
    }
    // Taking a waiting connection never blocks the loop's thread.
    s_->acceptor->non_blocking(true, ec);
    return true;
}

std::string HttpServer::Address() const {
    boost::system::error_code ec;
    if (!s_->acceptor) return "";
    const tcp::endpoint e = s_->acceptor->local_endpoint(ec);
    if (ec) return "";
    const std::string host = e.address().to_string(), port = std::to_string(e.port());
    return e.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

std::uint16_t HttpServer::Port() const {
    boost::system::error_code ec;
    if (!s_->acceptor) return 0;
    const tcp::endpoint e = s_->acceptor->local_endpoint(ec);
    return ec ? 0 : e.port();
}

std::size_t HttpServer::Connections() const {
    std::lock_guard lock(s_->liveMu);
    return s_->live.size();
}

HttpServer::Poster HttpServer::WorkerPoster() const {
    return [weak = std::weak_ptr<State>(s_)](const std::string& key, std::function<void()> task) {
        std::shared_ptr<State> s = weak.lock();
        if (!s) return false;
        State::Job job{nullptr, key, std::move(task)};
        {
            std::lock_guard lock(s->poolMu);
            // Tasks are few (the host's own) and are never refused for a full
            // queue: what they release must be released.
            if (!s->workersRun || s->workersEnd) return false;
            if (s->TakeSlot(job, false) == State::Place::Queued) return true;
        }
        State* raw = s.get();
        asio::post(s->ioc, [raw, job = std::move(job)]() mutable { raw->RunInSlot(std::move(job), false); });
        return true;
    };
}

void HttpServer::Start() {
    State& s = *s_;
    if (!s.acceptor || !s.ioThreads.empty()) return;
    const int cores = std::max(1u, std::thread::hardware_concurrency());
    // Every connection holds a descriptor; some are kept for the pages'
    // own files.
    rlimit limit{};
    std::size_t fit = SIZE_MAX;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        fit = limit.rlim_cur > 256 ? static_cast<std::size_t>(limit.rlim_cur) - 128 : limit.rlim_cur / 2;
    s.maxConnections = std::min<std::size_t>(static_cast<std::size_t>(std::max(s.options.maxConnections, 1)), fit);
    s.acceptPause.emplace(s.acceptStrand);
    s.keepRunning.emplace(s.ioc.get_executor());
    const int workers = s.options.workers > 0 ? s.options.workers : 3 * cores;
    {
        std::lock_guard lock(s.poolMu);
        s.slots = workers;
        s.workersRun = true;
    }
    const int ioThreads = s.options.ioThreads > 0 ? s.options.ioThreads : std::max(1, cores / 4);
    asio::post(s.acceptStrand, [&s] { s.Accept(); });
    for (int i = 0; i < workers + ioThreads; ++i)
        s.ioThreads.emplace_back([&s] {
            pthread_setname_np(pthread_self(), "zelsv-loop");
            s.ioc.run();
        });
}

void HttpServer::Stop() {
    State& s = *s_;
    if (s.ioThreads.empty()) {
        if (s.acceptor) {
            boost::system::error_code ignored;
            s.acceptor->close(ignored);
        }
        return;
    }
    // No new connections; the idle ones close; those running a page close
    // when their request is done. (On the accepting strand: a connection
    // taken before is in `live` by then, and none is taken after.) Waited
    // for: with no connection left the loop would otherwise end before
    // this ran, and the listening socket would stay open.
    std::promise<void> acceptingEnded;
    asio::post(s.acceptStrand, [&s, &acceptingEnded] {
        s.stopping = true;
        boost::system::error_code ignored;
        s.acceptor->close(ignored);
        s.acceptPause->cancel();
        std::vector<std::shared_ptr<HttpConnection>> all;
        {
            std::lock_guard lock(s.liveMu);
            for (auto& [raw, weak] : s.live)
                if (auto c = weak.lock()) all.push_back(std::move(c));
        }
        for (auto& c : all) asio::post(c->Strand(), [c] { c->CloseIfIdle(); });
        acceptingEnded.set_value();
    });
    acceptingEnded.get_future().wait();
    {
        std::unique_lock lock(s.liveMu);
        s.gone.wait(lock, [&s] { return s.live.empty(); });
    }
    {
        // The host's own tasks still waiting run before the loop ends.
        std::unique_lock lock(s.poolMu);
        s.workersEnd = true;
        s.slotsFree.wait(lock, [&s] { return s.running == 0; });
    }
    s.keepRunning.reset();
    s.ioc.stop();
    for (std::thread& t : s.ioThreads) t.join();
    s.ioThreads.clear();
}
