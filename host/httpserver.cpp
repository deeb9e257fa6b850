#include "host/httpserver.h"

#include <pthread.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/statvfs.h>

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

#include "platform/cpus.h"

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

// A request body longer than this waits in a temporary file.
constexpr std::size_t kBodyInMemory = 1024 * 1024;

// What waits for a slow client after its page in memory, at most; the rest
// waits in a file.
constexpr std::size_t kBacklogInMemory = 256 * 1024;

// A page waits for a client to take its answer this long, and beyond it as
// long as the client has taken bytes at the least rate.
constexpr auto kPageWaitGrace = std::chrono::milliseconds(100);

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

// Drops the first `n` bytes of the pieces.
void Advance(msghdr& msg, std::size_t n) {
    while (msg.msg_iovlen > 0 && n >= msg.msg_iov[0].iov_len) {
        n -= msg.msg_iov[0].iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
        msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + n;
        msg.msg_iov[0].iov_len -= n;
    }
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

    // Request bodies held for their pages, of all connections: in memory,
    // and in files.
    std::atomic<std::uint64_t> memHeld{0}, diskHeld{0};
    // Takes `size` of a budget; false (nothing taken) when it would pass it.
    static bool Take(std::atomic<std::uint64_t>& held, std::uint64_t budget, std::uint64_t size) {
        std::uint64_t now = held.load();
        do {
            if (size > budget || now > budget - size) return false;
        } while (!held.compare_exchange_weak(now, now + size));
        return true;
    }
    static void Give(std::atomic<std::uint64_t>& held, std::uint64_t size) {
        if (size > 0) held.fetch_sub(size);
    }
    // Whether a body of this length fits what the budgets have left now.
    bool Fits(std::uint64_t length) const {
        if (length <= kBodyInMemory && memHeld.load() + length <= options.bodyMemoryBudget) return true;
        return diskHeld.load() + length <= options.bodyDiskBudget;
    }
    // An unnamed file for a body of (about) `length` bytes, or -1: none is
    // made into the descriptors kept for the pages, nor one that would leave
    // the file system nearly full.
    int SpillFile(std::uint64_t length) const;

    // The process's descriptor limit (0: none), and the one kept free to
    // answer a connection that comes at the limit itself.
    std::size_t descriptorLimit = 0;
    int spareFd = -1;
    bool InReserve(int fd) const {
        return descriptorLimit > 0 &&
               static_cast<std::size_t>(fd) + static_cast<std::size_t>(std::max(options.reservedDescriptors, 0)) >= descriptorLimit;
    }
    // Takes a waiting connection with the spare descriptor, answers 503 and
    // closes it; false when the spare could not be had again.
    bool TurnAwayAtLimit();
};

int HttpServer::State::SpillFile(std::uint64_t length) const {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp && *tmp ? tmp : "/tmp";
    // At least a twentieth of the file system (at most 1 GiB) stays free.
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) == 0) {
        const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
        const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * unit;
        const std::uint64_t keep = std::min<std::uint64_t>(static_cast<std::uint64_t>(fs.f_blocks) * unit / 20, 1ull << 30);
        if (free < keep || free - keep < length) return -1;
    }
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EMFILE && errno != ENFILE) {
        // A file system without unnamed files: a named one, gone at once.
        std::string name = folder + "/zelsv-body-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    if (fd >= 0 && InReserve(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- one connection --------------------------------------------------------------

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(tcp::socket socket, HttpServer::State& server, std::string remote)
        : sock_(std::move(socket)), timer_(sock_.get_executor()), server_(server), remote_(std::move(remote)) {}
    ~HttpConnection() {
        delete[] buf_;
        DropBody();
        DropBacklog();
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
    bool SendFile(int fd, std::uint64_t offset, std::uint64_t size);
    bool Finish();
    // A HEAD request's body: counted against its length, not sent.
    bool SkipBody(std::uint64_t size);

    HttpRequest request;
    std::uint64_t bodyLeft = 0;
    bool headSent = false;
    bool closeAfter = false;

private:
    enum class Phase { Head, Body, Worker, Drain, Linger, Closed };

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

    // The deadline of the phase: the timer, once armed, fires no later and
    // arms itself again for a deadline moved on meanwhile, so that a request
    // costs no timer changes.
    void SetDeadline(Clock::time_point deadline);
    void OnDeadline();

    // The body, taken in on the loop.
    void StartBody();
    void TakeBody();
    // Moves what the buffer holds of the body into its keeping: 0, 1 when
    // the body is whole, or the status to refuse it with.
    int AbsorbBody();
    // The body ended short: what came goes to the page (Content-Length),
    // or the connection ends (chunked).
    void BodyCut();
    Clock::time_point BodyDeadline() const;
    // Keeps body bytes: in memory up to a block within the server's budget,
    // beyond in an unnamed file within the other. false: no room.
    bool Keep(const char* data, std::size_t size);
    void DropBody();

    // The page's side.
    bool FlushHead(const void* body = nullptr, std::size_t size = 0);
    // Sends the pieces, or keeps what the client does not take in time in
    // the backlog; false when the client is gone.
    bool Emit(iovec* parts, int count);
    // The same for bytes of a file the page holds open.
    bool EmitFile(int fd, std::uint64_t offset, std::uint64_t size);
    // The pace both keep: `send` sends some (what the socket took, 0 when
    // nothing is left, -1 with errno), `hold` moves the rest to the
    // backlog (false without room); `holdAtOnce`: as soon as the socket
    // takes no more, for what costs nothing to hold.
    template <class Send, class Rest>
    bool Paced(Send&& send, Rest&& hold, bool holdAtOnce = false);
    void ResetExchange();

    // What the page sent that waits for the client, in order; sent on by
    // the page's next sends, else by the loop after the page.
    struct OutPiece {
        std::string mem;                  // bytes, when fd < 0
        int fd = -1;                      // else a file: a spill file or one the page sent from
        std::uint64_t at = 0, end = 0;    // what is left: of mem, or of the file
        std::uint64_t memTaken = 0, diskTaken = 0;  // of the server's budgets
        bool spill = false;               // a file of the server's own making (takes more bytes)
    };
    bool BacklogEmpty() const { return out_.empty(); }
    // Sends what the socket takes now; false when the client is gone.
    bool FlushBacklog();
    // Keeps the pieces in the backlog; false (nothing kept) without room.
    bool Hold(const msghdr& msg);
    // Keeps a range of a file the page holds open, through a descriptor of
    // its own; false (nothing kept) without one.
    bool HoldFile(int fd, std::uint64_t offset, std::uint64_t size);
    void DropPiece(OutPiece& piece);
    void DropBacklog();
    // The loop's side after a page: the backlog, then the next request.
    void AfterExchange(bool next);
    void Drain();

    tcp::socket sock_;
    asio::steady_timer timer_;
    HttpServer::State& server_;
    std::string remote_;
    Phase phase_ = Phase::Head;
    Clock::time_point headDeadline_;
    bool timerArmed_ = false;
    Clock::time_point armedFor_;
    std::uint64_t timerGeneration_ = 0;

    char* buf_ = nullptr;  // received bytes not yet used: [begin_, end_)
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
    bool ioFailed_ = false;  // the peer closed, a read failed or timed out
    Clock::time_point lingerEnd_;

    std::optional<http::request_parser<http::buffer_body>> parser_;
    bool keepAlive_ = true;
    bool expectContinue_ = false;
    bool finished_ = false;
    bool chunked_ = false;
    bool bodiless_ = false;
    // A HEAD request: the page runs as for GET and its head goes out as
    // GET's would, Content-Length included; its body bytes are dropped.
    bool headOnly_ = false;
    std::optional<std::uint64_t> announced_;
    std::uint64_t bodySent_ = 0;
    std::string pendingHead_;  // goes out with the first body bytes
    std::string tail_;         // the end of an announced body, held back until Finish

    // The request body as it was taken in: in memory while short, else in an
    // unnamed temporary file, so that an upload costs no memory of its size.
    Clock::time_point bodyStart_, lastArrival_;
    std::uint64_t bodyWire_ = 0;  // bytes of the body (with a chunked body's framing) taken so far
    std::uint64_t bodyWant_ = 0;  // of a Content-Length body: bytes still to come
    bool bodyCut_ = false;        // the body ended short
    std::string bodyMem_;
    int bodyFd_ = -1;
    std::uint64_t memTaken_ = 0, diskTaken_ = 0;  // of the server's budgets
    std::uint64_t kept_ = 0;                      // body bytes kept
    std::uint64_t readPos_ = 0;                   // of them, read by the page

    std::deque<OutPiece> out_;
    std::uint64_t outMemTaken_ = 0;                    // of the memory budget, by out_
    bool diverted_ = false;                            // the page no longer waits for this client
    Clock::duration waited_{};                         // the page's waits for this client
    std::uint64_t taken_ = 0;                          // bytes of this answer the socket took
    bool drainNext_ = false;                           // after the backlog: the next request, or the end
    Clock::time_point drainDeadline_;
};

namespace {

// The receive buffers of connections that went idle, kept for the next
// heads read: a 16 KiB block made and freed for every request cost more
// than parsing the request. A connection lets its buffer go on a page's
// thread and takes one on the loop's, so the threads share them. A few are
// kept, none larger than a body's block.
class SpareBuffers {
public:
    SpareBuffers() = default;
    SpareBuffers(const SpareBuffers&) = delete;
    SpareBuffers& operator=(const SpareBuffers&) = delete;
    ~SpareBuffers() {
        for (int i = 0; i < count_; ++i) delete[] kept_[i].data;
    }
    // One of at least `room` bytes (its size in cap), or null.
    char* Take(std::size_t room, std::size_t& cap) {
        std::lock_guard lock(mu_);
        for (int i = count_ - 1; i >= 0; --i) {
            if (kept_[i].cap < room) continue;
            char* data = kept_[i].data;
            cap = kept_[i].cap;
            kept_[i] = kept_[--count_];
            return data;
        }
        return nullptr;
    }
    void Give(char* data, std::size_t cap) {
        if (!data) return;
        if (cap <= kMaxBytes) {
            std::lock_guard lock(mu_);
            if (count_ < kKept) {
                kept_[count_++] = {data, cap};
                return;
            }
        }
        delete[] data;
    }

private:
    static constexpr int kKept = 16;
    static constexpr std::size_t kMaxBytes = 64 * 1024;
    struct Buffer {
        char* data;
        std::size_t cap;
    };
    std::mutex mu_;
    Buffer kept_[kKept]{};
    int count_ = 0;
};
SpareBuffers g_spareBuffers;

}  // namespace

void HttpConnection::Reserve(std::size_t room) {
    if (cap_ - end_ >= room) return;
    if (!buf_) {
        std::size_t cap = 0;
        if (char* spare = g_spareBuffers.Take(room, cap)) {
            buf_ = spare;
            cap_ = cap;
            return;
        }
    }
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

// An idle connection keeps no buffer: thousands of them cost little (a few
// are kept for the next heads read).
void HttpConnection::ReleaseBufferIfEmpty() {
    if (begin_ != end_) return;
    g_spareBuffers.Give(buf_, cap_);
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
    SetDeadline(headDeadline_);
    TryHead();
}

void HttpConnection::SetDeadline(Clock::time_point deadline) {
    if (timerArmed_ && armedFor_ <= deadline) return;
    timerArmed_ = true;
    armedFor_ = deadline;
    const std::uint64_t generation = ++timerGeneration_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
        if (generation != self->timerGeneration_) return;
        self->timerArmed_ = false;
        if (!ec) self->OnDeadline();
    });
}

void HttpConnection::OnDeadline() {
    const Clock::time_point now = Clock::now();
    if (phase_ == Phase::Head) {
        if (now < headDeadline_) return SetDeadline(headDeadline_);
        ioFailed_ = true;
        return Close();
    }
    if (phase_ == Phase::Body) {
        const Clock::time_point deadline = BodyDeadline();
        if (now < deadline) return SetDeadline(deadline);
        return BodyCut();
    }
    if (phase_ == Phase::Drain) {
        if (now < drainDeadline_) return SetDeadline(drainDeadline_);
        ioFailed_ = true;
        return Close();
    }
}

void HttpConnection::TryHead() {
    headOnly_ = false;  // of the request before; this one's is not known yet
    // Empty lines before a request line are skipped.
    while (begin_ < end_ && (buf_[begin_] == '\r' || buf_[begin_] == '\n')) ++begin_;
    const std::string_view avail(BufferedData(), Buffered());
    const std::size_t limit = server_.options.maxHeaderBytes;
    const std::size_t blank = avail.find("\r\n\r\n");
    // A line end other than CR LF is refused at once: a head of bare LF
    // ends would otherwise wait for an end that never comes, and a bare CR
    // is read as a line end by some servers and not by others.
    const std::size_t headEnd = blank == std::string_view::npos ? avail.size() : blank + 4;
    for (std::size_t i = avail.find_first_of("\r\n"); i < headEnd; i = avail.find_first_of("\r\n", i + 1)) {
        if (avail[i] == '\n' ? i == 0 || avail[i - 1] != '\r' : i + 1 < avail.size() && avail[i + 1] != '\n')
            return Refuse(400);
    }
    if (blank == std::string_view::npos || blank + 4 > limit) {
        if (avail.size() >= limit) return Refuse(431);
        return AwaitReadable();
    }
    const int status = ParseHead(avail.substr(0, blank + 4));
    if (status != 0) return Refuse(status);
    begin_ += blank + 4;
    if (request.chunked || request.contentLength > 0) return StartBody();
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
    headOnly_ = false;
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
    if (method != "GET" && method != "HEAD" && method != "POST") return 501;
    headOnly_ = method == "HEAD";  // a refusal from here on goes without its text too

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
    // Which site is meant must be said once: HTTP/1.1 requires the field,
    // and of two a proxy and this server might each take another.
    const auto hosts = std::count_if(r.headers.begin(), r.headers.end(),
                                     [](const HttpHeader& h) { return SameName(h.name, "Host"); });
    if (hosts > 1 || (hosts == 0 && r.minorVersion == 1)) return 400;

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
    if (request.chunked) request.contentLength = kept_;
    bodyLeft = request.contentLength;
    HttpServer::State::Job job{shared_from_this(), server_.options.orderKey ? server_.options.orderKey(request) : "", {}};
    if (!server_.Submit(std::move(job))) Refuse(503);
}

// ---- the body, on the loop ---------------------------------------------------------

void HttpConnection::StartBody() {
    const HttpServerOptions& o = server_.options;
    if (!request.chunked) {
        // Refused before the client sends it (when it waits for "100
        // Continue"): a body no budget could ever hold, or one that does not
        // fit what the others leave now.
        const std::uint64_t length = request.contentLength;
        const bool inMemory = length <= kBodyInMemory && length <= o.bodyMemoryBudget;
        if (!inMemory && length > o.bodyDiskBudget) return Refuse(413);
        if (!server_.Fits(length)) return Refuse(503);
        bodyWant_ = length;
    } else {
        parser_->eager(true);
    }
    phase_ = Phase::Body;
    bodyStart_ = lastArrival_ = Clock::now();
    if (expectContinue_) {
        // A fresh answer on a connection whose earlier answers went out:
        // it fits the socket's buffer unless the client reads nothing.
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (send(Fd(), kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof kContinue - 1) {
            ioFailed_ = true;
            return Close();
        }
    }
    TakeBody();
}

void HttpConnection::TakeBody() {
    for (;;) {
        const int absorbed = AbsorbBody();
        if (absorbed == 1) return Dispatch();
        if (absorbed != 0) return Refuse(absorbed);
        // Never beyond a Content-Length body: what follows it is the next
        // request's.
        const std::size_t block = request.chunked ? 64 * 1024 : static_cast<std::size_t>(std::min<std::uint64_t>(bodyWant_, 256 * 1024));
        Reserve(block);
        const std::size_t room = request.chunked ? cap_ - end_ : std::min(cap_ - end_, block);
        const ssize_t n = recv(Fd(), buf_ + end_, room, MSG_DONTWAIT);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            lastArrival_ = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ioFailed_ = true;  // the client went, or a read failed
        return BodyCut();
    }
    // A waiting body keeps no more buffer than the part of a chunk's
    // framing it holds.
    if (Buffered() == 0) {
        ReleaseBufferIfEmpty();
    } else if (cap_ > 16 * 1024) {
        char* kept = new char[16 * 1024 > Buffered() ? 16 * 1024 : Buffered()];
        std::memcpy(kept, BufferedData(), Buffered());
        delete[] buf_;
        buf_ = kept;
        cap_ = std::max<std::size_t>(16 * 1024, Buffered());
        end_ = Buffered();
        begin_ = 0;
    }
    SetDeadline(BodyDeadline());
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        if (self->phase_ != Phase::Body) return;
        if (ec) {
            self->ioFailed_ = true;
            return self->BodyCut();
        }
        self->TakeBody();
    });
}

int HttpConnection::AbsorbBody() {
    if (!request.chunked) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(Buffered(), bodyWant_));
        if (n > 0 && !Keep(BufferedData(), n)) return 503;
        begin_ += n;
        bodyWant_ -= n;
        bodyWire_ += n;
        return bodyWant_ == 0 ? 1 : 0;
    }
    http::request_parser<http::buffer_body>& p = *parser_;
    // The decoded bytes pass through a block of the thread's own on their
    // way to Keep: a waiting body costs no block.
    thread_local std::string block(64 * 1024, '\0');
    while (!p.is_done() && Buffered() > 0) {
        auto& body = p.get().body();
        body.data = block.data();
        body.size = block.size();
        boost::system::error_code ec;
        std::size_t used = 0;
        try {
            used = p.put(asio::buffer(BufferedData(), Buffered()), ec);
        } catch (const std::length_error&) {
            return 431;  // a trailer field longer than the parser keeps
        }
        begin_ += used;
        bodyWire_ += used;
        const std::size_t decoded = block.size() - body.size;
        if (decoded > 0 && !Keep(block.data(), decoded)) {
            // Longer than any budget could hold, or no room now.
            const HttpServerOptions& o = server_.options;
            const std::uint64_t length = kept_ + decoded;
            return length > o.bodyDiskBudget && (length > kBodyInMemory || length > o.bodyMemoryBudget) ? 413 : 503;
        }
        if (ec == http::error::need_buffer) continue;
        if (ec == http::error::need_more) {
            // A chunk's size line with its extensions, or the trailer, is
            // held whole until it ends: no longer than a head may be.
            if (Buffered() > server_.options.maxHeaderBytes) return 431;
            break;
        }
        if (ec == http::error::body_limit) return 413;
        if (ec) return 400;
    }
    if (!p.is_done()) return 0;
    // The trailer's fields join the head's: together no longer than a head.
    std::size_t fieldBytes = 0, fieldIndex = 0;
    for (const auto& field : p.get()) {
        if (fieldIndex++ < request.headers.size()) continue;  // the head's, counted when it came
        fieldBytes += field.name_string().size() + field.value().size() + 4;
    }
    if (fieldBytes > server_.options.maxHeaderBytes) return 431;
    return 1;
}

void HttpConnection::BodyCut() {
    if (phase_ != Phase::Body) return;
    bodyCut_ = true;
    ioFailed_ = true;  // gone, or too slow to wait for: no linger either
    boost::system::error_code ignored;
    sock_.cancel(ignored);  // the wait for more
    if (request.chunked) return Close();  // its length is unknown: nothing the page could use
    // The page gets what came, and the connection ends after its answer.
    closeAfter = true;
    Dispatch();
}

// The body must come at the least rate on average from the head on, after a
// time-out's grace, and whole within the absolute limit: a client trickling
// it would otherwise hold its memory, its file and the connection for as
// long as it likes. And no single wait lasts longer than the time-out: a
// client that stops sending is given up then, however much it sent before.
Clock::time_point HttpConnection::BodyDeadline() const {
    const HttpServerOptions& o = server_.options;
    const std::size_t rate = std::max<std::size_t>(o.minBodyBytesPerSecond, 1);
    const auto timeout = std::chrono::seconds(o.ioTimeoutSeconds);
    return std::min({lastArrival_ + timeout, bodyStart_ + timeout + std::chrono::milliseconds(bodyWire_ * 1000 / rate),
                     bodyStart_ + std::chrono::seconds(std::max(o.maxBodySeconds, 1))});
}

bool HttpConnection::Keep(const char* data, std::size_t size) {
    if (bodyFd_ < 0 && bodyMem_.size() + size <= kBodyInMemory && server_.Take(server_.memHeld, server_.options.bodyMemoryBudget, size)) {
        bodyMem_.append(data, size);
        memTaken_ += size;
        kept_ += size;
        return true;
    }
    if (bodyFd_ < 0) {
        const std::uint64_t need = bodyMem_.size() + size;
        if (!server_.Take(server_.diskHeld, server_.options.bodyDiskBudget, need)) return false;
        diskTaken_ += need;
        bodyFd_ = server_.SpillFile(request.chunked ? need : request.contentLength);
        if (bodyFd_ < 0 || !WriteAllTo(bodyFd_, bodyMem_.data(), bodyMem_.size())) return false;
        server_.Give(server_.memHeld, memTaken_);
        memTaken_ = 0;
        std::string().swap(bodyMem_);
    } else {
        if (!server_.Take(server_.diskHeld, server_.options.bodyDiskBudget, size)) return false;
        diskTaken_ += size;
    }
    if (!WriteAllTo(bodyFd_, data, size)) return false;
    kept_ += size;
    return true;
}

void HttpConnection::DropBody() {
    if (bodyFd_ >= 0) close(bodyFd_);
    bodyFd_ = -1;
    std::string().swap(bodyMem_);
    server_.Give(server_.memHeld, memTaken_);
    server_.Give(server_.diskHeld, diskTaken_);
    memTaken_ = diskTaken_ = kept_ = readPos_ = 0;
    bodyWire_ = bodyWant_ = 0;
    bodyCut_ = false;
}

void HttpConnection::Refuse(int status) {
    phase_ = Phase::Linger;
    timer_.cancel();
    DropBody();
    std::string response = ErrorResponse(status);
    if (headOnly_) response.resize(response.find("\r\n\r\n") + 4);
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
    ++timerGeneration_;  // the phase's own deadline no longer counts
    timerArmed_ = false;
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
    // A request whose body is still coming has no page yet.
    if (phase_ == Phase::Head || phase_ == Phase::Body || phase_ == Phase::Linger) Close();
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
    DropBody();
    DropBacklog();
    server_.Forget(this);
}

// ---- the page's side ---------------------------------------------------------------

void HttpConnection::ResetExchange() {
    headSent = false;
    closeAfter = false;
    finished_ = false;
    chunked_ = false;
    bodiless_ = false;
    announced_.reset();
    bodySent_ = 0;
    pendingHead_.clear();
    tail_.clear();
    DropBody();
    bodyLeft = 0;
    diverted_ = false;
    waited_ = {};
    taken_ = 0;
}

std::size_t HttpConnection::AwaitBody(std::size_t want) {
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, bodyLeft));
    return static_cast<std::size_t>(std::min<std::uint64_t>(want, kept_ - readPos_));
}

long long HttpConnection::ReadBody(void* into, std::size_t size) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, bodyLeft));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kept_ - readPos_));
    char* out = static_cast<char*>(into);
    std::size_t got = 0;
    if (bodyFd_ < 0) {
        if (want > 0) std::memcpy(out, bodyMem_.data() + readPos_, want);
        got = want;
    }
    while (bodyFd_ >= 0 && got < want) {
        const ssize_t n = pread(bodyFd_, out + got, want - got, static_cast<off_t>(readPos_ + got));
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    readPos_ += got;
    bodyLeft -= got;
    return got == 0 && size > 0 ? -1 : static_cast<long long>(got);
}

// A client that takes the answer slowly holds no page: its page waits for
// it no longer than a grace plus the time the bytes it took earn at the
// least rate; the rest waits for it in the backlog (within the servers'
// budgets, shared with request bodies) and goes out after the page. Only
// when the budgets are full does the page wait for the client, no single
// wait longer than the time-out. Bytes of a file the page hands over cost
// no budget to keep (a descriptor): they wait in the backlog as soon as
// the socket takes no more, and so does everything after them.
template <class Send, class Rest>
bool HttpConnection::Paced(Send&& send, Rest&& hold, bool holdAtOnce) {
    const auto timeout = std::chrono::seconds(server_.options.ioTimeoutSeconds);
    const std::size_t rate = std::max<std::size_t>(server_.options.minReaderBytesPerSecond, 1);
    for (;;) {
        if (!BacklogEmpty() && !FlushBacklog()) break;
        while (BacklogEmpty()) {
            const ssize_t n = send();
            if (n > 0) {
                taken_ += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return true;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            closeAfter = true;
            return false;
        }
        const auto allowance = kPageWaitGrace + std::chrono::milliseconds(taken_ * 1000 / rate);
        if (waited_ >= allowance) diverted_ = true;
        if ((diverted_ || holdAtOnce) && hold()) {
            diverted_ = true;  // what follows waits behind it
            return true;
        }
        const Clock::time_point start = Clock::now();
        Clock::time_point deadline = start + timeout;
        if (!diverted_) deadline = std::min(deadline, start + (allowance - waited_));
        const bool ready = WaitReady(Fd(), POLLOUT, deadline);
        const Clock::time_point now = Clock::now();
        waited_ += now - start;
        if (!ready && now >= start + timeout) break;  // the client stopped taking data
    }
    closeAfter = true;
    return false;
}

bool HttpConnection::Emit(iovec* parts, int count) {
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    return Paced(
        [&]() -> ssize_t {
            if (msg.msg_iovlen == 0) return 0;
            const ssize_t n = sendmsg(Fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) Advance(msg, static_cast<std::size_t>(n));
            return n;
        },
        [&] { return Hold(msg); });
}

// Sends bytes of a file that ends short of them: the client's answer is cut.
constexpr int kFileEndedShort = EPIPE;

bool HttpConnection::EmitFile(int fd, std::uint64_t offset, std::uint64_t size) {
    const std::uint64_t end = offset + size;
    return Paced(
        [&]() -> ssize_t {
            if (offset == end) return 0;
            off_t at = static_cast<off_t>(offset);
            const ssize_t n = sendfile(Fd(), fd, &at, static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, 1u << 20)));
            if (n > 0) offset += static_cast<std::uint64_t>(n);
            if (n == 0) {
                errno = kFileEndedShort;
                return -1;
            }
            return n;
        },
        [&] { return HoldFile(fd, offset, end - offset); }, true);
}

bool HttpConnection::FlushBacklog() {
    while (!out_.empty()) {
        OutPiece& piece = out_.front();
        while (piece.at < piece.end) {
            ssize_t n;
            if (piece.fd < 0) {
                n = send(Fd(), piece.mem.data() + piece.at, static_cast<std::size_t>(piece.end - piece.at),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
            } else {
                off_t at = static_cast<off_t>(piece.at);
                n = sendfile(Fd(), piece.fd, &at, static_cast<std::size_t>(std::min<std::uint64_t>(piece.end - piece.at, 1u << 20)));
                if (n == 0) return false;  // the file ended short: the answer cannot be whole
            }
            if (n > 0) {
                piece.at += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        // All gone: what it held is free again.
        DropPiece(piece);
        out_.pop_front();
    }
    return true;
}

bool HttpConnection::Hold(const msghdr& msg) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < msg.msg_iovlen; ++i) size += msg.msg_iov[i].iov_len;
    OutPiece* last = out_.empty() ? nullptr : &out_.back();
    if (last && last->fd < 0 && last->at > 0) {
        // What went out gives its memory back.
        const std::uint64_t sent = last->at;
        last->mem.erase(0, static_cast<std::size_t>(sent));
        last->end -= sent;
        last->at = 0;
        last->memTaken -= sent;
        outMemTaken_ -= sent;
        server_.Give(server_.memHeld, sent);
    }
    // Bytes behind a spill file go into it; else into memory while the
    // connection's share and the budget allow.
    if (!(last && last->spill) && outMemTaken_ + size <= kBacklogInMemory &&
        server_.Take(server_.memHeld, server_.options.bodyMemoryBudget, size)) {
        if (!last || last->fd >= 0) last = &out_.emplace_back();
        last->memTaken += size;
        outMemTaken_ += size;
        for (std::size_t i = 0; i < msg.msg_iovlen; ++i)
            last->mem.append(static_cast<const char*>(msg.msg_iov[i].iov_base), msg.msg_iov[i].iov_len);
        last->end += size;
        return true;
    }
    if (!server_.Take(server_.diskHeld, server_.options.bodyDiskBudget, size)) return false;
    if (!(last && last->spill)) {
        const int fd = server_.SpillFile(size);
        if (fd < 0) {
            server_.Give(server_.diskHeld, size);
            return false;
        }
        last = &out_.emplace_back();
        last->fd = fd;
        last->spill = true;
    }
    std::uint64_t at = last->end;
    for (std::size_t i = 0; i < msg.msg_iovlen; ++i) {
        const char* data = static_cast<const char*>(msg.msg_iov[i].iov_base);
        std::size_t left = msg.msg_iov[i].iov_len;
        while (left > 0) {
            const ssize_t n = pwrite(last->fd, data, left, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The disk failed: nothing of these pieces is kept.
                server_.Give(server_.diskHeld, size);
                if (last->at == last->end) {
                    DropPiece(*last);
                    out_.pop_back();
                }
                return false;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
            at += static_cast<std::uint64_t>(n);
        }
    }
    last->end += size;
    last->diskTaken += size;
    return true;
}

bool HttpConnection::HoldFile(int fd, std::uint64_t offset, std::uint64_t size) {
    // A description of its own: the page's file, with the share locks on
    // its description, is closed when the page ends, and what a later
    // writer puts in its place (by rename, as uploads do) is not sent.
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (own < 0) return false;
    if (server_.InReserve(own)) {
        close(own);
        return false;
    }
    OutPiece& piece = out_.emplace_back();
    piece.fd = own;
    piece.at = offset;
    piece.end = offset + size;
    return true;
}

void HttpConnection::DropPiece(OutPiece& piece) {
    if (piece.fd >= 0) close(piece.fd);
    piece.fd = -1;
    outMemTaken_ -= piece.memTaken;
    server_.Give(server_.memHeld, piece.memTaken);
    server_.Give(server_.diskHeld, piece.diskTaken);
    piece.memTaken = piece.diskTaken = 0;
}

void HttpConnection::DropBacklog() {
    for (OutPiece& piece : out_) DropPiece(piece);
    out_.clear();
}

void HttpConnection::AfterExchange(bool next) {
    if (!BacklogEmpty()) {
        drainNext_ = next;
        return Drain();
    }
    if (next) ReadNextHead();
    else Linger();
}

void HttpConnection::Drain() {
    phase_ = Phase::Drain;
    if (!FlushBacklog()) {
        ioFailed_ = true;
        return Close();
    }
    if (BacklogEmpty()) return AfterExchange(drainNext_);
    drainDeadline_ = Clock::now() + std::chrono::seconds(server_.options.ioTimeoutSeconds);
    SetDeadline(drainDeadline_);
    sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
        if (self->phase_ != Phase::Drain) return;
        if (ec) {
            self->ioFailed_ = true;
            return self->Close();
        }
        self->Drain();
    });
}

// The head waits for the first body bytes so that both leave in one send.
bool HttpConnection::FlushHead(const void* body, std::size_t size) {
    iovec parts[2] = {{pendingHead_.data(), pendingHead_.size()}, {const_cast<void*>(body), size}};
    const bool withHead = !pendingHead_.empty();
    if (!withHead && size == 0) return true;
    const bool ok = Emit(withHead ? parts : parts + 1, withHead && size > 0 ? 2 : 1);
    pendingHead_.clear();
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

bool HttpConnection::SkipBody(std::uint64_t size) {
    const std::uint64_t left = announced_ ? *announced_ - bodySent_ : size;
    if (!FlushHead()) return false;
    bodySent_ += std::min<std::uint64_t>(size, left);
    if (size > left) {
        closeAfter = true;
        return false;
    }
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
    if (headOnly_) return SkipBody(size);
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
        const bool ok = Emit(withHead ? parts : parts + 1, withHead ? 4 : 3);
        pendingHead_.clear();
        if (!ok) return false;
        bodySent_ += size;
        return true;
    }
    if (!FlushHead(bytes, size)) return false;
    bodySent_ += size;
    return true;
}

bool HttpConnection::SendFile(int fd, std::uint64_t offset, std::uint64_t size) {
    if (!headSent || finished_) return false;
    if (size == 0) return FlushHead();
    if (bodiless_) {
        closeAfter = true;
        return false;
    }
    if (headOnly_) return SkipBody(size);
    std::uint64_t n = size;
    if (announced_) n = std::min<std::uint64_t>(size, *announced_ - bodySent_);
    if (announced_ && n <= kHeldTail && n == *announced_ - bodySent_) {
        // All of it waits for Finish: as bytes.
        std::string bytes(static_cast<std::size_t>(n), '\0');
        if (n > 0 && pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
            closeAfter = true;
            return false;
        }
        if (!SendBody(bytes.data(), bytes.size())) return false;
        if (n < size) {
            closeAfter = true;
            return false;
        }
        return true;
    }
    std::uint64_t now = n;
    if (announced_ && n == *announced_ - bodySent_) {
        // The last byte waits for Finish, as of a long piece of bytes.
        now = n - 1;
        tail_.assign(1, '\0');
        if (pread(fd, tail_.data(), 1, static_cast<off_t>(offset + now)) != 1) {
            tail_.clear();
            closeAfter = true;
            return false;
        }
    }
    char prefix[32];
    int prefixLength = 0;
    if (chunked_) prefixLength = std::snprintf(prefix, sizeof prefix, "%llx\r\n", static_cast<unsigned long long>(n));
    iovec parts[2] = {{pendingHead_.data(), pendingHead_.size()}, {prefix, static_cast<std::size_t>(prefixLength)}};
    const bool withHead = !pendingHead_.empty();
    if ((withHead || prefixLength > 0) &&
        !Emit(withHead ? parts : parts + 1, withHead && prefixLength > 0 ? 2 : 1)) {
        pendingHead_.clear();
        return false;
    }
    pendingHead_.clear();
    if (now > 0 && !EmitFile(fd, offset, now)) return false;
    if (chunked_) {
        iovec end{const_cast<char*>("\r\n"), 2};
        if (!Emit(&end, 1)) return false;
    }
    bodySent_ += n;
    if (n < size) {
        closeAfter = true;
        return false;
    }
    return true;
}

bool HttpConnection::Finish() {
    if (!headSent) return false;
    if (finished_) return true;
    finished_ = true;
    if (headOnly_) {
        tail_.clear();
        if (!FlushHead()) return false;
        if (announced_ && bodySent_ < *announced_) {
            closeAfter = true;
            return false;
        }
        return true;
    }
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

void HttpConnection::RunExchange(bool onStrand) {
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
    // The body goes with its page: what the page left unread is dropped.
    DropBody();
    parser_.reset();
    const bool next = !closeAfter && keepAlive_;
    // On the strand with nothing more received, the wait for the next head
    // starts here; requests already received go through the strand's queue,
    // so that a client's pipelined requests do not pile up on this stack.
    if (onStrand && Buffered() == 0) return AfterExchange(next);
    asio::post(sock_.get_executor(), [self = shared_from_this(), next] { self->AfterExchange(next); });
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
bool HttpExchange::SendFile(int fd, std::uint64_t offset, std::uint64_t size) { return c_.SendFile(fd, offset, size); }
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
        if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
            // At the descriptor limit: the client waiting hears so at once
            // rather than waiting unanswered in the queue.
            if (TurnAwayAtLimit()) return Accept();
        }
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
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
                if (TurnAwayAtLimit()) continue;
            }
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
    // A connection that takes a descriptor kept for the pages is turned
    // away as one beyond the limit.
    const bool inReserve = InReserve(socket.native_handle());
    auto connection = std::make_shared<HttpConnection>(std::move(socket), *this, std::move(remote));
    bool full;
    {
        std::lock_guard lock(liveMu);
        full = inReserve || live.size() >= maxConnections;
        live.emplace(connection.get(), connection);
    }
    asio::dispatch(connection->Strand(), [connection, full] {
        if (full) connection->Refuse(503);
        else connection->ReadNextHead();
    });
}

bool HttpServer::State::TurnAwayAtLimit() {
    if (spareFd < 0) return false;
    close(spareFd);
    spareFd = -1;
    const int fd = accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        const std::string response = ErrorResponse(503);
        ssize_t sent;
        do sent = send(fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        // The end of this side first, and what the client sent so far taken
        // in, so that the answer is not lost to a reset.
        shutdown(fd, SHUT_WR);
        char sink[4096];
        for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
        close(fd);
    }
    spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return spareFd >= 0;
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

std::uint64_t HttpServer::BodyBytesHeld() const { return s_->memHeld.load() + s_->diskHeld.load(); }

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
    // The CPUs this process may use (its affinity, a cgroup's quota), not
    // the machine's: threads beyond them only time-slice.
    const int cores = UsableCpuCount();
    // Every connection holds a descriptor; some are kept for the pages'
    // own files, and one to answer a connection that comes at the limit.
    rlimit limit{};
    std::size_t fit = SIZE_MAX;
    const std::size_t reserve = static_cast<std::size_t>(std::max(s.options.reservedDescriptors, 0));
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        s.descriptorLimit = static_cast<std::size_t>(limit.rlim_cur);
        fit = s.descriptorLimit > 2 * reserve ? s.descriptorLimit - reserve : s.descriptorLimit / 2;
    }
    s.maxConnections = std::min<std::size_t>(static_cast<std::size_t>(std::max(s.options.maxConnections, 1)), fit);
    s.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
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
    if (s.spareFd >= 0) close(s.spareFd);
    s.spareFd = -1;
}
