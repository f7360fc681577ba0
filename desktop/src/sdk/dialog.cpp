/*
 * Turns an application's JSON request for a native file chooser into a dialog on the UI thread and
 * the user's choice back into JSON. serve_dialog_command puts dialog_open into the command table;
 * dialog_open reads the request, then checks permission, bounds and window ownership, in that
 * order, before it posts anything to the shell. Reading looks only at shape and types, while
 * check_dialog_request looks at lengths, so a request that was read still has to be checked. The
 * command then waits on a oneshot channel that the posted task or the dialog's callback fulfils.
 */
#include "desktop/src/sdk/dialog.hpp"
#include "desktop/src/sdk/window.hpp"

#include "base/async/oneshot.hpp"
#include "base/json/writer.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <mutex>

namespace quovanta::sdk::dialog {

namespace {

using commands::Answer;
using commands::Call;

// The bounds count bytes, not characters: 128 two-byte letters make a title of 256 and pass, 129
// make 258 and are refused. The texts in check_dialog_request spell such numbers out, so a changed
// bound needs its text changed too.
constexpr std::size_t kMaxOwnerWindowId = 128;
constexpr std::size_t kMaxTitle = 256;
constexpr std::size_t kMaxFileName = 1024;
constexpr std::size_t kMaxFilters = 32;
constexpr std::size_t kMaxFilterName = 128;
constexpr std::size_t kMaxExtensions = 64;
constexpr std::size_t kMaxExtension = 32;

std::expected<std::vector<std::string>, std::string> string_list(const boost::json::value& value, std::string_view field) {
    if (!value.is_array()) return std::unexpected("invalid type for field `" + std::string(field) + "`: expected a sequence");
    std::vector<std::string> out;
    for (const auto& element : value.as_array()) {
        if (!element.is_string()) return std::unexpected("invalid type for an element of `" + std::string(field) + "`: expected a string");
        out.emplace_back(element.as_string());
    }
    return out;
}

// Both accepted shapes end in the same two pointers into the value, so the type checks at the end
// serve both. An object may carry further keys, which are ignored, while an array must have
// exactly two elements.
std::expected<FileDialogFilter, std::string> read_filter(const boost::json::value& value) {
    const boost::json::value *name = nullptr, *extensions = nullptr;
    if (value.is_array()) {
        // The fields by position, name first; the reader's own words for a
        // short and for a long array.
        const auto length = std::to_string(value.as_array().size());
        if (value.as_array().size() < 2)
            return std::unexpected("invalid length " + length + ", expected struct FileDialogFilter with 2 elements");
        if (value.as_array().size() > 2)
            return std::unexpected("invalid length " + length + ", expected fewer elements in array");
        name = &value.as_array()[0];
        extensions = &value.as_array()[1];
    } else if (value.is_object()) {
        name = value.as_object().if_contains("name");
        extensions = value.as_object().if_contains("extensions");
        if (!name) return std::unexpected(std::string("missing field `name`"));
        if (!extensions) return std::unexpected(std::string("missing field `extensions`"));
    } else {
        return std::unexpected(std::string("invalid type: expected struct FileDialogFilter"));
    }
    if (!name->is_string()) return std::unexpected(std::string("invalid type for field `name`: expected a string"));
    auto list = string_list(*extensions, "extensions");
    if (!list) return std::unexpected(list.error());
    return FileDialogFilter{std::string(name->as_string()), std::move(*list)};
}

// Three results: an error for a wrong type, an empty optional for a missing key or null, and the
// text otherwise. An empty string counts as present, which matters for ownerWindowId:
// check_dialog_request refuses it there instead of letting the calling window stand in.
std::expected<std::optional<std::string>, std::string> optional_text(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(boost::json::string_view(key.data(), key.size()));
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return std::unexpected("invalid type for field `" + std::string(key) + "`: expected a string");
    return std::optional<std::string>(std::string(value->as_string()));
}

// The match is exact and case-sensitive. A new mode also belongs in the list that
// read_dialog_request gives for an unknown one.
std::optional<FileDialogMode> mode_named(std::string_view name) {
    static constexpr std::pair<std::string_view, FileDialogMode> modes[] = {
        {"openFile", FileDialogMode::OpenFile},     {"openFiles", FileDialogMode::OpenFiles},
        {"openFolder", FileDialogMode::OpenFolder}, {"openFolders", FileDialogMode::OpenFolders},
        {"saveFile", FileDialogMode::SaveFile},
    };
    for (const auto& [word, mode] : modes)
        if (word == name) return mode;
    return std::nullopt;
}

bool blank(std::string_view text) { return commands::trim_unicode_space(text).empty(); }

// Text of nothing but white space becomes none, so the shell gets no blank title, folder or name.
// The bounds were applied before this, to the untrimmed text: a title of 257 spaces is refused,
// not dropped.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto kept = commands::trim_unicode_space(*text);
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
}

using Chosen = base::Result<std::optional<std::vector<std::string>>>;

// An empty list gives [], which differs from the null that dialog_open answers when there is no
// list. Bytes that are not UTF-8 are replaced, as JSON text has to be UTF-8.
std::string paths_json(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ',';
        base::json::append_string(out, paths[i], base::json::InvalidUtf8::Replace);
    }
    return out + "]";
}

base::async::Awaitable<Answer> dialog_open(Call call) {
    auto id = commands::caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    const auto* raw = call.args.if_contains("request");
    if (!raw)
        co_return std::unexpected(commands::invalid_argument(call, "request", "command " + call.command + " missing required key request"));
    auto request = read_dialog_request(*raw);
    if (!request) co_return std::unexpected(commands::invalid_argument(call, "request", request.error()));
    // Comes after the reading, so a malformed request is reported as an invalid argument even to a
    // caller without the permission; the bounds are looked at only once it is held.
    if (auto held = commands::require_permission(call, *id, "dialog:open"); !held) co_return std::unexpected(held.error());
    if (auto checked = check_dialog_request(*request); !checked) co_return std::unexpected(checked.error());
    std::string owner = call.caller.window_label;
    if (request->owner_window_id) {
        if (auto owned = application::sdk::window::require_window_owner(call.app.services().windows, *request->owner_window_id, *id); !owned)
            co_return std::unexpected(owned.error());
        owner = *request->owner_window_id;
    }
    platform::webview::FileDialogOptions options{.parent_label = owner,
                                                 .mode = request->mode,
                                                 .title = trimmed(request->title),
                                                 .directory = trimmed(request->directory),
                                                 .file_name = trimmed(request->file_name),
                                                 .filters = request->filters};
    auto [tx, rx] = base::async::oneshot<std::optional<Chosen>>();
    // The posted task and the dialog's callback both need the sender, so they share it. Should
    // both be dropped without running, the sender goes too and recv ends without a value instead
    // of waiting on.
    auto sender = std::make_shared<base::async::OneshotSender<std::optional<Chosen>>>(std::move(tx));
    auto& app = call.app;
    app.shell().post([&app, options = std::move(options), sender] {
        auto& shell = app.shell();
        // The window can close between the ownership check and the moment this task runs, so it is
        // looked up again here. The empty optional tells the coroutine that no dialog was shown.
        if (!shell.has_window(options.parent_label)) {
            sender->send(std::nullopt);
            return;
        }
        (void)shell.focus(options.parent_label);
        // The label is copied because options belongs to the posted task, which need not live
        // until the user answers.
        shell.show_file_dialog(options, [&app, label = options.parent_label, sender](Chosen chosen) {
            (void)app.shell().focus(label);
            sender->send(std::move(chosen));
        });
    });
    auto answer = co_await rx.recv();
    // The answer is unwrapped layer by layer: no value when the sender was lost, an empty optional
    // when the owner window was gone, an error from the shell, no list, and at last the paths.
    // Each test makes the dereference after it valid.
    if (!answer) co_return std::unexpected(std::string("the window system has gone"));
    if (!*answer) co_return std::unexpected(std::string("file dialog owner is no longer available"));
    auto& chosen = **answer;
    if (!chosen) co_return std::unexpected("could not show file dialog: " + chosen.error()->display());
    if (!*chosen) co_return std::string("null");
    co_return paths_json(**chosen);
}

}  // namespace

std::expected<std::vector<FileDialogFilter>, std::string> read_dialog_filters(const boost::json::value& value) {
    if (!value.is_array()) return std::unexpected(std::string("invalid type for field `filters`: expected a sequence"));
    std::vector<FileDialogFilter> out;
    for (const auto& element : value.as_array()) {
        auto filter = read_filter(element);
        if (!filter) return std::unexpected(filter.error());
        out.push_back(std::move(*filter));
    }
    return out;
}

// Errors come in the order mode, the four texts, filters, and the first one ends the reading.
// Unknown keys are ignored. A null title counts as absent, but null filters fail, since
// read_dialog_filters takes nothing but an array.
std::expected<FileDialogRequest, std::string> read_dialog_request(const boost::json::value& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct FileDialogRequest"));
    const auto& object = value.as_object();
    FileDialogRequest request;
    const auto* mode = object.if_contains("mode");
    if (!mode) return std::unexpected(std::string("missing field `mode`"));
    if (!mode->is_string()) return std::unexpected(std::string("invalid type for field `mode`: expected a string"));
    auto named = mode_named(std::string_view(mode->as_string()));
    if (!named)
        return std::unexpected("unknown variant `" + std::string(mode->as_string()) +
                               "`, expected one of `openFile`, `openFiles`, `openFolder`, `openFolders`, `saveFile`");
    request.mode = *named;
    for (auto [key, slot] : {std::pair{"ownerWindowId", &request.owner_window_id}, std::pair{"title", &request.title},
                             std::pair{"directory", &request.directory}, std::pair{"fileName", &request.file_name}}) {
        auto text = optional_text(object, key);
        if (!text) return std::unexpected(text.error());
        *slot = std::move(*text);
    }
    if (const auto* filters = object.if_contains("filters")) {
        auto read = read_dialog_filters(*filters);
        if (!read) return std::unexpected(read.error());
        request.filters = std::move(*read);
    }
    return request;
}

std::expected<void, std::string> check_dialog_request(const FileDialogRequest& request) {
    const auto refuse = [](const char* text) { return std::unexpected(std::string(text)); };
    if (request.owner_window_id && (blank(*request.owner_window_id) || request.owner_window_id->size() > kMaxOwnerWindowId))
        return refuse("dialog ownerWindowId must contain between 1 and 128 bytes");
    if (request.title && request.title->size() > kMaxTitle) return refuse("dialog title cannot exceed 256 bytes");
    if (request.file_name && request.file_name->size() > kMaxFileName) return refuse("dialog file name cannot exceed 1024 bytes");
    if (request.filters.size() > kMaxFilters) return refuse("dialog cannot contain more than 32 filters");
    for (const auto& filter : request.filters) {
        if (blank(filter.name) || filter.name.size() > kMaxFilterName)
            return refuse("dialog filter names must contain between 1 and 128 bytes");
        if (filter.extensions.empty() || filter.extensions.size() > kMaxExtensions)
            return refuse("dialog filters must contain between 1 and 64 extensions");
        // Only a leading dot is refused: png and tar.gz pass, .png and a/b do not. The empty test
        // has to stay ahead of front(), which needs a character to look at.
        for (const auto& extension : filter.extensions)
            if (extension.empty() || extension.size() > kMaxExtension || extension.front() == '.' ||
                extension.find_first_of("/\\") != std::string::npos)
                return refuse("dialog filter extensions must not include dots or path separators");
    }
    return {};
}

// Fills in an entry that the table already has and does nothing when there is none of that name,
// so the table has to be built first.
void serve_dialog_command(std::vector<commands::Command>& table) {
    auto entry = std::ranges::find(table, std::string_view("application_dialog_open"), &commands::Command::name);
    if (entry == table.end()) return;
    entry->runs = commands::Runs::Task;
    entry->task = dialog_open;
}

}  // namespace quovanta::sdk::dialog
