// The web server's page objects as a page component reaches them: the
// scripting context handed to OnStartPage(IUnknown*), and through it the
// page's request, response and session.
//
// They are dispatch interfaces, but the component calls them early-bound
// through these vtables, so the order of the methods below is binding for
// every implementation (the in-memory page of the tests and the HTTP host).
//
// The IIDs are the web server's own, as its type library publishes them.
// Callers outside this system rely only on IScriptingContext's: it is the one
// a component asks the object passed to OnStartPage for.
#pragma once

#include "platform/com/safearray.h"
#include "platform/com/unknwn.h"
#include "platform/com/variant.h"

// The request of the page: its body.
struct IRequest : IDispatch {
    static constexpr IID kIid = *ParseGuid(u"{D97A6DA0-A861-11CF-93AE-00A0C90C2BD8}");
    using Base = IDispatch;
    // Length of the request body in bytes.
    virtual HRESULT STDMETHODCALLTYPE get_TotalBytes(LONG* pcbTotal) = 0;
    // Reads the next bytes of the body. *pvarCountToRead: in, the count asked
    // (anything that converts to a 32-bit integer); out, VT_I4, the count
    // read, which is smaller than asked at the end of the body or when less
    // is available. *pvarReturn (out, need not be initialised): a
    // VT_ARRAY | VT_UI1 one-dimensional array of that many bytes.
    virtual HRESULT STDMETHODCALLTYPE BinaryRead(VARIANT* pvarCountToRead, VARIANT* pvarReturn) = 0;

protected:
    ~IRequest() = default;
};

// The response of the page: status line, headers and body.
struct IResponse : IDispatch {
    static constexpr IID kIid = *ParseGuid(u"{D97A6DA0-A864-11CF-83BE-00A0C90C2BD8}");
    using Base = IDispatch;
    virtual HRESULT STDMETHODCALLTYPE get_Buffer(VARIANT_BOOL* pfIsBuffering) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Buffer(VARIANT_BOOL fIsBuffering) = 0;
    // Status line text: three digits, a blank and the reason ("200 OK").
    virtual HRESULT STDMETHODCALLTYPE get_Status(BSTR* pbstrStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Status(BSTR bstrStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddHeader(BSTR bstrHeaderName, BSTR bstrHeaderValue) = 0;
    // varInput: VT_ARRAY | VT_UI1, one dimension. The caller keeps it.
    virtual HRESULT STDMETHODCALLTYPE BinaryWrite(VARIANT varInput) = 0;
    // varText: text, or a value that converts to text; sent as UTF-8.
    virtual HRESULT STDMETHODCALLTYPE Write(VARIANT varText) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
    virtual HRESULT STDMETHODCALLTYPE Flush() = 0;
    virtual HRESULT STDMETHODCALLTYPE End() = 0;

protected:
    ~IResponse() = default;
};

// The web server's own way to send bytes of an open file without passing
// them through the page (as a server extension's TransmitFile does): the
// server sends them from the file's descriptor and may go on after the page
// has ended, so that a large answer costs the page no copy and a slow
// client holds no page. Asked for on the response object through
// QueryInterface; a response without it takes the bytes by BinaryWrite.
struct IResponseTransmit : IUnknown {
    static constexpr IID kIid = *ParseGuid(u"{6B0E6F52-3A1D-4C8E-9D27-5F7A1B2C3D41}");
    using Base = IUnknown;
    // Sends `length` bytes of `file` from `offset` as the next body bytes
    // (the file stays the caller's; its position is not used or moved).
    // S_OK: they are the response's (sent or on their way); S_FALSE: not
    // taken (buffering is on, the file is shorter, or the server prefers
    // the bytes themselves), nothing sent, so write them; a failure: as
    // BinaryWrite's (the client went away).
    virtual HRESULT STDMETHODCALLTYPE TransmitFile(HANDLE file, ULONGLONG offset, ULONGLONG length) = 0;

protected:
    ~IResponseTransmit() = default;
};

// The session the page belongs to.
struct ISessionObject : IDispatch {
    static constexpr IID kIid = *ParseGuid(u"{D97A6DA0-A865-11CF-83AF-00A0C90C2BD8}");
    using Base = IDispatch;
    virtual HRESULT STDMETHODCALLTYPE get_SessionID(BSTR* pbstrRet) = 0;

protected:
    ~ISessionObject() = default;
};

// What the web server passes to OnStartPage (asked for through
// QueryInterface). Each getter hands out a counted reference.
struct IScriptingContext : IDispatch {
    static constexpr IID kIid = *ParseGuid(u"{D97A6DA0-A868-11CF-83AE-00B0C90C2BD8}");
    using Base = IDispatch;
    virtual HRESULT STDMETHODCALLTYPE get_Request(IRequest** ppRequest) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Response(IResponse** ppResponse) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Session(ISessionObject** ppSession) = 0;

protected:
    ~IScriptingContext() = default;
};

constexpr IID IID_IRequest = IRequest::kIid;
constexpr IID IID_IResponse = IResponse::kIid;
constexpr IID IID_IResponseTransmit = IResponseTransmit::kIid;
constexpr IID IID_ISessionObject = ISessionObject::kIid;
constexpr IID IID_IScriptingContext = IScriptingContext::kIid;
