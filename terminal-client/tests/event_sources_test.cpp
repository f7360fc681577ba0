// The event task on a manual clock: render ticks coalesce while the session
// is busy, keep-alives come only while the permit is set, no key is lost
// when the session's queue is full, and the exit flag ends the task.
#include "terminal-client/src/session.hpp"

#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brenvik {
namespace {

namespace async = base::async;

struct Counts {
    int render = 0, ping = 0, input = 0, other = 0;
};

Counts drain(async::Receiver<AppEvent>& receiver) {
    Counts c;
    while (auto e = receiver.try_recv()) {
        if (std::holds_alternative<AppEvent::Render>(e->value)) ++c.render;
        else if (std::holds_alternative<AppEvent::Ping>(e->value)) ++c.ping;
        else if (std::holds_alternative<AppEvent::Input>(e->value)) ++c.input;
        else ++c.other;
    }
    return c;
}

// Moves the clock on by `step`, `times` times, each time once the task
// waits for its next tick (both clocks' sleepers registered).
void tick(async::ManualClock& clock, async::Duration step, int times) {
    for (int i = 0; i < times; ++i) {
        for (int look = 0; look < 2000 && clock.sleepers() < 2; ++look) std::this_thread::sleep_for(std::chrono::microseconds(200));
        clock.advance(step);
    }
}

TEST(EventSources, TicksCoalesceKeepAlivesNeedThePermitAndExitEnds) {
    async::Runtime runtime;
    async::ManualClock clock;
    SessionOptions options;
    options.clock = &clock;
    auto [sender, receiver] = async::channel<AppEvent>(64);
    auto [reader_tx, reader_rx] = async::channel<ReaderEvent>(8);
    auto shared = std::make_shared<Shared>();
    auto task = runtime.spawn(run_event_sources(sender, std::move(reader_rx), shared, options));
    // A minute and a half of ticks while nobody serves the queue: one frame
    // waits, no keep-alive.
    tick(clock, std::chrono::milliseconds(100), 900);
    Counts c = drain(receiver);
    EXPECT_EQ(c.render, 1);
    EXPECT_EQ(c.ping, 0);
    // Served, the next tick queues a frame again; with the permit, keep-alives come.
    shared->render_queued = false;
    shared->keep_alive = true;
    tick(clock, std::chrono::seconds(1), 100);  // keep-alives due at 120 s and 180 s
    c = drain(receiver);
    EXPECT_EQ(c.render, 1);
    EXPECT_EQ(c.ping, 2);
    shared->exit_requested = true;
    for (int i = 0; i < 2000 && !task.is_finished(); ++i) tick(clock, std::chrono::milliseconds(20), 1);
    EXPECT_TRUE(task.is_finished());
}

TEST(EventSources, KeysTypedFasterThanTheSessionServesThemAreAllKept) {
    async::Runtime runtime;
    async::ManualClock clock;
    SessionOptions options;
    options.clock = &clock;
    auto [sender, receiver] = async::channel<AppEvent>(16);
    auto [reader_tx, reader_rx] = async::channel<ReaderEvent>(16);
    auto shared = std::make_shared<Shared>();
    shared->render_queued = true;  // no frames in the way
    auto task = runtime.spawn(run_event_sources(sender, std::move(reader_rx), shared, options));
    constexpr int kKeys = 2000;
    std::thread typist([tx = std::move(reader_tx)]() mutable {
        for (int i = 0; i < kKeys; ++i) {
            ReaderEvent e{ReaderEvent::Kind::Input, TerminalKey{key_press(AppKeyCode::chr(U'a' + i % 26))}};
            while (!tx.try_send(e)) std::this_thread::yield();
        }
    });
    int seen = 0;
    char32_t expected = U'a';
    bool in_order = true;
    for (int look = 0; look < 200000 && seen < kKeys; ++look) {
        auto e = receiver.try_recv();
        if (!e) {
            std::this_thread::yield();
            continue;
        }
        if (auto* input = std::get_if<AppEvent::Input>(&e->value)) {
            in_order = in_order && input->key.code.character == expected;
            expected = expected == U'z' ? U'a' : expected + 1;
            ++seen;
        }
    }
    typist.join();
    EXPECT_EQ(seen, kKeys);
    EXPECT_TRUE(in_order);
    task.abort();
}

}  // namespace
}  // namespace brenvik
