#pragma once
// The asset packer: the front end's output folder becomes the program's
// embedded asset table. Each regular file is one entry, keyed by its path
// below the folder with "/" between the parts and "/" in front, its bytes
// stored as one brotli stream (window of 22 bits); each ".js" file's
// SHA-256 goes into the script hashes, by path. The result is written as a
// C++ source that defines the table function (`quovanta::
// embedded_asset_table()` for the program).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::asset_packer {

struct PackedFile {
    std::string path;
    std::string stored;
    std::size_t file_bytes = 0;
};

struct PackedTable {
    // Sorted by path in byte order.
    std::vector<PackedFile> files;
    std::vector<std::string> script_hashes;
};

struct PackOptions {
    // Brotli's quality, 0 to 11.
    int quality = 11;
    // Checked before anything is read.
    std::size_t max_files = 4096;
    std::size_t max_file_bytes = 64u << 20;
};

// Fails with a text naming the folder or file for a missing folder, an
// unreadable file, too many or too large files.
std::expected<PackedTable, std::string> pack_folder(const std::filesystem::path& folder, const PackOptions& options);

// One complete brotli stream of `bytes` at `quality`, window of 22 bits.
std::expected<std::string, std::string> compress(std::string_view bytes, int quality);

// "'sha256-" + standard Base64 of the SHA-256 of `bytes` + "'".
std::string script_hash(std::string_view bytes);

// The C++ source of the table.
std::string generated_source(const PackedTable& table, std::string_view function);

}  // namespace quovanta::asset_packer
