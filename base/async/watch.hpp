#pragma once
// A watched value: one sender publishes the latest value, any number of
// receivers read it or await a change. Receivers see the latest value, not
// every intermediate one.
//
//   auto [state_tx, state_rx] = base::async::watch(Phase::Starting);
//   state_tx.send(Phase::Ready);
//   auto ready = co_await rx.wait_for([](Phase p) { return p == Phase::Ready; });

#include "base/async/core.hpp"
#include "base/async/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base::async {

namespace detail {

template <class T>
struct WatchState final : WaiterOwner {
    using Condition = std::function<bool(const WatchState&)>;

    // Cancellation of the conditional waiters (a WaiterList calls its
    // state's cancel_waiter; this one forwards to their list).
    struct ConditionHook final : WaiterOwner {
        WatchState* owner = nullptr;
        void drop_waiters(asio::execution_context& context) override { owner->drop_waiters(context); }
        void cancel_waiter(std::uint64_t id) { owner->cancel_conditional(id); }
    };

    explicit WatchState(T initial) : value(std::move(initial)) { condition_hook.owner = this; }

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;  // sender gone
    WaiterList<boost::system::error_code> waiters;
    // Waiters that complete only once their condition holds (or the sender is gone).
    WaiterList<boost::system::error_code> conditional;
    std::vector<std::pair<std::uint64_t, Condition>> conditions;
    ConditionHook condition_hook;

    void drop_waiters(asio::execution_context& context) override;
    void cancel_waiter(std::uint64_t id);
    void cancel_conditional(std::uint64_t id);
    void wake_all();

    // Completes `h` once `condition` holds (checked now first) or the sender is gone.
    static void wait_until(const std::shared_ptr<WatchState>& state, Waiter<boost::system::error_code> h,
                           Condition condition);
};

// Defined outside the class, so that they are not inline: the watched
// values instantiated elsewhere (below) are not compiled again here.
template <class T>
void WatchState<T>::drop_waiters(asio::execution_context& context) {
    drop_waiters_of(mutex, waiters, context);
    drop_waiters_of(mutex, conditional, context);
}

template <class T>
void WatchState<T>::cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<boost::system::error_code>> h;
    {
        std::lock_guard lock(mutex);
        h = waiters.take(id);
    }
    if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted));
}

template <class T>
void WatchState<T>::cancel_conditional(std::uint64_t id) {
    std::optional<Waiter<boost::system::error_code>> h;
    {
        std::lock_guard lock(mutex);
        h = conditional.take(id);
        std::erase_if(conditions, [id](const auto& c) { return c.first == id; });
    }
    if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted));
}

template <class T>
void WatchState<T>::wake_all() {
    std::vector<Waiter<boost::system::error_code>> hs;
    {
        std::lock_guard lock(mutex);
        hs = waiters.take_all();
        for (auto it = conditions.begin(); it != conditions.end();) {
            if (closed || it->second(*this)) {
                if (auto h = conditional.take(it->first)) hs.push_back(std::move(*h));
                it = conditions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& h : hs) complete_later(std::move(h), boost::system::error_code());
}

template <class T>
void WatchState<T>::wait_until(const std::shared_ptr<WatchState>& state, Waiter<boost::system::error_code> h,
                               Condition condition) {
    std::unique_lock lock(state->mutex);
    if (state->closed || condition(*state)) {
        lock.unlock();
        complete_later(std::move(h), boost::system::error_code());
        return;
    }
    const auto id = state->conditional.add(std::move(h), std::shared_ptr<ConditionHook>(state, &state->condition_hook));
    state->conditions.emplace_back(id, std::move(condition));
}

}  // namespace detail

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

    // The latest value (a copy).
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // The latest value, marking it seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    // True once the sender is gone: no value will follow the current one.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    // The latest value (a copy) and whether the sender is gone, in one look:
    // the two as they were at one moment, for the price of one lock.
    std::pair<T, bool> borrow_and_closed() const {
        std::lock_guard lock(state_->mutex);
        return {state_->value, state_->closed};
    }
    // has_changed() || is_closed() in one look.
    bool changed_or_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_ || state_->closed;
    }

    // Waits until a value newer than the last one seen is published and marks
    // it seen: true. False when the sender is gone and nothing new is left.
    Awaitable<bool> changed();

    // The two waits below are asynchronous operations for any completion
    // token: they complete with an error code (operation_aborted when
    // cancelled) and never throw, so that a select or a race can cancel them
    // cheaply. Neither marks anything seen.
    //
    // Completes once `pred(value)` holds (checked first) or the sender is gone.
    template <class Pred, class Token>
    auto async_wait_until(Pred pred, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = state_](auto handler, Pred pred) {
                detail::WatchState<T>::wait_until(
                    state, detail::Waiter<boost::system::error_code>::make(std::move(handler)),
                    [pred = std::move(pred)](const detail::WatchState<T>& s) { return pred(std::as_const(s.value)); });
            },
            token, std::move(pred));
    }
    // Completes once a value newer than the last one seen is there or the sender is gone.
    template <class Token>
    auto async_changed(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = state_, seen = seen_](auto handler) {
                detail::WatchState<T>::wait_until(state,
                                                  detail::Waiter<boost::system::error_code>::make(std::move(handler)),
                                                  [seen](const detail::WatchState<T>& s) { return s.version != seen; });
            },
            token);
    }

    // Waits until the value satisfies `pred` (checking the current value first)
    // and returns it; nullopt when the sender is gone first.
    template <class Pred>
    Awaitable<std::optional<T>> wait_for(Pred pred) {
        for (;;) {
            T current = borrow_and_update();
            if (pred(std::as_const(current))) co_return current;
            if (!co_await changed()) {
                T last = borrow_and_update();
                if (pred(std::as_const(last))) co_return last;
                co_return std::nullopt;
            }
        }
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
Awaitable<bool> WatchReceiver<T>::changed() {
    auto state = state_;
    const std::uint64_t seen = seen_;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->version != seen) {
                seen_ = state->version;
                co_return true;
            }
            if (state->closed) co_return false;
        }
        // Built apart from the co_await: GCC 12 destroys capturing lambda
        // temporaries of a co_await expression twice.
        auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [state, seen](auto handler) {
                auto h = detail::Waiter<boost::system::error_code>::make(std::move(handler));
                std::unique_lock lock(state->mutex);
                if (state->version != seen || state->closed) {
                    lock.unlock();
                    detail::complete_later(std::move(h), boost::system::error_code());
                    return;
                }
                state->waiters.add(std::move(h), state);
            },
            asio::use_awaitable);
        co_await std::move(wait);
    }
}

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Publishes a new value and wakes every waiting receiver.
    void send(T value) {
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
        }
        state_->wake_all();
    }

    // Changes the value in place; publishes only when `f` returns true.
    template <class F>
    bool send_if_modified(F f) {
        bool modified;
        {
            std::lock_guard lock(state_->mutex);
            modified = f(state_->value);
            if (modified) ++state_->version;
        }
        if (modified) state_->wake_all();
        return modified;
    }

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        return WatchReceiver<T>(state_, state_->version);
    }

private:
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->wake_all();
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

// A watched flag (a stop asked for, a peer gone, a phase reached) is what most
// components watch: compiled once, in watch.cpp.
namespace detail {
extern template struct WatchState<bool>;
}  // namespace detail
extern template class WatchReceiver<bool>;
extern template class WatchSender<bool>;
extern template std::pair<WatchSender<bool>, WatchReceiver<bool>> watch<bool>(bool);

}  // namespace base::async
