// The installed applications' file, storage and secret commands: each
// names the application from the bridge, reads its request, checks the
// permission, resolves its paths on its own task and does the file work on
// the blocking pool.

#include "desktop/src/main/commands.hpp"
#include "desktop/src/sdk/fs.hpp"
#include "desktop/src/sdk/http.hpp"
#include "desktop/src/sdk/launch.hpp"
#include "desktop/src/sdk/process.hpp"
#include "desktop/src/sdk/secrets.hpp"
#include "desktop/src/sdk/shortcut.hpp"
#include "desktop/src/sdk/storage.hpp"

#include "platform/src/folders/folders.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <exception>
#include <type_traits>

namespace quovanta::commands {

namespace {

namespace stdfs = std::filesystem;
using Awaited = base::async::Awaitable<Answer>;

// Wraps a JSON value as a successful answer. A successful Answer holds finished JSON text, which
// is why other handlers can return "null" or "true" as plain strings.
Answer json_answer(const boost::json::value& value) { return boost::json::serialize(value); }

// A string answer escaped in one pass straight into its buffer: a file's
// text can be large (up to the read bound), and copying it into a JSON value
// first and serializing that again doubled the work.
Answer text_answer(std::string_view text) {
    // Room for the text, the two quotes and one escape byte per sixteen characters: 1600 bytes of
    // text reserve 1702. Text that needs more escapes still works, at the cost of the buffer
    // growing.
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    // A JSON string must be valid UTF-8, so malformed bytes are replaced here and do not fail the
    // whole answer.
    base::json::append_string(out, text, base::json::InvalidUtf8::Replace);
    return out;
}

// Runs `job` (returning an Answer) on the blocking pool; a job that throws
// is "<task> task failed: <what>".
template <class F>
Awaited on_worker(std::string_view task, F job) {
    // The job is moved away from the caller's stack and runs on another thread, so it has to own
    // what it uses. The handlers capture copies; what they capture by reference belongs to the
    // application's services, which must outlive the job.
    return commands::or_task_failure(task, base::async::spawn_blocking(std::move(job)));
}

// The `request` object of a call.
std::expected<const boost::json::object*, std::string> request_object(const Call& call, std::string_view record) {
    // The returned pointer points into call.args, so it is good only as long as the call. Handlers
    // take their Call by value and therefore keep it in the coroutine frame.
    const auto* raw = call.args.if_contains("request");
    if (!raw) return std::unexpected(invalid_argument(call, "request", "command " + call.command + " missing required key request"));
    // A request given as null ends here too, with the type message and not the missing-key one.
    if (!raw->is_object())
        return std::unexpected(invalid_argument(call, "request", "invalid type: expected struct " + std::string(record)));
    return &raw->as_object();
}

// A string field of the request; `required` false gives "" when absent.
std::expected<std::string, std::string> request_text(const Call& call, const boost::json::object& request,
                                                     std::string_view field, bool required = true) {
    const auto* value = request.if_contains(boost::json::string_view(field.data(), field.size()));
    // Null counts as absent only for an optional field. With contents null the result is ""; with
    // path null the test falls through to the type check below and fails with "expected a string".
    if (!value || (!required && value->is_null())) {
        if (required) return std::unexpected(invalid_argument(call, "request", "missing field `" + std::string(field) + "`"));
        return std::string();
    }
    if (!value->is_string())
        return std::unexpected(invalid_argument(call, "request", "invalid type for field `" + std::string(field) +
                                                                     "`: expected a string"));
    return std::string(value->as_string());
}

// The application, its FileRequest path resolved, after the permission.
struct FileCall {
    // The id the bridge gave for the caller, not something the request can name.
    std::string application;
    // The result of sdk::fs::resolve_path; jobs work on this and not on the text the application
    // sent.
    stdfs::path path;
    // Empty when the request leaves it out or gives null. Of the handlers built on file_call, only
    // fs_write_text reads it.
    std::string contents;
};

// The common front half of the single-path file commands. It stops at the first failure, in the
// order caller, request shape, permission, path, so a malformed request is reported as such even
// to an application that lacks the permission.
std::expected<FileCall, std::string> file_call(const Call& call) {
    auto id = caller_application(call);
    if (!id) return std::unexpected(id.error());
    auto request = request_object(call, "FileRequest");
    if (!request) return std::unexpected(request.error());
    auto path = request_text(call, **request, "path");
    if (!path) return std::unexpected(path.error());
    auto contents = request_text(call, **request, "contents", false);
    if (!contents) return std::unexpected(contents.error());
    // Must stay ahead of resolve_path: an application without the permission is turned away before
    // its path is looked at.
    if (auto held = require_permission(call, *id, "fs:readWrite"); !held) return std::unexpected(held.error());
    auto resolved = sdk::fs::resolve_path(*id, *path, call.app.services().registry);
    if (!resolved) return std::unexpected(resolved.error());
    return FileCall{std::move(*id), std::move(*resolved), std::move(*contents)};
}

// Members are serialized in the order given, so {"created", true}, {"path", "a"} becomes
// {"created":true,"path":"a"}. A key given twice keeps its first position and takes the last
// value. The values are copied, since an initializer list gives const access.
Answer object_answer(std::initializer_list<std::pair<std::string_view, boost::json::value>> members) {
    boost::json::object object;
    for (const auto& [key, value] : members) object[key] = value;
    return json_answer(object);
}

// Where a file's large text waits for the caller's fetch.
struct BodyPlace {
    // A reference to the application-wide service, not a copy. The job uses it on the worker
    // thread, so the service must outlive the job.
    sdk::answer_bodies::AnswerBodies& bodies;
    // Passed with each kept body together with the webview label, so the body store knows which
    // application and which view it was kept for.
    std::string application;
    std::string webview_label;
};

// Called while the lambda's captures are set up, on the command's own task. It copies the id and
// the label, so the job does not reach back into the call.
BodyPlace body_place(const Call& call, std::string application) {
    return {call.app.services().answer_bodies, std::move(application), call.caller.webview_label};
}

// A file's text (read as UTF-8, checked): a large one as {"bodyUrl":
// address} for the SDK to fetch, a small one as its JSON string.
Answer file_text_answer(const BodyPlace& place, std::string text) {
    // An address means the store has kept the text, and the local text is not used again. Without
    // one the text is still here and goes into the answer itself.
    if (auto address = place.bodies.keep_if_large(place.application, place.webview_label, text,
                                                  sdk::answer_bodies::BodyKind::Text)) {
        std::string out = R"({"bodyUrl":)";
        // append_string writes the surrounding quotes itself, so only the key and the braces are
        // added by hand. An address abc gives {"bodyUrl":"abc"}.
        base::json::append_string(out, *address);
        return out + "}";
    }
    return text_answer(text);
}

// The pattern of most handlers here: checks and path resolution first, then a job that owns
// copies, then the wait for its answer. Errors from the checks return before the blocking pool is
// involved.
Awaited fs_read_text(Call call) {
    auto file = file_call(call);
    if (!file) co_return std::unexpected(file.error());
    auto work = on_worker("file read", [path = file->path, place = body_place(call, file->application)]() -> Answer {
        // The error of the read is passed on unchanged as the command's error; on_worker adds its
        // task name just for a job that throws.
        auto text = sdk::fs::read_text_task(path);
        if (!text) return std::unexpected(text.error());
        return file_text_answer(place, std::move(*text));
    });
    co_return co_await std::move(work);
}

// Differs from fs_read_text in using read_text, which has three results: an error, no text, or the
// text.
Awaited fs_read_text_optional(Call call) {
    auto file = file_call(call);
    if (!file) co_return std::unexpected(file.error());
    auto work = on_worker("optional file read", [path = file->path, place = body_place(call, file->application)]() -> Answer {
        auto text = sdk::fs::read_text(path);
        if (!text) return std::unexpected(text.error());
        // No text becomes the JSON literal null. An empty file does have a text, so it goes on to
        // file_text_answer and the caller can tell the two apart.
        if (!*text) return std::string("null");
        return file_text_answer(place, std::move(**text));
    });
    co_return co_await std::move(work);
}

Awaited fs_exists(Call call) {
    auto file = file_call(call);
    if (!file) co_return std::unexpected(file.error());
    auto work = on_worker("file existence", [path = file->path]() -> Answer {
        // The bare words true and false are complete JSON documents, so no serializer is needed.
        return std::string(sdk::fs::exists(path) ? "true" : "false");
    });
    co_return co_await std::move(work);
}

Awaited fs_mkdir(Call call) {
    auto file = file_call(call);
    if (!file) co_return std::unexpected(file.error());
    auto work = on_worker("directory create", [path = file->path]() -> Answer {
        if (auto made = sdk::fs::create_dir_task(path); !made) return std::unexpected(made.error());
        // Answers with the resolved path, which may differ from the text the application sent.
        return object_answer({{"created", true}, {"path", boost::json::string(path.string())}});
    });
    co_return co_await std::move(work);
}

Awaited fs_remove_dir(Call call) {
    auto file = file_call(call);
    if (!file) co_return std::unexpected(file.error());
    auto work = on_worker("directory removal", [path = file->path]() -> Answer {
        if (auto removed = sdk::fs::remove_dir_task(path); !removed) return std::unexpected(removed.error());
        // As with fs_mkdir, the path reported is the resolved one.
        return object_answer({{"path", boost::json::string(path.string())}, {"removed", true}});
    });
    co_return co_await std::move(work);
}

// Answers with an array holding one object per entry, in the order read_dir_task returned them. A
// folder without entries gives [].
Awaited fs_read_dir(Call call) {
    auto file = file_call(call);
    if (!file) co_return std::unexpected(file.error());
    auto work = on_worker("directory read", [path = file->path]() -> Answer {
        auto entries = sdk::fs::read_dir_task(path);
        // A failed listing returns here as an error, so an empty array does not stand for a folder
        // that could not be read.
        if (!entries) return std::unexpected(entries.error());
        boost::json::array list;
        for (const auto& e : *entries) {
            boost::json::object entry;
            // These key names are what the application reads from each entry; renaming one changes
            // the command's contract.
            entry["name"] = e.name;
            entry["path"] = e.path;
            entry["isFile"] = e.is_file;
            entry["isDirectory"] = e.is_directory;
            list.push_back(std::move(entry));
        }
        return json_answer(list);
    });
    co_return co_await std::move(work);
}

// Repeats the steps of file_call because it needs two paths from one request. Both are required
// strings, and both are read before the permission is tested.
Awaited fs_rename(Call call) {
    auto id = caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    auto request = request_object(call, "RenameRequest");
    if (!request) co_return std::unexpected(request.error());
    auto from = request_text(call, **request, "from");
    if (!from) co_return std::unexpected(from.error());
    auto to = request_text(call, **request, "to");
    if (!to) co_return std::unexpected(to.error());
    if (auto held = require_permission(call, *id, "fs:readWrite"); !held) co_return std::unexpected(held.error());
    auto source = sdk::fs::resolve_path(*id, *from, call.app.services().registry);
    if (!source) co_return std::unexpected(source.error());
    // The target goes through the same resolution as the source, under the same application id.
    // Both must succeed before the job starts, so a refused target leaves the source untouched.
    auto target = sdk::fs::resolve_path(*id, *to, call.app.services().registry);
    if (!target) co_return std::unexpected(target.error());
    auto work = on_worker("path rename", [from = *source, to = *target]() -> Answer {
        if (auto renamed = sdk::fs::rename_task(from, to); !renamed) return std::unexpected(renamed.error());
        return object_answer({{"from", boost::json::string(from.string())},
                              {"renamed", true},
                              {"to", boost::json::string(to.string())}});
    });
    co_return co_await std::move(work);
}

Awaited fs_write_text(Call call) {
    auto file = file_call(call);
    if (!file) co_return std::unexpected(file.error());
    // The contents are moved out of file, as they can be large and are not needed after this; the
    // path is copied.
    auto work = on_worker("file write", [path = file->path, text = std::move(file->contents)]() -> Answer {
        // The two empty arguments are the expected contents and the backup path, which
        // fs_replace_text fills in. A plain write asks for neither.
        if (auto written = sdk::fs::write_text_atomic(path, text, std::nullopt, std::nullopt); !written)
            return std::unexpected(written.error());
        return object_answer({{"written", true}});
    });
    co_return co_await std::move(work);
}

// A write that also carries what the caller expects to find in the file and, optionally, where a
// backup goes. All request fields are checked before the permission, and all paths are resolved
// before the job starts.
Awaited fs_replace_text(Call call) {
    auto id = caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    auto request = request_object(call, "ReplaceTextRequest");
    if (!request) co_return std::unexpected(request.error());
    auto path = request_text(call, **request, "path");
    if (!path) co_return std::unexpected(path.error());
    auto contents = request_text(call, **request, "contents");
    if (!contents) co_return std::unexpected(contents.error());
    // The key has to be present even though its value may be null. A request with just path and
    // contents fails with the missing-field message; adding "expectedContents": null lets it
    // through.
    const auto* expected_value = (*request)->if_contains("expectedContents");
    if (!expected_value) co_return std::unexpected(invalid_argument(call, "request", "missing field `expectedContents`"));
    // Null and strings pass; a number, boolean, array or object is refused here, so the code below
    // has two cases to handle.
    if (!expected_value->is_null() && !expected_value->is_string())
        co_return std::unexpected(
            invalid_argument(call, "request", "data did not match any variant of untagged enum ExpectedContents"));
    sdk::fs::ExpectedContents expected;
    // For null, expected stays as default-constructed. The empty string is a real expectation and
    // is assigned like any other text.
    if (expected_value->is_string()) expected = std::string(expected_value->as_string());
    std::optional<std::string> backup_text;
    // Absent and null both mean no backup. An empty string counts as a given path and goes on to
    // resolve_path.
    if (const auto* backup = (*request)->if_contains("backupPath"); backup && !backup->is_null()) {
        if (!backup->is_string())
            co_return std::unexpected(invalid_argument(call, "request", "invalid type for field `backupPath`: expected a string"));
        backup_text = std::string(backup->as_string());
    }
    if (auto held = require_permission(call, *id, "fs:readWrite"); !held) co_return std::unexpected(held.error());
    const auto& registry = call.app.services().registry;
    auto target = sdk::fs::resolve_path(*id, *path, registry);
    if (!target) co_return std::unexpected(target.error());
    std::optional<stdfs::path> backup;
    if (backup_text) {
        // The backup path comes from the application as well, so it passes through the same
        // resolution as the target. A refused backup path ends the call before the target is
        // written.
        auto resolved = sdk::fs::resolve_path(*id, *backup_text, registry);
        if (!resolved) co_return std::unexpected(resolved.error());
        backup = std::move(*resolved);
    }
    auto work = on_worker("file replacement", [target = *target, text = std::move(*contents),
                                                      expected = std::move(expected), backup]() -> Answer {
        // Expectation, backup and write are handed over in one call, so this handler does no
        // separate read or compare that another writer could slip between.
        if (auto written = sdk::fs::write_text_atomic(target, text, expected, backup); !written)
            return std::unexpected(written.error());
        // The backupPath member is present in every successful answer: the resolved path, or null
        // when no backup was asked for.
        boost::json::value backup_value = nullptr;
        if (backup) backup_value = boost::json::string(backup->string());
        return object_answer({{"backupPath", backup_value}, {"written", true}});
    });
    co_return co_await std::move(work);
}

// How long the desktop's opener may take to accept a path.
constexpr auto kOpenerWait = std::chrono::seconds(10);

Awaited fs_open(Call call) {
    auto file = file_call(call);
    if (!file) co_return std::unexpected(file.error());
    // Unlike the other file commands this does not go through on_worker. The opener is awaited on
    // the application's executor, with a clock and kOpenerWait as its time limit, and no job of
    // this handler takes a pool thread.
    auto opened = co_await sdk::launch::open_path(call.app.executor(), base::async::steady_clock(), kOpenerWait, file->path);
    if (!opened) co_return std::unexpected(opened.error());
    co_return object_answer({{"opened", true}});
}

// Needs its own parsing because of the extra workspaceId field. That field may be absent or null,
// but a value of another type than string still fails the call.
Awaited fs_open_in_code(Call call) {
    auto id = caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    auto request = request_object(call, "OpenInCodeRequest");
    if (!request) co_return std::unexpected(request.error());
    auto path = request_text(call, **request, "path");
    if (!path) co_return std::unexpected(path.error());
    // Accepted and not used: only the path reaches the editor.
    if (auto workspace = request_text(call, **request, "workspaceId", false); !workspace)
        co_return std::unexpected(workspace.error());
    if (auto held = require_permission(call, *id, "fs:readWrite"); !held) co_return std::unexpected(held.error());
    auto resolved = sdk::fs::resolve_path(*id, *path, call.app.services().registry);
    if (!resolved) co_return std::unexpected(resolved.error());
    // The job gets a copy of the resolved path alone; neither the request nor the workspace
    // reaches it.
    auto work = on_worker("VS Code open", [path = *resolved]() -> Answer {
        if (auto opened = sdk::launch::open_in_code(path); !opened) return std::unexpected(opened.error());
        return object_answer({{"opened", true}});
    });
    co_return co_await std::move(work);
}

// Takes no request object, so a call without one is fine. It asks for the same permission as
// fs_open_in_code, so an application that may ask may also open.
Awaited fs_code_available(Call call) {
    auto id = caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    if (auto held = require_permission(call, *id, "fs:readWrite"); !held) co_return std::unexpected(held.error());
    auto work = on_worker("VS Code detection", []() -> Answer {
        // The result of the lookup is used just as found or not found; where the editor lies is
        // not told to the application.
        return std::string(sdk::launch::locate_vscode() ? "true" : "false");
    });
    co_return co_await std::move(work);
}

// The fields of a request record given as an object or as an array in
// field order.
std::expected<std::vector<const boost::json::value*>, std::string> record_fields(
    const Call& call, std::string_view record, const std::vector<std::string_view>& fields) {
    // Gives one pointer per name in fields, at the same position, so callers read by index and the
    // order of their list is part of the contract. With title, file, args, the array ["Notes",
    // "run"] and the object {"title":"Notes","file":"run"} both fill slots 0 and 1 and leave slot
    // 2 null. The pointers lead into call.args and live as long as it does.
    const auto* raw = call.args.if_contains("request");
    if (!raw) return std::unexpected(invalid_argument(call, "request", "command " + call.command + " missing required key request"));
    // A null pointer means the field was absent. A JSON null in the request gives a pointer to a
    // null value instead, and the callers treat the two differently for some fields.
    std::vector<const boost::json::value*> values(fields.size(), nullptr);
    if (raw->is_array()) {
        const auto& items = raw->as_array();
        // A short array is allowed and leaves the trailing fields absent, but an empty one or one
        // with surplus items is refused. Three items for the two fields of HttpProbeRequest give
        // "invalid length 3".
        if (items.empty() || items.size() > fields.size())
            return std::unexpected(invalid_argument(call, "request", "invalid length " + std::to_string(items.size()) +
                                                                         ", expected struct " + std::string(record)));
        for (std::size_t i = 0; i < items.size(); ++i) values[i] = &items[i];
        return values;
    }
    if (!raw->is_object())
        return std::unexpected(invalid_argument(call, "request", "invalid type: expected struct " + std::string(record)));
    // Looks up just the known names, so other keys in the object are ignored without an error.
    for (std::size_t i = 0; i < fields.size(); ++i)
        values[i] = raw->as_object().if_contains(boost::json::string_view(fields[i].data(), fields[i].size()));
    return values;
}

// The shared wording for a field of the wrong type; for url it reads: invalid type for field
// `url`: expected a string.
std::string field_error(const Call& call, std::string_view field, std::string_view expected) {
    return invalid_argument(call, "request", "invalid type for field `" + std::string(field) + "`: expected " + std::string(expected));
}

std::expected<std::uint64_t, std::string> timeout_field(const Call& call, const boost::json::value* value,
                                                        std::uint64_t fallback) {
    // The fallback serves an absent field alone. An explicit null is neither integer kind, so it
    // ends in the error below.
    if (!value) return fallback;
    if (value->is_uint64()) return value->as_uint64();
    // Boost.JSON parses an integer as signed when it fits and as unsigned above that, so 5000
    // arrives here and not in the line before. -1 and 1.5 are refused, while 0 passes; limits on
    // the value are left to check_request and check_timeout.
    if (value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
    return std::unexpected(field_error(call, "timeoutMs", "u64"));
}

// Builds the Request field by field from the five slots, in the order of the name list below.
// Nothing is sent until all fields have parsed, the permission is held and check_request has
// agreed.
Awaited http_request(Call call) {
    auto id = caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    auto fields = record_fields(call, "HttpRequest", {"url", "method", "headers", "bodyBase64", "timeoutMs"});
    if (!fields) co_return std::unexpected(fields.error());
    const auto& v = *fields;
    sdk::http::Request request;
    if (!v[0]) co_return std::unexpected(invalid_argument(call, "request", "missing field `url`"));
    if (!v[0]->is_string()) co_return std::unexpected(field_error(call, "url", "a string"));
    request.url = std::string(v[0]->as_string());
    // An absent method keeps the default of sdk::http::Request. A null one is a value of the wrong
    // type and is refused, as it is for headers; bodyBase64 accepts null.
    if (v[1]) {
        if (!v[1]->is_string()) co_return std::unexpected(field_error(call, "method", "a string"));
        request.method = std::string(v[1]->as_string());
    }
    if (v[2]) {
        if (!v[2]->is_object()) co_return std::unexpected(field_error(call, "headers", "a map"));
        for (const auto& member : v[2]->as_object()) {
            // One header value that is not a string refuses the whole request; no header is
            // dropped silently.
            if (!member.value().is_string()) co_return std::unexpected(field_error(call, "headers", "a string value"));
            request.headers.emplace_back(std::string(member.key()), std::string(member.value().as_string()));
        }
        // Gives the headers a fixed order, so the same set written in another order in the request
        // leads to the same list.
        std::ranges::sort(request.headers);
    }
    if (v[3] && !v[3]->is_null()) {
        if (!v[3]->is_string()) co_return std::unexpected(field_error(call, "bodyBase64", "a string"));
        // Kept in its encoded form; no decoding takes place in this handler.
        request.body_base64 = std::string(v[3]->as_string());
    }
    auto timeout = timeout_field(call, v[4], sdk::http::kDefaultRequestTimeoutMs);
    if (!timeout) co_return std::unexpected(timeout.error());
    request.timeout_ms = *timeout;
    // Ahead of check_request, so an application without the permission gets the permission error
    // whatever its request contains.
    if (auto held = require_permission(call, *id, "http:request"); !held) co_return std::unexpected(held.error());
    if (auto checked = sdk::http::check_request(request); !checked) co_return std::unexpected(checked.error());
    // The client is captured by reference to the shared service and must outlive the job. The
    // request and the body place are copies owned by the job.
    auto work = on_worker("HTTP request", [&client = call.app.services().http.request_client, request,
                                           place = body_place(call, *id)]() -> Answer {
        // send_request is given a callback that can move a large response body into the store, as
        // Bytes where file texts use Text. The callback refers to the job's own place, so it may
        // be called only while the job is running.
        return sdk::http::send_request(client, request, [&place](std::string& body) {
            return place.bodies.keep_if_large(place.application, place.webview_label, body,
                                              sdk::answer_bodies::BodyKind::Bytes);
        });
    });
    co_return co_await std::move(work);
}

// A smaller relative of http_request with its own client and its own default timeout. It builds no
// Request, so the address and the timeout are checked by two separate calls.
Awaited http_probe(Call call) {
    auto id = caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    auto fields = record_fields(call, "HttpProbeRequest", {"url", "timeoutMs"});
    if (!fields) co_return std::unexpected(fields.error());
    const auto& v = *fields;
    if (!v[0]) co_return std::unexpected(invalid_argument(call, "request", "missing field `url`"));
    if (!v[0]->is_string()) co_return std::unexpected(field_error(call, "url", "a string"));
    auto timeout = timeout_field(call, v[1], sdk::http::kDefaultProbeTimeoutMs);
    if (!timeout) co_return std::unexpected(timeout.error());
    if (auto held = require_permission(call, *id, "http:request"); !held) co_return std::unexpected(held.error());
    // Copied out of the arguments, so the job holds its own text and no pointer into the call.
    std::string url(v[0]->as_string());
    if (auto checked = sdk::http::check_url(url); !checked) co_return std::unexpected(checked.error());
    if (auto checked = sdk::http::check_timeout(*timeout); !checked) co_return std::unexpected(checked.error());
    auto work = on_worker("HTTP probe", [&client = call.app.services().http.probe_client, url, timeout = *timeout]() -> Answer {
        return sdk::http::probe(client, url, timeout);
    });
    co_return co_await std::move(work);
}

// The caller's storage folder, bound to its package folder.
std::expected<std::filesystem::path, std::string> caller_storage(const Call& call, const std::string& id) {
    // The registry lookup comes first, so an application without a package root fails before a
    // folder is prepared. This runs on the command's task, ahead of the job.
    auto root = application::registry::package_root(call.app.services().registry, id);
    if (!root) return std::unexpected(root.error());
    return sdk::storage::prepare_storage_folder(id, *root);
}

// The application and a checked key, after the permission.
std::expected<std::pair<std::string, std::string>, std::string> keyed_call(const Call& call, std::string_view permission) {
    // Fetches the key and tests the permission, in that order. Whether the key is well formed is
    // left to the callers, because storage and secrets each have their own valid_key.
    auto id = caller_application(call);
    if (!id) return std::unexpected(id.error());
    auto key = text_argument(call, "key");
    if (!key) return std::unexpected(key.error());
    if (auto held = require_permission(call, *id, permission); !held) return std::unexpected(held.error());
    return std::pair{std::move(*id), std::move(*key)};
}

Awaited storage_write(Call call) {
    auto keyed = keyed_call(call, "storage:readWrite");
    if (!keyed) co_return std::unexpected(keyed.error());
    // Ahead of caller_storage, so a refused key does not cause a storage folder to be prepared.
    if (!sdk::storage::valid_key(keyed->second)) co_return std::unexpected(std::string("invalid application storage key"));
    const auto* value = call.args.if_contains("value");
    // The value is stored as JSON text, whatever its type. A call without a value stores null, the
    // same as one that passes null.
    std::string text = value ? boost::json::serialize(*value) : std::string("null");
    auto folder = caller_storage(call, keyed->first);
    if (!folder) co_return std::unexpected(folder.error());
    auto work = on_worker("application storage", [folder = *folder, key = keyed->second, text = std::move(text)]() -> Answer {
        if (auto written = sdk::storage::write_storage(folder, key, text); !written) return std::unexpected(written.error());
        return object_answer({{"written", true}});
    });
    co_return co_await std::move(work);
}

// The same steps as storage_write up to the folder, so a key accepted by one is accepted by the
// other and both look in the same place.
Awaited storage_read(Call call) {
    auto keyed = keyed_call(call, "storage:readWrite");
    if (!keyed) co_return std::unexpected(keyed.error());
    if (!sdk::storage::valid_key(keyed->second)) co_return std::unexpected(std::string("invalid application storage key"));
    auto folder = caller_storage(call, keyed->first);
    if (!folder) co_return std::unexpected(folder.error());
    auto work = on_worker("application storage", [folder = *folder, key = keyed->second]() -> Answer {
        auto value = sdk::storage::read_storage(folder, key);
        if (!value) return std::unexpected(value.error());
        // Returned without escaping: storage_write hands over serialized JSON, and wrapping it
        // again would turn an object such as {"a":1} into a string.
        return std::move(*value);
    });
    co_return co_await std::move(work);
}

// Builds a new Sealer on each call from the user's default key file. It is called inside the job,
// so that work stays off the command's task.
std::expected<platform::secrets::Sealer, std::string> user_sealer() {
    auto key_file = platform::secrets::default_key_file();
    if (!key_file) return std::unexpected("could not locate the secret key: " + key_file.error()->display());
    return platform::secrets::Sealer(std::move(*key_file));
}

// Protect and reveal: the application, the key checked, then the worker.
Awaited secret_work(Call call, std::string_view argument, std::string_view task, bool protect) {
    // One handler for both directions. The argument and task name are views kept in the coroutine
    // frame, so they must refer to text that outlives the call; the command table passes string
    // literals.
    auto keyed = keyed_call(call, "secrets:readWrite");
    if (!keyed) co_return std::unexpected(keyed.error());
    auto input = text_argument(call, argument);
    if (!input) co_return std::unexpected(input.error());
    if (!sdk::secrets::valid_key(keyed->second)) co_return std::unexpected(std::string("invalid secret key"));
    auto root = application::registry::package_root(call.app.services().registry, keyed->first);
    if (!root) co_return std::unexpected(root.error());
    // The input is moved into the job, which also gets the application id and its package root.
    // The key goes no further than the check above.
    auto work = on_worker(task, [id = keyed->first, root = *root, input = std::move(*input), protect]() -> Answer {
        auto sealer = user_sealer();
        if (!sealer) return std::unexpected(sealer.error());
        // Both directions are given the same application id and package root, so sealing and
        // revealing work with the same identity.
        auto result = protect ? sdk::secrets::protect_secret(*sealer, id, root, input)
                              : sdk::secrets::reveal_secret(*sealer, id, root, input);
        if (!result) return std::unexpected(result.error());
        // Escaped into a JSON string, since the result may contain quotes or line breaks. Unlike
        // file texts it goes straight into the answer and does not pass through the body store.
        return text_answer(*result);
    });
    co_return co_await std::move(work);
}

// The same checks as protect and reveal; a well-formed key is answered with null and no job is
// started.
Awaited secrets_remove(Call call) {
    auto keyed = keyed_call(call, "secrets:readWrite");
    if (!keyed) co_return std::unexpected(keyed.error());
    if (!sdk::secrets::valid_key(keyed->second)) co_return std::unexpected(std::string("invalid secret key"));
    co_return std::string("null");
}

Awaited secrets_migrate(Call call) {
    auto id = caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    if (auto held = require_permission(call, *id, "secrets:readWrite"); !held) co_return std::unexpected(held.error());
    // Tested after the permission, so another application needs the permission to see this message
    // and is refused even when it holds it.
    if (*id != sdk::secrets::kMountApplication)
        co_return std::unexpected(std::string("legacy mount credentials are only available to the Mount application"));
    // A constant answer: no references and no cleanup pending.
    co_return std::string(R"({"references":{},"cleanupPending":false})");
}

}  // namespace

// A launcher on the user's desktop for a program of the caller's package.
Awaited shortcut_create_desktop(Call call) {
    // Follows the handlers above: all fields are parsed first, then the permission, then the
    // values are judged and the paths found, and last the job writes the launcher.
    auto id = caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    auto fields = record_fields(call, "DesktopShortcutRequest", {"title", "file", "args"});
    if (!fields) co_return std::unexpected(fields.error());
    const auto& v = *fields;
    // Absent and wrong type are told apart: without a title this message is given, while a null
    // title fails on the next line.
    if (!v[0]) co_return std::unexpected(invalid_argument(call, "request", "missing field `title`"));
    if (!v[0]->is_string()) co_return std::unexpected(field_error(call, "title", "a string"));
    if (!v[1]) co_return std::unexpected(invalid_argument(call, "request", "missing field `file`"));
    if (!v[1]->is_string()) co_return std::unexpected(field_error(call, "file", "a string"));
    std::vector<std::string> arguments;
    // Absent and null both leave the argument list empty.
    if (v[2] && !v[2]->is_null()) {
        if (!v[2]->is_array()) co_return std::unexpected(field_error(call, "args", "a sequence"));
        for (const auto& item : v[2]->as_array()) {
            // A single item that is not a string refuses the call, since leaving it out would
            // shift the arguments after it.
            if (!item.is_string()) co_return std::unexpected(field_error(call, "args", "a sequence of strings"));
            arguments.emplace_back(item.as_string());
        }
    }
    if (auto held = require_permission(call, *id, "shortcut:create"); !held) co_return std::unexpected(held.error());
    // Trimmed before the test for emptiness, so a title of spaces alone is refused like an empty
    // one.
    const std::string title(trim_unicode_space(std::string_view(v[0]->as_string())));
    if (title.empty()) co_return std::unexpected(std::string("shortcut title cannot be empty"));
    // The file is resolved against the caller's own id, so the program is looked up for that
    // application's package. Surrounding space is trimmed as for the title.
    auto program = sdk::programs::resolve_executable(call.app.services().registry, *id,
                                                     trim_unicode_space(std::string_view(v[1]->as_string())));
    if (!program) co_return std::unexpected(program.error());
    // Looked up before the job, so a user without a resolvable desktop folder gets this message
    // and nothing is written.
    auto desktop = platform::folders::user_folder(platform::folders::UserFolder::Desktop);
    if (!desktop) co_return std::unexpected(std::string("could not resolve the desktop directory"));
    auto work = on_worker("desktop shortcut", [folder = std::filesystem::path(*desktop), title, program = *program,
                                               arguments = std::move(arguments)]() -> Answer {
        // The trimmed title passes through shortcut_title first, so the launcher's title may
        // differ from the requested one; the answer carries the path that was written.
        auto written = sdk::shortcut::create_desktop_shortcut(folder, sdk::shortcut::shortcut_title(title), program,
                                                              arguments);
        if (!written) return std::unexpected(written.error());
        return object_answer({{"path", boost::json::string(*written)}});
    });
    co_return co_await std::move(work);
}

void serve_sdk_file_commands(std::vector<Command>& table) {
    // The names are those the bridge calls, so changing one breaks the applications that use it. A
    // handler defined above is reachable only through its row here.
    const std::pair<std::string_view, TaskHandler> served[] = {
        {"application_fs_read_text", fs_read_text},
        {"application_fs_read_text_optional", fs_read_text_optional},
        {"application_fs_write_text", fs_write_text},
        {"application_fs_replace_text", fs_replace_text},
        {"application_fs_exists", fs_exists},
        {"application_fs_read_dir", fs_read_dir},
        {"application_fs_mkdir", fs_mkdir},
        {"application_fs_rename", fs_rename},
        {"application_fs_remove_dir", fs_remove_dir},
        {"application_fs_open", fs_open},
        {"application_fs_open_in_code", fs_open_in_code},
        {"application_fs_code_available", fs_code_available},
        {"application_http_request", http_request},
        {"application_http_probe", http_probe},
        {"application_storage_read", storage_read},
        {"application_storage_write", storage_write},
        {"application_secrets_protect",
         [](Call c) { return secret_work(std::move(c), "value", "secret protection", true); }},
        {"application_secrets_reveal",
         [](Call c) { return secret_work(std::move(c), "protectedValue", "secret reveal", false); }},
        {"application_secrets_remove", secrets_remove},
        {"application_secrets_migrate_mount_credentials", secrets_migrate},
        {"application_shortcut_create_desktop", shortcut_create_desktop},
    };
    // Adds the rows to the table shared with the other command groups. The array is local, but its
    // names are literals and its handlers are functions or lambdas without captures, so nothing in
    // a row depends on this scope.
    serve_tasks(table, served);
}

}  // namespace quovanta::commands
