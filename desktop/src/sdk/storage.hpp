#pragma once
// Each installed application's key-value store of JSON values: one file
// "<key>.json" per key, pretty-printed with sorted members, in the
// application's own folder under the product's data folder
// ("application-data/<id>"). A write stages "<key>.<uuid>.tmp", flushes
// it, renames it into place and flushes the folder, so a key holds its old
// or its new value whatever stops the program; a failed write removes its
// staged file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quovanta::sdk::storage {

// 1 to 80 ASCII letters, digits, underscores and hyphens.
bool valid_key(std::string_view key);

// The application's storage folder (not created): "the operating system
// did not provide a local data directory" when there is none.
std::expected<std::filesystem::path, std::string> storage_folder(std::string_view application_id);

// The folder, created with its parents (0700, the folder set so whatever
// the umask): "could not create application storage: <error>". It belongs
// to the package folder that first used it: the package of `package_root`,
// or, for another folder that declares the same id, "application storage
// of <id> belongs to the package in <folder>".
std::expected<std::filesystem::path, std::string> prepare_storage_folder(std::string_view application_id,
                                                                         const std::filesystem::path& package_root);

// Keys one application may store; a new one past them is refused.
inline constexpr std::size_t kMaxStoredKeys = 4096;

// Every application's storage made private (folders 0700, files 0600), as
// earlier versions may have left it readable: at the program's start.
std::error_code tighten_storage();

// Stores the JSON text `value` (any layout) under `key` in `folder`.
std::expected<void, std::string> write_storage(const std::filesystem::path& folder, std::string_view key,
                                               std::string_view value);

// The stored value as compact JSON text; "null" when nothing is stored.
std::expected<std::string, std::string> read_storage(const std::filesystem::path& folder, std::string_view key);

}  // namespace quovanta::sdk::storage
