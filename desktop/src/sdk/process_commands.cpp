#include "desktop/src/sdk/process_commands.hpp"

#include "desktop/src/sdk/terminal/service.hpp"

#include "base/async/runtime.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

namespace quovanta::sdk {

namespace {

using commands::Answer;
using commands::Call;
using commands::invalid_argument;

const boost::json::value* find(const Call& call, std::string_view key) {
    return call.args.if_contains(boost::json::string_view(key.data(), key.size()));
}

std::string missing(const Call& call, std::string_view key) {
    return invalid_argument(call, key, "command " + call.command + " missing required key " + std::string(key));
}

std::optional<std::uint64_t> as_unsigned(const boost::json::value& value, std::uint64_t max) {
    if (value.is_uint64()) return value.as_uint64() <= max ? std::optional(value.as_uint64()) : std::nullopt;
    if (value.is_int64() && value.as_int64() >= 0 && std::uint64_t(value.as_int64()) <= max)
        return std::uint64_t(value.as_int64());
    return std::nullopt;
}

std::expected<std::uint64_t, std::string> unsigned_argument(const Call& call, std::string_view key, std::uint64_t max) {
    const auto* value = find(call, key);
    if (!value) return std::unexpected(missing(call, key));
    auto number = as_unsigned(*value, max);
    if (!number)
        return std::unexpected(invalid_argument(call, key, "invalid value: expected an integer from 0 to " + std::to_string(max)));
    return *number;
}

std::expected<std::string, std::string> bytes_argument(const Call& call, std::string_view key) {
    const auto* value = find(call, key);
    if (!value) return std::unexpected(missing(call, key));
    if (!value->is_array()) return std::unexpected(invalid_argument(call, key, "invalid type: expected a sequence"));
    std::string bytes;
    bytes.reserve(value->as_array().size());
    for (const auto& element : value->as_array()) {
        auto byte = as_unsigned(element, 255);
        if (!byte) return std::unexpected(invalid_argument(call, key, "invalid value: expected an integer from 0 to 255"));
        bytes.push_back(char(*byte));
    }
    return bytes;
}

std::expected<std::vector<std::string>, std::string> strings(const boost::json::value& value, std::string_view field) {
    if (!value.is_array()) return std::unexpected("invalid type for field `" + std::string(field) + "`: expected a sequence");
    std::vector<std::string> out;
    for (const auto& element : value.as_array()) {
        if (!element.is_string())
            return std::unexpected("invalid type for an element of `" + std::string(field) + "`: expected a string");
        out.emplace_back(element.as_string());
    }
    return out;
}

std::expected<programs::EnvironmentPairs, std::string> environment(const boost::json::value& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type for field `env`: expected a map"));
    programs::EnvironmentPairs out;
    for (const auto& member : value.as_object()) {
        if (!member.value().is_string())
            return std::unexpected("invalid type for the value of `env` entry " + std::string(member.key()) + ": expected a string");
        out.emplace_back(std::string(member.key()), std::string(member.value().as_string()));
    }
    return out;
}

std::expected<ProcessRequest, std::string> decode_process_request(const boost::json::value& value) {
    ProcessRequest request;
    const boost::json::value *file = nullptr, *args = nullptr, *env = nullptr, *detached = nullptr;
    if (value.is_array()) {
        const auto& items = value.as_array();
        if (items.empty() || items.size() > 4)
            return std::unexpected(std::string("invalid length: expected a sequence of 1 to 4 elements"));
        const boost::json::value** slots[] = {&file, &args, &env, &detached};
        for (std::size_t i = 0; i < items.size(); ++i) *slots[i] = &items[i];
    } else if (value.is_object()) {
        const auto& object = value.as_object();
        file = object.if_contains("file");
        args = object.if_contains("args");
        if (const auto* arguments = object.if_contains("arguments")) {
            if (args) return std::unexpected(std::string("duplicate field `args`"));
            args = arguments;
        }
        env = object.if_contains("env");
        detached = object.if_contains("detached");
    } else {
        return std::unexpected(std::string("invalid type: expected struct ProcessRequest"));
    }
    if (!file) return std::unexpected(std::string("missing field `file`"));
    if (!file->is_string()) return std::unexpected(std::string("invalid type for field `file`: expected a string"));
    request.file = std::string(file->as_string());
    if (args) {
        auto list = strings(*args, "args");
        if (!list) return std::unexpected(list.error());
        request.args = std::move(*list);
    }
    if (env) {
        auto pairs = environment(*env);
        if (!pairs) return std::unexpected(pairs.error());
        request.env = std::move(*pairs);
    }
    if (detached) {
        if (!detached->is_bool()) return std::unexpected(std::string("invalid type for field `detached`: expected a boolean"));
        request.detached = detached->as_bool();
    }
    return request;
}

std::expected<terminal::StartRequest, std::string> decode_terminal_request(const boost::json::value& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct TerminalStartRequest"));
    const auto& object = value.as_object();
    terminal::StartRequest request;
    if (const auto* command = object.if_contains("command")) {
        if (!command->is_string()) return std::unexpected(std::string("invalid type for field `command`: expected a string"));
        request.command = std::string(command->as_string());
    }
    if (const auto* args = object.if_contains("args")) {
        auto list = strings(*args, "args");
        if (!list) return std::unexpected(list.error());
        request.args = std::move(*list);
    }
    const auto* key = object.if_contains("terminalKey");
    if (!key) return std::unexpected(std::string("missing field `terminalKey`"));
    if (!key->is_string()) return std::unexpected(std::string("invalid type for field `terminalKey`: expected a string"));
    request.terminal_key = std::string(key->as_string());
    for (auto [name, slot] : {std::pair{"cols", &request.cols}, std::pair{"rows", &request.rows}}) {
        const auto* size = object.if_contains(name);
        if (!size) return std::unexpected("missing field `" + std::string(name) + "`");
        auto number = as_unsigned(*size, 65535);
        if (!number) return std::unexpected("invalid value for field `" + std::string(name) + "`: expected an integer from 0 to 65535");
        *slot = std::uint16_t(*number);
    }
    return request;
}

Answer null_answer() { return std::string("null"); }

Answer from(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return null_answer();
}

// The programs' commands: the request, the permission, the program, the
// environment, in this order.
struct PreparedRun {
    std::string application_id;
    ProcessRequest request;
    std::filesystem::path program;
};

std::expected<PreparedRun, std::string> prepare_run(const Call& call) {
    auto id = commands::caller_application(call);
    if (!id) return std::unexpected(id.error());
    auto request = read_process_request(call);
    if (!request) return std::unexpected(request.error());
    if (auto held = commands::require_permission(call, *id, "process:run"); !held) return std::unexpected(held.error());
    auto program = programs::resolve_executable(call.app.services().registry, *id, request->file);
    if (!program) return std::unexpected(program.error());
    if (auto checked = programs::validate_environment(request->env); !checked) return std::unexpected(checked.error());
    return PreparedRun{std::move(*id), std::move(*request), std::move(*program)};
}

base::async::Awaitable<Answer> process_run(Call call) {
    auto run = prepare_run(call);
    if (!run) co_return std::unexpected(run.error());
    auto& service = *call.app.services().processes;
    if (run->request.detached)
        co_return co_await commands::or_task_failure(
            "process launch",
            service.start_detached(run->application_id, run->program, run->request.args, run->request.env));
    auto id = co_await service.start(run->application_id, run->program, run->request.args, run->request.env);
    if (!id) co_return std::unexpected(id.error());
    co_return "{\"id\":" + std::to_string(*id) + ",\"detached\":false}";
}

base::async::Awaitable<Answer> process_capture(Call call) {
    auto run = prepare_run(call);
    if (!run) co_return std::unexpected(run.error());
    if (run->request.detached) co_return std::unexpected(std::string("process.capture does not support detached processes"));
    auto captured = co_await commands::or_task_failure(
        "process capture",
        call.app.services().processes->capture(run->application_id, run->program, run->request.args, run->request.env));
    if (!captured) co_return std::unexpected(captured.error());
    co_return captured->to_json();
}

base::async::Awaitable<Answer> process_stop(Call call) {
    auto id = commands::caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    auto process_id = unsigned_argument(call, "processId", std::numeric_limits<std::uint64_t>::max());
    if (!process_id) co_return std::unexpected(process_id.error());
    co_return from(co_await call.app.services().processes->stop(*id, *process_id));
}

base::async::Awaitable<Answer> process_write(Call call) {
    auto id = commands::caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    auto process_id = unsigned_argument(call, "processId", std::numeric_limits<std::uint64_t>::max());
    if (!process_id) co_return std::unexpected(process_id.error());
    auto data = bytes_argument(call, "data");
    if (!data) co_return std::unexpected(data.error());
    co_return from(co_await call.app.services().processes->write(*id, *process_id, std::move(*data)));
}

base::async::Awaitable<Answer> terminal_start(Call call) {
    auto id = commands::caller_application(call);
    if (!id) co_return std::unexpected(id.error());
    const auto* raw = find(call, "request");
    if (!raw) co_return std::unexpected(missing(call, "request"));
    auto request = decode_terminal_request(*raw);
    if (!request) co_return std::unexpected(invalid_argument(call, "request", request.error()));
    auto& service = *call.app.services().terminals;
    auto start = [&] { return service.start_terminal(*id, std::move(*request)); };
    auto started = co_await commands::or_task_failure("terminal start", base::async::spawn_blocking(start));
    if (!started) co_return std::unexpected(started.error());
    co_return "{\"id\":" + std::to_string(*started) + "}";
}

// The caller and the terminal it names, as the arguments give them.
struct TerminalTarget {
    std::string application_id;
    std::uint64_t terminal_id = 0;
};

std::expected<TerminalTarget, std::string> terminal_target(const Call& call) {
    auto id = commands::caller_application(call);
    if (!id) return std::unexpected(id.error());
    auto terminal_id = unsigned_argument(call, "terminalId", std::numeric_limits<std::uint64_t>::max());
    if (!terminal_id) return std::unexpected(terminal_id.error());
    return TerminalTarget{std::move(*id), *terminal_id};
}

std::expected<std::shared_ptr<terminal::TerminalSession>, std::string> owned_terminal(const Call& call,
                                                                                     const TerminalTarget& target) {
    return call.app.services().terminals->owned_session(target.application_id, target.terminal_id);
}

base::async::Awaitable<Answer> terminal_write(Call call) {
    auto target = terminal_target(call);
    if (!target) co_return std::unexpected(target.error());
    auto data = bytes_argument(call, "data");
    if (!data) co_return std::unexpected(data.error());
    auto session = owned_terminal(call, *target);
    if (!session) co_return std::unexpected(session.error());
    auto write = [&] { return terminal::ApplicationTerminalService::write_terminal(**session, *data); };
    co_return from(co_await commands::or_task_failure("terminal write", base::async::spawn_blocking(write)));
}

base::async::Awaitable<Answer> terminal_resize(Call call) {
    auto target = terminal_target(call);
    if (!target) co_return std::unexpected(target.error());
    auto cols = unsigned_argument(call, "cols", 65535);
    if (!cols) co_return std::unexpected(cols.error());
    auto rows = unsigned_argument(call, "rows", 65535);
    if (!rows) co_return std::unexpected(rows.error());
    auto session = owned_terminal(call, *target);
    if (!session) co_return std::unexpected(session.error());
    auto resize = [&] {
        return terminal::ApplicationTerminalService::resize_terminal(**session, std::uint16_t(*cols), std::uint16_t(*rows));
    };
    co_return from(co_await commands::or_task_failure("terminal resize", base::async::spawn_blocking(resize)));
}

base::async::Awaitable<Answer> terminal_stop(Call call) {
    auto target = terminal_target(call);
    if (!target) co_return std::unexpected(target.error());
    auto session = owned_terminal(call, *target);
    if (!session) co_return std::unexpected(session.error());
    co_return from(
        co_await commands::or_task_failure("terminal stop", call.app.services().terminals->stop_session(std::move(*session))));
}

}  // namespace

std::expected<ProcessRequest, std::string> read_process_request(const Call& call) {
    const auto* raw = find(call, "request");
    if (!raw) return std::unexpected(missing(call, "request"));
    auto request = decode_process_request(*raw);
    if (!request) return std::unexpected(invalid_argument(call, "request", request.error()));
    return request;
}

void serve_process_commands(std::vector<commands::Command>& table) {
    const std::pair<std::string_view, commands::TaskHandler> handlers[] = {
        {"application_process_run", process_run},         {"application_process_capture", process_capture},
        {"application_process_stop", process_stop},       {"application_process_write", process_write},
        {"application_terminal_start", terminal_start},   {"application_terminal_write", terminal_write},
        {"application_terminal_resize", terminal_resize}, {"application_terminal_stop", terminal_stop},
    };
    for (const auto& [name, handler] : handlers) {
        auto entry = std::ranges::find(table, name, &commands::Command::name);
        if (entry == table.end()) continue;
        entry->runs = commands::Runs::Task;
        entry->task = handler;
    }
}

}  // namespace quovanta::sdk
