// The owner's wait step over a real native channel: shutdown first, then a
// request, the controller (with its receipt deadline), the CL-symbols task
// and the oldest queued identifier request, from a random start.

#include "zoredidaruv/tests/owner/loopback_runtime.hpp"

#include "zoredidaruv/src/debugger/dap/native/owner.hpp"

#include <boost/json/object.hpp>

#include <set>

namespace wait_step_test {
namespace {

namespace json = boost::json;
namespace dbg = zoredidaruv::debugger;
namespace owner = dbg::dap::native::owner;
using namespace owner_loopback;
using namespace std::chrono_literals;

std::string outcome(const owner::OwnerWakeup& wakeup) {
    struct Visitor {
        std::string operator()(const owner::RequestWakeup& w) const {
            return w.request ? "request " + owner_doubles::RuntimeDouble::command_of(*w.request) : "request none";
        }
        std::string operator()(const owner::ControllerWakeup& w) const {
            if (w.item) return "controller " + std::string(dbg::protocol::kind_name(dbg::protocol::kind_of(*w.item)));
            return "controller " + std::string(zezuz::error::to_string(w.item.error().category())) + ": " +
                   w.item.error().display();
        }
        std::string operator()(const owner::MetadataWakeup& w) const {
            return w.names ? "metadata" : "metadata " + w.names.error().display();
        }
        std::string operator()(const owner::DeadlineWakeup&) const { return "deadline"; }
        std::string operator()(const owner::CancelledWakeup&) const { return "cancelled"; }
    };
    return std::visit(Visitor{}, wakeup);
}

json::object request(std::string command) { return json::object{{"seq", 1}, {"command", std::move(command)}}; }

// A wait state over the runtime and a request queue of 8.
struct Waiting {
    std::pair<base::async::Sender<json::object>, base::async::Receiver<json::object>> queue =
        base::async::channel<json::object>(8);
    std::pair<dbg::CancellationSender, dbg::CancellationReceiver> shutdown = dbg::cancellation_signal();
    owner::OwnerWaitState state;
    Waiting(LoopbackRuntime& r, base::async::Clock& clock)
        : state{shutdown.second, queue.second, *r.state, nullptr, clock} {}
};

TEST(OwnerWait, ShutdownComesFirstThenEachSourceByItsStart) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto r = co_await open_runtime(clock);
        Waiting w(r, clock);
        // Start at the request source, then at the controller.
        int turn = 0;
        w.state.pick = [&turn](std::size_t) { return static_cast<std::size_t>(turn++ % 2); };
        EXPECT_TRUE(w.queue.first.try_send(request("threads")));
        co_await send_bytes(r.peer, console_frame(u"hello"));
        co_await settle();
        EXPECT_EQ(outcome(co_await owner::run_owner(w.state)), "request threads");
        EXPECT_TRUE(w.queue.first.try_send(request("stackTrace")));
        EXPECT_EQ(outcome(co_await owner::run_owner(w.state)), "controller console");
        EXPECT_EQ(outcome(co_await owner::run_owner(w.state)), "request stackTrace") << "a request stays queued";

        EXPECT_TRUE(w.queue.first.try_send(request("next")));
        w.shutdown.first.send(true);
        EXPECT_EQ(outcome(co_await owner::run_owner(w.state)), "cancelled");
        co_await ch::signal_shutdown(*r.state->channel);
    }());
}

TEST(OwnerWait, RandomStartServesBothReadySourcesFirstSometimes) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto r = co_await open_runtime(clock);
        Waiting w(r, clock);
        std::set<std::string> firsts;
        for (int round = 0; round < 64 && firsts.size() < 2; ++round) {
            EXPECT_TRUE(w.queue.first.try_send(request("threads")));
            co_await send_bytes(r.peer, console_frame(u"x"));
            co_await settle();
            firsts.insert(outcome(co_await owner::run_owner(w.state)));
            // Take the other one too.
            (void)co_await owner::run_owner(w.state);
        }
        EXPECT_EQ(firsts, (std::set<std::string>{"controller console", "request threads"}));
        co_await ch::signal_shutdown(*r.state->channel);
    }());
}

TEST(OwnerWait, DroppedRequestSenderAndTheChannelsEnd) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto r = co_await open_runtime(clock);
        Waiting w(r, clock);
        w.state.pick = [](std::size_t) { return std::size_t{0}; };
        { auto dropped = std::move(w.queue.first); }
        EXPECT_EQ(outcome(co_await owner::run_owner(w.state)), "request none");

        // Without a receipt deadline the channel's recorded end is the controller's answer.
        Waiting v(r, clock);
        r.peer.close();
        EXPECT_EQ(outcome(co_await owner::run_owner(v.state)), "controller Connection: native event read failed");
        co_await ch::signal_shutdown(*r.state->channel);
    }());
}

TEST(OwnerWait, ReceiptDeadlineEndsTheWaitWithoutResending) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto r = co_await open_runtime(clock);
        Waiting w(r, clock);
        r.state->source_page_receipt_deadline = clock.now() + 15s;
        auto waiting = base::async::spawn(co_await asio::this_coro::executor, owner::run_owner(w.state));
        co_await settle();
        clock.advance(14s);
        // The channel's heartbeat is answered meanwhile, as a live server does.
        auto beat = co_await next_frame(r.peer);
        EXPECT_EQ(beat.kind, 541u);
        co_await send_bytes(r.peer, frame(1534, beat.payload));
        co_await settle();
        EXPECT_FALSE(waiting.is_finished());
        clock.advance(1s);
        auto woken = co_await waiting.join();
        EXPECT_EQ(outcome(*woken),
                  "controller Connection: native inspection receipt deadline exceeded; request will not be replayed");
        co_await settle();
        // Only heartbeats went to the server since the start request.
        while (r.peer.available() > 0) EXPECT_EQ((co_await next_frame(r.peer)).kind, 541u);
        co_await ch::signal_shutdown(*r.state->channel);
    }());
}

TEST(OwnerWait, QueuedIdentifierDeadlineAndALostMetadataTask) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto r = co_await open_runtime(clock);
        Waiting w(r, clock);
        // The rotation starts at the metadata task, then the deadline: the
        // 15 s that pass also end the channel (nothing answers its reads),
        // whose end would otherwise win from some starts.
        w.state.pick = [](std::size_t) { return std::size_t{2}; };
        r.state->identifier_queue = dbg::dap::native::runtime::locals::cl::IdentifierRequest{clock.now() + 15s, request("evaluate"), 0};
        auto waiting = base::async::spawn(co_await asio::this_coro::executor, owner::run_owner(w.state));
        co_await settle();
        clock.advance(15s);
        EXPECT_EQ(outcome(*(co_await waiting.join())), "deadline");
        r.state->identifier_queue.reset();

        // A CL-symbols task that ends without handing its result back.
        dbg::dap::native::TargetDescriptor descriptor;
        auto never = []() -> Awaitable<dbg::metadata::debugger_symbols::ClSymbolResult> {
            auto [sender, receiver] = base::async::oneshot<int>();
            (void)co_await receiver.recv();
            throw std::logic_error("unreachable");
        };
        descriptor.owner_task.emplace(base::async::spawn(co_await asio::this_coro::executor, never()));
        descriptor.owner_task->abort();
        co_await settle();
        w.state.descriptor = &descriptor;
        EXPECT_EQ(outcome(co_await owner::run_owner(w.state)), "metadata metadata owner result was lost");
        EXPECT_FALSE(descriptor.owner_task);
        co_await ch::signal_shutdown(*r.state->channel);
    }());
}

// The waits of one step stay for the next: a source ready while no step
// waits is found by the next step, a receipt deadline that moves between
// steps is waited for at its new time, and the state goes with waits still
// registered.
TEST(OwnerWait, WaitsStayFromOneStepToTheNext) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto r = co_await open_runtime(clock);
        auto w = std::make_unique<Waiting>(r, clock);
        w->state.pick = [](std::size_t) { return std::size_t{0}; };
        r.state->source_page_receipt_deadline = clock.now() + 15s;
        auto waiting = base::async::spawn(co_await asio::this_coro::executor, owner::run_owner(w->state));
        co_await settle();
        EXPECT_FALSE(waiting.is_finished());
        EXPECT_TRUE(w->queue.first.try_send(request("threads")));
        EXPECT_EQ(outcome(*(co_await waiting.join())), "request threads");

        // Ready while no step waits.
        co_await send_bytes(r.peer, console_frame(u"between"));
        co_await settle();
        EXPECT_EQ(outcome(co_await owner::run_owner(w->state)), "controller console");

        // The deadline moved closer: the step ends at the new time, not the old.
        r.state->source_page_receipt_deadline = clock.now() + 2s;
        auto again = base::async::spawn(co_await asio::this_coro::executor, owner::run_owner(w->state));
        co_await settle();
        clock.advance(1s);
        co_await settle();
        EXPECT_FALSE(again.is_finished());
        clock.advance(1s);
        co_await settle();
        EXPECT_TRUE(again.is_finished()) << "waited for the old deadline";
        // (Past the old one too, so that a wait for it ends.)
        if (!again.is_finished()) clock.advance(13s);
        EXPECT_EQ(outcome(*(co_await again.join())),
                  "controller Connection: native inspection receipt deadline exceeded; request will not be replayed");
        r.state->source_page_receipt_deadline.reset();

        // Then a request once more, and the state goes with its waits registered.
        EXPECT_TRUE(w->queue.first.try_send(request("next")));
        EXPECT_EQ(outcome(co_await owner::run_owner(w->state)), "request next");
        w.reset();
        co_await settle();
        co_await ch::signal_shutdown(*r.state->channel);
    }());
}

}  // namespace
}  // namespace wait_step_test
