// A small HTTP/1.1 server over TCP: the transport of the page host.
//
// Connections live on event loops (Boost.Asio, one per CPU, each on a thread
// of its own; a connection on one of them in turn); Boost.Beast's parser
// reads each request head. An idle or slow connection costs a socket and a
// little memory, never a thread: heads and bodies are gathered by the loop,
// and only a whole request goes to the handler. Handlers run on the loops'
// own threads, at most `workers` at once: the thread that read the head
// runs it when a place is free (a loop whose threads handlers hold for long
// is lent a spare thread); requests that find every place taken wait in a bounded queue, and
// only a full queue answers "503 Service Unavailable" (with Retry-After).
// Requests with the same order key (the page host's session) run one at a
// time, in the order their heads came. The handler's thread sends the
// response on the connection itself; the connection then
// goes back to the loop for the next request (keep-alive, pipelining).
//
// The server itself answers what never reaches the handler:
//   400 bad request syntax, or     413 body longer than the limit
//       Content-Length together    431 header block too large
//       with Transfer-Encoding     501 a method other than GET and POST,
//   503 too many connections, the      or a transfer coding other than
//       queue is full, or no room      chunked
//       for the body
//   505 an HTTP version other than 1.0 and 1.1
// and closes the connection after each of them.
//
// Request bodies come with Content-Length or in chunked transfer coding.
// Either is taken in whole on the event loop before the request asks for a
// handler's place, so that a slow client costs no handler: the handler
// reads it from where it waits (a chunked body's length is then known). A
// body waits in memory (up to 1 MiB each, all of them together within a
// budget), else in an unnamed file in $TMPDIR (all of them together within
// a second budget, and never filling the file system); what the budgets
// cannot hold is refused with 503 (Retry-After) while others fill them,
// with 413 when it is longer than they could ever hold. A body that ends
// short (the client stops, or is too slow) reaches the handler as far as
// it came when it had a Content-Length (the connection then closes), and
// closes the connection when it was chunked.
// The response goes out through the exchange: SendHead (the status line as
// given, "903 No such file" included, and the headers), SendBody, Finish.
// The server owns the framing: the body goes with Content-Length when its
// length is known when the head goes out, else chunked (HTTP/1.1) or ended
// by closing the connection (HTTP/1.0). A body that ends shorter than its
// announced length, or a response left unfinished, closes the connection so
// that the client sees the cut. The end of an announced body (a last piece
// of up to 64 KiB whole, else its last byte) goes out only at Finish, so
// that a client holding the whole answer knows the handler is done (a page's
// objects released), also when the body was streamed. A handler waits for
// a client that takes the answer slowly only a little: what that client
// has not taken waits for it (in memory, then in a file, within the
// budgets that bodies use) and goes out from the loop after the handler.
//
// Time limits (HttpServerOptions): the request head must come whole within
// the time-out, the body at a least average rate and whole within an
// absolute limit, and no single wait for the client may last longer than
// the time-out. On closing, the server ends its side first and takes in
// what the client still sends for a while, so that a client busy sending a
// body it was refused still reads the answer.
//
// Descriptors: connections take at most the process's descriptor limit
// less a reserve kept for the handlers' own files; a connection that comes
// when no more may be taken, or at the limit itself, is answered 503 (with
// Retry-After) and closed rather than left waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string target;  // as received: "/page?a=1"
    std::string path;    // the target up to '?'
    std::string query;   // after '?', still percent-encoded; empty when none
    int minorVersion = 1;  // HTTP/1.x
    std::vector<HttpHeader> headers;  // in the order received
    std::uint64_t contentLength = 0;  // of a chunked body: its length once taken in
    bool chunked = false;              // the body came in chunked transfer coding
    std::string remoteAddress;  // the peer's address, without its port

    // The first header of that name (names compare without case), or null.
    const std::string* Header(std::string_view name) const;
};

// The longest last piece of an announced body that waits for the page's
// end whole (of a longer one, its last byte): a client that has the whole
// answer knows the page has ended. A file's bytes of no more than this are
// sent as bytes whatever way they were handed over.
inline constexpr std::size_t kHeldTail = 64 * 1024;

// A file's piece at least this long that a handler hands over (SendFile)
// leaves from the file's descriptor. At the answer's end, a piece of no
// more than kHeldTail waits for Finish whole (through a descriptor of the
// server's own, without the page's locks), and of a longer one its
// last byte. A shorter piece costs less read and sent as bytes (with the
// head in one send) than the extra sends of a descriptor's bytes.
inline constexpr std::size_t kSendFileAtLeast = 32 * 1024;

struct HttpServerOptions {
    std::size_t maxHeaderBytes = 16 * 1024;          // request line and headers
    std::uint64_t maxBodyBytes = 1024ull * 1024 * 1024;  // announced Content-Length
    // Connections beyond this are answered 503 and closed; the process's
    // descriptor limit lowers it when it must.
    int maxConnections = 16384;
    // Handlers that run at once, on the event loops' threads; 0: two per
    // core (a page may wait on the disk). There are as many loops as cores,
    // or as handlers when fewer: more runnable threads than cores only
    // time-slice them and lengthen the slowest answers.
    int workers = 0;
    // Requests waiting for a free handler; beyond this they are answered 503.
    int maxQueued = 4096;
    // Threads beyond `workers`: with the handlers' threads beyond the
    // loops, the spares lent to a loop whose threads handlers hold, so that
    // its heads are read meanwhile; 0: one per four cores, at least one.
    int ioThreads = 0;
    // Requests of the same non-empty key run one at a time, in order.
    std::function<std::string(const HttpRequest&)> orderKey;
    // A connection that neither sends nor takes data for this long is
    // closed; so is one whose request head has not come whole in this time.
    int ioTimeoutSeconds = 60;
    // A request body must keep coming at this rate on average (after a
    // first time-out's grace), and come whole within maxBodySeconds however
    // fast; a slower one runs short, as if the client had stopped.
    std::size_t minBodyBytesPerSecond = 500;
    int maxBodySeconds = 3600;
    // Request bodies waiting for their handler and answers waiting for
    // their client, of all connections together: in memory, and in unnamed
    // files of $TMPDIR.
    std::uint64_t bodyMemoryBudget = 64ull << 20;
    std::uint64_t bodyDiskBudget = 2ull << 30;
    // A handler waits for a client to take its answer only while the
    // client takes it at this rate (after a short grace); what a slower
    // client has not taken waits for it within the budgets above, in memory
    // and in a file, and goes out after the handler (only when they are
    // full does the handler wait).
    std::size_t minReaderBytesPerSecond = 8u << 20;
    // Descriptors kept free for the handlers' own files: no connection is
    // taken, nor a body's file made, into them.
    int reservedDescriptors = 128;
    int lingerSeconds = 10;  // at most this long, bytes a client still sends after the last answer are taken in
};

class HttpConnection;

// One request and its response, valid during the handler's call.
class HttpExchange {
public:
    explicit HttpExchange(HttpConnection& connection) : c_(connection) {}
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    const HttpRequest& Request() const;

    // Body bytes not yet read (of the announced length).
    std::uint64_t BodyLeft() const;
    // How many of `want` body bytes (no more than are left) are at hand;
    // fewer only when the body ended short. Nothing is consumed.
    std::size_t AwaitBody(std::size_t want);
    // Reads up to size body bytes into `into`; the count read (short at the
    // end of what came), or -1 when the body ended short before any of
    // them.
    long long ReadBody(void* into, std::size_t size);

    bool HeadSent() const;
    // Sends the status line ("HTTP/1.1 " + status) and the headers.
    // Content-Length, Transfer-Encoding and Connection among `headers` are
    // dropped: contentLength, when given, is the body's exact length.
    // false when the client is gone.
    bool SendHead(std::string_view status, const std::vector<HttpHeader>& headers,
                  std::optional<std::uint64_t> contentLength);
    // Body bytes after the head. Bytes beyond an announced length are not
    // sent (false, and the connection closes after the exchange).
    bool SendBody(const void* data, std::size_t size);
    // `size` bytes of the open file `fd` from `offset` as the next body
    // bytes, sent from the descriptor (read as bytes when shorter than
    // kSendFileAtLeast); what a slow client has not taken
    // when the page's wait for it ends goes out after the page from a
    // descriptor of the server's own (the file stays the caller's). As
    // SendBody otherwise.
    bool SendFile(int fd, std::uint64_t offset, std::uint64_t size);
    // The body is complete. false when it could not be ended properly (the
    // connection then closes).
    bool Finish();
    // A whole response with a short text body, for the host's own answers.
    bool SendSimple(std::string_view status, std::string_view text);
    // The connection closes after this exchange, whatever state the
    // response is in.
    void CloseAfter();

private:
    HttpConnection& c_;
};

using HttpHandler = std::function<void(HttpExchange&)>;

// "HOST:PORT", "[V6ADDR]:PORT"; the port 0 to 65535.
bool ParseListenAddress(std::string_view text, std::string& host, std::uint16_t& port);

class HttpServer {
public:
    explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
    ~HttpServer();  // Stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens (port 0: any free port). false with the reason.
    bool Listen(const std::string& host, std::uint16_t port, std::string& error);
    // The bound address: "127.0.0.1:8080", "[::1]:8080".
    std::string Address() const;
    std::uint16_t Port() const;

    // Starts the event loop; serves until Stop.
    void Start();
    // Stops accepting, closes idle connections and those whose request
    // body is still coming, lets the requests that are running or waiting
    // for a place finish (and their answers go out), and waits until every
    // connection is gone.
    void Stop();
    // Connections open now (for tests and figures).
    std::size_t Connections() const;
    // Bytes of request bodies and answers held for their handlers and
    // clients now, in memory and in files (for tests and figures).
    std::uint64_t BodyBytesHeld() const;

    // Runs task in a handler's place, after the requests of key (when not
    // empty) that came before, and before those that come after. false
    // when there are no workers (not started, or stopped): the task did
    // not run. The poster may outlive the server.
    using Poster = std::function<bool(const std::string& key, std::function<void()> task)>;
    Poster WorkerPoster() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};
