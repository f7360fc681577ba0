#pragma once
// Installed applications' HTTP: one whole request and its whole response
// (bodies as Base64, a large response body by address; at most 16 MiB each
// way), and a HEAD probe that says
// whether an address answers. Both go through the program's two HTTP
// clients, which verify certificates and host names.

#include "desktop/src/main/services.hpp"

#include <boost/url/url.hpp>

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

namespace quovanta::sdk::http {

inline constexpr std::size_t kMaxBodyBytes = std::size_t(16) << 20;
inline constexpr std::uint64_t kMaxTimeoutMs = 120'000;
inline constexpr std::uint64_t kDefaultRequestTimeoutMs = 30'000;
inline constexpr std::uint64_t kDefaultProbeTimeoutMs = 3'000;

// An absolute http or https URL: "invalid HTTP URL: <reason>", "HTTP SDK
// URLs must use http or https".
std::expected<boost::urls::url, std::string> check_url(std::string_view text);

// The method trimmed and upper-cased, a token, neither TRACE nor CONNECT.
std::expected<std::string, std::string> check_method(std::string_view method);

std::expected<void, std::string> check_timeout(std::uint64_t timeout_ms);

// Strict standard Base64 (canonical padding, no white space).
std::expected<std::string, std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

struct Request {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;  // sorted by name
    std::optional<std::string> body_base64;
    std::uint64_t timeout_ms = kDefaultRequestTimeoutMs;
};

// Takes a large response body (leaving a small one) and answers the
// address the page fetches it from instead; none keeps it in the record.
using BodyByAddress = std::function<std::optional<std::string>(std::string& body)>;

// The request checked in order (URL, method, time-out, body) and sent; the
// response record as JSON text, its body in Base64, or, where `by_address`
// takes it, `bodyBase64` null and the body's address as `bodyUrl`.
// Blocking: run on the blocking pool.
std::expected<std::string, std::string> send_request(const app::HttpClient& client, const Request& request,
                                                     const BodyByAddress& by_address = {});

// The checks that come before a request is sent (URL, method, time-out,
// body), in that order.
std::expected<void, std::string> check_request(const Request& request);

// HEAD on the probe client; the probe record as JSON text (network
// failures inside it). Blocking.
std::expected<std::string, std::string> probe(const app::HttpClient& client, std::string_view url,
                                              std::uint64_t timeout_ms);

}  // namespace quovanta::sdk::http
