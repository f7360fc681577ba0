#include "desktop/src/subsystems/yvo/server/models/models.hpp"

#include "base/json/writer.hpp"
#include "base/uuid.hpp"
#include "product-mcp/src/json/decode.hpp"

#include <sys/stat.h>

#include <array>
#include <functional>

namespace quovanta::yvo::models {

namespace {

using json::DecodeResult;
using json::Field;
using json::Presence;

// The record by reference: taken by value, it could be moved from before
// the reader (the other argument) has filled it.
template <class T>
std::expected<T, std::string> finish(DecodeResult err, T& value) {
    if (err) return std::unexpected(*err);
    return std::move(value);
}

DecodeResult opt_text(const json::Value& v, std::optional<std::string>& out) {
    std::string s;
    if (auto e = json::read_text(v, s)) return e;
    out = std::move(s);
    return std::nullopt;
}

DecodeResult opt_bool(const json::Value& v, std::optional<bool>& out) {
    bool b = false;
    if (auto e = json::read_bool(v, b)) return e;
    out = b;
    return std::nullopt;
}

DecodeResult any(const json::Value& v, json::Value& out) {
    out = v;
    return std::nullopt;
}

constexpr std::array<std::string_view, 13> kKinds = {"cmd",        "file",      "ifs",       "ifsload",   "ifsbin",
                                                     "ifsdownload", "ifssave",  "ifsrawsave", "ifsremove", "ifsopen",
                                                     "ready",      "server",    "ping"};

}  // namespace

std::expected<Info, std::string> read_info(const json::Value& v) {
    Info r;
    const std::array<Field, 3> f{{
        {"cookie", Presence::Optional, [&](const json::Value& x) { return opt_text(x, r.cookie); }},
        {"cmd", Presence::Optional, [&](const json::Value& x) { return opt_text(x, r.cmd); }},
        {"wait", Presence::Optional, [&](const json::Value& x) { return opt_bool(x, r.wait); }},
    }};
    return finish(json::decode_record(v, {.name = "Info", .min_array = 3}, f), r);
}

std::expected<FileQuery, std::string> read_file_query(const json::Value& v) {
    FileQuery r;
    const std::array<Field, 6> f{{
        {"file", Presence::Optional, [&](const json::Value& x) { return opt_text(x, r.file); }},
        {"host", Presence::Optional, [&](const json::Value& x) { return opt_text(x, r.host); }},
        {"cookie", Presence::Optional, [&](const json::Value& x) { return opt_text(x, r.cookie); }},
        {"edit", Presence::Optional, [&](const json::Value& x) { return opt_bool(x, r.edit); }},
        {"cmd", Presence::Optional, [&](const json::Value& x) { return opt_text(x, r.cmd); }},
        {"wait", Presence::Optional, [&](const json::Value& x) { return opt_bool(x, r.wait); }},
    }};
    return finish(json::decode_record(v, {.name = "FileQuery", .min_array = 6}, f), r);
}

std::expected<IfsPost, std::string> read_ifs_post(const json::Value& v) {
    IfsPost r;
    const std::array<Field, 3> f{{
        {"kind", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.kind); }},
        {"path", Presence::Default, [&](const json::Value& x) { return json::read_text(x, r.path); }},
        {"node", Presence::Default, [&](const json::Value& x) { return json::read_text(x, r.node); }},
    }};
    return finish(json::decode_record(v, {.name = "IfsPost", .min_array = 1}, f), r);
}

std::expected<IfsDownload, std::string> read_ifs_download(const json::Value& v) {
    IfsDownload r;
    const std::array<Field, 4> f{{
        {"path", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.path); }},
        {"file", Presence::Default, [&](const json::Value& x) { return json::read_text(x, r.file); }},
        {"host", Presence::Default, [&](const json::Value& x) { return json::read_text(x, r.host); }},
        {"cookie", Presence::Default, [&](const json::Value& x) { return json::read_text(x, r.cookie); }},
    }};
    return finish(json::decode_record(v, {.name = "IfsDownload", .min_array = 1}, f), r);
}

std::expected<IfsSave, std::string> read_ifs_save(const json::Value& v) {
    IfsSave r;
    const std::array<Field, 2> f{{
        {"path", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.path); }},
        {"content", Presence::Required, [&](const json::Value& x) { return any(x, r.content); }},
    }};
    return finish(json::decode_record(v, {.name = "IfsSave", .min_array = 2}, f), r);
}

std::expected<IfsRemove, std::string> read_ifs_remove(const json::Value& v) {
    IfsRemove r;
    const std::array<Field, 1> f{{
        {"path", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.path); }},
    }};
    return finish(json::decode_record(v, {.name = "IfsRemove", .min_array = 1}, f), r);
}

std::expected<ServerPost, std::string> read_server_post(const json::Value& v) {
    ServerPost r;
    const std::array<Field, 2> f{{
        {"url", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.url); }},
        {"title", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.title); }},
    }};
    return finish(json::decode_record(v, {.name = "ServerPost", .min_array = 2}, f), r);
}

std::expected<CallRequest, std::string> read_call_request(const json::Value& v) {
    CallRequest r;
    const std::array<Field, 2> f{{
        {"conn_id", Presence::Required,
         [&](const json::Value& x) -> DecodeResult {
             std::string s;
             if (auto e = json::read_text(x, s)) return e;
             auto id = base::uuid::parse(s);
             if (!id) return "UUID parsing failed: invalid UUID `" + s + "`";
             r.conn_id = id->hyphenated();
             return std::nullopt;
         }},
        {"message", Presence::Required, [&](const json::Value& x) { return any(x, r.message); }},
    }};
    return finish(json::decode_record(v, {.name = "CallRequest", .min_array = 2}, f), r);
}

std::expected<ClientBridgeRequestPayload, std::string> read_client_bridge_payload(const json::Value& v) {
    ClientBridgeRequestPayload r;
    const std::array<Field, 2> f{{
        {"action", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.action); }},
        {"tab", Presence::Optional,
         [&](const json::Value& x) -> DecodeResult {
             r.tab = x;
             return std::nullopt;
         }},
    }};
    return finish(json::decode_record(v, {.name = "ClientBridgeRequestPayload", .min_array = 2}, f), r);
}

std::expected<ClientBridgeRequestText, std::string> read_client_bridge_request(const json::Value& v) {
    ClientBridgeRequestText r;
    const std::array<Field, 3> f{{
        {"type", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.type); }},
        {"client_uuid", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.client_uuid); }},
        {"payload", Presence::Required,
         [&](const json::Value& x) -> DecodeResult {
             auto p = read_client_bridge_payload(x);
             if (!p) return p.error();
             r.payload = std::move(*p);
             return std::nullopt;
         }},
    }};
    return finish(json::decode_record(v, {.name = "ClientBridgeRequestText", .min_array = 3}, f), r);
}

std::expected<ClientBridgeResponse, std::string> read_client_bridge_response(const json::Value& v) {
    ClientBridgeResponse r;
    bool has_payload = false;
    const std::array<Field, 3> f{{
        {"type", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.type); }},
        {"request_id", Presence::Required, [&](const json::Value& x) { return json::read_text(x, r.request_id); }},
        // Null is a value here.
        {"payload", Presence::Required,
         [&](const json::Value& x) -> DecodeResult {
             has_payload = true;
             r.payload = x;
             return std::nullopt;
         }},
    }};
    auto err = json::decode_record(v, {.name = "ClientBridgeResponse", .min_array = 3}, f);
    return finish(err, r);
}

std::expected<WsEnvelope, std::string> read_ws_envelope(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct WsEnvelope"));
    const auto& obj = v.as_object();
    WsEnvelope env;
    for (const char* key : {"id", "type", "payload"})
        if (obj.is_repeated(key)) return std::unexpected("duplicate field `" + std::string(key) + "`");
    const json::Value* id = obj.find("id");
    if (!id) return std::unexpected(std::string("missing field `id`"));
    if (auto e = json::read_text(*id, env.id)) return std::unexpected(*e);
    const json::Value* type = obj.find("type");
    if (!type) return std::unexpected(std::string("missing field `type`"));
    std::size_t kind = 0;
    if (!type->is_string()) return std::unexpected(json::invalid_type(*type, "variant identifier"));
    if (auto e = json::read_enum(*type, kKinds, kind)) return std::unexpected(*e);
    env.request.kind = static_cast<WsKind>(kind);
    const json::Value* payload = obj.find("payload");
    if (env.request.kind == WsKind::Ping) {
        if (payload && !payload->is_null()) return std::unexpected(json::invalid_type(*payload, "unit variant"));
        return env;
    }
    if (!payload) return std::unexpected(std::string("missing field `payload`"));
    auto store = [&](auto read) -> std::optional<std::string> {
        auto r = read(*payload);
        if (!r) return r.error();
        env.request.payload = std::move(*r);
        return std::nullopt;
    };
    std::optional<std::string> err;
    switch (env.request.kind) {
        case WsKind::Cmd:
        case WsKind::Ready:
            err = store(read_info);
            break;
        case WsKind::File:
            err = store(read_file_query);
            break;
        case WsKind::Ifs:
        case WsKind::IfsLoad:
        case WsKind::IfsBin:
        case WsKind::IfsOpen:
            err = store(read_ifs_post);
            break;
        case WsKind::IfsDownload:
            err = store(read_ifs_download);
            break;
        case WsKind::IfsSave:
        case WsKind::IfsRawSave:
            err = store(read_ifs_save);
            break;
        case WsKind::IfsRemove:
            err = store(read_ifs_remove);
            break;
        case WsKind::Server:
            err = store(read_server_post);
            break;
        case WsKind::Ping:
            break;
    }
    if (err) return std::unexpected(*err);
    return env;
}

// ---- Query strings ----

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return base::json::to_valid_utf8(out);
}

// Fills the named members of a query record; a known name twice is refused.
template <std::size_t N>
std::optional<std::string> read_query_fields(std::string_view query, const std::array<std::string_view, N>& names,
                                             const std::function<std::optional<std::string>(std::size_t, std::string)>& set) {
    std::array<bool, N> seen{};
    for (auto& [name, value] : parse_query(query)) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] != name) continue;
            if (seen[i]) return "duplicate field `" + name + "`";
            seen[i] = true;
            if (auto err = set(i, std::move(value))) return err;
        }
    }
    return std::nullopt;
}

std::optional<std::string> query_bool(const std::string& value, std::optional<bool>& out) {
    if (value == "true") out = true;
    else if (value == "false") out = false;
    // The value as a JSON literal, as every refusal shows a string: a query
    // value may hold a line feed or a quote (%0A, %22), and the text stays
    // one line.
    else return "invalid value: " + json::describe(json::Value(value)) + ", expected a boolean";
    return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        out.emplace_back(form_decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    return out;
}

std::expected<Info, std::string> read_info_query(std::string_view query) {
    Info r;
    static constexpr std::array<std::string_view, 3> names = {"cookie", "cmd", "wait"};
    auto err = read_query_fields(query, names, [&](std::size_t i, std::string v) -> std::optional<std::string> {
        if (i == 0) r.cookie = std::move(v);
        else if (i == 1) r.cmd = std::move(v);
        else return query_bool(v, r.wait);
        return std::nullopt;
    });
    if (err) return std::unexpected(*err);
    return r;
}

std::expected<FileQuery, std::string> read_file_query_query(std::string_view query) {
    FileQuery r;
    static constexpr std::array<std::string_view, 6> names = {"file", "host", "cookie", "edit", "cmd", "wait"};
    auto err = read_query_fields(query, names, [&](std::size_t i, std::string v) -> std::optional<std::string> {
        switch (i) {
            case 0: r.file = std::move(v); break;
            case 1: r.host = std::move(v); break;
            case 2: r.cookie = std::move(v); break;
            case 3: return query_bool(v, r.edit);
            case 4: r.cmd = std::move(v); break;
            default: return query_bool(v, r.wait);
        }
        return std::nullopt;
    });
    if (err) return std::unexpected(*err);
    return r;
}

// ---- Writers ----

std::string client_bridge_request_to_json(const std::string& request_id, const ClientBridgeRequestPayload& payload) {
    std::string out = "{\"type\":\"client/request\",\"request_id\":";
    json::append_string(out, request_id);
    out += ",\"payload\":{\"action\":";
    json::append_string(out, payload.action);
    if (payload.tab && !payload.tab->is_null()) {
        out += ",\"tab\":";
        json::append_compact(out, *payload.tab);
    }
    out += "}}";
    return out;
}

std::string extension_of(std::string_view name) {
    if (name == "..") return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

std::optional<IfsTreeNode> ifs_node_from_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    IfsTreeNode node;
    node.path = base::json::to_valid_utf8(path.string());
    node.name = base::json::to_valid_utf8(name);
    const bool folder = S_ISDIR(st.st_mode);
    node.type = folder ? "folder" : "file";
    node.leaf = !folder;
    node.size = folder ? 0 : static_cast<std::uint64_t>(st.st_size);
    node.extension = folder ? std::string() : extension_of(node.name);
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    node.modfication = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    return node;
}

namespace {

void append_node_http(std::string& out, const IfsTreeNode& n) {
    out += "{\"type\":";
    json::append_string(out, n.type);
    out += ",\"path\":";
    json::append_string(out, n.path);
    out += ",\"name\":";
    json::append_string(out, n.name);
    out += n.leaf ? ",\"leaf\":true" : ",\"leaf\":false";
    out += ",\"childNodes\":[";
    for (std::size_t i = 0; i < n.child_nodes.size(); ++i) {
        if (i) out += ",";
        append_node_http(out, n.child_nodes[i]);
    }
    out += "],\"modfication\":" + std::to_string(n.modfication);
    out += ",\"extension\":";
    json::append_string(out, n.extension);
    out += ",\"size\":" + std::to_string(n.size) + "}";
}

json::Value node_value(const IfsTreeNode& n) {
    json::Object o;
    json::Array children;
    for (const auto& c : n.child_nodes) children.push_back(node_value(c));
    o.set("childNodes", std::move(children));
    o.set("extension", n.extension);
    o.set("leaf", n.leaf);
    o.set("modfication", n.modfication);
    o.set("name", n.name);
    o.set("path", n.path);
    o.set("size", n.size);
    o.set("type", n.type);
    return o;
}

}  // namespace

std::string ifs_nodes_to_http_json(const std::vector<IfsTreeNode>& nodes) {
    std::string out = "[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) out += ",";
        append_node_http(out, nodes[i]);
    }
    return out + "]";
}

json::Value ifs_nodes_to_value(const std::vector<IfsTreeNode>& nodes) {
    json::Array out;
    for (const auto& n : nodes) out.push_back(node_value(n));
    return out;
}

}  // namespace quovanta::yvo::models
