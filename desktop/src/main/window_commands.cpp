// The installed applications' window commands: open, close, close all,
// focus, exists and the theme. Each acts for the application that the
// host interface names, is accepted from the host interface's web view
// only, and runs its window operations on the UI thread.

#include "desktop/src/main/commands.hpp"

#include "desktop/src/packages/application/asset_paths.hpp"
#include "desktop/src/sdk/window.hpp"

#include <boost/json.hpp>

namespace quovanta::commands {

namespace {

namespace window = application::sdk::window;
using platform::webview::Shell;
using Awaited = base::async::Awaitable<Answer>;

// The application of a window command, from the host interface only, and
// holding the window permission.
std::expected<std::string, std::string> acting_application(const Call& call, bool needs_permission) {
    // The application's id is needed first, as the permission is looked up for that id; a refusal
    // by either call becomes the command's error text.
    auto id = caller_application(call);
    if (!id) return id;
    if (needs_permission)
        if (auto held = require_permission(call, *id, window::kWindowPermission); !held)
            return std::unexpected(held.error());
    return id;
}

// Everything that can be refused without a window is settled first: permission, request, entry
// address and id. Only then does the work move to the UI thread, so a refusal up to that point
// leaves no window behind. The answer is a JSON object holding the new windowId.
Awaited window_open(Call call) {
    auto id = acting_application(call, true);
    if (!id) co_return std::unexpected(id.error());
    const auto* raw = call.args.if_contains("request");
    if (!raw)
        co_return std::unexpected(
            invalid_argument(call, "request", "command " + call.command + " missing required key request"));
    auto request = window::decode_open_request(*raw);
    if (!request) co_return std::unexpected(invalid_argument(call, "request", request.error()));
    if (auto checked = window::check_open_request(*request); !checked) co_return std::unexpected(checked.error());
    auto& services = call.app.services();
    auto url = application::sdk::window::resolve_window_entry(services.registry, services.local_file_grants, *id,
                                                              request->entry);
    if (!url) co_return std::unexpected(url.error());
    auto window_id = window::new_window_id();
    if (!window_id) co_return std::unexpected(window_id.error());
    // Copied into a string of its own because the request is moved into the plan below. A title of
    // blanks only trims to empty and falls back to the application's registered name, then to the
    // product name.
    std::string title(request->title ? trim_unicode_space(*request->title) : std::string_view{});
    if (title.empty()) title = application::registry::application_name(services.registry, *id).value_or("Quovanta");
    window::WindowPlan plan{.application_id = *id,
                            .window_id = *window_id,
                            .title = std::move(title),
                            .url = std::move(*url),
                            .request = std::move(*request)};
    auto& windows = services.windows;
    // The plan travels inside the function, while windows refers to the application's long-lived
    // service and not to a local of this coroutine.
    std::function<std::expected<void, std::string>(Shell&)> made_on_ui = [&windows, plan = std::move(plan)](Shell& shell) { return window::create_window(shell, windows, plan); };
    auto made = co_await call.app.on_ui<std::expected<void, std::string>>(std::move(made_on_ui));
    // The outer result tells whether the UI thread ran the function, the inner one whether the
    // window was created.
    if (!made) co_return std::unexpected(made.error());
    if (!*made) co_return std::unexpected(made->error());
    boost::json::object answer;
    answer["windowId"] = *window_id;
    co_return boost::json::serialize(answer);
}

// Passes false for the permission, so an application that does not hold the window permission can
// still have its windows closed. The ids are listed before the switch to the UI thread. The first
// window that fails to close ends the loop; those closed before it stay closed.
Awaited window_close_all(Call call) {
    auto id = acting_application(call, false);
    if (!id) co_return std::unexpected(id.error());
    auto ids = call.app.services().windows.windows_of(*id);
    std::function<std::expected<void, std::string>(Shell&)> closed_on_ui = [ids = std::move(ids)](Shell& shell) -> std::expected<void, std::string> {
            for (const auto& window_id : ids) {
                // A window may have gone between the listing and this point; that is no error,
                // since closing it was the aim.
                if (!shell.has_window(window_id)) continue;
                if (auto done = shell.close(window_id); !done)
                    return std::unexpected("could not close application window: " + done.error()->display());
            }
            return {};
        };
    auto closed = co_await call.app.on_ui<std::expected<void, std::string>>(std::move(closed_on_ui));
    if (!closed) co_return std::unexpected(closed.error());
    if (!*closed) co_return std::unexpected(closed->error());
    co_return std::string("null");
}

// The window of an owned-window command, checked in order: permission,
// owner.
std::expected<std::pair<std::string, std::string>, std::string> owned_window(const Call& call) {
    // Returns the application id and the window id, in that order. The owner check needs both, so
    // it comes last, and a caller without the permission learns nothing about the window.
    auto id = acting_application(call, true);
    if (!id) return std::unexpected(id.error());
    auto window_id = text_argument(call, "windowId");
    if (!window_id) return std::unexpected(window_id.error());
    if (auto owned = window::require_window_owner(call.app.services().windows, *window_id, *id); !owned)
        return std::unexpected(owned.error());
    return std::pair{*id, *window_id};
}

using WindowStep = std::function<std::expected<void, std::string>(Shell&, const std::string& label)>;

// The owned window's steps on the UI thread, in order, the first failing
// one ending them; null when all passed.
Awaited act_on_owned_window(Call call, std::vector<std::pair<std::string, WindowStep>> steps) {
    auto owned = owned_window(call);
    if (!owned) co_return std::unexpected(owned.error());
    // All steps run within one call on the UI thread, so they are not split by a return to the
    // coroutine. Each step's prefix is put before its error: a failing show gives "could not show
    // application window: " and the reason.
    std::function<std::expected<void, std::string>(Shell&)> on_ui =
        [label = owned->second, steps = std::move(steps)](Shell& shell) -> std::expected<void, std::string> {
        // Ownership was checked before the switch of threads, and the window can have been
        // destroyed since.
        if (!shell.has_window(label)) return std::unexpected(std::string("application window is not available"));
        for (const auto& [prefix, step] : steps)
            if (auto done = step(shell, label); !done) return std::unexpected(prefix + done.error());
        return {};
    };
    auto acted = co_await call.app.on_ui<std::expected<void, std::string>>(std::move(on_ui));
    if (!acted) co_return std::unexpected(acted.error());
    if (!*acted) co_return std::unexpected(acted->error());
    co_return std::string("null");
}

// Turns the shell's result into the text-error form that WindowStep expects, so that a prefix can
// be joined to it.
std::expected<void, std::string> shown_error(base::Result<void> result) {
    if (!result) return std::unexpected(result.error()->display());
    return {};
}

// A plain function that hands back the awaitable of act_on_owned_window. That coroutine takes the
// call and the steps by value, so nothing points into this frame after the return.
Awaited window_close(Call call) {
    std::vector<std::pair<std::string, WindowStep>> steps{
        {"could not close application window: ", [](Shell& s, const std::string& l) { return shown_error(s.close(l)); }}};
    return act_on_owned_window(std::move(call), std::move(steps));
}

// The order matters: a minimised window is restored and a hidden one shown before it is asked to
// take the focus. When a later step fails, the effects of the earlier ones remain.
Awaited window_focus(Call call) {
    std::vector<std::pair<std::string, WindowStep>> steps{
        {"could not restore application window: ",
         [](Shell& s, const std::string& l) { return shown_error(s.unminimise(l)); }},
        {"could not show application window: ", [](Shell& s, const std::string& l) { return shown_error(s.show(l)); }},
        {"could not focus application window: ", [](Shell& s, const std::string& l) { return shown_error(s.focus(l)); }},
    };
    return act_on_owned_window(std::move(call), std::move(steps));
}

// Asks two questions: whether the application owns the window, and whether the shell still has it.
// Only a missing permission, a bad argument or a failed UI call is an error.
Awaited window_exists(Call call) {
    auto id = acting_application(call, true);
    if (!id) co_return std::unexpected(id.error());
    auto window_id = text_argument(call, "windowId");
    if (!window_id) co_return std::unexpected(window_id.error());
    // A failed owner check answers false instead of an error, so another application's window
    // looks the same as one that does not exist.
    if (!window::require_window_owner(call.app.services().windows, *window_id, *id)) co_return std::string("false");
    std::function<bool(Shell&)> exists_on_ui = [label = *window_id](Shell& shell) { return shell.has_window(label); };
    auto exists = co_await call.app.on_ui<bool>(std::move(exists_on_ui));
    if (!exists) co_return std::unexpected(exists.error());
    co_return std::string(*exists ? "true" : "false");
}

// Acts for no single application, so it checks the calling view directly instead of using
// acting_application. The theme is stored first, then the title strips are recoloured, then every
// open page is updated in turn.
Awaited window_set_theme(Call call) {
    if (call.caller.webview_label != kShellView)
        co_return std::unexpected(std::string("only the shell can update the application theme"));
    const auto* theme = call.args.if_contains("theme");
    auto& windows = call.app.services().windows;
    // Stored before the script is made, because theme_script reads the theme from the service. A
    // missing argument is stored as null.
    windows.set_theme(theme ? *theme : boost::json::value());
    const std::string script = window::theme_script(windows);
    std::function<bool(Shell&)> strips_on_ui = [&windows](Shell& shell) {
        window::recolour_strips(shell, windows);
        return true;
    };
    if (auto recoloured = co_await call.app.on_ui<bool>(std::move(strips_on_ui)); !recoloured)
        co_return std::unexpected(recoloured.error());
    // A snapshot of the ids: a window opened during the loop is not in it, but gets the stored
    // theme from the page-load handler set in watch_application_windows.
    auto ids = windows.all_windows();
    // Each page in turn; the first failing evaluation ends the update.
    for (const auto& id : ids) {
        // A oneshot channel carries a single answer, so each page needs a new one.
        auto [tx, rx] = base::async::oneshot<Answer>();
        auto sender = std::make_shared<base::async::OneshotSender<Answer>>(std::move(tx));
        std::function<bool(Shell&)> started_on_ui = [id, script, sender](Shell& shell) {
            auto page = window::page_webview(shell, id);
            if (!page) return false;
            shell.evaluate(*page, script, [sender](Answer answer) { sender->send(std::move(answer)); });
            return true;
        };
    auto started = co_await call.app.on_ui<bool>(std::move(started_on_ui));
        if (!started) co_return std::unexpected(started.error());
        // False means that the window has no page web view now, for example because it closed
        // after the snapshot. It is skipped; waiting here would hang, as no evaluation was
        // started.
        if (!*started) continue;
        auto evaluated = co_await rx.recv();
        if (!evaluated) co_return std::unexpected(std::string("the window system has gone"));
        if (!*evaluated) co_return std::unexpected(evaluated->error());
    }
    co_return std::string("null");
}

}  // namespace

// Ties the command names to their handlers. None is opened to the applications' own pages here, in
// contrast to the view commands.
void serve_window_commands(std::vector<Command>& table) {
    const std::pair<std::string_view, TaskHandler> served[] = {
        {"application_window_open", window_open},         {"application_window_close", window_close},
        {"application_window_close_all", window_close_all}, {"application_window_exists", window_exists},
        {"application_window_focus", window_focus},       {"application_window_set_theme", window_set_theme},
    };
    serve_tasks(table, served);
}

namespace {

// The page web view an application window's page runs in ("content-<id>"
// of a framed window, the window's own of a native one): the window's id,
// none for any other web view.
std::optional<std::string> themed_window(const Shell& shell, const window::ApplicationWindowService& windows,
                                         std::string_view webview) {
    // "content-" is 8 characters long, so "content-abc" gives the id "abc"; a label without the
    // prefix is tried as an id itself.
    std::string id(webview.starts_with("content-") ? webview.substr(8) : webview);
    if (!windows.owner(id)) return std::nullopt;
    auto page = window::page_webview(shell, id);
    // The id alone is not enough. In a framed window "abc" the page runs in "content-abc", so the
    // web view "abc" yields an owned id but is not the page, and gets none.
    if (!page || *page != webview) return std::nullopt;
    return id;
}

}  // namespace

// Sets the two shell handlers that keep application windows in step with the service. Both keep a
// reference to the application, which must outlive them.
void watch_application_windows(app::Application& app) {
    // Every page an application window loads gets the current theme, also
    // one opened or navigated after the theme was set; failures are dropped.
    app.shell().set_page_load_handler([&app](std::string_view webview) {
        auto& windows = app.services().windows;
        // Other pages, such as the program's own, are left alone. For the rest the script is made
        // anew at each load, so it carries the theme stored at that moment.
        if (!themed_window(app.shell(), windows, webview)) return;
        app.shell().evaluate(webview, window::theme_script(windows), [](Answer) {});
    });
    // Labels are passed on without a filter here; on_window_closed decides what to announce, and
    // its callback sends those events to the host interface's view.
    app.shell().set_destroyed_handler([&app](std::string_view label) {
        window::on_window_closed(app.services().windows, std::string(label),
                                 [&app](std::string_view event, std::string payload) {
                                     app.emit(platform::webview::EventTarget::to(std::string(kShellView)),
                                              std::string(event), std::move(payload));
                                 });
    });
}

}  // namespace quovanta::commands
