/*
 * Carries messages from any task to a connection's forwarder through a bounded queue, and runs the
 * operations that notify, close and drain live connections. Senders offer under the queue's mutex
 * and wake the receiver, which takes messages in order until the queue overflows or its last
 * sender is gone. Closing works by taking handles out of the registries and firing them, so a
 * signal goes out at most once even when a handler and the sweep act on the same connection. At
 * shutdown close_all_connections comes first and wait_for_handlers_to_drain after it, since the
 * latter only watches the counts and asks nobody to stop.
 */
#include "desktop/src/subsystems/yvo/server/ws/registries.hpp"

#include "base/log/log.hpp"

namespace quovanta::yvo::ws {

namespace {
constexpr const char* kWsLog = "quovanta_lib::subsystems::yvo::server::ws";
}

Message text_message(std::string text) {
    Message m;
    m.kind = MessageKind::Text;
    m.data = std::move(text);
    return m;
}

// A reason given without a code never reaches the peer: write_message copies the reason only when
// the code is set.
Message close_message(std::optional<std::uint16_t> code, std::string reason) {
    Message m;
    m.kind = MessageKind::Close;
    m.close_code = code;
    m.close_reason = std::move(reason);
    return m;
}

// ---- Outgoing queue ----

OutgoingSender::OutgoingSender(std::shared_ptr<detail::QueueState> s) : state_(std::move(s)) {
    // The state must not be null here; an empty sender comes from the default constructor or from
    // being moved from.
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// Each copy counts as a sender of its own. A move takes the state over without counting and leaves
// the source empty, so its destructor does not count down.
OutgoingSender::OutgoingSender(const OutgoingSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

OutgoingSender::~OutgoingSender() {
    if (!state_) return;
    bool last;
    {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    // Only the last sender needs to wake the receiver, which may be waiting on an empty queue and
    // must now see that nothing more can come.
    if (last) state_->wake.notify_all();
}

Offer OutgoingSender::offer(Message message) const {
    if (!state_) return Offer::Closed;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed()) return Offer::Closed;
        // Overflow is final: nothing resets the flag, so later offers are refused even after space
        // would have come free.
        if (state_->overflowed) return Offer::Full;
        const std::size_t size = message.data.size() + message.close_reason.size();
        // An empty queue takes a message of any size, otherwise one above max_bytes could never be
        // sent. With the default 128 MiB, a 200 MiB message is accepted when the queue is empty,
        // and a 1-byte message offered behind it then overflows the queue.
        const bool room = state_->messages.empty() ||
                          (state_->messages.size() < state_->limits.max_messages &&
                           state_->bytes + size <= state_->limits.max_bytes);
        if (!room) {
            state_->overflowed = true;
        } else {
            state_->bytes += size;
            state_->messages.push_back(std::move(message));
        }
    }
    // Overflow wakes the receiver as well, so that the forwarder can close the connection instead
    // of waiting on.
    state_->wake.notify_all();
    std::lock_guard lock(state_->mutex);
    // The flag is read again because another sender may have overflowed the queue in between. Full
    // is then right even for a message that was queued, since next() no longer hands it out.
    return state_->overflowed ? Offer::Full : Offer::Queued;
}

bool OutgoingSender::is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed();
}

OutgoingReceiver::~OutgoingReceiver() {
    if (!state_) return;
    std::deque<Message> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        // `dropped` is declared before the lock, so the messages are freed after the mutex is
        // released. From here on offers answer Closed.
        dropped.swap(state_->messages);
        state_->bytes = 0;
    }
}

base::async::Awaitable<OutgoingReceiver::Next> OutgoingReceiver::next() {
    for (;;) {
        // Registered before the state is checked: a notify that falls between the unlock and the
        // wait below would otherwise be missed, and the receiver could sleep on a filled queue.
        auto waiter = state_->wake.register_waiter();
        {
            std::lock_guard lock(state_->mutex);
            // Checked ahead of the messages, so an overflow abandons whatever is still queued.
            if (state_->overflowed) co_return Next{std::nullopt, true};
            if (!state_->messages.empty()) {
                Message m = std::move(state_->messages.front());
                state_->messages.pop_front();
                state_->bytes -= m.data.size() + m.close_reason.size();
                co_return Next{std::move(m), false};
            }
            // Checked after the messages, so that what was queued before the last sender left is
            // still delivered.
            if (state_->senders == 0) co_return Next{std::nullopt, false};
        }
        co_await waiter.wait();
    }
}

std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue(QueueLimits limits) {
    auto state = std::make_shared<detail::QueueState>(limits);
    return {OutgoingSender(state), OutgoingReceiver(state)};
}

// ---- Task lists ----

bool TaskList::add(base::async::JoinHandle<void> task) {
    std::unique_lock lock(mutex);
    if (closed) {
        // The abort runs outside the mutex, as in abort_all, so that nothing it triggers can meet
        // the list locked.
        lock.unlock();
        task.abort();
        return false;
    }
    // Finished tasks leave the list, so that a long connection does not
    // keep a handle per request it ever served.
    std::erase_if(tasks, [](const auto& t) { return t.is_finished(); });
    tasks.push_back(std::move(task));
    return true;
}

void TaskList::abort_all() {
    std::vector<base::async::JoinHandle<void>> taken;
    {
        std::lock_guard lock(mutex);
        // Set in the same locked step as the swap: a task added concurrently is either in `taken`
        // or refused and aborted by add().
        closed = true;
        taken.swap(tasks);
    }
    for (auto& t : taken) t.abort();
}

// ---- Operations ----

void abort_client_tasks(Registries& r, const std::string& conn_id) {
    // remove() hands the handle out and releases the shard's lock before the abort runs.
    if (auto forwarder = r.ws_forwarders.remove(conn_id)) forwarder->abort();
    if (auto tasks = r.ws_tasks.remove(conn_id)) (*tasks)->abort_all();
}

std::size_t notify_ready_waiters(Registries& r) {
    auto keys = r.ready_waiters.keys();
    QV_INFO(kWsLog, "READY_WAITERS: notifying " + std::to_string(keys.size()) + " waiter(s)");
    // The order matters: "on_ready" is queued before the signal fires, because the handler answers
    // Notified by queuing a close, and the forwarder writes nothing after a close. Waiters that
    // register after the keys were listed are not reached by this call.
    for (const auto& id : keys) {
        (void)r.ready_waiters.with(id, [](OutgoingSender& s) { return s.offer(text_message("on_ready")); });
        (void)r.ready_waiters.remove(id);
        if (auto signal = r.ready_signals.remove(id)) signal->send(ReadySignal::Notified);
    }
    return keys.size();
}

void close_ws_entry(Registries& r, const std::string& id) {
    // The list is aborted but stays registered, closed, so a request task added later is aborted
    // at once; abort_client_tasks takes the entry out.
    if (auto tasks = r.ws_tasks.with(id, [](std::shared_ptr<TaskList>& t) { return t; })) (*tasks)->abort_all();
    // Queued before the signal, so a body woken by the signal finds the close already in its
    // queue.
    if (auto client = r.ws_clients.remove(id)) (void)client->offer(close_message(1001, "server shutdown"));
    if (auto signal = r.ws_shutdowns.remove(id)) signal->send(std::monostate{});
}

// The registries hold no outgoing queue for agent connections, so the signal is all there is to
// send.
void close_agent_entry(Registries& r, const std::string& id) {
    if (auto signal = r.agent_shutdowns.remove(id)) signal->send(std::monostate{});
}

void close_mcp_entry(Registries& r, const std::string& id) {
    if (auto signal = r.mcp_shutdowns.remove(id)) signal->send(std::monostate{});
    if (auto conn = r.mcp_connections.remove(id)) (void)conn->offer(close_message(1001, "server shutdown"));
}

void close_ready_entry(Registries& r, const std::string& id) {
    if (auto signal = r.ready_signals.remove(id)) signal->send(ReadySignal::Shutdown);
    if (auto waiter = r.ready_waiters.remove(id)) (void)waiter->offer(close_message(1001, "server shutdown"));
}

void close_all_connections(Registries& r) {
    {
        // `swept` must be set before any keys are listed. A connection that registered earlier is
        // in the lists below; one that registers later sees the flag and closes itself.
        std::lock_guard lock(r.sweep_mutex);
        r.swept = true;
    }
    const std::size_t pending = r.pending_bridge_requests.size();
    if (pending > 0) {
        QV_INFO(kWsLog, "WS_SHUTDOWN: clearing " + std::to_string(pending) + " pending bridge request(s)");
        // Destroys the answer senders, which ends each waiting bridge without an answer.
        r.pending_bridge_requests.clear();
    }
    auto ws = r.ws_clients.keys();
    QV_INFO(kWsLog, "WS_SHUTDOWN: closing " + std::to_string(ws.size()) + " websocket connection(s)");
    for (const auto& id : ws) {
        QV_INFO(kWsLog, "WS_SHUTDOWN: closing conn_id=" + id);
        close_ws_entry(r, id);
    }
    auto agents = r.agent_shutdowns.keys();
    QV_INFO(kWsLog, "WS_SHUTDOWN: closing " + std::to_string(agents.size()) + " agent websocket connection(s)");
    for (const auto& id : agents) {
        QV_INFO(kWsLog, "WS_SHUTDOWN: closing agent conn_id=" + id);
        close_agent_entry(r, id);
    }
    auto mcp = r.mcp_connections.keys();
    QV_INFO(kWsLog, "WS_SHUTDOWN: closing " + std::to_string(mcp.size()) + " mcp websocket connection(s)");
    for (const auto& id : mcp) {
        QV_INFO(kWsLog, "WS_SHUTDOWN: closing mcp conn_id=" + id);
        close_mcp_entry(r, id);
    }
    auto ready = r.ready_waiters.keys();
    QV_INFO(kWsLog, "WS_SHUTDOWN: closing " + std::to_string(ready.size()) + " ready waiter(s)");
    for (const auto& id : ready) {
        QV_INFO(kWsLog, "WS_SHUTDOWN: closing ready waiter conn_id=" + id);
        close_ready_entry(r, id);
    }
}

base::async::Awaitable<void> wait_for_handlers_to_drain(Registries& r) {
    auto& c = r.counts;
    for (;;) {
        // Registered before the counts are read, so a handler that ends between the reading and
        // the wait still wakes this loop. With ready=2 and the rest 0 it waits; the count_out
        // calls wake it to read again until ready is 0.
        auto waiter = c.changed.register_waiter();
        const std::size_t ws = c.ws, agent = c.agent, mcp = c.mcp, ready = c.ready;
        if (ws == 0 && agent == 0 && mcp == 0 && ready == 0) {
            QV_INFO(kWsLog, "WS_SHUTDOWN: all handlers drained");
            co_return;
        }
        QV_INFO(kWsLog, "WS_SHUTDOWN: waiting for handlers to drain ws_handlers=" + std::to_string(ws) +
                            " agent_handlers=" + std::to_string(agent) + " mcp_handlers=" + std::to_string(mcp) +
                            " ready_handlers=" + std::to_string(ready));
        co_await waiter.wait();
    }
}

bool complete_bridge_request(Registries& r, models::ClientBridgeResponse response) {
    // Taking the entry out first means a second response with the same request_id finds nothing
    // and returns false.
    auto pending = r.pending_bridge_requests.remove(response.request_id);
    if (!pending) return false;
    return pending->answer.send(std::move(response));
}

void drop_bridge_requests_of(Registries& r, const std::string& client) {
    for (const auto& id : r.pending_bridge_requests.keys()) {
        // The owner is tested under the shard's read lock and the removal follows outside it,
        // since remove() needs the same lock exclusively. A request answered meanwhile gives no
        // value and counts as not mine.
        const bool mine = r.pending_bridge_requests.with(id, [&](PendingBridge& p) { return p.client == client; }).value_or(false);
        if (mine) (void)r.pending_bridge_requests.remove(id);
    }
}

}  // namespace quovanta::yvo::ws
