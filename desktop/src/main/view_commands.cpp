// The window views' commands: a view's connect and message, called by the
// page of an interactive application window (identified from its own web
// view), and the host interface's delivery back into such a page.

#include "desktop/src/main/commands.hpp"

#include "desktop/src/sdk/window_views.hpp"

#include <boost/json.hpp>

namespace quovanta::commands {

namespace {

namespace window = application::sdk::window;
using platform::webview::Shell;
using Awaited = base::async::Awaitable<Answer>;

// The binding comes from the caller's own web view, not from an argument, so a page cannot name
// another window. The answer carries the current theme, which spares the page a separate request
// for it.
Awaited view_connect(Call call) {
    auto& windows = call.app.services().windows;
    auto binding = window::identify_window_view(windows, call.caller);
    if (!binding) co_return std::unexpected(binding.error());
    co_return window::connect_answer(*binding, windows.theme());
}

// Passes a page's message on to the host interface as an event. The payload is built from the
// identified binding together with the message, so the sender is not taken from what the page
// wrote.
Awaited view_message(Call call) {
    auto binding = window::identify_window_view(call.app.services().windows, call.caller);
    if (!binding) co_return std::unexpected(binding.error());
    const auto* message = call.args.if_contains("message");
    // An absent message is checked as null to borrow that error text, so both cases read the same.
    // This depends on check_view_message rejecting null.
    if (!message) co_return std::unexpected(window::check_view_message(boost::json::value()).error());
    if (auto checked = window::check_view_message(*message); !checked) co_return std::unexpected(checked.error());
    // A refused emit is reported to the page instead of being dropped, so the page knows that its
    // message did not get through.
    if (!call.app.emit(platform::webview::EventTarget::to(std::string(kShellView)), std::string(window::kViewEvent),
                       window::view_event_payload(*binding, *message)))
        co_return std::unexpected(std::string("the host interface has too many events waiting"));
    co_return std::string("null");
}

// Delivers a host message in two stages: the arguments, the caller and the window's owner are
// checked here, then the page is found and the script run on the UI thread. The answer is null
// only after the script's evaluation has succeeded.
Awaited view_deliver(Call call) {
    auto application_id = text_argument(call, "applicationId");
    if (!application_id) co_return std::unexpected(application_id.error());
    auto window_id = text_argument(call, "windowId");
    if (!window_id) co_return std::unexpected(window_id.error());
    const auto* given = call.args.if_contains("message");
    if (!given)
        co_return std::unexpected(
            invalid_argument(call, "message", "command " + call.command + " missing required key message"));
    if (call.caller.webview_label != kShellView)
        co_return std::unexpected(std::string("only the application host can deliver view responses"));
    auto& windows = call.app.services().windows;
    // The window may have closed since the host last heard of it, and its id alone does not prove
    // ownership, so the application id given must match the binding's.
    auto binding = windows.binding(*window_id);
    if (!binding) co_return std::unexpected(std::string("application view has closed"));
    if (binding->application_id != *application_id)
        co_return std::unexpected(std::string("application view owner mismatch"));

    // The page is looked up and identified again on the UI thread, where
    // its address is the one it shows now, then handed the message.
    auto [tx, rx] = base::async::oneshot<Answer>();
    // std::function needs a copyable callable and the sender can only be moved, hence the shared
    // pointer.
    auto sender = std::make_shared<base::async::OneshotSender<Answer>>(std::move(tx));
    std::function<std::expected<void, std::string>(Shell&)> started_on_ui =
        [&windows, id = *window_id, script = window::delivery_script(*given),
         sender](Shell& shell) -> std::expected<void, std::string> {
        auto page = window::page_webview(shell, id);
        if (!page) return std::unexpected(std::string("application view has closed"));
        platform::webview::Caller target{
            .window_label = id, .webview_label = *page, .page_uri = shell.page_uri(*page).value_or(std::string())};
        if (auto identified = window::identify_window_view(windows, target); !identified)
            return std::unexpected(identified.error());
        // evaluate reports through its callback, so this function returns at once and the result
        // travels over the channel; waiting for it here would block the UI thread.
        shell.evaluate(*page, script, [sender](Answer answer) { sender->send(std::move(answer)); });
        return {};
    };
    auto started = co_await call.app.on_ui<std::expected<void, std::string>>(std::move(started_on_ui));
    // There are two layers of failure: the outer one means the call on the UI thread did not go
    // through, the inner one is the function's own refusal. Only past both has the evaluation been
    // started and the channel worth waiting on.
    if (!started) co_return std::unexpected(started.error());
    if (!*started) co_return std::unexpected(started->error());
    auto evaluated = co_await rx.recv();
    if (!evaluated) co_return std::unexpected(std::string("the window system has gone"));
    if (!*evaluated) co_return std::unexpected(evaluated->error());
    co_return std::string("null");
}

}  // namespace

// serve_tasks has to run first, because the loop after it looks for the two commands by name in
// the table. The deliver command is left unmarked and stays with the host interface.
void serve_view_commands(std::vector<Command>& table) {
    const std::pair<std::string_view, TaskHandler> served[] = {
        {"application_window_view_connect", view_connect},
        {"application_window_view_message", view_message},
        {"application_window_view_deliver", view_deliver},
    };
    serve_tasks(table, served);
    // A view's own two commands are the only ones an installed
    // application's page may call.
    for (auto& command : table)
        if (command.name == "application_window_view_connect" || command.name == "application_window_view_message")
            command.from_application_pages = true;
}

}  // namespace quovanta::commands
