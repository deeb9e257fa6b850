// The framework's base object class and its run-time class information: a
// class declared with DECLARE_DYNAMIC names itself, its size and its base
// class through GetRuntimeClass, so that IsKindOf can tell what an object is
// from a pointer to any of its bases.
//
//   class CShape : public CObject {
//       DECLARE_DYNAMIC(CShape)
//   };
//   IMPLEMENT_DYNAMIC(CShape, CObject)   // in one source file
//
// Such classes are not creatable by name: their schema is 0xFFFF and they
// have no creation function.
#pragma once

#include "platform/wintypes.h"

class CObject;
class CArchive;  // the framework's archives; this system keeps none

struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;
    CObject* (*m_pfnCreateObject)();
    const CRuntimeClass* m_pBaseClass;  // null for CObject

    // This class, or one it derives from, is `base`.
    BOOL IsDerivedFrom(const CRuntimeClass* base) const;
};

class CObject {
public:
    virtual const CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
    // Writes or reads the object through an archive: nothing for CObject.
    virtual void Serialize(CArchive& archive);

    BOOL IsKindOf(const CRuntimeClass* pClass) const;

    static const CRuntimeClass classCObject;

protected:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

#define DECLARE_DYNAMIC(class_name)                              \
public:                                                          \
    static const CRuntimeClass class##class_name;                \
    const CRuntimeClass* GetRuntimeClass() const override;

#define IMPLEMENT_DYNAMIC(class_name, base_class_name)                                          \
    const CRuntimeClass class_name::class##class_name = {#class_name, sizeof(class_name), 0xFFFF, \
                                                         nullptr, RUNTIME_CLASS(base_class_name)}; \
    const CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); }
