/*
 * Runs one invocation of the copy tool from environment variables and parsed arguments to a single
 * result. Checks happen in sequence and the first failure ends the run. A probe writes one message
 * and returns, while a copy starts a detached thread that parses standard input into a queue and
 * blocks on the session that drains it. That thread and the session share only the queue and its
 * notifier. Failures come back up as errors, and the entry point turns them into one JSON line
 * before returning them.
 */
#include "mount/src/library_copy/tool.hpp"

#include "mount/src/library_copy/session.hpp"
#include "mount/src/main/checks.hpp"

#include "windows-shell-common/library_copy.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/secret_input.hpp"

#include <cstdlib>
#include <memory>
#include <thread>

namespace voduzo::library_copy {

namespace json = boost::json;

namespace {

constexpr std::string_view kLimitText = "Request line is longer than 65536 bytes or has no line end";

// A function-local static, so the probes, the session and the error line all write descriptor 1
// through the same writer, built on first use.
tool_lines::MessageWriter& standard_output() {
    static tool_lines::MessageWriter writer(1);
    return writer;
}

// Absent and malformed text both give nullopt, but a variable set to nothing gives an empty
// string. Callers that need content must test for that, as `required_env` does.
std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::json::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

base::BoxedError missing(std::string_view name) { return base::text_error("Missing " + std::string(name)); }

// The password taken from the environment: present, not empty and UTF-8.
base::Result<base::SecureString> required_secret(std::optional<base::SecureString>& secret, std::string_view name) {
    // On failure the caller's optional is left as it was. An absent, empty or malformed secret
    // gives the same "Missing" text, so the error never shows the value.
    if (!secret || secret->empty() || !base::json::is_valid_utf8(secret->view())) return std::unexpected(missing(name));
    base::SecureString out = std::move(*secret);
    // A moved-from optional still counts as engaged. The reset makes it read as absent, so a
    // second call would report "Missing".
    secret.reset();
    return out;
}

// The order of the steps decides which error is reported when several inputs are bad. Both probes
// return before the host, user and password checks, so they run without credentials. The password
// parameters are references, and only the copy branch empties them.
base::Result<void> run_mode(const main::Args& args, std::optional<base::SecureString>& source_password,
                            std::optional<base::SecureString>& destination_password) {
    // 1. The service options.
    auto ports = main::validate_service_options(args);
    if (!ports) return std::unexpected(std::move(ports.error()));
    // 2. The source mount.
    auto mount_text = required_env("VODUZO_COPY_SOURCE_MOUNT_ID");
    if (!mount_text) return std::unexpected(std::move(mount_text.error()));
    auto mount_id = tool_lines::parse_source_mount_id(*mount_text);
    if (!mount_id) return std::unexpected(base::text_error(mount_id.error()));
    // 3. The ticket.
    const auto ticket = unicode_env("VODUZO_COPY_SELECTION_TICKET");
    namespace client = windows_shell_common::library_copy;
    // 4. The refresh probe.
    if (const auto target = unicode_env("VODUZO_COPY_REFRESH_TARGET")) {
        // This probe takes precedence: with both probe variables set, the inspect step is never
        // reached.
        auto refreshed = client::refresh_copy_target(*mount_id, *target);
        if (!refreshed) return std::unexpected(base::text_error(refreshed.error()));
        return write_message(json::object{{"ok", true}, {"type", "copyRefreshed"}});
    }
    // 5. The inspect probe.
    if (unicode_env("VODUZO_COPY_INSPECT_SELECTION") == std::optional<std::string>("1")) {
        // Reached only when the variable is exactly "1"; "0", "true" or an empty value fall
        // through to the copy.
        auto selection = client::resolve_copy_selection(*mount_id, std::nullopt, ticket);
        if (!selection) return std::unexpected(base::text_error(selection.error()));
        return write_message(json::object{{"selection", selection->serialize()}, {"type", "copySelection"}});
    }
    // 6.-8. What a copy needs.
    if (!args.host || args.host->empty()) return std::unexpected(base::text_error("Source host is required"));
    if (!args.user || args.user->empty()) return std::unexpected(base::text_error("Source profile is required"));
    auto source_secret = required_secret(source_password, "ZEZUZ_PASSWORD");
    if (!source_secret) return std::unexpected(std::move(source_secret.error()));
    auto destination_secret = required_secret(destination_password, "VODUZO_COPY_DESTINATION_PASSWORD");
    if (!destination_secret) return std::unexpected(std::move(destination_secret.error()));
    auto destination_host = required_env("VODUZO_COPY_DESTINATION_HOST");
    if (!destination_host) return std::unexpected(std::move(destination_host.error()));
    auto destination_user = required_env("VODUZO_COPY_DESTINATION_USER");
    if (!destination_user) return std::unexpected(std::move(destination_user.error()));
    // The source path is optional: an absent or malformed value becomes an empty string instead of
    // an error.
    const std::string source_path = unicode_env("VODUZO_COPY_SOURCE_PATH").value_or("");
    // 9. (Both passwords left the environment when the program started.)
    // 10. The reader thread and its queue; both outlive the session, as the
    // thread may still wait on standard input when the mode returns.
    struct Shared {
        RequestQueue queue;
        base::async::Notify arrivals;
    };
    // The thread's lambda copies this pointer, so queue and notifier live until both this function
    // and the thread have let go.
    auto shared = std::make_shared<Shared>();
    std::thread([shared] {
        const tool_lines::LineRules rules{std::string(kLimitText), tool_lines::AfterLimit::NextLine};
        tool_lines::read_lines(
            0, rules,
            [&](std::string_view line) {
                // The item is queued before the notification, so a woken session finds it there.
                // `taken` goes back to the line reader as the callback's answer.
                const bool taken = shared->queue.push(parse_input(line));
                shared->arrivals.notify_all();
                return taken;
            },
            [&](std::string_view limit) {
                // An over-limit line enters the same queue as an error item, so it keeps its place
                // among the requests.
                const bool taken = shared->queue.push(std::unexpected(std::string(limit)));
                shared->arrivals.notify_all();
                return taken;
            });
        // Closing comes before the last notification: a session woken by it must already see that
        // no more items follow.
        shared->queue.close();
        shared->arrivals.notify_all();
    }).detach();
    // 11.-13. The runtime and the session.
    SessionConfig config;
    // The config borrows these as raw pointers. They stay valid because `shared` is held here
    // until after `block_on` returns.
    config.requests = &shared->queue;
    config.arrivals = &shared->arrivals;
    config.writer = &standard_output();
    config.ports = std::move(*ports);
    config.source_host = *args.host;
    config.source_user = *args.user;
    config.source_password = std::move(*source_secret);
    config.destination_host = std::move(*destination_host);
    config.destination_user = std::move(*destination_user);
    config.destination_password = std::move(*destination_secret);
    config.mount_id = *mount_id;
    config.source_path = source_path;
    config.ticket = ticket;
    base::Result<void> result;
    {
        // The inner scope destroys the runtime before the queue is left, while `result`, declared
        // outside, keeps the session's outcome.
        base::async::Runtime runtime(base::async::Runtime::Options{.worker_threads = 2});
        result = runtime.block_on(run_session(std::move(config)));
        runtime.shutdown();
    }
    shared->queue.leave();
    return result;
}

}  // namespace

// The name is copied into a string because `getenv` needs a terminating null, which a string_view
// does not promise.
base::Result<std::string> required_env(std::string_view name) {
    const auto value = unicode_env(std::string(name).c_str());
    if (!value || value->empty()) return std::unexpected(missing(name));
    return *value;
}

base::Result<void> write_message(const json::object& message) { return standard_output().write(message); }

base::Result<void> run(const main::Args& args, std::optional<base::SecureString> source_password) {
    // Standard error carries only the start-up code's error line, unless the
    // user asked for the log.
    if (args.verbose) base::log::init("", base::log::Level::Debug);
    else base::log::set_filter(base::log::Filter(base::log::Level::Off));
    // The destination password leaves the environment at once, overwritten
    // where it lay (no thread runs yet), as ZEZUZ_PASSWORD did at start.
    auto destination_password = base::take_environment_secret("VODUZO_COPY_DESTINATION_PASSWORD");
    auto result = run_mode(args, source_password, destination_password);
    if (!result) {
        const auto report = zezuz::error::describe_error(*result.error());
        (void)write_message(json::object{{"category", zezuz::error::to_string(report.category)},
                                         {"error", result.error()->display()},
                                         {"type", "libraryCopyError"}});
    }
    return result;
}

}  // namespace voduzo::library_copy
