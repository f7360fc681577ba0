#pragma once
// What an MCP server (serving AI agents) may ask of the command pipe: the
// mount's MCP command policy ("getCommandInfo") and one CL command run with
// its output captured ("mcpCapture"), only with --allow-mcp-commands and only
// for the mount run it discovered (its instance id). Reply objects; the pipe
// adds the envelope and writes them with sorted keys.

#include "mount/src/command_pipe/server.hpp"
#include "mount/src/stdin_commands/stdin_commands.hpp"

#include "base/async/core.hpp"
#include "base/error.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::command_pipe::mcp {

// The mount's MCP command policy, made once when the pipe services start.
struct CommandPolicy {
    std::uint32_t version = 1;
    std::string zizir_ur;     // the mount id, 8 upper-case hex digits
    std::string instance_id;  // 32 upper-case hex digits, new for every run of the mount
    std::uint32_t process_id = 0;
    bool allowed = false;     // --allow-mcp-commands
    std::string pipe;         // the command pipe's name

    // All six keys.
    boost::json::object serialize() const;
};
using McpCommandInfo = CommandPolicy;

// The policy of this run; fails only when no instance id can be drawn.
base::Result<CommandPolicy> make_command_policy(std::uint32_t mount_id, bool allowed);

// "getCommandInfo": type, ok and the policy under "commands".
void command_info_reply(boost::json::object& reply, const CommandPolicy& policy);

// A request refused before anything was submitted ("mountChanged",
// "mcpCommandsDisabled").
boost::json::object rejection(const CommandPolicy& policy, std::string_view code);
// The capture reply of an outcome, with the instance id, the command as
// received and whether the outcome is known (a return code is there).
boost::json::object capture_reply(const CommandPolicy& policy, std::string_view command,
                                  const stdin_commands::CaptureOutcome& outcome);

// "mcpCapture": the instance is checked first, then the policy; only then is
// the command submitted.
base::async::Awaitable<boost::json::object> mcp_capture(const CommandPolicy& policy,
                                                       std::optional<std::string> instance_id, std::string command,
                                                       CaptureSubmit submit);

}  // namespace voduzo::command_pipe::mcp
