#include "zoredidaruv/src/debugger/dap/native/session_run.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/cl.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/selected.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native.hpp"
#include "zoredidaruv/src/debugger/dap/native/attach_cleanup.hpp"
#include "zoredidaruv/src/debugger/dap/native/bounded.hpp"
#include "zoredidaruv/src/debugger/dap/native/hand_over.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/custody.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/proofs.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/cleanup.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup_ready.hpp"
#include "zoredidaruv/src/debugger/dap/native/writes.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"

#include "base/async/oneshot.hpp"
#include "base/log/log.hpp"

#include <deque>
#include <mutex>

namespace zoredidaruv::debugger::dap::native::owner {

namespace json = boost::json;
namespace ch = server::channel;
using base::async::Awaitable;
using base::async::TimePoint;
using diagnostics::StartupStage;
using protocol::NativeEventKind;
using runtime::Messages;
using runtime::NativeRuntimeState;
using zezuz::ErrorCategory;

namespace {

constexpr std::string_view kPreparationFailed = "Native debugger preparation failed";

// ---- the records of parked owners -----------------------------------------------------

struct ParkedRecords {
    std::mutex lock;
    std::deque<json::object> records;
};

ParkedRecords& parked_records() {
    static ParkedRecords records;
    return records;
}

// Keeps the record unless the list is full.
bool keep_parked_record(json::object record) {
    auto& parked = parked_records();
    std::lock_guard guard(parked.lock);
    if (parked.records.size() >= kMaxParkedRecords) return false;
    parked.records.push_back(std::move(record));
    return true;
}

Awaitable<void> park_forever() {
    auto [sender, receiver] = base::async::oneshot<int>();
    (void)co_await receiver.recv();
    (void)sender;
}

// ---- start-up ---------------------------------------------------------------------------

struct StartupOutcome {
    Result<std::unique_ptr<NativeRuntimeState>> runtime;
    std::int32_t request_seq = 0;
    std::string_view kind;
};

Awaitable<StartupOutcome> run_startup(NativeSessionTask& task, CancellationReceiver shutdown) {
    auto& clock = *task.clock;
    runtime::StartupEnvironment environment{task.executor, clock, *task.runtime_services};
    if (auto* attach = std::get_if<attach::AttachContext>(&task.startup)) {
        StartupOutcome outcome{std::unexpected(protocol_error("attach startup cannot be replayed")),
                               static_cast<std::int32_t>(attach->request_seq), "attach"};
        if (attach->startup_begun) co_return outcome;
        attach->startup_begun = true;
        const auto deadline = deadline_after(clock.now(), seconds(60)).value_or(TimePoint::max());
        auto starting = attach::attach_startup(*attach, shutdown, environment);
        outcome.runtime =
            co_await until_deadline(clock, deadline, std::move(starting),
                                    protocol_error("attach startup deadline exceeded; retained cleanup required"));
        co_return outcome;
    }
    auto& launch = std::get<startup::LaunchStartupState>(task.startup);
    StartupOutcome outcome{std::unexpected(protocol_error("native startup cannot be replayed")),
                           launch.launch.request_seq, "launch"};
    if (launch.startup_begun) co_return outcome;
    launch.startup_begun = true;
    if (!launch.startup_deadline)
        launch.startup_deadline = deadline_after(clock.now(), seconds(60)).value_or(TimePoint::max());
    auto starting = startup::launch_startup(launch, shutdown, environment);
    outcome.runtime = co_await until_deadline(
        clock, launch.startup_deadline, std::move(starting),
        connection_error("native startup deadline exceeded; retained resources require cleanup"));
    co_return outcome;
}

// The runtime a failed start-up left in its input.
std::unique_ptr<NativeRuntimeState> take_startup_runtime(NativeSessionTask& task) {
    if (auto* attach = std::get_if<attach::AttachContext>(&task.startup)) return std::move(attach->runtime);
    return std::move(std::get<startup::LaunchStartupState>(task.startup).runtime);
}

void answer_startup_failure(NativeSessionTask& task, const StartupOutcome& outcome, const ZezuzError& error) {
    auto facts = diagnostics::current_startup_diagnostics(task, error.category());
    const bool recorded = native_failure_from_error(task.terminator, error);
    session::ErrorDetails details;
    details.id = 1003;
    if (recorded) details.diagnostics = facts;
    auto response =
        session::error_response(outcome.request_seq, outcome.kind, kPreparationFailed, error.category(), details);
    OwnerOutput batch;
    batch.push_back(std::move(response));
    (void)task.output.try_send(std::move(batch));
    if (recorded) task.cleanup_report->store_work_failure(std::move(facts));
}

// ---- the owner loop -------------------------------------------------------------------------

constexpr std::string_view kReceiptDeadlineExceeded =
    "native inspection receipt deadline exceeded; request will not be replayed";

void prepare_runtime(NativeSessionTask& task, NativeRuntimeState& state, CancellationReceiver shutdown) {
    state.clock = task.clock;
    state.shutdown = std::move(shutdown);
    for (std::size_t i = 0; i < 3; ++i) state.client_capabilities[i] = task.client_flags[i] != 0;
    if (!state.cleanup_report) state.cleanup_report = task.cleanup_report;
    if (state.message_limit == 0) state.message_limit = task.limits.max_message_bytes;
}

// A failure that ends the loop while the client still waits for the answer
// to its launch or attach (the views, the preview or the halt it needed did
// not come through) answers that request as a failed start-up with the
// failure's facts, so that the client learns why the session ends instead of
// seeing it close unanswered.
void answer_owed_startup(NativeSessionTask& task, const ZezuzError& error, json::object facts) {
    const auto& state = *task.runtime;
    if (!state.owed_startup_answer) return;
    const std::string_view kind = std::holds_alternative<attach::AttachContext>(task.startup) ? "attach" : "launch";
    session::ErrorDetails details;
    details.id = 1003;
    details.diagnostics = std::move(facts);
    OwnerOutput batch;
    batch.push_back(session::error_response(*state.owed_startup_answer, kind, kPreparationFailed, error.category(),
                                            details));
    (void)task.output.try_send(std::move(batch));
}

// Records an owner failure of the loop and answers an owed start-up.
void fail_loop(NativeSessionTask& task, const ZezuzError& error, StartupStage stage, NativeEventKind kind,
               std::optional<json::object> snapshot) {
    const auto* state = task.runtime.get();
    auto facts = diagnostics::startup_diagnostics(error.category(), diagnostics::StartupOrigin::NativeOwner, stage,
                                                  state, kind, snapshot, state->requested_module.has_value(),
                                                  *task.clock);
    record_owner_failure(task, error, stage, kind, std::move(snapshot));
    answer_owed_startup(task, error, std::move(facts));
    // The requests still waiting for native work (the connection to the
    // host lost under them, say) are answered as failed before the session
    // ends: nothing else will answer them.
    auto open = runtime::answer_open_work(*task.runtime);
    if (!open.empty()) (void)task.output.try_send(OwnerOutput(std::move(open)));
}

// Routes a request; a refusal is answered with the failure response.
Awaitable<Messages> route_or_refuse(NativeSessionTask& task, NativeRuntimeState& state, const json::object& request,
                                    CancellationReceiver shutdown) {
    auto routing = route_native_request(state, request, std::move(shutdown), *task.clock);
    auto routed = co_await std::move(routing);
    if (routed) co_return std::move(*routed);
    Messages messages;
    messages.push_back(runtime::native_failure_response(state, request, routed.error().category()));
    co_return messages;
}

// The parked control request, once nothing it waited for is open.
Awaitable<Result<Messages>> replay_deferred_control(NativeSessionTask& task, NativeRuntimeState& state,
                                                    CancellationReceiver shutdown) {
    if (!state.pending_control || !state.outbox.empty() || runtime::has_open_work(state)) co_return Messages{};
    auto control = std::move(*state.pending_control);
    state.pending_control.reset();
    if (task.clock->now() >= control.deadline)
        co_return std::unexpected(
            category_error(ErrorCategory::Connection, "original inspection deadline expired before deferred control"));
    auto stop = runtime::verified_stop_position(state);
    if (!stop || (*stop)->id != control.frame_id) {
        Messages messages;
        messages.push_back(runtime::native_failure_response(state, control.request, ErrorCategory::Conflict));
        co_return messages;
    }
    auto routing = route_or_refuse(task, state, control.request, std::move(shutdown));
    co_return co_await std::move(routing);
}

void append(Messages& pending, Messages more) {
    for (auto& message : more) pending.push_back(std::move(message));
}

// The steps of a CL frame's Locals after each wake-up: the batch's names
// asked of the metadata session (a refusal answers the request), an
// evaluation that waited for a CL value read served before the next one,
// then the batch's next value read (or its answer). A failure ends the loop
// at the stage it names.
Awaitable<std::expected<Messages, std::pair<ZezuzError, StartupStage>>> cl_locals_follow_up(
    NativeSessionTask& task, NativeRuntimeState& state, OwnerWaitState& wait, CancellationReceiver shutdown) {
    using Failure = std::pair<ZezuzError, StartupStage>;
    Messages pending;
    if (auto module = runtime::locals::cl::take_metadata_request(state)) {
        auto lent = wait.descriptor
                        ? preparation::lend_metadata_session(*wait.descriptor, *module, task.executor, *task.clock)
                        : Result<void>(std::unexpected(protocol_error("CL metadata session is unavailable")));
        if (!lent) {
            auto applied = runtime::locals::cl::apply_cl_metadata_receipt(state, std::unexpected(lent.error()));
            if (!applied) co_return std::unexpected(Failure{applied.error(), StartupStage::NativeObserve});
            append(pending, std::move(*applied));
        }
    }
    if (state.identifier_queue && !state.pending_evaluation) {
        auto queued = std::move(*state.identifier_queue);
        state.identifier_queue.reset();
        auto stop = runtime::verified_stop_position(state);
        if (task.clock->now() >= queued.deadline) {
            pending.push_back(runtime::native_failure_response(state, queued.request, ErrorCategory::Connection));
        } else if (state.pending_control || !stop || (*stop)->id != queued.frame_key) {
            pending.push_back(runtime::native_failure_response(state, queued.request, ErrorCategory::Conflict));
        } else {
            auto routing = route_or_refuse(task, state, queued.request, std::move(shutdown));
            append(pending, co_await std::move(routing));
            if (state.pending_evaluation)
                if (auto* read = std::get_if<runtime::EvaluationRead>(&*state.pending_evaluation))
                    read->deadline = std::min(read->deadline, queued.deadline);
        }
    }
    auto stepped = runtime::locals::cl::start_cl_locals(state);
    if (!stepped) co_return std::unexpected(Failure{stepped.error(), StartupStage::NativeWrite});
    append(pending, std::move(*stepped));
    co_return pending;
}

// Sends the iteration's batch without waiting; false when the session ends.
bool send_batch(NativeSessionTask& task, Messages& pending) {
    if (pending.empty()) return true;
    auto sent = send_output(task, std::move(pending));
    pending.clear();
    if (sent) return true;
    begin_termination(task.terminator, kOutputClosed);
    record_native_failure(task.terminator, sent.error() == base::async::TrySendError::Full ? ErrorCategory::Conflict
                                                                                           : ErrorCategory::Connection);
    return false;
}

TargetDescriptor* startup_descriptor(NativeSessionTask& task) {
    if (auto* attach = std::get_if<attach::AttachContext>(&task.startup))
        return attach->descriptor ? &*attach->descriptor : nullptr;
    auto& launch = std::get<startup::LaunchStartupState>(task.startup);
    return launch.descriptor ? &*launch.descriptor : nullptr;
}

Awaitable<void> owner_loop(NativeSessionTask& task, CancellationReceiver shutdown) {
    auto& state = *task.runtime;
    // The start-up's descriptor: its metadata session reads the CL variable
    // names of an ILE CL frame whose Locals are asked for.
    OwnerWaitState wait{shutdown, task.requests, state, startup_descriptor(task), *task.clock};
    // A names read that ended while the loop was leaving gives its session
    // back here, so that the finish can close it.
    struct SettleLentSession {
        OwnerWaitState& wait;
        ~SettleLentSession() {
            if (wait.metadata_outcome && wait.descriptor)
                (void)preparation::settle_owner_result(*wait.descriptor, std::move(*wait.metadata_outcome));
        }
    } settle{wait};
    for (;;) {
        Messages pending;
        auto waiting = wait_for_winner(wait);
        const auto winner = co_await std::move(waiting);
        auto wakeup = wakeup_at_once(wait, winner);
        if (!wakeup) {
            auto taking = waited_wakeup(wait, winner);
            wakeup.emplace(co_await std::move(taking));
        }
        auto& woken = *wakeup;
        if (std::holds_alternative<CancelledWakeup>(woken)) co_return;
        if (auto* input = std::get_if<RequestWakeup>(&woken)) {
            if (!input->request) {
                begin_termination(task.terminator, kInputClosed);
                co_return;
            }
            auto routing = route_or_refuse(task, state, *input->request, shutdown);
            append(pending, co_await std::move(routing));
        } else if (auto* metadata = std::get_if<MetadataWakeup>(&woken)) {
            auto applied = runtime::locals::cl::apply_cl_metadata_receipt(state, std::move(metadata->names));
            if (!applied) {
                fail_loop(task, applied.error(), StartupStage::NativeObserve, NativeEventKind::None, std::nullopt);
                co_return;
            }
            append(pending, std::move(*applied));
        } else if (auto* controller = std::get_if<ControllerWakeup>(&woken)) {
            if (!controller->item) {
                // A read-only inspection that did not answer in time is
                // answered and retired; only a deadline still passed after
                // that (a write, control, the start-up) ends the session.
                const bool overdue = controller->item.error().display() == kReceiptDeadlineExceeded;
                auto expired = overdue ? runtime::expire_overdue_inspections(state) : Messages{};
                const auto next = runtime::earliest_receipt_deadline(state);
                if (expired.empty() || (next && *next <= task.clock->now())) {
                    fail_loop(task, controller->item.error(), StartupStage::NativeRead, NativeEventKind::None,
                              std::nullopt);
                    co_return;
                }
                append(pending, std::move(expired));
            } else {
                const auto kind = protocol::kind_of(*controller->item);
                // What a failure records of the event. A stop's facts are
                // taken only when its application fails, from a copy of the
                // event's fields they read (not its message): they read the
                // event and the session's sources and requested module,
                // which applying a stop leaves as they were, and building
                // them for every stop cost more than the copy.
                std::optional<protocol::ContextEvent> stop;
                std::optional<json::object> snapshot;
                if (const auto* context = std::get_if<protocol::ContextEvent>(&*controller->item))
                    stop = protocol::ContextEvent{.view = context->view,
                                                  .line = context->line,
                                                  .mask = context->mask,
                                                  .watch = context->watch,
                                                  .program_type = context->program_type,
                                                  .program = context->program,
                                                  .module = context->module};
                else
                    snapshot = diagnostics::event_diagnostics(*controller->item, &state, state.sources.library,
                                                              state.sources.program, state.requested_module);
                auto applied = apply_native_message(state, std::move(*controller->item));
                if (!applied) {
                    if (stop)
                        snapshot = diagnostics::event_diagnostics(protocol::NativeEvent(std::move(*stop)), &state,
                                                                  state.sources.library, state.sources.program,
                                                                  state.requested_module);
                    fail_loop(task, applied.error(), StartupStage::NativeObserve, kind, std::move(snapshot));
                    co_return;
                }
                if (!state.outbox.empty()) {
                    auto flushing = send_outgoing_requests(state);
                    if (auto flushed = co_await std::move(flushing); !flushed) {
                        fail_loop(task, flushed.error(), StartupStage::NativeWrite, kind, std::nullopt);
                        co_return;
                    }
                }
                append(pending, std::move(*applied));
            }
        }
        // The Locals requests waiting in their queue are served (or answered
        // as expired) after every step.
        if (!state.locals_selection.locals_queue.empty()) {
            auto draining = runtime::locals::selected::handle_locals_request(state);
            auto drained = co_await std::move(draining);
            if (!drained) {
                fail_loop(task, drained.error(), StartupStage::NativeWrite, NativeEventKind::None, std::nullopt);
                co_return;
            }
            append(pending, std::move(*drained));
        }
        // Skipped, as a coroutine, when it has nothing to do: no CL batch
        // and no identifier request it may serve now.
        if (state.locals_selection.cl_batch || (state.identifier_queue && !state.pending_evaluation)) {
            auto following = cl_locals_follow_up(task, state, wait, shutdown);
            if (auto followed = co_await std::move(following); followed) {
                append(pending, std::move(*followed));
            } else {
                fail_loop(task, followed.error().first, followed.error().second, NativeEventKind::None,
                          std::nullopt);
                co_return;
            }
        }

        // A mounted breakpoint replacement goes on once what it waited for is done.
        if (state.deferred_breakpoint_replacement && !state.mounted_page_pending) {
            auto replacing = runtime::breakpoints::mounted::replace_mounted_breakpoints(state);
            auto replaced = co_await std::move(replacing);
            if (!replaced) {
                fail_loop(task, replaced.error(), StartupStage::NativeWrite, NativeEventKind::None, std::nullopt);
                co_return;
            }
            append(pending, std::move(*replaced));
        }

        // The flush and the deferred control are coroutines: skipped when they have nothing to do.
        if (!state.outbox.empty()) {
            auto flushing = send_outgoing_requests(state);
            if (auto flushed = co_await std::move(flushing); !flushed) {
                fail_loop(task, flushed.error(), StartupStage::NativeWrite, NativeEventKind::None, std::nullopt);
                co_return;
            }
        }
        if (state.pending_control) {
            auto replaying = replay_deferred_control(task, state, shutdown);
            auto replayed = co_await std::move(replaying);
            if (!replayed) {
                fail_loop(task, replayed.error(), StartupStage::NativeWrite, NativeEventKind::None, std::nullopt);
                co_return;
            }
            append(pending, std::move(*replayed));
        }

        if (!send_batch(task, pending)) co_return;
        if (state.program_completed) {
            begin_termination(task.terminator, kProgramCompleted);
            co_return;
        }
    }
}

// ---- the finish ---------------------------------------------------------------------------------

struct Finish {
    std::optional<ErrorCategory> outcome;
    bool retained = false;
    TimePoint deadline;
};

void keep_first(Finish& finish, ErrorCategory category) {
    if (!finish.outcome) finish.outcome = category;
}

Awaitable<void> native_cleanup(NativeSessionTask& task, Finish& finish) {
    auto& state = *task.runtime;
    if (state.cleanup_stage == 6) {
        if (state.cleanup_outcome) keep_first(finish, *state.cleanup_outcome);
        co_return;
    }
    if (state.cleanup_stage == 5 || state.native.stopping) {
        // A cleanup that ran already is never run again.
    } else {
        if (ch::attach_cleanup_release_available(*state.channel_state)) {
            auto plan = attach_cleanup::collect_attach_breakpoints(state);
            if (!plan) {
                keep_first(finish, plan.error().category());
                co_return;
            }
            runtime::AttachBreakpointCleanup breakpoints;
            for (const auto& [key, text] : plan->breakpoints) breakpoints.remaining.emplace(key, std::string());
            breakpoints.deadline = finish.deadline;
            state.initial_attach_breakpoints = std::move(breakpoints);
            state.cleanup_stage = runtime::cleanup::kStageBreakpoints;
        }
        state.retained_runtime = attach_cleanup::take_runtime_for_cleanup(state);
    }
    state.native.stopping = true;
    runtime::clear_stop_state(state);
    sources::reset_compiled_sources(state.sources);
    ch::set_channel_flag(*state.channel_state);
    if (!state.cleanup_deadline) state.cleanup_deadline = finish.deadline;

    std::optional<ZezuzError> failure;
    if (state.cleanup_stage != 5) {
        auto cleaning = runtime::cleanup::run_native_cleanup(state, *state.cleanup_deadline);
        auto cleaned = co_await until_deadline(
            *task.clock, state.cleanup_deadline, std::move(cleaning),
            category_error(ErrorCategory::Connection, "native cleanup deadline exceeded; outcome unknown"));
        if (!cleaned && state.cleanup_stage == runtime::cleanup::kStageBreakpoints) {
            keep_first(finish, ErrorCategory::Unknown);
            co_return;
        }
        if (!cleaned) {
            QV_WARN("zoredidaruv::owner", "native cleanup is not verified", {"error", cleaned.error().display()});
            state.cleanup_outcome = cleaned.error().category();
        }
        state.cleanup_stage = 5;
    }
    if (state.channel) {
        auto stopping = ch::signal_shutdown(*state.channel);
        co_await std::move(stopping);
    }
    if (!state.cleanup_outcome) state.cleanup_report->record_session_release_verified();
    state.cleanup_stage = 6;
    if (state.cleanup_outcome) keep_first(finish, *state.cleanup_outcome);
}

json::object quarantine_record(const TargetDescriptor& descriptor, const NativeRuntimeState* state) {
    std::optional<std::string> job;
    if (state) job = state->target_job;
    return attach::unknown_cleanup_detail(descriptor, job);
}

Awaitable<void> launch_releases(NativeSessionTask& task, Finish& finish) {
    auto& launch = std::get<startup::LaunchStartupState>(task.startup);
    if (launch.channel) {
        auto stopping = ch::signal_shutdown(*launch.channel);
        co_await std::move(stopping);
        launch.channel.reset();
    }
    if (!launch.descriptor) co_return;
    auto& descriptor = *launch.descriptor;
    const auto* state = task.runtime.get();
    bool reclaim = state != nullptr;
    if (ch::launch_start_admitted(*task.channel_state) && !(state && state->reclamation_permitted)) {
        keep_first(finish, ErrorCategory::Unknown);
        finish.retained = true;
        reclaim = false;
    }
    if (reclaim) {
        auto proving = preparation::verify_target_inactivity(descriptor, state->target_job, *task.clock);
        auto proven = co_await until_deadline(*task.clock, finish.deadline, std::move(proving),
                                              unknown_error("exact target job inactivity was not verified"));
        if (proven) {
            task.cleanup_report->record_target_reclaimed();
        } else {
            keep_first(finish, ErrorCategory::Unknown);
            finish.retained = true;
        }
    }
    if (!finish.retained) {
        auto closing = preparation::close_metadata_session(descriptor, *task.clock);
        auto closed = co_await until_deadline(*task.clock, finish.deadline, std::move(closing),
                                              unknown_error(preparation::kCloseUnverified));
        if (closed) {
            task.cleanup_report->record_preparation_cleanup();
        } else {
            keep_first(finish, ErrorCategory::Unknown);
            finish.retained = true;
        }
    }
    if (finish.retained) task.cleanup_report->store_recovery(quarantine_record(descriptor, state));
}

Awaitable<void> attach_releases(NativeSessionTask& task, Finish& finish) {
    auto& attach = std::get<attach::AttachContext>(task.startup);
    const bool refused = attach.refusal_mark;
    if (attach.channel) {
        if (refused) {
            auto stopping = ch::signal_shutdown(*attach.channel);
            co_await std::move(stopping);
            attach.channel.reset();
            keep_first(finish, ErrorCategory::Unknown);
        } else if (ch::read_channel_status(*attach.channel).start_admitted) {
            keep_first(finish, ErrorCategory::Unknown);
        } else {
            auto releasing = attach::release_partial_attach(*attach.channel, task.cleanup_report);
            auto released = co_await until_deadline(*task.clock, finish.deadline, std::move(releasing),
                                                    protocol_error("partial attach cleanup timed out"));
            if (released) {
                auto stopping = ch::signal_shutdown(*attach.channel);
                co_await std::move(stopping);
                task.cleanup_report->record_session_release_verified();
                attach.channel.reset();
            } else {
                keep_first(finish, ErrorCategory::Unknown);
            }
        }
    }
    if (!attach.descriptor) co_return;
    bool cleaned = false;
    if (!finish.outcome || refused) {
        auto closing = preparation::close_metadata_session(*attach.descriptor, *task.clock);
        auto closed = co_await until_deadline(*task.clock, finish.deadline, std::move(closing),
                                              unknown_error(preparation::kCloseUnverified));
        if (closed) {
            task.cleanup_report->record_preparation_cleanup();
            cleaned = true;
        } else {
            keep_first(finish, ErrorCategory::Unknown);
        }
    }
    if (!finish.outcome || (refused && cleaned)) co_return;
    finish.retained = true;
    task.cleanup_report->store_recovery(quarantine_record(*attach.descriptor, task.runtime.get()));
}

Awaitable<void> finish_native_session(NativeSessionTask task) {
    Finish finish;
    const auto entry = task.terminator.termination->entry();
    finish.deadline = entry ? entry->deadline : begin_termination(task.terminator, kNativeFailure);
    if (!task.runtime) task.runtime = take_startup_runtime(task);
    if (task.runtime) {
        auto cleaning = native_cleanup(task, finish);
        co_await std::move(cleaning);
    }
    if (std::holds_alternative<startup::LaunchStartupState>(task.startup)) {
        auto releasing = launch_releases(task, finish);
        co_await std::move(releasing);
    } else {
        auto releasing = attach_releases(task, finish);
        co_await std::move(releasing);
    }
    hand_over_retained_owner(task, finish.outcome, false, finish.retained);
    if (!finish.retained) co_return;

    // The host keeps resources: their record stays, the rest goes.
    json::object record;
    record["cleanupId"] = task.session ? std::string(task.session->cleanup_id()) : std::string();
    const auto facts = task.cleanup_report->snapshot();
    if (facts.recovery) record["recovery"] = *facts.recovery;
    if (facts.target_job) record["targetJob"] = *facts.target_job;
    if (keep_parked_record(std::move(record))) co_return;
    QV_ERROR("zoredidaruv::owner", "parked native owner records are full; the owner keeps its resources");
    co_await park_forever();
}

}  // namespace

Result<Messages> apply_native_message(NativeRuntimeState& state, protocol::NativeEvent event) {
    if (state.native.stopping || state.native.engine_failed)
        return std::unexpected(protocol_error("native work evidence is no longer usable"));
    auto applied = runtime::apply_native_reply(state, std::move(event));
    // A setBreakpoints answer a receipt completes is shown on its mounted document.
    if (applied && state.behaviour) applied = state.behaviour->answer_set_breakpoints(state, std::move(*applied));
    if (!applied) {
        state.native.engine_failed = true;
        if (state.channel_state) ch::set_channel_flag(*state.channel_state);
    }
    return applied;
}

Awaitable<void> run_native_session(NativeSessionTask task) {
    auto shutdown = task.terminator.shutdown->subscribe();
    if (!task.runtime) {
        auto starting = run_startup(task, shutdown);
        auto outcome = co_await std::move(starting);
        if (!outcome.runtime) {
            const auto error = outcome.runtime.error();
            answer_startup_failure(task, outcome, error);
            co_await finish_native_session(std::move(task));
            co_return;
        }
        task.runtime = std::move(*outcome.runtime);
    }
    prepare_runtime(task, *task.runtime, shutdown);
    auto looping = owner_loop(task, shutdown);
    co_await std::move(looping);
    co_await finish_native_session(std::move(task));
}

NativeSessionServices native_session_services() {
    NativeSessionServices services;
    services.run_native_session = [](NativeSessionTask task) { return run_native_session(std::move(task)); };
    services.runtime = native_runtime_services();
    return services;
}

json::array parked_owner_records() {
    auto& parked = parked_records();
    std::lock_guard guard(parked.lock);
    json::array records;
    for (const auto& record : parked.records) records.push_back(record);
    return records;
}

}  // namespace zoredidaruv::debugger::dap::native::owner
