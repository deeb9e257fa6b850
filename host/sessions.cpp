#include "host/sessions.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>

// Kernel randomness fetched a block at a time per thread: each request
// without a session cookie takes a token, and one call then serves many.
// False when the kernel gives none.
bool TakeRandom(unsigned char* out, std::size_t size) {
    // The thread's block of kernel bytes not handed out yet: its last
    // `left` bytes (a byte handed out is wiped).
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

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes 32 random hexadecimal digits at `out`.
void RandomDigits(char* out) {
    unsigned char bytes[16];
    if (!TakeRandom(bytes, sizeof bytes)) {
        // No kernel randomness: the library's source still gives tokens
        // that a client cannot count its way to.
        std::random_device rd;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : bytes) {
        *out++ = kHexDigits[b >> 4];
        *out++ = kHexDigits[b & 15];
    }
}

std::string RandomToken() {
    std::string token(32, '0');
    RandomDigits(token.data());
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

// Sixteen lower-case hexadecimal digits at `out`, as the cookie carries the
// tag (every session is issued one, so no formatter on that path).
void HexDigits(std::uint64_t v, char* out) {
    for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kHexDigits[v & 15];
}

std::string HexOf(std::uint64_t v) {
    std::string out(16, '0');
    HexDigits(v, out.data());
    return out;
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
    // Every request without a cookie comes here: the token is written in
    // place, its random part first.
    Ticket t;
    t.token.resize(kTokenLength);
    RandomDigits(t.token.data());
    const std::string_view random = std::string_view(t.token).substr(0, kTokenRandom);
    HexDigits(TagOf(random), t.token.data() + kTokenRandom);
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
