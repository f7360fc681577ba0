#pragma once
// One-shot operations: one CL command run in host sessions of its own (a new
// command session and, for a capture, a new file session), which end with the
// operation. At most four run at once (the gate of the operation state); each
// session start and close has its budget, and the work in between has one too:
// when it runs out the command's outcome on the host is unknown, the sessions
// are dropped and the permit is given back.

#include "rudiv/src/capture/capture.hpp"
#include "rudiv/src/one_shot/operation_state.hpp"
#include "rudiv/src/qsys/library_list.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/qsys/session/return_code_area.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rudiv::one_shot {

inline constexpr std::string_view kLogTarget = "rudiv::one_shot";

struct CommandOutcome {
    std::string job_name;
    qsys::CommandReply reply;
    std::vector<std::string> warnings;
    zezuz::Result<compiler::RpgEvidence> return_code_area;
};

// The work of a one-shot operation did not end within its budget: the command
// may have run on the host, in part or whole, or not at all. Never a failure
// or a success of the command; callers must not run it again on their own.
class OutcomeUnknownError final : public base::Error {
public:
    OutcomeUnknownError(std::string operation, std::chrono::milliseconds budget)
        : operation_(std::move(operation)), budget_(budget) {}
    // The connection to the host went after the command was sent (`cause`
    // is what ended it).
    OutcomeUnknownError(std::string operation, std::string cause)
        : operation_(std::move(operation)), budget_(0), cause_(std::move(cause)) {}
    std::string display() const override;
    std::string debug() const override;
    std::chrono::milliseconds budget() const { return budget_; }

private:
    std::string operation_;
    std::chrono::milliseconds budget_;
    std::optional<std::string> cause_;
};

// Whether the error (or one in its source chain) is an OutcomeUnknownError.
bool is_outcome_unknown(const base::Error& error);

// Runs the command with its output captured (see capture.hpp).
boost::asio::awaitable<zezuz::Result<capture::CaptureOutcome>> run_capture(std::string command, OperationState& state,
                                                                           qsys::LibraryEnvironment libraries);
// Runs the command directly and reads QTEMP/RETURNCODE of its job right after.
boost::asio::awaitable<zezuz::Result<CommandOutcome>> run_evidence_command(std::string command, OperationState& state,
                                                                           qsys::LibraryEnvironment libraries);

// Building blocks the located compile shares.
// The error of a rejected job set-up command: a CommandJobSetupError source
// with the given category.
zezuz::ZezuzError job_setup_error(qsys::CommandReply reply, zezuz::ErrorCategory category);
// The category of a rejected job set-up from its first known message id.
zezuz::ErrorCategory job_setup_category(const qsys::CommandReply& reply);
// Ends the command job / closes the file session within the close budget;
// false when that failed or ran out.
boost::asio::awaitable<bool> end_command_job(const OperationState& state, qsys::CommandSession session);
boost::asio::awaitable<bool> close_file_session(const OperationState& state, ifs::FileServiceSession& files);

}  // namespace rudiv::one_shot
