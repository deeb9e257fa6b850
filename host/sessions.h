// The sessions of the page host: signed random tokens, the values a session
// keeps, and their lapse.
//
// A signed random token in the cookie ZELSVSESSION names the session; its
// SessionID follows from the token but never shows it, so a log line of the
// identifier gives nothing away. A page that asks for the session and keeps
// nothing in it costs only the cookie. The store owns the values a session
// keeps until the session ends; a caller may rely on the end handler being
// the only way values leave the store otherwise (abandon and TakeAll hand
// them to the caller).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/wintypes.h"

inline constexpr const char* kSessionCookie = "ZELSVSESSION";

// What a page keeps in its session: a text, a number, a boolean or an
// object (monostate: nothing).
using SessionValue = std::variant<std::monostate, bool, long long, double, std::string, ComPtr<IDispatch>>;

// The sessions of the page host. A session's token (the cookie's value) is
// signed by the store, so that its SessionID follows from it: a session
// that holds no value is nothing but its cookie, and the store keeps only
// sessions that hold values. A kept session lapses after its time-out
// without a request (counted from the end of its last page; never while a
// page of it runs); then, or when it is abandoned or the store is full, its
// values go to the end handler, whose thread releases them.
class SessionStore {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kDefaultTimeout{20};
    // Beyond this many kept sessions the least recently used idle one ends.
    static constexpr std::size_t kDefaultMaxSessions = 100000;

    struct Ended {
        std::string token;
        std::string id;
        std::vector<SessionValue> values;
    };
    using EndHandler = std::function<void(Ended)>;

    explicit SessionStore(Clock::duration timeout = kDefaultTimeout, std::size_t maxSessions = kDefaultMaxSessions);
    // Stops the sweeper; values still kept are released on this thread.
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    Clock::duration Timeout() const { return timeout_; }

    // Sessions that end (lapsed, or dropped from a full store) go to onEnd;
    // a thread of the store ends lapsed sessions when their time comes.
    void StartSweeper(EndHandler onEnd);
    void StopSweeper();

    struct Ticket {
        std::string token;  // the cookie's value
        std::string id;     // SessionID
    };
    // A new session's token; nothing is kept.
    Ticket Issue();
    // The SessionID of a token this store issued; nullopt for any other.
    std::optional<std::string> IdOf(std::string_view token) const;

    // A page of the session starts: a kept session is in use until Leave
    // (true). One that lapsed before the sweeper came is handed back in
    // `lapsed` to be ended by the caller.
    bool Enter(const std::string& token, Clock::time_point now, std::optional<Ended>& lapsed);
    // The page ends; the time-out starts anew at now.
    void Leave(const std::string& token, Clock::time_point now);
    // The value of name (names compare without case); monostate when none.
    SessionValue Get(const std::string& token, std::string_view name);
    // Keeps the value (monostate removes it). The first value keeps the
    // session, in use by the calling page: returns true when it made it so
    // (the page then calls Leave).
    bool Set(const Ticket& session, std::string_view name, SessionValue value, Clock::time_point now);
    // Abandon: the session leaves the store now; its values for the caller.
    // Its token is retired: IdOf takes it no more, so the next request with
    // it gets a new session. The store remembers the last maxSessions
    // retired tokens (8 bytes each and their place in the set).
    std::optional<Ended> Take(const std::string& token);
    // Kept sessions lapsed at now and not in use, taken out.
    std::vector<Ended> TakeLapsed(Clock::time_point now);
    std::vector<Ended> TakeAll();

    std::size_t Size();

private:
    struct Entry {
        std::string token;
        std::string id;
        Clock::time_point lastUse;
        int inUse = 0;
        std::vector<std::pair<std::string, SessionValue>> values;  // names in lower case
    };
    using Iterator = std::list<Entry>::iterator;
    Ended TakeEntry(Iterator entry);
    void Sweep();
    void Hand(std::vector<Ended> ended);
    std::uint64_t TagOf(std::string_view random) const;
    std::string IdOfRandom(std::string_view random) const;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    Clock::duration timeout_;
    std::size_t maxSessions_;
    std::list<Entry> byUse_;  // the most recently used first
    std::unordered_map<std::string, Iterator> sessions_;  // by token
    // The tags of retired tokens, the oldest first in retiredOrder_.
    std::unordered_set<std::uint64_t> retired_;
    std::deque<std::uint64_t> retiredOrder_;
    std::uint64_t keys_[4];   // signing the tokens, deriving the identifiers
    EndHandler onEnd_;
    std::thread sweeper_;
    bool stopping_ = false;
};

// Kernel random bytes, fetched a block at a time per thread (the session
// tokens, the pages' random seeds); false when the kernel gives none.
bool TakeRandom(unsigned char* out, std::size_t size);
