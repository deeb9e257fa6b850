#include "platform/handles.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/lasterror.h"
#include "platform/winerror.h"

KernelObject::~KernelObject() = default;

namespace {

// The table is split by handle value, so that threads opening, using and
// closing their own handles at the same time seldom wait for one another.
constexpr DWORD kShards = 16;
constexpr std::size_t kMaxHandles = 0x3FFFFF00u;

struct Shard {
    std::mutex mu;
    std::unordered_map<DWORD, std::shared_ptr<KernelObject>> entries;
};

struct Table {
    Shard shards[kShards];
    // Handle values are multiples of 4, as on Windows, starting above the
    // numbers that the standard handles use.
    std::atomic<DWORD> next{0x100};
    std::atomic<std::size_t> count{0};
};

Table& table() {
    static Table* t = new Table;  // never destroyed: handles may close during exit
    return *t;
}

DWORD key(HANDLE h) { return HandleToValue(h); }

Shard& ShardOf(Table& t, DWORD v) { return t.shards[(v >> 2) % kShards]; }

// The next handle value to try, wrapping before the values that mean
// "no handle".
DWORD NextValue(Table& t) {
    DWORD v = t.next.load(std::memory_order_relaxed);
    DWORD after;
    do {
        after = v + 4 >= 0xFFFFFF00u ? 0x100 : v + 4;
    } while (!t.next.compare_exchange_weak(v, after, std::memory_order_relaxed));
    return v;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    if (!object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Table& t = table();
    if (t.count.fetch_add(1, std::memory_order_relaxed) >= kMaxHandles) {
        t.count.fetch_sub(1, std::memory_order_relaxed);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    for (;;) {
        const DWORD v = NextValue(t);
        if (v == 0 || v == 0xFFFFFFFFu) continue;
        Shard& s = ShardOf(t, v);
        std::lock_guard<std::mutex> lock(s.mu);
        // A value still in use from the last round is passed over (try_emplace
        // leaves the object unmoved then).
        if (!s.entries.try_emplace(v, std::move(object)).second) continue;
        return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v));
    }
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
    Table& t = table();
    const DWORD v = key(h);
    Shard& s = ShardOf(t, v);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.entries.find(v);
    if (it == s.entries.end() || h == nullptr || h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

BOOL CloseHandle(HANDLE h) {
    std::shared_ptr<KernelObject> obj;
    {
        Table& t = table();
        const DWORD v = key(h);
        Shard& s = ShardOf(t, v);
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.entries.find(v);
        if (it == s.entries.end() || h == nullptr || h == INVALID_HANDLE_VALUE) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        obj = std::move(it->second);
        s.entries.erase(it);
        t.count.fetch_sub(1, std::memory_order_relaxed);
    }
    // Outside the table's lock: closing may take other locks or close
    // further handles.
    obj->OnHandleClosed();
    return TRUE;
}

HANDLE DuplicateKernelHandle(HANDLE h) {
    auto obj = LookupHandle(h);
    if (!obj) return nullptr;
    return InsertHandle(std::move(obj));
}

std::size_t HandleCount() { return table().count.load(std::memory_order_relaxed); }
