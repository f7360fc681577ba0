#pragma once
// The QSYS command session: one remote-command channel with the state of its
// host job (source-file metadata cache, list user space flag). Operations borrow
// the session exclusively until they complete.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/qsys/source_file/metadata.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/remote_command/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace rudiv::qsys {

using CommandReply = zezuz::remote_command::protocol::CommandResult;

struct CommandSession {
    RemoteCommandChannel channel;
    source_file::ChannelState state;
};

// A command session and a file-service session of one signed-on user, lent
// together to QSYS listings and member reads for the length of one operation.
struct CommandFileSessionPair {
    CommandSession& command;
    ifs::FileServiceSession& files;
};

}  // namespace rudiv::qsys

namespace rudiv::qsys::session {

boost::asio::awaitable<zezuz::Result<CommandSession>> connect_command_session(const zezuz::SignedOnContext& context,
                                                                              std::uint16_t port);
// A session on an already open channel (the state is bound to it).
CommandSession open_command_session(RemoteCommandChannel channel);

// Runs one CL command and returns the host's reply unchecked; once a reply has
// arrived the session's metadata cache is empty.
boost::asio::awaitable<zezuz::Result<CommandReply>> run_cl_command(CommandSession& session, std::string command);
// The same on a checked session.
boost::asio::awaitable<zezuz::Result<CommandReply>> run_command(source_file::CheckedSession session,
                                                                std::string command);

boost::asio::awaitable<zezuz::Result<std::optional<SourceFileMetadata>>> source_file_metadata(CommandSession& session,
                                                                                              std::string library,
                                                                                              std::string file);
// A file that is not a source file fails with "database file is not a source physical file".
boost::asio::awaitable<zezuz::Result<SourceFileMetadata>> source_physical_file_metadata_checked(CommandSession& session,
                                                                                                std::string library,
                                                                                                std::string file);

}  // namespace rudiv::qsys::session

namespace rudiv::qsys::source_file {
zezuz::Result<void> check_transfer_channel(CommandSession& session, std::string_view library, std::string_view file);
}  // namespace rudiv::qsys::source_file
