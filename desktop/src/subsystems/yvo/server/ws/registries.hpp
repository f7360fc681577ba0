#pragma once
// The environment manager's registries of live WebSocket connections, so
// that code outside a connection's own task can reach it (the MCP bridge
// finds a web client, the client-call route queues to it, the ready
// notification finds the waiters, the shutdown sweep closes everything), and
// the plumbing every connection body shares: the outgoing queue, the
// shutdown signal, the task list and the running-handler counts.
//
// Each registry is split into shards with a reader-writer lock each; an
// operation holds one shard's lock for that operation only, never across a
// wait or another registry's operation. A lookup that must be followed by a
// wait works on a copy of the handle.
//
// The outgoing queue is bounded (messages and bytes): a peer that does not
// read is not allowed to grow it without limit; the offer that finds it full
// marks the connection as overflowed and its forwarder closes it (1008).

#include "desktop/src/subsystems/protocol/relay.hpp"
#include "desktop/src/subsystems/yvo/server/models/models.hpp"

#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quovanta::yvo::ws {

using Message = subsystems::protocol::RelayMessage;
using MessageKind = subsystems::protocol::FrameKind;

Message text_message(std::string text);
Message close_message(std::optional<std::uint16_t> code = std::nullopt, std::string reason = {});

// ---- Sharded registry ----

template <class V>
class Registry {
public:
    // Stores the value; the value that was there before (dropped by the caller).
    std::optional<V> insert(const std::string& key, V value) {
        auto& s = shard(key);
        std::optional<V> old;
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it != s.map.end()) {
            old = std::move(it->second);
            it->second = std::move(value);
        } else {
            s.map.emplace(key, std::move(value));
        }
        return old;
    }
    std::optional<V> remove(const std::string& key) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }
    // One step under the shard's read lock that cannot wait.
    template <class F>
    auto with(const std::string& key, F f) -> std::optional<decltype(f(std::declval<V&>()))> {
        auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return f(it->second);
    }
    bool contains(const std::string& key) {
        return with(key, [](V&) { return true; }).has_value();
    }
    std::size_t size() {
        std::size_t n = 0;
        for (auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            for (const auto& [k, v] : s.map) out.push_back(k);
        }
        return out;
    }
    void clear() {
        for (auto& s : shards_) {
            std::unordered_map<std::string, V> dropped;
            {
                std::unique_lock lock(s.mutex);
                dropped.swap(s.map);
            }
        }
    }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, V> map;
    };
    Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

// ---- Outgoing queue ----

struct QueueLimits {
    std::size_t max_messages = 1024;
    std::size_t max_bytes = std::size_t(128) << 20;
};

namespace detail {
struct QueueState {
    explicit QueueState(QueueLimits l) : limits(l) {}
    QueueLimits limits;
    std::mutex mutex;
    std::deque<Message> messages;
    std::size_t bytes = 0;
    std::size_t senders = 0;
    bool receiver_gone = false;
    bool overflowed = false;
    base::async::Notify wake;
    bool closed() const { return receiver_gone || senders == 0; }
};
}  // namespace detail

enum class Offer { Queued, Closed, Full };

class OutgoingSender {
public:
    OutgoingSender() = default;
    explicit OutgoingSender(std::shared_ptr<detail::QueueState> s);
    OutgoingSender(const OutgoingSender& other);
    OutgoingSender(OutgoingSender&& other) noexcept : state_(std::move(other.state_)) {}
    OutgoingSender& operator=(OutgoingSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~OutgoingSender();

    // Never waits. Full marks the queue overflowed (its forwarder then closes
    // the connection with 1008).
    Offer offer(Message message) const;
    bool is_closed() const;
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::QueueState> state_;
};

class OutgoingReceiver {
public:
    OutgoingReceiver() = default;
    explicit OutgoingReceiver(std::shared_ptr<detail::QueueState> s) : state_(std::move(s)) {}
    OutgoingReceiver(OutgoingReceiver&&) noexcept = default;
    OutgoingReceiver& operator=(OutgoingReceiver&&) noexcept = default;
    ~OutgoingReceiver();

    struct Next {
        std::optional<Message> message;  // none: closed and empty
        bool overflowed = false;
    };
    // The next message; waits while the queue is open and empty. An
    // overflowed queue answers overflowed at once.
    base::async::Awaitable<Next> next();

private:
    std::shared_ptr<detail::QueueState> state_;
};

std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue(QueueLimits limits = {});

// ---- Shutdown signals, task lists, counts ----

using ShutdownSender = base::async::OneshotSender<std::monostate>;
using ShutdownReceiver = base::async::OneshotReceiver<std::monostate>;

enum class ReadySignal { Notified, Shutdown };

struct TaskList {
    std::mutex mutex;
    std::vector<base::async::JoinHandle<void>> tasks;
    bool closed = false;
    // False (and the task aborted) when the list has been emptied for good.
    bool add(base::async::JoinHandle<void> task);
    void abort_all();
};

struct HandlerCounts {
    std::atomic<std::size_t> ws{0}, mcp{0}, agent{0}, ready{0};
    base::async::Notify changed;
    void count_in(std::atomic<std::size_t>& c) {
        ++c;
        changed.notify_all();
    }
    void count_out(std::atomic<std::size_t>& c) {
        --c;
        changed.notify_all();
    }
};

// A bridge request forwarded to a web client, waiting for its answer.
struct PendingBridge {
    base::async::OneshotSender<models::ClientBridgeResponse> answer;
    std::string client;  // the web client's conn_id
};

struct Registries {
    Registry<OutgoingSender> ws_clients;
    Registry<ShutdownSender> ws_shutdowns;
    Registry<base::async::JoinHandle<void>> ws_forwarders;
    Registry<std::shared_ptr<TaskList>> ws_tasks;
    Registry<OutgoingSender> mcp_connections;
    Registry<ShutdownSender> mcp_shutdowns;
    Registry<base::async::JoinHandle<void>> mcp_forwarders;
    Registry<std::shared_ptr<TaskList>> mcp_tasks;
    Registry<ShutdownSender> agent_shutdowns;
    Registry<OutgoingSender> ready_waiters;
    Registry<base::async::OneshotSender<ReadySignal>> ready_signals;
    Registry<PendingBridge> pending_bridge_requests;
    HandlerCounts counts;
    // Set when the shutdown sweep begins. A connection registers under the
    // same lock, so either the sweep finds it or it finds the sweep begun.
    std::mutex sweep_mutex;
    bool swept = false;
};

// Runs `insert`, a connection's registration; false when the shutdown sweep
// had begun by then: the connection then closes itself as the sweep would
// have (close_*_entry), so that none outlives the stop.
template <class F>
bool register_before_sweep(Registries& r, F insert) {
    std::lock_guard lock(r.sweep_mutex);
    insert();
    return !r.swept;
}

// What the shutdown sweep does to one connection of each kind.
void close_ws_entry(Registries& r, const std::string& conn_id);
void close_agent_entry(Registries& r, const std::string& conn_id);
void close_mcp_entry(Registries& r, const std::string& conn_id);
void close_ready_entry(Registries& r, const std::string& conn_id);

// Takes the connection's forwarder and request tasks out and aborts them.
void abort_client_tasks(Registries& r, const std::string& conn_id);

// Sends `on_ready` to every ready waiter and releases them; how many it found.
std::size_t notify_ready_waiters(Registries& r);

// The shutdown sweep: empties the pending bridge requests and fires every
// connection's shutdown signal, queuing a close (1001, going away) for the
// connections whose forwarder writes it; the bodies flush and end.
void close_all_connections(Registries& r);

// Waits until every connection body has ended.
base::async::Awaitable<void> wait_for_handlers_to_drain(Registries& r);

// Hands the web client's answer to the waiting bridge; false when none waits.
bool complete_bridge_request(Registries& r, models::ClientBridgeResponse response);

// Ends the bridge requests waiting on a web client that has gone: their
// bridges answer that the channel closed.
void drop_bridge_requests_of(Registries& r, const std::string& client);

}  // namespace quovanta::yvo::ws
