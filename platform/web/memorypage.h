// A page held in memory, for tests of page components: a scripting context
// with its request (a body given up front), response and session (an
// identifier given up front). It records every call the component makes
// (method name and arguments), what a client would have received and when,
// and the reference count of each object; switches make single calls fail
// so that a component's failure paths can be driven.
//
//   MemoryPage page(body, u"SESSION-1");
//   component->OnStartPage(page.Context());
//   ... component calls ...
//   component->OnEndPage();
//   page.EndPage();                    // what the host does after the page
//   page.Client().status, .headers, .body
//
// The response follows PageResponseCore's rules, the request
// PageRequestCore's. The objects may outlive the MemoryPage (a component
// that leaks a reference), and stay usable until released.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/web/asp.h"
#include "platform/web/pageresponse.h"

// Failure switches. An HRESULT switch is armed with a failure code
// (FAILED(hr)): the call answers that code and does nothing else.
struct MemoryPageFailures {
    HRESULT queryScriptingContext = S_OK;  // the context's QueryInterface for IScriptingContext
    HRESULT getRequest = S_OK;
    HRESULT getResponse = S_OK;
    HRESULT getSession = S_OK;
    HRESULT getSessionID = S_OK;
    bool totalBytesZero = false;           // get_TotalBytes reports 0 whatever the body
    HRESULT binaryRead = S_OK;
    ULONG binaryReadLimit = 0;             // > 0: BinaryRead hands out at most this many bytes per call
    int binaryReadFailAt = 0;              // k > 0: the k-th BinaryRead call and all after it fail (E_FAIL)
    int binaryWriteFailAt = 0;             // k > 0: the k-th BinaryWrite call and all after it fail
    HRESULT binaryWriteError = E_FAIL;     // ... with this code
};

// What the client received.
struct MemoryPageClient {
    bool headReceived = false;     // status line and headers arrived
    std::u16string status;         // as received; empty before
    std::vector<PageHeader> headers;
    std::vector<BYTE> body;        // the first KeepBodyBytes bytes (all by default)
    ULONGLONG bodyLength = 0;      // every body byte received, kept or not
    std::vector<BYTE> bodyTail;    // the last (up to) 64 bytes received
};

struct MemoryPageState;

class MemoryPage {
public:
    explicit MemoryPage(std::vector<BYTE> requestBody = {}, std::u16string sessionId = u"");
    ~MemoryPage();
    MemoryPage(const MemoryPage&) = delete;
    MemoryPage& operator=(const MemoryPage&) = delete;

    // What the host passes to OnStartPage. Borrowed: the page keeps its own
    // reference to each object.
    IUnknown* Context() const;
    IScriptingContext* ScriptingContext() const;
    IRequest* Request() const;
    IResponse* Response() const;
    ISessionObject* Session() const;

    // Changed freely between calls.
    MemoryPageFailures& Failures();

    // Keeps only the first `bytes` body bytes in Client().body; the rest are
    // counted (and the last ones kept in bodyTail), so that a test can take
    // a body of gigabytes.
    void KeepBodyBytes(std::size_t bytes);

    // The host's end of the page: the response ends, what is still
    // buffered goes out (not recorded as a call of the page).
    HRESULT EndPage();

    // One entry per call the page's objects received, in order, such as
    // "get_Response()", "put_Status(200 OK)", "AddHeader(CONTENT-LENGTH, 84)",
    // "BinaryWrite(84)" (the byte count), "BinaryRead(100)" (the count
    // asked), "QueryInterface(IScriptingContext)". Failed calls are recorded
    // too. Reference counting is not recorded.
    const std::vector<std::u16string>& Calls() const;
    // How many entries begin with prefix (such as u"BinaryWrite(").
    std::size_t CountCalls(std::u16string_view prefix) const;

    const MemoryPageClient& Client() const;
    // The body length the client had received after each successful Flush.
    const std::vector<std::size_t>& FlushPoints() const;
    // The response as the page has set it so far (status, headers, buffer
    // flag, what is still buffered).
    const PageResponseCore& ResponseState() const;
    // Body bytes handed out by BinaryRead so far.
    LONG RequestBytesRead() const;

    // Current reference counts, the page's own reference included (and, for
    // the request, response and session, the context's).
    ULONG ContextRefs() const;
    ULONG RequestRefs() const;
    ULONG ResponseRefs() const;
    ULONG SessionRefs() const;

private:
    std::shared_ptr<MemoryPageState> state_;
    struct Objects;
    std::unique_ptr<Objects> objects_;
};
