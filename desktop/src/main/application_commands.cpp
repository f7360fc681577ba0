// The installed applications' discovery and the manager's list: the host
// interface asks for them; the services decide on the calling view.

#include "desktop/src/main/commands.hpp"

#include "desktop/src/packages/application/discovery.hpp"
#include "desktop/src/packages/application/manager.hpp"
#include "desktop/src/packages/application/roots.hpp"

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

}  // namespace

void serve_application_commands(std::vector<Command>& table) {
    const std::pair<std::string_view, TaskHandler> served[] = {
        {"discover_applications", discover},
        {"application_manager_list", manager_list},
    };
    serve_tasks(table, served);
}

}  // namespace quovanta::commands
