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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <unordered_map>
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
#include <boost/beast/http/error.hpp>

#include "host/eventloops.h"
#include "host/heldbytes.h"
#include "host/httphead.h"
#include "host/httptext.h"
#include "host/scheduler.h"
#include "host/threadannotations.h"
#include "host/uniquefd.h"
#include "platform/cpus.h"

namespace {

using httptext::IsToken;
using httptext::SameText;

bool IsFramingHeader(std::string_view name) {
    return SameText(name, "Content-Length") || SameText(name, "Transfer-Encoding") || SameText(name, "Connection");
}

using Clock = std::chrono::steady_clock;

// A page waits for a client to take its answer this long, and beyond it as
// long as the client has taken bytes at the least rate.
constexpr auto kPageWaitGrace = std::chrono::milliseconds(100);

// A page that holds its loop's thread this long (a cold disk, a slow
// script, full budgets) gets the loop a spare thread: far beyond a page's
// usual tens of microseconds, well within what a client waits unawares.
constexpr auto kLendAfter = std::chrono::milliseconds(20);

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

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
    for (const HttpHeader& h : headers)
        if (SameText(h.name, name)) return &h.value;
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
    int workers = 0;

    // A loop per CPU, a connection on one of them in turn; spare threads
    // for a loop whose threads pages hold.
    std::unique_ptr<EventLoops> loops;
    bool running = false;
    std::optional<tcp::acceptor> acceptor;
    // Accepting, its pause after a failure and the end of accepting at a
    // stop run on this strand (of the first loop), one at a time.
    std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
    std::optional<asio::steady_timer> acceptPause;

    // Pages run on the event loops' own threads, at most `workers` at once
    // (a place each): the thread that reads a request runs its page when a
    // place is free, so a request costs no hand-off between threads. A job
    // that waited runs on the thread that ends a page next.
    std::shared_ptr<PageScheduler> scheduler;

    // The connections alive, for Stop.
    Mutex liveMu;
    std::condition_variable gone;
    std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> live GUARDED_BY(liveMu);
    std::atomic<bool> stopping{false};

    void Accept();
    void Adopt(tcp::socket socket) EXCLUDES(liveMu);
    void Forget(HttpConnection* c) EXCLUDES(liveMu);

    // Request bodies held for their pages and answers held for their
    // clients, of all connections.
    HoldBudgets held;
    // Whether a body of this length fits what the budgets have left now.
    bool Fits(std::uint64_t length) const {
        if (length <= kBodyInMemory && held.memHeld.load() + length <= options.bodyMemoryBudget) return true;
        return held.diskHeld.load() + length <= options.bodyDiskBudget;
    }

    // A descriptor kept free to answer a connection that comes at the
    // descriptor limit itself.
    UniqueFd spareFd;
    // Takes a waiting connection with the spare descriptor, answers 503 and
    // closes it; false when the spare could not be had again.
    bool TurnAwayAtLimit();
};

// ---- one connection --------------------------------------------------------------

class HttpConnection final : public std::enable_shared_from_this<HttpConnection>, public ScheduledWork {
public:
    HttpConnection(tcp::socket socket, HttpServer::State& server, std::string remote)
        : sock_(std::move(socket)), timer_(sock_.get_executor()), server_(server), remote_(std::move(remote)),
          backlog_(server.held) {}
    ~HttpConnection() { DropBody(); }

    asio::any_io_executor Strand() { return sock_.get_executor(); }

    // On the connection's strand.
    void ReadNextHead();
    void CloseIfIdle();
    void Refuse(int status);  // the server's own answer, then the end

    // In a page place; bySubmitter: on the connection's strand.
    void RunInPlace(bool bySubmitter) override;

    std::size_t AwaitBody(std::size_t want);
    long long ReadBody(void* into, std::size_t size);
    bool SendHead(std::string_view status, const std::vector<HttpHeader>& headers,
                  std::optional<std::uint64_t> contentLength);
    bool SendBody(const void* data, std::size_t size);
    bool SendFile(int fd, std::uint64_t offset, std::uint64_t size);
    bool Finish();
    // A HEAD request's body: counted against its length, not sent.
    bool SkipBody(std::uint64_t size);

private:
    friend class HttpExchange;
    enum class Phase { Head, Body, Worker, Drain, Linger, Closed };

    int Fd() { return sock_.native_handle(); }
    std::size_t Buffered() const { return end_ - begin_; }
    const char* BufferedData() const { return buf_.get() + begin_; }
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
    // Gives back what the body held of the budgets, and drops it.
    void DropBody();

    // The page's side.
    bool FlushHead(const void* body = nullptr, std::size_t size = 0);
    // Sends the pieces, or keeps what the client does not take in time in
    // the backlog; false when the client is gone.
    // `more`: bytes follow at once (a file's), so the kernel may hold a
    // short segment for them rather than send it alone.
    bool Emit(iovec* parts, int count, bool more = false);
    // The same for bytes of a file the page holds open.
    bool EmitFile(int fd, std::uint64_t offset, std::uint64_t size);
    // The pace both keep: `send` sends some (what the socket took, 0 when
    // nothing is left, -1 with errno), `hold` moves the rest to the
    // backlog (false without room); `holdAtOnce`: as soon as the socket
    // takes no more, for what costs nothing to hold.
    template <class Send, class Rest>
    bool Paced(Send&& send, Rest&& hold, bool holdAtOnce = false);
    // A fresh exchange for the next request.
    void NewExchange();

    // The loop's side after a page: the answer's end, the backlog, then the
    // next request.
    void AfterExchange(bool next);
    // Sends the answer's end that Finish left; false when the client is gone.
    bool SendEnd();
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

    std::unique_ptr<char[]> buf_;  // received bytes not yet used: [begin_, end_)
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
    bool ioFailed_ = false;  // the peer closed, a read failed or timed out
    Clock::time_point lingerEnd_;

    // Reads the head, and a chunked body; made anew for each head.
    std::optional<HttpRequestParser> parser_;
    // Of the answer's head and the end of its body, kept from one answer
    // to the next for their room: empty between answers.
    std::string pendingHead_;  // goes out with the first body bytes
    std::string tail_;         // the end of an announced body, held back until Finish
    // Or that end as a range of a file, through a description of its own.
    struct HeldFile {
        UniqueFd fd;
        std::uint64_t at = 0, end = 0;
    } tailFile_;
    // Finish was called: the answer's end (what pendingHead_, tail_ and
    // tailFile_ hold, a chunked body's last chunk) leaves in AfterExchange.
    bool endDeferred_ = false;
    // A long file range is going out: the socket coalesces short segments
    // meanwhile (Bulk).
    bool bulk_ = false;
    // Without TCP_NODELAY while a long file range goes out: each sendfile
    // call would otherwise end in a short segment of its own (a tenth more
    // CPU and time for a 1 GiB file on loopback). Back on before the
    // answer's end, which also sends what the socket still holds.
    void Bulk(bool on);
    // What the pages sent that waits for this client; it outlives the
    // exchange, going out after the page.
    ResponseBacklog backlog_;
    bool drainNext_ = false;  // after the backlog: the next request, or the end
    Clock::time_point drainDeadline_;

    // One request and its response, from its head to the end of its
    // answer: made afresh for each request.
    struct Exchange {
        HttpRequest request;
        std::uint64_t bodyLeft = 0;  // of the request body, not yet read by the page
        bool keepAlive = true;
        bool expectContinue = false;
        // A HEAD request: the page runs as for GET and its head goes out as
        // GET's would, Content-Length included; its body bytes are dropped.
        bool headOnly = false;
        bool headSent = false;
        bool closeAfter = false;
        bool finished = false;
        bool chunked = false;   // the answer's body goes in chunks
        bool bodiless = false;  // the answer's status allows no body
        std::optional<std::uint64_t> announced;
        std::uint64_t bodySent = 0;
        bool diverted = false;      // the page no longer waits for this client
        Clock::duration waited{};   // the page's waits for this client
        std::uint64_t taken = 0;    // bytes of this answer the socket took

        // The request body, taken in on the loop before the page runs.
        struct Body {
            Clock::time_point start, lastArrival;
            std::uint64_t wire = 0;  // bytes of the body (with a chunked body's framing) taken so far
            std::uint64_t want = 0;  // of a Content-Length body: bytes still to come
            bool cut = false;        // the body ended short
            HeldBody bytes;          // what came of it
        } body;
    };
    Exchange ex_;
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
    // One of at least `room` bytes (its size in cap), or null.
    std::unique_ptr<char[]> Take(std::size_t room, std::size_t& cap) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        for (int i = count_ - 1; i >= 0; --i) {
            if (kept_[i].cap < room) continue;
            std::unique_ptr<char[]> data = std::move(kept_[i].data);
            cap = kept_[i].cap;
            kept_[i] = std::move(kept_[--count_]);
            return data;
        }
        return nullptr;
    }
    void Give(std::unique_ptr<char[]> data, std::size_t cap) EXCLUDES(mu_) {
        if (!data || cap > kMaxBytes) return;
        MutexLock lock(mu_);
        if (count_ < kKept) kept_[count_++] = {std::move(data), cap};
    }

private:
    static constexpr int kKept = 16;
    static constexpr std::size_t kMaxBytes = 64 * 1024;
    struct Buffer {
        std::unique_ptr<char[]> data;
        std::size_t cap = 0;
    };
    Mutex mu_;
    Buffer kept_[kKept] GUARDED_BY(mu_);
    int count_ GUARDED_BY(mu_) = 0;
};
SpareBuffers g_spareBuffers;

}  // namespace

void HttpConnection::Reserve(std::size_t room) {
    if (cap_ - end_ >= room) return;
    if (!buf_) {
        std::size_t cap = 0;
        if (std::unique_ptr<char[]> spare = g_spareBuffers.Take(room, cap)) {
            buf_ = std::move(spare);
            cap_ = cap;
            return;
        }
    }
    if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (cap_ - end_ >= room) return;
    }
    const std::size_t cap = std::max(cap_ * 2, end_ + room);
    // Not zero-filled: only received bytes land here.
    std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = cap;
}

// An idle connection keeps no buffer: thousands of them cost little (a few
// are kept for the next heads read).
void HttpConnection::ReleaseBufferIfEmpty() {
    if (begin_ != end_) return;
    g_spareBuffers.Give(std::move(buf_), cap_);
    cap_ = begin_ = end_ = 0;
}

// ---- the loop's side ---------------------------------------------------------------

void HttpConnection::ReadNextHead() {
    if (server_.stopping) return Close();
    phase_ = Phase::Head;
    NewExchange();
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
    if (ex_.request.chunked || ex_.request.contentLength > 0) return StartBody();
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
    do n = recv(Fd(), buf_.get() + end_, cap_ - end_, MSG_DONTWAIT);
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
    ParsedHead parsed;
    const int status = ParseRequestHead(head, server_.options.maxBodyBytes, remote_, parser_, parsed);
    ex_.headOnly = parsed.headOnly;
    if (status != 0) return status;
    ex_.keepAlive = parsed.keepAlive;
    ex_.expectContinue = parsed.expectContinue;
    ex_.bodyLeft = parsed.request.contentLength;
    ex_.request = std::move(parsed.request);
    return 0;
}

void HttpConnection::Dispatch() {
    phase_ = Phase::Worker;
    if (ex_.request.chunked) ex_.request.contentLength = ex_.body.bytes.Kept();
    ex_.bodyLeft = ex_.request.contentLength;
    PageScheduler::Job job{shared_from_this(), server_.options.orderKey ? server_.options.orderKey(ex_.request) : "", {}};
    // Run here and now when a place is free; refused when the queue is full.
    const PageScheduler::Outcome outcome = server_.scheduler->Submit(std::move(job));
    if (outcome != PageScheduler::Outcome::Ran && outcome != PageScheduler::Outcome::Queued) Refuse(503);
}

// ---- the body, on the loop ---------------------------------------------------------

void HttpConnection::StartBody() {
    const HttpServerOptions& o = server_.options;
    if (!ex_.request.chunked) {
        // Refused before the client sends it (when it waits for "100
        // Continue"): a body no budget could ever hold, or one that does not
        // fit what the others leave now.
        const std::uint64_t length = ex_.request.contentLength;
        const bool inMemory = length <= kBodyInMemory && length <= o.bodyMemoryBudget;
        if (!inMemory && length > o.bodyDiskBudget) return Refuse(413);
        if (!server_.Fits(length)) return Refuse(503);
        ex_.body.want = length;
    } else {
        parser_->eager(true);
    }
    phase_ = Phase::Body;
    ex_.body.start = ex_.body.lastArrival = Clock::now();
    if (ex_.expectContinue) {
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
        ssize_t n;
        if (!ex_.request.chunked) {
            // All of it is body (never beyond its Content-Length: what
            // follows is the next request's): it goes from the socket
            // through a block of the thread's own straight to where it is
            // kept. Large reads, as the sender fills the socket, cost a
            // fifth less than reads of a quarter of it; a block per
            // connection that size would cost memory per slow upload.
            static constexpr std::size_t kBlock = 1024 * 1024;
            thread_local const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kBlock);
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ex_.body.want, kBlock));
            n = recv(Fd(), block.get(), want, MSG_DONTWAIT);
            if (n > 0) {
                const std::size_t got = static_cast<std::size_t>(n);
                if (!Keep(block.get(), got)) return Refuse(503);
                ex_.body.want -= got;
                ex_.body.wire += got;
                ex_.body.lastArrival = Clock::now();
                continue;
            }
        } else {
            Reserve(64 * 1024);
            n = recv(Fd(), buf_.get() + end_, cap_ - end_, MSG_DONTWAIT);
            if (n > 0) {
                end_ += static_cast<std::size_t>(n);
                ex_.body.lastArrival = Clock::now();
                continue;
            }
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
        std::unique_ptr<char[]> kept = std::make_unique_for_overwrite<char[]>(16 * 1024 > Buffered() ? 16 * 1024 : Buffered());
        std::memcpy(kept.get(), BufferedData(), Buffered());
        buf_ = std::move(kept);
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
    if (!ex_.request.chunked) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(Buffered(), ex_.body.want));
        if (n > 0 && !Keep(BufferedData(), n)) return 503;
        begin_ += n;
        ex_.body.want -= n;
        ex_.body.wire += n;
        return ex_.body.want == 0 ? 1 : 0;
    }
    HttpRequestParser& p = *parser_;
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
            used = PutBody(p, BufferedData(), Buffered(), ec);
        } catch (const std::length_error&) {
            return 431;  // a trailer field longer than the parser keeps
        }
        begin_ += used;
        ex_.body.wire += used;
        const std::size_t decoded = block.size() - body.size;
        if (decoded > 0 && !Keep(block.data(), decoded)) {
            // Longer than any budget could hold, or no room now.
            const HttpServerOptions& o = server_.options;
            const std::uint64_t length = ex_.body.bytes.Kept() + decoded;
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
        if (fieldIndex++ < ex_.request.headers.size()) continue;  // the head's, counted when it came
        fieldBytes += field.name_string().size() + field.value().size() + 4;
    }
    if (fieldBytes > server_.options.maxHeaderBytes) return 431;
    return 1;
}

void HttpConnection::BodyCut() {
    if (phase_ != Phase::Body) return;
    ex_.body.cut = true;
    ioFailed_ = true;  // gone, or too slow to wait for: no linger either
    boost::system::error_code ignored;
    sock_.cancel(ignored);  // the wait for more
    if (ex_.request.chunked) return Close();  // its length is unknown: nothing the page could use
    // The page gets what came, and the connection ends after its answer.
    ex_.closeAfter = true;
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
    return std::min({ex_.body.lastArrival + timeout, ex_.body.start + timeout + std::chrono::milliseconds(ex_.body.wire * 1000 / rate),
                     ex_.body.start + std::chrono::seconds(std::max(o.maxBodySeconds, 1))});
}

bool HttpConnection::Keep(const char* data, std::size_t size) {
    return ex_.body.bytes.Keep(server_.held, data, size, ex_.request.chunked ? 0 : ex_.request.contentLength);
}

void HttpConnection::DropBody() {
    ex_.body.bytes.Drop(server_.held);
    ex_.body = {};
}

void HttpConnection::Refuse(int status) {
    phase_ = Phase::Linger;
    timer_.cancel();
    DropBody();
    std::string response = ErrorResponse(status);
    if (ex_.headOnly) response.resize(response.find("\r\n\r\n") + 4);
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
        ssize_t n = recv(Fd(), buf_.get(), cap_, MSG_DONTWAIT);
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
    buf_.reset();
    cap_ = begin_ = end_ = 0;
    DropBody();
    backlog_.Clear();
    server_.Forget(this);
}

// ---- the page's side ---------------------------------------------------------------

void HttpConnection::NewExchange() {
    DropBody();
    ex_ = Exchange{};
    pendingHead_.clear();
    tail_.clear();
    tailFile_ = HeldFile{};
}

std::size_t HttpConnection::AwaitBody(std::size_t want) {
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, ex_.bodyLeft));
    return static_cast<std::size_t>(std::min<std::uint64_t>(want, ex_.body.bytes.Unread()));
}

long long HttpConnection::ReadBody(void* into, std::size_t size) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, ex_.bodyLeft));
    const std::size_t got = ex_.body.bytes.Read(static_cast<char*>(into), size);
    ex_.bodyLeft -= got;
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
        if (!backlog_.Empty() && !backlog_.Flush(Fd())) break;
        while (backlog_.Empty()) {
            const ssize_t n = send();
            if (n > 0) {
                ex_.taken += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return true;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            ex_.closeAfter = true;
            return false;
        }
        const auto allowance = kPageWaitGrace + std::chrono::milliseconds(ex_.taken * 1000 / rate);
        if (ex_.waited >= allowance) ex_.diverted = true;
        if ((ex_.diverted || holdAtOnce) && hold()) {
            ex_.diverted = true;  // what follows waits behind it
            return true;
        }
        const Clock::time_point start = Clock::now();
        Clock::time_point deadline = start + timeout;
        if (!ex_.diverted) deadline = std::min(deadline, start + (allowance - ex_.waited));
        const bool ready = WaitReady(Fd(), POLLOUT, deadline);
        const Clock::time_point now = Clock::now();
        ex_.waited += now - start;
        if (!ready && now >= start + timeout) break;  // the client stopped taking data
    }
    ex_.closeAfter = true;
    return false;
}

bool HttpConnection::Emit(iovec* parts, int count, bool more) {
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    return Paced(
        [&]() -> ssize_t {
            if (msg.msg_iovlen == 0) return 0;
            const ssize_t n = sendmsg(Fd(), &msg, flags);
            if (n > 0) Advance(msg, static_cast<std::size_t>(n));
            return n;
        },
        [&] { return backlog_.Hold(msg); });
}

// Sends bytes of a file that ends short of them: the client's answer is cut.
constexpr int kFileEndedShort = EPIPE;

bool HttpConnection::EmitFile(int fd, std::uint64_t offset, std::uint64_t size) {
    const std::uint64_t end = offset + size;
    if (size > kFileSendPiece) Bulk(true);
    bool full = false;
    return Paced(
        [&]() -> ssize_t {
            if (offset == end) return 0;
            // Fewer bytes than asked: the socket's buffer is full, and
            // another call would only say so.
            if (full) {
                full = false;
                errno = EAGAIN;
                return -1;
            }
            off_t at = static_cast<off_t>(offset);
            const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kFileSendPiece));
            const ssize_t n = sendfile(Fd(), fd, &at, asked);
            if (n > 0) offset += static_cast<std::uint64_t>(n);
            full = n > 0 && static_cast<std::size_t>(n) < asked;
            if (n == 0) {
                errno = kFileEndedShort;
                return -1;
            }
            return n;
        },
        [&] { return backlog_.HoldFile(fd, offset, end - offset); }, true);
}

void HttpConnection::AfterExchange(bool next) {
    if (endDeferred_ && !SendEnd()) {
        ex_.closeAfter = true;
        next = false;
    }
    if (!backlog_.Empty()) {
        drainNext_ = next;
        return Drain();
    }
    if (next) ReadNextHead();
    else Linger();
}

void HttpConnection::Bulk(bool on) {
    if (bulk_ == on) return;
    bulk_ = on;
    const int noDelay = on ? 0 : 1;
    setsockopt(Fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

void HttpConnection::Drain() {
    phase_ = Phase::Drain;
    if (!backlog_.Flush(Fd())) {
        ioFailed_ = true;
        return Close();
    }
    if (backlog_.Empty()) {
        Bulk(false);
        return AfterExchange(drainNext_);
    }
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
    if (ex_.headSent) return false;
    // A line break would end the status line and start header lines of
    // the page's own making.
    if (status.find_first_of("\r\n") != std::string_view::npos) return false;
    ex_.headSent = true;
    const int code = status.size() >= 3 ? (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0') : 0;
    // These answers have no body whatever is said; an interim (1xx) status
    // as the final answer leaves the client nothing to wait for but the
    // end of the connection.
    ex_.bodiless = code / 100 == 1 || code == 204 || code == 304;
    if (code / 100 == 1) ex_.closeAfter = true;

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
    if (!ex_.bodiless) {
        if (contentLength) {
            ex_.announced = contentLength;
            head.append("Content-Length: ").append(std::to_string(*contentLength)).append("\r\n");
        } else if (ex_.request.minorVersion == 1) {
            ex_.chunked = true;
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            ex_.closeAfter = true;  // the end of the connection ends the body
        }
    }
    if (!ex_.keepAlive || ex_.closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    return true;
}

bool HttpConnection::SkipBody(std::uint64_t size) {
    const std::uint64_t left = ex_.announced ? *ex_.announced - ex_.bodySent : size;
    if (!FlushHead()) return false;
    ex_.bodySent += std::min<std::uint64_t>(size, left);
    if (size > left) {
        ex_.closeAfter = true;
        return false;
    }
    return true;
}

bool HttpConnection::SendBody(const void* data, std::size_t size) {
    if (!ex_.headSent || ex_.finished) return false;
    if (size == 0) return FlushHead();
    const char* bytes = static_cast<const char*>(data);
    if (ex_.bodiless) {
        ex_.closeAfter = true;
        return false;
    }
    if (ex_.headOnly) return SkipBody(size);
    if (ex_.announced) {
        const std::uint64_t left = *ex_.announced - ex_.bodySent;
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
        ex_.bodySent += n;
        if (n < size) {
            ex_.closeAfter = true;
            return false;
        }
        return true;
    }
    if (ex_.chunked) {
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
        ex_.bodySent += size;
        return true;
    }
    if (!FlushHead(bytes, size)) return false;
    ex_.bodySent += size;
    return true;
}

bool HttpConnection::SendFile(int fd, std::uint64_t offset, std::uint64_t size) {
    if (!ex_.headSent || ex_.finished) return false;
    if (size == 0) return FlushHead();
    if (ex_.bodiless) {
        ex_.closeAfter = true;
        return false;
    }
    if (ex_.headOnly) return SkipBody(size);
    std::uint64_t n = size;
    if (ex_.announced) n = std::min<std::uint64_t>(size, *ex_.announced - ex_.bodySent);
    if (ex_.announced && n < kSendFileAtLeast && n == *ex_.announced - ex_.bodySent) {
        // All of it waits for Finish: as bytes.
        std::string bytes(static_cast<std::size_t>(n), '\0');
        if (n > 0 && pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
            ex_.closeAfter = true;
            return false;
        }
        if (!SendBody(bytes.data(), bytes.size())) return false;
        if (n < size) {
            ex_.closeAfter = true;
            return false;
        }
        return true;
    }
    if (ex_.announced && n <= kHeldTail && n == *ex_.announced - ex_.bodySent && !ex_.diverted && !ex_.chunked) {
        // All of it waits for Finish: sent now without its last byte, that
        // byte would take a send of its own just after the burst, which
        // the kernel's pacing holds back for a timer. A file that holds
        // less than the range is found short here, as the page's own send
        // would have found it.
        struct stat st {};
        UniqueFd own = server_.held.OwnDescription(fd);
        if (own && fstat(own.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) >= offset + n) {
            tailFile_ = HeldFile{std::move(own), offset, offset + n};
            ex_.bodySent += n;
            if (n < size) {
                ex_.closeAfter = true;
                return false;
            }
            return true;
        }
    }
    std::uint64_t now = n;
    if (ex_.announced && n == *ex_.announced - ex_.bodySent) {
        // The last byte waits for Finish, as of a long piece of bytes.
        now = n - 1;
        tail_.assign(1, '\0');
        if (pread(fd, tail_.data(), 1, static_cast<off_t>(offset + now)) != 1) {
            tail_.clear();
            ex_.closeAfter = true;
            return false;
        }
    }
    char prefix[32];
    int prefixLength = 0;
    if (ex_.chunked) prefixLength = std::snprintf(prefix, sizeof prefix, "%llx\r\n", static_cast<unsigned long long>(n));
    iovec parts[2] = {{pendingHead_.data(), pendingHead_.size()}, {prefix, static_cast<std::size_t>(prefixLength)}};
    const bool withHead = !pendingHead_.empty();
    if ((withHead || prefixLength > 0) &&
        !Emit(withHead ? parts : parts + 1, withHead && prefixLength > 0 ? 2 : 1, now > 0)) {
        pendingHead_.clear();
        return false;
    }
    pendingHead_.clear();
    if (now > 0 && !EmitFile(fd, offset, now)) return false;
    if (ex_.chunked) {
        iovec end{const_cast<char*>("\r\n"), 2};
        if (!Emit(&end, 1)) return false;
    }
    ex_.bodySent += n;
    if (n < size) {
        ex_.closeAfter = true;
        return false;
    }
    return true;
}

bool HttpConnection::Finish() {
    if (!ex_.headSent) return false;
    if (ex_.finished) return true;
    ex_.finished = true;
    if (ex_.headOnly) {
        tail_.clear();
        tailFile_ = HeldFile{};
        if (!FlushHead()) return false;
        if (ex_.announced && ex_.bodySent < *ex_.announced) {
            ex_.closeAfter = true;
            return false;
        }
        return true;
    }
    // The end leaves after the page, once the loop has run what else was
    // ready: pages that end together then wake their clients together, and
    // a client that is still busy with one answer takes the next without
    // being woken for it (a wake of a waiting client cost about a quarter
    // of a small answer's CPU on loopback).
    endDeferred_ = true;
    if (ex_.announced && ex_.bodySent < *ex_.announced) {
        ex_.closeAfter = true;
        return false;
    }
    return true;
}

bool HttpConnection::SendEnd() {
    endDeferred_ = false;
    // A client that takes nothing yet holds the loop's thread as it held
    // the page's: past a while, the loop's other connections get a spare.
    const EventLoops::Held held;
    // What waits behind a file's bytes goes when the backlog is empty.
    if (backlog_.Empty()) Bulk(false);
    if (ex_.chunked) {
        pendingHead_ += "0\r\n\r\n";
        return FlushHead();
    }
    bool flushed = false;
    if (tailFile_.fd) {
        HeldFile file = std::move(tailFile_);
        tailFile_ = HeldFile{};
        // The head leaves in a send of its own: corked in front of the
        // file's bytes, the answer's end waited for the pacing timer all
        // the same (a 64 KiB range cost two thirds more CPU on loopback).
        iovec head{pendingHead_.data(), pendingHead_.size()};
        flushed = (pendingHead_.empty() || Emit(&head, 1, false)) && EmitFile(file.fd.Get(), file.at, file.end - file.at);
        pendingHead_.clear();
    } else {
        flushed = FlushHead(tail_.data(), tail_.size());
        tail_.clear();
    }
    return flushed;
}

void HttpConnection::RunInPlace(bool bySubmitter) {
    {
        HttpExchange exchange(*this);
        try {
            // Held: past a while, the loop's other connections get a spare.
            const EventLoops::Held held;
            server_.handler(exchange);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelsv serve: %s %s: %s\n", ex_.request.method.c_str(), ex_.request.path.c_str(), e.what());
            ex_.closeAfter = true;
        } catch (...) {
            ex_.closeAfter = true;
        }
        if (!ex_.headSent) {
            exchange.SendSimple("500 Internal Server Error", "500 Internal Server Error\n");
            ex_.closeAfter = true;
        } else if (!ex_.finished) {
            FlushHead();
            ex_.closeAfter = true;
        }
    }
    // The body goes with its page: what the page left unread is dropped.
    DropBody();
    parser_.reset();
    const bool next = !ex_.closeAfter && ex_.keepAlive;
    // With the answer's end still to send, or requests already received,
    // the rest goes through the strand's queue: behind what else the loop
    // has ready, and without piling a client's pipelined requests up on
    // this stack. Otherwise the wait for the next head starts here.
    if (bySubmitter && Buffered() == 0 && !endDeferred_) return AfterExchange(next);
    asio::post(sock_.get_executor(), [self = shared_from_this(), next] { self->AfterExchange(next); });
}

// ---- the exchange ------------------------------------------------------------------

const HttpRequest& HttpExchange::Request() const { return c_.ex_.request; }
std::uint64_t HttpExchange::BodyLeft() const { return c_.ex_.bodyLeft; }
std::size_t HttpExchange::AwaitBody(std::size_t want) { return c_.AwaitBody(want); }
long long HttpExchange::ReadBody(void* into, std::size_t size) { return c_.ReadBody(into, size); }
bool HttpExchange::HeadSent() const { return c_.ex_.headSent; }
bool HttpExchange::SendHead(std::string_view status, const std::vector<HttpHeader>& headers,
                            std::optional<std::uint64_t> contentLength) {
    return c_.SendHead(status, headers, contentLength);
}
bool HttpExchange::SendBody(const void* data, std::size_t size) { return c_.SendBody(data, size); }
bool HttpExchange::SendFile(int fd, std::uint64_t offset, std::uint64_t size) { return c_.SendFile(fd, offset, size); }
bool HttpExchange::Finish() { return c_.Finish(); }
void HttpExchange::CloseAfter() { c_.ex_.closeAfter = true; }

bool HttpExchange::SendSimple(std::string_view status, std::string_view text) {
    const std::vector<HttpHeader> headers{{"Content-Type", "text/plain; charset=utf-8"}};
    return c_.SendHead(status, headers, text.size()) && c_.SendBody(text.data(), text.size()) && c_.Finish();
}

// ---- the server --------------------------------------------------------------------

void HttpServer::State::Accept() {
    acceptor->async_accept(asio::make_strand(loops->Next()), asio::bind_executor(*acceptStrand, [this](boost::system::error_code ec, tcp::socket socket) {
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
            tcp::socket next(asio::make_strand(loops->Next()));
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
    const bool inReserve = held.InReserve(socket.native_handle());
    auto connection = std::make_shared<HttpConnection>(std::move(socket), *this, std::move(remote));
    bool full;
    {
        MutexLock lock(liveMu);
        full = inReserve || live.size() >= maxConnections;
        live.emplace(connection.get(), connection);
    }
    asio::dispatch(connection->Strand(), [connection, full] {
        if (full) connection->Refuse(503);
        else connection->ReadNextHead();
    });
}

bool HttpServer::State::TurnAwayAtLimit() {
    if (!spareFd) return false;
    spareFd.Reset();
    const UniqueFd taken(accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (taken) {
        const int fd = taken.Get();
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
    }
    spareFd.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return spareFd.Valid();
}

void HttpServer::State::Forget(HttpConnection* c) {
    MutexLock lock(liveMu);
    live.erase(c);
    if (live.empty()) gone.notify_all();
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options) : s_(std::make_shared<State>()) {
    State& s = *s_;
    s.handler = std::move(handler);
    s.options = std::move(options);
    s.held.memoryBudget = s.options.bodyMemoryBudget;
    s.held.diskBudget = s.options.bodyDiskBudget;
    s.held.reservedDescriptors = s.options.reservedDescriptors;
    // The CPUs this process may use (its affinity, a cgroup's quota), not
    // the machine's: threads beyond them only time-slice. A loop each, no
    // more loops than places; the threads beyond them are the spares.
    const int cores = UsableCpuCount();
    s.workers = s.options.workers > 0 ? s.options.workers : 2 * cores;
    const int ioThreads = s.options.ioThreads > 0 ? s.options.ioThreads : std::max(1, cores / 4);
    s.loops = std::make_unique<EventLoops>(std::min(cores, s.workers), s.workers + ioThreads, kLendAfter);
    s.acceptStrand.emplace(asio::make_strand(s.loops->At(0)));
    // A job that waited, or a task of the host, goes to a loop: one whose
    // place passes from a page that just ended runs on the same thread once
    // that page's handler is done (perhaps on another connection's strand).
    s.scheduler = PageScheduler::Create(s.options.maxQueued, [&s](PageScheduler::Job job, bool handOn) {
        auto run = [&s, job = std::move(job)]() mutable { s.scheduler->RunInPlace(std::move(job)); };
        if (handOn) asio::defer(s.loops->Here(), std::move(run));
        else asio::post(s.loops->Here(), std::move(run));
    });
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
    UniqueFd listenFd;
    int family = AF_INET;
    for (addrinfo* a = found; a; a = a->ai_next) {
        UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            error = std::string("socket: ") + std::strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd.Get(), a->ai_addr, a->ai_addrlen) == 0 && listen(fd.Get(), 4096) == 0) {
            listenFd = std::move(fd);
            family = a->ai_family;
            break;
        }
        error = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
    }
    freeaddrinfo(found);
    if (!listenFd) return false;
    boost::system::error_code ec;
    s_->acceptor.emplace(s_->loops->At(0));
    s_->acceptor->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd.Get(), ec);
    if (ec) {
        error = "cannot listen: " + ec.message();
        s_->acceptor.reset();
        return false;
    }
    listenFd.Release();  // the acceptor's now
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

std::uint64_t HttpServer::BodyBytesHeld() const { return s_->held.memHeld.load() + s_->held.diskHeld.load(); }

std::size_t HttpServer::Connections() const {
    MutexLock lock(s_->liveMu);
    return s_->live.size();
}

HttpServer::Poster HttpServer::WorkerPoster() const { return s_->scheduler->MakePoster(); }

void HttpServer::Start() {
    State& s = *s_;
    if (!s.acceptor || s.running) return;
    s.running = true;
    // Every connection holds a descriptor; some are kept for the pages'
    // own files, and one to answer a connection that comes at the limit.
    rlimit limit{};
    std::size_t fit = SIZE_MAX;
    const std::size_t reserve = static_cast<std::size_t>(std::max(s.options.reservedDescriptors, 0));
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        s.held.descriptorLimit = static_cast<std::size_t>(limit.rlim_cur);
        fit = s.held.descriptorLimit > 2 * reserve ? s.held.descriptorLimit - reserve : s.held.descriptorLimit / 2;
    }
    s.maxConnections = std::min<std::size_t>(static_cast<std::size_t>(std::max(s.options.maxConnections, 1)), fit);
    s.spareFd.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    s.acceptPause.emplace(*s.acceptStrand);
    s.scheduler->Start(s.workers);
    asio::post(*s.acceptStrand, [&s] { s.Accept(); });
    s.loops->Start();
}

void HttpServer::Stop() {
    State& s = *s_;
    if (!s.running) {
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
    asio::post(*s.acceptStrand, [&s, &acceptingEnded] {
        s.stopping = true;
        boost::system::error_code ignored;
        s.acceptor->close(ignored);
        s.acceptPause->cancel();
        std::vector<std::shared_ptr<HttpConnection>> all;
        {
            MutexLock lock(s.liveMu);
            for (auto& [raw, weak] : s.live)
                if (auto c = weak.lock()) all.push_back(std::move(c));
        }
        for (auto& c : all) asio::post(c->Strand(), [c] { c->CloseIfIdle(); });
        acceptingEnded.set_value();
    });
    acceptingEnded.get_future().wait();
    {
        MutexLock lock(s.liveMu);
        while (!s.live.empty()) lock.Wait(s.gone);
    }
    // The host's own tasks still waiting run before the loop ends.
    s.scheduler->Stop();
    s.loops->Stop();
    s.running = false;
    s.spareFd.Reset();
}
