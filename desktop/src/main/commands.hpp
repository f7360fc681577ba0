#pragma once
// The web-view command table and its dispatch: every command a page may
// invoke, by exact name, with its argument keys and where it runs. Direct
// commands run on the UI thread inside the dispatch; task commands are
// handed, arguments still undecoded, to a task on the asynchronous runtime
// and answer from there through the call's reply. A name not in the table
// is refused as unknown. Every command of the table has its handler.
//
// Only calls of the program's own pages in a top frame reach the dispatch
// (the shell refuses the rest), and of the program's pages only but for the
// few commands an installed application's page may call; commands that act
// for one window check the caller's label themselves.

#include "desktop/src/main/application.hpp"

#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::commands {

using platform::webview::Answer;

enum class Runs { Direct, Task };

// One call as a command sees it: the program, the caller and the decoded
// arguments object.
struct Call {
    app::Application& app;
    platform::webview::Caller caller;
    std::string command;
    boost::json::object args;
};

using DirectHandler = std::function<Answer(Call&)>;
using TaskHandler = std::function<base::async::Awaitable<Answer>(Call)>;

struct Command {
    std::string_view name;
    Runs runs = Runs::Direct;
    // The payload keys, in parameter order.
    std::vector<std::string_view> keys;
    // Exactly one is set.
    DirectHandler direct;
    TaskHandler task;
    // Callable from an installed application's pages as well as from the
    // program's own (the command identifies the calling view itself).
    bool from_application_pages = false;
};

// Shows a desktop notification (title, body); an error text on failure.
using Notifier = std::function<std::expected<void, std::string>(const std::string&, const std::string&)>;

// What the program wires into the commands.
struct Wiring {
    Notifier notify;
};

class Dispatcher {
public:
    Dispatcher(app::Application& app, Wiring wiring = {});

    // The shell's command handler (UI thread).
    void dispatch(platform::webview::Invocation invocation, platform::webview::Reply reply);

    const std::vector<Command>& table() const { return table_; }

private:
    app::Application& app_;
    std::vector<Command> table_;
};

// The refusal of an argument: "invalid args `<key>` for command `<command>`: <why>".
std::string invalid_argument(const Call& call, std::string_view key, std::string_view why);

// Gives the file, storage and secret commands of `table` their handlers.
void serve_sdk_file_commands(std::vector<Command>& table);

// Gives the installed applications' window commands their handlers.
void serve_window_commands(std::vector<Command>& table);

// Gives the window views' connect, message and delivery their handlers.
void serve_view_commands(std::vector<Command>& table);

// Gives the installed applications' discovery and the manager's list their
// handlers.
void serve_application_commands(std::vector<Command>& table);

// Tells the host interface of every application window that goes, and
// forgets it (the shell's destroyed handler).
void watch_application_windows(app::Application& app);

// The answer of `work` (a job on the blocking pool, or a service's task
// that runs one); a job that does not complete (it throws) is "<task> task
// failed: <description>", never a call left without an answer. `task` is a
// literal: the command's task word.
template <class R>
base::async::Awaitable<R> or_task_failure(std::string_view task, base::async::Awaitable<R> work) {
    std::string failure;
    try {
        co_return co_await std::move(work);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown failure";
    }
    co_return R(std::unexpected(std::string(task) + " task failed: " + failure));
}

// Makes the named commands of `table` task commands with these handlers.
void serve_tasks(std::vector<Command>& table, std::span<const std::pair<std::string_view, TaskHandler>> served);

// The argument decoders: each names the key and the command in its refusal.
std::expected<std::string, std::string> text_argument(const Call& call, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_text_argument(const Call& call, std::string_view key);

// The web view that hosts the installed applications' workers.
inline constexpr std::string_view kShellView = "main";

// The application a call acts for, as the bridge knows it: the payload's
// `applicationId` is taken only from the shell's web view, whose runtime
// stamps the id of the worker it runs for; a call from any other view is
// refused. Argument errors come first, as for any argument.
std::expected<std::string, std::string> caller_application(const Call& call);

// The application holds `permission`: nothing, or the refusal (the
// registry's own error text, or the missing permission named).
std::expected<void, std::string> require_permission(const Call& call, std::string_view application_id,
                                                    std::string_view permission);

// White space at both ends removed (Unicode's White_Space characters).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quovanta::commands
