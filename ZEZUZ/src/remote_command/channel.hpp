#pragma once
// An authenticated connection to the remote-command server: runs CL commands,
// calls programs and ends its server job, one exchange at a time. It never
// reconnects or retries: when it breaks, its owner drops it and connects anew.

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/host_service/session.hpp"
#include "ZEZUZ/src/remote_command/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zezuz::remote_command::channel {

using Frame = host_service::FrameBuffer;

// Log target of the remote-command exchanges.
inline constexpr std::string_view kLogTarget = "zezuz::command";

// The remote-command server in the shared host-service layer.
inline constexpr host_service::Service kService{
    .server_id = host_service::kRemoteCommandServerId,
    .frame_name = "ZID i",
    .reply_name = "command",
    .log_target = kLogTarget,
    .packet_noun = "command",
    .connect_event = "connecting to remote-command service",
    .handshake =
        {
            .seeds_label = "command.exchange-seeds",
            .start_label = "command.start-server",
            .seeds_refused = "seed exchange failed",
            .start_refused = "remote-command authentication failed",
            .missing_job_name = "start-server reply did not include a job name",
            .level_owner = "remote-command",
        },
};

class RemoteCommandChannel {
public:
    RemoteCommandChannel(host_service::HostConnection connection, std::string job_name, std::uint32_t job_ccsid,
                         std::uint16_t datastream_level);

    const std::string& job_name() const { return job_name_; }
    // Tells channels apart by identity; shared with caches that belong to this channel.
    const std::shared_ptr<const int>& identity() const { return identity_; }
    std::uint32_t job_ccsid() const { return job_ccsid_; }
    std::uint16_t datastream_level() const { return datastream_level_; }
    // True when an exchange was left incomplete: every later request is refused.
    bool broken() const { return connection_.exchange_pending(); }

    host_service::HostConnection& connection() { return connection_; }

private:
    host_service::HostConnection connection_;
    std::string job_name_;
    std::shared_ptr<const int> identity_;
    std::uint32_t job_ccsid_;
    std::uint16_t datastream_level_;
};

// Connects to the remote-command server on `port` for the signed-on user: seeds,
// password substitute, start server, attributes.
boost::asio::awaitable<Result<RemoteCommandChannel>> connect(const SignedOnContext& context, std::uint16_t port);

// Runs one CL command; returns the reply frame (parse it with
// protocol::parse_run_command_reply and the channel's job CCSID). A reply that is
// not a remote-command run-command reply leaves the channel refusing requests.
boost::asio::awaitable<Result<Frame>> run_command(RemoteCommandChannel& channel, std::string_view command);

// Calls a program for `operation` (the caller's name for the call, as in
// "create list user space"); returns the reply frame (parse it with
// protocol::parse_call_program_reply or protocol::check_call_reply and the same
// operation). A reply that is not a call-program reply fails with "unexpected
// <operation> reply 0xXXXX" and leaves the channel refusing requests.
boost::asio::awaitable<Result<Frame>> call_program(RemoteCommandChannel& channel, std::string_view library,
                                                   std::string_view program,
                                                   std::span<const protocol::ProgramParameter> parameters,
                                                   std::string_view operation);

// Ends the server job (no reply is read) and releases the channel.
boost::asio::awaitable<Result<void>> end_job(RemoteCommandChannel channel);

// The error of a command job's setup step: "one-shot command job setup failed
// (return code N); ID: text; ...".
class CommandJobSetupError final : public base::Error {
public:
    explicit CommandJobSetupError(protocol::CommandResult result) : result_(std::move(result)) {}
    std::string display() const override;
    std::string debug() const override;
    const protocol::CommandResult& result() const { return result_; }

private:
    protocol::CommandResult result_;
};

}  // namespace zezuz::remote_command::channel

namespace zezuz::remote_command {
using channel::RemoteCommandChannel;
}
