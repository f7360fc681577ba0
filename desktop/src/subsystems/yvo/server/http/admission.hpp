#pragma once
// Who may talk to the environment manager. It runs commands and reads and
// writes files as the user, so a request is admitted only when
//   - its Host names a loopback address with the bound port (a page whose
//     name was rebound to 127.0.0.1 still sends its own host name: 421);
//     an HTTP/1.0 request may have none, which no browser sends;
//   - its Origin, when it has one, is one of the allowed origins (403), so a
//     foreign page can neither read replies nor open the WebSockets;
//   - it carries the access token (401): an Authorization "Bearer" header, a
//     `token` query parameter, or, for a browser's WebSocket, the offered
//     subprotocol "quovanta.token.<token>". Only /debug/ping goes without
//     it. A token in the query acts only with an Origin: on every route
//     but /api/ready, /api/artifacts/ and the WebSocket upgrades a request
//     without one (a foreign page's <img>, no-cors fetch or GET form) is
//     refused.
// Pure text rules here; no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::yvo::http {

// "scheme://host:port", lower case, the default port written; none for
// "null", an opaque or malformed origin, or a scheme other than http/https.
std::optional<std::string> normalize_origin(std::string_view origin);

// The list of YVO_ALLOWED_ORIGINS (commas and blanks between), normalized;
// entries that are no origin are left out.
std::vector<std::string> parse_allowed_origins(std::string_view text);

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);

// A Host header naming localhost, 127.0.0.0/8 or [::1] with exactly `port`.
bool host_allowed(std::string_view host, unsigned short port);

// The subprotocol that carries a token, and the one echoed to a browser
// that offers it beside the token (a browser refuses an upgrade that picks
// none of its offers).
inline constexpr std::string_view kTokenProtocolPrefix = "quovanta.token.";
inline constexpr std::string_view kEchoProtocol = "quovanta";

struct TokenSources {
    std::optional<std::string_view> authorization;  // the header's value
    std::optional<std::string_view> protocols;      // Sec-WebSocket-Protocol
    std::string_view query;                         // the raw query string
};

// Whether any source carries exactly `token` (compared in constant time).
bool token_present(const TokenSources& sources, std::string_view token);

// Equal texts, in time independent of where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// A header value as text: visible ASCII and tabs only, else none.
std::optional<std::string> header_text(std::string_view value);

// The host web application's address from an agent page's Origin: scheme
// and host (path, query and fragment dropped); an origin without "://"
// unchanged; none when nothing usable is left.
std::optional<std::string> server_url_from_origin(std::optional<std::string_view> origin);

// "sys_sesid=<value>" from a Cookie header (the first piece named exactly
// sys_sesid whose value, quotes and backslashes trimmed, holds a letter or
// digit); a piece without "=" ends the search.
std::optional<std::string> session_cookie_from_header(std::optional<std::string_view> cookie);

// The target with the values of `token` and `cookie` query parameters
// masked, for logs.
std::string loggable_target(std::string_view target);

}  // namespace quovanta::yvo::http
