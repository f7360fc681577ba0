/*
 * Works out a program's entry parameters from host metadata and, where that describes none, from
 * source text. discover_program picks the path: an OPM program ends early or goes to the CL
 * preview, while an ILE program is searched for PCML first and handed to discover_from_source when
 * no text describes its entry. The launch interface moves by value from stage to stage and gains
 * fields on the way, so an error drops it whole. The user space in QTEMP is state kept by the
 * metadata session: it has to be created, then filled by the list call, then read back, in that
 * order.
 */
#include "zoredidaruv/src/debugger/dap/interface/discovery.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/interface/cl_header.hpp"
#include "zoredidaruv/src/debugger/dap/interface/metadata_records.hpp"
#include "zoredidaruv/src/debugger/dap/interface/opm.hpp"
#include "zoredidaruv/src/debugger/dap/interface/pcml.hpp"
#include "zoredidaruv/src/debugger/dap/interface/source.hpp"
#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"
#include "zoredidaruv/src/debugger/metadata/debugger_metadata.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "ZEZUZ/src/remote_command/protocol.hpp"

#include "base/async/deadline.hpp"
#include "base/json/writer.hpp"

#include <boost/json/array.hpp>

namespace zoredidaruv::debugger::dap::interface::discovery {

namespace json = boost::json;
namespace protocol = zezuz::remote_command::protocol;
namespace dm = metadata::debugger_metadata;
using base::async::Awaitable;

namespace {

constexpr std::string_view kCreateWorkspace = "create debug metadata list workspace";
constexpr std::string_view kListModules = "read bound program module metadata";

// The object name comes first and the library second, the order host APIs expect in a 20-byte
// qualified name; the callers below declare that same length of 20.
std::vector<std::uint8_t> qualified(std::string_view object, std::string_view library) {
    const auto q = protocol::encode_qualified_name(object, library);
    return {q.begin(), q.end()};
}

// A text field in CCSID 37 with its blanks, padded with EBCDIC blanks.
std::vector<std::uint8_t> text_field(std::string_view text, std::size_t width) {
    // Text that does not convert becomes an empty vector, so the field goes out all blank instead
    // of failing the call.
    auto bytes = zezuz::ccsid::encode(text, 37).value_or(std::vector<std::uint8_t>());
    // The resize pads and also cuts: the 24-character workspace text gains 26 blanks to reach 50,
    // and a text longer than the width would lose its tail.
    bytes.resize(width, 0x40);
    return bytes;
}

// The entries are positional and follow the QUSCRTUS parameter list: name, attribute, initial
// size, fill byte, authority, text, replace option, error code. The replace option *YES lets the
// call succeed when a space of that name is already in the job's QTEMP.
std::vector<protocol::ProgramParameter> create_workspace_parameters() {
    return {
        {qualified("REZOZEVE", "QTEMP"), 20, protocol::kUsageInput},
        {protocol::encode_name_field("ZEZUZ", 10), 10, protocol::kUsageInput},
        {metadata::binary_input(16000000), 4, protocol::kUsageInput},
        {{0x00}, 1, protocol::kUsageInput},
        {protocol::encode_name_field("*CHANGE", 10), 10, protocol::kUsageInput},
        {text_field("ZEZUZ QUSLMBR WORK SPACE", 50), 50, protocol::kUsageInput},
        {protocol::encode_name_field("*YES", 10), 10, protocol::kUsageInput},
        {std::vector<std::uint8_t>(4, 0), 8, protocol::kUsageInputOutput},
    };
}

// The first entry must name the same user space that create_workspace_parameters creates, because
// the list API writes its result there and returns none of it in the reply. The program is passed
// ahead of its library.
std::vector<protocol::ProgramParameter> list_modules_parameters(std::string_view library, std::string_view program) {
    return {
        {qualified("REZOZEVE", "QTEMP"), 20, protocol::kUsageInput},
        {protocol::encode_name_field("PGML0100", 8), 8, protocol::kUsageInput},
        {qualified(program, library), 20, protocol::kUsageInput},
        {std::vector<std::uint8_t>(4, 0), 8, protocol::kUsageInputOutput},
    };
}

// One program call whose reply only has to say that it ran.
Awaitable<Result<void>> call_checked(metadata::MetadataSession& session, std::string_view program,
                                     std::vector<protocol::ProgramParameter> parameters, std::string_view label) {
    // Two layers can fail: the exchange with the host, reported here, and the called program
    // itself, which shows only in the content of the reply and is checked next.
    auto reply =
        co_await zezuz::remote_command::channel::call_program(session.channel, "QSYS", program, parameters, label);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    if (auto ok = protocol::check_call_reply(reply->span(), label); !ok)
        co_return std::unexpected(zezuz::error::from_message(std::move(ok).error()));
    co_return Result<void>{};
}

// The bound-module list of the program, from the start of the user space.
Awaitable<Result<std::vector<std::uint8_t>>> read_bound_module_list(metadata::MetadataSession& session,
                                                                    std::string_view library,
                                                                    std::string_view program) {
    // The flag lives in the session, so later discoveries over the same session reuse the space.
    // It is set only after the create call succeeded, which means a failed attempt is repeated
    // next time.
    if (!session.workspace_created) {
        if (auto created = co_await call_checked(session, "QUSCRTUS", create_workspace_parameters(), kCreateWorkspace);
            !created)
            co_return std::unexpected(std::move(created).error());
        session.workspace_created = true;
    }
    if (auto listed = co_await call_checked(session, "QBNLPGMI", list_modules_parameters(library, program), kListModules);
        !listed)
        co_return std::unexpected(std::move(listed).error());
    // The size of the list is not known beforehand, so the first 192 bytes are read for the word
    // that gives it and a second read fetches that many bytes from the start again. The header is
    // therefore part of the returned bytes too.
    auto header = co_await metadata::retrieve_member_list_space(session, 192);
    if (!header) co_return std::unexpected(std::move(header).error());
    auto used = metadata::read_receiver_word(*header, "QBNLPGMI");
    if (!used) co_return std::unexpected(protocol_error(used.error()));
    // The limit is tested before the second read, so an oversized list is never transferred:
    // 1,048,576 bytes still pass, one more is refused.
    if (*used > kMaxBoundModuleBytes) co_return std::unexpected(data_error("bound module metadata exceeds discovery budget"));
    co_return co_await metadata::retrieve_member_list_space(session, *used);
}

// Runs one host step under the step deadline; `expired` names its elapse.
template <class T>
Awaitable<Result<T>> step(base::async::Clock& clock, Awaitable<Result<T>> op, std::string_view expired) {
    // Two results are nested here. The outer one fails only through the timeout and becomes the
    // `expired` error; the inner one is the operation's own outcome and is passed on unchanged,
    // error included.
    auto done = co_await base::async::timeout(clock, kStepDeadline, std::move(op));
    if (!done) co_return std::unexpected(protocol_error(expired));
    co_return std::move(*done);
}

// The RPII0100 record, read again once with its full size when the host
// reports more than the first receiver held.
Awaitable<Result<std::vector<std::uint8_t>>> read_module_interfaces(metadata::MetadataSession& session,
                                                                    std::string_view library,
                                                                    std::string_view program,
                                                                    base::async::Clock& clock) {
    constexpr std::string_view kExpired = "PCML read deadline exceeded";
    auto first = co_await step(clock,
                               dm::inspect_program_metadata(session, library, program, kFirstRpiiReceiver,
                                                            dm::ProgramMetadataFormat::ModuleInterfaces),
                               kExpired);
    if (!first) co_return first;
    // Offset 4 holds the number of bytes the host has available. With 40,000 available and 40,000
    // received the first answer is complete; with 100,000 available and 65,536 received the second
    // call asks for 100,000. Each of the two reads runs under its own deadline.
    auto available = read_metadata_u32(*first, 4);
    if (!available) co_return std::unexpected(std::move(available).error());
    if (*available <= first->size()) co_return first;
    // This has to come before the second call, since the host's number becomes the size of the
    // receiver requested there.
    if (*available > kMaxRpiiBytes) co_return std::unexpected(protocol_error("PCML exceeds discovery budget"));
    co_return co_await step(clock,
                            dm::inspect_program_metadata(session, library, program, *available,
                                                         dm::ProgramMetadataFormat::ModuleInterfaces),
                            kExpired);
}

// Looks at the buffer's bytes in place through a view, so no second copy of the source text is
// made.
bool is_utf8(const base::SecureBuffer& bytes) {
    return base::json::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// An ILE CL program's entry parameters from its PGM and DCL statements; a
// header outside the reader's profile, or one that contradicts the native
// counts, describes no interface.
Result<std::optional<std::vector<json::object>>> cl_entry_parameters(std::string_view text,
                                                                     const json::object& interface) {
    // Counts that are null in the interface reach the parser as absent values, not as zero.
    auto header = cl_header::parse_cl_header(text, native_count(interface.if_contains("minimumParameters")),
                                             native_count(interface.if_contains("maximumParameters")));
    // A header that cannot be used is a success holding an empty optional. The caller then keeps
    // the launch with its earlier state, whereas an error here would lose the whole interface.
    if (!header) return std::optional<std::vector<json::object>>();
    return std::optional<std::vector<json::object>>(std::move(*header));
}

// Stages of an ILE program without entry PCML: its entry module's source.
Awaitable<Result<LaunchInterface>> discover_from_source(LaunchInterface launch, const ExpectedProgram& expected,
                                                        std::uint16_t ccsid, native::TargetDescriptor& descriptor,
                                                        const DebuggerConnectionSettings& settings,
                                                        base::async::Clock& clock) {
    // `expected`, `descriptor`, `settings` and `clock` are references held across suspensions, so
    // they must outlive this coroutine. discover_program ensures it for its own local `expected`
    // by awaiting the call directly.
    auto session = metadata::live_session(descriptor.session);
    if (!session) co_return std::unexpected(std::move(session).error());
    auto list = co_await step(clock, read_bound_module_list(**session, expected.library, expected.program),
                              "bound module read deadline exceeded");
    if (!list) co_return std::unexpected(std::move(list).error());
    auto found = parse_bound_modules(*list, ccsid, expected);
    if (!found) co_return std::unexpected(std::move(found).error());
    // No matching module source is a normal outcome: the launch goes back as it came, without a
    // source path and with its revision untouched.
    if (!*found) co_return launch;
    // Refers into `found`, which stays in the coroutine frame until the end and so remains valid
    // over the awaits below.
    const auto& source = **found;
    // The record length and CCSID found here are needed to build the read request, so this step
    // cannot be moved behind the read.
    auto format = co_await step(clock, metadata::acquire_discovery_provider(**session, source.library, source.file),
                                "source format deadline exceeded");
    if (!format) co_return std::unexpected(std::move(format).error());
    const std::string path = source_path(source.library, source.file, source.member);
    source_read::SourceReadRequest request{.library = source.library,
                                           .file = source.file,
                                           .member = source.member,
                                           .path = path,
                                           .record_length = format->record_length,
                                           .ccsid = format->ccsid,
                                           .limit = kMaxSourceBytes};
    auto bytes =
        co_await source_read::read_source(std::move(request), descriptor.source, settings, source_read::kSourceCloseUnverified);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    // The parameter readers get the bytes as plain text, so the encoding is checked before either
    // of them runs.
    if (!is_utf8(*bytes)) co_return std::unexpected(protocol_error("source interface is not UTF-8"));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Both readers return a result around an optional list, which lets the steps below treat them
    // alike: an error ends discovery, an empty optional means the source describes no interface.
    auto derived = launch.attribute == "CLLE" ? cl_entry_parameters(text, launch.interface)
                                              : source::discover_source_parameters(text);
    if (!derived) co_return std::unexpected(std::move(derived).error());
    // The path and the new revision are recorded before the empty case is tested. A source that
    // was read but gave no parameters therefore still shows in the interface and still changes its
    // revision.
    launch.interface["sourcePath"] = path;
    renew_snapshot_revision(launch.interface, bytes->span());
    if (!*derived) co_return launch;
    if (auto classified = classify_entry_parameters(launch, std::move(**derived), "source"); !classified)
        co_return std::unexpected(std::move(classified).error());
    co_return launch;
}

}  // namespace

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested. A missing
// member, a JSON null, a double and -1 all give none; 4294967295 is the largest value accepted.
std::optional<std::uint32_t> native_count(const json::value* count) {
    if (count && count->is_int64() && count->as_int64() >= 0 && count->as_int64() <= 0xFFFFFFFF)
        return static_cast<std::uint32_t>(count->as_int64());
    if (count && count->is_uint64() && count->as_uint64() <= 0xFFFFFFFF)
        return static_cast<std::uint32_t>(count->as_uint64());
    return std::nullopt;
}

// The parts are inserted as given, with no case change or check, so callers pass names in the form
// the host uses. MYLIB, QRPGLESRC and ORDERS give /QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/ORDERS.MBR.
std::string source_path(std::string_view library, std::string_view file, std::string_view member) {
    std::string path = "/QSYS.LIB/";
    path.append(library).append(".LIB/").append(file).append(".FILE/").append(member).append(".MBR");
    return path;
}

// Assignment replaces what is there, including the empty type list that build_launch_interface
// puts in, so calling this twice does not double the entries.
void write_supported_lists(json::object& interface) {
    json::array types;
    for (auto name : arguments::kParameterTypeNames) types.emplace_back(json::string(name));
    interface["supportedParameterTypes"] = std::move(types);
    json::array ccsids;
    for (auto ccsid : native::encoding::kSupportedCcsids) ccsids.emplace_back(ccsid);
    interface["supportedCharacterCcsids"] = std::move(ccsids);
}

Awaitable<Result<LaunchInterface>> discover_program(LaunchInterface launch, ByteSpan pgmi, std::string_view library,
                                                    std::string_view program, native::TargetDescriptor& descriptor,
                                                    const DebuggerConnectionSettings& settings,
                                                    base::async::Clock& clock) {
    auto session = metadata::live_session(descriptor.session);
    if (!session) co_return std::unexpected(std::move(session).error());
    const std::uint32_t job_ccsid = (*session)->channel.job_ccsid();
    // The check has to precede the narrowing to 16 bits: 65,537 would otherwise turn into CCSID 1
    // and the names would be decoded with the wrong table.
    if (job_ccsid >= 65536) co_return std::unexpected(protocol_error("invalid metadata CCSID"));
    const auto ccsid = static_cast<std::uint16_t>(job_ccsid);
    // The entry module's name takes bytes 348 to 357 and its library bytes 358 to 367, so `pgmi`
    // must hold at least 368 bytes. That is also the smallest record build_launch_interface
    // accepts.
    auto module = read_metadata_text(pgmi, 348, 10, ccsid);
    if (!module) co_return std::unexpected(std::move(module).error());
    auto module_library = read_metadata_text(pgmi, 358, 10, ccsid);
    if (!module_library) co_return std::unexpected(std::move(module_library).error());
    // Done ahead of the branches, so each launch returned below carries the lists, even when
    // nothing more is learned about the parameters.
    write_supported_lists(launch.interface);

    if (!launch.ile) {
        if (settings.trusted_classification && launch.attribute == "CLP")
            co_return co_await opm::preview_opm_cl_interface(std::move(launch), library, program, descriptor, settings,
                                                             clock);
        co_return launch;
    }
    // Blank name fields arrive as empty strings and fail validation, which ends discovery quietly
    // with the launch as it is. Only pass or fail counts here; the upper-cased names are
    // discarded.
    if (is_ile_cl_attribute(launch) || !validate_object_name(*module) || !validate_object_name(*module_library))
        co_return launch;
    const ExpectedProgram expected{.library = library,
                                   .program = program,
                                   .module = *module,
                                   .module_library = *module_library};
    auto receiver = co_await read_module_interfaces(**session, library, program, clock);
    if (!receiver) co_return std::unexpected(std::move(receiver).error());
    auto texts = parse_interface_metadata(*receiver, ccsid, expected);
    if (!texts) co_return std::unexpected(std::move(texts).error());
    // The record enters the revision before its texts are parsed, so it counts even when no entry
    // PCML is found and the source decides.
    renew_snapshot_revision(launch.interface, *receiver);
    std::optional<std::vector<json::object>> entry;
    for (const auto& text : *texts) {
        auto parsed = parse_pcml(text, library, program);
        if (!parsed) co_return std::unexpected(std::move(parsed).error());
        if (!*parsed) continue;
        // At most one text may describe the entry. The loop goes on after a match for this reason:
        // stopping at the first would hide a second one and make the result depend on the order of
        // the texts.
        if (entry) co_return std::unexpected(protocol_error("ambiguous embedded entry PCML"));
        entry = std::move(**parsed);
    }
    if (entry) {
        if (auto classified = classify_entry_parameters(launch, std::move(*entry), "pcml"); !classified)
            co_return std::unexpected(std::move(classified).error());
        co_return launch;
    }
    // Reached only when no text gave an entry, so PCML takes precedence over source whenever it is
    // present.
    co_return co_await discover_from_source(std::move(launch), expected, ccsid, descriptor, settings, clock);
}

}  // namespace zoredidaruv::debugger::dap::interface::discovery
