#include "expand-env-vars/expand_env_vars.hpp"

#include <cstdlib>

namespace expand_env_vars {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

bool is_name_char(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

Lookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

std::string expand_percent_references(std::string_view text, const Lookup& lookup) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out.push_back(text[i++]);
            continue;
        }
        const auto close = text.find('%', i + 1);
        if (close == std::string_view::npos) {
            out.push_back('%');
            ++i;
            continue;
        }
        const std::string_view name = text.substr(i + 1, close - i - 1);
        if (!name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos) {
            if (auto value = lookup(name); value && valid_utf8(*value)) out += *value;
        }
        i = close + 1;
    }
    return out;
}

std::string ShellLookupError::display() const {
    if (not_unicode)
        return "error looking key '" + name + "' up: environment variable was not valid unicode: \"" + value + "\"";
    return "error looking key '" + name + "' up: environment variable not found";
}

std::expected<std::string, ShellLookupError> expand_shell_references(std::string_view text, const Lookup& lookup) {
    if (text.find('$') == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t i = 0;
    auto value_of = [&](std::string_view name) -> std::expected<std::optional<std::string>, ShellLookupError> {
        auto v = lookup(name);
        if (!v) return std::optional<std::string>();
        if (!valid_utf8(*v)) return std::unexpected(ShellLookupError{std::string(name), true, *v});
        return v;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c != '$' || i + 1 >= text.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const char next = text[i + 1];
        if (next == '$') {
            out.push_back('$');
            i += 2;
            continue;
        }
        if (next == '{') {
            const auto close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                out.append(text.substr(i));
                break;
            }
            std::string_view inner = text.substr(i + 2, close - i - 2);
            std::optional<std::string_view> fallback;
            if (auto sep = inner.find(":-"); sep != std::string_view::npos && sep > 0) {
                fallback = inner.substr(sep + 2);
                inner = inner.substr(0, sep);
            }
            auto v = lookup(inner);
            if (v && valid_utf8(*v)) {
                out += *v;
            } else if (fallback) {
                out.append(*fallback);
            } else if (v) {
                return std::unexpected(ShellLookupError{std::string(inner), true, *v});
            } else {
                return std::unexpected(ShellLookupError{std::string(inner)});
            }
            i = close + 1;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && is_name_char(static_cast<unsigned char>(text[end]))) ++end;
        if (end == i + 1) {
            out.push_back('$');
            ++i;
            continue;
        }
        const std::string_view name = text.substr(i + 1, end - i - 1);
        auto v = value_of(name);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::unexpected(ShellLookupError{std::string(name)});
        out += **v;
        i = end;
    }
    return out;
}

std::string expand_tilde(std::string_view text, const std::optional<std::string>& home) {
    if (!home || text.empty() || text[0] != '~') return std::string(text);
    if (text.size() == 1 || text[1] == '/') return *home + std::string(text.substr(1));
    return std::string(text);
}

std::expected<std::string, std::string> expand_env_vars(std::string_view text, const Lookup& lookup) {
    if (!text.empty() && text[0] == '%') return expand_percent_references(text, lookup);
    auto shell = expand_shell_references(text, lookup);
    if (!shell) return std::unexpected("failed to expand shell path " + std::string(text) + ": " + shell.error().display());
    if (!text.empty() && text[0] == '~') return expand_tilde(*shell, lookup("HOME"));
    return *shell;
}

}  // namespace expand_env_vars
