/*
 * Carries a launch from its arguments to a running native session. prepare_launch_state fills in
 * defaults and refuses bad input before any host exchange; launch_startup then prepares the
 * target, opens the channel, sends the start request and builds the runtime, in that order. The
 * steps share one LaunchStartupState, where each leaves what the next needs, such as the
 * descriptor and the channel. The first error ends the sequence, and what the state holds by then
 * stays there for its owner. Stop checks stand between the longer waits.
 */
#include "zoredidaruv/src/debugger/dap/native/launch_startup.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/bounded.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/discovered.hpp"
#include "zoredidaruv/src/debugger/dap/interface/discovery.hpp"
#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"
#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/exchanges.hpp"
#include "zoredidaruv/src/debugger/hub.hpp"
#include "zoredidaruv/src/debugger/metadata/debugger_metadata.hpp"

#include "rudiv/src/qsys/library_list.hpp"

#include "base/async/deadline.hpp"

#include <algorithm>

namespace zoredidaruv::debugger::dap::native::startup {

using base::async::Awaitable;
using base::async::TimePoint;
namespace channel = server::channel;

namespace {

// 1,048,576 bytes, applied to both the hub connection and the handover.
constexpr std::uint64_t kHubFrameLimit = 1024 * 1024;

// The earlier of the start-up deadline and now + 15 s (none when neither is
// representable).
std::optional<TimePoint> receipt_deadline(const LaunchStartupState& state, base::async::Clock& clock) {
    // With 4 s of the start-up left the result is 4 s from now; with 60 s left it is 15 s from
    // now. If the sum cannot be represented, the start-up deadline stands alone.
    auto deadline = deadline_after(clock.now(), seconds(15));
    if (state.startup_deadline && (!deadline || *state.startup_deadline < *deadline)) deadline = state.startup_deadline;
    return deadline;
}

// Character arguments, CL programs and typed encodings need the started
// job's own CCSID.
bool needs_target_encoding(const interface::LaunchInterface& discovered, const arguments::LaunchParameters& params) {
    // The attribute counts only together with the program model: an ILE program marked "CLP"
    // matches neither test and needs the encoding only if it has parameter definitions.
    if (!discovered.ile && discovered.attribute == "CLP") return true;
    if (discovered.ile && discovered.attribute == "CLE") return true;
    return !params.definitions.empty();
}

// Reads the started job's CCSID and checks the character arguments against it.
Awaitable<Result<void>> check_target_encoding(LaunchStartupState& state, const runtime::NativeRuntimeState& runtime,
                                              base::async::Clock& clock) {
    // A reference into the runtime, used again after the wait below, so the runtime must outlive
    // this coroutine.
    const auto& job = runtime.target_job;
    // The parsed parts are not used; the call serves to refuse a malformed job identity before the
    // host is asked.
    if (auto identity = parse_owned_job_identity(job); !identity) co_return std::unexpected(identity.error());
    auto receiver = co_await preparation::read_target_job(*state.descriptor, job, clock);
    if (!receiver) co_return std::unexpected(std::move(receiver).error());
    if (!state.descriptor->session) co_return std::unexpected(protocol_error("entry encoding metadata session is unavailable"));
    const auto server_ccsid = state.descriptor->session->channel.job_ccsid();
    // The bound protects the narrowing below: 65573 would otherwise become 37 and pass for a real
    // CCSID.
    if (server_ccsid >= 65536) co_return std::unexpected(protocol_error("invalid metadata CCSID"));
    // Two CCSIDs meet here: the metadata server's goes in to read the receiver, and the started
    // job's comes out. The arguments are checked against the second.
    auto job_ccsid = read_target_job_receiver(*receiver, job, static_cast<std::uint16_t>(server_ccsid));
    if (!job_ccsid) co_return std::unexpected(std::move(job_ccsid).error());
    co_return arguments::check_argument_ccsid(state.launch.parameters, *job_ccsid);
}

// Steps 2 to 9: the metadata session, the program and its interface, the
// arguments and (with parameters) the typed CALL check.
Awaitable<Result<interface::LaunchInterface>> prepare_target(LaunchStartupState& state, base::async::Clock& clock) {
    const auto& settings = state.settings;
    auto connect = metadata::connect_metadata_session(settings.connection, settings.command_port);
    auto session = co_await within_budget(clock, kMetadataConnectDeadline, std::move(connect),
                                   protocol_error("native preparation connection deadline exceeded"));
    if (!session) co_return std::unexpected(std::move(session).error());
    // Destroys an earlier descriptor before the new one is made; emplace alone would build its
    // argument while the old one still existed.
    state.descriptor.reset();
    state.descriptor.emplace(new_target_descriptor(std::move(*session), state.launch.library, state.launch.name, 0));
    auto& descriptor = *state.descriptor;
    // From here on the names come from the descriptor, not from the launch arguments as the client
    // gave them.
    if (auto named = normalize_target_names(descriptor, settings.metadata_provider); !named)
        co_return std::unexpected(named.error());
    // The connection may have taken its whole budget, so a stop that arrived meanwhile is noticed
    // before more host work begins.
    if (auto stopped = check_startup_stopped(*state.stop); !stopped) co_return std::unexpected(stopped.error());

    if (!descriptor.session) co_return std::unexpected(protocol_error("metadata session is closed"));
    const auto server_ccsid = descriptor.session->channel.job_ccsid();
    if (server_ccsid >= 65536) co_return std::unexpected(protocol_error("invalid metadata job CCSID"));
    // This budget covers the one metadata read. The discovery further down gets the clock but no
    // budget from this function.
    auto inspect = metadata::debugger_metadata::inspect_program_metadata(
        *descriptor.session, descriptor.library, descriptor.program, kProgramInformationBytes,
        metadata::debugger_metadata::ProgramMetadataFormat::ProgramInformation);
    auto pgmi = co_await within_budget(clock, kProgramInformationDeadline, std::move(inspect),
                                protocol_error("debug interface metadata deadline exceeded"));
    if (!pgmi) co_return std::unexpected(std::move(pgmi).error());

    auto launch_interface = interface::build_launch_interface(*pgmi, static_cast<std::uint16_t>(server_ccsid),
                                                              descriptor.library, descriptor.program);
    if (!launch_interface) co_return std::unexpected(std::move(launch_interface).error());
    auto discover = interface::discovery::discover_program(std::move(*launch_interface), *pgmi, descriptor.library,
                                                           descriptor.program, descriptor, settings, clock);
    auto discovered = co_await std::move(discover);
    if (!discovered) co_return std::unexpected(std::move(discovered).error());
    // The right side is evaluated first, so the probe sees the interface as it was before this
    // entry is written. The steps below then read the interface with the entry in it.
    discovered->interface["valueOnlyArguments"] =
        arguments::discovered::probe_discovered_arguments(discovered->interface);

    // Only an OPM CL program whose classification the settings trust (the
    // preview marks it) may be launched; every other OPM program is refused.
    if (!discovered->ile && !interface::is_clp_attribute(*discovered))
        co_return std::unexpected(invalid_input_error("OPM source-debug launch is not yet verified"));

    // A reference into the state, not a copy: start_program and the later CCSID check read the
    // same parameters after the supplied values were applied.
    auto& parameters = state.launch.parameters;
    if (auto applied = arguments::discovered::apply_supplied_values(parameters, discovered->interface); !applied)
        co_return std::unexpected(applied.error());
    // prepare_launch_state made this check before the discovered interface and the supplied values
    // were known, so it is repeated on the arguments as they now stand.
    if (auto bounded = arguments::bounded_declared_arguments(state.launch); !bounded)
        co_return std::unexpected(bounded.error());
    // With definitions, the parameters must fit the interface and the typed call must pass the
    // host's check. Without them there is nothing to compare, so the interface itself has to be
    // consistent.
    if (!parameters.definitions.empty()) {
        if (auto valid = arguments::validate_discovered_parameters(parameters, discovered->interface); !valid)
            co_return std::unexpected(valid.error());
        // Stays in a local because the check receives a view of it and runs across a wait.
        auto rendered = arguments::render_declared_arguments(parameters);
        auto checked = co_await preparation::check_typed_call(descriptor, descriptor.library, descriptor.program,
                                                              rendered.view(), clock);
        if (!checked) co_return std::unexpected(std::move(checked).error());
    } else if (!interface::is_consistent_discovery(discovered->interface)) {
        co_return std::unexpected(unsupported_entry_options_error());
    }
    co_return std::move(*discovered);
}

// Steps 10 to 14: hub, handover and the persistent native channel.
Awaitable<Result<void>> open_channel(LaunchStartupState& state, CancellationReceiver cancel,
                                     StartupEnvironment& environment) {
    const auto& settings = state.settings;
    const std::string_view host = settings.connection.host ? std::string_view(*settings.connection.host) : "";
    auto endpoint = hub::new_hub_endpoint(host, settings.hub_port);
    if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
    auto credentials = debugger_credentials(settings.connection);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    // One set of limits for both hub exchanges, each given the frame limit and 15 s.
    const hub::ExchangeLimits limits{kHubFrameLimit, seconds(15)};
    auto connect = hub::connect_hub({std::move(*credentials), limits, std::move(*endpoint), cancel}, environment.clock);
    auto connected = co_await std::move(connect);
    if (!connected) co_return std::unexpected(std::move(connected.error().error));

    // Last chance to stop before a debug server start is put on record.
    if (auto stopped = check_startup_stopped(*state.stop); !stopped) co_return std::unexpected(stopped.error());
    // Recorded before the handover is tried, so a handover that fails partway still leaves the
    // start in the cleanup record.
    state.cleanup_report->record_debug_server_start();
    // The first credentials were moved into the connect request, so the handover needs its own.
    auto handover_credentials = debugger_credentials(settings.connection);
    if (!handover_credentials) co_return std::unexpected(std::move(handover_credentials).error());
    auto hand_over = hub::hand_over({std::move(*connected), std::move(*handover_credentials), limits, cancel},
                                    environment.clock);
    auto server = co_await std::move(hand_over);
    if (!server) co_return std::unexpected(std::move(server).error());

    // The channel gets the same shared state that launch_startup later gives to the engine.
    auto opened = channel::open_persistent_channel(environment.executor, std::move(*server), state.channel_state,
                                                   environment.clock);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    state.channel.reset();
    state.channel.emplace(std::move(*opened));
    co_return Result<void>{};
}

// Steps 15 to 17: the one start request and its Started receipt.
Awaitable<Result<protocol::NativeEvent>> start_program(LaunchStartupState& state, CancellationReceiver cancel,
                                                       base::async::Clock& clock) {
    if (auto stopped = check_startup_stopped(*state.stop); !stopped) co_return std::unexpected(stopped.error());
    // Built before the deadline is set and before anything is sent, so arguments that cannot be
    // prepared end the launch with no start request made.
    auto body = prepare_discovered_arguments(state.launch);
    if (!body) co_return std::unexpected(std::move(body).error());
    // Set before the send, so sending uses up part of the window: if it takes 5 s of the 15, 10 s
    // remain for the receipt. The deadline bounds the wait for the receipt, not the send itself.
    state.started_receipt_deadline = receipt_deadline(state, clock);
    channel::NativeCommand command{channel::CommandKind::Start, kStartRequest,
                                   std::move(*body)};
    auto sending = channel::round_trip(*state.channel, std::move(command), std::move(cancel));
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());
    // Exactly one item is the receipt, whatever it is; the start request is
    // never sent again.
    auto watching = channel::watch_controller(*state.channel);
    co_return co_await until_deadline(clock, state.started_receipt_deadline, std::move(watching),
                             connection_error("native Started receipt deadline exceeded; bootstrap will not be replayed"));
}

}  // namespace

Result<LaunchStartupState> prepare_launch_state(const DebuggerConnectionSettings& settings,
                                                arguments::LaunchArguments launch,
                                                server::channel::SharedChannelState channel_state,
                                                cleanup::native::NativeCleanupReport cleanup_report,
                                                std::uint64_t max_message_bytes) {
    if (!settings.native_execution) return std::unexpected(unsupported_entry_options_error());
    // A reference into `launch`, so the defaults below land in the arguments that are moved into
    // the state.
    auto& environment = launch.environment;
    // Each value falls back by itself: a launch that gives just a library list still takes the
    // current library from the settings.
    if (!environment.current_library) environment.current_library = settings.current_library;
    if (!environment.library_list) environment.library_list = settings.library_list;
    // The command text is dropped; building it here shows early whether the libraries can be
    // expressed at all.
    if (auto command = rudiv::qsys::library_list_command({environment.current_library, environment.library_list});
        !command)
        return std::unexpected(std::move(command).error());
    if (auto bounded = arguments::bounded_declared_arguments(launch); !bounded) return std::unexpected(bounded.error());
    // Nothing is moved until the checks above have passed; `environment` refers into `launch` and
    // must not be used after the move.
    LaunchStartupState state;
    state.launch = std::move(launch);
    state.settings = settings;
    state.channel_state = std::move(channel_state);
    state.cleanup_report = std::move(cleanup_report);
    state.message_limit = max_message_bytes;
    return state;
}

Awaitable<Result<std::unique_ptr<runtime::NativeRuntimeState>>> launch_startup(LaunchStartupState& state,
                                                                       CancellationReceiver cancel,
                                                                       StartupEnvironment environment) {
    auto& clock = environment.clock;
    // This check and the provider check come before the record, so a launch refused by either is
    // not recorded as having begun its preparation.
    if (auto stopped = check_startup_stopped(*state.stop); !stopped) co_return std::unexpected(stopped.error());
    if (!state.settings.metadata_provider) co_return std::unexpected(metadata::metadata_provider_unavailable());
    state.cleanup_report->record_preparation_start();

    auto preparing = prepare_target(state, clock);
    auto discovered = co_await std::move(preparing);
    if (!discovered) co_return std::unexpected(std::move(discovered).error());
    // Catches a stop that arrived during preparation, before the hub is contacted.
    if (auto stopped = check_startup_stopped(*state.stop); !stopped) co_return std::unexpected(stopped.error());

    auto opening = open_channel(state, cancel, environment);
    if (auto opened = co_await std::move(opening); !opened) co_return std::unexpected(std::move(opened).error());

    auto starting = start_program(state, cancel, clock);
    auto receipt = co_await std::move(starting);
    if (!receipt) co_return std::unexpected(std::move(receipt).error());

    auto target = normalized_target(state.launch.library, state.launch.name, 0);
    if (!target) co_return std::unexpected(std::move(target).error());
    // The receipt is passed on unexamined; start_program returns whatever item came first, so it
    // need not be a Started event.
    auto engine = environment.services.new_native_engine(
        {state.channel_state, state.cleanup_report, std::move(*receipt), std::move(*target), state.message_limit,
         std::nullopt});
    if (!engine) co_return std::unexpected(std::move(engine).error());
    // The runtime takes over the channel. The reset matters because an optional whose value was
    // moved out still counts as filled, and the state would seem to own a channel.
    auto native_channel = std::move(*state.channel);
    state.channel.reset();
    auto built = environment.services.build_runtime_state(std::move(native_channel), std::move(*engine));
    if (!built) co_return std::unexpected(std::move(built).error());
    // Kept in the state, not in a local, so that an error in the steps below leaves the runtime
    // with the state's owner instead of destroying it on return.
    state.runtime = std::move(*built);

    // Runs this late because the job's identity comes from the runtime, which exists only after
    // the start request. Arguments that do not fit the job's CCSID are therefore refused after the
    // program was started.
    if (needs_target_encoding(*discovered, state.launch.parameters)) {
        auto checking = check_target_encoding(state, *state.runtime, clock);
        if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked).error());
        if (auto stopped = check_startup_stopped(*state.stop); !stopped) co_return std::unexpected(stopped.error());
    }

    auto& runtime = *state.runtime;
    if (!discovered->ile && discovered->attribute == "CLP") {
        if (auto applied = sources::apply_opm_preview_profile(runtime.sources, state.launch.parameters.definitions,
                                                               interface::entry_has_no_parameters(discovered->interface));
            !applied)
            co_return std::unexpected(applied.error());
    }
    // Set once the checks have passed, so a start-up that failed earlier leaves a runtime in the
    // state without these values assigned here.
    runtime.owed_startup_answer = state.launch.request_seq;
    runtime.requested_module = state.launch.module;
    // A new window counted from now, not the earlier receipt deadline: reached 6 s after that one
    // was set, it ends 6 s later, unless the start-up deadline cuts it short.
    runtime.startup_receipt_deadline = receipt_deadline(state, clock);
    // Ownership passes to the caller and the state's pointer becomes null, which tells a finished
    // start-up from one that failed with its runtime built.
    co_return std::move(state.runtime);
}

}  // namespace zoredidaruv::debugger::dap::native::startup
