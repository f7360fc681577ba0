// The /ready connection of the desktop client: registered as a ready
// waiter until the ready notification sends it "on_ready", the server shuts
// down or the client leaves.
#include "desktop/src/subsystems/yvo/server/ws/bodies.hpp"

#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

namespace quovanta::yvo::ws {

namespace {

constexpr const char* kReadyLog = "quovanta_lib::subsystems::yvo::server::ws";

// Turns the one-shot signal into an event, so that the handler's loop waits on a single queue. An
// empty recv means the sender went away without sending, and becomes "dropped".
Awaitable<void> watch_ready(base::async::OneshotReceiver<ReadySignal> signal, EventSender events) {
    auto value = co_await signal.recv();
    BodyEvent e;
    e.kind = BodyEvent::Kind::Ready;
    e.data = !value ? "dropped" : (*value == ReadySignal::Notified ? "notified" : "shutdown");
    (void)events.try_send(std::move(e));
}

}  // namespace

Awaitable<void> handle_ready_socket(std::shared_ptr<server::ServerState> state, std::shared_ptr<Socket> socket) {
    auto& reg = state->registries;
    // Must be paired with the count_out at the end: wait_for_handlers_to_drain waits for this
    // count to reach zero.
    reg.counts.count_in(reg.counts.ready);
    const auto strand = co_await boost::asio::this_coro::executor;
    const std::string conn_id = new_conn_id();
    auto [out, out_rx] = outgoing_queue(state->config.limits.queue);
    auto [signal_tx, signal_rx] = base::async::oneshot<ReadySignal>();
    auto [events, events_rx] = event_queue();
    QV_INFO(kReadyLog, "READY_HANDLER: socket upgraded conn_id=" + conn_id);
    auto forwarder = base::async::spawn(strand, forward_messages(socket, std::move(out_rx)));
    // The registry gets its own copy of `out`, while the handler keeps one to queue the final
    // close itself.
    const bool before_sweep = register_before_sweep(reg, [&] {
        (void)reg.ready_waiters.insert(conn_id, out);
        (void)reg.ready_signals.insert(conn_id, std::move(signal_tx));
    });
    QV_INFO(kReadyLog, "READY_HANDLER: registered conn_id=" + conn_id + " waiters=" + std::to_string(reg.ready_waiters.size()));
    // The sweep may have listed its keys before this entry existed, so the handler fires its own
    // shutdown signal here; watch_ready, started below, turns it into the event that ends the
    // loop.
    if (!before_sweep) close_ready_entry(reg, conn_id);
    auto room = std::make_shared<base::async::Semaphore>(1);
    auto reader = base::async::spawn(strand, read_socket(socket, events, room));
    auto signal_watch = base::async::spawn(strand, watch_ready(std::move(signal_rx), events));
    // Held here, this sender would keep the event channel open for as long as the loop waits on
    // it.
    events = {};

    std::string outcome;
    for (;;) {
        // Text, binary, ping and pong events match no branch below and are discarded. Dropping a
        // message event at the end of the iteration gives back its place in `room`, which
        // read_socket needs before its next read.
        auto event = co_await events_rx.recv();
        if (!event) {
            outcome = "stream_end";
            break;
        }
        using K = BodyEvent::Kind;
        if (event->kind == K::Ready) {
            if (event->data == "notified") {
                QV_INFO(kReadyLog, "READY_HANDLER: notified conn_id=" + conn_id);
                outcome = "notified";
            } else if (event->data == "shutdown") {
                QV_INFO(kReadyLog, "READY_HANDLER: server shutdown conn_id=" + conn_id);
                outcome = "server_shutdown";
            } else {
                QV_WARN(kReadyLog, "READY_HANDLER: shutdown channel dropped conn_id=" + conn_id);
                outcome = "shutdown_channel_dropped";
            }
            break;
        }
        if (event->kind == K::Closed) {
            QV_INFO(kReadyLog, "READY_HANDLER: close frame conn_id=" + conn_id);
            outcome = "client_closed";
            break;
        }
        if (event->kind == K::ReadError) {
            QV_WARN(kReadyLog, "READY_HANDLER: receive error conn_id=" + conn_id);
            outcome = "receive_error";
            break;
        }
        if (event->kind == K::Ended) {
            outcome = "stream_end";
            break;
        }
    }
    (void)reg.ready_waiters.remove(conn_id);
    (void)reg.ready_signals.remove(conn_id);
    // The removals above find nothing when notify_ready_waiters or close_ready_entry has already
    // taken the entries.
    QV_INFO(kReadyLog, "READY_HANDLER: cleanup conn_id=" + conn_id + " reason=" + outcome +
                           " waiters=" + std::to_string(reg.ready_waiters.size()));
    // What was queued before the outcome ("on_ready") goes out, then a close:
    // the normal one after a notification, 1001 at shutdown.
    if (outcome == "notified") (void)out.offer(close_message(1000, "ready"));
    else if (outcome == "server_shutdown") (void)out.offer(close_message(1001, "server shutdown"));
    // With the registry's copy gone too, this leaves the queue without senders: the forwarder
    // still writes what is queued, then ends. If the sweep had also queued a 1001 close, only the
    // first is written, because forward_messages stops at a close.
    out = {};
    // The flush is bounded by close_flush, so a peer that reads nothing cannot hold the handler.
    // On other outcomes the forwarder is aborted at once and queued messages are given up.
    if (outcome == "notified" || outcome == "server_shutdown")
        (void)co_await base::async::timeout(state->clock(), state->config.limits.close_flush, forwarder.join());
    forwarder.abort();
    reader.abort();
    signal_watch.abort();
    reg.counts.count_out(reg.counts.ready);
}

}  // namespace quovanta::yvo::ws
