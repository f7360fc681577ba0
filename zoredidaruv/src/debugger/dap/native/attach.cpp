/*
 * Attaches the debugger to a job that already exists and hands back a runtime for it.
 * attach_startup runs the steps in a fixed order: find the program through a metadata session,
 * reach the debug server through the hub, then send the start request and wait for its receipt.
 * The steps share one AttachContext, so a failed attach leaves there the stage it reached and what
 * it still holds. The job is verified twice, before the hub is contacted and again once the
 * runtime exists. A separate routine ends debugging on a channel whose attach stopped half way and
 * notes this in the cleanup report only after the confirming event.
 */
#include "zoredidaruv/src/debugger/dap/native/attach.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/bounded.hpp"
#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"
#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/proofs.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup.hpp"
#include "zoredidaruv/src/debugger/hub.hpp"


#include <algorithm>

namespace zoredidaruv::debugger::dap::native::attach {

namespace json = boost::json;
using base::async::Awaitable;
namespace channel = server::channel;

namespace {

// Used for both the hub connection and the handover: frames of up to 1,048,576 bytes.
constexpr std::uint64_t kAttachHubFrameLimit = 1024 * 1024;
// The frame kind release_partial_attach sends, with an empty body.
constexpr std::uint32_t kReleaseRequest = 502;

// Only 1 means SRVPGM; every other number, 0 included, reads as PGM.
std::string_view kind_text(std::uint8_t kind) { return kind == 1 ? "SRVPGM" : "PGM"; }

// Folds only a to z, by subtracting 32 ('a' 97 becomes 'A' 65), and compares other bytes as they
// are, so the result does not depend on the locale.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
               return upper(x) == upper(y);
           });
}

// Exactly seven upper-case letters or digits: "CPF9801" passes, "cpf9801" and "CPF980" do not.
bool is_message_identifier(std::string_view id) {
    return id.size() == 7 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// metadataConnect and programLookup.
Awaitable<Result<void>> find_program(AttachContext& context, CancellationReceiver& cancel, base::async::Clock& clock) {
    // Each stage is set before its work begins, so after an error the context still names the step
    // that failed.
    context.stage = StartupStage::MetadataConnect;
    if (is_cancelled(cancel)) co_return std::unexpected(cancellation_error());
    if (!context.settings.metadata_provider) co_return std::unexpected(metadata::metadata_provider_unavailable());
    // Noted before the connection is tried, so the report shows the preparation even when the
    // connect fails or times out.
    context.cleanup_report->record_preparation_start();
    auto connect = metadata::connect_metadata_session(context.settings.connection, context.settings.command_port);
    auto session = co_await within_budget(clock, kMetadataConnectDeadline, std::move(connect),
                                          protocol_error("attach metadata connection timed out"));
    if (!session) co_return std::unexpected(std::move(session).error());
    // The old descriptor is destroyed before the new one is built, so two never exist side by
    // side.
    context.descriptor.reset();
    context.descriptor.emplace(
        new_target_descriptor(std::move(*session), context.library, context.program, context.program_kind));
    auto& descriptor = *context.descriptor;
    // The lookup and the identity check below use the descriptor's names, not the ones in the
    // context, so this has to come first.
    if (auto named = normalize_target_names(descriptor, context.settings.metadata_provider); !named)
        co_return std::unexpected(named.error());

    context.stage = StartupStage::ProgramLookup;
    if (!descriptor.session) co_return std::unexpected(protocol_error("metadata session is closed"));
    const auto type = std::string(kind_text(descriptor.program_kind));
    auto lookup = metadata::acquire_metadata_provider(*descriptor.session, descriptor.library, descriptor.program, type);
    auto found = co_await within_budget(clock, kProgramLookupDeadline, std::move(lookup),
                                        arguments::exchange_deadline_error());
    if (!found) co_return std::unexpected(std::move(found).error());
    // The object found must carry the very library, name and type that were asked for. A
    // difference in letter case is a mismatch here, unlike in check_attach_refusal.
    if (found->library != descriptor.library || found->name != descriptor.program || found->object_type != type)
        co_return std::unexpected(protocol_error("attach program metadata identity mismatch"));
    co_return Result<void>{};
}

// targetLookup, hubAuthentication and serverAcquisition.
Awaitable<Result<void>> reach_debug_server(AttachContext& context, CancellationReceiver& cancel,
                                           StartupEnvironment& environment) {
    auto& clock = environment.clock;
    context.stage = StartupStage::TargetLookup;
    // First proof of the job, made before any contact with the hub, so a job that fails it costs
    // no debug server.
    auto proving = preparation::verify_existing_job(*context.descriptor, context.job, clock);
    if (auto proven = co_await std::move(proving); !proven) co_return std::unexpected(proven.error());
    if (is_cancelled(cancel)) co_return std::unexpected(cancellation_error());
    const auto& connection = context.settings.connection;
    auto endpoint = hub::new_hub_endpoint(connection.host ? std::string_view(*connection.host) : "",
                                          context.settings.hub_port);
    if (!endpoint) co_return std::unexpected(std::move(endpoint).error());

    context.stage = StartupStage::HubAuthentication;
    // These credentials are moved into the connect call, which is why the handover below obtains a
    // set of its own.
    auto credentials = debugger_credentials(connection);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    const hub::ExchangeLimits limits{kAttachHubFrameLimit, seconds(15)};
    auto connecting = hub::connect_hub({std::move(*credentials), limits, std::move(*endpoint), cancel}, clock);
    auto hub_connection = co_await std::move(connecting);
    if (!hub_connection) co_return std::unexpected(std::move(hub_connection.error().error));
    // Noted as soon as the hub has accepted the connection and before the handover, so a handover
    // that fails still leaves a trace in the report.
    context.cleanup_report->record_debug_server_start();

    context.stage = StartupStage::ServerAcquisition;
    auto handover_credentials = debugger_credentials(connection);
    if (!handover_credentials) co_return std::unexpected(std::move(handover_credentials).error());
    auto handing = hub::hand_over({std::move(*hub_connection), std::move(*handover_credentials), limits, cancel}, clock);
    auto server = co_await std::move(handing);
    if (!server) co_return std::unexpected(std::move(server).error());
    auto opened =
        channel::open_persistent_channel(environment.executor, std::move(*server), context.channel_state, clock);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    // From here the context owns the open channel, and attach_startup later moves it into the
    // runtime.
    context.channel.reset();
    context.channel.emplace(std::move(*opened));
    co_return Result<void>{};
}

// bootstrapWrite and startedReceipt.
Awaitable<Result<protocol::NativeEvent>> request_attach(AttachContext& context, CancellationReceiver& cancel,
                                                        base::async::Clock& clock) {
    context.stage = StartupStage::BootstrapWrite;
    auto body = startup::attach_start_body({context.library, context.program, context.program_kind, context.job});
    if (!body) co_return std::unexpected(std::move(body).error());
    channel::NativeCommand command{channel::CommandKind::Start, startup::kStartRequest,
                                   std::move(*body)};
    // This await covers sending the command; the engine's receipt is a separate event, read from
    // the controller below.
    auto sending = channel::round_trip(*context.channel, std::move(command), cancel);
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());

    context.stage = StartupStage::StartedReceipt;
    auto watching = channel::watch_controller(*context.channel);
    // A timeout ends the attach with an error. The start request is not sent a second time, since
    // the engine may already have acted on the first.
    auto receipt = co_await within_budget(clock, kStartedReceiptDeadline, std::move(watching),
                                          protocol_error("attach Started receipt timed out; no replay"));
    if (!receipt) co_return std::unexpected(std::move(receipt).error());
    context.stage = StartupStage::StartedValidation;
    // The kind is read before the receipt is moved out, and it stays in the context for a caller
    // that never gets the receipt itself.
    context.receipt_kind = protocol::kind_of(*receipt);
    co_return std::move(*receipt);
}

}  // namespace

// `channel_state` must not be null, as it is dereferenced at once. Both refusals come before
// anything is moved or opened, so a refused plan leaves nothing to clean up.
Result<AttachContext> new_attach_context(const DebuggerConnectionSettings& settings, arguments::AttachArguments plan,
                                         server::channel::SharedChannelState channel_state,
                                         cleanup::native::NativeCleanupReport cleanup_report,
                                         std::uint64_t message_limit) {
    if (!settings.native_execution) return std::unexpected(unsupported_error("attach requires retained cleanup"));
    if (auto external = channel::require_external_target_policy(*channel_state); !external)
        return std::unexpected(external.error());
    AttachContext context;
    context.library = std::move(plan.library);
    context.program = std::move(plan.name);
    context.job = std::move(plan.job);
    context.module = std::move(plan.module);
    context.request_seq = plan.request_seq;
    // The number kept here is the one kind_text reads, where 1 is SRVPGM, and the one a refusal
    // must repeat exactly.
    context.program_kind = static_cast<std::uint8_t>(plan.kind);
    context.view_preference = plan.view;
    context.settings = settings;
    context.channel_state = std::move(channel_state);
    context.cleanup_report = std::move(cleanup_report);
    context.message_limit = message_limit;
    return context;
}

// Success here means only that the receipt is no refusal: an event of another type also passes and
// is left to the engine built from it. A started event that carries a message is the refusal, and
// it always ends in an error.
Result<void> check_attach_refusal(AttachContext& context, const protocol::NativeEvent& receipt) {
    const auto* started = std::get_if<protocol::StartedEvent>(&receipt);
    if (!started || !started->message) return {};
    // A field the engine left empty counts as a match. With "MYLIB" expected, "" and "mylib" pass
    // and "OTHER" does not.
    const auto matches = [](std::string_view received, std::string_view expected) {
        return received.empty() || same_ignoring_ascii_case(received, expected);
    };
    // The kind gets no such leeway: it must be equal even when all the names are empty.
    const bool correlated = started->program_kind == context.program_kind &&
                            matches(started->library, context.library) && matches(started->program, context.program) &&
                            matches(started->job, context.job);
    const auto& id = started->message->message_id;
    if (!correlated || !is_message_identifier(id)) return std::unexpected(protocol_error("uncorrelated attach refusal"));
    // Set only for a refusal that belongs to this attach and has a well-formed identifier. This
    // lets the holder of the context tell it from a protocol error.
    context.refusal_mark = true;
    return std::unexpected(zezuz::error::from_message(id));
}

// `context` is held by reference through every await and must outlive the coroutine. It has to
// come from new_attach_context, since the steps use its report and channel state without checking
// them.
Awaitable<Result<std::unique_ptr<runtime::NativeRuntimeState>>> attach_startup(AttachContext& context,
                                                                       CancellationReceiver cancel,
                                                                       StartupEnvironment environment) {
    auto& clock = environment.clock;
    auto finding = find_program(context, cancel, clock);
    if (auto found = co_await std::move(finding); !found) co_return std::unexpected(found.error());
    auto reaching = reach_debug_server(context, cancel, environment);
    if (auto reached = co_await std::move(reaching); !reached) co_return std::unexpected(reached.error());
    auto requesting = request_attach(context, cancel, clock);
    auto receipt = co_await std::move(requesting);
    if (!receipt) co_return std::unexpected(std::move(receipt).error());

    // Taken before the refusal check, so a refused attach has its diagnostics too, and before the
    // receipt is moved into the engine.
    context.event_diagnostics =
        diagnostics::event_diagnostics(*receipt, nullptr, context.library, context.program, context.module);
    if (auto refused = check_attach_refusal(context, *receipt); !refused) co_return std::unexpected(refused.error());
    auto target = startup::normalized_target(context.library, context.program, context.program_kind);
    if (!target) co_return std::unexpected(std::move(target).error());
    auto engine = environment.services.new_native_engine({context.channel_state, context.cleanup_report,
                                                          std::move(*receipt), std::move(*target),
                                                          context.message_limit, context.job});
    if (!engine) co_return std::unexpected(std::move(engine).error());
    // Moving from an optional leaves it engaged, so the reset is what makes the context show that
    // it no longer holds a channel.
    auto native_channel = std::move(*context.channel);
    context.channel.reset();
    auto built = environment.services.build_runtime_state(std::move(native_channel), std::move(*engine));
    if (!built) co_return std::unexpected(std::move(built).error());
    // The runtime is kept in the context, not in a local, so an error in the steps below leaves it
    // there with its channel instead of destroying it.
    context.runtime = std::move(*built);
    auto& runtime = *context.runtime;
    // The attach request is not answered here; its number is stored so that the runtime can answer
    // it later.
    runtime.owed_startup_answer = context.request_seq;
    runtime.requested_module = context.module;
    if (auto bound = sources::bind_view_preference(runtime.sources, context.view_preference); !bound)
        co_return std::unexpected(bound.error());
    // The 15 seconds start before the job is verified again, so the time that takes counts against
    // them.
    runtime.startup_receipt_deadline = deadline_after(clock.now(), seconds(15));

    context.stage = StartupStage::TargetRecheck;
    // The job may have ended while the hub, the handover and the receipt were awaited, so it is
    // proved again before the runtime is handed out.
    auto proving = preparation::verify_existing_job(*context.descriptor, context.job, clock);
    if (auto proven = co_await std::move(proving); !proven) co_return std::unexpected(proven.error());
    co_return std::move(context.runtime);
}

// Works in three waits: the request is queued, its completion is awaited, then the next controller
// event is read. A completed write alone does not count as a release.
Awaitable<Result<void>> release_partial_attach(channel::NativeChannel& native_channel,
                                               const cleanup::native::NativeCleanupReport& report) {
    auto completion = channel::send_cleanup_request(native_channel, channel::CommandKind::EndDebug, kReleaseRequest,
                                                    base::SecureBuffer());
    if (!completion) co_return std::unexpected(std::move(completion).error());
    auto completing = channel::await_completion(std::move(*completion));
    if (auto written = co_await std::move(completing); !written) co_return std::unexpected(written.error());
    auto watching = channel::watch_controller(native_channel);
    auto answer = co_await std::move(watching);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    // Only an ended event with number 1 confirms the release. Any other event or number is an
    // error and leaves the report without the acknowledgement.
    const auto* ended = std::get_if<protocol::EndedEvent>(&*answer);
    if (!ended || ended->number != 1) co_return std::unexpected(protocol_error("partial attach release not established"));
    report->record_end_debug_acknowledged();
    co_return Result<void>{};
}

// Describes a cleanup whose outcome is not known, naming the program and the jobs concerned.
json::object unknown_cleanup_detail(const TargetDescriptor& descriptor, const std::optional<std::string>& target_job) {
    json::object program;
    program["library"] = descriptor.library;
    program["name"] = descriptor.program;
    program["kind"] = kind_text(descriptor.program_kind);
    json::object detail;
    detail["state"] = "nativeCleanupUnknown";
    detail["program"] = std::move(program);
    detail["preparationJob"] = descriptor.preparation_job;
    // The key is always present, with null for an unknown job, so a reader need not tell a missing
    // member from an empty one.
    if (target_job) detail["targetJob"] = *target_job;
    else detail["targetJob"] = nullptr;
    return detail;
}

}  // namespace zoredidaruv::debugger::dap::native::attach
