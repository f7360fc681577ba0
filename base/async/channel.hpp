#pragma once
// A bounded multi-producer, single-consumer queue. Sending never waits: a full
// queue is refused with TrySendError::Full, so the caller decides (usually an
// error to its own caller). The receiver awaits values; once the channel is
// closed (receiver closed it, or every Sender is gone) it still drains what is
// buffered and then yields nullopt.
//
//   auto [tx, rx] = base::async::channel<Request>(64);
//   if (auto sent = tx.try_send(std::move(req)); !sent) ...;   // Full or Closed
//   while (auto req = co_await rx.recv()) handle(*req);

#include "base/async/core.hpp"
#include "base/async/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace base::async {

enum class TrySendError { Full, Closed };

inline std::string_view to_string(TrySendError e) {
    return e == TrySendError::Full ? "queue is full" : "queue is closed";
}

namespace detail {

template <class T>
struct ChannelState final : WaiterOwner {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> buffer;
    std::size_t senders = 1;
    bool closed = false;  // no further sends
    WaiterList<boost::system::error_code, std::optional<T>> waiters;

    void drop_waiters(asio::execution_context& context) override { drop_waiters_of(mutex, waiters, context); }

    void cancel_waiter(std::uint64_t id) {
        std::optional<Waiter<boost::system::error_code, std::optional<T>>> h;
        {
            std::lock_guard lock(mutex);
            h = waiters.take(id);
        }
        if (h)
            complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted),
                           std::optional<T>());
    }

    // Closes the channel and wakes a waiting receiver with "no more values".
    void close() {
        std::optional<Waiter<boost::system::error_code, std::optional<T>>> h;
        {
            std::lock_guard lock(mutex);
            closed = true;
            if (buffer.empty()) h = waiters.take_front();
        }
        if (h) complete_later(std::move(*h), boost::system::error_code(), std::optional<T>());
    }
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value` or refuses it at once when the queue is full or closed.
    std::expected<void, TrySendError> try_send(T value) {
        std::optional<detail::Waiter<boost::system::error_code, std::optional<T>>> h;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return std::unexpected(TrySendError::Closed);
            if (state_->buffer.empty()) h = state_->waiters.take_front();
            if (!h) {
                if (state_->buffer.size() >= state_->capacity) return std::unexpected(TrySendError::Full);
                state_->buffer.push_back(std::move(value));
                return {};
            }
        }
        detail::complete_later(std::move(*h), boost::system::error_code(), std::optional<T>(std::move(value)));
        return {};
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    std::size_t capacity() const { return state_->capacity; }

private:
    void release() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->close();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The next value; nullopt once the channel is closed and drained.
    // One receive at a time.
    Awaitable<std::optional<T>> recv() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, std::optional<T>)>(
            [state = state_](auto handler) {
                auto h = detail::Waiter<boost::system::error_code, std::optional<T>>::make(std::move(handler));
                std::optional<T> ready;
                bool done = false;
                {
                    std::lock_guard lock(state->mutex);
                    if (!state->buffer.empty()) {
                        ready.emplace(std::move(state->buffer.front()));
                        state->buffer.pop_front();
                        done = true;
                    } else if (state->closed) {
                        done = true;
                    } else {
                        state->waiters.add(std::move(h), state);
                    }
                }
                if (done) detail::complete_later(std::move(h), boost::system::error_code(), std::move(ready));
            },
            asio::use_awaitable);
    }

    // A buffered value, if any, without waiting.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->buffer.empty()) return std::nullopt;
        std::optional<T> v(std::move(state_->buffer.front()));
        state_->buffer.pop_front();
        return v;
    }

    // Refuses further sends; buffered values can still be received.
    void close() { state_->close(); }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

private:
    void drop() {
        if (!state_) return;
        state_->close();
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            dropped.swap(state_->buffer);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A queue holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace base::async
