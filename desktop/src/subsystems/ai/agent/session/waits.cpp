/*
 * Merges what a session waits for into one stream of events. Client items held back during
 * start-up come out first, then the lines of the run being taken, then the session's queue.
 * Deadlines and login wake-ups run as tasks of their own that only post a numbered event into that
 * queue, so they never touch the session's state. app_run, app_run_next and app_run_place together
 * are the position in the current run, and every function that takes a line moves them on.
 */
#include "desktop/src/subsystems/ai/agent/session/waits.hpp"

namespace quovanta::subsystems::ai::agent::session {

using base::async::Awaitable;

namespace {

Awaitable<void> post_after(base::async::Clock& clock, base::async::Duration budget, EventSender events, std::uint64_t number) {
    co_await clock.sleep_for(budget);
    // Aborting the handle does not take back an event already queued, so the number tells the
    // receiver which deadline this was.
    SessionEvent e;
    e.kind = SessionEvent::Kind::Deadline;
    e.deadline = number;
    (void)events.try_send(std::move(e));
}

Awaitable<void> post_on_wakeup(base::async::OneshotReceiver<std::monostate> wakeup, EventSender events, std::uint64_t number) {
    (void)co_await wakeup.recv();
    // Whatever recv gives, a value or the end, counts as the wake-up. The number travels in the
    // same field as a deadline's.
    SessionEvent e;
    e.kind = SessionEvent::Kind::LoginWoken;
    e.deadline = number;
    (void)events.try_send(std::move(e));
}

// The next line of the run being taken; the last one carries the run's place.
SessionEvent take_run_line(AgentSession& session) {
    // Needs app_run_next below the run's size. The line is copied, so the event stays valid after
    // the run is let go.
    SessionEvent e;
    e.kind = SessionEvent::Kind::AppLine;
    e.line = std::string(session.app_run.line(session.app_run_next++));
    // In a run of three lines the first two events carry no place; the third brings app_run_next
    // to 3 and takes it along.
    if (session.app_run_next == session.app_run.size()) e.place = std::move(session.app_run_place);
    return e;
}

}  // namespace

Awaitable<std::optional<SessionEvent>> receive_event(AgentSession& session) {
    for (;;) {
        if (session.app_run_next < session.app_run.size()) co_return take_run_line(session);
        // A run taken to its end is let go (the line last taken from it is
        // done with), so that an idle session keeps no run's buffer.
        if (!session.app_run.empty()) {
            session.app_run = LineRun();
            session.app_run_next = 0;
        }
        // An event already queued is taken without a trip through the scheduler.
        auto event = session.events.try_recv();
        if (!event) event = co_await session.events.recv();
        // An ended queue and any event that is not a run go straight to the caller. A run is
        // stored, and the loop goes round to hand out its first line.
        if (!event || event->kind != SessionEvent::Kind::AppLines) co_return event;
        session.app_run = std::move(event->lines);
        session.app_run_next = 0;
        session.app_run_place = std::move(event->place);
    }
}

std::optional<std::string_view> take_run_line_now(AgentSession& session) {
    // A held client item comes before any line, so the caller must fall back to next_event to keep
    // the order.
    if (!session.held_client_items.empty() || session.app_run_next >= session.app_run.size()) return std::nullopt;
    const std::string_view line = session.app_run.line(session.app_run_next++);
    // Only the place is given up here. The run itself stays, because the returned view points into
    // it, until receive_event clears it.
    if (session.app_run_next == session.app_run.size()) session.app_run_place = {};
    return line;
}

bool more_events_ready(const AgentSession& session) {
    return session.app_run_next < session.app_run.size() || session.events.size() > 0;
}

Awaitable<std::optional<SessionEvent>> next_event(AgentSession& session) {
    if (!session.held_client_items.empty()) {
        SessionEvent e = std::move(session.held_client_items.front());
        session.held_client_items.pop_front();
        co_return e;
    }
    co_return co_await receive_event(session);
}

base::async::JoinHandle<void> start_deadline(AgentSession& session, std::uint64_t number, base::async::Duration budget) {
    // The task gets a copy of the sender and a reference to the clock, so the clock must outlive
    // it.
    return base::async::spawn(base::async::unstranded(session.executor), post_after(session.clock, budget, session.self, number));
}

base::async::JoinHandle<void> watch_wakeup(AgentSession& session, base::async::OneshotReceiver<std::monostate> wakeup, std::uint64_t number) {
    return base::async::spawn(base::async::unstranded(session.executor), post_on_wakeup(std::move(wakeup), session.self, number));
}

Awaitable<base::Result<void>> reply(AgentSession& session, const mcp::json::Value& message) {
    // Logged before the send, so a message whose send fails is in the log as well.
    app_server_process::log_protocol_message(app_server_process::Direction::Sent, app_server_process::Peer::AgentClient, message);
    co_return co_await session.client.send_json(message);
}

Awaitable<base::Result<void>> answer_ping(AgentSession& session, const protocol::RelayMessage& ping) {
    protocol::RelayMessage pong;
    pong.kind = protocol::FrameKind::Pong;
    pong.data = ping.data;
    co_return co_await session.client.send_frame(std::move(pong));
}

}  // namespace quovanta::subsystems::ai::agent::session
