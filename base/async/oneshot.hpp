#pragma once
// A one-shot value: sent once, awaited once. Typical use is the reply slot of a
// request sent to an owner task. A sender dropped without sending, or a receiver
// dropped before the value arrives, is visible to the other side.
//
//   auto [reply_tx, reply_rx] = base::async::oneshot<Reply>();
//   tx.try_send(Request{..., std::move(reply_tx)});
//   std::optional<Reply> r = co_await reply_rx.recv();   // nullopt: sender gone

#include "base/async/core.hpp"
#include "base/async/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base::async {

namespace detail {

template <class T>
struct OneshotState final : WaiterOwner {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // value sent or sender dropped
    bool receiver_gone = false;
    WaiterList<boost::system::error_code> waiters;

    void drop_waiters(asio::execution_context& context) override { drop_waiters_of(mutex, waiters, context); }

    void cancel_waiter(std::uint64_t id) {
        std::optional<Waiter<boost::system::error_code>> h;
        {
            std::lock_guard lock(mutex);
            h = waiters.take(id);
        }
        if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted));
    }

    void finish_sender(std::optional<T> v) {
        std::optional<Waiter<boost::system::error_code>> h;
        {
            std::lock_guard lock(mutex);
            if (sender_done) return;
            sender_done = true;
            if (!receiver_gone) value = std::move(v);
            h = waiters.take_front();
        }
        if (h) complete_later(std::move(*h), boost::system::error_code());
    }
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            if (state_) state_->finish_sender(std::nullopt);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() {
        if (state_) state_->finish_sender(std::nullopt);
    }

    // Delivers the value; false when the receiver is gone (the value is dropped)
    // or a value was already sent.
    bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone || state_->sender_done) return false;
        }
        state_->finish_sender(std::move(value));
        state_.reset();
        return true;
    }

    // True once the receiver has been dropped: nobody waits for the value.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // The value, or nullopt when the sender was dropped without sending.
    Awaitable<std::optional<T>> recv() {
        auto state = state_;
        // Built apart from the co_await: GCC 12 destroys capturing lambda
        // temporaries of a co_await expression twice.
        auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [state](auto handler) {
                auto h = detail::Waiter<boost::system::error_code>::make(std::move(handler));
                std::unique_lock lock(state->mutex);
                if (state->sender_done) {
                    lock.unlock();
                    detail::complete_later(std::move(h), boost::system::error_code());
                    return;
                }
                state->waiters.add(std::move(h), state);
            },
            asio::use_awaitable);
        co_await std::move(wait);
        std::lock_guard lock(state->mutex);
        std::optional<T> out = std::move(state->value);
        state->value.reset();
        co_return out;
    }

    enum class TryRecvError { Empty, Closed };

    // The value if it has arrived; Empty while the sender may still send.
    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            T v = std::move(*state_->value);
            state_->value.reset();
            return v;
        }
        return std::unexpected(state_->sender_done ? TryRecvError::Closed : TryRecvError::Empty);
    }

private:
    void drop() {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            dropped = std::move(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace base::async
