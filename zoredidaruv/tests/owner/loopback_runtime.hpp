#pragma once
// A runtime state over a persistent native channel whose debug server the
// test plays on a loopback socket, for the owner's wait step and request
// routing: the frames the owner writes are read from the peer, the events
// it waits for are written there.

#include "zoredidaruv/tests/channel/debug_server.hpp"
#include "zoredidaruv/tests/channel/payloads.hpp"
#include "zoredidaruv/tests/owner/runtime_double.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/server/channel.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace owner_loopback {

using namespace channel_test;
namespace runtime = zoredidaruv::debugger::dap::native::runtime;
namespace ch = zoredidaruv::debugger::server::channel;

struct LoopbackRuntime {
    tcp::socket peer;
    std::unique_ptr<runtime::NativeRuntimeState> state;
    std::shared_ptr<owner_doubles::RuntimeDouble> behaviour;
};

// A started-looking runtime of DBGLIB/ORDERS with its channel open; the
// start request was written, as after a start-up.
inline Awaitable<LoopbackRuntime> open_runtime(base::async::Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await connected_pair();
    auto state = std::make_unique<runtime::NativeRuntimeState>();
    state->channel_state = ch::make_channel_state();
    auto channel = ch::open_persistent_channel(ex, fresh_session(std::move(pair.client)), state->channel_state, clock);
    EXPECT_TRUE(channel) << channel.error().display();
    state->channel.emplace(std::move(*channel));
    state->sources = zoredidaruv::debugger::dap::native::sources::new_compiled_sources("DBGLIB", "ORDERS", 0).value();
    auto behaviour = std::make_shared<owner_doubles::RuntimeDouble>();
    state->behaviour = behaviour;
    auto [cancel_sender, cancel] = zoredidaruv::debugger::cancellation_signal();
    // Built apart from the co_await (GCC 12 destroys temporaries there twice).
    auto starting = ch::round_trip(*state->channel, {ch::CommandKind::Start, 501, base::SecureBuffer()}, cancel);
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started) << started.error().display();
    auto start_frame = co_await next_frame(pair.peer);
    EXPECT_EQ(start_frame.kind, 501u);
    co_return LoopbackRuntime{std::move(pair.peer), std::move(state), std::move(behaviour)};
}

// Lets ready work run until `done` holds (bounded, so that a lost wake-up fails instead of hanging).
template <class F>
Awaitable<bool> settle_until(F done) {
    for (int i = 0; i < 100000 && !done(); ++i) co_await base::async::yield_now();
    co_return done();
}

inline Awaitable<void> settle(int rounds = 50) {
    for (int i = 0; i < rounds; ++i) co_await base::async::yield_now();
}

// A console event as the server writes it.
inline Bytes console_frame(std::u16string_view text) {
    return frame(1507, PayloadBuilder().str(text).no_message().bytes());
}

}  // namespace owner_loopback
