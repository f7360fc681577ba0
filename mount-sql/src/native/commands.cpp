#include "mount-sql/src/native/commands.hpp"

#include "base/async/deadline.hpp"
#include "base/json/writer.hpp"
#include "mount-sql/src/framing/framing.hpp"
#include "mount-sql/src/ipc/windows/private_access.hpp"
#include "mount-sql/src/native/channel.hpp"
#include "mount-sql/src/tools/json_strict.hpp"
#include "mount-sql/src/uuid/uuid.hpp"

#include <boost/json/object.hpp>

#include <cerrno>
#include <optional>

namespace mount_sql::native::commands {

namespace bj = boost::json;
using mcp::server::ToolErrorData;
using tools::json_text;

namespace {

ToolErrorData sure(std::string code, std::string message) {
    return ToolErrorData{.code = std::move(code), .message = std::move(message)};
}

ToolErrorData doubtful(std::string message) {
    return ToolErrorData{.code = "outcomeUnknown", .message = std::move(message), .outcomeUnknown = true};
}

const bj::value* member(const bj::object& o, std::string_view key) { return o.if_contains(key); }

bool is_bool(const bj::value* v, bool expected) { return v != nullptr && v->is_bool() && v->get_bool() == expected; }

bool strings(const bj::value* v) {
    if (v == nullptr || !v->is_array()) return false;
    for (const auto& item : v->as_array())
        if (!json_text(item)) return false;
    return true;
}

// A refusal before submission: the mount did not run the command.
bool is_refusal(const bj::object& reply) {
    const auto code = member(reply, "code") ? json_text(*member(reply, "code")) : std::nullopt;
    return is_bool(member(reply, "ok"), false) && is_bool(member(reply, "outcomeKnown"), true) &&
           (code == "mcpCommandsDisabled" || code == "mountChanged") && member(reply, "returnCode") == nullptr &&
           strings(member(reply, "warnings"));
}

bool text_is(const bj::object& o, std::string_view key, std::string_view expected) {
    const auto* v = member(o, key);
    return v != nullptr && json_text(*v) == expected;
}

ToolErrorData busy() { return discovery::mount_busy_error("the command was not run; call run_command again"); }

}  // namespace

bool shows_mount_changed(const std::expected<bj::value, ToolErrorData>& report) {
    if (!report) return report.error().code == "unavailable";
    const auto* o = report->if_object();
    return o != nullptr && is_bool(member(*o, "submitted"), false) && text_is(*o, "code", "mountChanged");
}

bool read_command_result(const bj::value& reply, std::string_view command) {
    const auto* o = reply.if_object();
    if (o == nullptr) return false;
    if (is_bool(member(*o, "submitted"), false)) return is_refusal(*o);
    if (!text_is(*o, "command", command)) return false;
    const auto* rc = member(*o, "returnCode");
    if (rc != nullptr && (rc->is_uint64() || (rc->is_int64() && rc->get_int64() >= 0))) {
        const std::uint64_t value = rc->is_uint64() ? rc->get_uint64() : static_cast<std::uint64_t>(rc->get_int64());
        if (value > MAX_RETURN_CODE) return false;
        return is_bool(member(*o, "ok"), value == 0) && is_bool(member(*o, "outcomeKnown"), true) &&
               member(*o, "output") != nullptr && json_text(*member(*o, "output")) &&
               strings(member(*o, "messages")) && strings(member(*o, "warnings"));
    }
    return is_bool(member(*o, "ok"), false) && is_bool(member(*o, "outcomeKnown"), false) &&
           member(*o, "error") != nullptr && json_text(*member(*o, "error")) && rc == nullptr;
}

base::async::Awaitable<std::expected<bj::value, ToolErrorData>> send_command(const discovery::MountDescriptor& mount,
                                                                            std::string command,
                                                                            std::string socket_directory,
                                                                            base::async::WatchReceiver<bool> stopping,
                                                                            CommandLimits limits) {
    const auto& policy = *mount.commands;
    const auto id = uuid::new_v4();
    if (!id) co_return std::unexpected(sure("unavailable", "Command endpoint unavailable; command was not submitted"));
    const std::string request_id = id->hyphenated();
    const bj::value request = bj::object{{"version", 1},
                                         {"id", bj::string_view(request_id.data(), request_id.size())},
                                         {"zizirUr", bj::string_view(mount.zizirUr.data(), mount.zizirUr.size())},
                                         {"instanceId", bj::string_view(policy.instanceId.data(), policy.instanceId.size())},
                                         {"type", "mcpCapture"},
                                         {"command", bj::string_view(command.data(), command.size())}};
    const auto measured = base::json::write_sorted(request);
    if (!measured || measured->size() > MAX_REQUEST_TEXT_BYTES)
        co_return std::unexpected(sure("invalidCommand", "Encoded command exceeds the Mount request limit"));

    auto pipe = co_await ipc::windows::connect_pipe_checked_in(socket_directory, policy.pipe,
                                                               static_cast<pid_t>(policy.processId));
    if (!pipe) {
        const auto* io = base::find_io_error(*pipe.error());
        if (io != nullptr && io->os_code() == EAGAIN) co_return std::unexpected(busy());
        co_return std::unexpected(sure("unavailable", "Command endpoint unavailable; command was not submitted"));
    }
    framing::BufferedReader<platform::local_pipe::Socket> reader(*pipe);
    // A mount without a place for the connection answers that it is busy
    // before it reads anything, and closes: the write may fail then, the
    // answer is still there to be read.
    const bool delivered = static_cast<bool>(co_await framing::write_request_frame(*pipe, request));

    // No time limit while the broker runs: a command may run for long. Once
    // it stops, the result is awaited for a bounded time more.
    auto read = framing::read_frame_with_limit(reader, MAX_RESULT_FRAME_BYTES);
    auto bound = past_stop(stopping, *limits.clock, limits.after_stop);
    auto frame = co_await base::async::detail::race_against(std::move(read), std::move(bound));
    std::optional<bj::value> reply;
    if (frame && *frame && (*frame)->has_value()) {
        if (auto parsed = tools::parse_json_strict(***frame)) reply = std::move(*parsed);
    }
    if (reply && discovery::is_busy_reply(*reply)) co_return std::unexpected(busy());
    if (!delivered) co_return std::unexpected(doubtful("Command delivery failed; do not retry automatically"));
    if (!frame)
        co_return std::unexpected(doubtful("Command result not awaited after the broker stopped; native outcome is unknown"));
    if (!*frame) co_return std::unexpected(doubtful("Command result unavailable or oversized; do not retry automatically"));
    if (!(*frame)->has_value())
        co_return std::unexpected(doubtful("Command connection ended; native outcome is unknown"));
    if (!reply) co_return std::unexpected(doubtful("Invalid command result; native outcome is unknown"));

    const auto* o = reply->if_object();
    const auto* version = o ? member(*o, "version") : nullptr;
    const bool version_one = version != nullptr && ((version->is_int64() && version->get_int64() == 1) ||
                                                    (version->is_uint64() && version->get_uint64() == 1));
    // A refusal names the mount's own instance (a new one after a restart):
    // it is told apart before the instance is compared, and it is sure that
    // nothing ran.
    if (o != nullptr && is_bool(member(*o, "submitted"), false) && text_is(*o, "id", request_id) && version_one &&
        text_is(*o, "zizirUr", mount.zizirUr) && text_is(*o, "type", "captureResult")) {
        if (!is_refusal(*o)) co_return std::unexpected(doubtful("Malformed command result; native outcome is unknown"));
        co_return std::move(*reply);
    }
    if (o == nullptr || !text_is(*o, "id", request_id) || !version_one || !text_is(*o, "zizirUr", mount.zizirUr) ||
        !text_is(*o, "instanceId", policy.instanceId) || !text_is(*o, "type", "captureResult"))
        co_return std::unexpected(doubtful("Command result identity mismatch; do not retry automatically"));
    if (!read_command_result(*reply, command))
        co_return std::unexpected(doubtful("Malformed command result; native outcome is unknown"));
    co_return std::move(*reply);
}

}  // namespace mount_sql::native::commands
