#include "windows-shell-common/actions.hpp"

#include "windows-shell-common/library_copy.hpp"
#include "windows-shell-common/pipe.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/value.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <cctype>
#include <limits>

namespace actions {

namespace json = boost::json;

namespace {

using Fault = std::unexpected<std::string>;

std::string type_name(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64: return "an integer";
    case json::kind::double_: return "a floating point number";
    case json::kind::string: return "a string";
    case json::kind::array: return "a sequence";
    case json::kind::object: return "a map";
    }
    return "a value";
}

Fault wrong_type(std::string_view key, const json::value& value, std::string_view expected) {
    return Fault("invalid type for `" + std::string(key) + "`: " + type_name(value) + ", expected " +
                 std::string(expected));
}

// The members of one record: required ones must be there; a null is a value
// of its own (wrong for every member but those that allow it).
class Members {
public:
    explicit Members(const json::object& object) : object_(object) {}

    const json::value* find(std::string_view key) const { return object_.if_contains(key); }

    std::expected<std::string, std::string> text(std::string_view key) const {
        const auto* v = find(key);
        if (v == nullptr) return Fault("missing field `" + std::string(key) + "`");
        if (!v->is_string()) return wrong_type(key, *v, "a string");
        return std::string(v->get_string());
    }
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key, bool null_ok) const {
        const auto* v = find(key);
        if (v == nullptr || (null_ok && v->is_null())) return std::optional<std::string>();
        if (!v->is_string()) return wrong_type(key, *v, "a string");
        return std::optional<std::string>(std::string(v->get_string()));
    }
    std::expected<std::optional<bool>, std::string> optional_flag(std::string_view key) const {
        const auto* v = find(key);
        if (v == nullptr) return std::optional<bool>();
        if (!v->is_bool()) return wrong_type(key, *v, "a boolean");
        return std::optional<bool>(v->get_bool());
    }
    std::expected<bool, std::string> flag(std::string_view key) const {
        auto got = optional_flag(key);
        if (!got) return Fault(got.error());
        if (!*got) return Fault("missing field `" + std::string(key) + "`");
        return **got;
    }
    std::expected<std::optional<std::vector<std::string>>, std::string> optional_texts(std::string_view key) const {
        const auto* v = find(key);
        if (v == nullptr) return std::optional<std::vector<std::string>>();
        if (!v->is_array()) return wrong_type(key, *v, "a sequence");
        std::vector<std::string> out;
        for (const auto& element : v->get_array()) {
            if (!element.is_string()) return wrong_type(key, element, "a string");
            out.emplace_back(element.get_string());
        }
        return std::optional<std::vector<std::string>>(std::move(out));
    }

private:
    const json::object& object_;
};

std::expected<const json::object*, std::string> as_record(const json::value& value, std::string_view name) {
    if (!value.is_object()) return Fault("invalid type: " + type_name(value) + ", expected struct " + std::string(name));
    return &value.get_object();
}

std::expected<command_form::ArgumentType, std::string> argument_type(std::string_view text) {
    using T = command_form::ArgumentType;
    if (text == "text") return T::Text;
    if (text == "number") return T::Number;
    if (text == "onoff") return T::Onoff;
    if (text == "select") return T::Select;
    return Fault("unknown variant `" + std::string(text) + "`, expected one of `text`, `number`, `onoff`, `select`");
}

std::expected<ActionKind, std::string> action_kind(std::string_view text) {
    if (text == "command") return ActionKind::Command;
    if (text == "copyLibrary") return ActionKind::CopyLibrary;
    if (text == "copyObjects") return ActionKind::CopyObjects;
    if (text == "saveToFile") return ActionKind::SaveToFile;
    return Fault("unknown variant `" + std::string(text) +
                 "`, expected one of `command`, `copyLibrary`, `copyObjects`, `saveToFile`");
}

std::expected<command_form::Argument, std::string> read_argument(const json::value& value) {
    auto record = as_record(value, "Argument");
    if (!record) return Fault(record.error());
    Members m(**record);
    command_form::Argument out;
    auto name = m.text("name");
    if (!name) return Fault(name.error());
    auto title = m.text("title");
    if (!title) return Fault(title.error());
    auto required = m.flag("required");
    if (!required) return Fault(required.error());
    auto preset = m.text("value");
    if (!preset) return Fault(preset.error());
    auto read_only = m.flag("readOnly");
    if (!read_only) return Fault(read_only.error());
    auto type = m.text("type");
    if (!type) return Fault(type.error());
    auto kind = argument_type(*type);
    if (!kind) return Fault(kind.error());
    auto options = m.optional_texts("options");
    if (!options) return Fault(options.error());
    out.name = std::move(*name);
    out.title = std::move(*title);
    out.required = *required;
    out.value = std::move(*preset);
    out.read_only = *read_only;
    out.type = *kind;
    if (*options) out.options = std::move(**options);
    return out;
}

std::expected<Action, std::string> read_action(const json::value& value) {
    auto record = as_record(value, "Action");
    if (!record) return Fault(record.error());
    Members m(**record);
    Action out;
    auto kind = m.optional_text("kind", false);
    if (!kind) return Fault(kind.error());
    if (*kind) {
        auto parsed = action_kind(**kind);
        if (!parsed) return Fault(parsed.error());
        out.kind = *parsed;
    }
    for (auto [key, target] : {std::pair{"id", &out.id}, {"revision", &out.revision}, {"title", &out.title}}) {
        auto text = m.text(key);
        if (!text) return Fault(text.error());
        *target = std::move(*text);
    }
    auto prompt = m.optional_flag("prompt");
    if (!prompt) return Fault(prompt.error());
    out.prompt = prompt->value_or(true);
    const auto* args = m.find("args");
    if (args == nullptr) return Fault(std::string("missing field `args`"));
    if (!args->is_array()) return wrong_type("args", *args, "a sequence");
    for (const auto& element : args->get_array()) {
        auto argument = read_argument(element);
        if (!argument) return Fault(argument.error());
        out.args.push_back(std::move(*argument));
    }
    return out;
}

std::expected<Catalogue, std::string> read_catalogue(const json::value& value) {
    auto record = as_record(value, "Catalogue");
    if (!record) return Fault(record.error());
    const auto* commands = (*record)->if_contains("commands");
    if (commands == nullptr) return Fault(std::string("missing field `commands`"));
    if (!commands->is_array()) return wrong_type("commands", *commands, "a sequence");
    Catalogue out;
    for (const auto& element : commands->get_array()) {
        auto command = as_record(element, "CommandTemplate");
        if (!command) return Fault(command.error());
        Members m(**command);
        auto id = m.text("id");
        if (!id) return Fault(id.error());
        auto cmd = m.text("cmd");
        if (!cmd) return Fault(cmd.error());
        out.commands.push_back({std::move(*id), std::move(*cmd)});
    }
    return out;
}

std::expected<std::optional<std::int64_t>, std::string> integer_member(const Members& m, std::string_view key,
                                                                       std::int64_t low, std::int64_t high,
                                                                       bool null_ok) {
    const auto* v = m.find(key);
    if (v == nullptr || (null_ok && v->is_null())) return std::optional<std::int64_t>();
    if (v->is_int64() && v->get_int64() >= low && v->get_int64() <= high) return std::optional(v->get_int64());
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(high))
        return std::optional(static_cast<std::int64_t>(v->get_uint64()));
    if (v->is_int64() || v->is_uint64()) return Fault("invalid value for `" + std::string(key) + "`: out of range");
    return wrong_type(key, *v, "an integer");
}

std::atomic<std::uint64_t> request_counter{1};

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool name_char(char c, bool dot) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || (dot && c == '.');
}

}  // namespace

std::optional<VolumeLocation> path_volume(std::string_view path) {
    auto found = windows_shell_common::library_copy::mount_for_path(path, true);
    if (!found || !*found) return std::nullopt;
    std::string relative = (*found)->relative_path;
    for (auto& c : relative)
        if (c == '/') c = '\\';
    return VolumeLocation{(*found)->serial, std::move(relative)};
}

std::expected<Response, std::string> read_response(std::string_view line) {
    auto parsed = base::json::read(line, {.max_bytes = windows_shell_common::pipe::kMaxReplyBytes + 2, .max_depth = 64});
    if (!parsed) return Fault(parsed.error().display());
    auto record = as_record(*parsed, "Response");
    if (!record) return Fault(record.error());
    Members m(**record);
    Response out;
    auto version = integer_member(m, "version", 0, std::numeric_limits<std::uint32_t>::max(), false);
    if (!version) return Fault(version.error());
    if (!*version) return Fault(std::string("missing field `version`"));
    out.version = static_cast<std::uint32_t>(**version);
    for (auto [key, target] :
         {std::pair{"zizirUr", &out.mount_identity}, {"id", &out.id}, {"type", &out.type}}) {
        auto text = m.text(key);
        if (!text) return Fault(text.error());
        *target = std::move(*text);
    }
    auto ok = m.flag("ok");
    if (!ok) return Fault(ok.error());
    out.ok = *ok;
    if (const auto* list = m.find("actions")) {
        if (!list->is_array()) return wrong_type("actions", *list, "a sequence");
        for (const auto& element : list->get_array()) {
            auto action = read_action(element);
            if (!action) return Fault(action.error());
            out.actions.push_back(std::move(*action));
        }
    }
    for (auto [key, target] : {std::pair{"libraryCopy", &out.library_copy},
                               {"objectCopy", &out.object_copy},
                               {"saveToFile", &out.save_to_file}}) {
        auto flag = m.optional_flag(key);
        if (!flag) return Fault(flag.error());
        *target = flag->value_or(false);
    }
    auto output = m.optional_text("output", false);
    if (!output) return Fault(output.error());
    out.output = output->value_or(std::string());
    for (auto [key, target] : {std::pair{"messages", &out.messages}, {"warnings", &out.warnings}}) {
        auto texts = m.optional_texts(key);
        if (!texts) return Fault(texts.error());
        if (*texts) *target = std::move(**texts);
    }
    auto code = integer_member(m, "returnCode", std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max(), true);
    if (!code) return Fault(code.error());
    if (*code) out.return_code = static_cast<std::int32_t>(**code);
    auto error = m.optional_text("error", true);
    if (!error) return Fault(error.error());
    out.error = std::move(*error);
    if (const auto* config = m.find("config"); config != nullptr && !config->is_null()) {
        auto catalogue = read_catalogue(*config);
        if (!catalogue) return Fault(catalogue.error());
        out.config = std::move(*catalogue);
    }
    return out;
}

std::chrono::milliseconds deadline_for(std::string_view expected_type) {
    if (expected_type == "actionsResult" || expected_type == "commandsConfigResult") return std::chrono::seconds(5);
    return std::chrono::seconds(120);
}

std::expected<Response, std::string> mount_request(std::uint32_t mount_id, json::object request,
                                                   std::string_view expected_type,
                                                   std::optional<std::chrono::milliseconds> time_limit) {
    namespace pipe = windows_shell_common::pipe;
    const std::string id =
        "shell-" + std::to_string(::getpid()) + "-" + std::to_string(request_counter.fetch_add(1));
    request["version"] = 1;
    request["zizirUr"] = pipe::mount_identity(mount_id);
    request["id"] = id;
    auto text = base::json::write_sorted(request);
    if (!text) return Fault("Invalid mount request: " + text.error().display());
    auto line = pipe::send_pipe_request(mount_id, *text, time_limit.value_or(deadline_for(expected_type)));
    if (!line) {
        return Fault("Mount request failed: " + line.error()->display() +
                     ". It was not retried; an accepted command may still be running.");
    }
    auto reply = read_response(*line);
    if (!reply) return Fault("Invalid mount response: " + reply.error());
    if (reply->version != 1 || reply->mount_identity != pipe::mount_identity(mount_id) || reply->id != id ||
        reply->type != expected_type)
        return Fault(std::string("Mount response identity mismatch"));
    return reply;
}

namespace {

// `resolve(path)` on a thread of its own, waited for `limit` at most; the
// thread ends on its own once the drive answers.
std::expected<std::optional<VolumeLocation>, std::string> volume_within(std::string_view path,
                                                                       std::chrono::milliseconds limit,
                                                                       const VolumeResolver& resolve) {
    struct Shared {
        std::mutex lock;
        std::condition_variable done_changed;
        bool done = false;
        std::optional<VolumeLocation> found;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, path = std::string(path), resolve] {
            auto found = resolve(path);
            std::lock_guard held(shared->lock);
            shared->found = std::move(found);
            shared->done = true;
            shared->done_changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return resolve(path);
    }
    std::unique_lock held(shared->lock);
    if (!shared->done_changed.wait_for(held, limit, [&] { return shared->done; }))
        return Fault("The drive did not answer the action lookup within " + std::to_string(limit.count()) + " ms");
    return std::move(shared->found);
}

}  // namespace

std::expected<ActionList, std::string> request_actions(std::string_view path,
                                                       std::optional<std::chrono::milliseconds> time_limit,
                                                       const VolumeResolver& resolve) {
    const auto limit = time_limit.value_or(deadline_for("actionsResult"));
    const auto started = std::chrono::steady_clock::now();
    auto volume = volume_within(path, limit, resolve ? resolve : VolumeResolver(path_volume));
    if (!volume) return Fault(volume.error());
    if (!*volume) return Fault(std::string("The selection is not on an available VODUZO mount"));
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto left = std::max(limit - spent, std::chrono::milliseconds(1));
    json::object request;
    request["type"] = "getActions";
    request["path"] = (*volume)->relative_path;
    auto reply = mount_request((*volume)->mount_id, std::move(request), "actionsResult", left);
    if (!reply) return Fault(reply.error());
    if (!reply->ok) return Fault(reply->error.value_or("Action lookup failed"));
    ActionList out{(*volume)->mount_id, std::move(reply->actions)};
    auto builtin = [&out](bool enabled, ActionKind kind, const char* id, const char* title) {
        if (enabled) out.actions.push_back(Action{kind, id, "", title, true, {}});
    };
    builtin(reply->save_to_file, ActionKind::SaveToFile, "save-to-file", "Save to file\u2026");
    builtin(reply->library_copy, ActionKind::CopyLibrary, "copy-library", "Copy library\u2026");
    builtin(reply->object_copy, ActionKind::CopyObjects, "copy-objects", "Copy objects\u2026");
    return out;
}

std::optional<std::string> keyword_of_variable(std::string_view cmd, std::string_view name) {
    bool quoted = false;
    std::vector<std::string> keywords;
    auto top = [&keywords] { return keywords.empty() ? std::string("Parameter") : keywords.back(); };
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        const char c = cmd[i];
        if (c == '\'') {
            if (!quoted) {
                quoted = true;
            } else if (i + 1 < cmd.size() && cmd[i + 1] == '\'') {
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '(' && !quoted) {
            std::size_t end = i;
            while (end > 0 && std::isspace(static_cast<unsigned char>(cmd[end - 1])) != 0) --end;
            std::size_t start = end;
            while (start > 0 && name_char(cmd[start - 1], false)) --start;
            keywords.push_back(start < end ? std::string(cmd.substr(start, end - start)) : top());
        } else if (c == ')' && !quoted) {
            if (!keywords.empty()) keywords.pop_back();
        } else if (c == '&') {
            std::size_t end = i + 1;
            while (end < cmd.size() && name_char(cmd[end], true)) ++end;
            if (ascii_iequal(cmd.substr(i + 1, end - i - 1), name)) return top();
        }
    }
    return std::nullopt;
}

std::expected<ConfiguredAction, std::string> load_configured_action(std::uint32_t mount_id,
                                                                     std::string_view action_id,
                                                                     std::string_view revision,
                                                                     std::string_view path) {
    auto list = request_actions(path);
    if (!list) return Fault(list.error());
    if (list->mount_id != mount_id) return Fault(std::string("The selected mount changed; reopen the action"));
    const Action* chosen = nullptr;
    for (const auto& action : list->actions) {
        if (action.id == action_id && action.revision == revision) {
            chosen = &action;
            break;
        }
    }
    if (chosen == nullptr) return Fault(std::string("This command is no longer available"));
    json::object request;
    request["type"] = "getCommandsConfig";
    auto reply = mount_request(mount_id, std::move(request), "commandsConfigResult");
    if (!reply) return Fault(reply.error());
    if (!reply->ok) return Fault(reply->error.value_or("Command details are unavailable"));
    const CommandTemplate* found = nullptr;
    if (reply->config) {
        for (const auto& command : reply->config->commands) {
            if (command.id == chosen->id) {
                found = &command;
                break;
            }
        }
    }
    if (found == nullptr) return Fault(std::string("This command is no longer configured"));
    ConfiguredAction out{*chosen, found->cmd, {}};
    for (auto& argument : out.action.args) {
        if (argument.title != argument.name) continue;
        if (auto keyword = keyword_of_variable(out.cmd, argument.name))
            argument.title = *keyword + "(" + argument.name + ")";
    }
    auto again = path_volume(path);
    if (!again || again->mount_id != mount_id) return Fault(std::string("The selected mount changed"));
    out.relative_path = std::move(again->relative_path);
    return out;
}

std::string clean_output(std::string_view text) {
    std::vector<std::string_view> kept;
    auto routine = [](std::string_view line) {
        std::size_t a = 0, b = line.size();
        while (a < b && std::isspace(static_cast<unsigned char>(line[a])) != 0) ++a;
        while (b > a && std::isspace(static_cast<unsigned char>(line[b - 1])) != 0) --b;
        const auto trimmed = line.substr(a, b - a);
        if (trimmed.size() < 8) return false;
        return trimmed.starts_with("CPD4090:") || (trimmed.starts_with("QSH0005:") && trimmed.ends_with("exit status 0."));
    };
    std::size_t at = 0;
    while (at < text.size()) {
        auto feed = text.find('\n', at);
        std::string_view line = text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!routine(line)) kept.push_back(line);
        if (feed == std::string_view::npos) break;
        at = feed + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += "\r\n";
        out += kept[i];
    }
    return out;
}

bool host_failed(const Response& reply) { return !reply.ok || (reply.return_code && *reply.return_code != 0); }

std::string run_text(const Response& reply) {
    std::string text = clean_output(reply.output);
    for (const auto* list : {&reply.messages, &reply.warnings}) {
        for (const auto& entry : *list) {
            const auto cleaned = clean_output(entry);
            if (!cleaned.empty()) text += "\r\n" + cleaned;
        }
    }
    if (host_failed(reply)) {
        text += "\r\nCommand failed: ";
        if (reply.error) {
            text += *reply.error;
        } else if (reply.return_code) {
            text += "remote return code " + std::to_string(*reply.return_code);
        } else {
            text += "remote return code unknown";
        }
    }
    if (text.empty()) text = "Command completed without output.";
    return text;
}

RunResult run_configured_action(std::uint32_t mount_id, std::string_view action_id, std::string_view revision,
                                std::string_view path, const command_form::Values& values) {
    auto volume = path_volume(path);
    if (!volume) return {true, "The selected mount is unavailable"};
    if (volume->mount_id != mount_id) return {true, "The selected mount changed; reopen the action"};
    json::object fields;
    for (const auto& [name, value] : values) fields[name] = value;
    json::object request;
    request["type"] = "executeAction";
    request["path"] = volume->relative_path;
    request["commandId"] = action_id;
    request["revision"] = revision;
    request["values"] = std::move(fields);
    auto reply = mount_request(mount_id, std::move(request), "captureResult");
    if (!reply) return {true, reply.error()};
    return {false, run_text(*reply), host_failed(*reply)};
}

}  // namespace actions
