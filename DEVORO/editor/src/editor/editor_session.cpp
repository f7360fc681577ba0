#include "DEVORO/editor/src/editor/editor_session.hpp"

#include "DEVORO/editor/src/editor/controller/controller.hpp"
#include "DEVORO/editor/src/editor/session/refusals.hpp"

#include "DEVORO/database/src/sql/error.hpp"

namespace devoro::editor {

namespace {

using Lock = std::unique_lock<std::mutex>;

bool upper_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

void set_reason(SqlEditorGuarded& g, std::string_view reason) {
    if (!g.disconnect_reason) g.disconnect_reason = reason;
}

// Steps shared by the shutdown and the abandon: input closed, closing, the
// pending work dropped (a waiting language-server request sees its channel
// close), the first reason kept.
void close_input(SqlEditorShared& shared, std::string_view reason) {
    std::optional<controller::PendingLspRequest> dropped_lsp;
    std::optional<Request> dropped;
    {
        Lock lock(shared.lock);
        auto& g = shared.guarded;
        g.input_closed = true;
        g.closing = true;
        dropped = std::move(g.pending);
        g.pending.reset();
        dropped_lsp = std::move(g.pending_lsp);
        g.pending_lsp.reset();
        g.owner_context.reset();
        set_reason(g, reason);
    }
}

std::string_view reason_word(std::uint8_t number) {
    switch (number) {
        case 0: return session::kInputClosed;
        case 1: return session::kInputUnavailable;
        case 2: return session::kOutputUnavailable;
        case 3: return session::kProtocolRejected;
        default: return session::kMountStopping;
    }
}

}  // namespace

SqlEditorOwnerGuard::~SqlEditorOwnerGuard() {
    if (shared_) session::take_for_shutdown(*shared_, session::kInputClosed);
}

namespace session {

void take_for_shutdown(SqlEditorShared& shared, std::string_view reason) {
    close_input(shared, reason);
    if (shared.slot) execution::request_stop(*shared.slot);
    shared.wake.notify_all();
}

void take_for_shutdown(SqlEditorShared& shared, std::uint8_t reason_number) {
    take_for_shutdown(shared, reason_word(reason_number));
}

SqlEditorCleanupReport abandon(SqlEditorShared& shared) {
    close_input(shared, kOwnerUnavailable);
    if (shared.slot) execution::detach_and_stop(*shared.slot);
    shared.wake.notify_all();
    std::string_view reason;
    {
        Lock lock(shared.lock);
        reason = shared.guarded.disconnect_reason.value_or(kOwnerUnavailable);
    }
    return ownership_lost_report(shared.route, reason);
}

}  // namespace session

SqlEditorCleanupReport ownership_lost_report(const SqlEditorRoute& route, std::string_view reason) {
    return {route, boost::json::object{{"ownerId", route.ownerId},
                                       {"verified", false},
                                       {"cleanup", boost::json::object{{"ownershipLost", true}, {"cleanupUnknown", true}}},
                                       {"lastOperation", nullptr},
                                       {"disconnectReason", reason}}};
}

zezuz::ZezuzError owner_failed_error() {
    return sql::new_zezuz_error(zezuz::ErrorCategory::Unknown, "SQL editor owner failed; cleanup unknown; no replay");
}

bool send_response(OutputSender& sender, SqlEditorShared& shared, boost::json::value item) {
    if (sender.try_send(std::move(item))) return true;
    session::take_for_shutdown(shared, session::kOutputUnavailable);
    return false;
}

boost::json::object reject_request(const Request& request, LspStatus code) {
    if (request.type == RequestType::complete) return session::refused_complete_answer(request.snapshot, code);
    if (request.type == RequestType::run) return session::refused_run_answer(request.snapshot, code);
    return boost::json::object{{"ok", false}, {"code", to_string(code)}};
}

boost::json::object controller::request_cancel(execution::ExecutionSlot* slot, std::string_view runId,
                                               std::int32_t runSeq) {
    if (!slot) return boost::json::object{{"ok", false}, {"code", "unavailable"}};
    return execution::cancel_run(*slot, runId, runSeq);
}

boost::json::object controller::deliver_parameters(execution::ExecutionSlot* slot, std::string_view runId,
                                                   std::int32_t runSeq, std::string_view challengeId,
                                                   std::uint64_t index, std::vector<Input> inputs) {
    if (!slot) return boost::json::object{{"ok", false}, {"code", "notAwaitingParameters"}};
    return execution::accept_parameters(*slot, runId, runSeq, challengeId, index, std::move(inputs));
}

SubmitResult submit_request(SqlEditorShared& shared, std::string_view line) {
    {
        Lock lock(shared.lock);
        if (shared.guarded.input_closed) return SubmitResult::Closed;
    }
    if (line.size() > kMaxRequestLine) {
        session::take_for_shutdown(shared, session::kProtocolRejected);
        return SubmitResult::Rejected;
    }
    auto read = read_request_line(line);
    if (!read) {
        session::take_for_shutdown(shared, session::kProtocolRejected);
        return SubmitResult::Rejected;
    }
    Request request = std::move(*read);
    auto sender = shared.output.lock();
    if (!sender) {
        session::take_for_shutdown(shared, session::kOutputUnavailable);
        return SubmitResult::Closed;
    }
    const auto seq = request.seq;
    const auto type = request.type;
    auto answer = [&](std::int32_t answer_seq, RequestType answer_type, boost::json::object body) {
        send_response(*sender, shared, response_envelope(shared.route, answer_seq, answer_type, std::move(body)));
    };

    Lock lock(shared.lock);
    auto& g = shared.guarded;
    if (g.input_closed) return SubmitResult::Closed;
    if (!request_admissible(request, line.size(), g.last_seq)) {
        lock.unlock();
        session::take_for_shutdown(shared, session::kProtocolRejected);
        return SubmitResult::Rejected;
    }
    g.last_seq = seq;

    switch (type) {
        case RequestType::cancel: {
            lock.unlock();
            auto body = controller::request_cancel(shared.slot.get(), *request.runId, *request.runSeq);
            answer(seq, type, std::move(body));
            return SubmitResult::Accepted;
        }
        case RequestType::parameters: {
            lock.unlock();
            auto body = controller::deliver_parameters(shared.slot.get(), *request.runId, *request.runSeq,
                                                       *request.challengeId, *request.index,
                                                       std::move(*request.inputs));
            answer(seq, type, std::move(body));
            return SubmitResult::Accepted;
        }
        case RequestType::ping: {
            boost::json::object body{{"ok", true}, {"closing", g.closing}};
            lock.unlock();
            answer(seq, type, std::move(body));
            return SubmitResult::Accepted;
        }
        case RequestType::close: {
            g.input_closed = true;
            g.closing = true;
            set_reason(g, session::kRequested);
            if (shared.slot) execution::request_stop(*shared.slot);
            g.close_requested = true;
            g.close_seq = seq;
            auto taken = std::move(g.pending);
            g.pending.reset();
            auto taken_lsp = std::move(g.pending_lsp);
            g.pending_lsp.reset();
            g.owner_context.reset();
            lock.unlock();
            taken_lsp.reset();
            if (taken) answer(taken->seq, taken->type, reject_request(*taken, LspStatus::superseded));
            shared.wake.notify_all();
            return SubmitResult::Accepted;
        }
        default: break;
    }

    auto refuse = [&](LspStatus code) {
        lock.unlock();
        answer(seq, type, reject_request(request, code));
        return SubmitResult::Accepted;
    };
    const bool statement = type == RequestType::run || type == RequestType::commit || type == RequestType::rollback;
    if (g.closing) return refuse(LspStatus::closing);
    if (statement && g.statement_work) return refuse(LspStatus::busy);
    if (type != RequestType::complete && g.pending_lsp &&
        !(type == RequestType::run && g.pending_lsp->kind == controller::LspRequestKind::relationships))
        return refuse(LspStatus::busy);
    if (g.pending && !(type == RequestType::complete && g.pending->type == RequestType::complete))
        return refuse(LspStatus::busy);
    if (type == RequestType::complete) {
        g.completion_requested = true;
        g.completion_seq = seq;
    }
    if (type == RequestType::run) {
        if (auto statement_dto = read_statement_dto(*request.snapshot); statement_dto && shared.slot) {
            if (!execution::claim_for_run(*shared.slot, statement_dto->stamp.requestId, seq))
                return refuse(LspStatus::busy);
        }
    }
    if (statement) g.statement_work = true;
    auto taken_lsp = std::move(g.pending_lsp);
    g.pending_lsp.reset();
    auto taken = std::move(g.pending);
    g.pending = std::move(request);
    lock.unlock();
    if (taken_lsp) taken_lsp->responder.send(std::unexpected(controller::OwnerFailure::superseded));
    if (taken) answer(taken->seq, taken->type, reject_request(*taken, LspStatus::superseded));
    shared.wake.notify_all();
    return SubmitResult::Accepted;
}

zezuz::Result<SqlEditorHandle> start_editor_session(base::async::Executor executor,
                                                     SqlConnectionSettings settings, SqlEditorRoute route,
                                                     std::uint32_t idle_minutes) {
    auto state = session::initial_state(std::move(settings));
    if (!upper_hex(route.zizirUr, 8) || !upper_hex(route.instanceId, 32) || !upper_hex(route.ownerId, 32) ||
        idle_minutes < 1 || idle_minutes > 1440)
        return std::unexpected(sql::new_zezuz_error(zezuz::ErrorCategory::InvalidInput,
                                                    "invalid trusted SQL editor route or idle policy"));
    if (!executor)
        return std::unexpected(
            sql::new_zezuz_error(zezuz::ErrorCategory::Conflict, "SQL editor requires an active runtime"));

    auto [sender, receiver] = base::async::channel<boost::json::value>(kOutputCapacity);
    auto controller_sender = std::make_shared<OutputSender>(std::move(sender));
    auto shared = std::make_shared<SqlEditorShared>();
    shared->route = route;
    shared->output = controller_sender;
    shared->slot = state.slot;
    execution::attach_notifier(*state.slot, *controller_sender, route);

    auto [outcome_sender, outcome_receiver] = base::async::watch<std::optional<SqlEditorOutcome>>(std::nullopt);
    auto cache = std::make_shared<SqlEditorReportView::Cache>();

    const auto idle = std::chrono::duration_cast<base::async::Duration>(std::chrono::minutes(idle_minutes));
    auto controller_task = base::async::spawn(
        executor, controller::run_controller(std::move(state), idle, route, shared, std::move(controller_sender)));
    base::async::spawn(executor, controller::watch_owner(std::move(controller_task), shared, std::move(outcome_sender), cache));

    auto guard = std::make_shared<SqlEditorOwnerGuard>(shared);
    SqlEditorHandle handle{
        .view = {.route = route, .outcome = std::move(outcome_receiver), .cache = std::move(cache), .shared = shared},
        .guard = std::move(guard),
        .output = std::move(receiver),
        .shared = std::move(shared)};
    return handle;
}

base::async::Awaitable<std::optional<boost::json::value>> next_output(SqlEditorHandle& handle) {
    co_return co_await handle.output.recv();
}

SqlEditorCleanupReport settle_report(const SqlEditorReportView& view) {
    std::lock_guard cache_lock(view.cache->lock);
    if (view.cache->report) return *view.cache->report;
    SqlEditorCleanupReport report;
    if (auto shared = view.shared.lock()) report = session::abandon(*shared);
    else report = ownership_lost_report(view.route, session::kOwnerUnavailable);
    view.cache->report = report;
    return report;
}

std::optional<SqlEditorCleanupReport> current_session(const SqlEditorHandle& handle) {
    if (auto outcome = handle.view.outcome.borrow()) return outcome->report;
    std::lock_guard cache_lock(handle.view.cache->lock);
    return handle.view.cache->report;
}

std::optional<SqlEditorCleanupReport> final_report(const SqlEditorReportView& view) {
    if (auto outcome = view.outcome.borrow()) return outcome->report;
    {
        std::lock_guard cache_lock(view.cache->lock);
        if (!view.cache->watcher_ended) return view.cache->report;
    }
    if (auto outcome = view.outcome.borrow()) return outcome->report;
    return settle_report(view);
}

base::async::Awaitable<zezuz::Result<SqlEditorCleanupReport>> wait_final_report(SqlEditorReportView view) {
    auto receiver = view.outcome;
    for (;;) {
        if (auto outcome = receiver.borrow_and_update()) {
            if (outcome->failed) co_return std::unexpected(owner_failed_error());
            co_return outcome->report;
        }
        if (!co_await receiver.changed()) {
            if (auto last = receiver.borrow_and_update()) {
                if (last->failed) co_return std::unexpected(owner_failed_error());
                co_return last->report;
            }
            (void)settle_report(view);
            co_return std::unexpected(owner_failed_error());
        }
    }
}

}  // namespace devoro::editor
