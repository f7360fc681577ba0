// The source-read handle: cancellation before and during the read, outcomes
// collected once, abandoned waits joined later.

#include "rudiv/src/source_read/source_read.hpp"
#include "rudiv/src/one_shot/operation_state.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace {

using namespace rudiv::source_read;
namespace async = base::async;

using Context = std::shared_ptr<int>;
using Read = SourceRead<Context, std::string, int, std::string, int>;

struct Probe {
    int started = 0;
    bool saw_cancel = false;
};

// A producer that marks its progress and then waits for a change of the cancel
// signal (or ends at once when `finish` is set).
Read::Producer producer(std::shared_ptr<Probe> probe, bool finish) {
    return
        [probe, finish](Context context, std::shared_ptr<const std::string> request, async::WatchReceiver<bool> cancel,
                        Read::StateCell state, int settings, std::uint16_t setting) -> async::Awaitable<Read::Result> {
            ++probe->started;
            if (cancel.borrow()) co_return Read::Result{std::unexpected(read_cancelled_error()), std::nullopt, false};
            state->store(static_cast<std::uint8_t>(AcquisitionState::Acquiring));
            if (finish) co_return Read::Result{*request + " read with " + std::to_string(settings + setting), 7, true};
            state->store(static_cast<std::uint8_t>(AcquisitionState::Acquired));
            while (!cancel.borrow_and_update()) {
                if (!co_await cancel.changed()) break;
            }
            probe->saw_cancel = true;
            co_return Read::Result{std::unexpected(read_cancelled_error()), std::nullopt, false};
        };
}

template <class T>
T run_on(boost::asio::io_context& io, async::Awaitable<T> task) {
    io.restart();
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> async::Awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
    io.run();
    return std::move(*out);
}

TEST(SourceRead, CompletesOnceAndThenIsConsumed) {
    boost::asio::io_context io;
    auto probe = std::make_shared<Probe>();
    auto context = std::make_shared<int>(1);
    Read read(context, "MYLIB/QRPGLESRC(HELLO)", 40, 2, producer(probe, true));
    EXPECT_EQ(context.use_count(), 2) << "the handle holds a clone of the context";
    EXPECT_EQ(read.acquisition_state(), AcquisitionState::Waiting);
    auto first = run_on(io, read.outcome());
    auto* completed = std::get_if<Read::Outcome::Completed>(&first.value);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->value, "MYLIB/QRPGLESRC(HELLO) read with 42");
    EXPECT_EQ(completed->details, 7);
    EXPECT_TRUE(completed->flag);
    EXPECT_EQ(*completed->request, "MYLIB/QRPGLESRC(HELLO)");
    EXPECT_EQ(context.use_count(), 1) << "the context went to the producer and ended with it";
    auto second = run_on(io, read.outcome());
    auto* unavailable = std::get_if<Read::Outcome::Unavailable>(&second.value);
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->error.display(), "source read outcome has already been consumed");
    EXPECT_EQ(unavailable->error.category(), zezuz::ErrorCategory::InvalidInput);
}

TEST(SourceRead, CancelledBeforeItStartsNeverStartsTheProducer) {
    boost::asio::io_context io;
    auto probe = std::make_shared<Probe>();
    auto context = std::make_shared<int>(1);
    Read read(context, "R", 0, 0, producer(probe, true));
    read.cancel();
    auto outcome = run_on(io, read.outcome());
    auto* failed = std::get_if<Read::Outcome::Failed>(&outcome.value);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error.display(), "source read was cancelled");
    EXPECT_FALSE(failed->flag);
    EXPECT_EQ(probe->started, 0);
    EXPECT_EQ(context.use_count(), 1) << "the context is released";
    EXPECT_TRUE(read.consumed());
}

TEST(SourceRead, CancelWhileRunningEndsWithTheProducersResult) {
    boost::asio::io_context io;
    auto probe = std::make_shared<Probe>();
    Read read(std::make_shared<int>(1), "R", 0, 0, producer(probe, false));
    std::optional<Read::Outcome> outcome;
    boost::asio::co_spawn(
        io, [&]() -> async::Awaitable<void> { outcome.emplace(co_await read.outcome()); }, boost::asio::detached);
    io.poll();
    ASSERT_EQ(probe->started, 1);
    EXPECT_EQ(read.acquisition_state(), AcquisitionState::Acquired);
    read.cancel();
    io.restart();
    io.run();
    ASSERT_TRUE(outcome);
    auto* failed = std::get_if<Read::Outcome::Failed>(&outcome->value);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error.display(), "source read was cancelled");
    EXPECT_TRUE(probe->saw_cancel);
}

TEST(SourceRead, AnAbandonedWaitIsJoinedByTheNextOne) {
    boost::asio::io_context io;
    auto probe = std::make_shared<Probe>();
    auto read = std::make_unique<Read>(std::make_shared<int>(1), "R", 0, 0, producer(probe, false));
    {
        auto wait = async::spawn(io.get_executor(), read->outcome());
        io.poll();
        wait.abort();
        io.restart();
        io.poll();
    }
    EXPECT_EQ(probe->started, 1);
    EXPECT_TRUE(read->started());
    EXPECT_FALSE(read->consumed());
    std::optional<Read::Outcome> outcome;
    boost::asio::co_spawn(
        io, [&]() -> async::Awaitable<void> { outcome.emplace(co_await read->outcome()); }, boost::asio::detached);
    io.restart();
    io.poll();
    read->cancel();
    io.restart();
    io.run();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<Read::Outcome::Failed>(outcome->value));
    EXPECT_EQ(probe->started, 1) << "the same producer was joined";

    // Dropping a handle whose producer runs cancels it; the producer ends alone.
    auto dropped_probe = std::make_shared<Probe>();
    auto dropped = std::make_unique<Read>(std::make_shared<int>(1), "R", 0, 0, producer(dropped_probe, false));
    {
        auto wait = async::spawn(io.get_executor(), dropped->outcome());
        io.restart();
        io.poll();
        wait.abort();
        io.restart();
        io.poll();
    }
    dropped.reset();
    io.restart();
    io.run();
    EXPECT_TRUE(dropped_probe->saw_cancel);
}

TEST(SourceRead, ErrorBuilders) {
    auto deadline = deadline_exceeded_error("source file read deadline exceeded");
    EXPECT_EQ(deadline.category(), zezuz::ErrorCategory::Connection);
    EXPECT_EQ(deadline.display(), "source file read deadline exceeded");
    EXPECT_FALSE(deadline.os_code());
    EXPECT_EQ(producer_terminated_error().category(), zezuz::ErrorCategory::Unknown);
}

}  // namespace

namespace {

TEST(OneShotOperationState, KeepsTheSessionAndThePortsOfTheSettingWordAndAdmitsFour) {
    rudiv::filesystem::SharedSessionHandle session;
    session.host = std::make_shared<const std::string>("zidi.example");
    auto state =
        rudiv::one_shot::new_operation_state(session, rudiv::one_shot::ports_from_setting(0xCCCC'BBBB'AAAA'DDDDull));
    EXPECT_EQ(state.ports, (rudiv::one_shot::OneShotPorts{0xDDDD, 0xAAAA, 0xBBBB})) << "bits 48-63 are dropped";
    EXPECT_EQ(state.session.host.use_count(), 2) << "the state shares the handle's references";

    std::vector<base::async::SemaphorePermit> held;
    for (int i = 0; i < 4; ++i) {
        auto permit = state.gate.try_acquire();
        ASSERT_TRUE(permit.has_value()) << i;
        held.push_back(std::move(*permit));
    }
    EXPECT_FALSE(state.gate.try_acquire().has_value()) << "a fifth operation waits";
    held.pop_back();
    EXPECT_TRUE(state.gate.try_acquire().has_value());
}

}  // namespace
