/*
 * Simulates a web page's host in memory: four COM objects (context, request, response, session)
 * share one state through a shared_ptr. A call on them is written to the log first, then checked
 * against the failure switches, and only then passed to the request or response core. The cores
 * call back into that same state, which serves as the source of the request body and as the client
 * that receives head and body. MemoryPage holds a reference to each object and reads its answers
 * from the state, so results can be inspected at any point between calls.
 */
#include "platform/web/memorypage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/com/comptr.h"
#include "platform/com/safearray.h"
#include "platform/utf16.h"
#include "platform/web/earlybound.h"
#include "platform/web/pagerequest.h"
#include "platform/winerror.h"

namespace {

std::u16string Num(long long n) { return Utf8ToUtf16(std::to_string(n)); }

// An interface outside the three known ones is logged by its GUID text, so an unexpected query
// still shows up in the call log.
std::u16string IidName(REFIID riid) {
    if (IsEqualIID(riid, IID_IScriptingContext)) return u"IScriptingContext";
    if (IsEqualIID(riid, IID_IDispatch)) return u"IDispatch";
    if (IsEqualIID(riid, IID_IUnknown)) return u"IUnknown";
    return GuidToString(riid);
}

}  // namespace

// Both cores keep a reference to this object, so it must stay at one address; it is created once
// by make_shared and shared from there. Members initialise in declaration order, and `request`
// reads body.size(), so `body` has to stay declared above it. The length is capped at the largest
// LONG: a body of 3,000,000,000 bytes is announced as 2,147,483,647.
struct MemoryPageState final : PageResponseSink, PageRequestSource {
    MemoryPageState(std::vector<BYTE> requestBody, std::u16string sessionId)
        : body(std::move(requestBody)),
          sessionId(std::move(sessionId)),
          request(*this, static_cast<LONG>(std::min<std::size_t>(body.size(), std::numeric_limits<LONG>::max()))) {}

    HRESULT SendHead(std::u16string_view status, const std::vector<PageHeader>& headers) override {
        client.headReceived = true;
        client.status.assign(status);
        client.headers = headers;
        return S_OK;
    }
    HRESULT SendBody(const BYTE* data, std::size_t size) override {
        // The comparison comes first because keepBody may be lowered below what is already held,
        // and the unsigned subtraction would then wrap. With keepBody 10 and 8 bytes held, a send
        // of 5 stores 2 and still adds 5 to bodyLength.
        const std::size_t room = client.body.size() < keepBody ? keepBody - client.body.size() : 0;
        client.body.insert(client.body.end(), data, data + std::min(size, room));
        client.bodyLength += size;
        constexpr std::size_t kTail = 64;
        // At most 64 new bytes are appended before the front is trimmed, so the tail stays small
        // however large the send. With 60 bytes held and 10 arriving, it grows to 70 and loses its
        // oldest 6.
        const std::size_t fresh = std::min(size, kTail);
        client.bodyTail.insert(client.bodyTail.end(), data + size - fresh, data + size);
        if (client.bodyTail.size() > kTail)
            client.bodyTail.erase(client.bodyTail.begin(), client.bodyTail.end() - kTail);
        return S_OK;
    }
    HRESULT ReadBody(BYTE* into, ULONG size, ULONG* read) override {
        // readPos never passes body.size(), so the subtraction cannot wrap. With 10 bytes left, 50
        // asked and a limit of 4, n is 4; the request core then sees a short read and hands out a
        // 4-byte array.
        std::size_t n = std::min<std::size_t>(size, body.size() - readPos);
        if (failures.binaryReadLimit > 0) n = std::min<std::size_t>(n, failures.binaryReadLimit);
        std::memcpy(into, body.data() + readPos, n);
        readPos += n;
        *read = static_cast<ULONG>(n);
        return S_OK;
    }

    void Record(std::u16string call) { calls.push_back(std::move(call)); }

    MemoryPageFailures failures;
    std::vector<std::u16string> calls;
    MemoryPageClient client;
    // The default is the largest size_t, so nothing is cut unless a test lowers it.
    std::size_t keepBody = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> flushPoints;
    std::vector<BYTE> body;
    std::size_t readPos = 0;
    std::u16string sessionId;
    // Both counters are raised before they are compared with the fail-at switches, so the first
    // call counts as 1.
    int binaryWriteCalls = 0;
    int binaryReadCalls = 0;
    PageResponseCore response{*this};
    PageRequestCore request;
};

namespace {

using State = std::shared_ptr<MemoryPageState>;

// One of the page's objects: interface `I` over the state the page's objects
// share, where each call is recorded and the failures asked for are found.
template <class I>
class MemoryObject : public EarlyBoundObject<I> {
public:
    // The object's own share of the state keeps it usable after the MemoryPage is gone.
    explicit MemoryObject(State s) : s_(std::move(s)) {}

protected:
    State s_;
};

class MemoryRequest final : public MemoryObject<IRequest> {
public:
    using MemoryObject::MemoryObject;

    // Logged ahead of the pointer check, so a call that fails with E_POINTER appears in the log
    // too.
    HRESULT STDMETHODCALLTYPE get_TotalBytes(LONG* pcbTotal) override {
        s_->Record(u"get_TotalBytes()");
        if (!pcbTotal) return E_POINTER;
        *pcbTotal = s_->failures.totalBytesZero ? 0 : s_->request.TotalBytes();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BinaryRead(VARIANT* pvarCountToRead, VARIANT* pvarReturn) override {
        std::u16string asked = u"?";
        ComVariant n;
        // Converts into a local variant, leaving the caller's count untouched. This must come
        // before the core runs, since the core overwrites the count with the number of bytes read
        // and the log is to show the number asked.
        if (pvarCountToRead && SUCCEEDED(VariantChangeType(&n, pvarCountToRead, 0, VT_I4))) asked = Num(n.lVal);
        s_->Record(u"BinaryRead(" + asked + u")");
        // A call refused by this switch does not raise binaryReadCalls, so it does not use up a
        // place in the binaryReadFailAt count.
        if (FAILED(s_->failures.binaryRead)) {
            if (pvarReturn) VariantInit(pvarReturn);
            return s_->failures.binaryRead;
        }
        ++s_->binaryReadCalls;
        // With binaryReadFailAt at 2, the first read reaches the core and the second and later
        // ones give E_FAIL. They consume no body bytes and leave the result VT_EMPTY, as the core
        // does on its own failures.
        if (s_->failures.binaryReadFailAt > 0 && s_->binaryReadCalls >= s_->failures.binaryReadFailAt) {
            if (pvarReturn) VariantInit(pvarReturn);
            return E_FAIL;
        }
        return s_->request.BinaryRead(pvarCountToRead, pvarReturn);
    }
};

class MemoryResponse final : public MemoryObject<IResponse> {
public:
    using MemoryObject::MemoryObject;

    HRESULT STDMETHODCALLTYPE get_Buffer(VARIANT_BOOL* pfIsBuffering) override {
        s_->Record(u"get_Buffer()");
        if (!pfIsBuffering) return E_POINTER;
        *pfIsBuffering = s_->response.Buffer() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Buffer(VARIANT_BOOL fIsBuffering) override {
        s_->Record(fIsBuffering ? u"put_Buffer(TRUE)" : u"put_Buffer(FALSE)");
        return s_->response.SetBuffer(fIsBuffering != VARIANT_FALSE);
    }
    HRESULT STDMETHODCALLTYPE get_Status(BSTR* pbstrStatus) override {
        s_->Record(u"get_Status()");
        if (!pbstrStatus) return E_POINTER;
        *pbstrStatus = SysAllocStringView(s_->response.Status());
        return *pbstrStatus ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_Status(BSTR bstrStatus) override {
        s_->Record(u"put_Status(" + std::u16string(BstrView(bstrStatus)) + u")");
        return s_->response.SetStatus(BstrView(bstrStatus));
    }
    HRESULT STDMETHODCALLTYPE AddHeader(BSTR name, BSTR value) override {
        s_->Record(u"AddHeader(" + std::u16string(BstrView(name)) + u", " + std::u16string(BstrView(value)) + u")");
        return s_->response.AddHeader(BstrView(name), BstrView(value));
    }
    HRESULT STDMETHODCALLTYPE BinaryWrite(VARIANT varInput) override {
        // The byte count is logged only for a one-dimensional byte array passed directly; anything
        // else, an array by reference included, is logged as "?". The core does its own type
        // check, so the log entry does not decide whether the write succeeds.
        std::u16string size = u"?";
        if (varInput.vt == (VT_ARRAY | VT_UI1) && varInput.parray && SafeArrayGetDim(varInput.parray) == 1)
            size = Num(varInput.parray->rgsabound[0].cElements);
        s_->Record(u"BinaryWrite(" + size + u")");
        ++s_->binaryWriteCalls;
        const MemoryPageFailures& f = s_->failures;
        // A write refused here never reaches the core, so none of its bytes are collected or sent.
        // With binaryWriteFailAt at 3, calls 1 and 2 go through.
        if (f.binaryWriteFailAt > 0 && s_->binaryWriteCalls >= f.binaryWriteFailAt) return f.binaryWriteError;
        return s_->response.BinaryWrite(varInput);
    }
    HRESULT STDMETHODCALLTYPE Write(VARIANT varText) override {
        std::u16string text = u"?";
        ComVariant t;
        // The conversion serves the log alone; the core receives the original variant and reports
        // its own conversion error for a value logged as "?".
        if (SUCCEEDED(VariantChangeType(&t, &varText, 0, VT_BSTR))) text = BstrView(t.bstrVal);
        s_->Record(u"Write(" + text + u")");
        return s_->response.Write(varText);
    }
    HRESULT STDMETHODCALLTYPE Clear() override {
        s_->Record(u"Clear()");
        return s_->response.Clear();
    }
    HRESULT STDMETHODCALLTYPE Flush() override {
        s_->Record(u"Flush()");
        HRESULT hr = s_->response.Flush();
        // Records the running total, not the size of this flush: 10 bytes, Flush, 5 bytes, Flush
        // gives 10 and 15. A Flush with nothing new to send repeats the previous number.
        if (SUCCEEDED(hr)) s_->flushPoints.push_back(static_cast<std::size_t>(s_->client.bodyLength));
        return hr;
    }
    HRESULT STDMETHODCALLTYPE End() override {
        s_->Record(u"End()");
        return s_->response.End();
    }
};

class MemorySession final : public MemoryObject<ISessionObject> {
public:
    using MemoryObject::MemoryObject;

    // The out pointer is nulled before the switch is looked at, so a failing call leaves no stale
    // string with the caller. On success the caller owns the new BSTR.
    HRESULT STDMETHODCALLTYPE get_SessionID(BSTR* pbstrRet) override {
        s_->Record(u"get_SessionID()");
        if (!pbstrRet) return E_POINTER;
        *pbstrRet = nullptr;
        if (FAILED(s_->failures.getSessionID)) return s_->failures.getSessionID;
        *pbstrRet = SysAllocStringView(s_->sessionId);
        return *pbstrRet ? S_OK : E_OUTOFMEMORY;
    }
};

// Holds its own references to the other three, so they live at least as long as the context. They
// refer only to the state, and the state refers to none of the objects, so no reference cycle
// forms.
class MemoryContext final : public MemoryObject<IScriptingContext> {
public:
    MemoryContext(State s, ComPtr<MemoryRequest> request, ComPtr<MemoryResponse> response,
                  ComPtr<MemorySession> session)
        : MemoryObject(std::move(s)), request_(std::move(request)), response_(std::move(response)), session_(std::move(session)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        s_->Record(u"QueryInterface(" + IidName(riid) + u")");
        // Only the query for IScriptingContext can be made to fail; one for IUnknown or IDispatch
        // still goes to the base class.
        if (IsEqualIID(riid, IID_IScriptingContext) && FAILED(s_->failures.queryScriptingContext)) {
            if (ppv) *ppv = nullptr;
            return s_->failures.queryScriptingContext;
        }
        return MemoryObject::QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE get_Request(IRequest** pp) override {
        s_->Record(u"get_Request()");
        return HandOut(request_.Get(), s_->failures.getRequest, pp);
    }
    HRESULT STDMETHODCALLTYPE get_Response(IResponse** pp) override {
        s_->Record(u"get_Response()");
        return HandOut(response_.Get(), s_->failures.getResponse, pp);
    }
    HRESULT STDMETHODCALLTYPE get_Session(ISessionObject** pp) override {
        s_->Record(u"get_Session()");
        return HandOut(session_.Get(), s_->failures.getSession, pp);
    }

private:
    template <class I>
    static HRESULT HandOut(std::type_identity_t<I>* object, HRESULT failure, I** pp) {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        if (FAILED(failure)) return failure;
        object->AddRef();
        *pp = object;
        return S_OK;
    }

    ComPtr<MemoryRequest> request_;
    ComPtr<MemoryResponse> response_;
    ComPtr<MemorySession> session_;
};

}  // namespace

// Only declared in the header, because its members are types local to this source file.
struct MemoryPage::Objects {
    ComPtr<MemoryRequest> request;
    ComPtr<MemoryResponse> response;
    ComPtr<MemorySession> session;
    ComPtr<MemoryContext> context;
};

MemoryPage::MemoryPage(std::vector<BYTE> requestBody, std::u16string sessionId)
    : state_(std::make_shared<MemoryPageState>(std::move(requestBody), std::move(sessionId))),
      objects_(std::make_unique<Objects>()) {
    // The context is built last because it takes the other three. Each of those is then held
    // twice, by objects_ and by the context.
    objects_->request = MakeCom<MemoryRequest>(state_);
    objects_->response = MakeCom<MemoryResponse>(state_);
    objects_->session = MakeCom<MemorySession>(state_);
    objects_->context = MakeCom<MemoryContext>(state_, objects_->request, objects_->response, objects_->session);
}

// Defined here, where Objects is complete, as unique_ptr needs the full type to delete it.
MemoryPage::~MemoryPage() = default;

IUnknown* MemoryPage::Context() const { return static_cast<IScriptingContext*>(objects_->context.Get()); }
IScriptingContext* MemoryPage::ScriptingContext() const { return objects_->context.Get(); }
IRequest* MemoryPage::Request() const { return objects_->request.Get(); }
IResponse* MemoryPage::Response() const { return objects_->response.Get(); }
ISessionObject* MemoryPage::Session() const { return objects_->session.Get(); }

// Returns a reference into the shared state, so a switch changed here applies from the next call
// on.
MemoryPageFailures& MemoryPage::Failures() { return state_->failures; }

// Goes straight to the core, past MemoryResponse and its log. If the component has already called
// End, this returns S_OK and sends nothing more.
HRESULT MemoryPage::EndPage() { return state_->response.End(); }

const std::vector<std::u16string>& MemoryPage::Calls() const { return state_->calls; }

// Matches from the start of an entry: "Write(" does not count "BinaryWrite(84)", while "get_Re"
// counts both get_Request() and get_Response().
std::size_t MemoryPage::CountCalls(std::u16string_view prefix) const {
    return static_cast<std::size_t>(std::count_if(state_->calls.begin(), state_->calls.end(),
                                                  [&](const std::u16string& c) { return c.starts_with(prefix); }));
}

const MemoryPageClient& MemoryPage::Client() const { return state_->client; }

// Affects later sends only; bytes already kept are not trimmed.
void MemoryPage::KeepBodyBytes(std::size_t bytes) { state_->keepBody = bytes; }
const std::vector<std::size_t>& MemoryPage::FlushPoints() const { return state_->flushPoints; }
const PageResponseCore& MemoryPage::ResponseState() const { return state_->response; }
LONG MemoryPage::RequestBytesRead() const { return state_->request.Consumed(); }

// RefCount takes and drops a reference of its own, which is not part of the number returned.
ULONG MemoryPage::ContextRefs() const { return objects_->context->RefCount(); }
ULONG MemoryPage::RequestRefs() const { return objects_->request->RefCount(); }
ULONG MemoryPage::ResponseRefs() const { return objects_->response->RefCount(); }
ULONG MemoryPage::SessionRefs() const { return objects_->session->RefCount(); }
