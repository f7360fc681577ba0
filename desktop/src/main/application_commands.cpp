// The installed applications' discovery and the manager's commands (list,
// refresh, removal and the stop acknowledgement): the host interface asks
// for them; the services decide on the calling view, and the removal drives
// the shell's parts through `ShellManagerPeers`.

#include "desktop/src/main/commands.hpp"

#include "desktop/src/packages/application/discovery.hpp"
#include "desktop/src/packages/application/manager.hpp"
#include "desktop/src/packages/application/roots.hpp"
#include "desktop/src/tray/manager.hpp"

#include "base/async/runtime.hpp"

#include "platform/src/files/whole_file.hpp"
#include "platform/src/folders/folders.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <system_error>

namespace quovanta::commands {

namespace {

using Awaited = base::async::Awaitable<Answer>;

// The caller as the bridge knows it: the web view's label, never a payload.
application::CallingView calling_view(const Call& call) {
    return application::CallingView{.label = call.caller.webview_label, .application_id = std::nullopt};
}

Awaited discover(Call call) {
    auto& services = call.app.services();
    // The subsystem packages the supervisor left out are package issues too.
    std::vector<application::discovery::DiscoveryDiagnostic> left_out;
    if (auto boot = call.app.boot())
        for (const auto& issue : boot->supervisor().package_issues) left_out.push_back({issue.folder, issue.message});
    co_return co_await application::discovery::discover_applications(calling_view(call), services.registry,
                                                                     services.local_file_grants,
                                                                     application::discovery::application_roots(),
                                                                     std::move(left_out));
}

Awaited manager_list(Call call) {
    co_return co_await application::manager::list_applications(calling_view(call),
                                                               application::local_applications_dir());
}

Answer null_or(std::expected<void, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return std::string("null");
}

// The shell's parts as the manager drives them: events through the
// application handle, windows on the UI thread, the SDK's terminals and
// processes, the tray's menu on the pool for blocking work.
class ShellManagerPeers final : public application::ManagerPeers {
public:
    explicit ShellManagerPeers(app::Application& app) : app_(app) {}

    std::expected<void, std::string> emit_changed(std::string payload_json) override {
        return emit(platform::webview::EventTarget::all(), "application-manager://changed", std::move(payload_json));
    }
    std::expected<void, std::string> emit_stopping(std::string payload_json) override {
        return emit(platform::webview::EventTarget::to(std::string(application::kHostInterfaceLabel)),
                    "application-manager://stopping", std::move(payload_json));
    }

    // Destroyed, not closed: a close request would ask the page first, and
    // the application has already acknowledged its stop.
    base::async::Awaitable<std::expected<void, std::string>> destroy_windows(std::string application_id) override {
        auto ids = app_.services().windows.windows_of(application_id);
        std::function<std::expected<void, std::string>(platform::webview::Shell&)> destroy_on_ui =
            [ids = std::move(ids)](platform::webview::Shell& shell) -> std::expected<void, std::string> {
            for (const auto& window_id : ids) {
                if (!shell.has_window(window_id)) continue;
                if (auto done = shell.destroy(window_id); !done) return std::unexpected(done.error()->display());
            }
            return {};
        };
        auto destroyed = co_await app_.on_ui<std::expected<void, std::string>>(std::move(destroy_on_ui));
        if (!destroyed) co_return std::unexpected(destroyed.error());
        co_return *destroyed;
    }

    base::async::Awaitable<std::expected<void, std::string>> stop_terminals(std::string application_id) override {
        auto* terminals = app_.services().terminals.get();
        if (!terminals) co_return std::expected<void, std::string>{};
        co_return co_await terminals->stop_application_terminals(std::move(application_id));
    }

    base::async::Awaitable<std::expected<void, std::string>> stop_processes(std::string application_id) override {
        auto* processes = app_.services().processes.get();
        if (!processes) co_return std::expected<void, std::string>{};
        co_return co_await processes->stop_application(std::move(application_id));
    }

    base::async::Awaitable<std::expected<void, std::string>> clear_tray_items(std::string application_id,
                                                                              std::string name) override {
        auto tray = app_.tray();
        if (!tray) co_return std::expected<void, std::string>{};
        try {
            co_return co_await base::async::spawn_blocking(
                [&] { return tray->set_application_items(application_id, name, {}); });
        } catch (const std::exception& failure) {
            co_return std::unexpected("tray update task failed: " + std::string(failure.what()));
        }
    }

private:
    std::expected<void, std::string> emit(platform::webview::EventTarget target, std::string event,
                                          std::string payload_json) {
        if (!app_.emit(std::move(target), event, std::move(payload_json)))
            return std::unexpected("could not emit " + event + ": too many events are waiting for the windows");
        return {};
    }

    app::Application& app_;
};

// Runs to its end inside the dispatch: an announcement, never a wait.
Answer manager_refresh(Call& call) {
    ShellManagerPeers peers(call.app);
    return null_or(application::manager::refresh(calling_view(call), call.app.services().package_manager, peers));
}

Awaited manager_remove(Call call) {
    auto folder = text_argument(call, "folder");
    if (!folder) co_return std::unexpected(folder.error());
    auto& services = call.app.services();
    ShellManagerPeers peers(call.app);
    application::manager::RemovalContext context{.manager = services.package_manager,
                                                 .registry = services.registry,
                                                 .peers = peers,
                                                 .clock = call.app.clock()};
    co_return null_or(co_await application::manager::remove_application(
        calling_view(call), context, application::local_applications_dir(), std::move(*folder)));
}

// The arguments are read before the caller is checked.
Answer manager_stopped(Call& call) {
    auto request_id = text_argument(call, "requestId");
    if (!request_id) return std::unexpected(request_id.error());
    auto error = optional_text_argument(call, "error");
    if (!error) return std::unexpected(error.error());
    return null_or(application::manager::stopped(calling_view(call), call.app.services().package_manager,
                                                 *request_id, std::move(*error)));
}

// The command window's theme: the workbench writes the file the command
// runner reads, from its own page (the main window or an application
// window's frame), never through an application's permission.
constexpr std::size_t kMaxThemeFile = 64 * 1024;

Answer theme_write(Call& call) {
    const auto& label = call.caller.webview_label;
    if (label != application::kHostInterfaceLabel && !label.starts_with("frame-application-"))
        return std::unexpected(std::string("the command window's theme can only be written by the workbench"));
    auto contents = text_argument(call, "contents");
    if (!contents) return std::unexpected(contents.error());
    if (contents->size() > kMaxThemeFile)
        return std::unexpected(invalid_argument(call, "contents", "the theme is larger than 65536 bytes"));
    boost::system::error_code parsed;
    if (!boost::json::parse(*contents, parsed).is_object() || parsed)
        return std::unexpected(invalid_argument(call, "contents", "the theme is not a JSON object"));
    auto data = platform::folders::quovanta_data_dir();
    if (!data) return std::unexpected("could not write the command window's theme: " + data.error()->display());
    const auto folder = std::filesystem::path(*data) / "application-data" / "dev.quovanta.mount";
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) return std::unexpected("could not write the command window's theme: " + made.message());
    if (auto written = platform::files::replace_file(folder / "command-window-theme.json", *contents, 0644); !written)
        return std::unexpected("could not write the command window's theme: " + written.error()->display());
    return std::string("null");
}

}  // namespace

void serve_application_commands(std::vector<Command>& table) {
    const std::pair<std::string_view, TaskHandler> served[] = {
        {"discover_applications", discover},
        {"application_manager_list", manager_list},
        {"application_manager_remove", manager_remove},
    };
    serve_tasks(table, served);
    for (auto& command : table) {
        if (command.name == "application_manager_refresh") command.direct = manager_refresh;
        if (command.name == "application_manager_stopped") command.direct = manager_stopped;
    }
    table.push_back(Command{.name = "command_window_theme_write", .runs = Runs::Direct, .keys = {"contents"},
                            .direct = theme_write, .task = {}});
}

}  // namespace quovanta::commands
