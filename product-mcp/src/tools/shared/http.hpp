#pragma once
// The one HTTP client of the MCP servers' tools: one request per call over a
// fresh connection (TLS for https addresses, the system's trust store, which
// SSL_CERT_FILE may replace), the reply body bounded and turned into text by
// the WHATWG charset rules.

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
    std::string text;  // the body decoded to UTF-8
};

enum class FailureStage { Send, ReadBody };

struct Failure {
    FailureStage stage;
    std::string message;
};

// Largest reply body read.
inline constexpr std::size_t kMaxBodyBytes = std::size_t(256) << 20;

struct Options {
    std::size_t max_body_bytes = kMaxBodyBytes;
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

}  // namespace mcp::http
