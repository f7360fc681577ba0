#pragma once
// A focused parser of absolute URLs as the WHATWG URL Standard (and so every
// browser and Node's `URL`) parses them, for the checks made before a URL is
// handed to the user's browser: whether it parses at all, its scheme, and
// whether it carries a user name or a password. It follows the standard's
// states for the scheme, the authority (user info, host, port) and the host
// parsers (domains through IDNA/UTS #46 with ICU, IPv4 in every number form,
// IPv6); the path, query and fragment never make an absolute URL fail and
// are only located. There is no base URL: a relative reference fails.

#include <expected>
#include <string>
#include <string_view>

namespace quovanta::net {

struct WebUrl {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded as the standard does
    std::string password;
    std::string host;      // serialized (ASCII domain, IPv4 dotted, [IPv6]); empty for none
    std::string port;      // digits, empty for none or the scheme's default
    // For the special schemes but "file": the URL as a browser serializes it
    // without its user info: scheme, "://", host, port, then the path
    // (backslashes as slashes, at least "/"), query and fragment with
    // controls, blanks, bytes past ASCII and '"', '<', '>', '`'
    // percent-encoded. Tabs and line breaks are gone already.
    std::string href;
    bool has_credentials() const { return !username.empty() || !password.empty(); }
};

// The URL, or the standard's failure name ("invalid-scheme",
// "missing-scheme-non-relative-URL", "host-missing", "host-invalid-code-point",
// "domain-to-ASCII", "IPv4-...", "IPv6-...", "port-invalid", "port-out-of-range").
std::expected<WebUrl, std::string> parse_web_url(std::string_view input);

// The local path of an absolute "file" URL (scheme in any case): the URL's
// path as the standard parses it (backslashes as slashes, "." and ".."
// segments, also percent-encoded ones, resolved; query and fragment
// dropped), then percent-decoded. Fails, with the reason, when the input is
// no file URL, names a host other than localhost, or decodes to a NUL byte.
std::expected<std::string, std::string> file_url_path(std::string_view input);

}  // namespace quovanta::net
