// Classes that the platform itself provides inside every process (the
// scripting engine's regular-expression object, the shell's link object).
// Activation finds them by ProgID and class identifier before it looks at
// the registry, so they need no registration and no server library.
#pragma once

#include <string_view>

#include "platform/com/guid.h"
#include "platform/com/unknwn.h"
#include "platform/wintypes.h"

// Makes a new object and answers riid on it.
using PFN_BUILTINCREATE = HRESULT (*)(REFIID riid, void** ppv);

struct BuiltinClass {
    CLSID clsid;
    const char16_t* progId;
    PFN_BUILTINCREATE create;
};

// The built-in class of that ProgID (ASCII case ignored), or null.
const BuiltinClass* FindBuiltinClass(std::u16string_view progId);
// The built-in class of that identifier, or null.
const BuiltinClass* FindBuiltinClass(REFCLSID clsid);

// A class factory of the built-in class, asked for riid.
// CLASS_E_CLASSNOTAVAILABLE when the class is not built in.
HRESULT GetBuiltinClassObject(REFCLSID clsid, REFIID riid, void** ppv);
