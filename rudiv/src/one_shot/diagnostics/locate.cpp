/*
 * Runs one compile command in a host job of its own and turns the compiler's event records into
 * source locations. Commands go through the command session, while exported stream files are read
 * through the file session. Preparation comes first, then the compile, the collection of events
 * and the decoding, and last the release of whatever the preparation took. Once the compile has
 * answered, trouble in collecting or decoding does not discard its result: it becomes a warning or
 * a reason attached to the locations.
 */
#include "rudiv/src/one_shot/diagnostics/locate.hpp"

#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/one_shot/diagnostics/prepare.hpp"
#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/source_member/records.hpp"
#include "rudiv/src/startup/services.hpp"

#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

#include <boost/asio/awaitable.hpp>

namespace rudiv::one_shot::diagnostics {

using boost::asio::awaitable;
using compile_diagnostics::CompileCommandKind;
using compile_diagnostics::DiagnosticLocations;
using compile_diagnostics::IncompleteLocations;
using compile_diagnostics::UnavailableLocations;
using Kind = CompileCommandKind;

namespace {

constexpr std::string_view kNotLocatable =
    "Located diagnostics support direct CRTRPGMOD/CRTBNDRPG and canonical QSYS source members only.";
// Becomes the reason inside the locations, while kEventsWarning, raised at the same moment, goes
// into the command's list of warnings.
constexpr std::string_view kEventsNotRetrieved = "The private compiler event file could not be retrieved completely.";
constexpr std::string_view kEventsWarning =
    "Compiler records could not be collected completely; the observed command result was retained. No retry was "
    "attempted.";
constexpr std::string_view kGeneratedWarning =
    "Generated SQL input could not be collected and cleaned up completely; the observed command result was "
    "retained. No retry was attempted.";
constexpr std::string_view kOverrideWarning = "Compiler output override cleanup was not confirmed.";
constexpr std::string_view kAllocationWarning =
    "Compiler input allocation release was not confirmed; the native job may still hold it.";
constexpr std::string_view kJobCloseWarning = "Compile command job close failed; transport dropped.";
constexpr std::string_view kFileCloseWarning = "Compile file session close failed; transport dropped.";

// Decides both how the events are exported and how they are decoded. The two uses must agree,
// since one form yields UTF-8 text and the other unconverted fixed-length records.
bool text_events(Kind kind) { return kind == Kind::CrtRpgMod || kind == Kind::CrtBndRpg; }

// STMFOPT(*NONE) makes the copy fail when the stream file already exists, so an older stream
// cannot be taken for the events of this compile. Text events are converted to CCSID 1208, which
// is UTF-8, with a line feed after each record; the others are copied without conversion and
// decoded later.
std::string event_export_command(Kind kind, const Prepared& prepared, const MemberIdentity& member) {
    const std::string from = "QSYS/CPYTOSTMF FROMMBR('/QSYS.LIB/QTEMP.LIB/" + prepared.output_file + ".FILE/" +
                             member.member + ".MBR') TOSTMF('" + prepared.event_stream_path + "') STMFOPT(*NONE) ";
    if (text_events(kind)) return from + "CVTDTA(*AUTO) DBFCCSID(277) STMFCCSID(1208) ENDLINFMT(*LF)";
    return from + "CVTDTA(*NONE) DBFCCSID(277) STMFCCSID(277) ENDLINFMT(*FIXED)";
}

std::string remove_link_command(std::string_view path) { return "QSYS/RMVLNK OBJLNK('" + std::string(path) + "')"; }

// A command that counts as done only with return code 0.
awaitable<bool> run_confirmed(qsys::CommandSession& session, std::string command) {
    auto reply = co_await qsys::session::run_cl_command(session, std::move(command));
    // No reply at all counts as unconfirmed, the same as a nonzero return code. Messages are not
    // looked at, unlike in command_completed.
    co_return reply && reply->return_code == 0;
}

// Exports a member to a stream file, reads it whole and removes the stream;
// nothing when any step failed (the removal is tried whenever the export ran).
awaitable<std::optional<std::vector<std::uint8_t>>> export_and_read(qsys::CommandSession& session,
                                                                    ifs::FileServiceSession& files,
                                                                    std::string export_command,
                                                                    const std::string& stream_path) {
    // After a failed export no removal is tried, because the stream may belong to something else:
    // the copy also fails when the name is already taken.
    if (!co_await run_confirmed(session, std::move(export_command))) co_return std::nullopt;
    auto read =
        co_await ifs::read::read_source_document(std::nullopt, files, stream_path, compile_diagnostics::kMaxEventBytes);
    // Comes before the test of the read result; returning first on a failed read would leave the
    // stream on the host. An unconfirmed removal discards even bytes that were read well.
    if (!co_await run_confirmed(session, remove_link_command(stream_path))) co_return std::nullopt;
    if (!read) co_return std::nullopt;
    co_return std::move(read->bytes);
}

// The event text of the private event file, or nothing when it could not be
// collected completely.
awaitable<std::optional<std::string>> collect_events(qsys::CommandSession& session, ifs::FileServiceSession& files,
                                                     Kind kind, const Prepared& prepared,
                                                     const MemberIdentity& member) {
    auto bytes = co_await export_and_read(session, files, event_export_command(kind, prepared, member),
                                          prepared.event_stream_path);
    if (!bytes) co_return std::nullopt;
    if (text_events(kind)) {
        // The conversion is requested from the host, but the bytes are still checked before they
        // are treated as text.
        if (!source_member::validate_utf8(*bytes)) co_return std::nullopt;
        co_return std::string(bytes->begin(), bytes->end());
    }
    // Fixed records were exported without conversion, so the decoder is given the job's CCSID.
    // Values that do not fit in 16 bits are turned away.
    const auto ccsid = session.channel.job_ccsid();
    if (ccsid >= 65536) co_return std::nullopt;
    auto text = compile_diagnostics::decode_fixed_event_record(*bytes, ccsid);
    if (!text) co_return std::nullopt;
    co_return std::move(*text);
}

// The precompiler's generated input, or nothing when it could not be
// collected (and its stream removed) completely.
awaitable<std::optional<compile_diagnostics::GeneratedInput>> collect_generated(
    qsys::CommandSession& session, ifs::FileServiceSession& files, const compile_diagnostics::DecodeInput& input,
    const Prepared& prepared, const compile_diagnostics::EventDecoders& decoders) {
    // The event records themselves name the generated member, so they are parsed before anything
    // more is asked of the host.
    auto collected = decoders.parse_collected_records(input.events);
    if (!collected) co_return std::nullopt;
    const auto& generated = collected->generated;
    // The name comes from event data, so it is accepted only for a recognised precompiler output
    // file in QTEMP, which belongs to this job alone, and only when the preparation marked the
    // generated SQL as private. Anything else is not exported.
    if (!compile_diagnostics::sql::is_precompiler_output_file(generated.file) || generated.library != "QTEMP" ||
        !generated.is_native() || !prepared.generated_sql_private)
        co_return std::nullopt;
    // An unreported CCSID fails this comparison as well, since an empty optional does not equal
    // 277.
    auto metadata = co_await qsys::session::source_physical_file_metadata_checked(session, "QTEMP", generated.file);
    if (!metadata || metadata->ccsid != std::optional<std::uint16_t>(277)) co_return std::nullopt;
    // Derived from the event stream's path, so /tmp/a gives /tmp/a.generated and the two exports
    // never share a name.
    const std::string stream = prepared.event_stream_path + ".generated";
    auto bytes =
        co_await export_and_read(session, files,
                                 "QSYS/CPYTOSTMF FROMMBR('" + member_native_path(generated) + "') TOSTMF('" + stream +
                                     "') STMFOPT(*NONE) CVTDTA(*AUTO) DBFCCSID(*FILE) STMFCCSID(1208) "
                                     "ENDLINFMT(*LF)",
                                 stream);
    if (!bytes || !source_member::validate_utf8(*bytes) || bytes->size() > compile_diagnostics::kMaxEventBytes)
        co_return std::nullopt;
    co_return compile_diagnostics::GeneratedInput{std::string(bytes->begin(), bytes->end()),
                                                  compile_diagnostics::member_qualified_name(generated), input.kind};
}

// A decoder error becomes the reason of an incomplete answer, so the caller gets a value and keeps
// the compile result.
DiagnosticLocations from_decoder(std::expected<DiagnosticLocations, std::string> answer) {
    if (answer) return std::move(*answer);
    return IncompleteLocations{std::move(answer.error())};
}

// Stricter than the return code alone: code 0 with a message of severity 10 counts as completed,
// but code 0 with one of severity 20 or more does not.
bool command_completed(const qsys::CommandReply& reply) {
    if (reply.return_code != 0) return false;
    for (const auto& m : reply.messages)
        if (m.severity >= 20) return false;
    return true;
}

// Steps after the compile ran: the event file collected and decoded.
awaitable<DiagnosticLocations> locate(qsys::CommandSession& session, ifs::FileServiceSession& files, Kind kind,
                                      const Prepared& prepared, const MemberIdentity& member,
                                      const qsys::CommandReply& reply,
                                      const compile_diagnostics::EventDecoders& decoders,
                                      std::vector<std::string>& warnings) {
    // Events are collected whether or not the compile succeeded, since a failed compile is where
    // locations matter most.
    auto events = co_await collect_events(session, files, kind, prepared, member);
    if (!events) {
        warnings.emplace_back(kEventsWarning);
        co_return UnavailableLocations{std::string(kEventsNotRetrieved)};
    }
    // Takes over the event text, so later steps reach it through input.
    compile_diagnostics::DecodeInput input{kind,
                                           std::move(*events),
                                           member,
                                           prepared.source_lines,
                                           prepared.physical_line_count,
                                           prepared.source_text,
                                           prepared.command_names_member,
                                           command_completed(reply)};
    // Only the two SQL kinds can involve generated source; the others are finished after one
    // parse.
    if (kind != Kind::CrtSqlCI && kind != Kind::CrtSqlCppI)
        co_return from_decoder(decoders.parse_eventf_records(input));
    // A direct answer from the events saves the extra host commands needed to fetch the generated
    // source.
    if (auto decoded = decoders.decode_event(input)) co_return std::move(*decoded);
    auto generated = co_await collect_generated(session, files, input, prepared, decoders);
    // The decoder still runs without the generated input and gets an empty optional, so whatever
    // the events alone can tell is not lost.
    if (!generated) warnings.emplace_back(kGeneratedWarning);
    co_return from_decoder(decoders.collect_sql_diagnostics(input, generated));
}

}  // namespace

// Steps after the sessions start report failure through result instead of returning, so that they
// reach the release steps at the end. The one exception is a compile that runs out of time.
awaitable<zezuz::Result<LocatedCompileOutcome>> locate_compile_diagnostics(
    OperationState& state, std::string command, std::optional<MemberIdentity> member,
    qsys::LibraryEnvironment libraries, const compile_diagnostics::EventDecoders& decoders) {
    // The way: located, or an evidence command that says why not.
    const auto kind = compile_diagnostics::classify_compile_command(command);
    // The command is still run here, only without locations, and the answer carries the reason.
    if (!member || kind == Kind::None || !member->is_native()) {
        auto evidence = co_await run_evidence_command(std::move(command), state, std::move(libraries));
        if (!evidence) co_return std::unexpected(evidence.error());
        co_return LocatedCompileOutcome{std::move(*evidence), UnavailableLocations{std::string(kNotLocatable)}};
    }
    if (command.find('\0') != std::string::npos)
        co_return std::unexpected(
            zezuz::error::from_io_error(base::IoError(base::IoErrorKind::Other, "Invalid compile command")));
    // Built before a permit or session is taken, so a library list that cannot be expressed costs
    // no host job.
    auto setup = qsys::library_list_command(libraries);
    if (!setup) co_return std::unexpected(setup.error());

    // Sessions of its own, under one permit.
    auto permit = co_await state.gate.acquire();
    // All session objects are declared after the permit, so on an early return they are destroyed
    // before it.
    auto started = co_await startup::start_services(
        state.session, state.ports.command_port, state.ports.file_port,
        startup::StartupBudgets{*state.clock, state.budgets.session_start, state.budgets.session_close});
    if (!started) co_return std::unexpected(started.error());
    std::optional<qsys::CommandSession> session(std::move(started->command));
    ifs::FileServiceSession files = std::move(started->files);
    const std::string job = session->channel.job_name();

    // Empty means that nothing has failed so far and the next step may run.
    std::optional<zezuz::Result<LocatedCompileOutcome>> result;
    // Handed to prepare_located_compile by reference, so they tell what has to be released even
    // when the preparation ends in an error.
    bool allocation_held = false;
    bool override_installed = false;
    // An empty optional means there is no library list command to run.
    if (*setup) {
        auto reply = co_await qsys::session::run_cl_command(*session, **setup);
        if (!reply) result = std::unexpected(reply.error());
        else if (reply->return_code != 0)
            result = std::unexpected(job_setup_error(std::move(*reply), zezuz::ErrorCategory::Unknown));
    }
    std::optional<LocatedCompilePreparation> prepared;
    if (!result) {
        auto p = co_await prepare_located_compile(command, kind, session->channel, files, *member, allocation_held,
                                                  override_installed, *state.clock);
        if (!p) result = std::unexpected(p.error());
        else prepared = std::move(*p);
    }
    // Reached with prepared filled in, because a failed preparation has set result.
    if (!result) {
        auto compiled = co_await base::async::timeout(*state.clock, state.budgets.command,
                                                      qsys::session::run_cl_command(*session, command));
        if (!compiled) {
            // The compile may still be running: the sessions are dropped
            // without their closing exchanges, and with the command job go
            // its QTEMP file, override and allocation.
            QV_WARN(kLogTarget, "compile command budget ran out; outcome unknown, sessions dropped", {"job", job});
            co_return std::unexpected(zezuz::error::with_category(
                zezuz::ErrorCategory::Connection, OutcomeUnknownError("compile command", state.budgets.command)));
        }
        // The outer layer was the time budget; this inner one says whether the command was
        // answered. A compile that ends with a nonzero return code is not an error here, and its
        // reply goes on to be located.
        if (!*compiled) result = std::unexpected(compiled->error());
        else {
            // Read before locate sends further commands through the same job.
            auto area = co_await qsys::session::retrieve_return_code_data_area(session->channel);
            LocatedCompileOutcome outcome{CommandOutcome{job, std::move(**compiled), {}, std::move(area)},
                                          UnavailableLocations{}};
            // A preparation that could not set up event capture does not stop the compile; it only
            // supplies the reason why there are no locations.
            if (auto* not_located = std::get_if<Unavailable>(&*prepared))
                outcome.locations = UnavailableLocations{not_located->reason};
            else
                outcome.locations = co_await locate(*session, files, kind, std::get<Prepared>(*prepared), *member,
                                                    outcome.command.reply, decoders, outcome.command.warnings);
            result = std::move(outcome);
        }
    }

    // Clean-up on every path once the sessions exist.
    std::vector<std::string> warnings;
    // Both releases need the command session, so they come before it is ended. Each runs only when
    // its flag is set, and a failure of one does not keep the other from being tried.
    if (override_installed && !co_await run_confirmed(*session, "QSYS/DLTOVR FILE(EVFEVENT) LVL(*JOB)"))
        warnings.emplace_back(kOverrideWarning);
    // For library LIB1, file SRC and member A this names LIB1/SRC *FILE *EXCLRD A.
    if (allocation_held &&
        !co_await run_confirmed(*session, "QSYS/DLCOBJ OBJ((" + member->library + "/" + member->file +
                                              " *FILE *EXCLRD " + member->member + "))"))
        warnings.emplace_back(kAllocationWarning);
    // Moves the session away, so no command can be sent after this point.
    if (!co_await end_command_job(state, std::move(*session))) warnings.emplace_back(kJobCloseWarning);
    if (!co_await close_file_session(state, files)) warnings.emplace_back(kFileCloseWarning);
    // Only a successful outcome can carry the warnings; with an error they are dropped and the
    // error stands alone.
    if (*result)
        for (auto& w : warnings) (*result)->command.warnings.push_back(std::move(w));
    // Given back after both sessions have ended, so the next holder does not start while this job
    // is still being closed.
    permit.reset();
    co_return std::move(*result);
}

}  // namespace rudiv::one_shot::diagnostics
