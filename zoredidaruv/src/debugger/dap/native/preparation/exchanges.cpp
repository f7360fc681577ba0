/*
 * Runs the host exchanges of the preparation phase over the descriptor's metadata session: a CL
 * command, a QCMDCHK call and a QUSRJOBI call. Each public function first checks the session and
 * builds its input, then hands a helper coroutine, which sends and parses, to `within_budget` with
 * the shared deadline. The helpers keep a reference to the session, so the descriptor must hold on
 * to it until the exchange ends. Channel errors pass through as they are, while failures found in
 * a reply are converted by `from_message`.
 */
#include "zoredidaruv/src/debugger/dap/native/preparation/exchanges.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/bounded.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/commands.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

namespace zoredidaruv::debugger::dap::native::preparation {

using base::async::Awaitable;
namespace command_server = zezuz::remote_command;

namespace {

constexpr std::string_view kLogTarget = "zoredidaruv::preparation";
constexpr std::string_view kTypedCallLabel = "check typed debugger CALL syntax";
constexpr std::string_view kTargetJobLabel = "fixture target job metadata";

ZezuzError session_closed() { return protocol_error("metadata session is closed"); }

// Takes the command by value, so that the text lives in the coroutine's own frame during the
// exchange and does not depend on the view the public caller was given.
Awaitable<Result<CommandReceipt>> run_and_parse(metadata::MetadataSession& session, std::string command) {
    auto frame = co_await command_server::channel::run_command(session.channel, command);
    if (!frame) co_return std::unexpected(std::move(frame).error());
    auto receipt = command_server::protocol::parse_run_command_reply(frame->span(), session.channel.job_ccsid());
    if (!receipt) co_return std::unexpected(zezuz::error::from_message(std::move(receipt).error()));
    co_return std::move(*receipt);
}

Awaitable<Result<void>> call_and_check(metadata::MetadataSession& session, std::vector<std::uint8_t> command) {
    // Read before the vector is moved away, since it is needed twice afterwards: in the first
    // parameter and in the packed length.
    const auto length = command.size();
    std::vector<command_server::protocol::ProgramParameter> parameters;
    parameters.push_back({std::move(command), length, command_server::protocol::kUsageInputOutput});
    const auto packed = command_length_field(length);
    parameters.push_back({std::vector<std::uint8_t>(packed.begin(), packed.end()), 8, command_server::protocol::kUsageInput});
    auto reply = co_await command_server::channel::call_program(session.channel, "QSYS", "QCMDCHK", parameters, kTypedCallLabel);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // Only the success of the call counts; the command text, although passed as input and output,
    // is not read back from the reply.
    if (auto checked = command_server::protocol::check_call_reply(reply->span(), kTypedCallLabel); !checked)
        co_return std::unexpected(zezuz::error::from_message(std::move(checked).error()));
    co_return Result<void>{};
}

Awaitable<Result<std::vector<std::uint8_t>>> call_job_information(
    metadata::MetadataSession& session, std::vector<command_server::protocol::ProgramParameter> parameters) {
    auto reply = co_await command_server::channel::call_program(session.channel, "QSYS", "QUSRJOBI", parameters, kTargetJobLabel);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // The size given to the parser must stay equal to the receiver size that
    // `target_job_parameters` requests, hence the shared constant.
    auto receiver = command_server::protocol::parse_call_program_reply(reply->span(), kTargetJobLabel, kJobi0400ReceiverBytes);
    if (!receiver) co_return std::unexpected(zezuz::error::from_message(std::move(receiver).error()));
    co_return std::move(*receiver);
}

}  // namespace

Awaitable<Result<PreparationReceipt>> run_preparation_command(TargetDescriptor& descriptor, std::string_view command,
                                                              base::async::Clock& clock) {
    if (!descriptor.session) co_return std::unexpected(session_closed());
    auto& session = *descriptor.session;
    // Checked before sending: a command that ran is never reported failed
    // for want of a provider.
    if (!session.provider) co_return std::unexpected(metadata::metadata_provider_unavailable());
    auto exchange = run_and_parse(session, std::string(command));
    auto receipt = co_await within_budget(clock, kExchangeDeadline, std::move(exchange), arguments::exchange_deadline_error());
    if (!receipt) co_return std::unexpected(std::move(receipt).error());
    PreparationReceipt outcome{std::move(*receipt), std::nullopt};
    // By now the command has run, so a refusal here is logged and returned beside the receipt, not
    // as the error of the function. A caller that goes on to use cached metadata must look at
    // `invalidation_failure` even on success.
    if (auto invalidated = session.provider->invalidate_after_command(session); !invalidated) {
        QV_WARN(kLogTarget, "metadata provider refused the invalidation after a preparation command",
                {"error", invalidated.error().display()});
        outcome.invalidation_failure.emplace(std::move(invalidated).error());
    }
    co_return outcome;
}

Awaitable<Result<void>> check_typed_call(TargetDescriptor& descriptor, std::string_view library,
                                         std::string_view program, std::string_view parameters,
                                         base::async::Clock& clock) {
    if (!descriptor.session) co_return std::unexpected(session_closed());
    auto& session = *descriptor.session;
    const auto ccsid = session.channel.job_ccsid();
    // Starts as a failure, so that a CCSID the encoder cannot take ends in the same refusal as a
    // text it cannot encode. Without the range test the cast would wrap: 65573 would become 37 and
    // the text would be encoded in an unrelated CCSID.
    std::expected<zezuz::ccsid::Bytes, std::string> encoded = std::unexpected(std::string());
    if (ccsid < 65536)
        encoded = zezuz::ccsid::encode(typed_call_text(library, program, parameters), static_cast<std::uint16_t>(ccsid));
    if (!encoded)
        co_return std::unexpected(
            data_error("generated CALL syntax is not representable in the preparation transport encoding"));
    // The limit is on encoded bytes, which are known only now; in a multi-byte CCSID a text with
    // fewer characters can exceed it.
    if (encoded->size() > kMaxTypedCallBytes)
        co_return std::unexpected(invalid_input_error("typed CALL syntax exceeds command limit"));
    auto exchange = call_and_check(session, std::move(*encoded));
    co_return co_await within_budget(clock, kExchangeDeadline, std::move(exchange), arguments::exchange_deadline_error());
}

Awaitable<Result<std::vector<std::uint8_t>>> read_target_job(TargetDescriptor& descriptor,
                                                             std::string_view qualified_job,
                                                             base::async::Clock& clock) {
    if (!descriptor.session) co_return std::unexpected(protocol_error("entry encoding metadata session is unavailable"));
    // A malformed job text is refused here, before anything is sent.
    auto parameters = target_job_parameters(qualified_job);
    if (!parameters) co_return std::unexpected(std::move(parameters).error());
    auto exchange = call_job_information(*descriptor.session, std::move(*parameters));
    // A timeout gets an error text of its own here, so that it can be told from a timeout of the
    // other two exchanges, which share `exchange_deadline_error`.
    co_return co_await within_budget(clock, kExchangeDeadline, std::move(exchange),
                                       protocol_error("actual target encoding read deadline exceeded"));
}

}  // namespace zoredidaruv::debugger::dap::native::preparation
