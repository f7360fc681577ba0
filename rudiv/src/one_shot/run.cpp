/*
 * Both operations take the same path: check the command, build the library-list command, wait for
 * a permit, start a command session, set up its job, work under the command budget, close what was
 * opened and give the permit back. Once the command session exists, a failure is stored in a local
 * result rather than returned, so that the closing steps still run. The one exception is a command
 * budget that runs out with the outcome unknown, where the function returns at once. The timed
 * work reports through a Progress object that the caller owns, because its own locals are gone
 * after a timeout.
 */
#include "rudiv/src/one_shot/run.hpp"

#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/service/file_service.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/limits/limits.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <optional>

namespace rudiv::one_shot {

using boost::asio::awaitable;
using zezuz::ErrorCategory;
using zezuz::ZezuzError;

namespace {

// The texts that tell the two operations apart.
struct Flavor {
    std::string_view empty_command;
    std::string_view start_timed_out;
    std::string_view name;  // in the outcome-unknown error
};

constexpr Flavor kCapture{"one-shot command must not be empty or contain a null byte",
                          "one-shot command service startup timed out", "one-shot command"};
constexpr Flavor kEvidence{"evidence command must not be empty or contain a null byte",
                           "evidence command service startup timed out", "evidence command"};

ZezuzError timed_or_invalid(base::IoErrorKind kind, std::string_view text) {
    return zezuz::error::from_io_error(base::IoError(kind, std::string(text)));
}

// Unicode spaces alone count as empty, and a null byte is refused anywhere in the text. Both
// operations call this before they take a permit, so a refused command costs no session.
std::optional<ZezuzError> check_command(std::string_view command, const Flavor& flavor) {
    if (capture::trim_unicode_space(command).empty() || command.find('\0') != std::string_view::npos)
        return timed_or_invalid(base::IoErrorKind::InvalidInput, flavor.empty_command);
    return std::nullopt;
}

// How far the work got, kept outside it so that an expired budget can tell
// whether the command was sent and what it answered.
struct Progress {
    // While this is false, a timeout can be reported as a command that was not started; once it is
    // true, the command may have run.
    bool command_sent = false;
    // Filled by evidence_body; a capture leaves it empty.
    std::optional<qsys::CommandReply> reply;
};

// Runs the job set-up command, if there is one.
awaitable<zezuz::Result<void>> set_up_job(qsys::CommandSession& session, const std::optional<std::string>& setup) {
    if (!setup) co_return zezuz::Result<void>{};
    auto reply = co_await qsys::session::run_cl_command(session, *setup);
    if (!reply) co_return std::unexpected(reply.error());
    // The host answered but refused the set-up. The category comes from the reply's messages, and
    // the whole reply travels inside the error.
    if (reply->return_code != 0) co_return std::unexpected(job_setup_error(*reply, job_setup_category(*reply)));
    co_return zezuz::Result<void>{};
}

// Runs the command and then reads the data area in the same job. The read cannot wait until later,
// because QTEMP disappears when the job ends.
awaitable<zezuz::Result<CommandOutcome>> evidence_body(qsys::CommandSession& c, const std::string& command,
                                                       Progress& progress) {
    // Raised before the send, since the exchange can be cut off at any point after it starts.
    progress.command_sent = true;
    auto reply = co_await qsys::session::run_cl_command(c, command);
    if (!reply) co_return std::unexpected(reply.error());
    // Copied, because the outcome below still takes the reply, and stored before the next wait, so
    // that a timeout during the data area read cannot lose the answer.
    progress.reply = *reply;
    auto area = co_await qsys::session::retrieve_return_code_data_area(c.channel);
    // A failed data area read stays inside the outcome as its own error; the command's reply is
    // delivered all the same.
    CommandOutcome outcome{c.channel.job_name(), std::move(*reply), {}, std::move(area)};
    co_return outcome;
}

// Starts a session within the start budget; `timed_out_text` on expiry.
awaitable<zezuz::Result<qsys::CommandSession>> start_command_session(const OperationState& state,
                                                                     std::string_view timed_out_text) {
    auto started =
        co_await base::async::timeout(*state.clock, state.budgets.session_start,
                                      qsys::session::connect_command_session(state.session, state.ports.command_port));
    // There are two layers: the outer value is missing when the time ran out, while the inner
    // result carries the connection's own failure and is handed on unchanged.
    if (!started) co_return std::unexpected(timed_or_invalid(base::IoErrorKind::TimedOut, timed_out_text));
    co_return std::move(*started);
}

awaitable<zezuz::Result<ifs::FileServiceSession>> start_file_session(const OperationState& state,
                                                                     std::string_view timed_out_text) {
    // The service start takes the clock and the budget itself, so no timeout is wrapped around it
    // here.
    auto started = co_await service::start_file_service(state.session, state.ports.file_port, *state.clock,
                                                        state.budgets.session_start);
    if (!started) co_return std::unexpected(timed_or_invalid(base::IoErrorKind::TimedOut, timed_out_text));
    co_return std::move(*started);
}

}  // namespace

std::string OutcomeUnknownError::display() const {
    // Only the lost-connection constructor sets cause_, and it leaves the budget at 0, which must
    // not be shown as a time limit.
    if (cause_)
        return fmt::format("{} lost its connection to the host after the command was sent ({}); its outcome on the "
                           "host is unknown",
                           operation_, *cause_);
    return fmt::format("{} did not finish within {} ms; its outcome on the host is unknown", operation_,
                       budget_.count());
}

// The cause is not printed here; a lost connection shows as budget_ms 0.
std::string OutcomeUnknownError::debug() const {
    return fmt::format("OutcomeUnknownError {{ operation: {}, budget_ms: {} }}", capture::quoted(operation_),
                       budget_.count());
}

bool is_outcome_unknown(const base::Error& error) {
    // run_capture and run_evidence_command wrap this error in one with a category, so a look at
    // the outermost error alone would miss it.
    for (const base::Error* e = &error; e; e = e->source())
        if (dynamic_cast<const OutcomeUnknownError*>(e)) return true;
    return false;
}

ZezuzError job_setup_error(qsys::CommandReply reply, ErrorCategory category) {
    return zezuz::error::with_category(category,
                                       zezuz::remote_command::channel::CommandJobSetupError(std::move(reply)));
}

ErrorCategory job_setup_category(const qsys::CommandReply& reply) {
    // The order of the messages decides, not the order of the tests: a reply with CPF2182 before
    // CPF2110 gives Permission. Other ids are passed over, and a reply without a known one gives
    // Unknown.
    for (const auto& m : reply.messages) {
        if (m.id == "CPF2110") return ErrorCategory::RemotePath;
        if (m.id == "CPF2182") return ErrorCategory::Permission;
        if (m.id == "CPF2176") return ErrorCategory::Data;
    }
    return ErrorCategory::Unknown;
}

// Takes the session by value: the caller moves it in and cannot use it again, even when ending the
// job failed.
awaitable<bool> end_command_job(const OperationState& state, qsys::CommandSession session) {
    auto ended = co_await base::async::timeout(*state.clock, state.budgets.session_close,
                                               zezuz::remote_command::channel::end_job(std::move(session.channel)));
    co_return ended&&* ended;
}

// Takes the session by reference, so the caller still owns it and has to drop it after a failed
// close too.
awaitable<bool> close_file_session(const OperationState& state, ifs::FileServiceSession& files) {
    auto closed =
        co_await base::async::timeout(*state.clock, state.budgets.session_close, ifs::close_connection(files));
    co_return closed&&* closed;
}

awaitable<zezuz::Result<capture::CaptureOutcome>> run_capture(std::string command, OperationState& state,
                                                              qsys::LibraryEnvironment libraries) {
    if (auto refused = check_command(command, kCapture)) co_return std::unexpected(std::move(*refused));
    // Built before the permit is taken, so an error here touches neither gate nor host. A success
    // may hold no command at all, and then set_up_job sends nothing.
    auto setup = qsys::library_list_command(libraries);
    if (!setup) co_return std::unexpected(setup.error());
    // This wait has no time limit of its own. The permit is a local, so an early return gives it
    // back as well.
    auto permit = co_await state.gate.acquire();
    auto session = co_await start_command_session(state, kCapture.start_timed_out);
    if (!session) co_return std::unexpected(session.error());
    // Copied now, because the session has been moved away by the time the last warning needs the
    // name.
    const std::string job = session->channel.job_name();

    // Each branch below either fills this or returns, so the closing steps can dereference it.
    std::optional<zezuz::Result<capture::CaptureOutcome>> result;
    std::optional<ifs::FileServiceSession> files;
    Progress progress;
    // Set-up and capture each get the full command budget: with the default, up to 600 seconds
    // apiece.
    if (auto set = co_await base::async::timeout(*state.clock, state.budgets.command, set_up_job(*session, *setup));
        !set)
        result = std::unexpected(timed_or_invalid(base::IoErrorKind::TimedOut, "one-shot command job setup timed out"));
    else if (!*set) result = std::unexpected(set->error());
    else if (auto f = co_await start_file_session(state, "one-shot file service startup timed out"); !f)
        result = std::unexpected(f.error());
    else {
        files.emplace(std::move(*f));
        auto work = co_await base::async::timeout(*state.clock, state.budgets.command,
                                                  capture::run_captured_command(*session, *files, command, &progress.command_sent));
        // A connection error counts as an unknown outcome only once the command was sent. Before
        // that it is an ordinary failure, and the next branch passes it on unchanged.
        if (work && !*work && progress.command_sent && work->error().category() == ErrorCategory::Connection) {
            // The command may have run: its outcome is unknown, never a
            // failure of the command.
            QV_WARN(kLogTarget, "one-shot command lost its connection; outcome unknown", {"job", job});
            // The original error survives only as text inside the new one. The closing steps below
            // still run.
            result = std::unexpected(zezuz::error::with_category(
                ErrorCategory::Connection, OutcomeUnknownError(std::string(kCapture.name), work->error().display())));
        } else if (work) {
            // Takes a finished capture as well as a failure that leaves no doubt about the
            // outcome.
            result = std::move(*work);
        } else if (!progress.command_sent)
            result = std::unexpected(
                timed_or_invalid(base::IoErrorKind::TimedOut, "one-shot command was not started in time"));
        else {
            // The command may still be running: both sessions are dropped
            // without their closing exchanges and nothing is retried.
            QV_WARN(kLogTarget, "one-shot command budget ran out; outcome unknown, sessions dropped", {"job", job});
            // Returning here skips the closing steps; the permit goes back when the locals are
            // destroyed.
            co_return std::unexpected(zezuz::error::with_category(
                ErrorCategory::Connection, OutcomeUnknownError(std::string(kCapture.name), state.budgets.command)));
        }
    }

    // Empty when set-up or the file service start failed, and then only the command job has to be
    // ended.
    if (files) {
        const std::string file_job = files->job_name;
        if (!co_await close_file_session(state, *files)) {
            constexpr std::string_view kText = "one-shot file session close failed; transport dropped";
            QV_WARN(kLogTarget, kText, {"job", file_job});
            // Asks whether the capture itself succeeded. A failed close adds a warning to a
            // success and never turns it into an error; next to an error it is only logged.
            if (*result) (*result)->warnings.emplace_back(kText);
        }
        files.reset();
    }
    if (!co_await end_command_job(state, std::move(*session))) {
        QV_WARN(kLogTarget, "one-shot command close failed; dropping transport without retry", {"job", job});
        if (*result) (*result)->warnings.emplace_back("one-shot command session close failed; transport dropped");
    }
    // Given back only after both closing attempts, so the gate counts sessions that are still
    // closing too.
    permit.reset();
    co_return std::move(*result);
}

// Follows the course of run_capture without a file session, and can rescue a reply that arrived
// before the budget ran out.
awaitable<zezuz::Result<CommandOutcome>> run_evidence_command(std::string command, OperationState& state,
                                                              qsys::LibraryEnvironment libraries) {
    if (auto refused = check_command(command, kEvidence)) co_return std::unexpected(std::move(*refused));
    auto setup = qsys::library_list_command(libraries);
    if (!setup) co_return std::unexpected(setup.error());
    auto permit = co_await state.gate.acquire();
    auto session = co_await start_command_session(state, kEvidence.start_timed_out);
    if (!session) co_return std::unexpected(session.error());
    const std::string job = session->channel.job_name();

    std::optional<zezuz::Result<CommandOutcome>> result;
    Progress progress;
    if (auto set = co_await base::async::timeout(*state.clock, state.budgets.command, set_up_job(*session, *setup));
        !set)
        result = std::unexpected(timed_or_invalid(base::IoErrorKind::TimedOut, "evidence command job setup timed out"));
    else if (!*set) result = std::unexpected(set->error());
    else {
        auto work = co_await base::async::timeout(*state.clock, state.budgets.command,
                                                  evidence_body(*session, command, progress));
        // If the command answers with return code 0 and the data area read is then cut off, the
        // caller still gets that reply, with a TimedOut error in return_code_area.
        if (work) result = std::move(*work);
        else if (progress.reply) {
            // The command answered; only its RETURNCODE read ran out of time.
            result = CommandOutcome{job,
                                    std::move(*progress.reply),
                                    {},
                                    std::unexpected(timed_or_invalid(base::IoErrorKind::TimedOut,
                                                                     "reading the return-code data area timed out"))};
        } else {
            // No reply was stored, so nothing tells how far the command got.
            QV_WARN(kLogTarget, "evidence command budget ran out; outcome unknown, session dropped", {"job", job});
            co_return std::unexpected(zezuz::error::with_category(
                ErrorCategory::Connection, OutcomeUnknownError(std::string(kEvidence.name), state.budgets.command)));
        }
    }

    // Also reached after a failed set-up, since the job exists by then and has to be ended.
    if (!co_await end_command_job(state, std::move(*session))) {
        constexpr std::string_view kText = "evidence command session close failed; transport dropped";
        QV_WARN(kLogTarget, kText);
        if (*result) (*result)->warnings.emplace_back(kText);
    }
    permit.reset();
    co_return std::move(*result);
}

}  // namespace rudiv::one_shot
