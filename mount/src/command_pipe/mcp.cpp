#include "mount/src/command_pipe/mcp.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <unistd.h>

namespace voduzo::command_pipe::mcp {

boost::json::object CommandPolicy::serialize() const {
    boost::json::object object;
    object["version"] = version;
    object["zizirUr"] = zizir_ur;
    object["instanceId"] = instance_id;
    object["processId"] = process_id;
    object["allowed"] = allowed;
    object["pipe"] = pipe;
    return object;
}

base::Result<CommandPolicy> make_command_policy(std::uint32_t mount_id, bool allowed) {
    auto instance = platform::local_pipe::random_id();
    if (!instance) return std::unexpected(instance.error());
    return CommandPolicy{.zizir_ur = fmt::format("{:08X}", mount_id),
                         .instance_id = std::move(*instance),
                         .process_id = static_cast<std::uint32_t>(::getpid()),
                         .allowed = allowed,
                         .pipe = pipe_name_for(mount_id)};
}

void command_info_reply(boost::json::object& reply, const CommandPolicy& policy) {
    reply["type"] = "commandInfoResult";
    reply["ok"] = true;
    reply["commands"] = policy.serialize();
}

boost::json::object rejection(const CommandPolicy& policy, std::string_view code) {
    boost::json::object reply;
    reply["type"] = "captureResult";
    reply["ok"] = false;
    reply["code"] = code;
    reply["submitted"] = false;
    reply["outcomeKnown"] = true;
    reply["warnings"] = boost::json::array();
    reply["instanceId"] = policy.instance_id;
    return reply;
}

boost::json::object capture_reply(const CommandPolicy& policy, std::string_view command,
                                  const stdin_commands::CaptureOutcome& outcome) {
    boost::json::object reply = stdin_commands::capture_reply_object(outcome);
    const bool known = reply.contains("returnCode");
    reply["instanceId"] = policy.instance_id;
    reply["command"] = command;
    reply["outcomeKnown"] = known;
    return reply;
}

base::async::Awaitable<boost::json::object> mcp_capture(const CommandPolicy& policy,
                                                       std::optional<std::string> instance_id, std::string command,
                                                       CaptureSubmit submit) {
    if (!instance_id || *instance_id != policy.instance_id) co_return rejection(policy, "mountChanged");
    if (!policy.allowed) co_return rejection(policy, "mcpCommandsDisabled");
    if (!submit) co_return capture_reply(policy, command, std::unexpected(std::string("Command executor is unavailable; request was not submitted")));
    auto running = submit(command);
    auto outcome = co_await std::move(running);
    co_return capture_reply(policy, command, outcome);
}

}  // namespace voduzo::command_pipe::mcp
