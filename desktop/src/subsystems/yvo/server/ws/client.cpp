// The /ws connection of a web page: it is told its conn_id, sends requests
// (each carried out by a task of its own, at most 32 at a time) and answers
// the bridge requests forwarded to it.
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"
#include "desktop/src/subsystems/yvo/server/ws/bodies.hpp"

#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

namespace quovanta::yvo::ws {

namespace json = mcp::json;

namespace {

constexpr const char* kClientLog = "quovanta_lib::subsystems::yvo::server::ws";

std::string init_message(const std::string& conn_id) {
    std::string out = "{\"type\":\"init\",\"uuid\":";
    json::append_string(out, conn_id);
    return out + "}";
}

constexpr const char* kInvalidPayload = R"({"id":"","value":{"error":"Invalid websocket payload"}})";

// One request, counted in flight (the count was raised for it) until it ends
// or is aborted.
Awaitable<void> run_request(std::shared_ptr<server::ServerState> state, std::string id, models::WsRequest request,
                            OutgoingSender out, std::string conn_id, std::shared_ptr<std::atomic<std::size_t>> in_flight,
                            std::shared_ptr<const server::StopEvent> gone) {
    struct Release {
        std::atomic<std::size_t>& count;
        ~Release() { --count; }
    } release{*in_flight};
    co_await dispatch_ws_payload(std::move(state), std::move(id), std::move(request), std::move(out), std::move(conn_id),
                                 std::move(gone));
}

// Waits for the forwarder to write what is queued (a close among it), at
// most the close budget.
Awaitable<void> flush(server::ServerState& state, base::async::JoinHandle<void>& forwarder) {
    (void)co_await base::async::timeout(state.clock(), state.config.limits.close_flush, forwarder.join());
}

}  // namespace

Awaitable<void> handle_ws_socket(std::shared_ptr<server::ServerState> state, std::shared_ptr<Socket> socket) {
    auto& reg = state->registries;
    reg.counts.count_in(reg.counts.ws);
    const auto strand = co_await boost::asio::this_coro::executor;
    const std::string conn_id = new_conn_id();
    auto [out, out_rx] = outgoing_queue(state->config.limits.queue);
    auto [shutdown_tx, shutdown_rx] = base::async::oneshot<std::monostate>();
    auto [events, events_rx] = event_queue();
    QV_INFO(kClientLog, "WS_HANDLER: socket upgraded conn_id=" + conn_id);
    QV_INFO(kClientLog, "ws connect: conn_id=" + conn_id);
    auto forwarder = base::async::spawn(strand, forward_messages(socket, std::move(out_rx)));
    auto tasks = std::make_shared<TaskList>();
    const bool before_sweep = register_before_sweep(reg, [&] {
        (void)reg.ws_clients.insert(conn_id, out);
        (void)reg.ws_shutdowns.insert(conn_id, std::move(shutdown_tx));
        (void)reg.ws_forwarders.insert(conn_id, forwarder);
        (void)reg.ws_tasks.insert(conn_id, tasks);
    });
    QV_INFO(kClientLog, "WS_HANDLER: registered conn_id=" + conn_id + " registry_size=" + std::to_string(reg.ws_clients.size()));
    QV_INFO(kClientLog, "ws registered: conn_id=" + conn_id + " registry_size=" + std::to_string(reg.ws_clients.size()));
    (void)out.offer(text_message(init_message(conn_id)));
    if (!before_sweep) close_ws_entry(reg, conn_id);

    auto room = std::make_shared<base::async::Semaphore>(1);
    auto reader = base::async::spawn(strand, read_socket(socket, events, room));
    auto shutdown_watch = base::async::spawn(strand, watch_shutdown(std::move(shutdown_rx), events));
    events = {};
    auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    // Set when the connection ends: its requests' reads of files that have
    // not ended (a fifo nobody writes) give up and free their threads.
    auto gone = std::make_shared<server::StopEvent>();

    for (;;) {
        auto event = co_await events_rx.recv();
        if (!event) break;
        using K = BodyEvent::Kind;
        if (event->kind == K::Shutdown) {
            QV_INFO(kClientLog, "WS_HANDLER: forced shutdown conn_id=" + conn_id);
            QV_INFO(kClientLog, "ws forced shutdown: conn_id=" + conn_id);
            (void)out.offer(close_message(1001, "server shutdown"));
            co_await flush(*state, forwarder);
            break;
        }
        if (event->kind == K::Ended) {
            QV_INFO(kClientLog, "ws stream ended: conn_id=" + conn_id);
            break;
        }
        if (event->kind == K::ReadError) {
            QV_WARN(kClientLog, "WS_HANDLER: receive error conn_id=" + conn_id);
            QV_WARN(kClientLog, "ws receive error: conn_id=" + conn_id);
            break;
        }
        if (event->kind == K::Closed) {
            QV_INFO(kClientLog, "WS_HANDLER: close frame conn_id=" + conn_id);
            QV_INFO(kClientLog, "ws close frame: conn_id=" + conn_id);
            break;
        }
        if (event->kind == K::Ping) {
            QV_DEBUG(kClientLog, "ws ping: conn_id=" + conn_id);
            continue;
        }
        if (event->kind == K::Pong) {
            QV_DEBUG(kClientLog, "ws pong: conn_id=" + conn_id);
            continue;
        }
        if (event->kind != K::Text) {
            QV_DEBUG(kClientLog, "ws other frame: conn_id=" + conn_id);
            continue;
        }
        auto value = json::read(event->data, json::ReadOptions{.max_bytes = event->data.size() + 1, .max_depth = 127});
        if (value) {
            auto response = models::read_client_bridge_response(*value);
            if (response && response->type == "client/response") {
                QV_INFO(kClientLog, "WS_HANDLER: client bridge response received", {"request_id", response->request_id});
                if (!complete_bridge_request(reg, std::move(*response)))
                    QV_WARN(kClientLog, "WS_HANDLER: bridge response had no pending request");
                continue;
            }
            auto envelope = models::read_ws_envelope(*value);
            if (envelope) {
                QV_INFO(kClientLog, "WS_HANDLER: text conn_id=" + conn_id + " id=" + envelope->id);
                QV_DEBUG(kClientLog, "ws text: conn_id=" + conn_id + " id=" + envelope->id);
                if (in_flight->load() >= state->config.limits.ws_in_flight) {
                    json::Object err;
                    err.set("error", "too many requests in flight");
                    (void)out.offer(text_message(ws_reply(json::Value(std::move(err)), envelope->id)));
                    continue;
                }
                ++*in_flight;
                auto task = base::async::spawn(state->executor, run_request(state, envelope->id, std::move(envelope->request),
                                                                            out, conn_id, in_flight, gone));
                (void)tasks->add(std::move(task));
                continue;
            }
        }
        QV_WARN(kClientLog, "WS_HANDLER: invalid payload conn_id=" + conn_id);
        QV_WARN(kClientLog, "ws invalid payload: conn_id=" + conn_id);
        (void)out.offer(text_message(kInvalidPayload));
    }

    (void)reg.ws_clients.remove(conn_id);
    (void)reg.ws_shutdowns.remove(conn_id);
    gone->set();
    abort_client_tasks(reg, conn_id);
    forwarder.abort();
    tasks->abort_all();
    drop_bridge_requests_of(reg, conn_id);
    reader.abort();
    shutdown_watch.abort();
    QV_INFO(kClientLog, "WS_HANDLER: cleanup conn_id=" + conn_id + " registry_size=" + std::to_string(reg.ws_clients.size()));
    QV_INFO(kClientLog, "ws cleanup: conn_id=" + conn_id + " registry_size=" + std::to_string(reg.ws_clients.size()));
    reg.counts.count_out(reg.counts.ws);
}

}  // namespace quovanta::yvo::ws
