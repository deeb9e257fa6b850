// URL reading over libcurl. Each call makes its own transfer and keeps
// nothing afterwards: no connection, no cache entry.
//
// HTTP: one GET of the URL's object on its server and port, a fresh load
// (no cached copy is accepted), redirections not followed, anything but
// status 200 refused. The server's certificate is checked as the system
// checks it. FTP: passive mode, binary transfer. Proxies come from the
// usual environment settings (http_proxy, https_proxy, ftp_proxy, no_proxy).
#include "util/file/urlread.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/afxfile.h"
#include "platform/utf16.h"

namespace {

constexpr UINT kMemFileGrowBytes = 1024;
constexpr long kReadBlockBytes = 8192;
// A dead peer ends the transfer instead of holding the caller forever.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kStallSeconds = 60;

bool HasSchemePrefix(LPCWSTR path, const char* prefix) {
    if (!path) return false;
    size_t i = 0;
    for (; prefix[i]; ++i) {
        WCHAR c = path[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c + 32);
        if (c != static_cast<WCHAR>(prefix[i])) return false;
    }
    return path[i] != 0;  // something must follow the prefix
}

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL as curl takes it: UTF-8, with bytes outside printable ASCII
// (spaces, control characters, non-ASCII letters) percent-escaped.
std::string CurlUrl(const std::u16string& url) {
    static const char digits[] = "0123456789ABCDEF";
    std::string utf8 = Utf16ToUtf8(url);
    std::string out;
    for (unsigned char c : utf8) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct HttpUrl {
    bool secure = false;
    std::u16string server;
    std::u16string object;
    unsigned port = 0;
};

// Splits "http[s]://[user[:password]@]server[:port][/object]"; the object
// defaults to "/", the port to the scheme's. False for anything else.
bool ParseHttpUrl(const std::u16string& url, HttpUrl& out) {
    size_t colon = url.find(u':');
    if (colon == std::u16string::npos) return false;
    std::u16string scheme = url.substr(0, colon);
    for (auto& c : scheme)
        if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c + 32);
    if (scheme == u"http") {
        out.secure = false;
        out.port = 80;
    } else if (scheme == u"https") {
        out.secure = true;
        out.port = 443;
    } else {
        return false;
    }
    if (url.compare(colon + 1, 2, u"//") != 0) return false;
    size_t hostStart = colon + 3;
    size_t objectStart = url.find_first_of(u"/?#", hostStart);
    std::u16string authority = url.substr(hostStart, objectStart == std::u16string::npos
                                                         ? std::u16string::npos
                                                         : objectStart - hostStart);
    size_t at = authority.rfind(u'@');
    if (at != std::u16string::npos) authority.erase(0, at + 1);  // credentials are not sent
    std::u16string host = authority;
    size_t portColon = authority.rfind(u':');
    size_t bracket = authority.rfind(u']');
    if (portColon != std::u16string::npos && (bracket == std::u16string::npos || portColon > bracket)) {
        host = authority.substr(0, portColon);
        std::u16string digits = authority.substr(portColon + 1);
        if (!digits.empty()) {
            unsigned port = 0;
            for (WCHAR c : digits) {
                if (c < u'0' || c > u'9') return false;
                port = port * 10 + (c - u'0');
                if (port > 65535) return false;
            }
            if (port == 0) return false;
            out.port = port;
        }
    }
    if (host.empty()) return false;
    for (WCHAR c : host)
        if (c <= u' ' || c == u'\\' || c == u'%') return false;
    out.server = host;
    out.object = objectStart == std::u16string::npos ? u"/" : url.substr(objectStart);
    if (out.object[0] != u'/') out.object.insert(0, 1, u'/');
    return true;
}

struct Transfer {
    CMemFile* file;
    CURL* curl;
    bool checkStatus;
    bool failed = false;
};

size_t AppendBlock(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    if (transfer->checkStatus) {
        long status = 0;
        curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) return 0;  // no use reading what is thrown away
    }
    try {
        transfer->file->Write(data, static_cast<UINT>(bytes));
    } catch (const CException&) {
        transfer->failed = true;
        return 0;
    }
    return bytes;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Fetches `url` into a new memory file; null on any failure. For HTTP the
// status must be 200.
CFile* Fetch(const std::string& url, bool http) {
    InitCurlOnce();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return nullptr;
    auto file = std::make_unique<CMemFile>(kMemFileGrowBytes);
    Transfer transfer{file.get(), curl.get(), http};
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, http ? "http,https" : "ftp");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadBlockBytes);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBlock);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (http) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_slist* list = curl_slist_append(nullptr, "Cache-Control: no-cache");
        if (list) list = curl_slist_append(list, "Pragma: no-cache");
        headers.reset(list);
        if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    } else {
        curl_easy_setopt(h, CURLOPT_FTP_USE_EPSV, 1L);
        curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, 0L);
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK || transfer.failed) return nullptr;
    if (http) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) return nullptr;
    }
    try {
        file->SeekToBegin();
    } catch (const CException&) {
        return nullptr;
    }
    return file.release();
}

}  // namespace

CFile* DownloadHttpToMemory(LPCWSTR path) {
    if (!HasSchemePrefix(path, "http:") && !HasSchemePrefix(path, "https:")) return nullptr;
    HttpUrl url;
    if (!ParseHttpUrl(path, url)) return nullptr;
    std::u16string rebuilt = (url.secure ? u"https://" : u"http://") + url.server + u":" +
                             Utf8ToUtf16(std::to_string(url.port)) + url.object;
    return Fetch(CurlUrl(rebuilt), true);
}

CFile* DownloadFtpToMemory(LPCWSTR path) {
    if (!HasSchemePrefix(path, "ftp:")) return nullptr;
    return Fetch(CurlUrl(path), false);
}
