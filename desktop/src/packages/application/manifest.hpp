#pragma once
// The application package manifest, "quovanta.package.json": its records,
// the reader with every reading rule (repeated keys, records written as
// arrays by position, integer widths, nesting) and the validation of one
// package against its folder, check by check, with the messages a user sees
// for a broken package. Blocking file-system reads; no state, no lock.

#include "desktop/src/packages/application/json_document.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::application {

// The desktop's own release version, which every package's engines
// requirement is matched against.
inline constexpr std::string_view kDesktopVersion = "1.1.24";

inline constexpr std::string_view kManifestFileName = "quovanta.package.json";

// The twelve permissions a manifest may ask for, compared byte for byte.
inline constexpr std::string_view kPermissionNames[] = {
    "fs:readWrite",    "storage:readWrite", "secrets:readWrite", "process:run",
    "terminal:open",   "window:create",     "tray:contribute",   "help:contribute",
    "dialog:open",     "http:request",      "shortcut:create",   "notification:show",
};
inline constexpr std::string_view kFilePermission = "fs:readWrite";

}  // namespace quovanta::application

namespace quovanta::application::manifest {

using json_document::Node;

struct CommandContribution {
    std::string command;
    std::string title;
    Node icon;  // any JSON value, kept as read
};

enum class ViewContainerLocation { Left, Center };

struct ViewContainerContribution {
    std::string id;
    std::string title;
    std::optional<std::string> tooltip;  // null counts as absent
    ViewContainerLocation location = ViewContainerLocation::Left;
    Node icon;
};

struct ViewContribution {
    std::string id;
    std::string title;
    std::string container;
    std::string entry;
};

struct ViewTitleMenuContribution {
    std::string command;
    std::string view;
};

struct ApplicationMenus {
    std::vector<ViewTitleMenuContribution> view_title;  // key "view/title"
};

struct ApplicationContributions {
    std::vector<CommandContribution> commands;
    std::vector<ViewContainerContribution> view_containers;
    std::vector<ViewContribution> views;
    ApplicationMenus menus;
};

struct ApplicationEngines {
    std::string quovanta;  // a version requirement
};

struct ApplicationManifest {
    std::uint32_t manifest_version = 0;
    std::string id;
    std::string name;
    std::string description;
    std::string version;
    std::string publisher;
    std::int32_t order = 0;
    ApplicationEngines engines;
    std::string main;
    std::vector<std::string> activation_events;
    std::vector<std::string> requirements;  // key "requires"
    ApplicationContributions contributes;
    std::vector<std::string> permissions;
};

// Nesting of arrays and objects past this is a reading error.
inline constexpr std::size_t kMaxNesting = 128;
// A manifest file larger than this is refused before it is read.
inline constexpr std::uintmax_t kMaxManifestBytes = 4u << 20;

// The reading rules alone: the record or "<fault> at line L column C".
std::expected<ApplicationManifest, std::string> read_manifest_text(std::string_view text);

// Reads the manifest file and validates it against the package folder; the
// first failed check's message.
std::expected<ApplicationManifest, std::string> parse_application_manifest(const std::filesystem::path& package_folder,
                                                                           const std::filesystem::path& manifest_path);

// "invalid <kind> id: <value>" unless 1-255 bytes of dot-separated,
// non-empty segments of a-z, 0-9 and "-".
std::expected<void, std::string> check_id(std::string_view kind, std::string_view value);

// A "./"-relative path of plain names naming a file inside the package
// (links resolved, never leading out of it). Only checks.
std::expected<void, std::string> resolve_package_path(const std::filesystem::path& package_folder,
                                                      std::string_view kind, std::string_view path);

// A built-in icon name, a package file, or a light/dark pair of files.
std::expected<void, std::string> check_icon(const std::filesystem::path& package_folder, const Node& icon);

// A local file URL naming a file, an http(s) URL with a host, or a package file.
std::expected<void, std::string> check_view_entry(const std::filesystem::path& package_folder, std::string_view entry);

// The local file a view entry names when it is a file URL (scheme compared
// as a URL parser does, any case); none for every other entry. The error
// when the URL cannot be turned into a path.
std::expected<std::optional<std::string>, std::string> local_view_entry_path(std::string_view entry);

// The manifest as discovery answers it: defaults filled in, keys in the
// record's order, `tooltip` only when present, icons as read.
void write_manifest(std::string& out, const ApplicationManifest& manifest);

}  // namespace quovanta::application::manifest
