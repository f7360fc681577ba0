/*
 * Builds an unverified preview of a CLP program's parameters from the CL source that the program
 * object names as its origin. The steps run in order, each feeding the next: check the
 * classification, read the program's recorded identity, get the format of the source file, read
 * the member, parse its header and classify the result. The interface starts out as unavailable,
 * so a step that finds nothing can return the launch as it stands. Timeouts, changed identities
 * and failed reads end the preview with an error instead.
 */
#include "zoredidaruv/src/debugger/dap/interface/opm.hpp"

#include "zoredidaruv/src/debugger/dap/interface/cl_header.hpp"
#include "zoredidaruv/src/debugger/dap/interface/discovery.hpp"
#include "zoredidaruv/src/debugger/dap/interface/metadata_records.hpp"

#include "base/async/deadline.hpp"
#include "base/json/writer.hpp"

#include <boost/json/array.hpp>

#include <limits>

namespace zoredidaruv::debugger::dap::interface::opm {

namespace json = boost::json;
using base::async::Awaitable;

namespace {

// Put in the issue codes at each exit that does not go through classify_entry_parameters.
constexpr std::string_view kUnverified = "opm_clp_preview_unverified";

json::array codes(std::initializer_list<std::string_view> list) {
    json::array out;
    for (auto c : list) out.emplace_back(json::string(c));
    return out;
}

}  // namespace

// The launch is owned by the coroutine, but the names, descriptor, settings and clock are views or
// references used across suspensions. The caller must keep them alive until the result arrives.
Awaitable<Result<LaunchInterface>> preview_opm_cl_interface(LaunchInterface launch, std::string_view library,
                                                            std::string_view program,
                                                            native::TargetDescriptor& descriptor,
                                                            const DebuggerConnectionSettings& settings,
                                                            base::async::Clock& clock) {
    if (!settings.trusted_classification || launch.ile || launch.attribute != "CLP")
        co_return std::unexpected(invalid_input_error("OPM CLP preview requires trusted native classification"));
    // classify_entry_parameters reads this flag: without it, a CLP would end as unsupported with
    // "opm_debug_launch_unsupported".
    launch.preview_unverified = true;
    auto& object = launch.interface;
    object["state"] = "unavailable";
    object["issueCodes"] = codes({"typed_parameter_definitions_unavailable", kUnverified});
    object["previewUnverified"] = true;
    // An entry known to take no parameters is settled here, before any session or source is
    // needed.
    if (entry_has_no_parameters(object)) {
        object["state"] = "knownZero";
        object["issueCodes"] = codes({kUnverified});
        co_return launch;
    }
    auto session = metadata::live_session(descriptor.session);
    if (!session) co_return std::unexpected(std::move(session).error());
    auto identity = co_await base::async::timeout(
        clock, discovery::kStepDeadline,
        metadata::acquire_metadata_provider(**session, std::string(library), std::string(program), "PGM"));
    // Two layers are tested in order: an empty outer result is the deadline, and the inner one
    // carries the provider's own error.
    if (!identity) co_return std::unexpected(protocol_error("CLP recorded-source identity deadline exceeded"));
    if (!*identity) co_return std::unexpected(std::move(*identity).error());
    const auto& recorded = **identity;
    // The object may have been replaced since it was classified. Source recorded by a different
    // object must not describe this launch.
    if (recorded.library != library || recorded.name != program || recorded.object_type != "PGM" ||
        recorded.attribute != "CLP")
        co_return std::unexpected(protocol_error("CLP recorded-source identity changed"));
    // A program without a complete recorded source is no error; it keeps the unavailable state set
    // above.
    if (recorded.source_library.empty() || recorded.source_file.empty() || recorded.source_member.empty())
        co_return launch;
    auto source_library = validate_object_name(recorded.source_library);
    if (!source_library) co_return std::unexpected(std::move(source_library).error());
    auto source_file = validate_object_name(recorded.source_file);
    if (!source_file) co_return std::unexpected(std::move(source_file).error());
    auto member = validate_object_name(recorded.source_member);
    if (!member) co_return std::unexpected(std::move(member).error());
    auto format = co_await base::async::timeout(clock, discovery::kStepDeadline,
                                                metadata::acquire_discovery_provider(**session, *source_library,
                                                                                     *source_file));
    if (!format) co_return std::unexpected(protocol_error("CLP source format deadline exceeded"));
    if (!*format) co_return std::unexpected(std::move(*format).error());
    const std::string path = discovery::source_path(*source_library, *source_file, *member);
    source_read::SourceReadRequest request{.library = *source_library,
                                           .file = *source_file,
                                           .member = *member,
                                           .path = path,
                                           .record_length = (*format)->record_length,
                                           .ccsid = (*format)->ccsid,
                                           .limit = discovery::kMaxSourceBytes};
    auto bytes = co_await source_read::read_source(std::move(request), descriptor.source, settings,
                                                   "CLP advisory source transport close unverified");
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Checked before parsing, since the view merely relabels the raw bytes as text.
    if (!base::json::is_valid_utf8(text)) co_return std::unexpected(protocol_error("CLP advisory source is not UTF-8"));
    auto header = cl_header::parse_cl_header(text, discovery::native_count(object.if_contains("minimumParameters")),
                                             discovery::native_count(object.if_contains("maximumParameters")));
    // Path and revision are stored before the header is tested, so a source whose header cannot be
    // used is still identified in the result.
    object["sourcePath"] = path;
    renew_snapshot_revision(object, bytes->span());
    if (!header) {
        object["issueCodes"] = codes({"source_interface_unavailable", kUnverified});
        co_return launch;
    }
    // Sets state and parameters and replaces the issue codes; `previewUnverified` is left as set
    // above. A count that contradicts the native one ends the preview with an error.
    if (auto classified = discovery::classify_entry_parameters(launch, std::move(*header), "source"); !classified)
        co_return std::unexpected(std::move(classified).error());
    co_return launch;
}

}  // namespace zoredidaruv::debugger::dap::interface::opm
