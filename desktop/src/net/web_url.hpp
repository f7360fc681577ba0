#pragma once
// A focused parser of absolute URLs as the WHATWG URL Standard (and so every
// browser and Node's `URL`) parses them, for the checks made before a URL is
// handed to the user's browser: whether it parses at all, its scheme, and
// whether it carries a user name or a password. It follows the standard's
// states for the scheme, the authority (user info, host, port) and the host
// parsers (domains through IDNA/UTS #46 with ICU, IPv4 in every number form,
// IPv6); the path, query and fragment never make an absolute URL fail; for
// the special schemes they are serialized as the standard writes them. There
// is no base URL: a relative reference fails.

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
    // For the special schemes ("file" too): the URL as the standard (and so
    // a browser) serializes it, without its user info: scheme, "://", host,
    // port, then the path (backslashes as slashes, "." and ".." segments,
    // also percent-encoded ones, resolved; at least "/"; for "file" a
    // leading drive letter written "C:" and kept from ".."), the query and
    // the fragment, each percent-encoded with its own set. Tabs and line
    // breaks are gone already. Empty for other schemes.
    std::string href;
    bool has_credentials() const { return !username.empty() || !password.empty(); }
};

// The URL, or the standard's failure name ("invalid-scheme",
// "missing-scheme-non-relative-URL", "host-missing", "host-invalid-code-point",
// "domain-to-ASCII", "IPv4-...", "IPv6-...", "port-invalid", "port-out-of-range").
std::expected<WebUrl, std::string> parse_web_url(std::string_view input);

// "%XX" (two hexadecimal digits) as that byte; any other "%" kept.
std::string percent_decode(std::string_view text);

// The local path of an absolute "file" URL (scheme in any case): the path of
// its serialization (query and fragment dropped), percent-decoded. Fails, with the reason, when the input is
// no file URL, names a host other than localhost, or decodes to a NUL byte.
std::expected<std::string, std::string> file_url_path(std::string_view input);

}  // namespace quovanta::net
