#include "zoredidaruv/src/debugger/dap/interface/description.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/discovered.hpp"
#include "zoredidaruv/src/debugger/dap/interface/discovery.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/custody.hpp"
#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"
#include "zoredidaruv/src/debugger/metadata/debugger_metadata.hpp"

#include "base/async/deadline.hpp"

namespace zoredidaruv::debugger::dap::interface {

namespace json = boost::json;
namespace dm = metadata::debugger_metadata;
using base::async::Awaitable;

namespace {

// Steps 5 to 9: the interface, or the error that becomes the outcome.
Awaitable<Result<json::object>> describe_on(native::TargetDescriptor& descriptor,
                                            const DebuggerConnectionSettings& settings, base::async::Clock& clock) {
    if (auto named = native::normalize_target_names(descriptor, settings.metadata_provider); !named)
        co_return std::unexpected(std::move(named).error());
    auto session = metadata::live_session(descriptor.session);
    if (!session) co_return std::unexpected(std::move(session).error());
    std::vector<std::uint8_t> receiver;
    auto launch = co_await read_launch_interface(**session, descriptor.library, descriptor.program, receiver, clock);
    if (!launch) co_return std::unexpected(std::move(launch).error());
    auto discovered = co_await discovery::discover_program(std::move(*launch), receiver, descriptor.library,
                                                           descriptor.program, descriptor, settings, clock);
    if (!discovered) co_return std::unexpected(std::move(discovered).error());
    auto interface = std::move(discovered->interface);
    interface["valueOnlyArguments"] = arguments::discovered::probe_discovered_arguments(interface);
    co_return interface;
}

}  // namespace

Awaitable<Result<LaunchInterface>> read_launch_interface(metadata::MetadataSession& session, std::string_view library,
                                                         std::string_view program, std::vector<std::uint8_t>& receiver,
                                                         base::async::Clock& clock) {
    const std::uint32_t job_ccsid = session.channel.job_ccsid();
    if (job_ccsid >= 65536) co_return std::unexpected(protocol_error("invalid metadata job CCSID"));
    auto read = co_await base::async::timeout(
        clock, kProgramInformationDeadline,
        dm::inspect_program_metadata(session, library, program, kProgramInformationBytes,
                                     dm::ProgramMetadataFormat::ProgramInformation));
    if (!read) co_return std::unexpected(protocol_error("debug interface metadata deadline exceeded"));
    if (!*read) co_return std::unexpected(std::move(*read).error());
    receiver = std::move(**read);
    co_return build_launch_interface(receiver, static_cast<std::uint16_t>(job_ccsid), library, program);
}

Awaitable<Result<json::object>> describe_debug_program(const DebuggerConnectionSettings& settings,
                                                       DebugProgramRequest request, base::async::Clock& clock) {
    auto library = validate_object_name(request.library);
    if (!library) co_return std::unexpected(std::move(library).error());
    auto name = validate_object_name(request.name);
    if (!name) co_return std::unexpected(std::move(name).error());
    if (auto factory = metadata::require_provider_factory(settings); !factory)
        co_return std::unexpected(std::move(factory).error());
    auto connected = co_await base::async::timeout(
        clock, kConnectDeadline, metadata::connect_metadata_session(settings.connection, settings.command_port));
    if (!connected) co_return std::unexpected(protocol_error("debug interface connection deadline exceeded"));
    if (!*connected) co_return std::unexpected(std::move(*connected).error());

    // From here every path settles the source work and ends the host job.
    auto descriptor = native::target_descriptor_default(std::move(**connected), *library, *name);
    auto outcome = co_await describe_on(descriptor, settings, clock);
    auto settlement = co_await source_read::settle_source_session(descriptor.source);
    auto closed = co_await base::async::timeout(clock, kCloseDeadline,
                                                native::preparation::close_metadata_session(descriptor, clock));
    if (!closed || !*closed) co_return std::unexpected(connection_error(kDescriptionCloseUnverified));
    if (!outcome) co_return outcome;
    if (!settlement) co_return std::unexpected(std::move(settlement).error());
    co_return outcome;
}

}  // namespace zoredidaruv::debugger::dap::interface
