/*
 * Answers a page address from an embedded asset table with a body, a content type and a status.
 * serve_page turns the address into a name and tries keys in a fixed order; find_bytes fetches the
 * stored bytes, and content_type judges those bytes before it looks at the key. No state is kept
 * between calls.
 */
#include "desktop-client/src/main/pages.hpp"

#include "desktop-client/src/api/authority.hpp"
#include "desktop-client/src/api/text.hpp"

#include <optional>
#include <string>

namespace quovanta {
EmbeddedAssetTable client_asset_table();
}  // namespace quovanta

namespace quovanta_client {

namespace {

std::optional<std::string> find_bytes(const quovanta::EmbeddedAssetTable& table, const std::string& key) {
    // The outer level is empty for an unknown key, the inner one for unusable content, so both are
    // checked before the double dereference below.
    auto found = table.lookup(key);
    // A stored stream that does not uncompress counts as missing.
    if (!found || !*found) return std::nullopt;
    return std::move(**found);
}

std::string content_type(std::string_view path, std::string_view bytes) {
    if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF")) return "application/font-woff";
    // The length 4 is spelled out because the literal holds NUL bytes: without it the view would
    // be empty, and an empty prefix matches every file.
    if (bytes.starts_with(std::string_view("\0\1\0\0", 4)) || bytes.starts_with("OTTO") || bytes.starts_with("true")) {
        return "application/font-sfnt";
    }
    std::string_view head = bytes.substr(0, 64);
    // Lowers only the content's side, so the prefixes passed in must be lower case already.
    auto starts_with_nocase = [&](std::string_view prefix) {
        if (head.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(head[i])) != prefix[i]) return false;
        }
        return true;
    };
    if (starts_with_nocase("<!doctype html") || starts_with_nocase("<html")) return "text/html";
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (extension == "css") return "text/css";
    if (extension == "js") return "text/javascript";
    return "text/html";
}

}  // namespace

platform::webview::Asset serve_page(const quovanta::EmbeddedAssetTable& table, std::string_view uri) {
    // Cut before decoding, so an escaped "%3F" stays part of the name.
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string_view path;
    if (uri.starts_with(kLocalOrigin)) path = uri.substr(kLocalOrigin.size());
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    std::string name =
        decoded.empty() ? std::string("index.html") : (decoded.front() == '/' ? decoded.substr(1) : decoded);
    // A path "/app/?x=1" tries "/app", "/app.html", "/app/index.html", then "/index.html"; an
    // unknown path thus gets the index page with status 200.
    for (const std::string& key :
         {"/" + name, "/" + name + ".html", "/" + name + "/index.html", std::string("/index.html")}) {
        if (auto bytes = find_bytes(table, key)) {
            // Must come before the bytes are moved into the answer.
            std::string mime = content_type(key, *bytes);
            return {.bytes = std::move(*bytes), .mime = std::move(mime), .status = 200, .headers = {}};
        }
    }
    return {.bytes = "asset not found: " + name, .mime = "text/plain", .status = 500, .headers = {}};
}

quovanta::EmbeddedAssetTable client_pages() { return quovanta::client_asset_table(); }

}  // namespace quovanta_client
