// Type information of a dispatch interface, answered from the same
// declaration that drives its Invoke (dispatch.h): what each member is
// (method, readable / writable property), its parameter names and types, its
// result type, and DISPIDs by name. A late-bound caller asks it whether a
// name is a property or a method:
//
//   ComPtr<ITypeInfo> ti;  obj->GetTypeInfo(0, 0, ti.Put());
//   MEMBERID id;           ti->GetIDsOfNames(&name, 1, &id);
//   MEMBERDESC d;          ti->GetMemberDescOfId(id, &d);
//   bool property = !(d.invkind & INVOKE_FUNC);
#pragma once

#include "platform/com/dispatch.h"

// MEMBERDESC::invkind of a declared member.
int InvokeKindOf(DispKind kind);

// Also declared in dispatch.h, which hands it out from IDispatch::GetTypeInfo.
HRESULT CreateDispatchTypeInfo(const std::shared_ptr<const DispatchInterface>& decl, ITypeInfo** ppTInfo);
