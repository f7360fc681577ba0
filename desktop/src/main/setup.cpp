#include "desktop/src/main/setup.hpp"

#include "desktop/src/boot/coordinator.hpp"

#include "platform/src/folders/folders.hpp"

#include "base/json/reader.hpp"
#include "base/log/log.hpp"

#include <boost/json.hpp>

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>

namespace quovanta {

namespace {

constexpr const char* kLog = "quovanta::setup";
// A former settings file is a few bytes; anything larger is not one.
constexpr std::size_t kMaxLegacySettingsBytes = 64 * 1024;
constexpr std::array<std::string_view, 2> kLegacyStartupNames = {"quovanta_environment_mananger",
                                                                 "orvane_environment_mananger"};

std::expected<bool, std::string> read_bool(const boost::json::value& value, std::string_view name) {
    if (!value.is_bool()) return std::unexpected("invalid type for `" + std::string(name) + "`: expected a boolean");
    return value.as_bool();
}

// The text of a former settings file; none when it holds only white space.
std::expected<std::optional<std::string>, std::string> read_legacy_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::string text(kMaxLegacySettingsBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::unexpected(std::string("read error"));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxLegacySettingsBytes) return std::unexpected(std::string("file too large"));
    if (!base::json::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(text));
}

std::optional<std::int64_t> modified_seconds(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

bool is_plain_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool exists_in_any_form(const std::filesystem::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

std::expected<void, std::string> import_legacy_settings(const SettingsPaths& paths, SetupParts& parts) {
    for (const auto& legacy : paths.legacy) {
        if (!is_plain_file(legacy)) continue;
        auto text = read_legacy_text(legacy);
        if (!text) return std::unexpected("could not read legacy settings " + legacy.string() + ": " + text.error());
        if (!*text) continue;
        auto values = parse_legacy_settings(**text);
        if (!values)
            return std::unexpected("could not parse legacy settings " + legacy.string() + ": " + values.error());
        values->last_saved = modified_seconds(legacy);
        if (parts.write_settings)
            if (auto written = parts.write_settings(paths.settings, *values); !written) return written;
        if (parts.configure_os_startup)
            if (auto applied = parts.configure_os_startup(values->autostart); !applied) return applied;
        if (parts.remove_startup_entry)
            for (std::string_view name : kLegacyStartupNames)
                if (auto removed = parts.remove_startup_entry(name); !removed)
                    return std::unexpected("could not disable legacy OS startup " + std::string(name) + ": " +
                                           removed.error());
        QV_INFO(kLog, "imported the former settings", {"file", legacy.string()});
        return {};
    }
    return {};
}

std::unique_ptr<system::SubsystemManager> new_supervisor(app::Application& app) {
    auto sink = [&app](const system::LifecycleEvent& event) {
        std::string payload = event.to_json();
        QV_INFO("quovanta::lifecycle", "lifecycle", {"event", payload});
        app.emit(platform::webview::EventTarget::to("splash"), "system://lifecycle", std::move(payload));
    };
    return std::make_unique<system::SubsystemManager>(sink, app.executor(), app.clock());
}

}  // namespace

std::optional<SettingsPaths> settings_paths() {
    auto product = platform::folders::quovanta_data_dir();
    if (!product) return std::nullopt;
    const std::filesystem::path local = std::filesystem::path(*product).parent_path();
    return SettingsPaths{local / "Quovanta" / "settings.json",
                         {local / "Quovanta Environment Manager" / "settings.json",
                          local / "Orvane Environment Manager" / "settings.json"}};
}

bool is_mount_link_start(const std::vector<std::string>& links) {
    static constexpr std::array<std::string_view, 4> kMountPrefixes = {
        "quovanta://mount-import", "quovanta://mount-export-selection/", "quovanta://mount-copy-selection/",
        "quovanta://mount-copy/"};
    bool any = false;
    for (const auto& link : links) {
        if (!link.starts_with("quovanta:")) continue;
        any = true;
        if (std::ranges::none_of(kMountPrefixes, [&](std::string_view p) { return link.starts_with(p); })) return false;
    }
    return any;
}

std::expected<SettingsValues, std::string> parse_legacy_settings(std::string_view text) {
    auto value = base::json::read(text, base::json::ReadLimits{.max_bytes = kMaxLegacySettingsBytes, .max_depth = 4});
    if (!value) return std::unexpected(value.error().display());
    SettingsValues values;
    if (value->is_array()) {
        const auto& items = value->as_array();
        if (items.size() > 2)
            return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected at most 2 elements");
        bool* fields[] = {&values.autostart, &values.minimized};
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto flag = read_bool(items[i], i == 0 ? "autostart" : "minimized");
            if (!flag) return std::unexpected(flag.error());
            *fields[i] = *flag;
        }
        return values;
    }
    if (!value->is_object()) return std::unexpected(std::string("invalid type: expected struct LegacySettings"));
    for (const auto& [key, member] : value->as_object()) {
        if (key != "autostart" && key != "minimized") continue;
        auto flag = read_bool(member, key);
        if (!flag) return std::unexpected(flag.error());
        (key == "autostart" ? values.autostart : values.minimized) = *flag;
    }
    return values;
}

std::expected<void, std::string> setup_application(app::Application& app, SetupParts& parts) {
    // 1-2: start-up links and the running instance's later links.
    const bool mount_link_start = is_mount_link_start(parts.startup_links);
    if (parts.dispatch_deep_link)
        for (const auto& link : parts.startup_links) parts.dispatch_deep_link(link);
    if (parts.register_link_handler) parts.register_link_handler();

    // 3-7: settings, the former settings once, the start-up entry.
    auto paths = settings_paths();
    if (!paths) return std::unexpected(std::string("could not resolve the local application data directory"));
    if (!exists_in_any_form(paths->settings))
        if (auto imported = import_legacy_settings(*paths, parts); !imported) return imported;
    if (is_plain_file(paths->settings) && parts.read_settings && parts.configure_os_startup)
        if (auto settings = parts.read_settings(paths->settings)) (void)parts.configure_os_startup(settings->autostart);
    bool minimized = false;
    if (parts.read_settings)
        if (auto settings = parts.read_settings(paths->settings)) minimized = settings->minimized;
    const bool hidden_start = minimized || mount_link_start;

    // 9: the tray.
    if (parts.build_tray) {
        if (auto tray = parts.build_tray(app); !tray) return tray;
    } else {
        QV_INFO(kLog, "the program runs without a tray");
    }

    // 10-15: the supervisor's packages and the boot coordinator.
    auto supervisor = new_supervisor(app);
    if (parts.resource_dir.empty()) return std::unexpected(std::string("the program's resource folder is unknown"));
    auto roots = system::subsystem_roots(parts.resource_dir);
    if (!roots) return std::unexpected(roots.error());
    const std::filesystem::path placeholder_dir =
        parts.resource_dir_override ? std::filesystem::path(*parts.resource_dir_override) : parts.resource_dir;
    if (auto found = system::discover_subsystems(*supervisor, *roots, placeholder_dir, parts.discovery); !found)
        return std::unexpected(found.error());
    supervisor->shared_environment = parts.subsystem_environment;
    std::function<std::optional<bool>()> read_minimized;
    if (parts.read_settings)
        read_minimized = [read = parts.read_settings, path = paths->settings]() -> std::optional<bool> {
            auto settings = read(path);
            if (!settings) return std::nullopt;
            return settings->minimized;
        };
    app.set_boot(std::make_shared<boot::BootCoordinator>(std::move(supervisor), mount_link_start,
                                                         std::move(read_minimized)));

    // 16: the splash window.
    if (hidden_start) {
        QV_INFO(kLog, "started hidden");
        return {};
    }
    auto& shell = app.shell();
    if (!shell.has_window("splash")) return std::unexpected(std::string("splash window is not available"));
    if (auto shown = shell.show("splash"); !shown) return std::unexpected(shown.error()->display());
    QV_INFO(kLog, "the splash window is shown");
    return {};
}

void show_setup_failure(app::Application& app, std::string text) {
    QV_ERROR(kLog, "the start failed", {"error", text});
    auto coordinator = std::make_shared<boot::BootCoordinator>(new_supervisor(app), false);
    coordinator->record_setup_failure(std::move(text));
    app.set_boot(std::move(coordinator));
    if (auto shown = app.shell().show("splash"); !shown)
        QV_ERROR(kLog, "the splash window could not be shown", {"error", shown.error()->display()});
}

}  // namespace quovanta
