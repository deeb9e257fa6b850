/*
 * Links one page's response, request and session to the HTTP connection, and wraps them in the COM
 * objects that components call. The response and request cores send and read through PageState,
 * which forwards to the exchange and turns a refused call into kClientGone. Each COM object holds
 * a shared pointer to that state, so the state outlives the page for as long as a component keeps
 * one. What ends with the page are the exchange and sessions pointers, so they are tested for null
 * before use.
 */
#include "host/pageobjects.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "host/httptext.h"
#include "platform/com/variant.h"
#include "platform/utf16.h"
#include "platform/web/earlybound.h"

using httptext::SameText;

namespace {

// A file's bytes handed to the response leave from its descriptor when
// there are enough of them; fewer would be read into memory there all the
// same.
constexpr std::uint64_t kTransmitAtLeast = kSendFileAtLeast;

}  // namespace

// The test of suppressed comes first: once the host answers with its own 500, the page's response
// can still be ended, and its bytes are dropped as if they had been sent.
HRESULT PageState::SendBody(const BYTE* data, std::size_t size) {
    if (suppressed) return S_OK;
    if (!exchange) return E_FAIL;
    return exchange->SendBody(data, size) ? S_OK : kClientGone;
}

// S_FALSE passes a SUCCEEDED test although nothing was sent: the caller must look for it and send
// the bytes another way.
HRESULT PageState::SendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    if (suppressed) return S_OK;
    if (!exchange) return E_FAIL;
    // A short answer costs less as bytes that leave with the head.
    if (length < kTransmitAtLeast) return S_FALSE;
    return exchange->SendFile(fd, offset, length) ? S_OK : kClientGone;
}

// The same bound that SendFile tests, so a caller that asks first does not run into its S_FALSE.
std::uint64_t PageState::FileSendMinimum() const { return kTransmitAtLeast; }

HRESULT PageState::ReadBody(BYTE* into, ULONG size, ULONG* read) {
    *read = 0;
    if (!exchange) return E_FAIL;
    const long long n = exchange->ReadBody(into, size);
    // Only a negative count is a failure; zero is passed on as a successful read of no bytes.
    if (n < 0) return kClientGone;
    *read = static_cast<ULONG>(n);
    return S_OK;
}

// Content-Length is taken out of the header list and handed to the exchange as a number. Two equal
// values, "12" and "12", count as one; "12" with "13", or "12a", discards the announced length
// altogether.
HRESULT PageState::SendHead(std::u16string_view status, const std::vector<PageHeader>& headers) {
    if (suppressed) return S_OK;
    if (!exchange) return E_FAIL;
    std::vector<HttpHeader> out;
    out.reserve(headers.size() + 1);
    std::optional<std::uint64_t> length;
    bool lengthUnusable = false;
    for (const PageHeader& h : headers) {
        HttpHeader header{Utf16ToUtf8(h.name), Utf16ToUtf8(h.value)};
        if (SameText(header.name, "Content-Length")) {
            // The length the page announces frames the body when it is one
            // number; otherwise the host frames it.
            const std::string& v = header.value;
            // Eighteen digits at most (999999999999999999) fit in 64 bits, so std::stoull below
            // cannot throw for overflow.
            const bool digits = !v.empty() && v.size() <= 18 &&
                                std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
            const std::uint64_t n = digits ? std::stoull(v) : 0;
            // The flag stays set: after "5" and "x", another "5" does not make the length usable
            // again.
            if (!digits || (length && *length != n)) lengthUnusable = true;
            else length = n;
            continue;
        }
        out.push_back(std::move(header));
    }
    if (lengthUnusable) length.reset();
    // Once the response has ended nothing can follow the pending bytes, so their number is the
    // whole length. Before that the length stays unset.
    if (!length && response.Ended()) length = response.Pending();
    // A request that came with a valid token has its sessionId already and gets no new cookie. A
    // session issued after the head has gone out is too late for this one.
    if (newSession && !token.empty()) {
        constexpr std::string_view kAttributes = "; Path=/; HttpOnly; SameSite=Lax";
        std::string cookie;
        cookie.reserve(std::strlen(kSessionCookie) + 1 + token.size() + kAttributes.size());
        cookie.append(kSessionCookie).append(1, '=').append(token).append(kAttributes);
        out.push_back({"Set-Cookie", std::move(cookie)});
    }
    return exchange->SendHead(Utf16ToUtf8(status), out, length) ? S_OK : kClientGone;
}

// An identifier that is already known is still returned after the page; only issuing a new one
// needs the store. The pointer leads into this state and lives no longer than it.
const std::string* PageState::SessionId() {
    if (!sessionId) {
        if (!sessions) return nullptr;
        // Nothing is kept: the cookie alone carries the session until a
        // value is stored in it.
        SessionStore::Ticket t = sessions->Issue();
        sessionId = std::move(t.id);
        token = std::move(t.token);
        newSession = true;
    }
    return &*sessionId;
}

// Request.BinaryRead for the script and the components alike: the bytes go
// from the connection straight into the array handed out. One call hands
// out at most a block, so that an upload a component gathers costs its
// length and a block, and a length announced and never sent costs no more
// than a block.
constexpr LONG kBinaryReadBlock = 4 * 1024 * 1024;

HRESULT PageBinaryRead(PageState& s, VARIANT* count, VARIANT* bytes) {
    if (!bytes) return E_POINTER;
    // Done before the other checks, so that the caller can clear the result after any later
    // failure.
    VariantInit(bytes);
    if (!count) return E_POINTER;
    ComVariant asked;
    // Converted into a copy: the caller's count keeps its value when a later check fails.
    HRESULT hr = VariantChangeType(&asked, count, 0, VT_I4);
    if (FAILED(hr)) return hr;
    if (asked.lVal < 0) return E_INVALIDARG;
    // With the page over, unread body bytes are out of reach. A count of zero, or a body already
    // consumed, needs no connection and goes on.
    if (!s.exchange && asked.lVal > 0 && s.request.Consumed() < s.request.TotalBytes()) return E_FAIL;
    ComVariant n;
    n.vt = VT_I4;
    // Asked for 10000000 bytes, one call requests 4194304; a caller that wants more has to call
    // again.
    n.lVal = std::min(asked.lVal, kBinaryReadBlock);
    hr = s.request.BinaryRead(&n, bytes);
    if (FAILED(hr)) return hr;
    // The count is in/out: a variable passed by reference receives it.
    VARIANT* c = count;
    // The outer reference is followed first, since the variant behind it may itself refer to a
    // LONG.
    if (c->vt == (VT_BYREF | VT_VARIANT) && c->pvarVal) c = c->pvarVal;
    if (c->vt == (VT_BYREF | VT_I4) && c->plVal) {
        *c->plVal = n.lVal;
    } else {
        // Frees what the variant held, such as a string that was converted to the count, before
        // the number overwrites it.
        VariantClear(c);
        c->vt = VT_I4;
        c->lVal = n.lVal;
    }
    return S_OK;
}

namespace {

// ---- the page objects a component reaches ------------------------------------------

template <class I, class... More>
class PageObject : public EarlyBoundObject<I, More...> {
public:
    explicit PageObject(std::shared_ptr<PageState> s) : s_(std::move(s)) {}

protected:
    std::shared_ptr<PageState> s_;
};

class HostRequest final : public PageObject<IRequest> {
public:
    using PageObject::PageObject;
    HRESULT STDMETHODCALLTYPE get_TotalBytes(LONG* total) override {
        if (!total) return E_POINTER;
        *total = s_->request.TotalBytes();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BinaryRead(VARIANT* count, VARIANT* bytes) override {
        return PageBinaryRead(*s_, count, bytes);
    }
};

class HostResponse final : public PageObject<IResponse, IResponseTransmit> {
public:
    using PageObject::PageObject;
    HRESULT STDMETHODCALLTYPE TransmitFile(HANDLE file, ULONGLONG offset, ULONGLONG length) override {
        return s_->response.TransmitFile(file, offset, length);
    }
    HRESULT STDMETHODCALLTYPE get_Buffer(VARIANT_BOOL* on) override {
        if (!on) return E_POINTER;
        *on = s_->response.Buffer() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Any nonzero value turns buffering on, not just VARIANT_TRUE, which is -1.
    HRESULT STDMETHODCALLTYPE put_Buffer(VARIANT_BOOL on) override { return s_->response.SetBuffer(on != VARIANT_FALSE); }
    HRESULT STDMETHODCALLTYPE get_Status(BSTR* status) override {
        if (!status) return E_POINTER;
        *status = SysAllocStringView(s_->response.Status());
        return *status ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_Status(BSTR status) override { return s_->response.SetStatus(BstrView(status)); }
    HRESULT STDMETHODCALLTYPE AddHeader(BSTR name, BSTR value) override {
        return s_->response.AddHeader(BstrView(name), BstrView(value));
    }
    HRESULT STDMETHODCALLTYPE BinaryWrite(VARIANT data) override { return s_->response.BinaryWrite(data); }
    HRESULT STDMETHODCALLTYPE Write(VARIANT text) override { return s_->response.Write(text); }
    HRESULT STDMETHODCALLTYPE Clear() override { return s_->response.Clear(); }
    HRESULT STDMETHODCALLTYPE Flush() override { return s_->response.Flush(); }
    HRESULT STDMETHODCALLTYPE End() override { return s_->response.End(); }
};

class HostSession final : public PageObject<ISessionObject> {
public:
    using PageObject::PageObject;
    // Reading the identifier is enough to issue a session when the page has none, and so to add a
    // cookie to a head not yet sent.
    HRESULT STDMETHODCALLTYPE get_SessionID(BSTR* id) override {
        if (!id) return E_POINTER;
        *id = nullptr;
        const std::string* s = s_->SessionId();
        if (!s) return E_FAIL;
        *id = SysAllocStringUtf8(*s);
        return *id ? S_OK : E_OUTOFMEMORY;
    }
};

// The three objects hold the page's state and not this context, so a component may keep one of
// them after it has released the context.
class HostContext final : public PageObject<IScriptingContext> {
public:
    explicit HostContext(std::shared_ptr<PageState> s)
        : PageObject(s), request_(MakeCom<HostRequest>(s)), response_(MakeCom<HostResponse>(s)),
          session_(MakeCom<HostSession>(s)) {}
    HRESULT STDMETHODCALLTYPE get_Request(IRequest** p) override { return HandOut(request_.Get(), p); }
    HRESULT STDMETHODCALLTYPE get_Response(IResponse** p) override { return HandOut(response_.Get(), p); }
    HRESULT STDMETHODCALLTYPE get_Session(ISessionObject** p) override { return HandOut(session_.Get(), p); }

private:
    template <class I>
    static HRESULT HandOut(std::type_identity_t<I>* object, I** p) {
        if (!p) return E_POINTER;
        // This reference belongs to the caller, who must release it; the context keeps its own.
        object->AddRef();
        *p = object;
        return S_OK;
    }
    ComPtr<HostRequest> request_;
    ComPtr<HostResponse> response_;
    ComPtr<HostSession> session_;
};
}  // namespace

ComPtr<IScriptingContext> MakeHostContext(std::shared_ptr<PageState> state) {
    return MakeCom<HostContext>(std::move(state));
}
