#include "ZEZUZ/src/remote_command/channel.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

namespace zezuz::remote_command::channel {
namespace {

using boost::asio::awaitable;

constexpr std::size_t kMaxCommandBytes = host_service::kMaxFrameLength - 31;

// A reply from another server or for another request means the stream is out of
// step with its requests: the channel refuses further requests from here on.
// A reply of the right server with another id is named by the operation when
// the caller gave one ("unexpected <operation> reply 0xXXXX").
Result<void> require_reply(RemoteCommandChannel& channel, const Frame& frame, std::uint16_t id, std::uint16_t alt_id,
                           std::size_t minimum, std::string_view operation) {
    auto checked = host_service::inspect_reply_header(frame, protocol::kServerId, id, minimum);
    if (!checked && alt_id != id)
        checked = host_service::inspect_reply_header(frame, protocol::kServerId, alt_id, minimum);
    if (checked) return {};
    channel.connection().mark_incomplete();
    // The stream is out of step: a protocol failure, whatever its wording.
    if (checked.error().fault == host_service::HeaderFault::WrongReply && !operation.empty())
        return std::unexpected(error::with_category(
            ErrorCategory::Protocol,
            base::text_error("unexpected " + std::string(operation) + " reply 0x" +
                             host_service::hex(checked.error().header.request_reply_id, 4))));
    return std::unexpected(error::with_category(
        ErrorCategory::Protocol, base::text_error(protocol::check_reply_header(frame, id, minimum).error())));
}

}  // namespace

RemoteCommandChannel::RemoteCommandChannel(host_service::HostConnection connection, std::string job_name,
                                           std::uint32_t job_ccsid, std::uint16_t datastream_level)
    : connection_(std::move(connection)),
      job_name_(std::move(job_name)),
      identity_(std::make_shared<const int>(0)),
      job_ccsid_(job_ccsid),
      datastream_level_(datastream_level) {}

awaitable<Result<RemoteCommandChannel>> connect(const SignedOnContext& context, std::uint16_t port) {
    auto started = co_await host_service::connect_and_start(context, port, kService);
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto frame = co_await host_service::exchange(started->connection, protocol::exchange_attributes_request(),
                                                 "command.exchange-attributes");
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto attributes = protocol::parse_exchange_attributes_reply(*frame);
    if (!attributes)
        co_return std::unexpected(
            host_service::reply_error(attributes.error(), protocol::kServerId, ErrorCategory::Protocol));
    co_return RemoteCommandChannel(std::move(started->connection), std::move(started->job_name), attributes->job_ccsid,
                                   attributes->datastream_level);
}

awaitable<Result<Frame>> run_command(RemoteCommandChannel& channel, std::string_view command) {
    // 2 bytes per UTF-16 unit; checked before anything is built or sent.
    const std::size_t utf16_bytes = ccsid::utf16be_length(command);
    if (utf16_bytes > kMaxCommandBytes)
        co_return std::unexpected(error::from_io_error(
            base::IoError(base::IoErrorKind::InvalidInput, "command request exceeds the frame limit")));
    auto frame = co_await host_service::exchange(
        channel.connection(), protocol::run_command_request(command, channel.datastream_level()), "command.run");
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (auto ok = require_reply(channel, *frame, protocol::kRunCommandReply, protocol::kRunCommandReply, 24, {}); !ok)
        co_return std::unexpected(std::move(ok.error()));
    co_return std::move(*frame);
}

awaitable<Result<Frame>> call_program(RemoteCommandChannel& channel, std::string_view library, std::string_view program,
                                      std::span<const protocol::ProgramParameter> parameters,
                                      std::string_view operation) {
    auto request = protocol::call_program_request(channel.datastream_level(), library, program, parameters);
    if (!request) co_return std::unexpected(error::from_io_error(std::move(request.error())));
    auto frame = co_await host_service::exchange(channel.connection(), std::move(*request), "command.call-program");
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (auto ok =
            require_reply(channel, *frame, protocol::kCallProgramReply, protocol::kCallProgramReplyAlt, 20, operation);
        !ok)
        co_return std::unexpected(std::move(ok.error()));
    co_return std::move(*frame);
}

awaitable<Result<void>> end_job(RemoteCommandChannel channel) {
    auto sent = co_await channel.connection().send(protocol::end_job_request(), "command.end-job");
    auto closed = co_await channel.connection().shutdown();
    if (!sent) co_return std::unexpected(error::from_io_error(std::move(sent.error())));
    if (!closed) co_return std::unexpected(error::from_io_error(std::move(closed.error())));
    co_return Result<void>{};
}

std::string CommandJobSetupError::display() const {
    std::string out = "one-shot command job setup failed (return code " + std::to_string(result_.return_code) + ")";
    for (const auto& m : result_.messages) out += "; " + m.id + ": " + m.text;
    return out;
}

std::string CommandJobSetupError::debug() const { return "CommandJobSetupError { result: " + result_.debug() + " }"; }

}  // namespace zezuz::remote_command::channel
