/*
 * Keeps JSON values for installed applications as files, in a folder that one package claims. A
 * caller checks the key with valid_key and takes the folder from prepare_storage_folder, which
 * records or compares the owning package; that folder then goes to write_storage and read_storage.
 * Both of these parse the text and write it out again, so the layout an application sent is not
 * kept. No state is held in memory between calls.
 */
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

// The file that names the package folder the storage belongs to.
constexpr std::string_view kPackageMarker = ".package";

// The keys stored in `folder` ("<key>.json" files).
std::size_t stored_keys(const stdfs::path& folder) {
    // An error on opening gives 0 and one on advancing ends the count early, so the result is what
    // could be listed. A staged "theme.<uuid>.tmp" adds nothing, nor does ".package", whose
    // extension is empty.
    std::size_t count = 0;
    std::error_code error;
    for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        count += it->path().extension() == ".json";
    return count;
}

}  // namespace

// Refusing dots and slashes keeps a key from naming another folder or the ".package" marker.
bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 80) return false;
    for (char c : key) {
        // Explicit ranges do not depend on the locale, and the bytes of a multi-byte UTF-8
        // character fall outside them.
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

std::expected<stdfs::path, std::string> prepare_storage_folder(std::string_view application_id,
                                                               const stdfs::path& package_root) {
    auto folder = storage_folder(application_id);
    if (!folder) return folder;
    std::error_code error = platform::folders::make_private_folder(*folder);
    if (error) return std::unexpected("could not create application storage: " + base::IoError::from_error_code(error).display());
    // The storage is the package's that first used it: a package in another
    // folder that declares the same id later is refused it.
    const stdfs::path marker = *folder / kPackageMarker;
    // The marker holds the package folder as plain text and is compared exactly, so another
    // spelling of the same folder counts as a different owner.
    auto owner = platform::files::read_text_file(marker, 65536);
    if (owner) {
        if (*owner != package_root.string())
            return std::unexpected("application storage of " + std::string(application_id) +
                                   " belongs to the package in " + *owner);
        return folder;
    }
    // Only a missing marker means the folder is unclaimed. Any other read error must stop here, or
    // the next step would overwrite the claim of a package that could not be read.
    if (const auto* io = base::find_io_error(*owner.error()); !io || io->kind() != base::IoErrorKind::NotFound)
        return std::unexpected("could not read application storage: " + owner.error()->display());
    if (auto written = platform::files::replace_file(marker, package_root.string(), 0600); !written)
        return std::unexpected("could not create application storage: " + written.error()->display());
    return folder;
}

std::error_code tighten_storage() {
    auto product = platform::folders::quovanta_data_dir();
    // Without a data folder there is nothing to tighten, which counts as success.
    if (!product) return {};
    return platform::folders::tighten_private_tree(stdfs::path(*product) / "application-data");
}

// Precondition: `key` satisfies valid_key, as it becomes part of the file name as it stands.
// Invalid JSON is refused before the disk is touched.
std::expected<void, std::string> write_storage(const stdfs::path& folder, std::string_view key, std::string_view value) {
    auto parsed = mcp::json::read(value);
    if (!parsed) return std::unexpected("invalid application storage JSON: " + parsed.error());
    const std::string text = mcp::json::write_pretty(*parsed);
    // What could not be read back is not stored.
    if (text.size() > kMaxStoredBytes)
        return std::unexpected("application storage value is too large (more than " + std::to_string(kMaxStoredBytes) +
                               " bytes)");
    const stdfs::path target = folder / (std::string(key) + ".json");
    struct stat st {};
    // lstat also finds a link whose target is gone. Replacing an existing key skips the limit:
    // with 4096 keys stored, a new value for one of them is accepted and a 4097th key is refused.
    const bool existed = ::lstat(target.c_str(), &st) == 0;
    if (!existed && stored_keys(folder) >= kMaxStoredKeys)
        return std::unexpected("application storage holds " + std::to_string(kMaxStoredKeys) +
                               " keys, the most an application may store");
    const stdfs::path temporary = folder / (std::string(key) + "." + fs::fresh_uuid() + ".tmp");
    // Set up before the file is created, so that the error returns below, including one after a
    // partial write, leave no staged file.
    fs::TempFileGuard guard(temporary);
    if (auto written = fs::write_new_file(temporary, text, 0600); !written)
        return std::unexpected("could not write application storage: " + written.error());
    if (auto published = fs::publish_replacement(temporary, target, existed); !published)
        return std::unexpected("could not install application storage: " + published.error());
    // The staged name has become the target by now, so there is nothing left to remove.
    guard.disarm();
    return {};
}

std::expected<std::string, std::string> read_storage(const stdfs::path& folder, std::string_view key) {
    const stdfs::path path = folder / (std::string(key) + ".json");
    std::error_code error;
    // A missing file, something other than a regular file and a failed status query all read as
    // "null".
    if (!stdfs::is_regular_file(path, error)) return std::string("null");
    auto text = platform::files::read_text_file(path, kMaxStoredBytes);
    if (!text) return std::unexpected("could not read application storage: " + text.error()->display());
    auto value = mcp::json::read(*text);
    if (!value) return std::unexpected("invalid application storage JSON: " + value.error());
    return mcp::json::write_compact(*value);
}

}  // namespace quovanta::sdk::storage
