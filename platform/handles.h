// The process-wide handle table. A HANDLE is a small number (always within
// 32 bits, never 0 or INVALID_HANDLE_VALUE) naming a reference-counted kernel
// object: a file, an event, a mutex, a find search, a registry key...
// Callers that receive a handle as a 32-bit automation integer can turn it
// back into a HANDLE with HandleFromValue.
#pragma once

#include <memory>

#include "platform/wintypes.h"

// Base of everything a HANDLE can name. Closing the last handle to an object
// destroys it (other owners may hold it through shared_ptr as well).
class KernelObject {
public:
    virtual ~KernelObject();
    // Called each time CloseHandle removes a handle naming this object,
    // before that handle's reference is dropped. Work that belongs to the
    // last close (delete on close, releasing a lock) goes in the destructor.
    virtual void OnHandleClosed() {}
};

// Enters an object and returns its new handle (never 0 or -1); sets
// ERROR_NOT_ENOUGH_MEMORY and returns nullptr when the table is full.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h);

// Removes the handle; the object dies when nothing else holds it.
BOOL CloseHandle(HANDLE h);

// A new handle naming the same object (the framework's DuplicateHandle
// within one process).
HANDLE DuplicateKernelHandle(HANDLE h);

// The handle number as the low 32 bits of an automation integer, and back.
inline DWORD HandleToValue(HANDLE h) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(h));
}
inline HANDLE HandleFromValue(std::int64_t v) {
    DWORD low = static_cast<DWORD>(v);
    if (low == 0xFFFFFFFFu) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(low));
}

// Number of live handles; for tests that check for leaks.
std::size_t HandleCount();

void SetLastError(DWORD code);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
    auto obj = LookupHandle(h);
    if (!obj) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(obj);
    if (!typed) SetLastError(6 /* ERROR_INVALID_HANDLE */);
    return typed;
}
