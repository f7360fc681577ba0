#pragma once
// The environment manager's request and reply records: what the pages send
// on /ws, the JSON bodies and query strings of the HTTP routes, the bridge
// requests of /mcp, and the file-tree nodes of the local file browser.
//
// Reading rules (every record read): a JSON object whose keys are matched
// exactly (unknown keys skipped), a key given twice refused; or, except for
// WsEnvelope, the array of its values in key order. Presence per key:
// required (absent refused), optional (absent or null: not given), defaulted
// (absent: the empty text; null refused). Refusals are the reader's texts
// ("missing field `path`", "duplicate field `kind`", "invalid type: ...").

#include "product-mcp/src/json/value.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quovanta::yvo::models {

namespace json = mcp::json;

struct Info {
    std::optional<std::string> cookie;
    std::optional<std::string> cmd;
    std::optional<bool> wait;
};

struct FileQuery {
    std::optional<std::string> file;
    std::optional<std::string> host;
    std::optional<std::string> cookie;
    std::optional<bool> edit;
    std::optional<std::string> cmd;
    std::optional<bool> wait;
};

struct IfsPost {
    std::string kind;
    std::string path;
    std::string node;
};

struct IfsDownload {
    std::string path;
    std::string file;
    std::string host;
    std::string cookie;
};

struct IfsSave {
    std::string path;
    json::Value content;
};
using IfsSaveRaw = IfsSave;

struct IfsRemove {
    std::string path;
};

struct ServerPost {
    std::string url;
    std::string title;
};

struct CallRequest {
    std::string conn_id;  // hyphenated lower case
    json::Value message;
};

struct ClientBridgeRequestPayload {
    std::string action;
    std::optional<json::Value> tab;
};

struct ClientBridgeRequestText {
    std::string type;
    std::string client_uuid;
    ClientBridgeRequestPayload payload;
};

struct ClientBridgeResponse {
    std::string type;
    std::string request_id;
    json::Value payload;
};

enum class WsKind { Cmd, File, Ifs, IfsLoad, IfsBin, IfsDownload, IfsSave, IfsRawSave, IfsRemove, IfsOpen, Ready, Server, Ping };

struct WsRequest {
    WsKind kind = WsKind::Ping;
    std::variant<std::monostate, Info, FileQuery, IfsPost, IfsDownload, IfsSave, IfsRemove, ServerPost> payload;
};

struct WsEnvelope {
    std::string id;
    WsRequest request;
};

using ReadResult = std::optional<std::string>;  // the refusal, or nothing

// From a JSON value.
std::expected<Info, std::string> read_info(const json::Value& v);
std::expected<FileQuery, std::string> read_file_query(const json::Value& v);
std::expected<IfsPost, std::string> read_ifs_post(const json::Value& v);
std::expected<IfsDownload, std::string> read_ifs_download(const json::Value& v);
std::expected<IfsSave, std::string> read_ifs_save(const json::Value& v);
std::expected<IfsRemove, std::string> read_ifs_remove(const json::Value& v);
std::expected<ServerPost, std::string> read_server_post(const json::Value& v);
std::expected<CallRequest, std::string> read_call_request(const json::Value& v);
std::expected<ClientBridgeRequestPayload, std::string> read_client_bridge_payload(const json::Value& v);
std::expected<ClientBridgeRequestText, std::string> read_client_bridge_request(const json::Value& v);
std::expected<ClientBridgeResponse, std::string> read_client_bridge_response(const json::Value& v);
// The envelope of a /ws text: an object only.
std::expected<WsEnvelope, std::string> read_ws_envelope(const json::Value& v);

// From a query string (form-decoded names and values; unknown names
// skipped; a known name twice, or a bool other than true/false, refused).
std::expected<Info, std::string> read_info_query(std::string_view query);
std::expected<FileQuery, std::string> read_file_query_query(std::string_view query);

// One name=value pair list of a query, form-decoded ("+" a blank, invalid
// UTF-8 as U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// {"type":"client/request","request_id":...,"payload":{"action":...[,"tab":...]}}
std::string client_bridge_request_to_json(const std::string& request_id, const ClientBridgeRequestPayload& payload);

struct IfsTreeNode {
    std::string type;  // "folder" or "file"
    std::string path;
    std::string name;
    bool leaf = true;
    std::vector<IfsTreeNode> child_nodes;
    std::uint64_t modfication = 0;
    std::string extension;
    std::uint64_t size = 0;
};

// The node of a local path (its metadata read through links); none when the
// metadata cannot be read or the path has no last component.
std::optional<IfsTreeNode> ifs_node_from_path(const std::filesystem::path& path);
// The extension rule: behind the last dot, none when there is no dot, when
// the only dot is the first character, or for "..".
std::string extension_of(std::string_view name);

// The HTTP form: keys in record order.
std::string ifs_nodes_to_http_json(const std::vector<IfsTreeNode>& nodes);
// The /ws form: a generic value (keys in byte order when written).
json::Value ifs_nodes_to_value(const std::vector<IfsTreeNode>& nodes);

}  // namespace quovanta::yvo::models
