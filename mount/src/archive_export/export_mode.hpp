#pragma once
// `voduzo-mount --archive-export`: saves the selection behind a copy ticket
// from its source host into one .savfx package on the workstation. Requests
// come as JSON lines on standard input (`export`, then `cancel` or `close`),
// progress and the outcome go out as sorted-key JSON lines on standard
// output; one process serves one export.
//
// A failure before the export runs, or of the sign-on and set-up, ends the
// mode with an `archiveExportError` line and exit code 1; a failed save,
// transfer, verification or packaging is an `archiveExportResult` with `ok`
// false, and the mode ends with exit code 0.

#include "mount/src/archive_export/package/writer.hpp"
#include "mount/src/tool_lines/request_lines.hpp"

#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"
#include "base/secure_buffer.hpp"
#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/request.hpp"
#include "windows-shell-common/library_copy.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::archive_export {

using windows_shell_common::CopySelection;

// The selection of `ticket` at the mount with id `mount_id` (the command-pipe
// client in the program, a fixed one in tests), or the error whose text ends
// the mode.
using SelectionResolver =
    std::function<base::async::Awaitable<base::Result<CopySelection>>(std::uint32_t mount_id, std::string ticket)>;

// One request line.
struct Input {
    enum class Type { Export, Cancel, Close };
    Type type = Type::Export;
    std::string output_path;
    std::uint64_t maximum_archive_bytes = 0;
    std::string target_release;
    bool overwrite = false;
};
using RequestItem = tool_lines::QueuedRequest<Input>;
using RequestQueue = tool_lines::RequestQueue<RequestItem>;

inline constexpr std::string_view kLimitText = "Export request exceeds its limit or is incomplete";

// One line (its line feed included) as a request, or the reader's error text.
RequestItem parse_input(std::string_view line);

// The reader thread's body: lines of `fd` into `queue` until the end.
void read_requests(int fd, RequestQueue& queue);

// The next request, or nothing at the end of input.
base::async::Awaitable<std::optional<RequestItem>> next_request(RequestQueue& queue);

// Writes one message line.
base::Result<void> write_message(tool_lines::MessageWriter& writer, const boost::json::value& message);

// The `commands` of a report: {command, messages: [{id, severity, text}], returnCode}.
boost::json::array command_outcomes_json(const std::vector<rudiv::transfer::CommandRecord>& commands);

// The `report` object of an export's outcome.
boost::json::object report_json(const rudiv::transfer::export_::ExportOutcome& outcome);

// The engine's export request for a selection: one library, objects of one
// library or members of one source file, with its byte limit and target
// release.
zezuz::Result<rudiv::transfer::ExportRequest> request_from_selection(const CopySelection& selection,
                                                                    std::uint64_t maximum_archive_bytes,
                                                                    std::string_view target_release);

// The export request of an `export` request line for the selection it names.
zezuz::Result<rudiv::transfer::ExportRequest> plan_export(const CopySelection& selection, const Input& request);

// Where the source is and who signs on there.
struct SourceConnection {
    std::string host;
    std::string user;
    base::SecureString password;
    zezuz::connection::ServicePorts ports;
};

struct SessionInputs {
    RequestQueue* requests = nullptr;
    std::uint32_t source_mount_id = 0;
    std::string ticket;
    SourceConnection source;
    SelectionResolver resolve;
    tool_lines::MessageWriter* writer = nullptr;
    // The kernel's mount table (empty: /proc/self/mountinfo); tests give their own.
    std::string mount_table;
    // The export's cancel flag; a fresh one when none is given.
    rudiv::transfer::CancelFlag cancel;
};

// One export from the first request to its result line. An error is the
// mode's own failure (the caller writes its last error line).
base::async::Awaitable<base::Result<void>> run_session(SessionInputs inputs);

// What the export operation is given by its session.
struct ExportRun {
    const SourceConnection* source = nullptr;
    std::uint32_t source_mount_id = 0;
    std::string ticket;
    const SelectionResolver* resolve = nullptr;
    CopySelection selection;
    rudiv::transfer::ExportRequest request;
    std::filesystem::path output_path;
    archive_export::package::DestinationSnapshot destination;
    std::filesystem::path staging;  // the staging save file, open as `staging_fd`
    int staging_fd = -1;
    rudiv::transfer::CancelFlag cancel;
    rudiv::transfer::ProgressSender* progress = nullptr;
    tool_lines::MessageWriter* writer = nullptr;
    // Closed before the packaging line: byte progress is no longer written.
    std::function<void()> close_progress;
};

// The export itself: sign-on, the export engine, the package. Returns the
// `archiveExportResult` message, or the error of a failure up to the
// selection's re-check.
base::async::Awaitable<base::Result<boost::json::object>> run_export(ExportRun run);

// What the program hands the mode.
struct ModeOptions {
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<base::SecureString> password;  // as taken out of the environment
    zezuz::connection::ServicePorts ports;
    SelectionResolver resolve;
    int in_fd = 0;
    int out_fd = 1;
};

// The mode: its checks, the reader thread, the runtime, the session; on an
// error the last error line is written and the error returned.
base::Result<void> run(ModeOptions options);

}  // namespace voduzo::archive_export
