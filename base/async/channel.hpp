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
//
// A producer that must wait for room reserves a place first: reserve() waits,
// in arrival order, until one is free and hands out a SendPermit, whose send()
// then never fails for want of room. A reserved place counts against the
// capacity until it is used or the permit is dropped. A reserving waiter that
// is cancelled, or a permit on its way to a task that is torn down before it
// runs, leaves no claim behind: the place goes to the next waiter.
//
//   auto place = co_await tx.reserve();   // expected<SendPermit<T>, TrySendError> (Closed)
//   if (place) std::move(*place).send(std::move(req));
//
// The receiver can also wait until a value (or the end) is there without
// taking it (wait_ready), so that a select (select.hpp) looks at several
// queues and takes only from the one that wins.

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
#include <vector>

namespace base::async {

enum class TrySendError { Full, Closed };

inline std::string_view to_string(TrySendError e) {
    return e == TrySendError::Full ? "queue is full" : "queue is closed";
}

template <class T>
class SendPermit;

namespace detail {

template <class T>
struct ChannelState final : WaiterOwner {
    using ValueWaiter = Waiter<boost::system::error_code, std::optional<T>>;
    using PlaceWaiter = Waiter<boost::system::error_code, SendPermit<T>>;
    using ReadyWaiter = Waiter<boost::system::error_code>;

    // Cancellation of the waiters of the two other lists (a WaiterList calls
    // its state's cancel_waiter; these forward to the list they belong to).
    struct PlaceHook final : WaiterOwner {
        ChannelState* owner = nullptr;
        void drop_waiters(asio::execution_context& context) override { owner->drop_waiters(context); }
        void cancel_waiter(std::uint64_t id) { owner->cancel_place_waiter(id); }
    };
    struct ReadyHook final : WaiterOwner {
        ChannelState* owner = nullptr;
        void drop_waiters(asio::execution_context& context) override { owner->drop_waiters(context); }
        void cancel_waiter(std::uint64_t id) { owner->cancel_ready_waiter(id); }
    };

    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {
        place_hook.owner = this;
        ready_hook.owner = this;
    }

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> buffer;
    std::size_t reserved = 0;  // places held by permits, counted against the capacity
    std::size_t senders = 1;
    bool closed = false;  // no further sends
    WaiterList<boost::system::error_code, std::optional<T>> waiters;
    // Producers waiting for a place: completed with a permit, or an empty one once closed.
    WaiterList<boost::system::error_code, SendPermit<T>> place_waiters;
    // Receivers waiting until a value or the end is there (nothing is taken).
    WaiterList<boost::system::error_code> ready_waiters;
    PlaceHook place_hook;
    ReadyHook ready_hook;

    void drop_waiters(asio::execution_context& context) override {
        drop_waiters_of(mutex, waiters, context);
        drop_waiters_of(mutex, place_waiters, context);
        drop_waiters_of(mutex, ready_waiters, context);
    }

    bool has_room() const { return buffer.size() + reserved < capacity; }

    void cancel_waiter(std::uint64_t id) {
        std::optional<ValueWaiter> h;
        {
            std::lock_guard lock(mutex);
            h = waiters.take(id);
        }
        if (h)
            complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted),
                           std::optional<T>());
    }

    void cancel_place_waiter(std::uint64_t id);

    void cancel_ready_waiter(std::uint64_t id) {
        std::optional<ReadyWaiter> h;
        {
            std::lock_guard lock(mutex);
            h = ready_waiters.take(id);
        }
        if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted));
    }

    static void wake(std::vector<ReadyWaiter>& woken) {
        for (auto& h : woken) complete_later(std::move(h), boost::system::error_code());
    }

    // Closes the channel and wakes a waiting receiver with "no more values",
    // the producers waiting for a place with "closed" and the ready-waiters.
    void close() {
        std::optional<ValueWaiter> h;
        std::vector<PlaceWaiter> refused;
        std::vector<ReadyWaiter> woken;
        {
            std::lock_guard lock(mutex);
            closed = true;
            if (buffer.empty()) h = waiters.take_front();
            refused = place_waiters.take_all();
            woken = ready_waiters.take_all();
        }
        if (h) complete_later(std::move(*h), boost::system::error_code(), std::optional<T>());
        for (auto& r : refused) complete_later(std::move(r), boost::system::error_code(), SendPermit<T>());
        wake(woken);
    }

    // Queues `value` or hands it to the waiting receiver. The caller has
    // checked (under the lock) that the channel is open and there is room.
    // Returns the receiver to complete outside the lock, if any.
    std::optional<ValueWaiter> push_locked(T& value, std::vector<ReadyWaiter>& woken) {
        std::optional<ValueWaiter> h;
        if (buffer.empty()) h = waiters.take_front();
        if (!h) {
            buffer.push_back(std::move(value));
            woken = ready_waiters.take_all();
        }
        return h;
    }

    // A place came free (a value was taken, or a permit went unused): the
    // longest-waiting producer gets it.
    static void place_freed(const std::shared_ptr<ChannelState>& self);
    // Queues a value through a reserved place (dropped when the channel has closed).
    static void send_reserved(const std::shared_ptr<ChannelState>& self, T value);
};

}  // namespace detail

// A reserved place in a channel: send() queues the value without waiting and
// without failing for want of room (a value sent once the channel is closed
// is dropped). Dropped unused, the place goes back to the channel. Empty
// after a move.
template <class T>
class SendPermit {
public:
    SendPermit() = default;
    explicit SendPermit(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    SendPermit(SendPermit&& other) noexcept : state_(std::move(other.state_)) {}
    SendPermit& operator=(SendPermit&& other) noexcept {
        if (this != &other) {
            give_back();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SendPermit() { give_back(); }

    explicit operator bool() const { return state_ != nullptr; }

    void send(T value) && {
        auto state = std::move(state_);
        detail::ChannelState<T>::send_reserved(state, std::move(value));
    }

private:
    void give_back() {
        auto state = std::move(state_);
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            --state->reserved;
        }
        detail::ChannelState<T>::place_freed(state);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

namespace detail {

template <class T>
void ChannelState<T>::cancel_place_waiter(std::uint64_t id) {
    std::optional<PlaceWaiter> h;
    {
        std::lock_guard lock(mutex);
        h = place_waiters.take(id);
    }
    if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted), SendPermit<T>());
}

template <class T>
void ChannelState<T>::place_freed(const std::shared_ptr<ChannelState>& self) {
    std::optional<PlaceWaiter> h;
    {
        std::lock_guard lock(self->mutex);
        if (self->closed || !self->has_room()) return;
        h = self->place_waiters.take_front();
        if (h) ++self->reserved;
    }
    // The permit travels with the completion: if the waiter is destroyed
    // before it runs, the place comes back here.
    if (h) complete_later(std::move(*h), boost::system::error_code(), SendPermit<T>(self));
}

template <class T>
void ChannelState<T>::send_reserved(const std::shared_ptr<ChannelState>& self, T value) {
    std::optional<ValueWaiter> h;
    std::vector<ReadyWaiter> woken;
    bool freed = true;
    {
        std::lock_guard lock(self->mutex);
        --self->reserved;
        if (!self->closed) {
            h = self->push_locked(value, woken);
            // Queued, the value now holds the place; handed to the receiver, it is free.
            freed = h.has_value();
        }
    }
    if (h) complete_later(std::move(*h), boost::system::error_code(), std::optional<T>(std::move(value)));
    wake(woken);
    if (freed) place_freed(self);
}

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
        std::optional<typename detail::ChannelState<T>::ValueWaiter> h;
        std::vector<typename detail::ChannelState<T>::ReadyWaiter> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return std::unexpected(TrySendError::Closed);
            // A waiting receiver means an empty buffer: the value goes straight to it.
            if (!state_->has_room() && !(state_->buffer.empty() && !state_->waiters.empty()))
                return std::unexpected(TrySendError::Full);
            h = state_->push_locked(value, woken);
        }
        if (h) detail::complete_later(std::move(*h), boost::system::error_code(), std::optional<T>(std::move(value)));
        detail::ChannelState<T>::wake(woken);
        return {};
    }

    // Waits, in arrival order, for a free place and holds it; Closed when the
    // channel closes first.
    Awaitable<std::expected<SendPermit<T>, TrySendError>> reserve() {
        auto state = state_;
        auto wait =
            asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, SendPermit<T>)>(
                [state](auto handler) {
                    using PlaceWaiter = typename detail::ChannelState<T>::PlaceWaiter;
                    auto h = PlaceWaiter::make(std::move(handler));
                    std::unique_lock lock(state->mutex);
                    if (state->closed) {
                        lock.unlock();
                        detail::complete_later(std::move(h), boost::system::error_code(), SendPermit<T>());
                        return;
                    }
                    if (state->has_room() && state->place_waiters.empty()) {
                        ++state->reserved;
                        lock.unlock();
                        detail::complete_later(std::move(h), boost::system::error_code(), SendPermit<T>(state));
                        return;
                    }
                    state->place_waiters.add(std::move(h), std::shared_ptr<typename detail::ChannelState<T>::PlaceHook>(
                                                               state, &state->place_hook));
                },
                asio::use_awaitable);
        SendPermit<T> permit = co_await std::move(wait);
        if (!permit) co_return std::unexpected(TrySendError::Closed);
        co_return permit;
    }

    // A free place at once; Full while none is free or others wait for one, Closed.
    std::expected<SendPermit<T>, TrySendError> try_reserve() {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return std::unexpected(TrySendError::Closed);
        if (!state_->has_room() || !state_->place_waiters.empty()) return std::unexpected(TrySendError::Full);
        ++state_->reserved;
        return SendPermit<T>(state_);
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
        auto state = state_;
        auto wait =
            asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, std::optional<T>)>(
                [state](auto handler) {
                    auto h = detail::ChannelState<T>::ValueWaiter::make(std::move(handler));
                    std::optional<T> ready;
                    bool done = false;
                    bool took = false;
                    {
                        std::lock_guard lock(state->mutex);
                        if (!state->buffer.empty()) {
                            ready.emplace(std::move(state->buffer.front()));
                            state->buffer.pop_front();
                            done = took = true;
                        } else if (state->closed) {
                            done = true;
                        } else {
                            state->waiters.add(std::move(h), state);
                        }
                    }
                    if (done) detail::complete_later(std::move(h), boost::system::error_code(), std::move(ready));
                    if (took) detail::ChannelState<T>::place_freed(state);
                },
                asio::use_awaitable);
        return wait;
    }

    // A buffered value, if any, without waiting.
    std::optional<T> try_recv() {
        std::optional<T> v;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->buffer.empty()) return std::nullopt;
            v.emplace(std::move(state_->buffer.front()));
            state_->buffer.pop_front();
        }
        detail::ChannelState<T>::place_freed(state_);
        return v;
    }

    // Whether a value is buffered, or the channel is closed and drained (a
    // receive would then complete at once).
    bool is_ready() const {
        std::lock_guard lock(state_->mutex);
        return !state_->buffer.empty() || state_->closed;
    }

    // True once the channel is closed and nothing is left to receive.
    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->buffer.empty() && state_->closed;
    }

    // Completes once is_ready() holds; takes nothing. Cancellable.
    Awaitable<void> wait_ready() {
        auto wait = async_wait_ready(asio::use_awaitable);
        co_await std::move(wait);
    }

    // The same as an asynchronous operation for any completion token: it
    // completes with an error code (operation_aborted when cancelled) and
    // never throws, so that a select can cancel it cheaply.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        auto state = state_;
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [state](auto handler) {
                auto h = detail::ChannelState<T>::ReadyWaiter::make(std::move(handler));
                std::unique_lock lock(state->mutex);
                if (!state->buffer.empty() || state->closed) {
                    lock.unlock();
                    detail::complete_later(std::move(h), boost::system::error_code());
                    return;
                }
                state->ready_waiters.add(std::move(h), std::shared_ptr<typename detail::ChannelState<T>::ReadyHook>(
                                                           state, &state->ready_hook));
            },
            token);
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
