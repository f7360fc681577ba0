#pragma once
// The program's own web files (pages, scripts, style sheet, font, images),
// built into the program: each stored brotli-compressed under its absolute
// path, with the size of its bytes, and uncompressed anew on every request.
// The table is produced at build time by the asset packer (desktop/tools/
// asset-packer) from the front end's output folder and is read-only for the
// life of the program: lookups may run on any thread at once.
//
// `answer` is how the shell's pages are served: query and fragment dropped,
// escapes decoded, "." parts and empty parts dropped, then the path itself,
// the path with ".html", the path with "/index.html" and finally the main
// page "/index.html": a path that matches no file answers the main page.

#include "platform/src/webview/shell.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta {

// One embedded file. The views point into the program's data (or into
// storage the table's creator keeps alive).
struct AssetEntry {
    // Absolute ("/" first), "/" between the parts; letter case counts.
    std::string_view path;
    // One complete brotli stream of the file's bytes.
    std::string_view stored;
    // The size of the file's bytes: what the stream must uncompress to.
    std::size_t file_bytes = 0;
};

class EmbeddedAssetTable {
public:
    EmbeddedAssetTable() = default;
    // `script_hashes`: "'sha256-<Base64>'" of each JavaScript file, by path.
    EmbeddedAssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes);

    // The entry with exactly this path; none otherwise.
    const AssetEntry* find(std::string_view path) const;
    // The file's bytes, uncompressed into a new buffer; nothing when no entry
    // has exactly this path; an error text when the stored stream is not
    // one complete stream of exactly the recorded size.
    std::expected<std::optional<std::string>, std::string> lookup(std::string_view path) const;
    // The script hashes of a page: the table's own (pages have none of their
    // own).
    std::vector<std::string> page_script_hashes(std::string_view page_path) const;

    // The answer to a request for `uri` on the program's origin `origin`
    // ("<scheme>://<host>"): status 200, the file's bytes and the content
    // type of the path that found it. A stored stream that does not
    // uncompress is answered 500 with the reason as plain text.
    platform::webview::Asset answer(std::string_view origin, std::string_view uri) const;
    // The shell's asset source for the program's scheme: `answer` on the
    // request's address. The source holds a copy of the table (views only).
    platform::webview::AssetSource source(std::string origin) const;

    const std::vector<AssetEntry>& entries() const { return entries_; }
    const std::vector<std::string>& script_hashes() const { return script_hashes_; }

private:
    // Sorted by path, for the lookup.
    std::vector<AssetEntry> entries_;
    std::vector<std::string> script_hashes_;
};

// Uncompresses one stored stream that must give exactly `file_bytes` bytes.
std::expected<std::string, std::string> uncompress_asset(std::string_view stored, std::size_t file_bytes);

// The key a request's address looks up: the path after `origin` ("" for an
// address outside it), query and fragment cut, one final "/" dropped,
// escapes decoded (invalid UTF-8 as U+FFFD), "/" and "\" as separators,
// empty and "." parts dropped, ".." kept; "/index.html" for the root.
std::string asset_key(std::string_view origin, std::string_view uri);

// The content type of a path's extension: "text/html", "text/javascript",
// "text/css", "image/svg+xml", "font/ttf", else "application/octet-stream".
std::string_view asset_content_type(std::string_view path);

// Every file of the table uncompressed, by its path without the leading
// "/" (the form in which the installed applications' scheme holds the SDK);
// the first file that does not uncompress, named, otherwise.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> unpack_table(
    const EmbeddedAssetTable& table);

// The program's own table, generated at build time.
EmbeddedAssetTable embedded_asset_table();
// The installed applications' SDK (desktop/sdk's build), generated at build
// time: its files under "/sdk/".
EmbeddedAssetTable sdk_asset_table();

}  // namespace quovanta
