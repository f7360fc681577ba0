/*
 * Turns the native receipts that report a stop of the debugged program into client messages,
 * checking each against the compiled sources first. A stop moves through the phases in
 * NativeRuntimeState: apply_context validates the position and queues the stack and threads
 * requests, apply_stack numbers the frames, and apply_threads confirms the thread and reaches
 * Stopped. A plain breakpoint hit then goes to settle_breakpoint_stop, which shows it, prints its
 * log message or lets the program run on. A log message with variables is held in
 * retained_breakpoint_stop while advance_logpoint and apply_logpoint_value alternate, one receipt
 * per variable. Native requests are only queued here, in the outbox.
 */
#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"
#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/transaction.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/control.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/values.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup_ready.hpp"

#include "base/bytes.hpp"

#include <boost/json/array.hpp>

namespace zoredidaruv::debugger::dap::native::runtime {

namespace json = boost::json;
using protocol::ContextEvent;

namespace {

// Bits of a Context's mask. The four reasons add up to 0x47, the value apply_context masks with;
// kIgnored may accompany any of them and is stripped before a mask is compared for equality.
constexpr std::uint32_t kException = 0x1;
constexpr std::uint32_t kBreakpoint = 0x2;
constexpr std::uint32_t kStep = 0x4;
constexpr std::uint32_t kHalt = 0x40;
constexpr std::uint32_t kIgnored = 0x1000;
// Cast to a signed line this is -1, so it can never equal a stop line, which apply_context keeps
// at 1 or above.
constexpr std::uint32_t kNoLine = 0xFFFFFFFF;
// Set a little above 7.2 so that a data version of exactly 7.2 compares as older.
constexpr double kEmptyTextVersion = 7.20001;

ZezuzError mismatch() { return protocol_error("native stop identity/range/reason does not match compiled execution"); }

// Every kind but 1 falls back to Program, so a caller that must refuse unknown kinds has to check
// the range first, as stop_path_matches_view does.
NativeObjectKind object_kind(std::uint32_t kind) {
    return kind == 1 ? NativeObjectKind::ServiceProgram : NativeObjectKind::Program;
}

bool stop_path_matches_view(std::string_view path, const ProgramViewRow& view) {
    if (view.program_kind > 1) return false;
    return object_path_matches(object_kind(view.program_kind), path, view.library, view.program);
}

// The module and kind are compared as well as the view name, so a row from another object that
// reuses a view name does not pass for the stopped frame.
bool row_at_stop(const protocol::StackRow& row, const ProgramViewRow& view, std::int32_t line) {
    return row.view_name == view.view_id && row.library == view.library && row.program == view.program &&
           row.module == view.module && row.program_kind == view.program_kind &&
           static_cast<std::int32_t>(row.line) == line;
}

// For inspections only: a request that makes the program run needs CommandKind::ExecutionControl
// and is pushed directly, as in resume_after_hit.
void queue_request(NativeRuntimeState& state, std::uint32_t kind, std::vector<std::uint8_t> payload = {}) {
    state.outbox.push_back({kind, server::channel::CommandKind::Inspection, std::move(payload)});
}

// The field order is the wire layout: a leading 1, library, program, one more string for newer
// data versions, the program kind and a closing 0. The result is copied out of the SecureBuffer
// because the outbox holds plain vectors.
Result<std::vector<std::uint8_t>> views_request(const NativeRuntimeState& state) {
    base::SecureBuffer payload;
    base::append_u32(payload, 1);
    if (auto r = encode_request_string(payload, state.sources.library); !r) return std::unexpected(r.error());
    if (auto r = encode_request_string(payload, state.sources.program); !r) return std::unexpected(r.error());
    if (state.data_version >= kEmptyTextVersion)
        if (auto r = encode_request_string(payload, ""); !r) return std::unexpected(r.error());
    base::append_u32(payload, state.sources.program_kind);
    base::append_u32(payload, 0);
    return std::vector<std::uint8_t>(payload.data(), payload.data() + payload.size());
}

std::vector<std::uint8_t> threads_request() {
    // Nothing secret in it: written straight into the outbox's buffer.
    std::vector<std::uint8_t> payload;
    // The payload is a single 32-bit number, so four bytes are its whole size.
    payload.reserve(4);
    base::append_u32(payload, 2);
    return payload;
}

// Handles the one Context accepted while Configuring. The caller has already checked that the halt
// bit is set and that there is no view or line, so only the remaining bits and the program's
// identity are checked here.
Result<Messages> startup_halt(NativeRuntimeState& state, const ContextEvent& event) {
    const auto refuse = [] { return std::unexpected(protocol_error("startup halt identity/reason mismatch")); };
    if ((event.mask & ~(kHalt | kIgnored)) != 0) return refuse();
    if (event.program_type && *event.program_type != state.sources.program_kind) return refuse();
    if (event.program && !object_path_matches(object_kind(state.sources.program_kind), *event.program,
                                              state.sources.library, state.sources.program))
        return refuse();
    const bool attach = server::channel::read_channel_status(*state.channel_state).external_target;
    // A nonzero watch number refuses the halt only for an attached job; for a launched target it
    // is let through.
    if (event.watch != 0 && attach) return refuse();
    // The view inventory is asked for only when nothing is known of it yet. views_requested keeps
    // a second halt from queueing the request again.
    if (!state.main_view && !state.views_requested && state.sources.sources.empty()) {
        auto payload = views_request(state);
        if (!payload) return std::unexpected(std::move(payload).error());
        state.views_requested = true;
        state.native.inventory_requested = true;
        // The inventory gets no time of its own: it must arrive by the deadline the start-up
        // receipt already had.
        state.inventory_deadline = state.startup_receipt_deadline;
        queue_request(state, 503, std::move(*payload));
    }
    // Set before the answer is built below, since the configuration release depends on a verified
    // halt.
    state.native.halt_verified = true;
    state.native.initial_halt_seen = true;
    if (attach)
        if (auto granted = server::channel::grant_cleanup_release(*state.channel_state); !granted)
            return std::unexpected(granted.error());
    return answer_startup_ready(state);
}

// Validates a reported stop completely before it touches the state, then records it and asks for
// the evidence that confirms it. The client is told nothing yet: the stopped event waits for the
// stack and the threads.
Result<std::optional<Messages>> apply_context(NativeRuntimeState& state, const ContextEvent& event) {
    if (state.retained_breakpoint_stop)
        return std::unexpected(protocol_error("unexpected execution Context during a retained breakpoint stop"));
    const std::uint32_t flags = event.mask;
    // A failure text is accepted only with a pure exception: mask 0x1001 passes, because 0x1000 is
    // stripped, while 0x3 with a message is refused.
    if (event.message && (flags & ~kIgnored) != kException)
        return std::unexpected(protocol_error("native non-exception Context reported a failure"));
    const auto phase = state.native.phase;
    // While the stack or threads of one stop are still awaited, a second Context is refused, so
    // two stops cannot mix their receipts. Configuring returns from its own case, because a
    // start-up halt has no view for the lookup below.
    switch (phase) {
        case RuntimePhase::Completed:
        case RuntimePhase::AwaitStack:
        case RuntimePhase::AwaitThreads:
            return std::unexpected(protocol_error("unexpected native execution Context"));
        case RuntimePhase::Configuring:
            if (!event.view.empty() || event.line != kNoLine || (flags & kHalt) == 0)
                return std::unexpected(protocol_error("unexpected native execution Context"));
            {
                auto answered = startup_halt(state, event);
                if (!answered) return std::unexpected(std::move(answered).error());
                return std::optional<Messages>(std::move(*answered));
            }
        default:
            break;
    }
    const auto found = sources::find_reference_by_name(state.sources, event.view);
    if (!found) return std::unexpected(protocol_error("native stop has no registered compiled SOURCE view"));
    const auto& [reference, view] = *found;
    // A line above the signed range turns negative here and is caught by the lower bound; the
    // upper bound is the view's own line count.
    const auto line = static_cast<std::int32_t>(event.line);
    if (line < 1 || line > view.line_count) return std::unexpected(mismatch());
    if (event.program_type && *event.program_type != view.program_kind) return std::unexpected(mismatch());
    if (event.program && !stop_path_matches_view(*event.program, view)) return std::unexpected(mismatch());
    if (event.module && *event.module != view.module) return std::unexpected(mismatch());
    const std::uint32_t reason = flags & 0x47;
    constexpr std::uint32_t kAllowed = 0x1047;
    // A step that lands on a breakpoint (0x2 + 0x4 = 0x6) and an exception are accepted only while
    // a stop is awaited or the program runs, and without a watch number. In AwaitEntry both are
    // therefore refused.
    if (reason == (kBreakpoint | kStep) || (flags & kException) != 0) {
        if ((phase != RuntimePhase::AwaitContext && phase != RuntimePhase::Running) || (flags & ~kAllowed) != 0 ||
            event.watch != 0)
            return std::unexpected(mismatch());
    } else if ((flags & ~kAllowed) != 0) {
        return std::unexpected(mismatch());
    }
    // Exactly one reason may be set, except for breakpoint with step. Mask 0x1006 gives reason 0x6
    // and passes; 0x3 (exception with breakpoint) and 0x0 do not.
    if (reason != kException && reason != kBreakpoint && reason != kStep && reason != (kBreakpoint | kStep) &&
        reason != kHalt)
        return std::unexpected(mismatch());
    // The first stop of a launched program has to be a step into the main view; a stop elsewhere
    // would otherwise be shown as the entry.
    if (phase == RuntimePhase::AwaitEntry &&
        ((flags & kStep) == 0 || !state.main_view || state.main_view->view_id != event.view))
        return std::unexpected(protocol_error("native entry stop did not match the main compiled view"));

    // The old stop is dropped only now that all checks have passed, so a refused Context leaves it
    // as it was. It must also come before the new fields are filled in below.
    clear_stop_state(state);
    forget_expired_receipts(state);
    // Marks the stops whose hit count or log message may decide whether the client sees them. Mask
    // 0x1002 while Running qualifies; 0x6 or a nonzero watch number does not, although both are
    // still reported as "breakpoint".
    state.plain_breakpoint_stop =
        phase == RuntimePhase::Running && event.watch == 0 && (flags & ~kIgnored) == kBreakpoint;
    // The order of these tests is the precedence: a mask of 0x6 is named "breakpoint", not "step",
    // and the entry step is named "entry".
    if (phase == RuntimePhase::AwaitEntry) {
        state.plain_breakpoint_stop = false;
        state.stop_reason = "entry";
    } else if (flags & kException) {
        state.stop_reason = "exception";
    } else if (flags & kBreakpoint) {
        state.stop_reason = "breakpoint";
    } else if (flags & kStep) {
        state.stop_reason = "step";
    } else {
        state.stop_reason = "pause";
    }
    // apply_stack and apply_threads dereference stop_position without a check; they may do so
    // because the phase leaves for AwaitStack only after it is set.
    state.stop_position = view;
    state.stop_reference = reference;
    state.stop_line = line;
    state.native.phase = RuntimePhase::AwaitStack;
    // A deadline already running is kept, so the stop does not gain another 15 seconds.
    // apply_threads clears it once the stop is verified.
    if (!state.stop_deadline) state.stop_deadline = deadline_after(state.clock->now(), seconds(15));
    // The stack and the threads of the stop are asked for together, so that
    // the stop costs one exchange with the host instead of two; their
    // receipts are still checked in that order.
    queue_request(state, 512);
    queue_request(state, 513, threads_request());
    return std::optional<Messages>(Messages{});
}

Result<std::optional<Messages>> apply_threads(NativeRuntimeState& state, const protocol::ThreadsEvent& event);

// Accepts the stack of the stop recorded by apply_context and then, if the threads receipt was
// parked, finishes the stop in the same call.
Result<std::optional<Messages>> apply_stack(NativeRuntimeState& state, protocol::StackEvent& event) {
    if (state.native.phase != RuntimePhase::AwaitStack)
        return std::unexpected(protocol_error("unsolicited native stack receipt"));
    // Counted before the rows are moved into frames, since the comparison needs their texts. No
    // matching row, or two of them, refuses the stack.
    const auto at_stop = std::count_if(event.rows.begin(), event.rows.end(), [&](const protocol::StackRow& row) {
        return row_at_stop(row, *state.stop_position, state.stop_line);
    });
    if (at_stop != 1) return std::unexpected(protocol_error("native stack did not confirm the stopped frame"));
    // The receipt is this stop's alone: its texts move into the frames.
    auto frames = number_stack_frames(std::move(event.rows));
    if (!frames) return std::unexpected(std::move(frames).error());
    state.frames = std::move(*frames);
    // Has to precede the replay below: still in AwaitStack, apply_threads would park the receipt
    // again and the stop would never finish.
    state.native.phase = RuntimePhase::AwaitThreads;
    if (auto early = std::move(state.early_threads)) {
        // Moving from an optional leaves it engaged, so without this reset the slot would still
        // count as occupied.
        state.early_threads.reset();
        return apply_threads(state, *early);
    }
    return std::optional<Messages>(Messages{});
}

Result<std::optional<Messages>> apply_threads(NativeRuntimeState& state, const protocol::ThreadsEvent& event) {
    // The threads receipt may overtake the stack receipt (a host that holds
    // one answer back): it waits for the stack, once.
    if (state.native.phase == RuntimePhase::AwaitStack && !state.early_threads) {
        state.early_threads = event;
        return std::optional<Messages>(Messages{});
    }
    // A second early receipt also ends here, because the parking slot is taken and the phase is
    // still AwaitStack.
    if (state.native.phase != RuntimePhase::AwaitThreads || event.rows.size() != 1)
        return std::unexpected(protocol_error("native single-thread suspension was not established"));
    const auto& row = event.rows.front();
    const auto& stop = *state.stop_position;
    // The thread must name the same view, object and line as the Context did, so all three
    // receipts agree before the client hears of the stop.
    const bool confirms = !row.identity.empty() && row.state == 1 && row.stop_confirmed && row.thread_confirmed &&
                          row.position_confirmed && row.view_name == stop.view_id && row.library == stop.library &&
                          row.program == stop.program && row.module == stop.module &&
                          row.program_kind == stop.program_kind &&
                          static_cast<std::int32_t>(row.line) == state.stop_line;
    if (!confirms)
        return std::unexpected(protocol_error("native thread did not confirm the explicit stopped position"));
    // The first stop draws the thread's id; every later one keeps it (and
    // its identity, checked equal).
    if (!state.stopped_thread) {
        auto drawn = allocate_reference();
        if (!drawn) return std::unexpected(std::move(drawn).error());
        state.stopped_thread = StoppedThread{row.identity, *drawn};
    } else if (state.stopped_thread->identity != row.identity) {
        return std::unexpected(protocol_error("native initial thread identity changed"));
    }
    const std::int32_t id = state.stopped_thread->id;
    // Set before the breakpoint is settled, because settling may move the phase on to Running
    // again.
    state.native.phase = RuntimePhase::Stopped;
    state.stop_deadline.reset();
    const auto storage = message::message_storage();
    // A stop that is no breakpoint's to decide is the event as it is:
    // written where it is made.
    if (state.stop_reason != "breakpoint" || !state.plain_breakpoint_stop)
        if (auto written = control::written_stopped(state.stop_reason, id, storage)) {
            Messages messages;
            messages.push_back(std::move(*written));
            return std::optional<Messages>(std::move(messages));
        }
    // Reached by a plain breakpoint, and by any other stop for which written_stopped gave nothing;
    // settle_breakpoint_stop passes the latter through unchanged.
    auto settled = settle_breakpoint_stop(state, control::stopped_value(state.stop_reason, id, storage));
    if (!settled) return std::unexpected(std::move(settled).error());
    return std::optional<Messages>(std::move(*settled));
}

// Host console messages. Without an identifier nothing happens; the
// identifier-absence messages blame the one read-only inspection in
// flight, whose receipt is then answered as unreadable; with none in
// flight nothing can be blamed.
Result<std::optional<Messages>> apply_console(NativeRuntimeState& state, const protocol::ConsoleEvent& event) {
    if (!event.message || event.message->message_id.empty()) return std::optional<Messages>(Messages{});
    const auto& message = *event.message;
    const bool absence = (message.message_id == "CPF7E12" || message.message_id == "CPF7E15") &&
                         message.message_file == "QCPFMSG" &&
                         (message.message_file_library == "*LIBL" || message.message_file_library == "QSYS");
    // No list at all is returned here, unlike the empty list of the branches that dealt with the
    // message.
    if (!absence) return std::optional<Messages>();
    if (mark_console_failure(state)) return std::optional<Messages>(Messages{});
    return std::unexpected(protocol_error("native Console error has no unambiguous read-only drain scope"));
}

}  // namespace

// Keeps the order of the rows and draws a fresh reference for each frame. If one draw fails the
// whole list is dropped, and the caller's state still has its former frames.
Result<std::vector<NativeFrame>> number_stack_frames(std::vector<protocol::StackRow> rows) {
    std::vector<NativeFrame> frames;
    frames.reserve(rows.size());
    for (auto& row : rows) {
        auto id = allocate_reference();
        if (!id) return std::unexpected(std::move(id).error());
        frames.push_back(NativeFrame{std::move(row.view_name), std::move(row.library), std::move(row.program),
                                     std::move(row.module), std::move(row.procedure), row.program_kind,
                                     static_cast<std::int32_t>(row.line), row.language, *id});
    }
    return frames;
}

// Expects a stopped event whose "body" is already an object, since the breakpoint id is written
// into it. An empty result means that the client sees nothing, either because the hit did not
// count or because variables are still being read.
Result<Messages> settle_breakpoint_stop(NativeRuntimeState& state, json::object stopped_event) {
    Messages messages;
    // Only a breakpoint reached while running is decided here; a step that
    // ends on a breakpoint's line is the step's stop.
    if (state.stop_reason != "breakpoint" || !state.plain_breakpoint_stop) {
        messages.push_back(std::move(stopped_event));
        return messages;
    }
    const breakpoints::LogTemplate* log = nullptr;
    const auto outcome = breakpoints::record_stop_hit(state, state.stop_reference, state.stop_line, &log);
    if (outcome == breakpoints::HitOutcome::Stop) {
        // The id is added only if a held breakpoint sits at exactly this source and line;
        // otherwise the event goes out without hitBreakpointIds.
        const auto held = state.native.breakpoints.find(state.stop_reference);
        if (held != state.native.breakpoints.end())
            if (const auto point = held->second.find(state.stop_line); point != held->second.end())
                stopped_event["body"].as_object()["hitBreakpointIds"] = json::array{point->second.id};
        messages.push_back(std::move(stopped_event));
        return messages;
    }
    if (outcome == breakpoints::HitOutcome::Log && log) {
        // A message without identifiers, such as "reached", needs no host read: it is printed at
        // once and the program resumed below.
        const bool literal = std::none_of(log->begin(), log->end(), [](const auto& s) { return s.identifier; });
        if (!literal) {
            // The stop is held while the message's variables are read.
            RetainedBreakpointStop retained;
            // Copied, because the template is used across several later receipts while `log` only
            // points at it.
            retained.log_template = *log;
            retained.deadline = state.clock->now() + std::chrono::seconds(15);
            // Kept rather than discarded: a pause requested during the reads makes
            // advance_logpoint send it after all.
            retained.stopped_event = std::move(stopped_event);
            retained.log = true;
            if (const auto stop = verified_stop_position(state)) retained.frame_id = (*stop)->id;
            // Must be in place before the call below, which dereferences it.
            state.retained_breakpoint_stop = std::move(retained);
            return advance_logpoint(state);
        }
        auto text = breakpoints::format_log_message(*log, [](const std::string&) { return std::string(); });
        messages.push_back(logpoint_output(text));
    }
    // Reached by a printed literal message and by a hit that is not to stop, which leaves
    // `messages` empty.
    resume_after_hit(state);
    return messages;
}

// The line break is added here, so callers pass the text without one: "x=5" goes out as "x=5\n".
json::object logpoint_output(std::string_view text) {
    json::object body{{"category", "console"}, {"output", std::string(text) + "\n"}};
    return json::object{{"type", "event"}, {"event", "output"}, {"body", std::move(body)}};
}

void resume_after_hit(NativeRuntimeState& state) {
    // Not this hit: the program runs on without the client seeing a stop.
    clear_stop_state(state);
    // The phase changes when the resume is queued, not when it is written, so the next Context is
    // judged as coming from a running program.
    state.native.phase = RuntimePhase::Running;
    state.outbox.push_back({509, server::channel::CommandKind::ExecutionControl, {}});
}

// Appends literal parts up to the next variable, queues its read and returns; apply_logpoint_value
// calls it again with the value. For the parts "x=", x, " y=", y with values 5 and 7, the first
// call reads x, the second y, and the third finds no parts left and prints "x=5 y=7". Needs a
// retained stop.
Result<Messages> advance_logpoint(NativeRuntimeState& state) {
    auto& retained = *state.retained_breakpoint_stop;
    const auto& segments = retained.log_template;
    while (retained.next_part < segments.size() && !segments[retained.next_part].identifier)
        retained.output += segments[retained.next_part++].text;
    if (retained.next_part < segments.size()) {
        const auto* stop = state.stop_position ? &*state.stop_position : nullptr;
        if (!stop) return std::unexpected(protocol_error("logpoint stop position is missing"));
        // The upper 16 bits of the compiler number choose the spelling: 0x00170000 gives 0x17 and
        // upper case, 0x00060000 gives 0x6 and the CL form, and anything else keeps the name as
        // written.
        const auto form = stop->compiler >> 16 == 0x17 ? NameForm::UpperCase
                          : stop->compiler >> 16 == 0x6 ? NameForm::ClVariable
                                                        : NameForm::AsWritten;
        const auto name = normalize_variable_name(form, segments[retained.next_part].text);
        auto payload = monitor_request_payload(0, name, stop->view_id, static_cast<std::uint32_t>(state.stop_line));
        if (!payload) return std::unexpected(std::move(payload).error());
        state.outbox.push_back({514, server::channel::CommandKind::Inspection, std::move(*payload)});
        return Messages{};
    }
    // Moved out before the reset, which destroys what `retained` and `segments` refer to; only
    // `finished` may be used from here on.
    auto finished = std::move(retained);
    state.retained_breakpoint_stop.reset();
    Messages messages;
    messages.push_back(logpoint_output(finished.output));
    // The output goes first and the stop after it. The resume is skipped, so the phase stays
    // Stopped as the client is told.
    if (finished.pause_requested) {
        // A pause asked for while the message was read: the stop is shown.
        messages.push_back(std::move(finished.stopped_event));
        return messages;
    }
    resume_after_hit(state);
    return messages;
}

Result<Messages> apply_logpoint_value(NativeRuntimeState& state, const protocol::MonitorsEvent& event) {
    auto& retained = *state.retained_breakpoint_stop;
    if (event.number1 != 0 || event.number2 != 0)
        return std::unexpected(protocol_error("native monitor receipt does not match the logpoint"));
    // A variable that cannot be read does not end the logpoint: its place in the text is filled
    // and the remaining parts are still processed.
    if (event.message || event.nodes.size() != 1) retained.output += "<unavailable>";
    else retained.output += event.nodes.front().value;
    // Steps past the variable just answered; without it advance_logpoint would request the same
    // one again.
    ++retained.next_part;
    return advance_logpoint(state);
}

// Routes an event by its type. It is taken by value, so the stack rows can be moved into the
// frames instead of copied.
Result<std::optional<Messages>> apply_stop_event(NativeRuntimeState& state, protocol::NativeEvent event) {
    if (auto* context = std::get_if<protocol::ContextEvent>(&event)) return apply_context(state, *context);
    if (auto* stack = std::get_if<protocol::StackEvent>(&event)) return apply_stack(state, *stack);
    if (auto* threads = std::get_if<protocol::ThreadsEvent>(&event)) return apply_threads(state, *threads);
    if (auto* console = std::get_if<protocol::ConsoleEvent>(&event)) return apply_console(state, *console);
    if (std::holds_alternative<protocol::InformationEvent>(event)) return std::optional<Messages>(Messages{});
    // A held logpoint claims monitor receipts before the general value handling at the end can see
    // them. Other kinds of event leave `applied` empty and go on below.
    if (state.retained_breakpoint_stop) {
        std::optional<Result<Messages>> applied;
        if (auto* monitor = std::get_if<protocol::MonitorsEvent>(&event)) {
            applied = apply_logpoint_value(state, *monitor);
        } else if (auto* over = std::get_if<protocol::OversizedTreeEvent>(&event);
                   over && over->kind == protocol::kMonitors) {
            // A value of more nodes than a receipt may hold prints as one
            // the host could not read (the receipt without a node).
            applied = apply_logpoint_value(state, protocol::MonitorsEvent{.number1 = over->number1,
                                                                          .number2 = over->number2});
        }
        if (applied) {
            if (!*applied) return std::unexpected(std::move(*applied).error());
            return std::optional<Messages>(std::move(**applied));
        }
    }
    if (auto* placed = std::get_if<protocol::BreakpointsEvent>(&event)) {
        auto applied = breakpoints::apply_breakpoint_update(state, *placed);
        if (!applied) return std::unexpected(std::move(applied).error());
        // A waiting configurationDone is answered only when no breakpoint write and no mounted
        // replacement is still open. It is handed the same list that is returned, and if it fails,
        // the breakpoint messages are dropped with it.
        if (!state.breakpoint_write && !breakpoints::mounted::replacement_open(state))
            if (auto answered = answer_configuration_done(state, *applied); !answered)
                return std::unexpected(std::move(answered).error());
        return std::optional<Messages>(std::move(*applied));
    }
    // Whatever is no stop or breakpoint receipt ends here, including monitor receipts when no
    // logpoint is held.
    return apply_value_event(state, event);
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
