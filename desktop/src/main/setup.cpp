/*
 * Takes the program from its wired-in parts to a visible splash window or a hidden start.
 * setup_application handles links, settings, tray, subsystem discovery and boot coordinator in
 * that order, and returns the first error text without undoing earlier steps. The supervisor it
 * fills moves into a BootCoordinator kept by the application, and from then on is reached through
 * app.boot(). show_setup_failure puts in a fresh coordinator with an undiscovered, empty
 * supervisor, just to carry the error text to the splash window.
 */
#include "desktop/src/main/setup.hpp"

#include "desktop/src/boot/coordinator.hpp"

#include "desktop/src/settings/legacy_import.hpp"
#include "desktop/src/settings/settings.hpp"
#include "desktop/src/settings/startup_entry.hpp"

#include "base/log/log.hpp"

#include <array>

namespace quovanta {

namespace {

constexpr const char* kLog = "quovanta::setup";

// The error_code form does not throw, so a missing or unreachable path simply counts as no file.
bool is_plain_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The sink keeps a reference to the application, which must therefore outlive the supervisor. Each
// event is logged before it is emitted, because emitting moves the payload away.
std::unique_ptr<system::SubsystemManager> new_supervisor(app::Application& app) {
    auto sink = [&app](const system::LifecycleEvent& event) {
        std::string payload = event.to_json();
        if (event.kind == system::LifecycleEvent::Kind::SubsystemOutput)
            QV_DEBUG("quovanta::lifecycle", "lifecycle", {"event", payload});
        else
            QV_INFO("quovanta::lifecycle", "lifecycle", {"event", payload});
        app.emit(platform::webview::EventTarget::to("splash"), "system://lifecycle", std::move(payload));
    };
    return std::make_unique<system::SubsystemManager>(sink, app.executor(), app.clock());
}

}  // namespace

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

std::expected<void, std::string> setup_application(app::Application& app, SetupParts& parts) {
    // 1-2: start-up links and the running instance's later links.
    const bool mount_link_start = is_mount_link_start(parts.startup_links);
    // The start-up links go out before the handler for later links is registered, so they are
    // dispatched first.
    if (parts.dispatch_deep_link)
        for (const auto& link : parts.startup_links) parts.dispatch_deep_link(link);
    if (parts.register_link_handler) parts.register_link_handler();

    // 3-8: settings, the former settings once, the start-up entry.
    auto paths = quovanta_lib::settings_paths();
    if (!paths) return std::unexpected(paths.error());
    // Must stay ahead of the first read below, so that imported values already count in this
    // start.
    if (auto imported = quovanta_lib::import_legacy_settings(*paths); !imported) return std::unexpected(imported.error());
    // Without a readable settings file the start-up entry is left untouched. A failure to write
    // the entry is dropped and does not end the start.
    if (is_plain_file(paths->settings))
        if (auto settings = quovanta_lib::read_settings(paths->settings))
            (void)quovanta_lib::configure_os_startup(settings->autostart);
    const auto settings = quovanta_lib::read_settings(paths->settings);
    // A damaged file is said at the start (the workbench shows it too), not
    // first when Settings is opened; the defaults hold meanwhile.
    if (!settings && is_plain_file(paths->settings))
        QV_WARN(kLog, "the settings file cannot be read: the defaults hold until Settings saves it",
                {"error", settings.error()});
    app.set_settings(std::make_shared<const quovanta_lib::SettingsManager>(paths->settings));

    // 9: the tray. A start in the tray only with a tray host to come back
    // from.
    if (parts.build_tray) {
        if (auto tray = parts.build_tray(app); !tray) return tray;
    } else {
        QV_INFO(kLog, "the program runs without a tray");
    }
    const bool in_tray = settings && settings->minimized;
    if (in_tray && !app.tray_host()) QV_INFO(kLog, "no tray host: the start in the tray is not obeyed");
    // A mount-link start is hidden even without a tray host, while the minimized setting needs
    // one: minimized, no host and no links shows the splash.
    const bool hidden_start = (in_tray && app.tray_host()) || mount_link_start;

    // 10-15: the supervisor's packages and the boot coordinator.
    auto supervisor = new_supervisor(app);
    if (parts.resource_dir.empty()) return std::unexpected(std::string("the program's resource folder is unknown"));
    auto roots = system::subsystem_roots(parts.resource_dir);
    if (!roots) return std::unexpected(roots.error());
    const std::filesystem::path placeholder_dir =
        parts.resource_dir_override ? std::filesystem::path(*parts.resource_dir_override) : parts.resource_dir;
    if (auto found = system::discover_subsystems(*supervisor, *roots, placeholder_dir, parts.discovery); !found)
        return std::unexpected(found.error());
    // Has to be set before the move on the next line, after which this pointer is null.
    supervisor->shared_environment = parts.subsystem_environment;
    app.set_boot(std::make_shared<boot::BootCoordinator>(std::move(supervisor), mount_link_start));

    // 16: the splash window.
    if (hidden_start) {
        QV_INFO(kLog, "started hidden");
        // The splash page asks for the start once it is on screen, which a
        // hidden one never is: the start begins here.
        app.boot()->request_start(app);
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
    // The failure is recorded before the coordinator is published and the splash shown, so the
    // page cannot find a coordinator without its text.
    auto coordinator = std::make_shared<boot::BootCoordinator>(new_supervisor(app), false);
    coordinator->record_setup_failure(std::move(text));
    app.set_boot(std::move(coordinator));
    if (auto shown = app.shell().show("splash"); !shown)
        QV_ERROR(kLog, "the splash window could not be shown", {"error", shown.error()->display()});
}

}  // namespace quovanta
