#pragma once
// The one-time import of the former environment manager's settings: at a
// start with no settings file, its settings.json (from "Quovanta Environment
// Manager", else "Orvane Environment Manager", in the local data folder)
// becomes the settings file, the start-up entry follows it, and that
// program's two start-up entries are removed. Once the settings file exists
// the import never runs again; the legacy files stay as they are.

#include <array>
#include <expected>
#include <string>

namespace quovanta_lib {

// Where the settings live, derived from the local application data folder.
struct SettingsPaths {
    std::string settings;
    // In the order they are tried.
    std::array<std::string, 2> legacy;
};

// The paths below `data_home` (the local application data folder).
SettingsPaths settings_paths_in(const std::string& data_home);

// The paths below the user's data home, or "could not resolve the local
// application data directory".
std::expected<SettingsPaths, std::string> settings_paths();

// The former manager's settings: an object with the optional booleans
// "autostart" and "minimized" (others ignored) or an array of at most two.
struct LegacySettings {
    bool autostart = false;
    bool minimized = false;
};

// The import, when the settings file cannot be found; true when a legacy
// file was imported. Errors end the start: "could not read legacy settings
// {path}: {error}", "could not parse legacy settings {path}: {description}",
// the texts of write_settings and configure_os_startup, and "could not
// disable legacy OS startup {name}: {error}".
std::expected<bool, std::string> import_legacy_settings(const SettingsPaths& paths);

}  // namespace quovanta_lib
