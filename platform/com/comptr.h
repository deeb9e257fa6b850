// Counted pointer to a COM interface: AddRef when copied in, Release when
// dropped.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "platform/com/unknwn.h"
#include "platform/winerror.h"

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Shares p: takes a reference of its own.
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
        requires std::is_convertible_v<U*, T*>
    ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.Get())) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Takes over a reference the caller already owns (a new object, an out
    // parameter).
    static ComPtr Adopt(T* p) {
        ComPtr r;
        r.p_ = p;
        return r;
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    // Slot for an out parameter; drops what was held first.
    T** Put() {
        Reset();
        return &p_;
    }
    // Hands out a counted copy.
    HRESULT CopyTo(T** out) const {
        if (!out) return E_POINTER;
        if (p_) p_->AddRef();
        *out = p_;
        return S_OK;
    }
    // QueryInterface for U.
    template <class U>
    HRESULT As(ComPtr<U>& out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(U::kIid, reinterpret_cast<void**>(out.Put()));
    }

private:
    T* p_ = nullptr;
};

// A new object whose first reference the pointer owns (see ComObject).
template <class T, class... Args>
ComPtr<T> MakeCom(Args&&... args) {
    return ComPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}
