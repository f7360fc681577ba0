#include "base/async/runtime.hpp"

#include "base/async/answer_due.hpp"
#include "base/async/idle_call.hpp"
#include "base/async/idle_look.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

namespace base::async {

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

namespace detail {

namespace {
std::atomic<unsigned> hand_offs_under_way{0};
// This thread's own hand-offs: a completion that ran inline within one must
// not wait for it.
thread_local unsigned hand_offs_here = 0;
}  // namespace

HandOff::HandOff() {
    hand_offs_under_way.fetch_add(1);
    ++hand_offs_here;
}
HandOff::~HandOff() {
    --hand_offs_here;
    hand_offs_under_way.fetch_sub(1);
}

void HandOff::wait_for_none() {
    while (hand_offs_under_way.load() > hand_offs_here) std::this_thread::yield();
}

Awaitable<void> run_blocking(std::function<void()> job) {
    // Built apart from the co_await: GCC 12 destroys capturing lambda
    // temporaries of a co_await expression twice.
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [job = std::move(job)](auto handler) mutable {
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            asio::post(blocking_pool(), [job = std::move(job), handler = std::move(handler), work]() mutable {
                job();
                // The job refers into the caller's frame, which may go as
                // soon as the caller has resumed.
                job = nullptr;
                // The work guard travels with the completion and ends on the
                // caller's executor: released here, it could outlive the context
                // the caller may destroy as soon as it has resumed. The copy used
                // to hand it over goes before `hand_off` ends, which a runtime
                // waits for before its context goes.
                HandOff hand_off;
                auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
                asio::dispatch(target, [handler = std::move(handler), work = std::move(work)]() mutable {
                    std::move(handler)();
                });
            });
        },
        asio::use_awaitable);
    co_await std::move(wait);
}

}  // namespace detail

namespace {

// The loop of a runtime's one thread that looks for work before it sleeps
// (see IdleLook): ready handlers and the event loop's completions are taken
// without blocking (poll), and only a look that finds nothing ends in the
// blocking wait (run_one). While an answer is due (AnswerDue) the look for
// due answers decides, otherwise the plain one; once that look has met
// nothing, the plain one until a mark is set again. Between two tries the
// thread yields, so that on a busy machine a runnable thread (the peer whose
// answer it waits for, perhaps) gets the core rather than waiting for the
// look to end.
void run_looking(asio::io_context& context, IdleLook::Pace idle, IdleLook::Pace answer,
                 std::shared_ptr<detail::DueCounts> due) {
    // The calls kept for the moment the thread would sleep (IdleCall), and
    // at the latest after the longest look while the thread stays busy.
    auto& idle_calls = *asio::use_service<detail::IdleCalls>(context).registry;
    idle_calls.serve_from_this_thread(std::max(idle.window, answer.window));
    struct StopServing {
        detail::IdleRegistry& calls;
        ~StopServing() { calls.stop_serving(); }
    } stop_serving{idle_calls};
    IdleLook plain(idle);
    IdleLook answers(answer);
    // How many marks had been set when the look for due answers last met
    // nothing.
    std::optional<std::uint64_t> missed_at;
    while (!context.stopped()) {
        if (idle_calls.overdue()) (void)idle_calls.run();
        if (context.poll() != 0) continue;
        if (context.stopped()) break;
        const auto marked = due->marked.load(std::memory_order_relaxed);
        const bool owed = due->set.load(std::memory_order_relaxed) != 0 && missed_at != marked;
        auto& look = owed ? answers : plain;
        if (look.look()) {
            const auto until = std::chrono::steady_clock::now() + look.window();
            bool found = false;
            while (!found && !context.stopped() && std::chrono::steady_clock::now() < until) {
                found = context.poll() != 0;
                if (!found) std::this_thread::yield();
            }
            look.looked(found);
            if (found) continue;
            if (owed) missed_at = marked;
        }
        // Nothing came: what was kept for this moment runs before the sleep
        // (and may have made work of its own).
        if (idle_calls.run()) continue;
        context.run_one();
    }
}

}  // namespace

Runtime::Runtime(Options options) : context_(), guard_(asio::make_work_guard(context_)) {
    unsigned n =
        options.worker_threads != 0 ? options.worker_threads : std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(n);
    if (n == 1 && options.idle_spin > std::chrono::microseconds::zero()) {
        // Eight empty looks in a row turn the plain look off: a busy
        // machine's occasional late answer passes (with two, a stepping
        // session spent half its idle turns asleep, with eight a tenth).
        // The look for due answers probes sooner: once off (a burst of late
        // answers from a host that slept itself) every wait for the host
        // sleeps until a probe meets a quick answer, which with one in 16
        // took eight steps.
        const IdleLook::Pace idle{.window = options.idle_spin, .miss_limit = 8, .probe_every = 64};
        const IdleLook::Pace answer{.window = std::max(options.idle_spin, options.answer_spin),
                                    .miss_limit = 8,
                                    .probe_every = 4};
        threads_.emplace_back([this, idle, answer, due = asio::use_service<detail::DueAnswers>(context_).counts] {
            run_looking(context_, idle, answer, due);
        });
        return;
    }
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::run_to_end(Awaitable<void> body) {
    assert(!context_.get_executor().running_in_this_thread() && "block_on from a runtime thread deadlocks");
    std::promise<void> promise;
    auto future = promise.get_future();
    asio::co_spawn(detail::continuation_strand(executor()), std::move(body), [&promise](std::exception_ptr e) {
        if (e) promise.set_exception(e);
        else promise.set_value();
    });
    future.get();
}

void Runtime::shutdown() {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    // A blocking job whose result has just resumed a task may still hold a
    // copy of this context's executor.
    detail::HandOff::wait_for_none();
}

}  // namespace base::async
