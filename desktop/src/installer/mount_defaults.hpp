#pragma once
// The Mount application's command defaults: the two defaults files of a
// folder are copied into its storage folder where the user has no such file
// yet. A file the user has, edited or not, is never replaced; both files are
// checked before either is written, and a failed copy takes back what this
// run created.

#include <expected>
#include <filesystem>
#include <string>

namespace quovanta::installer {

std::expected<void, std::string> install_mount_defaults(const std::filesystem::path& defaults, const std::filesystem::path& target);

// The Mount application's storage folder:
// <data home>/Quovanta/application-data/dev.quovanta.mount.
std::expected<std::filesystem::path, std::string> mount_storage_folder();

}  // namespace quovanta::installer
