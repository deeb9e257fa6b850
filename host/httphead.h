// The request head as the HTTP server reads it: what it refuses by itself,
// with the status it answers, and the request it hands on; and the answer
// the server gives to what it refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "host/httpserver.h"

using HttpRequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

struct ParsedHead {
    HttpRequest request;  // whole when the head was taken
    // A HEAD request: known as soon as the method is, so that a refusal
    // after it goes without its text too.
    bool headOnly = false;
    bool keepAlive = false;
    bool expectContinue = false;  // the client waits for "100 Continue" before its body
};

// Reads a whole head (its blank line included) with a parser made afresh in
// `parser`, which goes on to read a chunked body: 0, or the status to refuse
// the request with.
int ParseRequestHead(std::string_view head, std::uint64_t maxBodyBytes, const std::string& remote,
                     std::optional<HttpRequestParser>& parser, ParsedHead& out);

// Feeds bytes of a chunked body to the parser that read its head: how many
// it took. A trailer field longer than the parser keeps throws
// std::length_error. (One place that feeds the parser, so that its code is
// made once.)
std::size_t PutBody(HttpRequestParser& parser, const char* data, std::size_t size, boost::system::error_code& ec);

// The server's own answer with that status, closing the connection; a busy
// server says when to come back.
std::string ErrorResponse(int code);
