#pragma once
// The program's fixed description, built once at start before the shell
// runs and never changed afterwards: who the program is, its two windows,
// its package description, the grants of the shell's built-in operations
// and its embedded web files. Nothing here reads the disk or the
// environment.

#include "desktop/src/context/permissions.hpp"
#include "desktop/src/main/embedded_assets.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::context {

// The program's one version text, used everywhere the version shows.
inline constexpr std::string_view kVersion = "1.1.24";
inline constexpr std::string_view kProductName = "Quovanta";
inline constexpr std::string_view kIdentifier = "com.quovanta.desktop";
inline constexpr std::string_view kDeepLinkScheme = "quovanta";
// The scheme and origin the program's own pages are served from.
inline constexpr std::string_view kPageScheme = "quovanta-app";
inline constexpr std::string_view kPageOrigin = "quovanta-app://localhost";
// The scheme of the installed applications' files.
inline constexpr std::string_view kApplicationAssetScheme = "quovanta-ui";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", numbers without leading zeros.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageDescription {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowSize {
    int width = 0;
    int height = 0;
};

// One window the shell creates, hidden, when it starts.
struct WindowDefinition {
    std::string label;
    // A path in the embedded asset table.
    std::string page;
    std::string title;
    WindowSize size;
    std::optional<WindowSize> min_size;
    bool centred = false;
    bool decorations = false;
    bool resizable = true;
    bool always_on_top = false;
    // Whether the shell takes files dropped on the window itself (off: the
    // drop reaches the page).
    bool shell_file_drop = false;
    // The page's own ground ("#rrggbb"), shown until the page paints.
    std::string background;
};

struct ApplicationConfiguration {
    std::string product_name;
    std::string identifier;
    std::vector<WindowDefinition> windows;
    // Development builds only: the front end's development server.
    std::string development_url;
    std::string frontend_dist;
    std::vector<std::string> package_icons;
    // Facility name -> its settings as JSON text.
    std::vector<std::pair<std::string, std::string>> facility_settings;
};

struct WindowIcon {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

struct ApplicationContext {
    ApplicationConfiguration configuration;
    EmbeddedAssetTable assets;
    std::optional<WindowIcon> default_window_icon;
    PackageDescription package;
    PermissionTables permissions;

    const WindowDefinition* window(std::string_view label) const;
};

// The context around the program's asset table.
ApplicationContext create_context(EmbeddedAssetTable assets);

}  // namespace quovanta::context
