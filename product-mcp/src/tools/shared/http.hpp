#pragma once
// The one HTTP client of the MCP servers' tools and the environment manager:
// one request per call over a fresh connection (TLS for https addresses, the
// system's trust store, which SSL_CERT_FILE may replace), the reply body
// bounded and turned into text by the WHATWG charset rules, or kept as bytes,
// or handed to a sink as it arrives. Redirects are followed when asked, with
// the browser's rules for the method, and Cookie and Authorization are never
// sent to another origin than the one they were given for. The calls block:
// run them on the blocking pool from asynchronous code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcp::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // "GET" or "POST"
    std::string url;     // absolute http or https URL
    Headers headers;     // sent in this order
    std::optional<std::string> body;
};

struct ResponseHead {
    unsigned status = 0;
    Headers headers;
    std::optional<std::string> header(std::string_view name) const;
    bool success() const { return status >= 200 && status <= 299; }
};

struct Response {
    ResponseHead head;
    std::string text;  // the body decoded to UTF-8 (the raw bytes with decode_text false)
    std::string url;   // the URL that answered, after any redirects
};

enum class FailureStage { Send, ReadBody };

struct Failure {
    FailureStage stage;
    std::string message;
};

// Largest reply body read.
inline constexpr std::size_t kMaxBodyBytes = std::size_t(256) << 20;

// The body bytes as they arrive; false stops the exchange (a ReadBody
// failure "the reply body was refused").
using BodySink = std::function<bool(std::string_view chunk)>;

struct Options {
    std::size_t max_body_bytes = kMaxBodyBytes;
    // Redirects followed (3xx with a Location); 0 hands the 3xx back.
    unsigned max_redirects = 0;
    // false: `text` holds the body's bytes as received.
    bool decode_text = true;
    // When set, the body goes here and `text` stays empty.
    BodySink body_sink;
    // The longest wait for the peer in one read or write (0: none).
    std::chrono::milliseconds io_timeout{0};
    // When set, the whole exchange (resolving, connecting, every redirect,
    // the head and the whole body) ends by then: a failure of the stage it
    // reached, "the exchange timed out".
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Through the proxy that http_proxy, https_proxy, all_proxy and
    // no_proxy (either case) name: a plain request in absolute form, TLS
    // through a CONNECT tunnel. Off: always straight to the server.
    bool proxy_from_environment = false;
};

// Sends the request and reads the whole reply. `on_head` runs once the reply
// head is in, before the body is read.
std::expected<Response, Failure> fetch(const Request& request, const std::function<void(const ResponseHead&)>& on_head,
                                       const Options& options = {});

// "200 OK", "599 <unknown status code>".
std::string status_text(unsigned status);

// {"name": "value", ...} with the values of Set-Cookie, Cookie and
// Authorization masked.
std::string header_listing(const Headers& headers);

// The body as text: the charset parameter of Content-Type by the WHATWG
// labels (UTF-8 without one or for an unknown label), a byte-order mark
// winning over the label and removed, malformed bytes as U+FFFD.
std::string decode_reply_text(std::string_view body, std::optional<std::string_view> content_type);

// The WHATWG encoding a label names ("windows-1252" for "iso-8859-1"), or
// none for an unknown label.
std::optional<std::string> encoding_for_label(std::string_view label);

// application/x-www-form-urlencoded form of one name or value.
std::string form_urlencode(std::string_view text);

// The Content-Type of an HTML form's plain body.
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// An application/x-www-form-urlencoded body: the name=value pairs in the
// order given, joined by "&" (an empty list gives an empty body).
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// The Cookie header that carries one cookie, "name=value" with the value
// unquoted, for a client that keeps no cookie store of its own.
std::pair<std::string, std::string> cookie_header(std::string_view name, std::string_view value);

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;  // empty: no Content-Type line
    std::string content;
};

// The body and its Content-Type ("multipart/form-data; boundary=...") with a
// random boundary that no part holds. Names and file names are quoted with
// the HTML form rules (", CR and LF percent-encoded).
std::pair<std::string, std::string> multipart_form(const std::vector<FormPart>& parts);

// "scheme://host:port" of an absolute http or https URL, the port always
// written, host lower-cased; none for anything else.
std::optional<std::string> origin_of(std::string_view url);

// The media type of a file name's extension (compared without regard to
// case), "application/octet-stream" for none or an unknown one.
std::string media_type_for_name(std::string_view file_name);

}  // namespace mcp::http
