// Small COM objects that the COM tests share.
#pragma once

#include "platform/com/comobject.h"

// An object that counts how many of its kind are alive, so tests can see
// references being taken and given back.
class Probe : public ComObject<IUnknown> {
public:
    Probe() { ++alive; }
    ~Probe() override { --alive; }
    // The current reference count.
    ULONG Refs() {
        AddRef();
        return Release();
    }
    static inline int alive = 0;
};
