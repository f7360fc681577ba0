#pragma once
// Shared machinery of the async primitives: a list of suspended waiters kept
// under the owning state's mutex, cancellation hooks that remove a waiter, and
// completion that always runs on the waiter's own executor (never inline, never
// under a lock; inline only where a ResumeWoken scope asks for it, once the
// code that made it is done).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::async::detail {

namespace asio = boost::asio;

// A suspended operation: its type-erased completion handler and the executor
// it must be resumed on (kept apart because the type-erased handler's own
// executor cannot be asked to defer).
template <class... Args>
struct Waiter {
    asio::any_completion_handler<void(Args...)> handler;
    asio::any_io_executor executor;

    Waiter(asio::any_completion_handler<void(Args...)> h, asio::any_io_executor ex)
        : handler(std::move(h)), executor(std::move(ex)) {}
    Waiter(Waiter&&) noexcept = default;
    // Boost 1.81's any_completion_handler move assignment wraps the source in a
    // new handler that wraps it again, without end (a stack overflow as soon as
    // a waiter list moves its entries, e.g. when a waiter in the middle is
    // cancelled). Moving by construction and swap avoids it.
    Waiter& operator=(Waiter&& other) noexcept {
        asio::any_completion_handler<void(Args...)> moved(std::move(other.handler));
        handler.swap(moved);
        executor = std::move(other.executor);
        return *this;
    }

    template <class H>
    static Waiter make(H&& h) {
        // A type-erased handler bound to an executor (what a select hands
        // its sources) is kept as it is, beside that executor: wrapping the
        // binder in a type-erased handler again would cost an allocation
        // and a second indirection, and the binder adds nothing the waiter
        // does not keep (its executor; the rest it passes through).
        if constexpr (std::is_same_v<std::remove_cvref_t<H>,
                                     asio::executor_binder<asio::any_completion_handler<void(Args...)>,
                                                           asio::any_io_executor>> &&
                      !std::is_lvalue_reference_v<H>) {
            asio::any_io_executor ex = h.get_executor();
            return Waiter(std::move(h.get()), std::move(ex));
        } else {
            asio::any_io_executor ex = asio::get_associated_executor(h);
            return Waiter(asio::any_completion_handler<void(Args...)>(std::forward<H>(h)), std::move(ex));
        }
    }
};

// Whether the cancelled waits' completions are wanted, on this thread: not
// while a select cancels the waits that lost (it has moved on and waits for
// none of them).
inline bool& completions_unwanted() {
    thread_local bool unwanted = false;
    return unwanted;
}

// Drops the aborted completions of the waits cancelled within its life on
// this thread (or, given false, keeps them): a select emits the
// cancellations of its losing waits in one.
class UnwantedCompletions {
public:
    explicit UnwantedCompletions(bool unwanted = true) : previous_(std::exchange(completions_unwanted(), unwanted)) {}
    UnwantedCompletions(const UnwantedCompletions&) = delete;
    UnwantedCompletions& operator=(const UnwantedCompletions&) = delete;
    ~UnwantedCompletions() { completions_unwanted() = previous_; }

private:
    bool previous_;
};

// Whether the wait a select's source has just started may still use the
// source once its cancellation was asked for (a wait run by a coroutine,
// which unwinds in a later turn, and whose own waits' completions are
// wanted). The wait sets it as it starts; the select that started the wait
// reads it right after, on the same thread.
inline bool& wait_outlives_cancellation() {
    thread_local bool outlives = false;
    return outlives;
}

template <class... Values>
bool is_aborted_completion(const boost::system::error_code& ec, const Values&...) {
    return ec == asio::error::operation_aborted;
}
template <class... Values>
bool is_aborted_completion(const Values&...) {
    return false;
}

// A completion a ResumeWoken scope (base/async/resume.hpp) keeps to run
// itself once the code that made it is done: the thread's innermost scope,
// while it has kept none yet.
struct HeldCompletion {
    std::optional<asio::any_io_executor> executor;
    std::move_only_function<void()> run;
};
inline HeldCompletion*& held_completion() {
    thread_local HeldCompletion* held = nullptr;
    return held;
}

// Invokes `handler(values...)` later (never inline) on the waiter's executor.
// The cancellation slot is cleared first, on that executor, so a cancellation
// hook never outlives the wait it belongs to.
//
// The completion is handed on as a continuation of the work that makes it
// (a value sent, a lock given back, a wait cancelled): made on one of the
// executor's own threads, it runs on that thread once the current handler
// returns, instead of waking another thread to take it over (a wake-up and
// a context switch per hand-off, most of a short exchange's time when a
// request passes several tasks). Made from any other thread, it wakes one
// of the executor's threads as before. Order and exclusion on the waiter's
// strand are unchanged.
template <class... Args, class... Values>
void complete_later(Waiter<Args...> waiter, Values&&... values) {
    auto slot = asio::get_associated_cancellation_slot(waiter.handler);
    // A wait cancelled by an owner that wants no completion from it goes
    // without one (as a context's shutdown drops waits): its handler is
    // destroyed here, not queued as a turn of the executor.
    if (completions_unwanted() && is_aborted_completion(values...)) return;
    auto run = [handler = std::move(waiter.handler), slot,
                args = std::make_tuple(std::forward<Values>(values)...)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::apply(std::move(handler), std::move(args));
    };
    // Kept for a scope that resumes the woken task itself (a cancellation
    // always goes the usual way).
    if (auto* held = held_completion(); held && !held->run && !is_aborted_completion(values...)) {
        held->executor.emplace(std::move(waiter.executor));
        held->run = std::move(run);
        return;
    }
    asio::defer(waiter.executor, std::move(run));
}

// Something that keeps suspended waiters: a channel, a clock, a task's joiner.
// A waiter owns its coroutine and the coroutine often owns the state that holds
// the waiter, so waiters left when their execution context is destroyed must
// be dropped explicitly, as the context drops its own pending operations.
class WaiterOwner {
public:
    virtual ~WaiterOwner() = default;
    virtual void drop_waiters(asio::execution_context& context) = 0;
};

// Per execution context: the owners that have had waiters on it. When the
// context shuts down, their waiters on it are destroyed (not resumed).
class WaiterRegistry final : public asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    inline static asio::execution_context::id id;

    explicit WaiterRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(std::weak_ptr<WaiterOwner> owner) {
        std::lock_guard lock(mutex_);
        if (owners_.size() >= prune_at_) {
            std::erase_if(owners_, [](const auto& w) { return w.expired(); });
            prune_at_ = std::max<std::size_t>(64, owners_.size() * 2);
        }
        owners_.push_back(std::move(owner));
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<WaiterOwner>> owners;
        {
            std::lock_guard lock(mutex_);
            owners.swap(owners_);
        }
        for (auto& w : owners) {
            if (auto owner = w.lock()) owner->drop_waiters(context());
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<WaiterOwner>> owners_;
    std::size_t prune_at_ = 64;
};

inline asio::execution_context& context_of(const asio::any_io_executor& ex) {
    return asio::query(ex, asio::execution::context);
}

// Suspended waiters in arrival order. Not synchronised: the owner's mutex guards it.
template <class... Args>
class WaiterList {
public:
    using H = Waiter<Args...>;

    // Adds a waiter. When its operation is cancelled, `state->cancel_waiter(id)`
    // is called; the state must then take the waiter and complete it as aborted.
    template <class State>
    std::uint64_t add(H waiter, const std::shared_ptr<State>& state) {
        const std::uint64_t id = next_id_++;
        auto slot = asio::get_associated_cancellation_slot(waiter.handler);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto s = weak.lock()) s->cancel_waiter(id);
            });
        }
        auto& context = context_of(waiter.executor);
        if (std::find(contexts_.begin(), contexts_.end(), &context) == contexts_.end()) {
            contexts_.push_back(&context);
            asio::use_service<WaiterRegistry>(context).add(std::weak_ptr<WaiterOwner>(state));
        }
        entries_.push_back(Entry{id, std::move(waiter)});
        return id;
    }

    // Removes the waiters that resume on `context` (being destroyed).
    std::vector<H> take_for_context(asio::execution_context& context) {
        std::vector<H> out;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (&context_of(it->handler.executor) == &context) {
                out.push_back(std::move(it->handler));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase(contexts_, &context);
        return out;
    }

    std::optional<H> take(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                H h = std::move(it->handler);
                entries_.erase(it);
                return h;
            }
        }
        return std::nullopt;
    }

    std::optional<H> take_front() {
        if (entries_.empty()) return std::nullopt;
        H h = std::move(entries_.front().handler);
        entries_.pop_front();
        return h;
    }

    std::vector<H> take_all() {
        std::vector<H> out;
        out.reserve(entries_.size());
        for (auto& e : entries_) out.push_back(std::move(e.handler));
        entries_.clear();
        return out;
    }

    // The id of the longest-waiting waiter, if any.
    std::optional<std::uint64_t> front_id() const {
        if (entries_.empty()) return std::nullopt;
        return entries_.front().id;
    }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::uint64_t id;
        H handler;
    };
    // A list: a waiter leaves from anywhere without moving the others (Boost
    // 1.81's any_completion_handler move assignment recurses without end).
    std::list<Entry> entries_;
    std::vector<const asio::execution_context*> contexts_;
    std::uint64_t next_id_ = 1;
};

// Destroys the waiters of `list` that belong to `context`, outside `mutex`.
template <class... Args>
void drop_waiters_of(std::mutex& mutex, WaiterList<Args...>& list, asio::execution_context& context) {
    std::vector<Waiter<Args...>> dropped;
    {
        std::lock_guard lock(mutex);
        dropped = list.take_for_context(context);
    }
}

}  // namespace base::async::detail
