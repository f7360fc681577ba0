#pragma once
// Unpacking an installable application (a ZIP archive of its package
// folder) into an empty folder, then confirming that the result is an
// application package: its quovanta.package.json names an id.
//
// The archive is not trusted. Its entry count and the sizes its directory
// declares are bounded, and every entry's header is read, before anything
// is created. Names that climb out of the destination or are absolute,
// symbolic links and entries that cannot be read end the extraction; each
// entry's content stops at its declared size (the bytes written are
// counted, more or fewer than declared is a failure), and a failed
// extraction takes back everything it made.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quovanta::installer {

struct ExtractionLimits {
    std::uint64_t max_entries = 10000;
    std::uint64_t max_total_bytes = std::uint64_t(512) << 20;
};

std::expected<void, std::string> extract_application(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                                     const ExtractionLimits& limits = {});

std::expected<void, std::string> check_package_manifest_id(const std::filesystem::path& folder);

// The entry name as a relative path inside the destination (both slashes
// separate, no root, no drive or share, never climbing above its start,
// no NUL); none when the name is unsafe.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

}  // namespace quovanta::installer
