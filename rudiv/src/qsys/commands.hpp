#pragma once
// CL commands on a QSYS session's command channel: running one and judging its
// return code, and the RUNSQL wrapper of one SQL statement.

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "ZEZUZ/src/remote_command/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace rudiv::qsys {

using zezuz::remote_command::protocol::CommandResult;

// "RUNSQL SQL('<statement, apostrophes doubled>') COMMIT(*NONE)".
std::string runsql_command(std::string_view statement);
// The same with COMMIT(<commit>): "*CHG" runs the statement under commitment
// control, its changes pending until COMMIT or ROLLBACK.
std::string runsql_command(std::string_view statement, std::string_view commit);
// Nothing for return code 0; else "<operation> failed with return code N: ID: text; ...".
std::expected<void, std::string> check_command_return_code(std::string_view operation, const CommandResult& reply);
// Bytes from the operating system's random source, for names of temporary host objects.
std::expected<void, std::string> random_token(std::span<std::uint8_t> out);
// Doubles every apostrophe (for SQL and CL string literals).
std::string double_apostrophes(std::string_view text);

}  // namespace rudiv::qsys

namespace rudiv::qsys::session {

// Runs one CL command and returns the host's reply (messages and return code);
// the caller judges the return code.
boost::asio::awaitable<zezuz::Result<CommandResult>> run_cl_command(
    zezuz::remote_command::RemoteCommandChannel& channel, std::string_view command);

}  // namespace rudiv::qsys::session
