#include "desktop/tools/asset-packer/packer.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

namespace quovanta::asset_packer {

namespace fs = std::filesystem;

namespace {

constexpr int window_bits = 22;

std::expected<std::string, std::string> read_file(const fs::path& file, std::size_t size) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(size)) ||
        in.peek() != std::ifstream::traits_type::eof()) {
        return std::unexpected("could not read " + file.string() + " (changed while packing?)");
    }
    return bytes;
}

// The regular files below `folder` with their sizes, every bound checked.
std::expected<std::vector<std::pair<fs::path, std::size_t>>, std::string> list_files(const fs::path& folder,
                                                                                     const PackOptions& options) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return std::unexpected("not a folder: " + folder.string());
    }
    std::vector<std::pair<fs::path, std::size_t>> files;
    fs::recursive_directory_iterator it(folder, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error)) {
            continue;
        }
        if (files.size() == options.max_files) {
            return std::unexpected("more than " + std::to_string(options.max_files) + " files in " + folder.string());
        }
        auto size = it->file_size(error);
        if (error) {
            break;
        }
        if (size > options.max_file_bytes) {
            return std::unexpected("larger than " + std::to_string(options.max_file_bytes) +
                                   " bytes: " + it->path().string());
        }
        files.emplace_back(it->path(), static_cast<std::size_t>(size));
    }
    if (error) {
        return std::unexpected("could not list " + folder.string() + ": " + error.message());
    }
    return files;
}

// A C++ string literal of any bytes: printable ASCII as it is, the rest as
// three-digit octal escapes (never taken with a digit after them).
void append_literal(std::string& out, std::string_view bytes) {
    out += '"';
    std::size_t line = 0;
    for (unsigned char c : bytes) {
        if (line >= 100) {
            out += "\"\n    \"";
            line = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
            ++line;
        } else {
            out += '\\';
            out += static_cast<char>('0' + (c >> 6));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
            line += 4;
        }
    }
    out += '"';
}

}  // namespace

std::expected<std::string, std::string> compress(std::string_view bytes, int quality) {
    std::string stored(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t stored_size = stored.size();
    if (BrotliEncoderCompress(quality, window_bits, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &stored_size,
                              reinterpret_cast<std::uint8_t*>(stored.data())) != BROTLI_TRUE) {
        return std::unexpected(std::string("brotli could not compress it"));
    }
    stored.resize(stored_size);
    return stored;
}

std::string script_hash(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
    int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(length)) +
           "'";
}

std::expected<PackedTable, std::string> pack_folder(const fs::path& folder, const PackOptions& options) {
    auto files = list_files(folder, options);
    if (!files) {
        return std::unexpected(files.error());
    }
    PackedTable table;
    std::vector<std::pair<std::string, std::string>> scripts;
    for (const auto& [file, size] : *files) {
        auto bytes = read_file(file, size);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        std::string path = "/" + file.lexically_relative(folder).generic_string();
        auto stored = compress(*bytes, options.quality);
        if (!stored) {
            return std::unexpected(stored.error() + ": " + file.string());
        }
        if (path.ends_with(".js")) {
            scripts.emplace_back(path, script_hash(*bytes));
        }
        table.files.push_back(PackedFile{.path = std::move(path), .stored = std::move(*stored), .file_bytes = size});
    }
    std::ranges::sort(table.files, {}, &PackedFile::path);
    std::ranges::sort(scripts);
    for (auto& [path, hash] : scripts) {
        table.script_hashes.push_back(std::move(hash));
    }
    return table;
}

std::string generated_source(const PackedTable& table, std::string_view function) {
    // The data lies in a namespace named after the function, so that two
    // generated tables may share a unity batch.
    std::string name(function);
    std::string out =
        "// Generated at build time by the asset packer from the front end's output folder.\n"
        "#include \"desktop/src/main/embedded_assets.hpp\"\n\n"
        "#include <array>\n\n"
        "namespace quovanta {\n\nnamespace " +
        name + "_data {\n\n";
    out += "constexpr std::array<AssetEntry, " + std::to_string(table.files.size()) + "> entries{{\n";
    for (const auto& file : table.files) {
        out += "  {std::string_view(";
        append_literal(out, file.path);
        out += ", " + std::to_string(file.path.size()) + "),\n   std::string_view(";
        append_literal(out, file.stored);
        out += ", " + std::to_string(file.stored.size()) + "),\n   " + std::to_string(file.file_bytes) + "},\n";
    }
    out += "}};\n\n";
    out +=
        "constexpr std::array<std::string_view, " + std::to_string(table.script_hashes.size()) + "> script_hashes{{\n";
    for (const auto& hash : table.script_hashes) {
        out += "  ";
        append_literal(out, hash);
        out += ",\n";
    }
    out += "}};\n\n}  // namespace " + name + "_data\n\nEmbeddedAssetTable " + name + "();\n\nEmbeddedAssetTable " +
           name + "() { return EmbeddedAssetTable(" + name + "_data::entries, " + name +
           "_data::script_hashes); }\n\n}  // namespace quovanta\n";
    return out;
}

}  // namespace quovanta::asset_packer
