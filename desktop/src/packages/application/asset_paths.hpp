#pragma once
// Window entries and application asset paths: the one resolver of an
// application id and a package-relative path to a file inside that
// application's package (every asset request and every packaged window
// entry goes through it), the turning of a window's entry into the URL its
// web view loads, and the local-file protocol's check of a requested file
// against the folders granted to the calling application.
//
// Blocking file-system work; the registry's read lock is held only to copy
// the package folder.

#include "desktop/src/packages/application/local_file_grants.hpp"
#include "desktop/src/packages/application/registry.hpp"

#include "base/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quovanta::application {

struct ResolvedAsset {
    std::filesystem::path path;  // link-free, inside the package or grant
    std::string content_type;
    // The file itself, opened beneath its package or granted folder and
    // checked on this descriptor: what is served is read from it, never by
    // its path again.
    base::UniqueFd file;
};

// The media type of a package file by its extension (ASCII case ignored);
// "application/octet-stream" when there is none or it is not known.
std::string package_content_type(const std::filesystem::path& path);

// Every byte but ASCII letters and digits as "%XX" (upper-case hex).
std::string encode_url_component(std::string_view text);

}  // namespace quovanta::application

namespace quovanta::application::sdk::window {

// `relative`: "/"-separated plain names (no backslash, no leading "." or
// "/", no ".."), leading to a regular file inside the package once links
// are resolved.
std::expected<ResolvedAsset, std::string> resolve_asset_path(const ApplicationPackageRegistry& registry,
                                                             std::string_view application_id,
                                                             std::string_view relative);

// A local file's "asset" URL, after granting its folder to the application,
// which needs the file permission for that.
std::expected<std::string, std::string> resolve_local_entry(const ApplicationPackageRegistry& registry,
                                                            LocalFileGrants& grants, std::string_view application_id,
                                                            const std::filesystem::path& file);

// The URL a window of `application_id` loads for `entry` (trimmed here):
// "./" or ".\" package pages, absolute local paths and file URLs, http and
// https addresses.
std::expected<std::string, std::string> resolve_window_entry(const ApplicationPackageRegistry& registry,
                                                             LocalFileGrants& grants, std::string_view application_id,
                                                             std::string_view entry);

// The local-file protocol's check: the file that the URL path names
// (percent-decoded), canonical, a regular file below a folder granted to the
// calling application.
std::expected<ResolvedAsset, std::string> resolve_local_asset(const LocalFileGrants& grants,
                                                              std::string_view calling_application_id,
                                                              std::string_view encoded_path);

}  // namespace quovanta::application::sdk::window
