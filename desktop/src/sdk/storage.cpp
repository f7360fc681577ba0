#include "desktop/src/sdk/storage.hpp"

#include "desktop/src/sdk/fs.hpp"

#include "platform/src/files/whole_file.hpp"
#include "platform/src/folders/folders.hpp"
#include "product-mcp/src/json/value.hpp"

#include <sys/stat.h>

#include <system_error>

namespace quovanta::sdk::storage {

namespace stdfs = std::filesystem;

namespace {

// A stored value past this is refused on reading, as every read is bounded.
constexpr std::size_t kMaxStoredBytes = fs::kMaxReadBytes;

}  // namespace

bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 80) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<stdfs::path, std::string> storage_folder(std::string_view application_id) {
    auto product = platform::folders::quovanta_data_dir();
    if (!product) return std::unexpected(std::string("the operating system did not provide a local data directory"));
    return stdfs::path(*product) / "application-data" / std::string(application_id);
}

std::expected<stdfs::path, std::string> prepare_storage_folder(std::string_view application_id) {
    auto folder = storage_folder(application_id);
    if (!folder) return folder;
    std::error_code error;
    stdfs::create_directories(*folder, error);
    if (!error && !stdfs::is_directory(*folder, error)) error = std::make_error_code(std::errc::not_a_directory);
    if (error) return std::unexpected("could not create application storage: " + base::IoError::from_error_code(error).display());
    return folder;
}

std::expected<void, std::string> write_storage(const stdfs::path& folder, std::string_view key, std::string_view value) {
    auto parsed = mcp::json::read(value);
    if (!parsed) return std::unexpected("invalid application storage JSON: " + parsed.error());
    const std::string text = mcp::json::write_pretty(*parsed);
    // What could not be read back is not stored.
    if (text.size() > kMaxStoredBytes)
        return std::unexpected("application storage value is too large (more than " + std::to_string(kMaxStoredBytes) +
                               " bytes)");
    const stdfs::path temporary = folder / (std::string(key) + "." + fs::fresh_uuid() + ".tmp");
    fs::TempFileGuard guard(temporary);
    if (auto written = fs::write_new_file(temporary, text); !written)
        return std::unexpected("could not write application storage: " + written.error());
    const stdfs::path target = folder / (std::string(key) + ".json");
    struct stat st {};
    const bool existed = ::lstat(target.c_str(), &st) == 0;
    if (auto published = fs::publish_replacement(temporary, target, existed); !published)
        return std::unexpected("could not install application storage: " + published.error());
    guard.disarm();
    return {};
}

std::expected<std::string, std::string> read_storage(const stdfs::path& folder, std::string_view key) {
    const stdfs::path path = folder / (std::string(key) + ".json");
    std::error_code error;
    if (!stdfs::is_regular_file(path, error)) return std::string("null");
    auto text = platform::files::read_text_file(path, kMaxStoredBytes);
    if (!text) return std::unexpected("could not read application storage: " + text.error()->display());
    auto value = mcp::json::read(*text);
    if (!value) return std::unexpected("invalid application storage JSON: " + value.error());
    return mcp::json::write_compact(*value);
}

}  // namespace quovanta::sdk::storage
