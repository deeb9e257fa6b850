#include "platform/handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/lasterror.h"
#include "platform/winerror.h"

KernelObject::~KernelObject() = default;

namespace {

struct Table {
    std::mutex mu;
    std::unordered_map<DWORD, std::shared_ptr<KernelObject>> entries;
    // Handle values are multiples of 4, as on Windows, starting above the
    // numbers that the standard handles use.
    DWORD next = 0x100;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: handles may close during exit
    return *t;
}

DWORD key(HANDLE h) { return HandleToValue(h); }

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    if (!object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.entries.size() >= 0x3FFFFF00u) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    for (;;) {
        DWORD v = t.next;
        t.next += 4;
        if (t.next >= 0xFFFFFF00u) t.next = 0x100;
        if (v == 0 || v == 0xFFFFFFFFu || t.entries.count(v)) continue;
        t.entries.emplace(v, std::move(object));
        return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v));
    }
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.entries.find(key(h));
    if (it == t.entries.end() || h == nullptr || h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

BOOL CloseHandle(HANDLE h) {
    std::shared_ptr<KernelObject> obj;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        auto it = t.entries.find(key(h));
        if (it == t.entries.end() || h == nullptr || h == INVALID_HANDLE_VALUE) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        obj = std::move(it->second);
        t.entries.erase(it);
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

std::size_t HandleCount() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    return t.entries.size();
}
