// The page component's own life: construction and destruction, the page
// context of OnStartPage / OnEndPage, sessions, log methods, properties,
// response helpers and the dispatch table of IZelSv20Auto.
#include "server/zelsv20auto.h"

#include "platform/afxfile.h"
#include "platform/com/bstr.h"
#include "server/lockcount.h"
#include "server/log.h"
#include "server/settings.h"

// Carries the page component from its first count to its deletion and publishes its calls to
// late-bound callers. The dispatch table ties each id and name to a member function. OnStartPage
// then takes the response, the session id and the request out of the page's scripting context, and
// the response helpers work through the response stored there. OnEndPage lets the three pointers
// go, after which the helpers return 0 until another page starts. The session id and the files
// held as locks outlive the page.
std::atomic<LONG> InstanceCount{0};

// Each entry's VT list must follow the order and types of the member's parameters: VT_BSTR arrives
// as LPCOLESTR, VT_I4 as LONG. Callers that keep a dispatch id rely on its meaning, so an id in
// use must stay with its method; 16 has no entry. A property puts its getter and setter under one
// id.
std::shared_ptr<const DispatchInterface> CZelSv20Auto::DeclareDispatch() {
    using C = CZelSv20Auto;
    return DispatchBuilder<C>(kInterfaceName, kDispIid)
        .Method(1, u"OnStartPage", VT_HRESULT, {{u"pUnk", VT_UNKNOWN}}, &C::OnStartPage)
        .Method(2, u"OnEndPage", VT_HRESULT, {}, &C::OnEndPage)
        .Method(3, u"SysLogPrint", VT_EMPTY, {{u"lpMsg", VT_BSTR}}, &C::SysLogPrint)
        .Method(4, u"CyriptoDecode", VT_BSTR, {{u"lpData", VT_BSTR}}, &C::CyriptoDecode)
        .Method(5, u"getFilePath", VT_BSTR, {{u"lpFilePath", VT_BSTR}, {u"lpRefPath", VT_BSTR}}, &C::getFilePath)
        .Method(6, u"isInsideFolder", VT_BOOL, {{u"lpFilePath", VT_BSTR}, {u"lpFolderPath", VT_BSTR}},
                &C::isInsideFolder)
        .Method(7, u"PutFileData", VT_I4, {{u"lpPathName", VT_BSTR}, {u"iMode", VT_I4}}, &C::PutFileData)
        .Method(8, u"PutFileInfo", VT_I4, {{u"lpPathName", VT_BSTR}}, &C::PutFileInfo)
        .Method(9, u"SessionStart", VT_EMPTY, {{u"lpSessionID", VT_BSTR}}, &C::SessionStart)
        .Method(10, u"SessionEnd", VT_EMPTY, {}, &C::SessionEnd)
        .Method(11, u"SysLogPrintEx", VT_EMPTY, {{u"lpMsg", VT_BSTR}, {u"nLevel", VT_I4}}, &C::SysLogPrintEx)
        .Method(12, u"SaveFileData", VT_I4,
                {{u"lpDir", VT_BSTR}, {u"lpUser", VT_BSTR}, {u"lpPass", VT_BSTR}, {u"nFlag", VT_I4}},
                &C::SaveFileData)
        .Method(13, u"Cipher", VT_BSTR, {{u"lpStr", VT_BSTR}, {u"lpKey", VT_BSTR}}, &C::Cipher)
        .Method(14, u"Decipher", VT_BSTR, {{u"lpStr", VT_BSTR}, {u"lpKey", VT_BSTR}}, &C::Decipher)
        .Method(15, u"PutText", VT_I4, {{u"lpText", VT_BSTR}, {u"iMode", VT_I4}}, &C::PutText)
        .Property(17, u"RemoteAddress", VT_BSTR, &C::GetRemoteAddress, &C::SetRemoteAddress)
        .Property(18, u"AgentName", VT_BSTR, &C::GetAgentName, &C::SetAgentName)
        .Property(19, u"DebugLevel", VT_I4, &C::GetDebugLevel, &C::SetDebugLevel)
        .Method(20, u"UploadFile", VT_I4,
                {{u"lpDir", VT_BSTR}, {u"lpUser", VT_BSTR}, {u"lpPass", VT_BSTR}, {u"nFlags", VT_I4}},
                &C::UploadFile)
        .Method(21, u"UnlockAllFile", VT_I4, {}, &C::UnlockAllFile)
        .Method(22, u"UnlockFile", VT_I4, {{u"lpPath", VT_BSTR}}, &C::UnlockFile)
        .Method(23, u"LockFile", VT_I4, {{u"lpPath", VT_BSTR}, {u"nFlag", VT_I4}}, &C::LockFile)
        .Method(24, u"IsLocked", VT_I4, {{u"lpPath", VT_BSTR}}, &C::IsLocked)
        .Build();
}

// ---- object life -------------------------------------------------------------

CZelSv20Auto::CZelSv20Auto() {
    // fetch_add returns the count before the addition, so the 1 is added again to include this
    // object: the first one logs 1.
    const LONG count = InstanceCount.fetch_add(1) + 1;
    if (DebugLevel > 1) LogPrint(u"ZelSvAuto(New Session) created (Count %d)", count);
    AfxOleLockApp();
}

CZelSv20Auto::~CZelSv20Auto() {
    CloseLockedFiles();
    // fetch_sub also returns the old count; when the last object goes, the line shows 0.
    const LONG count = InstanceCount.fetch_sub(1) - 1;
    if (DebugLevel > 1) LogPrint(u"ZelSvAuto(Session) deleted (Count %d)", count);
    // The page's objects go before the library may be let go.
    m_pResponse.Reset();
    m_pRequest.Reset();
    m_pScriptingContext.Reset();
    AfxOleUnlockApp();
}

// The object must have been created with new, and nothing may touch a member after the delete,
// which runs the destructor and so closes any file still held.
void CZelSv20Auto::OnFinalRelease() {
    if (DebugLevel > 0) LogPrint(u" FinalRelease");
    delete this;
}

// Entries are deleted in place and the list is emptied only afterwards, so the indexes stay valid
// during the loop. A null entry is skipped.
void CZelSv20Auto::CloseLockedFiles() {
    for (INT_PTR i = 0; i < LockFileList.GetSize(); ++i) {
        CFile* file = LockFileList[i];
        if (!file) continue;
        // MFC's Abort closes the handle without throwing, where Close may throw; the destructor
        // runs this loop and must not let an exception out.
        file->Abort();
        delete file;
    }
    LockFileList.RemoveAll();
}

// ---- page calls --------------------------------------------------------------

HRESULT CZelSv20Auto::OnStartPage(IUnknown* pUnk) {
    // A new page replaces what an earlier one handed over.
    m_pResponse.Reset();
    m_pRequest.Reset();
    m_pScriptingContext.Reset();
    // Tested after the resets, so a null pointer leaves the component with no page instead of the
    // previous one.
    if (!pUnk) return E_POINTER;

    ComPtr<IScriptingContext> context;
    HRESULT hr = pUnk->QueryInterface(IID_IScriptingContext, reinterpret_cast<void**>(context.Put()));
    if (FAILED(hr)) return hr;
    if (!context) return E_NOINTERFACE;
    m_pScriptingContext = context;

    // From here on a failure drops whatever was already taken, so that after a failed start no
    // page object is held.
    hr = context->get_Response(m_pResponse.Put());
    if (FAILED(hr)) {
        m_pResponse.Reset();
        m_pScriptingContext.Reset();
        return hr;
    }

    // Taken only while no id is set: one given by SessionStart or found on an earlier page stays.
    // A page without a session still starts, with the id left empty.
    if (m_strSessionID.IsEmpty()) {
        ComPtr<ISessionObject> session;
        if (SUCCEEDED(context->get_Session(session.Put())) && session) {
            ComBstr id;
            if (SUCCEEDED(session->get_SessionID(id.Out()))) m_strSessionID = CString(id.View());
        }
    }

    hr = context->get_Request(m_pRequest.Put());
    if (FAILED(hr)) {
        m_pRequest.Reset();
        m_pResponse.Reset();
        m_pScriptingContext.Reset();
        return hr;
    }
    return S_OK;
}

HRESULT CZelSv20Auto::OnEndPage() {
    m_pResponse.Reset();
    m_pRequest.Reset();
    m_pScriptingContext.Reset();
    return S_OK;
}

// ---- log and session calls -------------------------------------------------------

void CZelSv20Auto::SysLogPrint(LPCOLESTR lpMsg) {
    // The message is passed as an argument to "%s", so a percent sign in the page's text is
    // printed and not read as a format.
    if (lpMsg && DebugLevel > 0) LogPrint(u"%s", lpMsg);
}

// Here the caller picks the threshold, and equality is enough: nLevel 0 is written at DebugLevel
// 0, where SysLogPrint stays silent.
void CZelSv20Auto::SysLogPrintEx(LPCOLESTR lpMsg, LONG nLevel) {
    if (lpMsg && DebugLevel >= nLevel) LogPrint(u"%s", lpMsg);
}

void CZelSv20Auto::SessionStart(LPCOLESTR lpSessionID) {
    m_strSessionID = lpSessionID;
    if (DebugLevel > 0) LogPrint(u" SessionStart (%s)", m_strSessionID);
}

// Only logs; the id stays set, so a later OnStartPage does not fetch another.
void CZelSv20Auto::SessionEnd() {
    if (DebugLevel > 0) LogPrint(u" SessionEnd (%s)", m_strSessionID);
}

LONG CZelSv20Auto::SaveFileData(LPCOLESTR, LPCOLESTR, LPCOLESTR, LONG) { return 0; }

// ---- properties ----------------------------------------------------------------

std::u16string CZelSv20Auto::GetRemoteAddress() { return m_strRemoteAddress.Str(); }
void CZelSv20Auto::SetRemoteAddress(LPCOLESTR value) { m_strRemoteAddress = value; }
std::u16string CZelSv20Auto::GetAgentName() { return m_strAgentName.Str(); }
void CZelSv20Auto::SetAgentName(LPCOLESTR value) { m_strAgentName = value; }
LONG CZelSv20Auto::GetDebugLevel() { return DebugLevel.load(); }
// DebugLevel is shared, not a field of this object: a value set by one page changes the logging of
// all components in the process.
void CZelSv20Auto::SetDebugLevel(LONG value) { DebugLevel.store(value); }

// ---- response helpers ------------------------------------------------------------

int CZelSv20Auto::SetStatus(LPCWSTR text) {
    if (!m_pResponse) return 0;
    // A null text becomes an empty status line. The ComBstr keeps the string alive for the
    // duration of the call.
    ComBstr status(text ? std::u16string_view(text) : std::u16string_view());
    m_pResponse->put_Status(status.Get());
    return 1;
}

// PutFile calls this after a failed write and before it sets the failure status, to drop what is
// still buffered; chunks flushed earlier have already gone out.
int CZelSv20Auto::ClearResponse() {
    if (!m_pResponse) return 0;
    m_pResponse->Clear();
    return 1;
}

int CZelSv20Auto::FlushResponse() {
    if (!m_pResponse) return 0;
    m_pResponse->Flush();
    return 1;
}
