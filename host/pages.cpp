#include "host/pages.h"

#include <dlfcn.h>
#include <pthread.h>
#include <lua.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <thread>
#include <type_traits>
#include <utility>

#include "host/luarun.h"
#include "host/register.h"
#include "platform/com/activation.h"
#include "platform/cpus.h"
#include "platform/com/comptr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/fileroot.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/web/asp.h"
#include "platform/web/earlybound.h"
#include "platform/web/pagerequest.h"
#include "platform/web/pageresponse.h"
#include "platform/winerror.h"

// ---- sessions ----------------------------------------------------------------------

namespace {

// Kernel randomness fetched a block at a time per thread: each request
// without a session cookie takes a token, and one call then serves many.
// False when the kernel gives none.
bool TakeRandom(unsigned char* out, std::size_t size) {
    thread_local unsigned char pool[512];
    thread_local std::size_t left = 0;
    if (left < size) {
        std::size_t got = 0;
        while (got < sizeof pool) {
            ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
            if (n > 0) got += static_cast<std::size_t>(n);
            else if (errno != EINTR) break;
        }
        if (got < size) return false;
        // What a short fill left at the front is used; the rest is taken
        // as empty.
        std::memmove(pool + sizeof pool - got, pool, got);
        left = got;
    }
    unsigned char* from = pool + sizeof pool - left;
    std::memcpy(out, from, size);
    std::memset(from, 0, size);  // a token handed out leaves no copy behind
    left -= size;
    return true;
}

std::string RandomToken() {
    unsigned char bytes[16];
    if (!TakeRandom(bytes, sizeof bytes)) {
        // No kernel randomness: the library's source still gives tokens
        // that a client cannot count its way to.
        std::random_device rd;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// SipHash-2-4: a keyed function of the token's random part. The tag
// signs a token the store issued; a second key derives its identifier.
std::uint64_t KeyedHash(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    std::uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1, v2 = 0x6c7967656e657261ull ^ k0,
                  v3 = 0x7465646279746573ull ^ k1;
    const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    const auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    const auto block = [&](std::uint64_t m) {
        v3 ^= m;
        round(), round();
        v0 ^= m;
    };
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t m = 0;
        for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<unsigned char>(data[i + static_cast<std::size_t>(j)]);
        block(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
    for (std::size_t j = 0; i + j < data.size(); ++j) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + j])) << (8 * j);
    block(last);
    v2 ^= 0xFF;
    round(), round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
}

constexpr std::size_t kTokenRandom = 32;  // hex digits of the random part
constexpr std::size_t kTokenLength = kTokenRandom + 16;

std::string HexOf(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
    return buf;
}

std::string LowerText(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

SessionStore::SessionStore(Clock::duration timeout, std::size_t maxSessions)
    : timeout_(timeout), maxSessions_(std::max<std::size_t>(maxSessions, 1)) {
    // Keys of this run: a token of another run is not taken, and the
    // identifiers of two runs differ.
    const std::string random = RandomToken() + RandomToken();
    for (int i = 0; i < 4; ++i) keys_[i] = std::stoull(random.substr(static_cast<std::size_t>(i) * 16, 16), nullptr, 16);
}

SessionStore::~SessionStore() {
    StopSweeper();
    TakeAll();
}

void SessionStore::StartSweeper(EndHandler onEnd) {
    std::lock_guard lock(mu_);
    if (sweeper_.joinable()) return;
    onEnd_ = std::move(onEnd);
    stopping_ = false;
    sweeper_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "zelsv-sessions");
        Sweep();
    });
}

void SessionStore::StopSweeper() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

std::uint64_t SessionStore::TagOf(std::string_view random) const { return KeyedHash(keys_[0], keys_[1], random); }

std::string SessionStore::IdOfRandom(std::string_view random) const {
    // A number of eighteen digits.
    const std::uint64_t h = KeyedHash(keys_[2], keys_[3], random);
    return std::to_string(100000000000000000ull + h % 900000000000000000ull);
}

SessionStore::Ticket SessionStore::Issue() {
    const std::string random = RandomToken();
    Ticket t;
    t.token = random + HexOf(TagOf(random));
    t.id = IdOfRandom(random);
    return t;
}

std::optional<std::string> SessionStore::IdOf(std::string_view token) const {
    if (token.size() != kTokenLength) return std::nullopt;
    const std::string_view random = token.substr(0, kTokenRandom);
    const std::uint64_t tag = TagOf(random);
    if (HexOf(tag) != token.substr(kTokenRandom)) return std::nullopt;
    {
        std::lock_guard lock(mu_);
        if (retired_.count(tag)) return std::nullopt;
    }
    return IdOfRandom(random);
}

bool SessionStore::Enter(const std::string& token, Clock::time_point now, std::optional<Ended>& lapsed) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    const Iterator entry = it->second;
    if (entry->inUse == 0 && now - entry->lastUse >= timeout_) {
        lapsed = TakeEntry(entry);
        return false;
    }
    ++entry->inUse;
    entry->lastUse = now;
    byUse_.splice(byUse_.begin(), byUse_, entry);
    return true;
}

void SessionStore::Leave(const std::string& token, Clock::time_point now) {
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(token);
        if (it == sessions_.end()) return;
        const Iterator entry = it->second;
        if (entry->inUse > 0) --entry->inUse;
        entry->lastUse = now;
        byUse_.splice(byUse_.begin(), byUse_, entry);
    }
    changed_.notify_all();
}

SessionValue SessionStore::Get(const std::string& token, std::string_view name) {
    const std::string key = LowerText(name);
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return {};
    for (const auto& [n, v] : it->second->values)
        if (n == key) return v;
    return {};
}

bool SessionStore::Set(const Ticket& session, std::string_view name, SessionValue value, Clock::time_point now) {
    const std::string key = LowerText(name);
    std::vector<Ended> dropped;
    bool made = false;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(session.token);
        if (it == sessions_.end()) {
            if (std::holds_alternative<std::monostate>(value)) return false;
            // A full store ends its least recently used idle session.
            for (auto e = byUse_.end(); byUse_.size() >= maxSessions_ && e != byUse_.begin();) {
                --e;
                if (e->inUse) continue;
                dropped.push_back(TakeEntry(e));
                e = byUse_.end();
            }
            byUse_.push_front(Entry{session.token, session.id, now, 1, {}});
            it = sessions_.emplace(session.token, byUse_.begin()).first;
            made = true;
        }
        auto& values = it->second->values;
        auto v = std::find_if(values.begin(), values.end(), [&](const auto& p) { return p.first == key; });
        if (std::holds_alternative<std::monostate>(value)) {
            // The old value is released after the lock.
            if (v != values.end()) {
                value = std::move(v->second);
                values.erase(v);
            }
        } else if (v != values.end()) {
            std::swap(v->second, value);
        } else {
            values.emplace_back(key, std::move(value));
            value = {};
        }
    }
    if (made) changed_.notify_all();
    value = {};
    Hand(std::move(dropped));
    return made;
}

std::optional<SessionStore::Ended> SessionStore::Take(const std::string& token) {
    std::lock_guard lock(mu_);
    // The token is retired, whether its session kept values or was its
    // cookie alone; the oldest retired one is forgotten beyond the bound.
    if (token.size() == kTokenLength) {
        const std::uint64_t tag = TagOf(std::string_view(token).substr(0, kTokenRandom));
        if (HexOf(tag) == std::string_view(token).substr(kTokenRandom) && retired_.insert(tag).second) {
            retiredOrder_.push_back(tag);
            if (retiredOrder_.size() > maxSessions_) {
                retired_.erase(retiredOrder_.front());
                retiredOrder_.pop_front();
            }
        }
    }
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    return TakeEntry(it->second);
}

std::vector<SessionStore::Ended> SessionStore::TakeLapsed(Clock::time_point now) {
    std::lock_guard lock(mu_);
    std::vector<Ended> lapsed;
    // The least recently used are at the end; one in use is passed over.
    for (auto e = byUse_.end(); e != byUse_.begin();) {
        --e;
        if (now - e->lastUse < timeout_) break;
        if (e->inUse) continue;
        auto next = std::next(e);
        lapsed.push_back(TakeEntry(e));
        e = next;
    }
    return lapsed;
}

std::vector<SessionStore::Ended> SessionStore::TakeAll() {
    std::lock_guard lock(mu_);
    std::vector<Ended> all;
    while (!byUse_.empty()) all.push_back(TakeEntry(byUse_.begin()));
    return all;
}

std::size_t SessionStore::Size() {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

SessionStore::Ended SessionStore::TakeEntry(Iterator entry) {
    Ended e{std::move(entry->token), std::move(entry->id), {}};
    for (auto& [name, value] : entry->values) e.values.push_back(std::move(value));
    sessions_.erase(e.token);
    byUse_.erase(entry);
    return e;
}

void SessionStore::Hand(std::vector<Ended> ended) {
    EndHandler onEnd;
    {
        std::lock_guard lock(mu_);
        onEnd = onEnd_;
    }
    for (Ended& e : ended) {
        if (onEnd) onEnd(std::move(e));
        // Without a handler the values go here.
    }
}

void SessionStore::Sweep() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        lock.unlock();
        Hand(TakeLapsed(Clock::now()));
        lock.lock();
        if (stopping_) break;
        // The next to lapse: the least recently used idle session.
        std::optional<Clock::time_point> next;
        for (auto e = byUse_.rbegin(); e != byUse_.rend(); ++e)
            if (!e->inUse) {
                next = e->lastUse + timeout_;
                break;
            }
        if (next) changed_.wait_until(lock, *next);
        else changed_.wait(lock);
    }
}

// ---- small text helpers ------------------------------------------------------------

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool IsValidPageName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

std::string DecodeQueryPart(std::string_view part) {
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < part.size() + 0 && HexDigit(part[i + 1]) >= 0 && HexDigit(part[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(part[i + 1]) * 16 + HexDigit(part[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (SameText(DecodeQueryPart(pair.substr(0, eq)), name))
            return eq == std::string_view::npos ? std::string() : DecodeQueryPart(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t semi = header.find(';');
        const std::string_view pair = Trim(header.substr(0, semi));
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && Trim(pair.substr(0, eq)) == name) {
            std::string_view value = Trim(pair.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

HRESULT CreateRegisteredObject(const std::u16string& progId, IDispatch** object, std::string& why) {
    if (!object) return E_POINTER;
    *object = nullptr;
    HRESULT hr = CoCreateInstanceByProgID(progId.c_str(), nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                          reinterpret_cast<void**>(object));
    if (FAILED(hr)) why = CoGetActivationErrorText();
    return hr;
}

std::string DefaultPagesDir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "pages";
    return (exe.parent_path() / "pages").string();
}

// ---- one page's state --------------------------------------------------------------

namespace {

// The error that the sink reports when the client is gone.
constexpr HRESULT kClientGone = HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE);

// A file's bytes handed to the response leave from its descriptor when they
// are more than the host holds back whole for the page's end; fewer would
// be read into memory there all the same.
constexpr std::uint64_t kTransmitAtLeast = kHeldTail + 1;

// What a page's objects share: the response and the request over the
// connection, and the session. The objects a component was handed may
// outlive the page; once it is over (exchange null) they fail.
struct PageState final : PageResponseSink, PageRequestSource {
    PageState(HttpExchange& ex, SessionStore& store, LONG totalBytes)
        : exchange(&ex), sessions(&store), request(*this, totalBytes) {}

    HRESULT SendHead(std::u16string_view status, const std::vector<PageHeader>& headers) override;
    HRESULT SendBody(const BYTE* data, std::size_t size) override {
        if (suppressed) return S_OK;
        if (!exchange) return E_FAIL;
        return exchange->SendBody(data, size) ? S_OK : kClientGone;
    }
    HRESULT SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
        if (suppressed) return S_OK;
        if (!exchange) return E_FAIL;
        // A short answer costs less as bytes that leave with the head.
        if (length < kTransmitAtLeast) return S_FALSE;
        return exchange->SendFile(fd, offset, length) ? S_OK : kClientGone;
    }
    HRESULT ReadBody(BYTE* into, ULONG size, ULONG* read) override {
        *read = 0;
        if (!exchange) return E_FAIL;
        const long long n = exchange->ReadBody(into, size);
        if (n < 0) return kClientGone;
        *read = static_cast<ULONG>(n);
        return S_OK;
    }

    // The page's session, made on first use; null once the page is over.
    const std::string* SessionId();

    HttpExchange* exchange;
    SessionStore* sessions;
    std::optional<std::string> sessionId;
    std::string token;        // the session's cookie value, once there is a session
    std::string newToken;     // the cookie to set: the session this page made
    bool inStore = false;     // the page holds its kept session in use (Leave)
    bool abandoned = false;   // the session ends with the page
    bool suppressed = false;  // the host answered for the page (500)
    PageResponseCore response{*this};
    PageRequestCore request;
    std::vector<ComPtr<IDispatch>> startedObjects;  // to hear OnEndPage
};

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
            const bool digits = !v.empty() && v.size() <= 18 &&
                                std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || (length && *length != std::stoull(v))) lengthUnusable = true;
            else length = std::stoull(v);
            continue;
        }
        out.push_back(std::move(header));
    }
    if (lengthUnusable) length.reset();
    if (!length && response.Ended()) length = response.Pending();
    if (!newToken.empty()) out.push_back({"Set-Cookie", std::string(kSessionCookie) + "=" + newToken + "; Path=/; HttpOnly; SameSite=Lax"});
    return exchange->SendHead(Utf16ToUtf8(status), out, length) ? S_OK : kClientGone;
}

const std::string* PageState::SessionId() {
    if (!sessionId) {
        if (!sessions) return nullptr;
        // Nothing is kept: the cookie alone carries the session until a
        // value is stored in it.
        SessionStore::Ticket t = sessions->Issue();
        sessionId = t.id;
        token = newToken = t.token;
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
    VariantInit(bytes);
    if (!count) return E_POINTER;
    ComVariant asked;
    HRESULT hr = VariantChangeType(&asked, count, 0, VT_I4);
    if (FAILED(hr)) return hr;
    if (asked.lVal < 0) return E_INVALIDARG;
    if (!s.exchange && asked.lVal > 0 && s.request.Consumed() < s.request.TotalBytes()) return E_FAIL;
    ComVariant n;
    n.vt = VT_I4;
    n.lVal = std::min(asked.lVal, kBinaryReadBlock);
    hr = s.request.BinaryRead(&n, bytes);
    if (FAILED(hr)) return hr;
    // The count is in/out: a variable passed by reference receives it.
    VARIANT* c = count;
    if (c->vt == (VT_BYREF | VT_VARIANT) && c->pvarVal) c = c->pvarVal;
    if (c->vt == (VT_BYREF | VT_I4) && c->plVal) {
        *c->plVal = n.lVal;
    } else {
        VariantClear(c);
        c->vt = VT_I4;
        c->lVal = n.lVal;
    }
    return S_OK;
}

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
    HRESULT STDMETHODCALLTYPE get_SessionID(BSTR* id) override {
        if (!id) return E_POINTER;
        *id = nullptr;
        const std::string* s = s_->SessionId();
        if (!s) return E_FAIL;
        *id = SysAllocStringView(Utf8ToUtf16(*s));
        return *id ? S_OK : E_OUTOFMEMORY;
    }
};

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
        object->AddRef();
        *p = object;
        return S_OK;
    }
    ComPtr<HostRequest> request_;
    ComPtr<HostResponse> response_;
    ComPtr<HostSession> session_;
};

// ---- the script's globals ----------------------------------------------------------

// What the script's functions reach (upvalue 1 of each).
struct PageRun {
    std::shared_ptr<PageState> state;
    ComPtr<HostContext> context;
    const PageHostOptions* options;
};

// The error object of Response.End: not an error, the page's end.
char kEndOfPage;

// Upvalue 1 of the page objects' functions: the worker's slot of the page
// running now.
PageRun& RunOf(lua_State* L) { return **static_cast<PageRun**>(lua_touserdata(L, lua_upvalueindex(1))); }

// obj:F(...) and obj.F(...) alike: the table (upvalue 2) as first argument
// is dropped.
void DropSelf(lua_State* L) {
    if (lua_gettop(L) >= 1 && lua_rawequal(L, 1, lua_upvalueindex(2))) lua_remove(L, 1);
}

// The string at idx (a number is not taken for one), or null.
const char* StringArg(lua_State* L, int idx, std::size_t* len) {
    if (lua_type(L, idx) != LUA_TSTRING) return nullptr;
    return lua_tolstring(L, idx, len);
}

bool NameArg(lua_State* L, int idx, std::string& out, const char* what, std::string& error) {
    std::size_t len = 0;
    const char* s = StringArg(L, idx, &len);
    if (!s || std::memchr(s, '\0', len)) {
        error = std::string(what) + ": a string without NUL characters is expected";
        return false;
    }
    out.assign(s, len);
    return true;
}

// A number as Lua writes it, without making a Lua string.
std::string NumberText(lua_State* L, int idx) {
    if (lua_isinteger(L, idx)) return std::to_string(lua_tointeger(L, idx));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14g", static_cast<double>(lua_tonumber(L, idx)));
    std::string text = buf;
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";  // 1.0 stays a float, as Lua writes it
    return text;
}

std::string ResponseFailure(const char* what, HRESULT hr, const PageState& s) {
    std::string text = std::string("Response.") + what + ": ";
    if (hr == kClientGone) return text + "the client is gone";
    if (s.response.Ended()) return text + "the response has ended";
    if (hr == E_INVALIDARG) return text + "not a valid value";
    return text + "failed with " + Hex(hr);
}

// The function of the page object (upvalue 2) whose name is key without
// regard to case, or nil: Response.write finds Write.
void PushFoldedMember(lua_State* L, std::string_view key) {
    lua_pushnil(L);
    while (lua_next(L, lua_upvalueindex(2))) {
        std::size_t len = 0;
        if (lua_type(L, -2) == LUA_TSTRING) {
            const char* k = lua_tolstring(L, -2, &len);
            if (SameText(std::string_view(k, len), key)) {
                lua_remove(L, -2);
                return;
            }
        }
        lua_pop(L, 1);
    }
    lua_pushnil(L);
}

// The key of an __index call.
std::string_view KeyArg(lua_State* L) {
    std::size_t len = 0;
    const char* key = StringArg(L, 2, &len);
    return key ? std::string_view(key, len) : std::string_view();
}

template <LuaBody body>
int Lua(lua_State* L) {
    // A finalizer a page left behind may call in when no page runs (the
    // state closing between pages), or while another page runs (the
    // collector came to it then): either way there is no page of its own
    // to reach.
    if (!*static_cast<PageRun**>(lua_touserdata(L, lua_upvalueindex(1))) || RunningFinalizer(L))
        return luaL_error(L, "the page is over");
    return CallLuaBody(L, body);
}

int ResponseWriteBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    std::string number;
    std::size_t len = 0;
    const char* text = StringArg(L, 1, &len);
    if (!text && lua_type(L, 1) == LUA_TNUMBER) {
        number = NumberText(L, 1);
        text = number.data(), len = number.size();
    }
    if (!text) {
        error = "Response.Write: a string or a number is expected";
        return -1;
    }
    // Pages are UTF-8, and so is what Write sends.
    HRESULT hr = s.response.WriteBytes(reinterpret_cast<const BYTE*>(text), len);
    if (FAILED(hr)) {
        error = ResponseFailure("Write", hr, s);
        return -1;
    }
    return 0;
}

int ResponseBinaryWriteBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    std::size_t len = 0;
    const char* bytes = StringArg(L, 1, &len);
    if (!bytes) {
        error = "Response.BinaryWrite: a string of bytes is expected";
        return -1;
    }
    HRESULT hr = s.response.WriteBytes(reinterpret_cast<const BYTE*>(bytes), len);
    if (FAILED(hr)) {
        error = ResponseFailure("BinaryWrite", hr, s);
        return -1;
    }
    return 0;
}

int ResponseAddHeaderBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    std::string name, value;
    if (!NameArg(L, 1, name, "Response.AddHeader", error) || !NameArg(L, 2, value, "Response.AddHeader", error))
        return -1;
    HRESULT hr = s.response.AddHeader(Utf8ToUtf16(name), Utf8ToUtf16(value));
    if (hr == E_INVALIDARG) {
        error = "Response.AddHeader: '" + name + "' is not a valid header name, or its value holds control characters";
        return -1;
    }
    if (FAILED(hr)) {
        error = s.response.HeadSent() ? "Response.AddHeader: the headers have already been sent"
                                      : ResponseFailure("AddHeader", hr, s);
        return -1;
    }
    return 0;
}

int ResponseFlushBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    HRESULT hr = s.response.Flush();
    if (FAILED(hr)) {
        error = ResponseFailure("Flush", hr, s);
        return -1;
    }
    return 0;
}

int ResponseClearBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    HRESULT hr = s.response.Clear();
    if (FAILED(hr)) {
        error = s.response.Buffer() ? ResponseFailure("Clear", hr, s)
                                    : "Response.Clear: the response is not buffered, there is nothing to clear";
        return -1;
    }
    return 0;
}

// Stops the page: the host ends the response as at the page's end.
int ResponseEnd(lua_State* L) {
    lua_pushlightuserdata(L, &kEndOfPage);
    return lua_error(L);
}

// Response.Status, Response.Buffer.
int ResponseIndexBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    const std::string_view k = KeyArg(L);
    if (SameText(k, "Status")) return PushStringChecked(L, Utf16ToUtf8(s.response.Status()), error) ? 1 : -1;
    if (SameText(k, "Buffer")) {
        lua_pushboolean(L, s.response.Buffer());
        return 1;
    }
    PushFoldedMember(L, k);
    return 1;
}

int ResponseNewIndexBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    std::size_t len = 0;
    const char* key = StringArg(L, 2, &len);
    const std::string_view k = key ? std::string_view(key, len) : std::string_view("?");
    if (SameText(k, "Status")) {
        std::string status;
        if (!NameArg(L, 3, status, "Response.Status", error)) return -1;
        HRESULT hr = s.response.SetStatus(Utf8ToUtf16(status));
        if (hr == E_INVALIDARG) {
            error = "Response.Status: '" + status + "' is not a status line (three digits, a blank and a reason)";
            return -1;
        }
        if (FAILED(hr)) {
            error = s.response.HeadSent() ? "Response.Status: the status line has already been sent"
                                          : ResponseFailure("Status", hr, s);
            return -1;
        }
        return 0;
    }
    if (SameText(k, "Buffer")) {
        if (lua_type(L, 3) != LUA_TBOOLEAN) {
            error = "Response.Buffer: true or false is expected";
            return -1;
        }
        HRESULT hr = s.response.SetBuffer(lua_toboolean(L, 3));
        if (FAILED(hr)) {
            error = s.response.HeadSent() ? "Response.Buffer: the headers have already been sent"
                                          : ResponseFailure("Buffer", hr, s);
            return -1;
        }
        return 0;
    }
    error = "Response has no property '" + std::string(k) + "'";
    return -1;
}

int RequestQueryStringBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    const std::string& query = s.exchange->Request().query;
    if (lua_isnoneornil(L, 1)) return PushStringChecked(L, query, error) ? 1 : -1;
    std::string name;
    if (!NameArg(L, 1, name, "Request.QueryString", error)) return -1;
    std::optional<std::string> value = QueryValue(query, name);
    if (!value) {
        lua_pushnil(L);
        return 1;
    }
    return PushStringChecked(L, *value, error) ? 1 : -1;
}

std::optional<std::string> ServerVariable(const HttpRequest& r, std::string_view name) {
    if (SameText(name, "REQUEST_METHOD")) return r.method;
    if (SameText(name, "QUERY_STRING")) return r.query;
    if (SameText(name, "SCRIPT_NAME")) return r.path;
    if (SameText(name, "REMOTE_ADDR")) return r.remoteAddress;
    if (SameText(name, "CONTENT_LENGTH")) return std::to_string(r.contentLength);
    if (name.size() > 5 && SameText(name.substr(0, 5), "HTTP_")) {
        // HTTP_USER_AGENT: the header User-Agent.
        std::string header(name.substr(5));
        std::replace(header.begin(), header.end(), '_', '-');
        if (const std::string* v = r.Header(header)) return *v;
    }
    return std::nullopt;
}

int RequestServerVariablesBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    std::string name;
    if (!NameArg(L, 1, name, "Request.ServerVariables", error)) return -1;
    std::optional<std::string> value = ServerVariable(s.exchange->Request(), name);
    if (!value) {
        lua_pushnil(L);
        return 1;
    }
    return PushStringChecked(L, *value, error) ? 1 : -1;
}

int RequestBinaryReadBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    int isInteger = 0;
    const lua_Integer n = lua_tointegerx(L, 1, &isInteger);
    if (!isInteger || n < 0 || n > INT32_MAX) {
        error = "Request.BinaryRead: a byte count from 0 to 2147483647 is expected";
        return -1;
    }
    // Block after block until the count or the end of what the client sends.
    std::string gathered;
    while (gathered.size() < static_cast<std::size_t>(n)) {
        ComVariant count;
        count.vt = VT_I4;
        count.lVal = static_cast<LONG>(n - static_cast<lua_Integer>(gathered.size()));
        ComVariant bytes;
        HRESULT hr = PageBinaryRead(s, &count, &bytes);
        if (FAILED(hr) && !gathered.empty()) break;
        if (FAILED(hr)) {
            error = hr == kClientGone ? "Request.BinaryRead: the client is gone" : "Request.BinaryRead failed with " + Hex(hr);
            return -1;
        }
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(bytes.parray, &data))) {
            error = "Request.BinaryRead: cannot read the bytes";
            return -1;
        }
        gathered.append(static_cast<const char*>(data), static_cast<std::size_t>(count.lVal));
        SafeArrayUnaccessData(bytes.parray);
        if (count.lVal == 0) break;
    }
    return PushStringChecked(L, gathered, error) ? 1 : -1;
}

int RequestIndexBody(lua_State* L, std::string&) {
    PageState& s = *RunOf(L).state;
    if (SameText(KeyArg(L), "TotalBytes")) {
        lua_pushinteger(L, s.request.TotalBytes());
        return 1;
    }
    PushFoldedMember(L, KeyArg(L));
    return 1;
}

int ServerIndexBody(lua_State* L, std::string&) {
    PushFoldedMember(L, KeyArg(L));
    return 1;
}

// The DISPID of a member, when the object has it. (GetIDsOfNames only
// reads the names it is given.)
bool FindMember(IDispatch* d, const char16_t* name, DISPID& id) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    return SUCCEEDED(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
}

// As the web server does: an object with OnStartPage is handed the page's
// scripting context, and hears OnEndPage at the page's end. An object kept
// in the session hears it again on each page that takes it from there.
// what() names the call that made the object, for the error text.
template <class What>
bool StartOnPage(PageRun& run, IDispatch* obj, const What& what, std::string& error) {
    for (const ComPtr<IDispatch>& started : run.state->startedObjects)
        if (started.Get() == obj) return true;
    DISPID id = DISPID_UNKNOWN;
    if (!FindMember(obj, u"OnStartPage", id)) return true;
    ComVariant arg;
    arg.vt = VT_UNKNOWN;
    arg.punkVal = static_cast<IScriptingContext*>(run.context.Get());
    arg.punkVal->AddRef();
    DISPPARAMS params{&arg, nullptr, 1, 0};
    ComVariant result;
    EXCEPINFO info{};
    UINT argErr = 0;
    HRESULT hr = obj->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result.Out(), &info, &argErr);
    const std::string description = Utf16ToUtf8(BstrView(info.bstrDescription));
    ClearExcepInfo(&info);
    if (FAILED(hr)) {
        error = what() + ": OnStartPage failed with " + Hex(hr) + (description.empty() ? "" : ": " + description);
        return false;
    }
    run.state->startedObjects.emplace_back(obj);
    return true;
}

int SessionIndexBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    if (SameText(KeyArg(L), "SessionID")) {
        const std::string* id = s.SessionId();
        if (!id) {
            error = "Session.SessionID: the page is over";
            return -1;
        }
        return PushStringChecked(L, *id, error) ? 1 : -1;
    }
    PushFoldedMember(L, KeyArg(L));
    return 1;
}

// Session(name) reads a value of the session, Session(name, value) keeps
// one (nil removes it).
int SessionCallBody(lua_State* L, std::string& error) {
    PageRun& run = RunOf(L);
    PageState& s = *run.state;
    const int args = lua_gettop(L);  // the Session table first
    std::string name;
    if (!NameArg(L, 2, name, "Session", error)) return -1;
    if (!s.SessionId()) {
        error = "Session: the page is over";
        return -1;
    }
    if (args < 3) {
        SessionValue v = s.sessions->Get(s.token, name);
        if (auto* b = std::get_if<bool>(&v)) lua_pushboolean(L, *b);
        else if (auto* i = std::get_if<long long>(&v)) lua_pushinteger(L, *i);
        else if (auto* d = std::get_if<double>(&v)) lua_pushnumber(L, *d);
        else if (auto* t = std::get_if<std::string>(&v)) return PushStringChecked(L, *t, error) ? 1 : -1;
        else if (auto* o = std::get_if<ComPtr<IDispatch>>(&v)) {
            if (!StartOnPage(run, o->Get(), [&] { return "Session('" + name + "')"; }, error)) return -1;
            return PushAutomationObjectChecked(L, o->Get(), error) ? 1 : -1;
        } else lua_pushnil(L);
        return 1;
    }
    SessionValue v;
    switch (lua_type(L, 3)) {
    case LUA_TNIL: break;
    case LUA_TBOOLEAN: v = lua_toboolean(L, 3) != 0; break;
    case LUA_TNUMBER:
        if (lua_isinteger(L, 3)) v = static_cast<long long>(lua_tointeger(L, 3));
        else v = static_cast<double>(lua_tonumber(L, 3));
        break;
    case LUA_TSTRING: {
        std::size_t len = 0;
        const char* text = lua_tolstring(L, 3, &len);
        v = std::string(text, len);
        break;
    }
    default:
        if (IsAutomationObject(L, 3)) {
            IDispatch* obj = AutomationObjectAt(L, 3, error);
            if (!obj) {
                error = "Session('" + name + "'): " + error;
                return -1;
            }
            v = ComPtr<IDispatch>(obj);
            break;
        }
        error = std::string("Session('") + name + "'): a " + luaL_typename(L, 3) + " cannot be kept in the session";
        return -1;
    }
    if (s.sessions->Set(SessionStore::Ticket{s.token, *s.sessionId}, name, std::move(v), SessionStore::Clock::now()))
        s.inStore = true;
    return 0;
}

// The session ends when the page does; its values are released then.
int SessionAbandonBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    if (!s.sessions) {
        error = "Session.Abandon: the page is over";
        return -1;
    }
    s.abandoned = true;
    return 0;
}

int ServerCreateObjectBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageRun& run = RunOf(L);
    std::string progId;
    if (!NameArg(L, 1, progId, "Server.CreateObject", error)) return -1;
    auto what = [&] { return "Server.CreateObject('" + progId + "')"; };
    ComPtr<IDispatch> obj;
    std::string why;
    HRESULT hr = run.options->createObject(Utf8ToUtf16(progId), obj.Put(), why);
    if (SUCCEEDED(hr) && !obj) hr = E_NOINTERFACE;
    if (FAILED(hr)) {
        error = what() + " failed with " + Hex(hr) + (why.empty() ? "" : ": " + why);
        return -1;
    }
    if (!StartOnPage(run, obj.Get(), what, error)) return -1;
    return PushAutomationObjectChecked(L, obj.Get(), error) ? 1 : -1;
}

int DisabledExit(lua_State* L) { return luaL_error(L, "os.exit is not available in a page"); }

// The message of an error with a traceback; the end of the page passes
// through as it is.
int MessageHandler(lua_State* L) {
    if (lua_touserdata(L, 1) == &kEndOfPage) return 1;
    const char* msg = lua_tostring(L, 1);
    if (!msg) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
        msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, msg, 1);
    return 1;
}

struct Member {
    const char* name;
    lua_CFunction fn;
};

// A global table of functions (each with the run and the table as
// upvalues) with __index / __newindex for its properties.
void MakeObject(lua_State* L, PageRun** run, const char* global, std::initializer_list<Member> functions,
                lua_CFunction index, lua_CFunction newindex, lua_CFunction call = nullptr) {
    lua_newtable(L);
    const int table = lua_gettop(L);
    for (const Member& m : functions) {
        lua_pushlightuserdata(L, run);
        lua_pushvalue(L, table);
        lua_pushcclosure(L, m.fn, 2);
        lua_setfield(L, table, m.name);
    }
    lua_newtable(L);  // metatable
    lua_pushlightuserdata(L, run);
    lua_pushvalue(L, table);
    lua_pushcclosure(L, index, 2);
    lua_setfield(L, -2, "__index");
    lua_pushlightuserdata(L, run);
    lua_pushvalue(L, table);
    lua_pushcclosure(L, newindex ? newindex : [](lua_State* L) -> int {
        return luaL_error(L, "page objects cannot be changed");
    }, 2);
    lua_setfield(L, -2, "__newindex");
    if (call) {
        lua_pushlightuserdata(L, run);
        lua_pushvalue(L, table);
        lua_pushcclosure(L, call, 2);
        lua_setfield(L, -2, "__call");
    }
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, table);
    lua_setglobal(L, global);
}

}  // namespace

// A warm Lua state of the host's pool, lent to one page at a time: each page
// file is compiled once and its function reused until the file changes, and
// what a page leaves in the globals, the standard libraries' tables or the
// loaded modules is put back as it was when the state was made.
struct WorkerLua {
    lua_State* L = nullptr;
    PageRun* current = nullptr;  // the page running now
    int restoreRef = LUA_NOREF;
    // When the page running now must end: its time-out, and the host's stop
    // (steady-clock ticks; the host's, shared by every worker).
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<std::chrono::steady_clock::rep>* stopAt = nullptr;
    std::chrono::steady_clock::duration timeout{};
    const char* endedFor = nullptr;  // why the page was ended, once it was
    WorkerLua() = default;
    WorkerLua(const WorkerLua&) = delete;
    WorkerLua& operator=(const WorkerLua&) = delete;
    ~WorkerLua() { Drop(); }
    void Drop() {
        if (L) lua_close(L);
        L = nullptr;
    }
};

namespace {

constexpr const char* kChunksKey = "zelsv.chunks";

// What tells a file apart from the one compiled: its inode, size and time
// of change.
struct FileStamp {
    unsigned long long dev, ino, size;
    long long sec;
    long nsec;
};

FileStamp StampOf(const struct stat& st) {
    FileStamp stamp{};  // the padding too: stamps are compared as bytes
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = static_cast<unsigned long long>(st.st_size);
    stamp.sec = st.st_mtim.tv_sec;
    stamp.nsec = st.st_mtim.tv_nsec;
    return stamp;
}

// The watch over the pages of the page now running on this thread, and its
// mark read when the page began (0: the files are looked at).
thread_local ChangeWatch* t_pagesWatch = nullptr;
thread_local std::uint64_t t_pagesMark = 0;

// The compiled function of a Lua file, from the worker's cache while the
// file is the one compiled. Pushes the function, or the error message with
// the status of luaL_loadfile. `known`: the file's stat, just made. Without
// it, a file that the pages' watch covers is taken as it was compiled while
// the watch's mark is the one under which it was last found unchanged.
// `covered`: whether the watch covers the file, when the caller knows.
int LoadCached(lua_State* L, const char* path, const struct stat* known = nullptr, const bool* covered = nullptr) {
    const bool watched = t_pagesWatch && (covered ? *covered : t_pagesWatch->Covers(path));
    const std::uint64_t mark = watched ? t_pagesMark : 0;
    lua_getfield(L, LUA_REGISTRYINDEX, kChunksKey);
    const int chunks = lua_gettop(L);
    const bool cached = lua_getfield(L, chunks, path) == LUA_TTABLE;  // chunks + 1
    if (cached && !known && mark != 0) {
        lua_getfield(L, chunks + 1, "mark");
        const bool unchanged = lua_tointeger(L, -1) == static_cast<lua_Integer>(mark);
        lua_pop(L, 1);
        if (unchanged) {
            lua_getfield(L, chunks + 1, "fn");
            lua_replace(L, chunks);
            lua_settop(L, chunks);
            return LUA_OK;
        }
    }
    struct stat st {};
    if (!known) {
        if (stat(path, &st) != 0) {
            lua_settop(L, chunks - 1);
            return luaL_loadfile(L, path);
        }
        known = &st;
    }
    const FileStamp stamp = StampOf(*known);
    // The mark stands for the file from now on, unless the file is a link
    // (the watch does not see where it leads): asked once per mark.
    std::uint64_t keptMark = mark;
    if (cached && keptMark != 0) {
        lua_getfield(L, chunks + 1, "mark");
        const bool vetted = lua_tointeger(L, -1) == static_cast<lua_Integer>(mark);
        lua_pop(L, 1);
        if (!vetted && !IsNoLink(path)) keptMark = 0;
    } else if (keptMark != 0 && !IsNoLink(path)) {
        keptMark = 0;
    }
    if (cached) {
        lua_getfield(L, chunks + 1, "stamp");
        std::size_t length = 0;
        const char* was = lua_tolstring(L, -1, &length);
        const bool same = was && length == sizeof stamp && std::memcmp(was, &stamp, sizeof stamp) == 0;
        lua_pop(L, 1);
        if (same) {
            lua_pushinteger(L, static_cast<lua_Integer>(keptMark));
            lua_setfield(L, chunks + 1, "mark");
            lua_getfield(L, chunks + 1, "fn");
            lua_replace(L, chunks);
            lua_settop(L, chunks);
            return LUA_OK;
        }
    }
    lua_settop(L, chunks);
    const int status = luaL_loadfile(L, path);
    if (status != LUA_OK) {
        lua_replace(L, chunks);
        return status;
    }
    lua_createtable(L, 0, 3);
    lua_pushlstring(L, reinterpret_cast<const char*>(&stamp), sizeof stamp);
    lua_setfield(L, -2, "stamp");
    lua_pushinteger(L, static_cast<lua_Integer>(keptMark));
    lua_setfield(L, -2, "mark");
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "fn");
    lua_setfield(L, chunks, path);
    lua_replace(L, chunks);
    return LUA_OK;
}

// A compiled page or module is one function for every page of the state:
// its globals are set anew before each run, whatever a page made of them
// (debug.setupvalue on its own function).
void ResetChunkEnv(lua_State* L, int fn) {
    fn = lua_absindex(L, fn);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    if (!lua_setupvalue(L, fn, 1)) lua_pop(L, 1);
}

// loadcached(path): the module loader for require, from the cache.
int LoadCachedLua(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    if (LoadCached(L, path) != LUA_OK) return lua_error(L);
    ResetChunkEnv(L, -1);
    return 1;
}

// ---- what the debug library opens to a page ------------------------------------------
//
// The state outlives its page, and debug reaches all of it. What a page
// changes in the tables of its globals is put back after it; the rest is
// kept from it: its registry is a table of its own, the host's functions
// (C functions, and the chunks named kHostChunkName) keep their upvalues,
// a userdata's protected metatable stays protected, and its hooks run
// beside the host's, which ends a page past its time-out.

// Registry keys (their addresses): the page's own registry, its hooks.
const char kPageRegistryKey = 0;
const char kPageHooksKey = 0;

WorkerLua& WorkerOf(lua_State* L) { return **static_cast<WorkerLua**>(lua_getextraspace(L)); }

// A function whose upvalues are the host's: a C function, or one of a
// chunk the host ran for itself.
bool HostFunction(lua_State* L, int idx) {
    if (lua_iscfunction(L, idx)) return true;
    lua_Debug ar;
    lua_pushvalue(L, idx);
    lua_getinfo(L, ">S", &ar);
    return std::strcmp(ar.source, kHostChunkName) == 0;
}

void CheckPageFunction(lua_State* L, int idx, const char* what) {
    luaL_checktype(L, idx, LUA_TFUNCTION);
    if (HostFunction(L, idx)) luaL_error(L, "%s: the host's functions are not open to pages", what);
}

int PageGetRegistry(lua_State* L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kPageRegistryKey) == LUA_TTABLE) return 1;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kPageRegistryKey);
    return 1;
}

int PageGetMetatable(lua_State* L) {
    luaL_checkany(L, 1);
    if (!lua_getmetatable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    // The metatable of a kind of userdata (the automation objects', the
    // files') serves every page: its __metatable field is what a page gets.
    if (lua_type(L, 1) == LUA_TUSERDATA) {
        lua_pushliteral(L, "__metatable");
        if (lua_rawget(L, -2) != LUA_TNIL) return 1;
        lua_pop(L, 1);
    }
    return 1;
}

// A userdata whose metatable is protected keeps it: the standard files are
// the same userdata for every page.
int PageSetMetatable(lua_State* L) {
    const int type = lua_type(L, 2);
    luaL_argexpected(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table");
    if (lua_type(L, 1) == LUA_TUSERDATA && luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL)
        return luaL_error(L, "cannot change a protected metatable");
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

int PageGetUpvalue(lua_State* L) {
    CheckPageFunction(L, 1, "debug.getupvalue");
    const char* name = lua_getupvalue(L, 1, static_cast<int>(luaL_checkinteger(L, 2)));
    if (!name) return 0;
    lua_pushstring(L, name);
    lua_insert(L, -2);
    return 2;
}

int PageSetUpvalue(lua_State* L) {
    luaL_checkany(L, 3);
    CheckPageFunction(L, 1, "debug.setupvalue");
    const char* name = lua_setupvalue(L, 1, static_cast<int>(luaL_checkinteger(L, 2)));
    if (!name) return 0;
    lua_pushstring(L, name);
    return 1;
}

int PageUpvalueJoin(lua_State* L) {
    CheckPageFunction(L, 1, "debug.upvaluejoin");
    CheckPageFunction(L, 3, "debug.upvaluejoin");
    const int n1 = static_cast<int>(luaL_checkinteger(L, 2)), n2 = static_cast<int>(luaL_checkinteger(L, 4));
    luaL_argcheck(L, lua_upvalueid(L, 1, n1) != nullptr, 2, "invalid upvalue index");
    luaL_argcheck(L, lua_upvalueid(L, 3, n2) != nullptr, 4, "invalid upvalue index");
    lua_upvaluejoin(L, 1, n1, 3, n2);
    return 0;
}

// Instructions between two looks at the clock.
constexpr int kTimeTick = 10000;

// A page's own hook of a thread: {function, mask bits, count events
// between calls, count events left, mask text, count}.
enum { kHookFn = 1, kHookBits, kHookEvery, kHookLeft, kHookMask, kHookCount };

// The page's hook of L's thread (pushed), or false with nothing pushed.
bool PushPageHook(lua_State* L, int thread) {
    thread = lua_absindex(L, thread);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kPageHooksKey) != LUA_TTABLE) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushvalue(L, thread);
    if (lua_rawget(L, -2) != LUA_TTABLE) {
        lua_pop(L, 2);
        return false;
    }
    lua_remove(L, -2);
    return true;
}

// The host's hook, in every thread of a page: ends the page once its time
// is up (and keeps ending it at every instruction, so that a pcall that
// catches the error does not run on), and calls the page's own hook.
void PageHook(lua_State* L, lua_Debug* ar) {
    WorkerLua& w = WorkerOf(L);
    if (ar->event == LUA_HOOKCOUNT && !w.endedFor) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= w.deadline) w.endedFor = "the page ran longer than its time-out";
        else if (w.stopAt && now.time_since_epoch().count() >= w.stopAt->load(std::memory_order_relaxed))
            w.endedFor = "the server is stopping";
    }
    if (w.endedFor) {
        lua_sethook(L, PageHook, LUA_MASKCOUNT, 1);
        luaL_error(L, "%s", w.endedFor);
        return;
    }
    lua_pushthread(L);
    if (!PushPageHook(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_remove(L, -2);
    const int record = lua_gettop(L);
    lua_rawgeti(L, record, kHookBits);
    const lua_Integer bits = lua_tointeger(L, -1);
    lua_pop(L, 1);
    const int event = ar->event;
    const int mask = event == LUA_HOOKTAILCALL ? LUA_MASKCALL : 1 << event;
    if (!(bits & mask)) {
        lua_settop(L, record - 1);
        return;
    }
    if (event == LUA_HOOKCOUNT) {
        lua_rawgeti(L, record, kHookLeft);
        const lua_Integer left = lua_tointeger(L, -1) - 1;
        lua_pop(L, 1);
        if (left > 0) {
            lua_pushinteger(L, left);
            lua_rawseti(L, record, kHookLeft);
            lua_settop(L, record - 1);
            return;
        }
        lua_rawgeti(L, record, kHookEvery);
        lua_rawseti(L, record, kHookLeft);
    }
    static constexpr const char* kEvents[] = {"call", "return", "line", "count", "tail call"};
    lua_rawgeti(L, record, kHookFn);
    lua_pushstring(L, kEvents[event]);
    if (event == LUA_HOOKLINE) lua_pushinteger(L, ar->currentline);
    else lua_pushnil(L);
    lua_call(L, 2, 0);
    lua_settop(L, record - 1);
}

// debug.sethook([thread,] [hook, mask [, count]]): the page's hook runs from
// the host's, which stays.
int PageSetHook(lua_State* L) {
    int arg = 0;
    lua_State* L1 = L;
    if (lua_type(L, 1) == LUA_TTHREAD) {
        L1 = lua_tothread(L, 1);
        arg = 1;
    }
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kPageHooksKey) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &kPageHooksKey);
    }
    const int hooks = lua_gettop(L);
    if (arg) lua_pushvalue(L, 1);
    else lua_pushthread(L);
    if (lua_isnoneornil(L, arg + 1)) {
        lua_pushnil(L);
        lua_rawset(L, hooks);
        lua_sethook(L1, PageHook, LUA_MASKCOUNT, kTimeTick);
        return 0;
    }
    luaL_checktype(L, arg + 1, LUA_TFUNCTION);
    const char* text = luaL_checkstring(L, arg + 2);
    const lua_Integer count = luaL_optinteger(L, arg + 3, 0);
    int bits = 0;
    if (std::strchr(text, 'c')) bits |= LUA_MASKCALL;
    if (std::strchr(text, 'r')) bits |= LUA_MASKRET;
    if (std::strchr(text, 'l')) bits |= LUA_MASKLINE;
    if (count > 0) bits |= LUA_MASKCOUNT;
    // The host looks at the clock at least every kTimeTick instructions;
    // a longer count of the page's is counted in those.
    const int tick = count > 0 && count < kTimeTick ? static_cast<int>(count) : kTimeTick;
    const lua_Integer every = count > 0 ? std::max<lua_Integer>(1, count / tick) : 0;
    lua_createtable(L, kHookCount, 0);
    lua_pushvalue(L, arg + 1);
    lua_rawseti(L, -2, kHookFn);
    lua_pushinteger(L, bits);
    lua_rawseti(L, -2, kHookBits);
    lua_pushinteger(L, every);
    lua_rawseti(L, -2, kHookEvery);
    lua_pushinteger(L, every);
    lua_rawseti(L, -2, kHookLeft);
    lua_pushvalue(L, arg + 2);
    lua_rawseti(L, -2, kHookMask);
    lua_pushinteger(L, count);
    lua_rawseti(L, -2, kHookCount);
    lua_rawset(L, hooks);
    lua_sethook(L1, PageHook, bits | LUA_MASKCOUNT, tick);
    return 0;
}

// debug.gethook([thread]): the page's hook, its mask and count; nil when
// the page set none.
int PageGetHook(lua_State* L) {
    if (lua_type(L, 1) == LUA_TTHREAD) lua_pushvalue(L, 1);
    else lua_pushthread(L);
    if (!PushPageHook(L, -1)) {
        lua_pushnil(L);
        return 1;
    }
    const int record = lua_gettop(L);
    lua_rawgeti(L, record, kHookFn);
    lua_rawgeti(L, record, kHookMask);
    lua_rawgeti(L, record, kHookCount);
    return 3;
}

// The locale is the process's, every page's and every thread's at once: a
// page may ask for it, not change it.
constexpr const char* kPageLocale = R"(
local setlocale = os.setlocale
os.setlocale = function(locale, category)
  if locale == nil then return setlocale(nil, category) end
  return nil
end
)";

// What would let a page change the state or the process for every page:
// the page's debug functions take the library's place, the files'
// metatable is protected, and the locale can only be asked for.
void GuardSharedState(lua_State* L) {
    const luaL_Reg functions[] = {
        {"getregistry", PageGetRegistry}, {"getmetatable", PageGetMetatable}, {"setmetatable", PageSetMetatable},
        {"getupvalue", PageGetUpvalue},   {"setupvalue", PageSetUpvalue},     {"upvaluejoin", PageUpvalueJoin},
        {"sethook", PageSetHook},         {"gethook", PageGetHook},           {nullptr, nullptr},
    };
    lua_getglobal(L, "debug");
    luaL_setfuncs(L, functions, 0);
    lua_pop(L, 1);
    // The files' metatable and its methods serve every page.
    luaL_getmetatable(L, LUA_FILEHANDLE);
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
    if (luaL_loadbuffer(L, kPageLocale, std::strlen(kPageLocale), kHostChunkName) != LUA_OK) lua_error(L);
    lua_call(L, 0, 0);
}

// Modules of DIR/lib come through the cache; and the tables that
// RestorePristine puts back after each page.
constexpr const char* kWarmSetUp = R"(
local loadcached = ...
local searchpath = package.searchpath
-- Where each module was found, so that a page's require does not search
-- (open and close) the file again; a module that went is searched anew.
local found = {}
package.searchers[2] = function(name)
  local key = package.path .. "\0" .. name
  local path = found[key]
  if path then
    local ok, fn = pcall(loadcached, path)
    if ok then return fn, path end
    found[key] = nil
  end
  local err
  path, err = searchpath(name, package.path)
  if not path then return err end
  local fn = loadcached(path)
  found[key] = path
  return fn, path
end
-- The tables whose keys a page may change: the globals, the libraries'
-- tables, the loaded modules, the searchers and the strings' metatable.
local tables = {[_G] = true}
for _, v in next, _G do
  if type(v) == "table" then tables[v] = true end
end
tables[package.loaded] = true
tables[package.searchers] = true
tables[package.preload] = true
tables[getmetatable("")] = true
-- and their metatables (the page objects' own among them)
local metatables = {}
for t in next, tables do metatables[#metatables + 1] = debug.getmetatable(t) end
for _, mt in ipairs(metatables) do tables[mt] = true end
return tables
)";

// How the check after a page knows a table from its snapshot. A key or a
// value is taken as its type and, for what lua_topointer tells apart (the
// objects, strings and functions: different live objects give different
// pointers), its pointer; numbers and booleans as their value. Every object
// recorded is kept alive by the record's anchor, so no other object can
// have its pointer while it is recorded.
struct RecordedValue {
    int type = LUA_TNIL;
    bool isInteger = false;
    const void* pointer = nullptr;
    lua_Integer integer = 0;  // an integer, or a boolean
    lua_Number number = 0;    // a float
};

struct RecordedPair {
    RecordedValue key, value;
};

void RecordValue(lua_State* L, int idx, RecordedValue& r) {
    r.type = lua_type(L, idx);
    r.pointer = lua_topointer(L, idx);
    r.isInteger = r.type == LUA_TNUMBER && lua_isinteger(L, idx);
    r.integer = r.isInteger ? lua_tointeger(L, idx) : r.type == LUA_TBOOLEAN ? lua_toboolean(L, idx) : 0;
    r.number = r.type == LUA_TNUMBER && !r.isInteger ? lua_tonumber(L, idx) : 0;
}

// Is the value at idx the one recorded? (A float that is not a number is
// never the same.)
inline bool SameValue(lua_State* L, int idx, const RecordedValue& r) {
    const void* pointer = lua_topointer(L, idx);
    if (pointer != r.pointer) return false;
    // The same object: a page cannot make a light userdata or a C function
    // whose address is that of an object the record keeps alive.
    if (pointer && r.type != LUA_TLIGHTUSERDATA) return true;
    if (lua_type(L, idx) != r.type) return false;
    if (r.type == LUA_TNUMBER) {
        if (lua_isinteger(L, idx)) return r.isInteger && lua_tointeger(L, idx) == r.integer;
        return !r.isInteger && lua_tonumber(L, idx) == r.number;
    }
    if (r.type == LUA_TBOOLEAN) return lua_toboolean(L, idx) == r.integer;
    return true;
}

// The snapshot that RestorePristine works from: for each table, in a Lua
// array, six slots: the table; a copy of it (key -> value); its pairs as
// lua_next walks them (a userdata of RecordedPair); the anchor of what
// they record (an array: key, value, key, value, ...); its metatable
// (false: none); and its image (a userdata of TableImage, when the layout
// of tables is known). After the tables, the metatables of the types that share
// one for all their values, in the order of kSharedMetaTypes.
constexpr int kSlotTable = 1, kSlotCopy = 2, kSlotPairs = 3, kSlotAnchor = 4, kSlotMeta = 5, kSlotImage = 6,
              kSlots = 6;

// A page may give every value of such a type a metatable (debug.setmetatable):
// every later page of the state would meet it.
constexpr int kSharedMetaTypes[] = {LUA_TNIL,    LUA_TBOOLEAN,  LUA_TLIGHTUSERDATA, LUA_TNUMBER,
                                    LUA_TSTRING, LUA_TFUNCTION, LUA_TTHREAD};

// Pushes a value of the type.
void PushValueOfType(lua_State* L, int type) {
    switch (type) {
    case LUA_TBOOLEAN: lua_pushboolean(L, 0); break;
    case LUA_TLIGHTUSERDATA: lua_pushlightuserdata(L, nullptr); break;
    case LUA_TNUMBER: lua_pushinteger(L, 0); break;
    case LUA_TSTRING: lua_pushliteral(L, ""); break;
    case LUA_TFUNCTION: lua_pushcfunction(L, [](lua_State*) { return 0; }); break;
    case LUA_TTHREAD: lua_pushthread(L); break;
    default: lua_pushnil(L); break;
    }
}

// Pushes the metatable of the value at idx, or false when it has none.
void PushMetatable(lua_State* L, int idx) {
    if (!lua_getmetatable(L, idx)) lua_pushboolean(L, 0);
}

// Gives the value at idx the metatable on top of the stack (false: none),
// which it pops, when the value has another one now.
void PutBackMetatable(lua_State* L, int idx) {
    idx = lua_absindex(L, idx);
    PushMetatable(L, idx);
    const bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 1);
    if (same) {
        lua_pop(L, 1);
        return;
    }
    if (lua_type(L, -1) == LUA_TBOOLEAN) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    lua_setmetatable(L, idx);
}

// Records the pairs of the table at `t` in the order lua_next walks them:
// into `pairs` (room for `room` of them) and the array at `anchor`. Their
// number.
lua_Integer RecordPairs(lua_State* L, int t, RecordedPair* pairs, lua_Integer room, int anchor) {
    lua_Integer n = 0;
    lua_pushnil(L);
    while (lua_next(L, t)) {
        if (n < room) {
            RecordValue(L, -2, pairs[n].key);
            RecordValue(L, -1, pairs[n].value);
            lua_pushvalue(L, -2);
            lua_rawseti(L, anchor, 2 * n + 1);
            lua_pushvalue(L, -1);
            lua_rawseti(L, anchor, 2 * n + 2);
        }
        ++n;
        lua_pop(L, 1);
    }
    return n;
}

// Does the table at `t` walk as recorded? The same key and value at each
// step and no pair more or less is the same content.
bool AsRecorded(lua_State* L, int t, const RecordedPair* pairs, lua_Integer count) {
    // lua_next finds each key again to go on from it, which reads the
    // key's text; for a table the page left alone those are the recorded
    // keys, whose memory is asked for ahead (a hint: it reads nothing).
    for (lua_Integer i = 0; i < count; ++i)
        if (pairs[i].key.type == LUA_TSTRING) __builtin_prefetch(pairs[i].key.pointer);
    lua_Integer n = 0;
    lua_pushnil(L);
    while (lua_next(L, t)) {  // key, value
        if (n == count || !SameValue(L, -2, pairs[n].key) || !SameValue(L, -1, pairs[n].value)) {
            lua_pop(L, 2);
            return false;
        }
        ++n;
        lua_pop(L, 1);
    }
    return n == count;
}

// Makes the table at `t` hold what its copy at `copy` holds: what a page
// added goes, what it changed or removed comes back.
void PutBack(lua_State* L, int t, int copy) {
    lua_pushnil(L);
    while (lua_next(L, t)) {  // key, value
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        if (lua_rawget(L, copy) == LUA_TNIL) {
            // Clearing a field that exists is allowed while walking.
            lua_pushvalue(L, -2);
            lua_pushnil(L);
            lua_rawset(L, t);
        }
        lua_pop(L, 1);
    }
    lua_pushnil(L);
    while (lua_next(L, copy)) {  // key, value as it was
        lua_pushvalue(L, -2);
        lua_rawget(L, t);  // value now
        const bool same = lua_rawequal(L, -1, -2);
        lua_pop(L, 1);
        if (!same) {
            lua_pushvalue(L, -2);
            lua_pushvalue(L, -2);
            lua_rawset(L, t);
        }
        lua_pop(L, 1);
    }
}

// ---- a table's image: the quick check that a page left it alone ----------------------
//
// Walking a table with lua_next looks each key up again; for the ~190 pairs
// of the shared tables that was most of a page's Lua time. A table's whole
// content lies in two blocks, its array part and its node array: when both
// hold the bytes they held when the table was recorded, and the table still
// uses the same blocks of the same sizes, every pair is as recorded (a value
// that is an object is its pointer, and the record keeps every recorded
// object alive, so no other object can have taken its address). The blocks
// are those of Lua 5.4's table (lobject.h), which the Lua API does not
// show: TableLayoutKnown() tries the layout on tables of known shape once,
// and without it every table is walked as before. Bytes that differ prove
// nothing (the collector marks the keys of emptied pairs dead, `#t` may
// move the array's limit): such a table is walked.
struct LuaTable54 {
    void* next;
    unsigned char tt, marked;  // CommonHeader
    unsigned char flags, lsizenode;
    unsigned int alimit;
    void* array;
    void* node;
    void* lastfree;
    void* metatable;
    void* gclist;
};
constexpr std::size_t kLuaTValueSize = 16, kLuaNodeSize = 24;
constexpr unsigned char kLuaVTable = 5;         // LUA_VTABLE
constexpr unsigned char kLuaBitRealSize = 1 << 7;  // BITRAS: alimit is not the array's size

// The array part's size (luaH_realasize).
std::size_t ArrayBlockSize(const LuaTable54& t) {
    std::size_t size = t.alimit;
    if ((t.flags & kLuaBitRealSize) && (size & (size - 1)) != 0) {
        std::size_t p = 1;
        while (p < size) p <<= 1;
        size = p;
    }
    return size * kLuaTValueSize;
}

struct TableImage {
    const void* table;
    void* array;
    void* node;
    void* metatable;
    unsigned alimit;
    unsigned char flagsRealSize, lsizenode;
    std::size_t arrayBytes, nodeBytes;
    // then the bytes of the array part and of the node array
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

std::size_t ImageSize(const LuaTable54& t) {
    return sizeof(TableImage) + ArrayBlockSize(t) + (std::size_t{1} << t.lsizenode) * kLuaNodeSize;
}

void FillTableImage(TableImage* image, const LuaTable54& t) {
    image->table = &t;
    image->array = t.array;
    image->node = t.node;
    image->metatable = t.metatable;
    image->alimit = t.alimit;
    image->flagsRealSize = t.flags & kLuaBitRealSize;
    image->lsizenode = t.lsizenode;
    image->arrayBytes = ArrayBlockSize(t);
    image->nodeBytes = (std::size_t{1} << t.lsizenode) * kLuaNodeSize;
    if (image->arrayBytes) std::memcpy(image->Bytes(), t.array, image->arrayBytes);
    std::memcpy(image->Bytes() + image->arrayBytes, t.node, image->nodeBytes);
}

// Pushes the image of the table at idx (a userdata).
void PushTableImage(lua_State* L, int idx) {
    const auto& t = *static_cast<const LuaTable54*>(lua_topointer(L, idx));
    FillTableImage(static_cast<TableImage*>(lua_newuserdatauv(L, ImageSize(t), 0)), t);
}

// Makes the image at imageIdx (a userdata, or anything else) the image of
// the table at idx now, when its size fits: the tables a page changes take
// new images after every page, and mostly keep their blocks' sizes.
bool RefillTableImage(lua_State* L, int idx, int imageIdx) {
    const auto& t = *static_cast<const LuaTable54*>(lua_topointer(L, idx));
    auto* image = static_cast<TableImage*>(lua_touserdata(L, imageIdx));
    if (!image || lua_type(L, imageIdx) != LUA_TUSERDATA || lua_rawlen(L, imageIdx) != ImageSize(t)) return false;
    FillTableImage(image, t);
    return true;
}

// Does the table at idx hold the bytes of its image (userdata at image)?
bool SameAsImage(lua_State* L, int idx, int imageIdx) {
    const auto& t = *static_cast<const LuaTable54*>(lua_topointer(L, idx));
    auto* image = static_cast<TableImage*>(lua_touserdata(L, imageIdx));
    return image && image->table == &t && image->array == t.array && image->node == t.node &&
           image->metatable == t.metatable && image->alimit == t.alimit &&
           image->flagsRealSize == (t.flags & kLuaBitRealSize) && image->lsizenode == t.lsizenode &&
           (image->arrayBytes == 0 || std::memcmp(image->Bytes(), t.array, image->arrayBytes) == 0) &&
           std::memcmp(image->Bytes() + image->arrayBytes, t.node, image->nodeBytes) == 0;
}

// Whether this Lua lays its tables out as LuaTable54 says: tables of known
// shape must read as made, and every change of their pairs or metatable
// must show in their image.
bool TryTableLayout() {
    lua_State* L = luaL_newstate();
    if (!L) return false;
    bool known = lua_version(L) == 504;
    lua_createtable(L, 4, 5);  // 1: four array slots, eight nodes
    const auto* t = static_cast<const LuaTable54*>(lua_topointer(L, 1));
    known = known && t->tt == kLuaVTable && t->alimit == 4 && t->lsizenode == 3 && t->array && t->node &&
            !t->metatable && ArrayBlockSize(*t) == 4 * kLuaTValueSize;
    const auto changes = [&](auto&& change) {
        PushTableImage(L, 1);
        const bool before = SameAsImage(L, 1, -1);
        change();
        const bool after = SameAsImage(L, 1, -1);
        lua_pop(L, 1);
        return before && !after;
    };
    if (known) {
        known = changes([&] { lua_pushinteger(L, 7), lua_rawseti(L, 1, 2); }) &&          // an array slot
                changes([&] { lua_pushinteger(L, 7), lua_setfield(L, 1, "k"); }) &&       // a new key
                changes([&] { lua_pushinteger(L, 8), lua_setfield(L, 1, "k"); }) &&       // its value
                changes([&] { lua_pushboolean(L, 1), lua_setfield(L, 1, "k"); }) &&       // its type
                changes([&] { lua_newtable(L), lua_setmetatable(L, 1); }) &&              // a metatable
                changes([&] { lua_pushstring(L, "v"), lua_rawseti(L, 1, 4); });           // the last slot
        lua_getmetatable(L, 1);
        known = known && t->metatable == lua_topointer(L, -1);
    }
    lua_close(L);
    return known;
}

bool TableLayoutKnown() {
    static const bool known = TryTableLayout();
    return known;
}

// Where the io library keeps its default input and output files: in the
// registry, beyond the tables of the snapshot. A page's io.output(name)
// would otherwise hand the next pages its file (and keep it open).
constexpr const char* kIoDefaultFiles[] = {"_IO_input", "_IO_output"};

// Puts back every table of the snapshot (upvalue 1, laid out as above;
// upvalue 2: the number of tables) as it was, and io's default files
// (upvalue 3). Every page ends with it, and
// most pages leave most tables alone: a table that walks as recorded is
// done after that one walk, which compares without a look-up by key; any
// other is put back from its copy and recorded anew (adding and removing
// keys can leave the same pairs in another order).
int RestorePristine(lua_State* L) {
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));  // 1: the snapshot
    const lua_Integer tables = lua_tointeger(L, lua_upvalueindex(2));
    for (lua_Integer i = 0; i < tables; ++i) {
        const lua_Integer base = i * kSlots;
        lua_rawgeti(L, 1, base + kSlotTable);  // 2
        if (lua_rawgeti(L, 1, base + kSlotImage) == LUA_TUSERDATA && SameAsImage(L, 2, 3)) {
            lua_settop(L, 1);
            continue;  // its pairs and its metatable as recorded
        }
        lua_pop(L, 1);
        lua_rawgeti(L, 1, base + kSlotPairs);  // 3
        auto* pairs = static_cast<RecordedPair*>(lua_touserdata(L, 3));
        const auto count = static_cast<lua_Integer>(lua_rawlen(L, 3) / sizeof(RecordedPair));
        if (!AsRecorded(L, 2, pairs, count)) {
            lua_rawgeti(L, 1, base + kSlotCopy);    // 4
            lua_rawgeti(L, 1, base + kSlotAnchor);  // 5
            PutBack(L, 2, 4);
            // Most often the page only added keys, and what is put back
            // walks as before; else the table holds the same pairs (as
            // many as recorded) in a new order.
            if (!AsRecorded(L, 2, pairs, count)) RecordPairs(L, 2, pairs, count, 5);
        }
        lua_rawgeti(L, 1, base + kSlotMeta);
        PutBackMetatable(L, 2);
        if (TableLayoutKnown()) {
            lua_rawgeti(L, 1, base + kSlotImage);
            if (!RefillTableImage(L, 2, -1)) {
                PushTableImage(L, 2);
                lua_rawseti(L, 1, base + kSlotImage);
            }
        }
        lua_settop(L, 1);
    }
    lua_Integer slot = tables * kSlots;
    for (int type : kSharedMetaTypes) {
        PushValueOfType(L, type);
        lua_rawgeti(L, 1, ++slot);
        PutBackMetatable(L, -2);
        lua_settop(L, 1);
    }
    for (int i = 0; i < 2; ++i) {
        lua_rawgeti(L, lua_upvalueindex(3), i + 1);
        lua_setfield(L, LUA_REGISTRYINDEX, kIoDefaultFiles[i]);
    }
    // The random numbers start from a seed of their own: not from one the
    // page chose, nor from where its numbers ended.
    lua_Integer seed[2] = {0, 0};
    if (!TakeRandom(reinterpret_cast<unsigned char*>(seed), sizeof seed)) {
        seed[0] = static_cast<lua_Integer>(std::random_device{}());
        seed[1] = static_cast<lua_Integer>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    lua_pushvalue(L, lua_upvalueindex(4));
    lua_pushinteger(L, seed[0]);
    lua_pushinteger(L, seed[1]);
    lua_call(L, 2, 0);
    return 0;
}

// Pushes RestorePristine over the set of tables on top of the stack (table
// -> true), taking their snapshot now.
void PushRestore(lua_State* L) {
    const int set = lua_gettop(L);
    lua_newtable(L);
    const int snapshot = lua_gettop(L);
    lua_Integer tables = 0;
    lua_pushnil(L);
    while (lua_next(L, set)) {
        lua_pop(L, 1);
        const int t = lua_gettop(L);
        const lua_Integer base = tables++ * kSlots;
        lua_pushvalue(L, t);
        lua_rawseti(L, snapshot, base + kSlotTable);
        lua_newtable(L);
        const int copy = lua_gettop(L);
        lua_Integer count = 0;
        lua_pushnil(L);
        while (lua_next(L, t)) {
            ++count;
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, copy);
        }
        lua_rawseti(L, snapshot, base + kSlotCopy);
        auto* pairs = static_cast<RecordedPair*>(lua_newuserdatauv(L, sizeof(RecordedPair) * count, 0));
        lua_createtable(L, static_cast<int>(2 * count), 0);
        RecordPairs(L, t, pairs, count, lua_gettop(L));
        lua_rawseti(L, snapshot, base + kSlotAnchor);
        lua_rawseti(L, snapshot, base + kSlotPairs);
        PushMetatable(L, t);
        lua_rawseti(L, snapshot, base + kSlotMeta);
        if (TableLayoutKnown()) {
            PushTableImage(L, t);
            lua_rawseti(L, snapshot, base + kSlotImage);
        }
    }
    lua_Integer slot = tables * kSlots;
    for (int type : kSharedMetaTypes) {
        PushValueOfType(L, type);
        PushMetatable(L, -1);
        lua_rawseti(L, snapshot, ++slot);
        lua_pop(L, 1);
    }
    lua_pushinteger(L, tables);
    lua_createtable(L, 2, 0);
    for (int i = 0; i < 2; ++i) {
        lua_getfield(L, LUA_REGISTRYINDEX, kIoDefaultFiles[i]);
        lua_rawseti(L, -2, i + 1);
    }
    lua_getglobal(L, "math");
    lua_getfield(L, -1, "randomseed");
    lua_remove(L, -2);
    lua_pushcclosure(L, RestorePristine, 4);
    lua_replace(L, set);
}

// The page's globals, in a fresh state (run under lua_pcall, with the
// worker's state as light userdata and the pages folder).
int SetUpPage(lua_State* L) {
    WorkerLua* worker = static_cast<WorkerLua*>(lua_touserdata(L, 1));
    const char* pagesDir = lua_tostring(L, 2);
    PageRun** run = &worker->current;
    luaL_openlibs(L);
    GuardNumericLocale(L);
    lua_getglobal(L, "os");
    lua_pushcfunction(L, DisabledExit);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);

    GuardSharedState(L);
    OpenAutomationBridge(L);
    RefuseObjectsInFinalizers(L);
    // The page has Server.CreateObject, which gives objects their page;
    // the client script's globals are not a page's.
    for (const char* name : {"CreateObject", "OpenFile", "CloseFile"}) {
        lua_pushnil(L);
        lua_setglobal(L, name);
    }
    lua_getglobal(L, "package");
    lua_pushfstring(L, "%s/lib/?.lua", pagesDir);
    lua_setfield(L, -2, "path");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);

    MakeObject(L, run, "Response",
               {{"Write", Lua<ResponseWriteBody>},
                {"BinaryWrite", Lua<ResponseBinaryWriteBody>},
                {"AddHeader", Lua<ResponseAddHeaderBody>},
                {"Flush", Lua<ResponseFlushBody>},
                {"Clear", Lua<ResponseClearBody>},
                {"End", ResponseEnd}},
               Lua<ResponseIndexBody>, Lua<ResponseNewIndexBody>);
    MakeObject(L, run, "Request",
               {{"QueryString", Lua<RequestQueryStringBody>},
                {"ServerVariables", Lua<RequestServerVariablesBody>},
                {"BinaryRead", Lua<RequestBinaryReadBody>}},
               Lua<RequestIndexBody>, nullptr);
    MakeObject(L, run, "Session", {{"Abandon", Lua<SessionAbandonBody>}}, Lua<SessionIndexBody>, nullptr,
               Lua<SessionCallBody>);
    MakeObject(L, run, "Server", {{"CreateObject", Lua<ServerCreateObjectBody>}}, Lua<ServerIndexBody>, nullptr);

    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kChunksKey);
    if (luaL_loadbuffer(L, kWarmSetUp, std::strlen(kWarmSetUp), kHostChunkName) != LUA_OK) return lua_error(L);
    lua_pushcfunction(L, LoadCachedLua);
    lua_call(L, 1, 1);
    PushRestore(L);
    worker->restoreRef = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

// The state's Lua, made on first use; null with the reason.
lua_State* WarmState(WorkerLua& w, const std::string& pagesDir, std::string& failure) {
    if (w.L) return w.L;
    lua_State* L = luaL_newstate();
    if (!L) {
        failure = "cannot create the Lua state";
        return nullptr;
    }
    // The host's hook finds the worker there, in every thread of the state.
    *static_cast<WorkerLua**>(lua_getextraspace(L)) = &w;
    lua_pushcfunction(L, SetUpPage);
    lua_pushlightuserdata(L, &w);
    lua_pushlstring(L, pagesDir.data(), pagesDir.size());
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
        const char* msg = lua_tostring(L, -1);
        failure = msg ? msg : "cannot set up the Lua state";
        lua_close(L);
        return nullptr;
    }
    w.L = L;
    return L;
}

// OnEndPage for every object that had OnStartPage, in the order created.
void EndPageObjects(PageState& s) {
    std::vector<ComPtr<IDispatch>> objects = std::move(s.startedObjects);
    for (const ComPtr<IDispatch>& obj : objects) {
        DISPID id = DISPID_UNKNOWN;
        if (!FindMember(obj.Get(), u"OnEndPage", id)) continue;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        ComVariant result;
        EXCEPINFO info{};
        UINT argErr = 0;
        obj->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, result.Out(), &info, &argErr);
        ClearExcepInfo(&info);
    }
}

}  // namespace

// ---- the host ----------------------------------------------------------------------

PageHost::PageHost(PageHostOptions options)
    : options_(std::move(options)), sessions_(options_.sessionTimeout) {
    pagesWatch_.Add(options_.pagesDir);
    pagesWatch_.Add(options_.pagesDir + "/lib");
    sessions_.StartSweeper([this](SessionStore::Ended ended) { End(std::move(ended)); });
}

namespace {

// The stat of a page's file, a regular file, when there is one. With a
// mark of the pages' watch, the thread's record of the file serves while
// the mark is the one it was recorded under.
bool PageFileStat(const std::string& file, std::uint64_t mark, struct stat& st) {
    // Only files that exist are recorded: as many as there are pages.
    thread_local std::unordered_map<std::string, std::pair<std::uint64_t, struct stat>> known;
    if (mark != 0) {
        if (auto it = known.find(file); it != known.end() && it->second.first == mark) {
            st = it->second.second;
            return true;
        }
    }
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A page that is a link: the watch does not see where it leads.
    if (mark != 0 && IsNoLink(file)) known[file] = {mark, st};
    return true;
}

// A page runs in its thread's apartment, which lasts as long as the thread:
// pages come and go on the thread, and an apartment that ended after every
// page would leave the class libraries (through their shared lock) only to
// enter them again for the next.
void KeepThreadApartment() {
    struct Apartment {
        Apartment() { CoInitialize(nullptr); }
        ~Apartment() { CoUninitialize(); }
    };
    thread_local Apartment apartment;
    (void)apartment;
}

}  // namespace

void PageHost::Handle(HttpExchange& exchange) {
    const HttpRequest& request = exchange.Request();
    const std::string_view name = request.path.size() > 1 ? std::string_view(request.path).substr(1) : std::string_view();
    // The page's file, made in the thread's own string: it keeps its room
    // from page to page (a thread runs one page at a time).
    thread_local std::string file;
    file.assign(options_.pagesDir).append("/").append(name).append(".lua");
    // What changed among the pages and in the registry store before the
    // request came is seen by this page (one look at all the watches).
    ChangeWatch::Look look;
    const std::uint64_t mark = pagesWatch_.Mark();
    struct stat st {};
    const bool covered = IsValidPageName(name) && pagesWatch_.Covers(file);
    if (!IsValidPageName(name) || !PageFileStat(file, covered ? mark : 0, st)) {
        exchange.SendSimple("404 Not Found", "404 Not Found\n");
        return;
    }
    if (request.contentLength > static_cast<std::uint64_t>(INT32_MAX)) {
        exchange.SendSimple("413 Content Too Large", "413 Content Too Large\n");
        exchange.CloseAfter();
        return;
    }

    KeepThreadApartment();
    // Whatever path the page hands to a component, no file outside the
    // data folder is reached: the kernel keeps every call beneath it.
    ScopedFileRoot fileRoot(DataRoot());
    auto state = std::make_shared<PageState>(exchange, sessions_, static_cast<LONG>(request.contentLength));
    if (const std::string* cookies = request.Header("Cookie"))
        if (std::optional<std::string> token = CookieValue(*cookies, kSessionCookie))
            if ((state->sessionId = sessions_.IdOf(*token))) {
                state->token = *token;
                std::optional<SessionStore::Ended> lapsed;
                state->inStore = sessions_.Enter(state->token, SessionStore::Clock::now(), lapsed);
                // A session that lapsed before the sweeper came ends here,
                // before its next page runs.
                if (lapsed) End(std::move(*lapsed), true);
            }

    std::string failure;
    {
        PageRun run{state, MakeCom<HostContext>(state), &options_};
        std::unique_ptr<WorkerLua> worker = TakeLua();
        WorkerLua& w = *worker;
        lua_State* L = WarmState(w, options_.pagesDir, failure);
        if (L) {
            w.current = &run;
            t_pagesWatch = &pagesWatch_;
            t_pagesMark = mark;
            lua_pushcfunction(L, MessageHandler);
            const int handler = lua_gettop(L);
            int status = LoadCached(L, file.c_str(), &st, &covered);
            // The host's hook ends the page at its time-out; the threads the
            // page makes take it over.
            w.stopAt = &stopAt_;
            w.endedFor = nullptr;
            w.deadline = std::chrono::steady_clock::now() + options_.pageTimeout;
            lua_sethook(L, PageHook, LUA_MASKCOUNT, kTimeTick);
            if (status == LUA_OK) {
                ResetChunkEnv(L, -1);
                status = lua_pcall(L, 0, 0, handler);
            }
            if (status != LUA_OK && lua_touserdata(L, -1) != &kEndOfPage) {
                const char* msg = lua_tostring(L, -1);
                failure = msg ? msg : "(error object is not a string)";
            }
            lua_settop(L, 0);
            // The page's end: its objects hear OnEndPage, then what the
            // page set goes and with it every object the script held,
            // released here and now (the memory itself is left to the
            // collector's own pace: a full collection per page would mark
            // the whole warm state each time).
            EndPageObjects(*state);
            // What the page set in the interpreter itself goes too: a hook
            // would run in the next pages, a stopped collector would let the
            // state grow from page to page.
            lua_sethook(L, nullptr, 0, 0);
            lua_pushnil(L);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &kPageHooksKey);
            lua_pushnil(L);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &kPageRegistryKey);
            if (!lua_gc(L, LUA_GCISRUNNING)) lua_gc(L, LUA_GCRESTART);
            // The collector's incremental mode with Lua's own settings
            // (a pause of 200 %, a step multiplier of 100, steps of 2^13
            // bytes), whatever mode and pace the page chose.
            lua_gc(L, LUA_GCINC, 200, 100, 13);
            lua_rawgeti(L, LUA_REGISTRYINDEX, w.restoreRef);
            const int restored = lua_pcall(L, 0, 0, 0);
            lua_settop(L, 0);
            ReleaseAutomationObjects(L);
            w.current = nullptr;
            t_pagesWatch = nullptr;
            // A state that ran out of memory or could not be put back is
            // not trusted with the next page.
            if (status == LUA_ERRMEM || restored != LUA_OK) w.Drop();
        }
        GiveBackLua(std::move(worker));
    }

    // An abandoned session ends with its page, before the answer goes
    // out: a client that has the answer finds its objects released.
    if (state->abandoned) {
        state->inStore = false;
        if (std::optional<SessionStore::Ended> ended = sessions_.Take(state->token)) End(std::move(*ended), true);
    }

    if (failure.empty()) {
        if (SUCCEEDED(state->response.End())) exchange.Finish();
    } else {
        std::fprintf(stderr, "zelsv serve: page /%.*s: %s\n", static_cast<int>(name.size()), name.data(), failure.c_str());
        if (!state->response.HeadSent()) {
            state->suppressed = true;
            state->response.End();
            exchange.SendSimple("500 Internal Server Error", "500 Internal Server Error\n");
        } else {
            // Part of the answer is out: what the page wrote goes too, and
            // the cut connection tells the client that it is incomplete.
            state->response.End();
            exchange.CloseAfter();
        }
    }
    state->exchange = nullptr;
    state->sessions = nullptr;
    if (state->inStore) sessions_.Leave(state->token, SessionStore::Clock::now());
}

namespace {

// A number of the calling thread's own, which picks its warm Lua place.
std::size_t ThreadNumber() {
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t mine = threads.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace

std::unique_ptr<WorkerLua> PageHost::TakeLua() {
    if (WorkerLua* own = luaPlaces_[ThreadNumber() % kLuaPlaces].state.exchange(nullptr, std::memory_order_acquire))
        return std::unique_ptr<WorkerLua>(own);
    {
        std::lock_guard lock(luaMu_);
        if (!idleLua_.empty()) {
            std::unique_ptr<WorkerLua> w = std::move(idleLua_.back());
            idleLua_.pop_back();
            return w;
        }
    }
    // A state idle in another thread's place serves before a new one is
    // made: there are never more states than pages that ran at once.
    for (LuaPlace& place : luaPlaces_)
        if (WorkerLua* other = place.state.exchange(nullptr, std::memory_order_acquire))
            return std::unique_ptr<WorkerLua>(other);
    return std::make_unique<WorkerLua>();
}

void PageHost::GiveBackLua(std::unique_ptr<WorkerLua> w) {
    WorkerLua* empty = nullptr;
    if (luaPlaces_[ThreadNumber() % kLuaPlaces].state.compare_exchange_strong(empty, w.get(), std::memory_order_release)) {
        w.release();
        return;
    }
    std::lock_guard lock(luaMu_);
    idleLua_.push_back(std::move(w));
}

PageHost::~PageHost() {
    {
        std::lock_guard lock(postMu_);
        post_ = nullptr;
    }
    sessions_.StopSweeper();
    if (std::vector<SessionStore::Ended> all = sessions_.TakeAll(); !all.empty()) {
        CoInitialize(nullptr);
        for (SessionStore::Ended& e : all) End(std::move(e), true);
        CoUninitialize();
    }
    CoInitialize(nullptr);
    for (LuaPlace& place : luaPlaces_) delete place.state.exchange(nullptr);
    idleLua_.clear();
    CoUninitialize();
}

void PageHost::EndPagesWithin(std::chrono::steady_clock::duration grace) {
    stopAt_.store((std::chrono::steady_clock::now() + grace).time_since_epoch().count(), std::memory_order_relaxed);
}

std::shared_ptr<const FileRoot> PageHost::DataRoot() {
    if (options_.dataDir.empty()) return nullptr;
    if (dataRootOpened_.load(std::memory_order_acquire)) return dataRoot_;
    std::lock_guard lock(dataRootMu_);
    if (dataRootOpened_.load(std::memory_order_relaxed)) return dataRoot_;
    if (auto root = FileRoot::Open(options_.dataDir)) {
        dataRoot_ = std::move(root);
        dataRootOpened_.store(true, std::memory_order_release);
        return dataRoot_;
    }
    // No data folder yet: this page reaches no file at all.
    return FileRoot::Nothing();
}

void PageHost::EndSessionsOn(HttpServer& server) {
    std::lock_guard lock(postMu_);
    post_ = server.WorkerPoster();
}

// Releases the values of a session that ended. A page's objects are
// apartment objects of a page thread: they go on a worker, after the
// session's requests that came before (its order key is the token).
void PageHost::End(SessionStore::Ended ended, bool here) {
    const std::string key = ended.token;
    auto release = [this, ended = std::make_shared<SessionStore::Ended>(std::move(ended))] {
        ScopedFileRoot fileRoot(DataRoot());  // the objects' last calls, as in their pages
        CoInitialize(nullptr);
        ended->values.clear();
        CoUninitialize();
        if (options_.sessionEnded) options_.sessionEnded(ended->id);
    };
    HttpServer::Poster post;
    if (!here) {
        std::lock_guard lock(postMu_);
        post = post_;
    }
    if (!post || !post(key, release)) release();
}

// ---- zelsv serve -------------------------------------------------------------------

std::string SessionKey(const HttpRequest& request) {
    if (const std::string* cookies = request.Header("Cookie"))
        if (std::optional<std::string> token = CookieValue(*cookies, kSessionCookie)) return *token;
    return {};
}

namespace {
constexpr const char* kServeUsage =
    "usage: zelsv serve [--listen HOST:PORT] [--pages DIR] [--connections N] [--workers N]\n"
    "                   [--page-timeout S] [--body-memory MIB] [--body-disk MIB]\n"
    "Serves the Lua pages of DIR (default: pages beside the program) on HOST:PORT\n"
    "(default 127.0.0.1:8080; all interfaces: 0.0.0.0:PORT or [::]:PORT) until\n"
    "SIGTERM, SIGINT or SIGHUP, which let the running requests finish.\n"
    "  --connections N      connections kept open at most (default 16384, within the\n"
    "                       descriptor limit); beyond, 503\n"
    "  --workers N          pages that run at once (default: three per CPU it may use)\n"
    "  --page-timeout S     a page that runs longer ends with 500 (default 90; at a\n"
    "                       stop, running pages get 10 more at most)\n"
    "  --body-memory MIB    request bodies and slow clients' answers held in memory,\n"
    "                       all connections together (default 64)\n"
    "  --body-disk MIB      the same in unnamed files under TMPDIR (default 2048);\n"
    "                       beyond either, 503 with Retry-After (413 past the whole)\n"
    "Settings from the environment:\n"
    "  ZELSV_DATA           the data folder of the shipped pages (default: ./data)\n"
    "  ZELSV_UPLOAD_USER, ZELSV_UPLOAD_PASS   what an upload must carry (unset: uploads off)\n"
    "  ZELSV_REGISTRY       the registry store of the component\n"
    "  ZELSV_SETTINGS_DIR   the folder of the settings file and daily log (default: the library's)\n";

// The pages beside the program (the build's bin/), else those of an
// installed tree (share/zelsv/pages relative to the program's bin/).
std::string ServedPagesDir() {
    namespace fs = std::filesystem;
    const std::string beside = DefaultPagesDir();
    std::error_code ec;
    if (fs::is_directory(beside, ec)) return beside;
#ifdef ZELSV_PAGES_FROM_BIN
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = (exe.parent_path() / ZELSV_PAGES_FROM_BIN).lexically_normal();
        if (fs::is_directory(installed, ec)) return installed.string();
    }
#endif
    return beside;
}

// The ProgIDs that the pages of the folder create by a literal name
// (Server.CreateObject("...")), each once, in the order found.
std::vector<std::string> PageProgIds(const std::string& pagesDir) {
    namespace fs = std::filesystem;
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pagesDir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".lua") continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        static constexpr std::string_view kCall = "CreateObject(\"";
        for (std::size_t at = text.find(kCall); at != std::string::npos; at = text.find(kCall, at + 1)) {
            const std::size_t from = at + kCall.size(), to = text.find('"', from);
            if (to == std::string::npos) break;
            std::string id = text.substr(from, to - from);
            if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
        }
    }
    return ids;
}

// Creates one object of each component the pages use, so that a component
// that cannot be made stops the start instead of failing every page with
// 500; and says where its settings file and log cannot be written. false
// after a message on stderr.
bool CheckPageComponents(const std::string& pagesDir) {
    bool ok = true;
    std::string settingsLibrary;
    CoInitialize(nullptr);
    for (const std::string& id : PageProgIds(pagesDir)) {
        IDispatch* object = nullptr;
        std::string why;
        if (FAILED(CreateRegisteredObject(Utf8ToUtf16(id), &object, why)) || !object) {
            std::fprintf(stderr, "zelsv serve: the pages' component %s cannot be created: %s\n", id.c_str(),
                         why.empty() ? "no reason given" : why.c_str());
            ok = false;
            continue;
        }
        // The object's code lies in the library that was registered for it.
        Dl_info info{};
        if (settingsLibrary.empty() && dladdr(*reinterpret_cast<void**>(object), &info) && info.dli_fname &&
            std::string_view(info.dli_fname).find('/') != std::string_view::npos)
            settingsLibrary = info.dli_fname;
        object->Release();
    }
    CoUninitialize();
    if (!settingsLibrary.empty())
        if (const std::string problem = SettingsWriteProblem(settingsLibrary); !problem.empty())
            std::fprintf(stderr, "zelsv serve: %s\n", problem.c_str());
    return ok;
}
}  // namespace

int ServeCommand(const std::vector<std::string>& args) {
    namespace fs = std::filesystem;
    std::string listen = "127.0.0.1:8080", pagesDir = ServedPagesDir();
    HttpServerOptions serverOptions;
    int pageTimeoutSeconds = static_cast<int>(kDefaultPageTimeout.count());
    int mebibytes = 0;
    const auto count = [&](std::size_t i, int& into) {
        const std::string& v = args[i];
        if (v.empty() || v.size() > 7 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(v) == 0)
            return false;
        into = std::stoi(v);
        return true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--connections" && i + 1 < args.size() && count(i + 1, serverOptions.maxConnections)) {
            ++i;
        } else if (args[i] == "--workers" && i + 1 < args.size() && count(i + 1, serverOptions.workers)) {
            ++i;
        } else if (args[i] == "--page-timeout" && i + 1 < args.size() && count(i + 1, pageTimeoutSeconds)) {
            ++i;
        } else if ((args[i] == "--body-memory" || args[i] == "--body-disk") && i + 1 < args.size() &&
                   count(i + 1, mebibytes)) {
            (args[i] == "--body-memory" ? serverOptions.bodyMemoryBudget : serverOptions.bodyDiskBudget) =
                static_cast<std::uint64_t>(mebibytes) << 20;
            ++i;
        } else if (args[i] == "--listen" && i + 1 < args.size()) {
            listen = args[++i];
        } else if (args[i] == "--pages" && i + 1 < args.size()) {
            pagesDir = args[++i];
        } else if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(kServeUsage, stdout);
            return 0;
        } else {
            std::fputs(kServeUsage, stderr);
            return 2;
        }
    }
    {
        // The upload page takes uploads only with both a user and a
        // password; one of them alone is most likely a mistake.
        const char* user = std::getenv("ZELSV_UPLOAD_USER");
        const char* password = std::getenv("ZELSV_UPLOAD_PASS");
        const bool hasUser = user && *user, hasPassword = password && *password;
        if (hasUser != hasPassword) {
            const char* set = hasUser ? "ZELSV_UPLOAD_USER" : "ZELSV_UPLOAD_PASS";
            const char* missing = hasUser ? "ZELSV_UPLOAD_PASS" : "ZELSV_UPLOAD_USER";
            std::fprintf(stderr, "zelsv serve: %s is set but %s is not: uploads are refused until %s is set\n", set,
                         missing, missing);
        }
    }
    std::string address;
    std::uint16_t port = 0;
    if (!ParseListenAddress(listen, address, port)) {
        std::fprintf(stderr, "zelsv serve: '%s' is not HOST:PORT\n", listen.c_str());
        return 2;
    }
    std::error_code ec;
    if (!fs::is_directory(pagesDir, ec)) {
        std::fprintf(stderr, "zelsv serve: no pages folder '%s'\n", pagesDir.c_str());
        return 1;
    }
    const auto absolute = [](const std::string& path) {
        std::string p = fs::absolute(path).lexically_normal().string();
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    };
    pagesDir = absolute(pagesDir);
    // The shipped pages find their data folder here, as an absolute path.
    // They pass it to the components, which take Windows paths: they get
    // it in that form, which the drive map must reach.
    const char* dataSetting = std::getenv("ZELSV_DATA");
    const std::string dataDir = absolute(dataSetting && *dataSetting ? dataSetting : "data");
    if (!fs::is_directory(dataDir, ec))
        std::fprintf(stderr, "zelsv serve: the data folder %s does not exist (ZELSV_DATA): nothing is served until it does\n",
                     dataDir.c_str());
    const std::string dataWindows = Utf16ToUtf8(WindowsPathFromLinux(dataDir));
    if (dataWindows.starts_with("\\\\?\\")) {
        std::fprintf(stderr, "zelsv serve: the data folder %s lies outside the drive map (ZELSV_DRIVES)\n",
                     dataDir.c_str());
        return 1;
    }
    setenv("ZELSV_DATA", dataWindows.c_str(), 1);
    // Without TZ the C library looks at /etc/localtime again for every local
    // time (each log line); named once, the zone is read once.
    if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
    // Every connection, spilled body and held file takes a descriptor: the
    // server takes all that its hard limit allows, as servers do.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // What the descriptor limit leaves for connections (the server keeps
    // some for the pages' files) is what is in force; a larger request is
    // lowered, and said so, for the limit is the operator's to raise.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const std::size_t limit = files.rlim_cur;
        const std::size_t reserve = static_cast<std::size_t>(std::max(serverOptions.reservedDescriptors, 0));
        const std::size_t fit = limit > 2 * reserve ? limit - reserve : limit / 2;
        if (static_cast<std::size_t>(serverOptions.maxConnections) > fit) {
            std::fprintf(stderr,
                         "zelsv serve: %d connections do not fit the descriptor limit of %zu: %zu in force "
                         "(raise the limit, e.g. LimitNOFILE= or ulimit -n)\n",
                         serverOptions.maxConnections, limit, fit);
            serverOptions.maxConnections = static_cast<int>(fit);
        }
    }
    if (serverOptions.workers <= 0) serverOptions.workers = 3 * UsableCpuCount();

    // The signals that stop the server are taken by sigwait below; every
    // thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!CheckPageComponents(pagesDir)) return 1;

    PageHostOptions pageOptions;
    pageOptions.pagesDir = pagesDir;
    pageOptions.dataDir = dataDir;
    pageOptions.pageTimeout = std::chrono::seconds(pageTimeoutSeconds);
    PageHost pages(pageOptions);
    // The requests of one session run one at a time, in order.
    serverOptions.orderKey = SessionKey;
    HttpServer server([&pages](HttpExchange& exchange) { pages.Handle(exchange); }, serverOptions);
    pages.EndSessionsOn(server);
    std::string error;
    if (!server.Listen(address, port, error)) {
        std::fprintf(stderr, "zelsv serve: %s\n", error.c_str());
        return 1;
    }
    std::printf("zelsv serve: listening on http://%s/ data %s connections %d workers %d pages %s\n",
                server.Address().c_str(), dataDir.c_str(), serverOptions.maxConnections, serverOptions.workers,
                pagesDir.c_str());
    std::fflush(stdout);
    server.Start();
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    std::printf("zelsv serve: %s: stopping after the running requests\n", strsignal(signalNumber));
    std::fflush(stdout);
    // A page that would run on (a loop) does not hold the stop up.
    pages.EndPagesWithin(std::chrono::seconds(10));
    server.Stop();
    return 0;
}
