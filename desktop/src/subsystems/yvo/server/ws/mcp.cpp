// The /mcp connection of the MCP server's bridge: its first text is a
// request for one web client, forwarded to that client's /ws connection
// under a fresh request id; the client's answer comes back as the reply.
//
// The wait is bounded (the bridge budget), watches its own socket (a bridge
// that goes away ends it) and ends when the web client leaves (the
// channel-closed reply).
#include "desktop/src/subsystems/yvo/server/ws/bodies.hpp"

#include "base/async/deadline.hpp"
#include "base/log/log.hpp"
#include "base/uuid.hpp"

namespace quovanta::yvo::ws {

namespace json = mcp::json;

namespace {

constexpr const char* kMcpLog = "quovanta_lib::subsystems::yvo::server::ws";

// The error sits inside `payload`, unlike in channel_closed_reply. Until a request id has been
// made, callers pass the connection id as `request_id`, so the field is filled either way.
std::string error_reply(const std::string& error, const std::string& request_id) {
    json::Object payload;
    payload.set("error", error);
    json::Object o;
    o.set("payload", std::move(payload));
    o.set("request_id", request_id);
    o.set("type", "client/response");
    return json::write_compact(json::Value(std::move(o)));
}

// A flat shape of its own: `action` where the other replies have `type`, with `error` and
// `success` at the top level. A bridge that reads `payload` finds none here, so the two error
// shapes can't be swapped.
std::string channel_closed_reply(const std::string& request_id) {
    json::Object o;
    o.set("action", "client/response");
    o.set("error", "client response channel closed");
    o.set("request_id", request_id);
    o.set("success", false);
    return json::write_compact(json::Value(std::move(o)));
}

// Written by hand, which fixes the field order: type "client/response" with id "r1" gives
// {"type":"client/response","request_id":"r1","payload":...}. The strings go through
// append_string, which supplies their quotes.
std::string answer_reply(const models::ClientBridgeResponse& r) {
    std::string out = "{\"type\":";
    json::append_string(out, r.type);
    out += ",\"request_id\":";
    json::append_string(out, r.request_id);
    out += ",\"payload\":";
    json::append_compact(out, r.payload);
    return out + "}";
}

// Turns the one-shot answer into an event, so the connection loop has a single queue to wait on.
// An empty result means the sender went away unused, as when its pending entry is removed, and
// becomes AnswerClosed. The parameters are taken by value because the coroutine outlives the call
// that spawns it.
Awaitable<void> watch_answer(base::async::OneshotReceiver<models::ClientBridgeResponse> answer, EventSender events) {
    auto r = co_await answer.recv();
    BodyEvent e;
    if (r) {
        e.kind = BodyEvent::Kind::Answer;
        e.answer = std::move(*r);
    } else {
        e.kind = BodyEvent::Kind::AnswerClosed;
    }
    (void)events.try_send(std::move(e));
}

}  // namespace

// One loop takes the events of the reader, the shutdown watch and, once a request is forwarded,
// the answer and budget watches. Replies are only queued on `out`; the forwarder writes them to
// the socket. A refused or answered request does not end the connection: the loop goes on until
// the socket ends or fails, a shutdown comes, or the event queue gives nothing more. `state` is
// held by value, which keeps `reg` valid across the suspensions.
Awaitable<void> handle_mcp_socket(std::shared_ptr<server::ServerState> state, std::shared_ptr<Socket> socket) {
    auto& reg = state->registries;
    reg.counts.count_in(reg.counts.mcp);
    const auto strand = co_await boost::asio::this_coro::executor;
    const std::string conn_id = new_conn_id();
    auto [out, out_rx] = outgoing_queue(state->config.limits.queue);
    auto [shutdown_tx, shutdown_rx] = base::async::oneshot<std::monostate>();
    auto [events, events_rx] = event_queue();
    QV_INFO(kMcpLog, "MCP_HANDLER: socket upgraded conn_id=" + conn_id);
    auto forwarder = base::async::spawn(strand, forward_messages(socket, std::move(out_rx)));
    // The forwarder is spawned before this because its handle is one of the registered entries.
    // When the result is false, the connection closes its own entry below instead of relying on
    // the sweep.
    const bool before_sweep = register_before_sweep(reg, [&] {
        (void)reg.mcp_connections.insert(conn_id, out);
        (void)reg.mcp_shutdowns.insert(conn_id, std::move(shutdown_tx));
        (void)reg.mcp_forwarders.insert(conn_id, forwarder);
        (void)reg.mcp_tasks.insert(conn_id, std::make_shared<TaskList>());
    });
    QV_INFO(kMcpLog, "MCP_HANDLER: registered conn_id=" + conn_id + " registry_size=" + std::to_string(reg.mcp_connections.size()));
    if (!before_sweep) close_mcp_entry(reg, conn_id);

    auto room = std::make_shared<base::async::Semaphore>(1);
    auto reader = base::async::spawn(strand, read_socket(socket, events, room));
    auto shutdown_watch = base::async::spawn(strand, watch_shutdown(std::move(shutdown_rx), events));
    std::optional<base::async::JoinHandle<void>> answer_watch, budget_watch;
    // `received` is set by the first text and never cleared; `waiting` is true only from a
    // successful forward to the first outcome. `request_id` stays empty until a client has been
    // found, which the cleanup tests.
    bool received = false, waiting = false;
    std::string request_id;

    for (;;) {
        auto event = co_await events_rx.recv();
        if (!event) break;
        using K = BodyEvent::Kind;
        if (event->kind == K::Shutdown) {
            if (waiting) {
                QV_INFO(kMcpLog, "MCP_HANDLER: shutdown while waiting for client response", {"conn_id", conn_id},
                        {"request_id", request_id});
                (void)reg.pending_bridge_requests.remove(request_id);
            }
            // The close message is only queued here, so the forwarder gets up to `close_flush` to
            // finish. Going straight to the cleanup would abort it, perhaps with the close frame
            // unsent.
            QV_INFO(kMcpLog, "MCP_HANDLER: forced shutdown conn_id=" + conn_id);
            (void)out.offer(close_message(1001, "server shutdown"));
            (void)co_await base::async::timeout(state->clock(), state->config.limits.close_flush, forwarder.join());
            break;
        }
        if (event->kind == K::Ended) {
            QV_INFO(kMcpLog, "MCP_HANDLER: stream ended conn_id=" + conn_id);
            break;
        }
        if (event->kind == K::ReadError) {
            QV_WARN(kMcpLog, "MCP_HANDLER: receive error conn_id=" + conn_id);
            break;
        }
        if (event->kind == K::Closed) {
            QV_INFO(kMcpLog, "MCP_HANDLER: close frame conn_id=" + conn_id);
            break;
        }
        if (event->kind == K::Answer || event->kind == K::AnswerClosed || event->kind == K::Timeout) {
            // The first outcome wins. If Answer and Timeout are both queued, Answer clears
            // `waiting` and the Timeout is dropped here, so the bridge gets one reply. Aborting
            // the budget watch can't replace this test, since its event may already be in the
            // queue.
            if (!waiting) continue;
            waiting = false;
            if (budget_watch) budget_watch->abort();
            (void)reg.pending_bridge_requests.remove(request_id);
            if (event->kind == K::Answer) (void)out.offer(text_message(answer_reply(*event->answer)));
            else if (event->kind == K::AnswerClosed) (void)out.offer(text_message(channel_closed_reply(request_id)));
            else {
                QV_WARN(kMcpLog, "MCP_HANDLER: client response timed out", {"conn_id", conn_id}, {"request_id", request_id});
                (void)out.offer(text_message(error_reply("client response timed out", request_id)));
            }
            continue;
        }
        // Other kinds are skipped before `received` is touched, so they don't use up the
        // connection's one request.
        if (event->kind != K::Text) continue;
        QV_INFO(kMcpLog, "MCP_HANDLER: request received conn_id=" + conn_id);
        if (received) {
            QV_WARN(kMcpLog, "MCP_HANDLER: additional request ignored conn_id=" + conn_id);
            continue;
        }
        // Set before the text is parsed: a malformed or refused request counts too, and a
        // corrected one needs a new connection.
        received = true;
        // The byte limit is one more than the text's own size (501 for 500 bytes), so it never
        // refuses a text already read; the depth limit still applies.
        auto value = json::read(event->data, json::ReadOptions{.max_bytes = event->data.size() + 1, .max_depth = 127});
        // Bad JSON and a wrong shape end in the same error branch: the detail goes to the log, and
        // the bridge gets one fixed message.
        std::expected<models::ClientBridgeRequestText, std::string> request =
            value ? models::read_client_bridge_request(*value) : std::unexpected(value.error());
        if (!request) {
            QV_WARN(kMcpLog, "MCP_HANDLER: invalid request", {"error", request.error()}, {"conn_id", conn_id});
            (void)out.offer(text_message(error_reply("invalid client request payload", conn_id)));
            continue;
        }
        if (request->type != "client/request") {
            QV_WARN(kMcpLog, "MCP_HANDLER: unsupported bridge action", {"conn_id", conn_id}, {"action", request->type});
            (void)out.offer(text_message(error_reply("unsupported bridge action", conn_id)));
            continue;
        }
        auto client = base::uuid::parse(request->client_uuid);
        if (!client) {
            QV_WARN(kMcpLog, "MCP_HANDLER: invalid client uuid", {"error", "invalid UUID"}, {"conn_id", conn_id},
                    {"client_uuid", request->client_uuid});
            (void)out.offer(text_message(error_reply("invalid client uuid", conn_id)));
            continue;
        }
        // The lookup uses the parsed id written out again, not the bridge's own spelling, which is
        // kept for the logs.
        const std::string client_id = client->hyphenated();
        // The sender is copied out, so the offer further down needs no further access to the
        // registry.
        auto target = reg.ws_clients.with(client_id, [](OutgoingSender& s) { return s; });
        if (!target) {
            QV_WARN(kMcpLog, "MCP_HANDLER: client websocket not found", {"conn_id", conn_id}, {"client_uuid", request->client_uuid});
            (void)out.offer(text_message(error_reply("client websocket not found", conn_id)));
            continue;
        }
        request_id = new_conn_id();
        QV_INFO(kMcpLog, "MCP_HANDLER: forwarding request to client", {"conn_id", conn_id}, {"request_id", request_id},
                {"client_uuid", request->client_uuid}, {"request_action", request->payload.action});
        // The pending entry goes in before the request is offered to the client; the other way
        // round, a quick answer could find no entry to complete.
        auto [answer_tx, answer_rx] = base::async::oneshot<models::ClientBridgeResponse>();
        (void)reg.pending_bridge_requests.insert(request_id, PendingBridge{std::move(answer_tx), client_id});
        const std::string forwarded = models::client_bridge_request_to_json(request_id, request->payload);
        // Nothing is waiting yet, so a failed offer only has to take back the pending entry and
        // report the error.
        if (target->offer(text_message(forwarded)) != Offer::Queued) {
            (void)reg.pending_bridge_requests.remove(request_id);
            (void)out.offer(text_message(error_reply("failed to forward to client", request_id)));
            continue;
        }
        QV_INFO(kMcpLog, "MCP_HANDLER: waiting for client response", {"request_id", request_id});
        waiting = true;
        answer_watch = base::async::spawn(strand, watch_answer(std::move(answer_rx), events));
        // The budget runs from here, after the forward was queued, not from the arrival of the
        // bridge's text.
        budget_watch = base::async::spawn(strand, watch_budget(state->clock(), state->config.limits.bridge_wait, events));
    }

    (void)reg.mcp_connections.remove(conn_id);
    (void)reg.mcp_shutdowns.remove(conn_id);
    // Each break out of the loop leads here. Replies still queued are not waited for; only the
    // shutdown branch gives the forwarder time to finish.
    if (auto f = reg.mcp_forwarders.remove(conn_id)) f->abort();
    if (auto t = reg.mcp_tasks.remove(conn_id)) (*t)->abort_all();
    // Matters when the bridge leaves during the wait; after an outcome the entry has already been
    // removed.
    if (!request_id.empty()) (void)reg.pending_bridge_requests.remove(request_id);
    forwarder.abort();
    reader.abort();
    shutdown_watch.abort();
    if (answer_watch) answer_watch->abort();
    if (budget_watch) budget_watch->abort();
    QV_INFO(kMcpLog, "MCP_HANDLER: cleanup conn_id=" + conn_id + " registry_size=" + std::to_string(reg.mcp_connections.size()));
    reg.counts.count_out(reg.counts.mcp);
}

}  // namespace quovanta::yvo::ws
