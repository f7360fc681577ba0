// The installed applications' discovery and the manager's list: the host
// interface asks for them; the services decide on the calling view.

#include "desktop/src/main/commands.hpp"

#include "desktop/src/packages/application/discovery.hpp"
#include "desktop/src/packages/application/manager.hpp"
#include "desktop/src/packages/application/roots.hpp"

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
    co_return co_await application::discovery::discover_applications(
        calling_view(call), services.registry, services.local_file_grants, application::discovery::application_roots());
}

Awaited manager_list(Call call) {
    co_return co_await application::manager::list_applications(calling_view(call),
                                                               application::local_applications_dir());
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
    };
    serve_tasks(table, served);
    table.push_back(Command{.name = "command_window_theme_write", .runs = Runs::Direct, .keys = {"contents"},
                            .direct = theme_write, .task = {}});
}

}  // namespace quovanta::commands
