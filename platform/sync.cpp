#include "platform/sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

using Clock = std::chrono::steady_clock;
using Take = WaitableObject::Take;

// How often a blocked wait looks again at objects held by other processes.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// ---------------------------------------------------------------------------
// Process-wide state of all waits, guarded by one lock.

class MutexObject;

struct WaitState {
    std::mutex mu;
    std::condition_variable cv;
    // Named objects of this process by name. Entries of dead objects are
    // swept now and then rather than removed by the objects themselves, so
    // that no destructor ever needs the lock.
    std::unordered_map<std::u16string, std::weak_ptr<WaitableObject>> names;
    std::size_t sweepAt = 64;
    // Mutexes that some thread owns, for abandoning them when it ends.
    std::vector<std::weak_ptr<MutexObject>> owned;
};

WaitState& state() {
    static WaitState* s = new WaitState;  // never destroyed: threads end during exit
    return *s;
}

void AbandonMutexesOf(WaiterId id);

std::atomic<WaiterId> nextWaiterId{1};

struct ThreadRecord {
    WaiterId id = nextWaiterId.fetch_add(1);
    // A thread that ends still owning mutexes abandons them.
    ~ThreadRecord() { AbandonMutexesOf(id); }
};

thread_local ThreadRecord thisThread;

// A blocked wait, so that PulseEvent can release exactly the threads that
// are blocked at the moment of the pulse.
struct WaitBlock {
    WaiterId waiter;
    const std::vector<std::shared_ptr<WaitableObject>>* objects;
    bool all;
    bool granted = false;
    DWORD result = 0;
};

// ---------------------------------------------------------------------------
// Events.

class EventObject final : public WaitableObject {
public:
    EventObject(bool manual, bool signalled) : manual_(manual), signalled_(signalled) {}

    Take TryTake(WaiterId) override {
        if (!signalled_) return Take::NotReady;
        if (!manual_) signalled_ = false;
        return Take::Taken;
    }
    void UndoTake(WaiterId, Take) override { signalled_ = true; }

    bool manual_;
    bool signalled_;
    std::list<WaitBlock*> blocked;
};

// ---------------------------------------------------------------------------
// Mutexes. A named one holds its lock file open; between processes the
// ownership is an flock on that open file description (the kernel drops it
// when the holder dies), within the process it is the owner thread and
// recursion count. Byte 0 of the file is '1' while an owner holds it, so the
// next owner can tell that the previous one died holding it. While the
// object exists, a shared OFD lock on byte 1 tells other processes that the
// name is in use.

constexpr off_t kHeldByte = 0;
constexpr off_t kPresenceByte = 1;

class MutexObject final : public WaitableObject,
                          public std::enable_shared_from_this<MutexObject> {
public:
    explicit MutexObject(int fd = -1) : fd_(fd) {}
    ~MutexObject() override {
        if (fd_ >= 0) ::close(fd_);  // drops the flock and the presence lock
    }

    Take TryTake(WaiterId waiter) override {
        if (owner_ == waiter) {
            if (count_ == 0x7FFFFFFFu) return Take::NotReady;
            ++count_;
            return Take::Taken;
        }
        if (owner_ != 0) return Take::NotReady;
        bool wasAbandoned = abandoned_;
        if (fd_ >= 0) {
            int rc;
            do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
            while (rc != 0 && errno == EINTR);
            if (rc != 0) return Take::NotReady;
            char held = 0;
            if (::pread(fd_, &held, 1, kHeldByte) == 1 && held == '1') wasAbandoned = true;
            MarkHeld(true);
        }
        owner_ = waiter;
        count_ = 1;
        abandoned_ = false;
        state().owned.push_back(weak_from_this());
        return wasAbandoned ? Take::Abandoned : Take::Taken;
    }

    void UndoTake(WaiterId, Take how) override {
        if (count_ > 1) {
            --count_;
            return;
        }
        Drop(how == Take::Abandoned);
    }

    bool NeedsPolling() const override { return fd_ >= 0; }

    // Gives ownership up entirely; `abandon` leaves the mark for the next
    // owner. Called with the wait lock held.
    void Drop(bool abandon) {
        owner_ = 0;
        count_ = 0;
        abandoned_ = abandon;
        if (fd_ >= 0) {
            MarkHeld(abandon);
            ::flock(fd_, LOCK_UN);
        }
        // Compared by owner block, without taking references: nothing may
        // die under the wait lock.
        std::weak_ptr<MutexObject> self = weak_from_this();
        std::erase_if(state().owned, [&self](const std::weak_ptr<MutexObject>& w) {
            return w.expired() || (!w.owner_before(self) && !self.owner_before(w));
        });
    }

    WaiterId owner_ = 0;
    DWORD count_ = 0;
    bool abandoned_ = false;

private:
    void MarkHeld(bool held) {
        char b = held ? '1' : '0';
        (void)!::pwrite(fd_, &b, 1, kHeldByte);
    }

    int fd_;
};

void AbandonMutexesOf(WaiterId id) {
    WaitState& st = state();
    std::vector<std::shared_ptr<MutexObject>> mine;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        for (auto& w : st.owned)
            if (auto m = w.lock(); m && m->owner_ == id) mine.push_back(std::move(m));
        for (auto& m : mine) m->Drop(true);
        if (!mine.empty()) st.cv.notify_all();
    }
    // `mine` may hold the last references: the objects die outside the lock.
}

// ---------------------------------------------------------------------------
// Names.

// The name without its session prefix, or nullopt with the last error set.
std::optional<std::u16string> ObjectKey(LPCWSTR name) {
    std::u16string_view v = WStrView(name);
    if (v.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")}) {
        if (v.substr(0, prefix.size()) == prefix) {
            v.remove_prefix(prefix.size());
            break;
        }
    }
    if (v.find(u'\\') != std::u16string_view::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    if (v.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    return std::u16string(v);
}

// With the wait lock held.
std::shared_ptr<WaitableObject> FindNamed(const std::u16string& key) {
    auto& names = state().names;
    auto it = names.find(key);
    if (it == names.end()) return nullptr;
    return it->second.lock();
}

// With the wait lock held.
void RegisterName(const std::u16string& key, const std::shared_ptr<WaitableObject>& obj) {
    WaitState& st = state();
    st.names[key] = obj;
    if (st.names.size() >= st.sweepAt) {
        std::erase_if(st.names, [](const auto& e) { return e.second.expired(); });
        st.sweepAt = std::max<std::size_t>(64, 2 * st.names.size());
    }
}

// A file name that stands for the object name and nothing else: ASCII
// letters, digits, '-', '_' and (not first) '.' as they are, every other
// UTF-16 unit as %XXXX. Overlong results end in a hash of the whole name.
std::string LockFileName(const std::u16string& key) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char16_t c = key[i];
        bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                     (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || (c == u'.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
        }
    }
    if (out.size() > 200) {
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (char16_t c : key) {
            h = (h ^ (c & 0xFF)) * 1099511628211ull;
            h = (h ^ (c >> 8)) * 1099511628211ull;
        }
        out.resize(160);
        out += '~';
        for (int shift = 60; shift >= 0; shift -= 4) out += hex[(h >> shift) & 0xF];
    }
    return out;
}

bool MakePrivateFolder(const std::string& path, bool checkOwner) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno(errno, true);
        return false;
    }
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0) {
        SetLastErrorFromErrno(errno, true);
        return false;
    }
    if (!S_ISDIR(sb.st_mode) ||
        (checkOwner && (sb.st_uid != ::getuid() || (sb.st_mode & 077) != 0))) {
        // Someone else's folder (or a link) in a shared place: never trust it.
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// The folder of the mutex lock files, created when missing; empty with the
// last error set when it cannot be had safely.
std::string MutexFolder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    bool shared = false;
    if (xdg && xdg[0] == '/') {
        base = std::string(xdg) + "/zelsv";
    } else {
        base = "/tmp/zelsv-" + std::to_string(::getuid());
        shared = true;
    }
    if (!MakePrivateFolder(base, shared)) return {};
    std::string folder = base + "/mutex";
    if (!MakePrivateFolder(folder, false)) return {};
    return folder;
}

struct LockFile {
    int fd = -1;
    bool inUseElsewhere = false;
};

// True when another open file description holds the presence byte.
bool PresentElsewhere(int fd) {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kPresenceByte;
    probe.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A name that no process has open names no mutex: an owner mark left in its
// lock file belongs to a mutex that died with its last holder, and the new
// mutex must not report that abandonment. The mark is cleared only under the
// ownership lock and while still no other process has the name open, so a
// live owner's mark is never touched.
void ForgetDeadMutex(int fd) {
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return;
    if (!PresentElsewhere(fd)) {
        const char b = '0';
        (void)!::pwrite(fd, &b, 1, kHeldByte);
    }
    ::flock(fd, LOCK_UN);
}

// Opens (or, with `create`, creates) the lock file of a mutex name and marks
// it in use by this process. fd -1 with the last error set on failure.
LockFile OpenLockFile(const std::u16string& key, bool create) {
    LockFile lf;
    std::string folder = MutexFolder();
    if (folder.empty()) return lf;
    std::string path = folder + "/" + LockFileName(key);
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    int fd;
    do fd = ::open(path.c_str(), flags, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return lf;
    }
    lf.inUseElsewhere = PresentElsewhere(fd);
    struct flock presence = {};
    presence.l_type = F_RDLCK;
    presence.l_whence = SEEK_SET;
    presence.l_start = kPresenceByte;
    presence.l_len = 1;
    int rc;
    do rc = ::fcntl(fd, F_OFD_SETLKW, &presence);
    while (rc != 0 && errno == EINTR);
    if (create && !lf.inUseElsewhere) ForgetDeadMutex(fd);
    lf.fd = fd;
    return lf;
}

// ---------------------------------------------------------------------------
// Waiting.

// With the wait lock held: satisfies the wait now if it can. `skip` is an
// index that counts as satisfied already (the pulsed event).
std::optional<DWORD> TrySatisfy(const std::vector<std::shared_ptr<WaitableObject>>& objs,
                                bool all, WaiterId waiter, std::size_t skip = SIZE_MAX) {
    if (!all) {
        for (std::size_t i = 0; i < objs.size(); ++i) {
            Take t = objs[i]->TryTake(waiter);
            if (t == Take::Taken) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            if (t == Take::Abandoned) return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
        }
        return std::nullopt;
    }
    std::vector<Take> taken(objs.size(), Take::NotReady);
    for (std::size_t i = 0; i < objs.size(); ++i) {
        if (i == skip) continue;
        taken[i] = objs[i]->TryTake(waiter);
        if (taken[i] == Take::NotReady) {
            // All or nothing: put back what this attempt took.
            for (std::size_t j = i; j-- > 0;)
                if (j != skip) objs[j]->UndoTake(waiter, taken[j]);
            return std::nullopt;
        }
    }
    for (std::size_t i = 0; i < objs.size(); ++i)
        if (taken[i] == Take::Abandoned) return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
    return WAIT_OBJECT_0;
}

DWORD WaitOn(std::vector<std::shared_ptr<WaitableObject>> objs, bool all, DWORD ms) {
    WaitState& st = state();
    const WaiterId me = CurrentWaiterId();
    const bool poll = std::any_of(objs.begin(), objs.end(),
                                  [](const auto& o) { return o->NeedsPolling(); });
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
    WaitBlock block{me, &objs, all};
    std::vector<EventObject*> events;
    bool registered = false;
    DWORD result;
    {
        std::unique_lock<std::mutex> lock(st.mu);
        for (;;) {
            if (block.granted) {
                result = block.result;
                break;
            }
            if (auto r = TrySatisfy(objs, all, me)) {
                result = *r;
                break;
            }
            auto now = Clock::now();
            if (ms == 0 || (ms != INFINITE && now >= deadline)) {
                result = WAIT_TIMEOUT;
                break;
            }
            if (!registered) {
                for (auto& o : objs)
                    if (auto* e = dynamic_cast<EventObject*>(o.get())) {
                        e->blocked.push_back(&block);
                        events.push_back(e);
                    }
                registered = true;
            }
            if (poll) {
                auto next = now + kPollInterval;
                if (ms != INFINITE) next = std::min(next, deadline);
                st.cv.wait_until(lock, next);
            } else if (ms == INFINITE) {
                st.cv.wait(lock);
            } else {
                st.cv.wait_until(lock, deadline);
            }
        }
        for (EventObject* e : events) e->blocked.remove(&block);
    }
    // `objs` may hold the last references: they are dropped outside the lock.
    return result;
}

std::shared_ptr<WaitableObject> LookupWaitable(HANDLE h) {
    return LookupHandleAs<WaitableObject>(h);
}

// Enters a new handle for `obj` and sets the last error a create reports.
HANDLE HandleFor(std::shared_ptr<WaitableObject> obj, bool existed) {
    HANDLE h = InsertHandle(std::move(obj));
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

}  // namespace

WaiterId CurrentWaiterId() { return thisThread.id; }

void UpdateWaitable(const std::function<void()>& change) {
    WaitState& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    if (change) change();
    st.cv.notify_all();
}

// ---------------------------------------------------------------------------
// Events.

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (WStrView(name).empty())
        return HandleFor(std::make_shared<EventObject>(manualReset != 0, initialState != 0), false);
    auto key = ObjectKey(name);
    if (!key) return nullptr;
    WaitState& st = state();
    std::shared_ptr<WaitableObject> obj;
    bool existed = false;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        obj = FindNamed(*key);
        if (obj) {
            existed = true;
        } else {
            obj = std::make_shared<EventObject>(manualReset != 0, initialState != 0);
            RegisterName(*key, obj);
        }
    }
    if (existed && !std::dynamic_pointer_cast<EventObject>(obj)) {
        SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to another kind of object
        return nullptr;
    }
    return HandleFor(std::move(obj), existed);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto key = ObjectKey(name);
    if (!key) return nullptr;
    std::shared_ptr<WaitableObject> obj;
    {
        std::lock_guard<std::mutex> lock(state().mu);
        obj = FindNamed(*key);
    }
    if (!obj) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!std::dynamic_pointer_cast<EventObject>(obj)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return InsertHandle(std::move(obj));
}

namespace {

BOOL ChangeEvent(HANDLE h, bool set, bool pulse) {
    auto ev = LookupHandleAs<EventObject>(h);
    if (!ev) return FALSE;
    WaitState& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    if (pulse) {
        for (WaitBlock* b : ev->blocked) {
            if (b->granted) continue;
            const auto& objs = *b->objects;
            std::size_t idx = 0;
            while (objs[idx].get() != ev.get()) ++idx;
            if (!b->all) {
                b->result = WAIT_OBJECT_0 + static_cast<DWORD>(idx);
            } else if (auto r = TrySatisfy(objs, true, b->waiter, idx)) {
                b->result = *r;
            } else {
                continue;
            }
            b->granted = true;
            if (!ev->manual_) break;
        }
    }
    ev->signalled_ = set;
    if (set || pulse) st.cv.notify_all();
    return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE event) { return ChangeEvent(event, true, false); }
BOOL ResetEvent(HANDLE event) { return ChangeEvent(event, false, false); }
BOOL PulseEvent(HANDLE event) { return ChangeEvent(event, false, true); }

// ---------------------------------------------------------------------------
// Mutexes.

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    WaitState& st = state();
    if (WStrView(name).empty()) {
        auto m = std::make_shared<MutexObject>();
        if (initialOwner) {
            std::lock_guard<std::mutex> lock(st.mu);
            m->TryTake(CurrentWaiterId());
        }
        return HandleFor(std::move(m), false);
    }
    auto key = ObjectKey(name);
    if (!key) return nullptr;

    std::shared_ptr<WaitableObject> obj;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        obj = FindNamed(*key);
    }
    // The lock file is opened outside the wait lock; another thread may
    // register the name meanwhile, and then its object wins.
    std::shared_ptr<MutexObject> fresh;
    bool existed = obj != nullptr;
    if (!obj) {
        LockFile lf = OpenLockFile(*key, true);
        if (lf.fd < 0) return nullptr;
        fresh = std::make_shared<MutexObject>(lf.fd);
        std::lock_guard<std::mutex> lock(st.mu);
        obj = FindNamed(*key);
        if (obj) {
            existed = true;
        } else {
            obj = fresh;
            RegisterName(*key, obj);
            existed = lf.inUseElsewhere;
            // Initial ownership only for the creator, and only if no other
            // process holds it (a process may hold a name it opened earlier).
            if (initialOwner && !existed && fresh->TryTake(CurrentWaiterId()) == Take::NotReady)
                existed = true;
        }
    }
    if (!std::dynamic_pointer_cast<MutexObject>(obj)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HANDLE h = HandleFor(std::move(obj), existed);
    return h;  // `fresh`, if it lost the race, closes its file here
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto key = ObjectKey(name);
    if (!key) return nullptr;
    WaitState& st = state();
    std::shared_ptr<WaitableObject> obj;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        obj = FindNamed(*key);
    }
    std::shared_ptr<MutexObject> fresh;
    if (!obj) {
        LockFile lf = OpenLockFile(*key, false);
        if (lf.fd < 0) {
            if (GetLastError() == ERROR_PATH_NOT_FOUND) SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        fresh = std::make_shared<MutexObject>(lf.fd);
        std::lock_guard<std::mutex> lock(st.mu);
        obj = FindNamed(*key);
        if (!obj && lf.inUseElsewhere) {
            obj = fresh;
            RegisterName(*key, obj);
        }
    }
    if (!obj) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // a leftover lock file that nobody uses
        return nullptr;
    }
    if (!std::dynamic_pointer_cast<MutexObject>(obj)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return InsertHandle(std::move(obj));
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto m = LookupHandleAs<MutexObject>(mutex);
    if (!m) return FALSE;
    WaitState& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    if (m->owner_ != CurrentWaiterId()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--m->count_ == 0) {
        m->Drop(false);
        st.cv.notify_all();
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// Waits.

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto obj = LookupWaitable(handle);
    if (!obj) return WAIT_FAILED;
    return WaitOn({std::move(obj)}, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<WaitableObject>> objs;
    objs.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto obj = LookupWaitable(handles[i]);
        if (!obj) return WAIT_FAILED;
        if (waitAll && std::find(objs.begin(), objs.end(), obj) != objs.end()) {
            // Waiting for one object twice in the same all-wait is meaningless.
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        objs.push_back(std::move(obj));
    }
    return WaitOn(std::move(objs), waitAll != 0, milliseconds);
}

// ---------------------------------------------------------------------------
// Critical sections: a plain pthread mutex plus owner and depth, kept in the
// caller's storage. The owner is checked here rather than left to the
// mutex, so that entering again and leaving by a stranger are well defined.

namespace {

struct CriticalSectionImpl {
    pthread_mutex_t lock;
    std::atomic<WaiterId> owner;  // only the owner ever stores its own id
    DWORD depth;
};

static_assert(sizeof(CriticalSectionImpl) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(CriticalSectionImpl) <= alignof(CRITICAL_SECTION));

CriticalSectionImpl* Impl(LPCRITICAL_SECTION cs) {
    return std::launder(reinterpret_cast<CriticalSectionImpl*>(cs->opaque));
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    InitializeCriticalSectionAndSpinCount(cs, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
    auto* impl = new (cs->opaque) CriticalSectionImpl;
    impl->owner = 0;
    impl->depth = 0;
    int rc = pthread_mutex_init(&impl->lock, nullptr);
    if (rc != 0) {
        SetLastErrorFromErrno(rc);
        return FALSE;
    }
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    CriticalSectionImpl* impl = Impl(cs);
    const WaiterId me = CurrentWaiterId();
    if (impl->owner.load(std::memory_order_relaxed) != me) {
        pthread_mutex_lock(&impl->lock);
        impl->owner.store(me, std::memory_order_relaxed);
    }
    ++impl->depth;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    CriticalSectionImpl* impl = Impl(cs);
    const WaiterId me = CurrentWaiterId();
    if (impl->owner.load(std::memory_order_relaxed) != me) {
        if (pthread_mutex_trylock(&impl->lock) != 0) return FALSE;
        impl->owner.store(me, std::memory_order_relaxed);
    }
    ++impl->depth;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    CriticalSectionImpl* impl = Impl(cs);
    if (impl->owner.load(std::memory_order_relaxed) != CurrentWaiterId()) return;
    if (--impl->depth == 0) {
        impl->owner.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&impl->lock);
    }
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    CriticalSectionImpl* impl = Impl(cs);
    pthread_mutex_destroy(&impl->lock);
    impl->~CriticalSectionImpl();
}
