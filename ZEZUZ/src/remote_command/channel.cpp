#include "ZEZUZ/src/remote_command/channel.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/connection/transport.hpp"
#include "ZEZUZ/src/framing/datastream.hpp"
#include "ZEZUZ/src/signon/signon.hpp"
#include "base/log/log.hpp"

namespace zezuz::remote_command::channel {
namespace {

using boost::asio::awaitable;

constexpr std::size_t kMaxCommandBytes = framing::kMaxFrameLength - 31;

awaitable<Result<Frame>> exchange(framing::FramedConnection& conn, base::SecureBuffer request, std::string_view label,
                                  bool sensitive) {
    if (auto sent = co_await framing::send_packet(conn, std::move(request), label, sensitive); !sent)
        co_return std::unexpected(error::from_io_error(sent.error()));
    auto frame = co_await framing::read_packet(conn);
    if (!frame) co_return std::unexpected(error::from_io_error(frame.error()));
    co_return std::move(*frame);
}

// A reply from another server or for another request means the stream is out of
// step with its requests: the channel refuses further requests from here on.
Result<void> require_reply(RemoteCommandChannel& channel, const Frame& frame, std::uint16_t id, std::uint16_t alt_id,
                           std::size_t minimum) {
    auto ok = protocol::check_reply_header(frame, id, minimum);
    if (!ok && alt_id != id) ok = protocol::check_reply_header(frame, alt_id, minimum);
    if (ok) return {};
    channel.connection().exchange_pending = true;
    return std::unexpected(error::from_string(protocol::check_reply_header(frame, id, minimum).error()));
}

}  // namespace

RemoteCommandChannel::RemoteCommandChannel(framing::FramedConnection connection, std::string job_name,
                                           std::uint32_t job_ccsid, std::uint16_t datastream_level)
    : connection_(std::move(connection)),
      job_name_(std::move(job_name)),
      identity_(std::make_shared<const int>(0)),
      job_ccsid_(job_ccsid),
      datastream_level_(datastream_level) {}

awaitable<Result<RemoteCommandChannel>> connect(const SignedOnContext& context, std::uint16_t port) {
    const std::string address = *context.host + ":" + std::to_string(port);
    QV_INFO("zezuz::command", "connecting to remote-command service", {"address", address});
    auto transport = co_await connection::transport::connect(*context.host, address, context.tls);
    if (!transport) co_return std::unexpected(error::from_io_error(transport.error()));
    framing::FramedConnection conn(std::move(*transport));

    const std::uint64_t client_seed = signon::client_seed_now();
    auto frame =
        co_await exchange(conn, protocol::exchange_seeds_request(client_seed), "command.exchange-seeds", false);
    if (!frame) co_return std::unexpected(frame.error());
    auto seeds = protocol::parse_exchange_seeds_reply(*frame);
    if (!seeds) co_return std::unexpected(error::from_string(seeds.error()));
    const std::uint8_t signon_level = context.signon->password_level;
    if (seeds->server_attributes != 0 && seeds->server_attributes != signon_level)
        co_return std::unexpected(error::from_string("remote-command password level " +
                                                     std::to_string(seeds->server_attributes) +
                                                     " does not match sign-on level " + std::to_string(signon_level)));

    auto substitute = signon::context_password_substitute(context, signon::seed_bytes(client_seed), seeds->server_seed);
    if (!substitute) co_return std::unexpected(error::from_string(substitute.error()));
    auto user_id = signon::parse_user_profile(context.signon->user_profile);
    if (!user_id) co_return std::unexpected(error::from_string(user_id.error()));
    base::SecureBuffer start = protocol::start_server_request(substitute->span(), *user_id);
    substitute->clear();
    frame = co_await exchange(conn, std::move(start), "command.start-server", true);
    if (!frame) co_return std::unexpected(frame.error());
    auto job_name = protocol::parse_start_server_reply(*frame);
    if (!job_name) co_return std::unexpected(error::from_string(job_name.error()));

    frame = co_await exchange(conn, protocol::exchange_attributes_request(), "command.exchange-attributes", false);
    if (!frame) co_return std::unexpected(frame.error());
    auto attributes = protocol::parse_exchange_attributes_reply(*frame);
    if (!attributes) co_return std::unexpected(error::from_string(attributes.error()));

    co_return RemoteCommandChannel(std::move(conn), std::move(*job_name), attributes->job_ccsid,
                                   attributes->datastream_level);
}

awaitable<Result<Frame>> run_command(RemoteCommandChannel& channel, std::string_view command) {
    // 2 bytes per UTF-16 unit; checked before anything is built or sent.
    const std::size_t utf16_bytes = ccsid::utf16be_length(command);
    if (utf16_bytes > kMaxCommandBytes)
        co_return std::unexpected(error::from_io_error(
            base::IoError(base::IoErrorKind::InvalidInput, "command request exceeds the frame limit")));
    auto frame = co_await exchange(
        channel.connection(), protocol::run_command_request(command, channel.datastream_level()), "command.run", false);
    if (!frame) co_return std::unexpected(frame.error());
    if (auto ok = require_reply(channel, *frame, protocol::kRunCommandReply, protocol::kRunCommandReply, 24); !ok)
        co_return std::unexpected(ok.error());
    co_return std::move(*frame);
}

awaitable<Result<Frame>> call_program(RemoteCommandChannel& channel, std::string_view library, std::string_view program,
                                      std::span<const protocol::ProgramParameter> parameters) {
    auto request = protocol::call_program_request(channel.datastream_level(), library, program, parameters);
    if (!request) co_return std::unexpected(error::from_io_error(request.error()));
    auto frame = co_await exchange(channel.connection(), std::move(*request), "command.call-program", false);
    if (!frame) co_return std::unexpected(frame.error());
    if (auto ok = require_reply(channel, *frame, protocol::kCallProgramReply, protocol::kCallProgramReplyAlt, 20); !ok)
        co_return std::unexpected(ok.error());
    co_return std::move(*frame);
}

awaitable<Result<void>> end_job(RemoteCommandChannel channel) {
    auto sent =
        co_await framing::send_packet(channel.connection(), protocol::end_job_request(), "command.end-job", false);
    auto closed = co_await channel.connection().transport.shutdown();
    if (!sent) co_return std::unexpected(error::from_io_error(sent.error()));
    if (!closed) co_return std::unexpected(error::from_io_error(closed.error()));
    co_return Result<void>{};
}

std::string CommandJobSetupError::display() const {
    std::string out = "one-shot command job setup failed (return code " + std::to_string(result_.return_code) + ")";
    for (const auto& m : result_.messages) out += "; " + m.id + ": " + m.text;
    return out;
}

std::string CommandJobSetupError::debug() const { return "CommandJobSetupError { result: " + result_.debug() + " }"; }

}  // namespace zezuz::remote_command::channel
