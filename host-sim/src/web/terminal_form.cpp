// The web terminal service's request decoder (see terminal_form.hpp).

#include "host-sim/src/web/terminal_form.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace hostsim::web::terminal {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::expected<std::string, Refusal> url_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::unexpected(Refusal{400, "Malformed escape in the form"});
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::unexpected(Refusal{400, "Malformed escape in the form"});
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A cursor number: decimal digits, no sign, no leading zero, at most 65535.
std::optional<unsigned> cursor_number(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

bool known_key(std::string_view key) {
    static constexpr std::array<std::string_view, 4> words{"ENTER", "ROLLUP", "ROLLDOWN", "ATTN"};
    if (std::ranges::find(words, key) != words.end()) return true;
    if (key.size() < 2 || key.size() > 3 || key.front() != 'F') return false;
    const auto number = cursor_number(key.substr(1));
    return number && *number >= 1 && *number <= 24;
}

}  // namespace

std::string_view kind_name(RequestKind kind) {
    switch (kind) {
        case RequestKind::Start: return "start";
        case RequestKind::Screen: return "screen";
        case RequestKind::KeepAlive: return "keep-alive";
        case RequestKind::Close: return "close";
    }
    return "start";
}

std::expected<Form, Refusal> decode_form(std::string_view body) {
    if (body.size() > kMaxFormBytes) return std::unexpected(Refusal{413, "Form too large"});
    if (static_cast<std::size_t>(std::ranges::count(body, '&')) >= kMaxFormFields)
        return std::unexpected(Refusal{413, "Too many form fields"});
    Form form;
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view piece = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        auto name = url_decode(piece.substr(0, eq));
        if (!name) return std::unexpected(name.error());
        if (name->empty()) return std::unexpected(Refusal{400, "Form field without a name"});
        if (name->size() > kMaxFieldName) return std::unexpected(Refusal{400, "Form field name too long"});
        auto value = url_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
        if (!value) return std::unexpected(value.error());
        if (!form.emplace(std::move(*name), std::move(*value)).second)
            return std::unexpected(Refusal{400, "Form field repeated"});
    }
    return form;
}

std::expected<Form, Refusal> decode_query(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return Form{};
    return decode_form(target.substr(q + 1));
}

std::optional<std::string> page_session(std::string_view path) {
    // Empty segments (repeated slashes) are skipped.
    std::vector<std::string_view> segments;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (!segment.empty()) {
            if (segments.size() == 3) return std::nullopt;
            segments.push_back(segment);
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (segments.size() < 2 || lower(segments[segments.size() - 2]) != "tavrik" ||
        lower(segments.back()) != "tavrik.aspx")
        return std::nullopt;
    if (segments.size() == 2) return std::string();
    return std::string(segments.front());
}

std::optional<std::string> cookie_session(std::string_view header) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view piece = header.substr(0, semi);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        if (piece.starts_with("sys_sesid=")) return std::string(piece.substr(10));
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

std::expected<Request, Refusal> decode_request(const RawRequest& raw) {
    if (raw.method != "POST") return std::unexpected(Refusal{405, "Only POST is served"});
    const std::string_view path = raw.target.substr(0, raw.target.find('?'));
    auto session = page_session(path);
    if (!session) return std::unexpected(Refusal{404, "Not the terminal page"});
    if (session->size() > kMaxSessionId) return std::unexpected(Refusal{400, "Session id too long"});
    if (raw.body.size() > kMaxFormBytes) return std::unexpected(Refusal{413, "Form too large"});
    auto query = decode_query(raw.target);
    if (!query) return std::unexpected(query.error());

    Request request;
    request.session = std::move(*session);
    if (raw.cookie) request.cookie = cookie_session(*raw.cookie);
    const bool form_type = raw.content_type && lower(raw.content_type->substr(0, raw.content_type->find(';'))) ==
                                                   "application/x-www-form-urlencoded";
    auto has = [&](const char* name, std::string_view value) {
        const auto it = query->find(name);
        return it != query->end() && it->second == value;
    };

    if (request.session.empty()) {
        if (!query->empty()) return std::unexpected(Refusal{400, "A session start has no query"});
        if (request.cookie) return std::unexpected(Refusal{400, "A session start has no session cookie"});
        if (!form_type) return std::unexpected(Refusal{415, "A session start posts a form"});
        if (!raw.body.empty()) return std::unexpected(Refusal{400, "A session start posts an empty form"});
        request.kind = RequestKind::Start;
        return request;
    }
    const auto named = query->find("session");
    if (named == query->end() || named->second != request.session)
        return std::unexpected(Refusal{400, "Session of the query and the path differ"});

    if (has("ping", "true")) {
        request.kind = RequestKind::KeepAlive;
        if (query->size() != 2) return std::unexpected(Refusal{400, "A keep-alive has only session and ping"});
        if (!raw.body.empty() || raw.content_type) return std::unexpected(Refusal{400, "A keep-alive has no body"});
    } else if (has("close", "on")) {
        request.kind = RequestKind::Close;
        if (query->size() != 3 || !has("func", "")) return std::unexpected(Refusal{400, "A close has session, func and close"});
        if (request.cookie) return std::unexpected(Refusal{400, "A close has no session cookie"});
        if (!form_type) return std::unexpected(Refusal{415, "A close posts a form"});
        if (!raw.body.empty()) return std::unexpected(Refusal{400, "A close posts an empty form"});
        return request;
    } else {
        request.kind = RequestKind::Screen;
        if (query->size() != 3 || !has("func", "") || !has("transLationMode", "false"))
            return std::unexpected(Refusal{400, "A screen request has session, func and transLationMode"});
        if (!form_type) return std::unexpected(Refusal{415, "A screen request posts a form"});
        auto form = decode_form(raw.body);
        if (!form) return std::unexpected(form.error());
        request.form = std::move(*form);
    }
    if (!request.cookie) return std::unexpected(Refusal{401, "Session cookie missing"});
    if (*request.cookie != request.session) return std::unexpected(Refusal{400, "Session of the cookie and the path differ"});
    return request;
}

std::expected<KeyInput, Refusal> key_input(const Form& form) {
    KeyInput input;
    for (const auto& [name, value] : form) {
        if (name == "key") {
            if (!known_key(value)) return std::unexpected(Refusal{400, "Unknown key " + value});
            input.key = value;
        } else if (name == "csrCol" || name == "csrLin") {
            const auto number = cursor_number(value);
            if (!number) return std::unexpected(Refusal{400, name + " is not a cursor number"});
            (name == "csrCol" ? input.cursor_column : input.cursor_line) = *number;
        } else if (name.starts_with(kFieldPrefix) && name.size() > kFieldPrefix.size()) {
            input.fields.emplace(name.substr(kFieldPrefix.size()), value);
        } else {
            return std::unexpected(Refusal{400, "Unknown form field " + name});
        }
    }
    const bool column = form.contains("csrCol");
    const bool line = form.contains("csrLin");
    if (input.key && !(column && line)) return std::unexpected(Refusal{400, "A key without the cursor"});
    if (!input.key && (column || line || !input.fields.empty()))
        return std::unexpected(Refusal{400, "Fields or a cursor without a key"});
    return input;
}

}  // namespace hostsim::web::terminal
