// One page's state, and the page objects that a component reaches through
// the scripting context (platform/web/asp.h).
//
// PageState is what the page's objects share: the response and the request
// over the connection, and the session. The page objects (Request,
// Response, Session and the scripting context that hands them out) share
// the page's response and request with the script. An object a component
// was handed may outlive the page: once the page is over (exchange and
// sessions null) its calls fail rather than reach the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/httpserver.h"
#include "host/sessions.h"
#include "platform/com/comptr.h"
#include "platform/web/asp.h"
#include "platform/web/pagerequest.h"
#include "platform/web/pageresponse.h"
#include "platform/winerror.h"

// The error that the sink reports when the client is gone.
inline constexpr HRESULT kClientGone = HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE);

// What a page's objects share: the response and the request over the
// connection, and the session. The objects a component was handed may
// outlive the page; once it is over (exchange null) they fail.
struct PageState final : PageResponseSink, PageRequestSource {
    PageState(HttpExchange& ex, SessionStore& store, LONG totalBytes)
        : exchange(&ex), sessions(&store), request(*this, totalBytes) {}

    HRESULT SendHead(std::u16string_view status, const std::vector<PageHeader>& headers) override;
    HRESULT SendBody(const BYTE* data, std::size_t size) override;
    HRESULT SendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
    std::uint64_t FileSendMinimum() const override;
    HRESULT ReadBody(BYTE* into, ULONG size, ULONG* read) override;

    // The page's session, made on first use; null once the page is over.
    const std::string* SessionId();

    HttpExchange* exchange;
    SessionStore* sessions;
    std::optional<std::string> sessionId;
    std::string token;        // the session's cookie value, once there is a session
    bool newSession = false;  // the page made the session: its cookie (token) is set
    bool inStore = false;     // the page holds its kept session in use (Leave)
    bool abandoned = false;   // the session ends with the page
    bool suppressed = false;  // the host answered for the page (500)
    PageResponseCore response{*this};
    PageRequestCore request;
    // The objects that heard OnStartPage, to hear OnEndPage: with the
    // DISPID of their OnEndPage when their class's is known already
    // (DISPID_UNKNOWN: they have none), else looked up at the page's end.
    struct Started {
        ComPtr<IDispatch> object;
        DISPID onEndPage = DISPID_UNKNOWN;
        bool onEndPageKnown = false;
    };
    std::vector<Started> startedObjects;
};

// Request.BinaryRead for the script and the components alike: at most a
// block of the body into a new byte array (bytes); the count (in/out, also
// through a reference) becomes the number read.
HRESULT PageBinaryRead(PageState& s, VARIANT* count, VARIANT* bytes);

// The page's scripting context, handing out its Request, Response and
// Session objects (each one object for the whole page).
ComPtr<IScriptingContext> MakeHostContext(std::shared_ptr<PageState> state);
