/*
 * Decides when a page's status, headers and body reach the sink. Setters check their input and
 * then the state, and store values until the head goes out; body output of every kind but files
 * meets in WriteBytes, which either collects it or sends it on. SendPending is the one place that
 * sends the head, and the direct paths run it first, so the head and older bytes precede new ones.
 * The flags headSent_ and ended_ go from false to true once and are never reset.
 */
#include "platform/web/pageresponse.h"

#include <string>
#include <utility>

#include <sys/stat.h>

#include "platform/com/safearray.h"
#include "platform/file.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Printable for a status line or header value: no C0 control, no DEL.
bool IsPrintable(char16_t c) { return c >= 0x20 && c != 0x7F; }

// Letters, digits and the listed punctuation pass; a blank, a colon or a character outside ASCII
// does not.
bool IsTokenChar(char16_t c) {
    if (c >= u'a' && c <= u'z') return true;
    if (c >= u'A' && c <= u'Z') return true;
    if (IsDigit(c)) return true;
    return std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}

}  // namespace

bool IsValidStatusText(std::u16string_view text) {
    // Guards the indexing of text[0] to text[3] below. "200 " passes with an empty reason, "200"
    // is too short, and "099 x" fails on its leading 0.
    if (text.size() < 4) return false;
    if (text[0] == u'0' || !IsDigit(text[0]) || !IsDigit(text[1]) || !IsDigit(text[2])) return false;
    if (text[3] != u' ') return false;
    for (char16_t c : text.substr(4))
        if (!IsPrintable(c)) return false;
    return true;
}

bool IsValidHeaderName(std::u16string_view name) {
    if (name.empty()) return false;
    for (char16_t c : name)
        if (!IsTokenChar(c)) return false;
    return true;
}

// An empty value is valid, unlike an empty name.
bool IsValidHeaderValue(std::u16string_view value) {
    for (char16_t c : value)
        if (!IsPrintable(c) && c != u'\t') return false;
    return true;
}

HRESULT PageResponseCore::SetBuffer(bool on) {
    // Tested before the comparison, so after End even the value already set gives E_FAIL.
    if (ended_) return E_FAIL;
    if (on == buffer_) return S_OK;
    if (headSent_) return E_FAIL;
    // Switching off sends nothing by itself: bytes already collected wait for the next write,
    // Flush or End, and go out ahead of newer ones.
    buffer_ = on;
    return S_OK;
}

HRESULT PageResponseCore::SetStatus(std::u16string_view text) {
    // The text is judged before the state, so a malformed status gives E_INVALIDARG even after
    // End.
    if (!IsValidStatusText(text)) return E_INVALIDARG;
    if (ended_ || headSent_) return E_FAIL;
    status_.assign(text);
    return S_OK;
}

HRESULT PageResponseCore::AddHeader(std::u16string_view name, std::u16string_view value) {
    if (!IsValidHeaderName(name) || !IsValidHeaderValue(value)) return E_INVALIDARG;
    if (ended_ || headSent_) return E_FAIL;
    headers_.push_back(PageHeader{std::u16string(name), std::u16string(value)});
    return S_OK;
}

HRESULT PageResponseCore::SendPending() {
    if (!headSent_) {
        // Set before the send, so a head the sink refused is not offered a second time; the
        // collected body is dropped with it.
        headSent_ = true;
        HRESULT hr = sink_.SendHead(status_, headers_);
        if (FAILED(hr)) {
            pending_.clear();
            return hr;
        }
    }
    if (pending_.empty()) return S_OK;
    // Empties pending_ before sending, so bytes from a failed send are not repeated by the next
    // call.
    std::vector<BYTE> out = std::exchange(pending_, {});
    return sink_.SendBody(out.data(), out.size());
}

HRESULT PageResponseCore::WriteBytes(const BYTE* data, std::size_t size) {
    if (ended_) return E_FAIL;
    if (size && !data) return E_POINTER;
    if (buffer_) {
        pending_.insert(pending_.end(), data, data + size);
        return S_OK;
    }
    // With buffering off, even a write of 0 bytes sends the head.
    HRESULT hr = SendPending();
    if (FAILED(hr) || size == 0) return hr;
    return sink_.SendBody(data, size);
}

HRESULT PageResponseSink::SendFile(int, std::uint64_t, std::uint64_t) { return S_FALSE; }

std::uint64_t PageResponseSink::FileSendMinimum() const { return 0; }

// S_FALSE passes SUCCEEDED, so a caller must compare for it explicitly and then write the bytes
// itself.
HRESULT PageResponseCore::TransmitFile(HANDLE file, ULONGLONG offset, ULONGLONG length) {
    if (ended_) return E_FAIL;
    if (buffer_ || length == 0 || length < sink_.FileSendMinimum()) return S_FALSE;
    // The offset is compared first so that size minus offset cannot wrap. For a file of 100 bytes
    // and offset 40, a length of 60 is accepted and 61 gives S_FALSE.
    const int fd = LendFileDescriptor(file);
    struct stat st {};
    // The bytes must all be there: a short file is the caller's to notice
    // as it reads, before anything of it went out.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<ULONGLONG>(st.st_size) < offset ||
        static_cast<ULONGLONG>(st.st_size) - offset < length)
        return S_FALSE;
    // From here on the head and any collected bytes are out, even if the sink then answers S_FALSE
    // for the file.
    HRESULT hr = SendPending();
    if (FAILED(hr)) return hr;
    return sink_.SendFile(fd, offset, length);
}

HRESULT PageResponseCore::BinaryWrite(const VARIANT& data) {
    constexpr VARTYPE kBytes = VT_ARRAY | VT_UI1;
    SAFEARRAY* sa = nullptr;
    if (data.vt == kBytes) sa = data.parray;
    else if (data.vt == (VT_BYREF | kBytes) && data.pparray) sa = *data.pparray;
    else return DISP_E_TYPEMISMATCH;
    if (!sa || SafeArrayGetDim(sa) != 1) return E_INVALIDARG;

    void* bytes = nullptr;
    // The array stays locked while its bytes are used, and is released whether or not the write
    // succeeds. Elements are single bytes, so the element count is the size.
    HRESULT hr = SafeArrayAccessData(sa, &bytes);
    if (FAILED(hr)) return hr;
    hr = WriteBytes(static_cast<const BYTE*>(bytes), sa->rgsabound[0].cElements);
    SafeArrayUnaccessData(sa);
    return hr;
}

HRESULT PageResponseCore::Write(const VARIANT& text) {
    // Declared outside the branch because `v` may point to it until the text has been encoded.
    ComVariant converted;
    const VARIANT* v = &text;
    if (text.vt != VT_BSTR) {
        HRESULT hr = VariantChangeType(&converted, &text, 0, VT_BSTR);
        if (FAILED(hr)) return hr;
        v = &converted;
    }
    std::string utf8 = Utf16ToUtf8(BstrView(v->bstrVal));
    return WriteBytes(reinterpret_cast<const BYTE*>(utf8.data()), utf8.size());
}

HRESULT PageResponseCore::Clear() {
    if (ended_ || !buffer_) return E_FAIL;
    pending_.clear();
    return S_OK;
}

HRESULT PageResponseCore::Flush() {
    if (ended_) return E_FAIL;
    return SendPending();
}

HRESULT PageResponseCore::End() {
    if (ended_) return S_OK;
    // Set before sending, so the response counts as ended even when the sink fails, and a repeated
    // End returns S_OK. A page that wrote no body still gets its head sent here.
    ended_ = true;
    return SendPending();
}
