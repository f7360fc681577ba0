#pragma once
// Compile actions of the command pipe: the compiled source worked out from
// the selected item, the compile run as one job of the command queue (a
// captured compile for IFS sources built with CRTMRVPGM, a located compile
// when the client asks for diagnostics, an evidence compile otherwise), and
// the "compileResult" record written from the job's outcome or from the
// reason no job was submitted. A compile is never repeated.

#include "mount/src/command_jobs/command_jobs.hpp"
#include "mount/src/command_pipe/actions.hpp"
#include "mount/src/command_pipe/request.hpp"

#include "rudiv/src/compile_diagnostics/classify.hpp"

#include "base/async/core.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::command_pipe::compile {

inline constexpr std::size_t kMaxReportRecords = 2048;
inline constexpr std::size_t kMaxReportBytes = 1'048'576;

inline constexpr std::string_view kNotSubmittedReason = "The compile request was not submitted; see command output.";
inline constexpr std::string_view kNoResultReason = "No complete compiler result was observed; do not retry automatically.";
inline constexpr std::string_view kOverBudgetReason = "Compiler diagnostics exceed the complete-report budget.";

// The member compiled by `command` on the item: none when the item is no
// member, has no source type, or the command is not a compiler of its type;
// a message when a name the member needs is missing.
std::expected<std::optional<rudiv::compile_diagnostics::MemberIdentity>, std::string> resolve_compile_source(
    std::string_view command, std::string_view object_type, const command_form::Values& variables);
// The IFS source of a CRTMRVPGM compile of an IFS file, or none.
std::optional<std::string> resolve_ifs_compile_source(std::string_view command, std::string_view object_type,
                                                      const command_form::Values& variables);

// The members that tie a report or an output to the request.
boost::json::object run_identity_json(const Request& request);
boost::json::array host_messages_json(std::vector<zezuz::remote_command::protocol::CommandMessage> messages);
boost::json::array diagnostic_records_json(std::vector<rudiv::compile_diagnostics::CompileDiagnostic> records);
boost::json::object result_envelope(boost::json::object execution, boost::json::object evidence,
                                    std::vector<std::string> warnings);

boost::json::object not_submitted_json(std::string_view message);
boost::json::object not_submitted_status_json(const Request& request, std::string_view message);
boost::json::object compile_result_json(command_jobs::EvidenceResult outcome);
boost::json::object compile_status_json(const Request& request, command_jobs::DiagnosticsResult outcome);
boost::json::object collect_compile_output(const Request& request, std::string_view path,
                                           command_jobs::CaptureResult outcome);

// The reply of a prepared compile: submits its one job (when `jobs` is
// absent, the executor is unavailable) and waits for it.
base::async::Awaitable<boost::json::object> execute_compile_action(Request request,
                                                                  std::optional<command_jobs::CommandJobs> jobs,
                                                                  SelectedItem item, std::string command);

}  // namespace voduzo::command_pipe::compile
