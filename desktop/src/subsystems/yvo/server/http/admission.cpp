#include "desktop/src/subsystems/yvo/server/http/admission.hpp"

#include "desktop/src/subsystems/yvo/server/models/models.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <openssl/crypto.h>

#include <cctype>
#include <charconv>
#include <optional>

namespace quovanta::yvo::http {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A port as a Host or Origin writes it: decimal digits only (leading zeros
// allowed), at most 65535; anything else, however long, is no port.
std::optional<unsigned short> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned short port = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return port;
}

}  // namespace

std::optional<std::string> normalize_origin(std::string_view origin) {
    origin = trim(origin);
    if (origin.empty() || origin == "null") return std::nullopt;
    auto parsed = boost::urls::parse_absolute_uri(origin);
    if (!parsed) return std::nullopt;
    const std::string scheme = lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo()) return std::nullopt;
    // An origin is scheme, host and port; a path other than "/" is not one.
    if (!parsed->encoded_path().empty() && parsed->encoded_path() != "/") return std::nullopt;
    if (parsed->has_query() || parsed->has_fragment()) return std::nullopt;
    std::string port = std::string(parsed->port());
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    const auto number = parse_port(port);
    if (!number) return std::nullopt;
    port = std::to_string(*number);
    return scheme + "://" + lower(parsed->encoded_host()) + ":" + port;
}

std::vector<std::string> parse_allowed_origins(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto sep = text.find_first_of(", \t");
        const std::string_view piece = text.substr(0, sep);
        text = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);
        if (auto o = normalize_origin(piece)) out.push_back(*o);
    }
    return out;
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
    auto o = normalize_origin(origin);
    if (!o) return false;
    for (const auto& a : allowed)
        if (a == *o) return true;
    return false;
}

bool host_allowed(std::string_view host, unsigned short port) {
    host = trim(host);
    std::string_view name, port_text;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.starts_with(':')) return false;
        port_text = rest.substr(1);
        if (name != "::1") return false;
    } else {
        const auto colon = host.rfind(':');
        if (colon == std::string_view::npos) return false;
        name = host.substr(0, colon);
        port_text = host.substr(colon + 1);
        if (lower(name) != "localhost") {
            boost::system::error_code ec;
            const auto addr = boost::asio::ip::make_address_v4(std::string(name), ec);
            if (ec || (addr.to_uint() >> 24) != 127) return false;
        }
    }
    return parse_port(port_text) == port;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool token_present(const TokenSources& sources, std::string_view token) {
    if (token.empty()) return false;
    bool found = false;
    // Every source is looked at, so the time taken does not tell which held it.
    if (sources.authorization) {
        std::string_view v = trim(*sources.authorization);
        if (v.size() > 7 && lower(v.substr(0, 7)) == "bearer ") found |= constant_time_equal(trim(v.substr(7)), token);
    }
    if (sources.protocols) {
        std::string_view list = *sources.protocols;
        while (!list.empty()) {
            const auto comma = list.find(',');
            const std::string_view p = trim(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (p.starts_with(kTokenProtocolPrefix)) found |= constant_time_equal(p.substr(kTokenProtocolPrefix.size()), token);
        }
    }
    for (const auto& [name, value] : models::parse_query(sources.query))
        if (name == "token") found |= constant_time_equal(value, token);
    return found;
}

std::optional<std::string> header_text(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> server_url_from_origin(std::optional<std::string_view> origin) {
    if (!origin) return std::nullopt;
    auto text = header_text(*origin);
    if (!text) return std::nullopt;
    std::string_view v = trim(*text);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    const auto sep = v.find("://");
    if (sep == std::string_view::npos) return std::string(v);
    const std::string_view scheme = v.substr(0, sep);
    std::string_view host = v.substr(sep + 3);
    host = host.substr(0, host.find('/'));
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    if (host.empty()) return std::nullopt;
    return std::string(scheme) + "://" + std::string(host);
}

std::optional<std::string> session_cookie_from_header(std::optional<std::string_view> cookie) {
    if (!cookie) return std::nullopt;
    auto text = header_text(*cookie);
    if (!text) return std::nullopt;
    const std::string_view all = trim(*text);
    if (all.empty()) return std::nullopt;
    std::string_view rest = all;
    for (;;) {
        const auto semi = rest.find(';');
        const std::string_view piece = trim(rest.substr(0, semi));
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        if (trim(piece.substr(0, eq)) == "sys_sesid") {
            std::string_view value = trim(piece.substr(eq + 1));
            while (!value.empty() && (value.front() == '"' || value.front() == '\\')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '"' || value.back() == '\\')) value.remove_suffix(1);
            for (unsigned char c : value)
                if (std::isalnum(c)) return "sys_sesid=" + std::string(value);
        }
        if (semi == std::string_view::npos) return std::nullopt;
        rest = rest.substr(semi + 1);
    }
}

std::string loggable_target(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view query = target.substr(q + 1);
    bool first = true;
    while (!query.empty() || first) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!first) out.push_back('&');
        first = false;
        const auto eq = piece.find('=');
        // The name as the query's readers decode it: "%74oken" carries the token too.
        const auto decoded = models::parse_query(piece.substr(0, eq));
        const std::string name = decoded.empty() ? std::string() : lower(decoded.front().first);
        if (eq != std::string_view::npos && (name == "token" || name == "cookie"))
            out += std::string(piece.substr(0, eq)) + "=***";
        else
            out += std::string(piece);
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return out;
}

}  // namespace quovanta::yvo::http
