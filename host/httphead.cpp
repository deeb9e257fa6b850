// Beast's parser, run in this file, returns an empty boost::optional in a
// way GCC's sanitizer builds take for an uninitialised read
// (-Wmaybe-uninitialized, in Beast's own headers): silenced for its headers
// alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "host/httphead.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "host/httptext.h"

namespace http = boost::beast::http;

namespace {

using httptext::ListHas;
using httptext::SameText;
using httptext::Trim;

// The codings of every Transfer-Encoding field, in order, are exactly the
// one coding "chunked": the only one the server can undo.
bool OnlyChunked(const std::vector<HttpHeader>& headers) {
    int codings = 0;
    bool chunked = false;
    for (const HttpHeader& h : headers) {
        if (!SameText(h.name, "Transfer-Encoding")) continue;
        std::string_view list = h.value;
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string_view coding = Trim(list.substr(0, comma));
            if (!coding.empty()) {
                ++codings;
                chunked = SameText(coding, "chunked");
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return codings == 1 && chunked;
}

const char* ReasonOf(int code) {
    switch (code) {
    case 400: return "Bad Request";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// A Content-Length value of digits only that does not fit 64 bits: too
// large rather than malformed.
bool HasOverlongLength(std::string_view head) {
    while (!head.empty()) {
        const std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && SameText(line.substr(0, colon), "Content-Length")) {
            std::string_view value = line.substr(colon + 1);
            if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
            value = Trim(value);
            while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
            if (value.size() > 19 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return true;
        }
        if (nl == std::string_view::npos) break;
        head.remove_prefix(nl + 1);
    }
    return false;
}

// A header line that continues the one before it (obsolete line folding),
// which the server does not take.
bool HasFoldedLine(std::string_view head) {
    for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size(); i = head.find('\n', i + 1))
        if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
    return false;
}

}  // namespace

int ParseRequestHead(std::string_view head, std::uint64_t maxBodyBytes, const std::string& remote,
                     std::optional<HttpRequestParser>& parser, ParsedHead& out) {
    if (HasFoldedLine(head)) return 400;
    HttpRequestParser& p = parser.emplace();
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(head.size() + 1, UINT32_MAX)));
    p.body_limit(maxBodyBytes);
    p.eager(false);
    boost::system::error_code ec;
    std::size_t used = 0;
    try {
        used = PutBody(p, head.data(), head.size(), ec);
    } catch (const std::length_error&) {
        return 431;  // a field longer than the parser keeps
    }
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::bad_content_length && HasOverlongLength(head)) return 413;
    if (ec == http::error::bad_version) {
        // A well-formed version the server does not speak.
        const std::string_view line = head.substr(0, head.find('\r'));
        const std::string_view v = line.substr(line.rfind(' ') + 1);
        if (std::count(line.begin(), line.end(), ' ') == 2 && v.size() == 8 && v.starts_with("HTTP/") && v[6] == '.' && std::isdigit(static_cast<unsigned char>(v[5])) &&
            std::isdigit(static_cast<unsigned char>(v[7])))
            return 505;
    }
    if (ec || used != head.size() || !p.is_header_done()) return 400;

    const auto& m = p.get();
    const std::string_view method(m.method_string().data(), m.method_string().size());
    const std::string_view target(m.target().data(), m.target().size());
    if (target.empty() || target.front() != '/' ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return 400;
    const unsigned version = m.version();
    if (version != 10 && version != 11) return 505;
    if (method != "GET" && method != "HEAD" && method != "POST") return 501;
    out.headOnly = method == "HEAD";  // a refusal from here on goes without its text too

    HttpRequest r;
    r.method.assign(method);
    r.target.assign(target);
    const std::size_t q = target.find('?');
    r.path.assign(target.substr(0, q));
    if (q != std::string_view::npos) r.query.assign(target.substr(q + 1));
    r.remoteAddress = remote;
    r.minorVersion = static_cast<int>(version % 10);
    for (const auto& field : m) {
        const auto name = field.name_string();
        const auto value = field.value();
        r.headers.push_back(HttpHeader{std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    // A transfer coding other than chunked cannot be read, nor one applied
    // beside it (its bytes would reach the page as the body).
    if (r.Header("Transfer-Encoding") && (!p.chunked() || !OnlyChunked(r.headers))) return 501;
    r.chunked = p.chunked();
    r.contentLength = p.content_length().value_or(0);
    // Which site is meant must be said once: HTTP/1.1 requires the field,
    // and of two a proxy and this server might each take another.
    const auto hosts = std::count_if(r.headers.begin(), r.headers.end(),
                                     [](const HttpHeader& h) { return SameText(h.name, "Host"); });
    if (hosts > 1 || (hosts == 0 && r.minorVersion == 1)) return 400;

    const std::string* connection = r.Header("Connection");
    out.keepAlive = r.minorVersion == 1 && !(connection && ListHas(*connection, "close"));
    const std::string* expect = r.Header("Expect");
    out.expectContinue = r.minorVersion == 1 && expect && SameText(*expect, "100-continue");
    out.request = std::move(r);
    return 0;
}

std::size_t PutBody(HttpRequestParser& parser, const char* data, std::size_t size, boost::system::error_code& ec) {
    return parser.put(boost::asio::buffer(data, size), ec);
}

std::string ErrorResponse(int code) {
    const std::string text = std::to_string(code) + " " + ReasonOf(code) + "\n";
    return "HTTP/1.1 " + std::to_string(code) + " " + ReasonOf(code) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
           (code == 503 ? "\r\nRetry-After: 1" : "") + "\r\nConnection: close\r\n\r\n" + text;
}
