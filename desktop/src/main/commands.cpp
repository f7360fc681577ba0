/*
 * Matches a page's call by exact command name to a row of the command table, after checking that
 * the calling page may use it, and sends the answer back through the call's reply. Rows with a
 * task handler run as a coroutine on the application's executor, while the others run inside
 * dispatch and hold its thread until they return. On either route the arguments text becomes a
 * JSON object before the handler sees it, and the handler checks the caller, the arguments and the
 * permission itself. An answer is either JSON text or an error text. The table is built once with
 * the dispatcher: rows first, then the serve functions fill in handlers by name.
 */
#include "desktop/src/main/commands.hpp"

#include "desktop/src/boot/coordinator.hpp"
#include "desktop/src/context/context.hpp"
#include "desktop/src/sdk/dialog.hpp"
#include "desktop/src/sdk/process_commands.hpp"
#include "desktop/src/settings/settings.hpp"
#include "desktop/src/tray/commands.hpp"
#include "desktop/src/tray/manager.hpp"

#include "platform/src/folders/folders.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>

namespace quovanta::commands {

namespace {

using platform::webview::Caller;

// The deepest arguments object a call may carry.
constexpr std::size_t kMaxArgumentDepth = 64;
// Both limits count UTF-8 bytes after trimming, not characters: a title of 128 two-byte letters
// such as é fills the 256 exactly, and one more is refused.
constexpr std::size_t kMaxNotificationBody = 4096;
constexpr std::size_t kMaxNotificationTitle = 256;

// A successful answer has to be JSON text, so a command with no value to give answers the literal
// null rather than an empty string.
Answer null_answer() { return std::string("null"); }

// Adapts operations that only succeed or fail: the error text passes through unchanged and success
// becomes JSON null.
Answer from(std::expected<void, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return null_answer();
}

// Serialising adds the quotes and escapes a JSON string needs, so linux leaves here as "linux"
// with its quotes. Returning the raw text instead would not be valid JSON for the page.
Answer json_text(std::string_view text) {
    boost::json::value value(boost::json::string_view(text.data(), text.size()));
    return boost::json::serialize(value);
}

// The arguments text as an object; an empty text is no arguments.
std::expected<boost::json::object, std::string> decode_arguments(std::string_view command, std::string_view text) {
    // Blank means only the four white space characters JSON itself allows. An empty or blank text
    // gives an empty object, so a command without parameters needs no payload.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return boost::json::object{};
    // The byte limit is the text's own size, so length alone never refuses a call here; the
    // nesting depth is what this limit holds back.
    auto value = base::json::read(text, base::json::ReadLimits{.max_bytes = std::max<std::size_t>(text.size(), 1),
                                                                .max_depth = kMaxArgumentDepth});
    if (!value) return std::unexpected("invalid args for command `" + std::string(command) + "`: " + value.error().display());
    // A page that gives no arguments sends null.
    if (value->is_null()) return boost::json::object{};
    // Handlers look arguments up by key, so an array, a string or a number at the top level is
    // refused here, before a Call is built.
    if (!value->is_object())
        return std::unexpected("invalid args for command `" + std::string(command) + "`: expected an object");
    // The object is moved out of the local value, which avoids copying a large payload such as a
    // file's text.
    return std::move(value->as_object());
}

// The local application-data folder: the one that holds the product's.
std::optional<std::string> local_data_folder() {
    auto home = platform::folders::data_home();
    if (!home) return std::nullopt;
    return *home;
}

// Needs no application id and no permission, and ignores the call altogether.
Answer os_platform(Call&) { return json_text("linux"); }

// The checks run from the caller to the permission to the folder, so a caller without fs:readWrite
// gets the permission refusal and learns nothing about the folder.
Answer data_local_path(Call& call) {
    auto id = caller_application(call);
    if (!id) return std::unexpected(id.error());
    if (auto held = require_permission(call, *id, "fs:readWrite"); !held) return std::unexpected(held.error());
    auto folder = local_data_folder();
    if (!folder) return std::unexpected(std::string("could not locate the OS local application-data directory"));
    // A Linux path may hold arbitrary bytes, but JSON text must be UTF-8, so the path is checked
    // before json_text wraps it.
    if (!base::json::is_valid_utf8(*folder))
        return std::unexpected(std::string("application-data path is not valid UTF-8"));
    return json_text(*folder);
}

// An absent title and a null title both stay nullopt, while the body is required;
// decode_notification keeps that difference.
struct NotificationRequest {
    std::optional<std::string> title;
    std::string body;
};

// Accepts two shapes: an object with body and an optional title, or an array of exactly two items
// in the order title, body. Thus {"body":"Hi"} and [null,"Hi"] give the same request. Only types
// and presence are checked here; lengths are left to notification_show, which measures them after
// trimming.
std::expected<NotificationRequest, std::string> decode_notification(const boost::json::value& value) {
    NotificationRequest request;
    auto read_title = [&](const boost::json::value& title) -> std::expected<void, std::string> {
        if (title.is_null()) return {};
        if (!title.is_string()) return std::unexpected(std::string("invalid type for field `title`: expected a string"));
        request.title = std::string(title.as_string());
        return {};
    };
    auto read_body = [&](const boost::json::value& body) -> std::expected<void, std::string> {
        if (!body.is_string()) return std::unexpected(std::string("invalid type for field `body`: expected a string"));
        request.body = std::string(body.as_string());
        return {};
    };
    // The array form has no names, so position decides: a one-item array is refused rather than
    // taken as a body, and a missing title must be written as null.
    if (value.is_array()) {
        const auto& items = value.as_array();
        if (items.size() != 2)
            return std::unexpected("invalid length " + std::to_string(items.size()) +
                                   ", expected struct NotificationRequest with 2 elements");
        if (auto t = read_title(items[0]); !t) return std::unexpected(t.error());
        if (auto b = read_body(items[1]); !b) return std::unexpected(b.error());
        return request;
    }
    // Keys of the object other than title and body are ignored, not refused.
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct NotificationRequest"));
    const auto& object = value.as_object();
    if (const auto* title = object.if_contains("title"))
        if (auto t = read_title(*title); !t) return std::unexpected(t.error());
    const auto* body = object.if_contains("body");
    if (!body) return std::unexpected(std::string("missing field `body`"));
    if (auto b = read_body(*body); !b) return std::unexpected(b.error());
    return request;
}

// Refusals come in a fixed order: caller, shape of the request, permission, lengths, and last the
// notifier. A malformed request is therefore reported as such even when the application lacks the
// permission.
Answer notification_show(Call& call, const Notifier& notify) {
    auto id = caller_application(call);
    if (!id) return std::unexpected(id.error());
    const auto* raw = call.args.if_contains("request");
    if (!raw) return std::unexpected(invalid_argument(call, "request", "command " + call.command + " missing required key request"));
    auto request = decode_notification(*raw);
    if (!request) return std::unexpected(invalid_argument(call, "request", request.error()));
    if (auto held = require_permission(call, *id, "notification:show"); !held) return std::unexpected(held.error());
    // The trimmed views point into the strings held by request, so request must stay alive and
    // unchanged until the copies are made for notify.
    const std::string_view body = trim_unicode_space(request->body);
    // Measured after trimming: a body of three spaces becomes empty and is refused, while 4096
    // bytes of text with a trailing newline still passes.
    if (body.empty() || body.size() > kMaxNotificationBody)
        return std::unexpected(std::string("notification body must contain between 1 and 4096 bytes"));
    std::string_view title = request->title ? trim_unicode_space(*request->title) : std::string_view{};
    if (title.size() > kMaxNotificationTitle)
        return std::unexpected(std::string("notification title cannot exceed 256 bytes"));
    // A missing, null or blank title ends up here as empty and is replaced by the program's name,
    // so the notifier is not given an empty title.
    if (title.empty()) title = "Quovanta";
    // Wiring may leave the notifier unset, and calling an empty std::function would throw
    // bad_function_call; the test turns that case into an error answer.
    if (!notify) return std::unexpected(std::string("could not show notification: no notification service"));
    if (auto shown = notify(std::string(title), std::string(body)); !shown)
        return std::unexpected("could not show notification: " + shown.error());
    return null_answer();
}

// The returned shared pointer keeps the manager alive for the whole command, even if the
// application drops its own reference meanwhile. A null pointer becomes an error, so callers may
// dereference the result once they have checked it.
std::expected<std::shared_ptr<const quovanta_lib::SettingsManager>, std::string> settings_manager(const Call& call) {
    auto manager = call.app.settings();
    if (!manager) return std::unexpected("state not managed for field `manager` on command `" + call.command + "`");
    return manager;
}

// The settings as the page receives them, and whether a tray host is
// there: without one the page does not offer a start in the tray, which
// would then be invisible.
Answer with_tray_host(const Call& call, std::expected<std::string, std::string> settings) {
    // An error from the manager passes through as it is. Settings text that does not parse, or is
    // not an object, is also returned untouched, since there is nowhere to put the extra key.
    if (!settings) return settings;
    boost::system::error_code ec;
    boost::json::value answer = boost::json::parse(*settings, ec);
    if (ec || !answer.is_object()) return settings;
    // Assignment by key adds trayAvailable, or replaces a value of that name in the settings text,
    // so the page sees the current state of the tray host.
    answer.as_object()["trayAvailable"] = call.app.tray_host();
    return boost::json::serialize(answer);
}

Answer settings_get(Call& call) {
    auto manager = settings_manager(call);
    if (!manager) return std::unexpected(manager.error());
    return with_tray_host(call, (*manager)->get());
}

// The request is decoded before the manager is looked up, so a bad request is reported as an
// argument error even when there is no manager. The result goes through with_tray_host as in
// settings_get, so the page can treat both answers alike.
Answer settings_save(Call& call) {
    const auto* raw = call.args.if_contains("request");
    if (!raw) return std::unexpected(invalid_argument(call, "request", "command " + call.command + " missing required key request"));
    // read_save_settings_request takes JSON text, so the already decoded value is written out
    // again for it.
    auto request = quovanta_lib::read_save_settings_request(boost::json::serialize(*raw));
    if (!request) return std::unexpected(invalid_argument(call, "request", request.error()));
    auto manager = settings_manager(call);
    if (!manager) return std::unexpected(manager.error());
    return with_tray_host(call, (*manager)->save(*request));
}

// The installed Mount application: the only taker of pending launches.
constexpr std::string_view kMountApplicationId = "dev.quovanta.mount";

// Hands the Mount application every launch queued for it, oldest first, as
// a JSON array; only from its runtime in the main window, and only when
// the installed Mount application may run processes. A refused caller
// leaves the queue as it was.
template <class Queue, class Records>
Answer take_launches(Call& call, Queue& queue, std::string_view refusal, std::string (*to_json)(const Records&)) {
    // A template because the three launch queues have different types; the to_json pointer fixes
    // Records, the type that the result of take must convert to.
    auto id = caller_application(call);
    if (!id) return std::unexpected(id.error());
    if (call.caller.window_label != "main" || *id != kMountApplicationId) return std::unexpected(std::string(refusal));
    // The registry is asked directly instead of through require_permission, so that a missing
    // permission gives the same refusal text as a wrong window or application. Only a failure of
    // the registry itself shows its own error.
    auto held = application::registry::has_permission(call.app.services().registry, *id, "process:run");
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::unexpected(std::string(refusal));
    // Taking is the last step because it removes the launches from the queue; a check placed after
    // it could lose them.
    return to_json(queue.take());
}

// The complete list of the calling application's tray entries, applied by
// the tray manager on the pool for blocking work.
base::async::Awaitable<Answer> tray_set_items(Call call) {
    // The Call is a by-value parameter and so lives in the coroutine's frame; a reference to the
    // caller's object could dangle after the first suspension.
    auto id = caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    const auto* raw = call.args.if_contains("request");
    if (!raw) co_return std::unexpected(invalid_argument(call, "request", "command " + call.command + " missing required key request"));
    auto items = tray::commands::read_tray_items(*raw);
    if (!items) co_return std::unexpected(invalid_argument(call, "request", items.error()));
    if (auto held = require_permission(call, *id, "tray:contribute"); !held) co_return std::unexpected(held.error());
    // The name comes from the registry, not from the payload, so an application cannot choose
    // under which name its tray entries are passed on.
    auto name = application::registry::application_name(call.app.services().registry, *id);
    if (!name) co_return std::unexpected(name.error());
    auto manager = call.app.tray();
    if (!manager) co_return std::unexpected("state not managed for field `tray` on command `" + call.command + "`");
    std::expected<void, std::string> applied;
    try {
        // The job captures the locals by reference. That holds because this coroutine stays
        // suspended, with its frame and the manager's shared pointer alive, until the awaited job
        // is done.
        applied = co_await base::async::spawn_blocking(
            [&] { return manager->set_application_items(*id, *name, std::move(*items)); });
    } catch (const std::exception& failure) {
        // An exception becomes an ordinary error answer here; if it left the coroutine, run_task
        // would not reach its reply.
        co_return std::unexpected("tray update task failed: " + std::string(failure.what()));
    }
    co_return from(std::move(applied));
}

// The whole table, in the order the commands are documented.
std::vector<Command> build_table(const Wiring& wiring) {
    // Declared here in the documented order; the serve_* functions below
    // give each its handler (every command has one: the tests hold it).
    const auto later = [](std::string_view name, Runs runs, std::vector<std::string_view> keys) {
        // Makes a row without a handler, to be filled in by name further down. Names and keys are
        // string views, so they must refer to text that outlives the table, as string literals do.
        return Command{name, runs, std::move(keys), {}, {}};
    };
    // The keys describe the payload, but dispatch does not compare a call against them; a handler
    // looks up what it needs and reports a missing key itself.
    const auto direct = [](std::string_view name, std::vector<std::string_view> keys, DirectHandler handler) {
        return Command{name, Runs::Direct, std::move(keys), std::move(handler), {}};
    };
    constexpr Runs D = Runs::Direct, T = Runs::Task;
    const std::vector<std::string_view> app_request{"applicationId", "request"};
    std::vector<Command> table;
    table.push_back(direct("start_system", {}, [](Call& c) { return from(boot::start_system(c.app, c.caller)); }));
    // This lambda is a coroutine and captures nothing on purpose: what it needs arrives in the
    // by-value Call, which lives in its frame. Captures would live in the lambda object instead
    // and could be gone when it resumes.
    table.push_back(Command{"main_ready", T, {}, {}, [](Call c) -> base::async::Awaitable<Answer> {
                                co_return from(co_await boot::main_ready(c.app, c.caller));
                            }});
    table.push_back(direct("close_startup_failure", {},
                           [](Call& c) { return from(boot::close_startup_failure(c.app, c.caller)); }));
    table.push_back(direct("settings_get", {}, settings_get));
    table.push_back(direct("settings_save", {"request"}, settings_save));
    // The three launch commands differ only in queue, refusal text and writer; the checks are
    // shared in take_launches, so a change there affects all three.
    table.push_back(direct("application_mount_copy_take_launches", {"applicationId"}, [](Call& c) {
        return take_launches(c, c.app.services().mount_copy, quovanta_lib::mount_copy::kRefusal,
                             &quovanta_lib::mount_copy::to_json);
    }));
    table.push_back(direct("application_mount_import_take_launches", {"applicationId"}, [](Call& c) {
        return take_launches(c, c.app.services().mount_import, quovanta_lib::mount_import::kRefusal,
                             &quovanta_lib::mount_import::to_json);
    }));
    table.push_back(direct("application_mount_command_take_launches", {"applicationId"}, [](Call& c) {
        return take_launches(c, c.app.services().mount_command, quovanta_lib::mount_command::kRefusal,
                             &quovanta_lib::mount_command::to_json);
    }));
    table.push_back(Command{"application_tray_set_items", T, app_request, {}, tray_set_items});
    table.push_back(later("discover_applications", T, {}));
    table.push_back(later("application_manager_list", T, {}));
    table.push_back(later("application_manager_refresh", D, {}));
    table.push_back(later("application_manager_remove", T, {"folder"}));
    table.push_back(later("application_manager_stopped", D, {"requestId", "error"}));
    table.push_back(later("application_window_open", T, app_request));
    table.push_back(later("application_window_close", T, {"applicationId", "windowId"}));
    table.push_back(later("application_window_close_all", T, {"applicationId"}));
    table.push_back(later("application_window_exists", T, {"applicationId", "windowId"}));
    table.push_back(later("application_window_focus", T, {"applicationId", "windowId"}));
    table.push_back(later("application_window_set_theme", T, {"theme"}));
    table.push_back(later("application_window_view_connect", T, {}));
    table.push_back(later("application_window_view_message", T, {"message"}));
    table.push_back(later("application_window_view_deliver", T, {"applicationId", "windowId", "message"}));
    for (std::string_view name :
         {"application_fs_read_text", "application_fs_read_text_optional", "application_fs_write_text",
          "application_fs_replace_text", "application_fs_exists", "application_fs_read_dir", "application_fs_mkdir",
          "application_fs_rename", "application_fs_remove_dir", "application_fs_open", "application_fs_open_in_code"})
        table.push_back(later(name, T, app_request));
    table.push_back(later("application_fs_code_available", T, {"applicationId"}));
    table.push_back(direct("application_fs_data_local_path", {"applicationId"}, data_local_path));
    table.push_back(direct("application_os_platform", {}, os_platform));
    // The notifier is copied into the handler because the Wiring object does not outlive the
    // dispatcher's construction, while the table does.
    table.push_back(direct("application_notification_show", app_request,
                           [notify = wiring.notify](Call& c) { return notification_show(c, notify); }));
    for (std::string_view name : {"application_dialog_open", "application_http_request", "application_http_probe",
                                  "application_process_run", "application_process_capture"})
        table.push_back(later(name, T, app_request));
    table.push_back(later("application_process_write", T, {"applicationId", "processId", "data"}));
    table.push_back(later("application_process_stop", T, {"applicationId", "processId"}));
    table.push_back(later("application_terminal_start", T, app_request));
    table.push_back(later("application_terminal_write", T, {"applicationId", "terminalId", "data"}));
    table.push_back(later("application_terminal_resize", T, {"applicationId", "terminalId", "cols", "rows"}));
    table.push_back(later("application_terminal_stop", T, {"applicationId", "terminalId"}));
    table.push_back(later("application_storage_read", T, {"applicationId", "key"}));
    table.push_back(later("application_storage_write", T, {"applicationId", "key", "value"}));
    table.push_back(later("application_secrets_protect", T, {"applicationId", "key", "value"}));
    table.push_back(later("application_secrets_reveal", T, {"applicationId", "key", "protectedValue"}));
    table.push_back(later("application_secrets_remove", T, {"applicationId", "key"}));
    table.push_back(later("application_secrets_migrate_mount_credentials", T, {"applicationId"}));
    table.push_back(later("application_shortcut_create_desktop", T, app_request));
    // These calls must follow the rows above: serve_tasks fills only rows that already exist and
    // passes over a name it does not find, without an error.
    serve_sdk_file_commands(table);
    sdk::serve_process_commands(table);
    sdk::dialog::serve_dialog_command(table);
    serve_window_commands(table);
    serve_view_commands(table);
    serve_application_commands(table);
    return table;
}

// Handler, invocation and reply are taken by value, since dispatch has returned by the time this
// runs to its end. The application is a reference and must outlive the task. Handlers are expected
// to turn their own failures into an Answer, as tray_set_items does.
base::async::Awaitable<void> run_task(TaskHandler handler, app::Application& app, platform::webview::Invocation invocation,
                                      platform::webview::Reply reply) {
    auto args = decode_arguments(invocation.command, invocation.args_json);
    if (!args) {
        reply.fail(std::move(args.error()));
        co_return;
    }
    // The caller and the command are moved out only after decoding, because decode_arguments still
    // needs the command name for its error text.
    Call call{app, std::move(invocation.caller), std::move(invocation.command), std::move(*args)};
    reply.answer(co_await handler(std::move(call)));
}

}  // namespace

// The callers' own reason often names the command again, so the full text for a missing key
// mentions it twice; pages receive it in this form.
std::string invalid_argument(const Call& call, std::string_view key, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(why);
}

// Null counts as a wrong type here, unlike in optional_text_argument, and an empty string is
// accepted; a command that needs some text must check for it.
std::expected<std::string, std::string> text_argument(const Call& call, std::string_view key) {
    const auto* value = call.args.if_contains(boost::json::string_view(key.data(), key.size()));
    if (!value)
        return std::unexpected(invalid_argument(call, key, "command " + call.command + " missing required key " + std::string(key)));
    if (!value->is_string()) return std::unexpected(invalid_argument(call, key, "invalid type: expected a string"));
    return std::string(value->as_string());
}

// The id is returned as the payload gave it, without asking the registry whether such an
// application exists. Commands that act on a right go on to require_permission with it.
std::expected<std::string, std::string> caller_application(const Call& call) {
    auto id = text_argument(call, "applicationId");
    if (!id) return id;
    // The shell's web view runs every installed application's worker and
    // names the one it runs for; any other view would be naming an
    // application it is not.
    if (call.caller.webview_label != kShellView)
        return std::unexpected(call.command + " is only available to applications running in the shell");
    return id;
}

// There are three outcomes: the registry could not answer, it answered no, or the permission is
// held. The first two both come back as errors, so a registry failure never counts as permission.
std::expected<void, std::string> require_permission(const Call& call, std::string_view application_id,
                                                    std::string_view permission) {
    auto held = application::registry::has_permission(call.app.services().registry, application_id, permission);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::unexpected(application::registry::missing_permission_message(application_id, permission));
    return {};
}

// An absent key and an explicit null both give nullopt, whereas an empty string is a present
// value. Callers test the outer result for an error first, then the inner one for presence.
std::expected<std::optional<std::string>, std::string> optional_text_argument(const Call& call, std::string_view key) {
    const auto* value = call.args.if_contains(boost::json::string_view(key.data(), key.size()));
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return std::unexpected(invalid_argument(call, key, "invalid type: expected a string or null"));
    return std::optional<std::string>(std::string(value->as_string()));
}

namespace {

// The code point at `text[at]` and its length; none for invalid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    // Bytes go through unsigned char because plain char may be signed; a lead byte such as 0xC2
    // would then be negative and fail the range tests.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // The high bits of the lead byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4. Any other lead gives 0, which the next line treats as invalid.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    // A bad lead byte, or a sequence running past the end, yields the replacement character with
    // length 1. That is not white space, so trimming stops there and keeps the bytes.
    if (length == 0 || at + length > text.size()) return {0xfffd, 1};
    // The mask keeps the lead's payload bits, then six bits are added per following byte. For the
    // no-break space C2 A0: 0xC2 & 0x1f is 2, and (2 << 6) | 0x20 is 0xA0.
    char32_t code = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(at + i) & 0x3f);
    return {code, length};
}

// The zero-width space U+200B lies just past the 0x2000 to 0x200a range and is not in the set, so
// a notification body holding only that character counts as text.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

// Returns a view into the caller's text, possibly empty, without copying; it is valid only as long
// as that text is.
std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        auto [code, length] = decode_at(text, 0);
        if (!is_white_space(code)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // The start of the last code point: back over continuation bytes.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        // For "Hi" followed by C2 A0, start steps back from 3 to 2, the pair decodes as U+00A0
        // with length 2, and "Hi" remains.
        auto [code, length] = decode_at(text, start);
        // The decoded character must end exactly at the end of the text. With "a" followed by a
        // stray 0x80, start lands on the "a", whose length 1 does not reach the end, so nothing is
        // cut off.
        if (start + length != text.size() || !is_white_space(code)) break;
        text.remove_suffix(length);
    }
    return text;
}

// Handlers are copied into the table, so the span need only live for the call. If a name is served
// twice, the later handler replaces the earlier one.
void serve_tasks(std::vector<Command>& table, std::span<const std::pair<std::string_view, TaskHandler>> served) {
    for (const auto& [name, handler] : served) {
        auto found = std::ranges::find(table, name, &Command::name);
        if (found == table.end()) continue;
        // The row becomes a task command even if it was declared Direct, which keeps the runs
        // field in step with the handler that dispatch will pick.
        found->runs = Runs::Task;
        found->task = handler;
    }
}

// Only a reference to the application is kept, so it must outlive the dispatcher and the tasks
// started from it.
Dispatcher::Dispatcher(app::Application& app, Wiring wiring) : app_(app), table_(build_table(wiring)) {}

namespace {

// Whether a page is one of the program's own, served from its page origin.
// An installed application's pages come from a scheme of the program too,
// and the shell lets them call, but the program's commands are not theirs.
bool is_program_page(std::string_view uri) {
    // The prefix alone is not enough: an origin followed directly by more letters or a port would
    // be a different origin. What follows must be nothing, or start a path, a query or a fragment.
    if (!uri.starts_with(context::kPageOrigin)) return false;
    const auto rest = uri.substr(context::kPageOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Whether a page is an installed application's, served from its scheme.
bool is_application_page(std::string_view uri) {
    // The size test demands at least one character after "://" and runs first, so substr stays
    // within the text. For a five-letter scheme the shortest match has nine characters.
    const auto scheme = context::kApplicationAssetScheme;
    return uri.size() > scheme.size() + 3 && uri.starts_with(scheme) && uri.substr(scheme.size(), 3) == "://";
}

}  // namespace

// The page check comes before the check for an unknown name, so a page that is not admitted gets
// the same refusal whether or not the command exists. Each path either uses the reply once or
// moves it into the task.
void Dispatcher::dispatch(platform::webview::Invocation invocation, platform::webview::Reply reply) {
    auto found = std::ranges::find(table_, std::string_view(invocation.command), &Command::name);
    // Both conditions are needed: the row must be open to application pages and the page must be
    // one. An unknown name never qualifies, and the end test comes first so that found is not
    // dereferenced at the end of the table.
    const bool application_call =
        found != table_.end() && found->from_application_pages && is_application_page(invocation.caller.page_uri);
    if (!is_program_page(invocation.caller.page_uri) && !application_call) {
        reply.fail("refused: " + invocation.command + " is served to the program's own pages only");
        return;
    }
    if (found == table_.end()) {
        reply.fail("unknown command " + invocation.command);
        return;
    }
    // The presence of a task handler decides the route, not the runs field. The handler is copied
    // into the coroutine, and argument errors are then reported from the task.
    if (found->task) {
        (void)base::async::spawn(app_.executor(), run_task(found->task, app_, std::move(invocation), std::move(reply)));
        return;
    }
    auto args = decode_arguments(invocation.command, invocation.args_json);
    if (!args) {
        reply.fail(std::move(args.error()));
        return;
    }
    // Moving out of the invocation is fine at this point because found refers to the table's row,
    // not to the command string just moved.
    Call call{app_, std::move(invocation.caller), std::move(invocation.command), std::move(*args)};
    // The handler gets a reference to this local Call, so it must not keep that reference after
    // returning; longer work belongs in a task command.
    reply.answer(found->direct(call));
}

}  // namespace quovanta::commands
