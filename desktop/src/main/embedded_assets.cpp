/*
 * Answers requests for web files from a table of brotli-compressed entries held in memory. An
 * address becomes a key in `asset_key`, the key is looked up by binary search, and the entry found
 * is uncompressed into a new buffer. The constructor sorts the entries once and the lookups are
 * const, so they depend on that order and change nothing. A stream that does not uncompress is
 * reported as text, which `lookup` passes on, `answer` turns into a 500 and `unpack_table` stops
 * at.
 */
#include "desktop/src/main/embedded_assets.hpp"

#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace quovanta {

namespace {

constexpr std::string_view main_page = "/index.html";

bool by_path(const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }

}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable(std::span<const AssetEntry> entries,
                                       std::span<const std::string_view> script_hashes)
    : entries_(entries.begin(), entries.end()), script_hashes_(script_hashes.begin(), script_hashes.end()) {
    // `find` searches by halves and would miss entries in an unsorted table. The sort is not
    // stable, so which of two entries with the same path is found is unspecified.
    std::ranges::sort(entries_, by_path);
}

const AssetEntry* EmbeddedAssetTable::find(std::string_view path) const {
    auto it = std::ranges::lower_bound(entries_, path, std::less<>{}, &AssetEntry::path);
    // The search gives the first path not less than the wanted one: with "/a" and "/c" stored,
    // "/b" lands on "/c", hence the comparison. The pointer leads into `entries_` and is valid
    // only as long as this table is.
    return it != entries_.end() && it->path == path ? &*it : nullptr;
}

std::expected<std::optional<std::string>, std::string> EmbeddedAssetTable::lookup(std::string_view path) const {
    const AssetEntry* entry = find(path);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return uncompress_asset(entry->stored, entry->file_bytes);
}

std::vector<std::string> EmbeddedAssetTable::page_script_hashes(std::string_view) const { return script_hashes_; }

std::expected<std::string, std::string> uncompress_asset(std::string_view stored, std::size_t file_bytes) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::unexpected(std::string("out of memory"));
    }
    // The recorded size bounds the output: a stream that wants to give more
    // is refused as soon as the buffer is full.
    std::string bytes(file_bytes, '\0');
    const auto* in = reinterpret_cast<const std::uint8_t*>(stored.data());
    std::size_t in_left = stored.size();
    auto* out = reinterpret_cast<std::uint8_t*>(bytes.data());
    std::size_t out_left = bytes.size();
    // One call is enough because the whole input and the whole output buffer are there from the
    // start. It lowers `in_left` and `out_left`, which the checks below read.
    BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &out, nullptr);
    switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // With 100 bytes recorded and a stream of 60, `out_left` is 40 and the text says "60
            // of 100".
            if (out_left != 0) {
                return std::unexpected("the stream gives " + std::to_string(file_bytes - out_left) + " of " +
                                       std::to_string(file_bytes) + " bytes");
            }
            if (in_left != 0) {
                return std::unexpected(std::string("data follows the end of the stream"));
            }
            return bytes;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            return std::unexpected("the stream gives more than " + std::to_string(file_bytes) + " bytes");
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            return std::unexpected(std::string("the stream is cut short"));
        case BROTLI_DECODER_RESULT_ERROR:
            break;
    }
    return std::unexpected(std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
}

std::string asset_key(std::string_view origin, std::string_view uri) {
    // Cut before decoding, so that an escaped "?" or "#" stays part of the path.
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string_view path;
    if (uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/')) {
        path = uri.substr(origin.size());
    }
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    std::string decoded = yvo::logic::decode_local_path(path);
    std::string key;
    std::string_view rest = decoded;
    // Each kept part brings its own leading "/", as the table's paths have: "/a//./b\c" gives
    // "/a/b/c".
    while (!rest.empty()) {
        auto end = rest.find_first_of("/\\");
        std::string_view part = rest.substr(0, end);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return key.empty() ? std::string(main_page) : key;
}

std::string_view asset_content_type(std::string_view path) {
    auto slash = path.rfind('/');
    // Only the last part is searched for a dot: "/v1.2/readme" has no extension.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (extension == ".html") return "text/html";
    if (extension == ".js") return "text/javascript";
    if (extension == ".css") return "text/css";
    if (extension == ".svg") return "image/svg+xml";
    if (extension == ".ttf") return "font/ttf";
    return "application/octet-stream";
}

platform::webview::Asset EmbeddedAssetTable::answer(std::string_view origin, std::string_view uri) const {
    std::string key = asset_key(origin, uri);
    const AssetEntry* entry = find(key);
    for (std::string_view suffix : {".html", "/index.html"}) {
        if (entry == nullptr) {
            entry = find(key + std::string(suffix));
        }
    }
    if (entry == nullptr) {
        // A missing script or image is therefore answered with status 200 and the main page's
        // HTML, not with a 404.
        entry = find(main_page);
    }
    if (entry == nullptr) {
        // Only a table without the main page gets here.
        return {.bytes = "Not Found", .mime = "text/plain; charset=utf-8", .status = 404, .headers = {}};
    }
    auto bytes = uncompress_asset(entry->stored, entry->file_bytes);
    if (!bytes) {
        return {.bytes = "could not uncompress the embedded file " + std::string(entry->path) + ": " + bytes.error(),
                .mime = "text/plain; charset=utf-8",
                .status = 500,
                .headers = {}};
    }
    // The type comes from the entry's path, not the key: "/docs" found as "/docs.html" would
    // otherwise have no extension.
    return {
        .bytes = std::move(*bytes), .mime = std::string(asset_content_type(entry->path)), .status = 200, .headers = {}};
}

std::expected<std::map<std::string, std::string, std::less<>>, std::string> unpack_table(
    const EmbeddedAssetTable& table) {
    std::map<std::string, std::string, std::less<>> files;
    for (const AssetEntry& entry : table.entries()) {
        auto bytes = uncompress_asset(entry.stored, entry.file_bytes);
        if (!bytes) return std::unexpected("could not uncompress " + std::string(entry.path) + ": " + bytes.error());
        // The path must not be empty, or `substr(1)` throws. Of two equal paths the first is kept.
        files.emplace(std::string(entry.path.substr(1)), std::move(*bytes));
    }
    return files;
}

platform::webview::AssetSource EmbeddedAssetTable::source(std::string origin) const {
    return [table = *this, origin = std::move(origin)](const platform::webview::AssetRequest& request) {
        return table.answer(origin, request.uri);
    };
}

}  // namespace quovanta
