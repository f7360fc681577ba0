/*
 * Checks an application's HTTP request, runs it through the program's client and returns the
 * outcome as serialized JSON text. A request passes `check_request` first. `send_request` then
 * derives the URL, method and body again with the same checkers, and may dereference their results
 * because the first pass succeeded. A failed exchange is an error from `send_request`, while
 * `probe` reports it inside its record and errors only for a bad URL or timeout. Nothing here is
 * kept between calls.
 */
#include "desktop/src/sdk/http.hpp"

#include "desktop/src/main/commands.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <map>

namespace quovanta::sdk::http {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The position in the alphabet is the six-bit value: 'A' is 0, 'a' is 26, '/' is 63. '=' gives -1
// like any foreign character, so padding must be handled before calling this.
int symbol_value(char c) {
    const auto at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

// Tab is the one control character let through. Refusing CR and LF keeps a value from ending its
// header line and starting another. The cast matters where `char` is signed: bytes from 0x80 up
// would otherwise be negative and count as below 0x20.
bool valid_field_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
    });
}

// Stricter than `valid_field_value`: bytes from 0x80 up fail too. It decides which response values
// can go into the JSON record as they are.
bool visible_ascii(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '\t' || (byte >= 0x20 && byte <= 0x7e);
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The registered reason phrase alone; "" for a code without one.
std::string reason_phrase(unsigned status) {
    // Keeps what follows the first space, so "404 Not Found" gives "Not Found". The placeholder
    // for unknown codes is compared after that cut.
    std::string text = mcp::http::status_text(status);
    const auto space = text.find(' ');
    text = space == std::string::npos ? std::string() : text.substr(space + 1);
    return text == "<unknown status code>" ? std::string() : text;
}

std::string normalised(const boost::urls::url& url) { return std::string(url.buffer()); }

// The exchange runs on a pool thread: the TLS library's state of that
// thread goes with the call, not with the thread's end.
struct ThreadCryptoRelease {
    // Locals are destroyed in reverse order, so an instance declared before the response releases
    // the thread's state after the response is gone, on every return path.
    ~ThreadCryptoRelease() { OPENSSL_thread_stop(); }
};

}  // namespace

std::expected<boost::urls::url, std::string> check_url(std::string_view text) {
    const std::string trimmed(commands::trim_unicode_space(text));
    // The absolute-URI grammar has no fragment part, so a URL with "#..." is refused here.
    auto parsed = boost::urls::parse_absolute_uri(trimmed);
    if (!parsed) {
        // This second parse only chooses the error text: "/items?x=1", or an empty text, is a
        // valid relative reference and gets the clearer message.
        auto relative = boost::urls::parse_relative_ref(trimmed);
        if (relative) return std::unexpected(std::string("invalid HTTP URL: relative URL without a base"));
        return std::unexpected("invalid HTTP URL: " + parsed.error().message());
    }
    // The parse result is a view into `trimmed`; the copy owns its characters, so it can be
    // changed and returned.
    boost::urls::url url(*parsed);
    // Lower-cased before the comparison, so "HTTPS" is accepted.
    url.normalize_scheme();
    if (url.scheme() != "http" && url.scheme() != "https")
        return std::unexpected(std::string("HTTP SDK URLs must use http or https"));
    if (!url.has_authority() || url.host().empty()) return std::unexpected(std::string("invalid HTTP URL: empty host"));
    url.normalize_authority();
    if (url.path().empty()) url.set_path("/");
    return url;
}

// Upper-casing comes before the checks, so "trace" is refused just like "TRACE", and callers get
// the upper-case form. An empty method or one with an inner space fails the token test.
std::expected<std::string, std::string> check_method(std::string_view method) {
    std::string upper(commands::trim_unicode_space(method));
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!is_token(upper)) return std::unexpected(std::string("invalid HTTP method: invalid HTTP method"));
    if (upper == "TRACE" || upper == "CONNECT") return std::unexpected("HTTP method " + upper + " is not allowed");
    return upper;
}

std::expected<void, std::string> check_timeout(std::uint64_t timeout_ms) {
    if (timeout_ms < 1 || timeout_ms > kMaxTimeoutMs)
        return std::unexpected("HTTP timeout must be between 1 and " + std::to_string(kMaxTimeoutMs) + " ms");
    return {};
}

// Strict decoding: symbols first, then length and padding, then the bits. "TQ==" has two data
// symbols, 19 and 16, making twelve bits: the byte 0x4D and four zero bits left over. "TR=="
// leaves 0001 and is refused. Empty text decodes to no bytes.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Padding is only counted here. In "TQ=A" the 'A' at offset 3 follows one '=', so the
        // error names symbol 61 at offset 2, the first '='.
        if (c == '=') {
            ++padding;
            continue;
        }
        if (symbol_value(c) < 0)
            return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                                   std::to_string(i) + ".");
        // Data after padding: the padding stands where data belongs.
        if (padding > 0) return std::unexpected("Invalid symbol 61, offset " + std::to_string(i - padding) + ".");
    }
    if (text.size() % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(text.size()));
    // Unpadded text such as "TQ" ends here, as does "A===", whose length is right but which has
    // three padding signs.
    if (text.size() % 4 != 0 || padding > 2) return std::unexpected(std::string("Invalid padding"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t data = text.size() - padding;
    // Never cleared: old bits are shifted out at the top, and only the low `held` bits are still
    // unread.
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < data; ++i) {
        bits = (bits << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xff);
        }
    }
    // Bits left over must be zero: one text for one byte string.
    if (held > 0 && (bits & ((1u << held) - 1)) != 0)
        return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[data - 1])) +
                               ", offset " + std::to_string(data - 1) + ".");
    return out;
}

// The output starts filled with '=', so the tail writes only its data symbols and the padding is
// already in place. The length rounds up to whole groups: 1 to 3 bytes give 4 characters, 4 bytes
// give 8.
std::string encode_base64(std::string_view bytes) {
    // Written in place, whole groups of three first: a 16 MiB body is
    // 22 MiB of text, which per-character appends spent a tenth of a
    // request's time on.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    // Goes through `unsigned char`, since a sign-extended byte would overwrite its neighbours'
    // bits in the chunk.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const std::size_t whole = bytes.size() / 3 * 3;
    char* to = out.data();
    for (std::size_t i = 0; i < whole; i += 3, to += 4) {
        const std::uint32_t chunk = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        to[0] = kAlphabet[(chunk >> 18) & 63];
        to[1] = kAlphabet[(chunk >> 12) & 63];
        to[2] = kAlphabet[(chunk >> 6) & 63];
        to[3] = kAlphabet[chunk & 63];
    }
    if (const std::size_t rest = bytes.size() - whole; rest > 0) {
        // Missing bytes count as zero, which leaves the zero spare bits that `decode_base64`
        // insists on.
        const std::uint32_t chunk = byte(whole) << 16 | (rest == 2 ? byte(whole + 1) << 8 : 0);
        to[0] = kAlphabet[(chunk >> 18) & 63];
        to[1] = kAlphabet[(chunk >> 12) & 63];
        if (rest == 2) to[2] = kAlphabet[(chunk >> 6) & 63];
    }
    return out;
}

// Returns the first failure, in the order URL, method, timeout, body. Headers are not looked at
// here; `send_request` checks them while copying.
std::expected<void, std::string> check_request(const Request& request) {
    if (auto url = check_url(request.url); !url) return std::unexpected(url.error());
    if (auto method = check_method(request.method); !method) return std::unexpected(method.error());
    if (auto timeout = check_timeout(request.timeout_ms); !timeout) return timeout;
    if (request.body_base64) {
        // A text past four thirds of the bound cannot decode within it.
        if (request.body_base64->size() > (kMaxBodyBytes + 2) / 3 * 4 + 4)
            return std::unexpected("HTTP request body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
        auto body = decode_base64(*request.body_base64);
        if (!body) return std::unexpected("invalid HTTP request body: " + body.error());
        // The length test above is only a coarse one that avoids decoding huge texts. With a bound
        // of 10 bytes it would admit 20 characters, which can hold 15 bytes, so the decoded size
        // is checked as well.
        if (body->size() > kMaxBodyBytes)
            return std::unexpected("HTTP request body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
    }
    return {};
}

namespace {

// The HTTP client's description of a failed exchange of `url`: its stage,
// and the URL it concerns.
std::string failure_description(const mcp::http::Failure& failure, const std::string& url) {
    // Redirect failures are told apart by the client's message text, so a change of wording there
    // must be matched here.
    if (failure.stage != mcp::http::FailureStage::Send) return "error decoding response body";
    const bool redirect = failure.message == "too many redirects" || failure.message.starts_with("invalid redirect");
    return std::string(redirect ? "error following redirect" : "error sending request") + " for url (" + url + ")";
}

}  // namespace

std::expected<std::string, std::string> send_request(const app::HttpClient& client, const Request& request,
                                                     const BodyByAddress& by_address) {
    if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());
    const auto url = check_url(request.url);
    mcp::http::Request out{.method = *check_method(request.method), .url = normalised(*url), .headers = {}, .body = {}};
    bool has_accept = false;
    // Names go out lower-cased, with repeats kept in order. A default "accept" is added only when
    // the caller gave none in any letter case.
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !valid_field_value(value))
            return std::unexpected(std::string("HTTP request failed: builder error"));
        has_accept = has_accept || lower(name) == "accept";
        out.headers.emplace_back(lower(name), value);
    }
    if (!has_accept) out.headers.emplace_back("accept", "*/*");
    if (request.body_base64) out.body = *decode_base64(*request.body_base64);
    const ThreadCryptoRelease release;
    // Copied because `out` is moved into the fetch, and the error texts still need the URL.
    const std::string sent_url = out.url;
    auto response = client.fetch(std::move(out), std::chrono::milliseconds(request.timeout_ms), kMaxBodyBytes);
    if (!response) {
        if (response.error().stage == mcp::http::FailureStage::Send)
            return std::unexpected("HTTP request failed: " + failure_description(response.error(), sent_url));
        // The size limit is also recognised by the client's wording; other failures past the
        // sending stage get the general message below.
        if (response.error().message.find("exceeds the limit") != std::string::npos)
            return std::unexpected("HTTP response body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
        return std::unexpected("could not read HTTP response: " + failure_description(response.error(), sent_url));
    }
    // Groups repeated headers: two "Set-Cookie" lines become one "set-cookie" array of two values
    // in the order received. A value that is not visible ASCII becomes an empty string but keeps
    // its place.
    std::map<std::string, boost::json::array> headers;
    for (const auto& [name, value] : response->head.headers)
        headers[lower(name)].emplace_back(visible_ascii(value) ? boost::json::string(value) : boost::json::string());
    boost::json::object record;
    record["url"] = response->url;
    record["status"] = response->head.status;
    record["statusText"] = reason_phrase(response->head.status);
    boost::json::object header_object;
    for (auto& [name, values] : headers) header_object[name] = std::move(values);
    record["headers"] = std::move(header_object);
    // An empty `by_address`, or one that returns nothing, falls back to base64 text. `bodyUrl` is
    // present only when an address was given, and `bodyBase64` is then null.
    if (auto address = by_address ? by_address(response->text) : std::nullopt) {
        record["bodyBase64"] = nullptr;
        record["bodyUrl"] = *address;
    } else {
        record["bodyBase64"] = encode_base64(response->text);
    }
    return boost::json::serialize(record);
}

std::expected<std::string, std::string> probe(const app::HttpClient& client, std::string_view url_text,
                                              std::uint64_t timeout_ms) {
    auto url = check_url(url_text);
    if (!url) return std::unexpected(url.error());
    if (auto timeout = check_timeout(timeout_ms); !timeout) return std::unexpected(timeout.error());
    const ThreadCryptoRelease release;
    // Started after the checks, on a clock that is never set back, so the time covers the fetch
    // alone.
    const auto started = std::chrono::steady_clock::now();
    auto response = client.fetch({.method = "HEAD", .url = normalised(*url), .headers = {{"accept", "*/*"}}, .body = {}},
                                 std::chrono::milliseconds(timeout_ms), kMaxBodyBytes);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    boost::json::object record;
    // Any response counts as reachable, even one with status 500. Without one, `status` is null,
    // `error` holds the description and `url` is the normalised request URL.
    record["reachable"] = response.has_value();
    record["url"] = response ? response->url : normalised(*url);
    record["status"] = response ? boost::json::value(response->head.status) : boost::json::value(nullptr);
    record["elapsedMs"] = elapsed;
    record["error"] = response ? boost::json::value(nullptr)
                               : boost::json::value(failure_description(response.error(), normalised(*url)));
    return boost::json::serialize(record);
}

}  // namespace quovanta::sdk::http
