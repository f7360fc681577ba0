#include "rudiv/src/qsys/session/command_session.hpp"

namespace rudiv::qsys {

namespace rc = zezuz::remote_command;

}  // namespace rudiv::qsys

namespace rudiv::qsys::session {

boost::asio::awaitable<zezuz::Result<CommandSession>> connect_command_session(const zezuz::SignedOnContext& context,
                                                                              std::uint16_t port) {
    auto channel = co_await rc::channel::connect(context, port);
    if (!channel) co_return std::unexpected(channel.error());
    co_return open_command_session(std::move(*channel));
}

CommandSession open_command_session(RemoteCommandChannel channel) {
    auto state = source_file::new_channel_metadata_cache(channel);
    return CommandSession{std::move(channel), std::move(state)};
}

boost::asio::awaitable<zezuz::Result<CommandReply>> run_command(source_file::CheckedSession session,
                                                                std::string command) {
    auto frame = co_await rc::channel::run_command(session.channel, command);
    if (!frame) co_return std::unexpected(frame.error());
    // Whatever the command did, metadata learned before it may be stale now.
    if (auto r = source_file::invalidate_metadata_cache(session.state.metadata, session.channel); !r)
        co_return std::unexpected(r.error());
    auto reply = rc::protocol::parse_run_command_reply(*frame, session.channel.job_ccsid());
    if (!reply) co_return std::unexpected(zezuz::error::from_message(reply.error()));
    co_return std::move(*reply);
}

boost::asio::awaitable<zezuz::Result<CommandReply>> run_cl_command(CommandSession& session, std::string command) {
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await run_command(*checked, std::move(command));
}

boost::asio::awaitable<zezuz::Result<std::optional<SourceFileMetadata>>> source_file_metadata(CommandSession& session,
                                                                                              std::string library,
                                                                                              std::string file) {
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await source_file::retrieve_source_file_metadata(session.channel, session.state.metadata,
                                                                  std::move(library), std::move(file));
}

boost::asio::awaitable<zezuz::Result<SourceFileMetadata>> source_physical_file_metadata_checked(CommandSession& session,
                                                                                                std::string library,
                                                                                                std::string file) {
    auto metadata = co_await source_file_metadata(session, std::move(library), std::move(file));
    if (!metadata) co_return std::unexpected(metadata.error());
    if (!*metadata)
        co_return std::unexpected(zezuz::error::from_message("database file is not a source physical file"));
    co_return **metadata;
}

}  // namespace rudiv::qsys::session

namespace rudiv::qsys::source_file {
zezuz::Result<void> check_transfer_channel(CommandSession& session, std::string_view library, std::string_view file) {
    return invalidate_file_metadata(session.state.metadata, session.channel, library, file);
}
}  // namespace rudiv::qsys::source_file
