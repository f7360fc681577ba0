#pragma once
// One editor session per SQL pipe connection: its start, the state its tasks
// share, the handle through which the SQL service feeds it request lines and
// takes its outputs, its shutdown from any task, and its final report.
//
// Lock order: the report cache's lock, then the shared lock, then one lock of
// the execution slot; no lock is held across a wait or a queued send.

#include "DEVORO/editor/src/editor/admission.hpp"
#include "DEVORO/editor/src/editor/controller/catalog.hpp"
#include "DEVORO/editor/src/editor/controller/state.hpp"
#include "DEVORO/editor/src/editor/execution/slot.hpp"
#include "DEVORO/editor/src/editor/records.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include "base/async/channel.hpp"
#include "base/async/core.hpp"
#include "base/async/notify.hpp"
#include "base/async/watch.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace devoro::editor {

using SqlEditorRoute = execution::EventRoute;
using OutputSender = execution::OutputSender;
using OutputReceiver = base::async::Receiver<boost::json::value>;

inline constexpr std::size_t kOutputCapacity = 8;

struct SqlEditorCleanupReport {
    SqlEditorRoute route;
    // {cleanup, disconnectReason, lastOperation, ownerId, verified}.
    boost::json::object report;
};

struct SqlEditorOutcome {
    SqlEditorCleanupReport report;
    // The controller task ended without returning its report.
    bool failed = false;
};

// The context the controller last published for the language server: the
// context, or why there is none.
using PublishedContext = std::variant<SqlEditorContext, controller::OwnerFailure>;

// The fields of SqlEditorShared that only its lock guards.
struct SqlEditorGuarded {
    std::optional<Request> pending;
    std::optional<controller::PendingLspRequest> pending_lsp;
    // Held while the controller serves a catalog request.
    std::optional<controller::OwnerContext> owner_context;
    std::optional<PublishedContext> published;
    bool completion_requested = false;
    std::int32_t completion_seq = 0;
    bool close_requested = false;
    std::int32_t close_seq = 0;
    std::uint64_t lsp_generation = 0;
    std::optional<std::string_view> disconnect_reason;
    std::int32_t last_seq = 0;
    bool input_closed = false;
    bool closing = false;
    bool statement_work = false;
};

struct SqlEditorShared {
    SqlEditorRoute route;
    // The submission path's end of the output queue: it never keeps the queue open.
    std::weak_ptr<OutputSender> output;
    std::mutex lock;
    SqlEditorGuarded guarded;
    // Wakes the controller when work or a shutdown was left for it.
    base::async::Notify wake;
    std::shared_ptr<execution::ExecutionSlot> slot;
};

// The parts of the handle the SQL service clones for its other tasks.
struct SqlEditorReportView {
    SqlEditorRoute route;
    base::async::WatchReceiver<std::optional<SqlEditorOutcome>> outcome;
    struct Cache {
        std::mutex lock;
        std::optional<SqlEditorCleanupReport> report;
        // The owner watcher has ended (published or not).
        bool watcher_ended = false;
    };
    std::shared_ptr<Cache> cache;
    std::weak_ptr<SqlEditorShared> shared;
};

// Holds the session for the SQL service; its release shuts the session down
// ("inputClosed").
class SqlEditorOwnerGuard {
public:
    explicit SqlEditorOwnerGuard(std::shared_ptr<SqlEditorShared> shared) : shared_(std::move(shared)) {}
    SqlEditorOwnerGuard(const SqlEditorOwnerGuard&) = delete;
    SqlEditorOwnerGuard& operator=(const SqlEditorOwnerGuard&) = delete;
    ~SqlEditorOwnerGuard();
    SqlEditorShared& shared() const { return *shared_; }

private:
    std::shared_ptr<SqlEditorShared> shared_;
};

struct SqlEditorHandle {
    SqlEditorReportView view;
    std::shared_ptr<SqlEditorOwnerGuard> guard;
    OutputReceiver output;
    std::shared_ptr<SqlEditorShared> shared;
};

// Checks the route (zizirUr 8, instanceId and ownerId 32 upper-case hex
// characters) and the idle minutes (1-1440), then starts the controller and
// the owner watcher on `executor`.
zezuz::Result<SqlEditorHandle> start_editor_session(base::async::Executor executor,
                                                     SqlConnectionSettings settings, SqlEditorRoute route,
                                                     std::uint32_t idle_minutes);

// The session's next output item; none once every sending end is gone and
// the queue is drained.
base::async::Awaitable<std::optional<boost::json::value>> next_output(SqlEditorHandle& handle);

enum class SubmitResult : std::uint8_t { Rejected, Closed, Accepted };
// Admits one request line (without its line feed).
SubmitResult submit_request(SqlEditorShared& shared, std::string_view line);

namespace controller {
// The answer to a `cancel` request, given beside a running run: without an
// execution slot {ok: false, code: "unavailable"}, otherwise the slot's answer
// (the cancel of the run with this id and sequence number, or "notRunning").
boost::json::object request_cancel(execution::ExecutionSlot* slot, std::string_view runId, std::int32_t runSeq);
// The answer to a `parameters` request, given beside a running run: without
// an execution slot {ok: false, code: "notAwaitingParameters"}, otherwise the
// slot's answer (the inputs handed to the statement waiting for exactly this
// challenge).
boost::json::object deliver_parameters(execution::ExecutionSlot* slot, std::string_view runId, std::int32_t runSeq,
                                       std::string_view challengeId, std::uint64_t index, std::vector<Input> inputs);
}  // namespace controller

// One immediate attempt to queue `item`; a full or closed queue shuts the
// session down ("outputUnavailable"). True when queued.
bool send_response(OutputSender& sender, SqlEditorShared& shared, boost::json::value item);
// The refusal body of a request: for complete and run the snapshot-shaped
// refusal, otherwise {ok: false, code}.
boost::json::object reject_request(const Request& request, LspStatus code);

namespace session {
// Shutdown words.
inline constexpr std::string_view kRequested = "requested";
inline constexpr std::string_view kInputClosed = "inputClosed";
inline constexpr std::string_view kInputUnavailable = "inputUnavailable";
inline constexpr std::string_view kOutputUnavailable = "outputUnavailable";
inline constexpr std::string_view kProtocolRejected = "protocolRejected";
inline constexpr std::string_view kMountStopping = "mountStopping";
inline constexpr std::string_view kIdleTimeout = "idleTimeout";
inline constexpr std::string_view kOwnerUnavailable = "ownerUnavailable";

// Any task: input closed, closing, pending work dropped, the first reason
// kept, the running statement stopped, the controller woken.
void take_for_shutdown(SqlEditorShared& shared, std::string_view reason);
// The SQL service's reasons by number: 0 inputClosed, 1 inputUnavailable,
// 2 outputUnavailable, 3 protocolRejected, 4 mountStopping.
void take_for_shutdown(SqlEditorShared& shared, std::uint8_t reason_number);
// The shutdown of an owner that can no longer be trusted; the report says
// the cleanup is unknown.
SqlEditorCleanupReport abandon(SqlEditorShared& shared);
}  // namespace session

SqlEditorCleanupReport ownership_lost_report(const SqlEditorRoute& route, std::string_view reason);
// "SQL editor owner failed; cleanup unknown; no replay" (Unknown).
zezuz::ZezuzError owner_failed_error();

// Never waits: the published report, the fallback once the watcher is gone,
// or the cached one.
std::optional<SqlEditorCleanupReport> final_report(const SqlEditorReportView& view);
SqlEditorCleanupReport settle_report(const SqlEditorReportView& view);
// The session's cleanup report when one is at hand: the published one, or the
// one the handle's report cache keeps. Never waits and settles nothing.
std::optional<SqlEditorCleanupReport> current_session(const SqlEditorHandle& handle);
base::async::Awaitable<zezuz::Result<SqlEditorCleanupReport>> wait_final_report(SqlEditorReportView view);

}  // namespace devoro::editor
