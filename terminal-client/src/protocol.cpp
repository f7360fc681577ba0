#include "terminal-client/src/protocol.hpp"

#include "product-mcp/src/tools/shared/http.hpp"

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <unicode/uchar.h>

namespace brenvik {

namespace json = boost::json;

namespace {

// The session id as one path segment: anything but an unreserved
// character is percent-encoded, so an id cannot change the path or the query.
std::string path_segment(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

}  // namespace

std::expected<std::string, std::string> request_url(RequestKind kind, std::string_view base_url,
                                                    std::string_view session_id) {
    std::string url(base_url);
    if (kind != RequestKind::Start) {
        url.push_back('/');
        url.append(path_segment(session_id));
    }
    url.append(kPage);
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected("invalid URL: " + std::string(parsed.error().message()));
    const std::string scheme(parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::unexpected(std::string("the URL is not http or https"));
    if (parsed->has_fragment()) return std::unexpected(std::string("invalid URL: it holds a fragment"));
    if (kind == RequestKind::Start) return url;
    const std::string sid = mcp::http::form_urlencode(session_id);
    url.push_back(parsed->has_query() ? '&' : '?');
    switch (kind) {
        case RequestKind::Screen: url += "session=" + sid + "&func=&transLationMode=false"; break;
        case RequestKind::KeepAlive: url += "session=" + sid + "&ping=true"; break;
        case RequestKind::Close: url += "session=" + sid + "&func=&close=on"; break;
        case RequestKind::Start: break;
    }
    return url;
}

std::u32string upper_case(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) out.push_back(static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
    return out;
}

std::string key_word(const AppKeyEvent& key) {
    using Kind = AppKeyCode::Kind;
    switch (key.code.kind) {
        case Kind::Esc: return "ATTN";
        case Kind::PageUp: return "ROLLDOWN";
        case Kind::PageDown: return "ROLLUP";
        default: break;
    }
    if (key.code.kind == Kind::F && key.code.number >= 1 && key.code.number <= 12 &&
        key.modifiers.has(AppKeyModifiers::SHIFT))
        return "F" + std::to_string(key.code.number + 12);
    return utf8_of(upper_case(utf32_of(key_name(key.code))));
}

namespace {

// The reply's `dta` of the first `input` element with this id; none when
// no element matches.
std::optional<std::string> reply_text(const json::value& screen, std::string_view id) {
    const auto* o = screen.if_object();
    if (!o) return std::nullopt;
    const auto* input = o->if_contains("input");
    if (!input || !input->is_array()) return std::nullopt;
    for (const auto& e : input->get_array()) {
        const auto* eo = e.if_object();
        if (!eo) continue;
        const auto* eid = eo->if_contains("id");
        if (!eid || !eid->is_string() || eid->get_string() != id) continue;
        const auto* dta = eo->if_contains("dta");
        return dta && dta->is_string() ? std::string(dta->get_string()) : std::string();
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> changed_fields(const ScreenState& state) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : state.fields) {
        auto original = reply_text(state.screen, f.id);
        if (!original) continue;
        const std::string text = utf8_of(f.text);
        if (text != *original) out.emplace_back("ses2.win." + f.id, text);
    }
    return out;
}

FormMap key_form(const ScreenState& state, const AppKeyEvent& key, bool fields) {
    FormMap form;
    if (fields && key.code.kind != AppKeyCode::Kind::Esc)
        for (auto& [name, value] : changed_fields(state)) form.emplace(std::move(name), std::move(value));
    form["key"] = key_word(key);
    form["csrCol"] = std::to_string(state.cursor_column);
    form["csrLin"] = std::to_string(state.cursor_line);
    return form;
}

std::string mask_session(std::string_view text, std::string_view session_id) {
    std::string out(text);
    if (session_id.empty()) return out;
    for (std::size_t at = out.find(session_id); at != std::string::npos; at = out.find(session_id, at + 3))
        out.replace(at, session_id.size(), "***");
    // The id in its URL-encoded forms too (the path's and the query's).
    for (const std::string& encoded : {mcp::http::form_urlencode(session_id), path_segment(session_id)})
        if (encoded != session_id)
            for (std::size_t at = out.find(encoded); at != std::string::npos; at = out.find(encoded, at + 3))
                out.replace(at, encoded.size(), "***");
    return out;
}

std::string masked_form(const FormMap& form, const ScreenState& state) {
    std::string out = "{";
    for (const auto& [name, value] : form) {
        bool secret = false;
        for (const auto& f : state.fields)
            if (name == "ses2.win." + f.id && is_non_display(f.atr)) secret = true;
        if (out.size() > 1) out += ", ";
        // The id is masked in the value before it is written: JSON's escapes
        // would hide an id holding a quote, a backslash or a control character.
        out += json::serialize(json::value(name)) + ": " +
               (secret ? std::string("\"***\"") : json::serialize(json::value(mask_session(value, state.session_id))));
    }
    return out + "}";
}

namespace {

void mask_value(json::value& v, std::string_view session_id) {
    if (auto* text = v.if_string()) {
        if (!session_id.empty() && std::string_view(*text).find(session_id) != std::string_view::npos)
            *text = mask_session(*text, session_id);
        return;
    }
    if (auto* a = v.if_array()) {
        for (auto& e : *a) mask_value(e, session_id);
        return;
    }
    auto* o = v.if_object();
    if (!o) return;
    if (auto* s = o->if_contains("session"); s && s->is_string()) *s = "***";
    const auto* atr = o->if_contains("atr");
    if (atr && atr->is_string() && is_non_display(atr->get_string()) && o->contains("dta")) (*o)["dta"] = "***";
    for (auto& [k, e] : *o) mask_value(e, session_id);
}

}  // namespace

std::string masked_reply(const json::value& reply, std::string_view session_id) {
    json::value copy = reply;
    mask_value(copy, session_id);
    return json::serialize(copy);
}

}  // namespace brenvik
