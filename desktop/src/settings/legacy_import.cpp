/*
 * Carries settings over from the first usable legacy file when the settings file is not found.
 * Each candidate is read, parsed and converted, then handed to write_settings; after that the
 * start-up entry is configured and the legacy entries are removed. The first error ends the
 * sequence and is returned, with no later step run. A false result means that nothing was
 * imported, which is no error.
 */
#include "desktop/src/settings/legacy_import.hpp"

#include "desktop/src/settings/durable_file.hpp"
#include "desktop/src/settings/json_record.hpp"
#include "desktop/src/settings/settings.hpp"
#include "desktop/src/settings/startup_entry.hpp"

#include "platform/src/folders/folders.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quovanta_lib {

namespace {

// The order matters twice: it gives the positions in the array form and must match `targets` in
// legacy_from.
constexpr std::array<std::string_view, 2> kLegacyFields{"autostart", "minimized"};

std::expected<LegacySettings, std::string> legacy_from(std::string_view text) {
    auto value = json_record::parse(text, kMaxSettingsBytes);
    if (!value) return std::unexpected(value.error());
    auto fields = json_record::fields_of(*value, kLegacyFields, "the legacy settings");
    if (!fields) return std::unexpected(fields.error());
    LegacySettings legacy;
    bool* targets[] = {&legacy.autostart, &legacy.minimized};
    for (std::size_t i = 0; i < kLegacyFields.size(); ++i) {
        // An absent field keeps its default of false, so `{}` and `[]` both give two false
        // settings. A field that is present must be a boolean; null is refused.
        if (const auto* v = (*fields)[i]) {
            auto b = json_record::boolean(*v, kLegacyFields[i]);
            if (!b) return std::unexpected(b.error());
            *targets[i] = *b;
        }
    }
    return legacy;
}

// stat follows symbolic links, so a link to a regular file qualifies. Folders and paths that
// cannot be examined are passed over rather than reported.
bool is_legacy_candidate(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Supplies `last_saved` for the imported settings, as the legacy record has no such field. A time
// before 1970 gives no value, because a negative number would become a huge one in the unsigned
// type.
std::optional<std::uint64_t> legacy_modified_seconds(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

}  // namespace

SettingsPaths settings_paths_in(const std::string& data_home) {
    return {data_home + "/Quovanta/settings.json",
            {data_home + "/Quovanta Environment Manager/settings.json", data_home + "/Orvane Environment Manager/settings.json"}};
}

std::expected<SettingsPaths, std::string> settings_paths() {
    auto home = platform::folders::data_home();
    if (!home) return std::unexpected(std::string("could not resolve the local application data directory"));
    return settings_paths_in(*home);
}

std::expected<bool, std::string> import_legacy_settings(const SettingsPaths& paths) {
    struct stat info {};
    if (::stat(paths.settings.c_str(), &info) == 0) return false;
    // The order of the list decides: the first file with content is the one used, and the second
    // is not looked at after that. A missing or blank candidate leads on to the next, but one that
    // cannot be read or parsed stops the import with an error.
    for (const auto& path : paths.legacy) {
        if (!is_legacy_candidate(path)) continue;
        auto text = read_text_file(path, kMaxSettingsBytes);
        if (!text) return std::unexpected("could not read legacy settings " + path + ": " + text.error());
        if (json_record::is_blank(*text)) continue;
        auto legacy = legacy_from(*text);
        if (!legacy) return std::unexpected("could not parse legacy settings " + path + ": " + legacy.error());
        // Filled by position, so this line depends on the order of the members of
        // QuovantaSettings.
        const QuovantaSettings settings{legacy->autostart, legacy->minimized, legacy_modified_seconds(path)};
        if (auto written = write_settings(paths.settings, settings); !written) return std::unexpected(written.error());
        if (auto started = configure_os_startup(settings.autostart); !started) return std::unexpected(started.error());
        for (const auto name : kLegacyStartupNames) {
            if (auto removed = remove_startup_entry(name); !removed) {
                return std::unexpected("could not disable legacy OS startup " + std::string(name) + ": " + removed.error());
            }
        }
        return true;
    }
    return false;
}

}  // namespace quovanta_lib
