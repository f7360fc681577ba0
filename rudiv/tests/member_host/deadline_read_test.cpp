// Source reads on a file-service connection of their own against host-sim:
// each stage (connect, read, shutdown) ended by its deadline on a manual
// clock, by a cancellation or by the cancellation's publisher going away, and
// what the outcome then says.

#include "rudiv/tests/member_host/support.hpp"

#include "rudiv/src/source_read/deadline_read.hpp"

#include "base/async/core.hpp"
#include "base/async/task.hpp"

namespace {

using namespace rudiv;
using namespace rudiv::source_read;
using member_test::MemberHost;
using member_test::run;
using namespace std::chrono_literals;

class DeadlineRead : public MemberHost {};

// Waits, yielding to the connection's I/O, until `ready` holds (false after a
// generous bound, so a broken read fails the test instead of hanging it).
base::async::Awaitable<bool> until(std::function<bool()> ready) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > limit) co_return false;
        co_await base::async::yield_now();
    }
    co_return true;
}

enum class Stage { BeforeStart, Connecting, Reading, ShuttingDown, None };
enum class Event { Deadline, Cancel, PublisherGone, Nothing };

struct ReadCase {
    std::string what;
    Stage stage;
    Event event;
    std::string result;                   // the error text, or "" for the member's text
    std::optional<std::string> shutdown;  // absent: no shutdown; "": success
    AcquisitionState acquisition;
};

TEST_F(DeadlineRead, EachStageEndsByItsDeadlineOrACancellation) {
    const std::string cancelled = "source read was cancelled";
    const ReadCase cases[] = {
        {"cancelled before it starts", Stage::BeforeStart, Event::Cancel, cancelled, std::nullopt,
         AcquisitionState::Waiting},
        {"connection deadline", Stage::Connecting, Event::Deadline, "source file connection deadline exceeded",
         std::nullopt, AcquisitionState::Acquiring},
        {"cancelled while connecting", Stage::Connecting, Event::Cancel, cancelled, std::nullopt,
         AcquisitionState::Acquiring},
        {"publisher gone while connecting", Stage::Connecting, Event::PublisherGone, cancelled, std::nullopt,
         AcquisitionState::Acquiring},
        {"read deadline", Stage::Reading, Event::Deadline, "source file read deadline exceeded", "",
         AcquisitionState::Acquired},
        {"cancelled while reading", Stage::Reading, Event::Cancel, cancelled, "", AcquisitionState::Acquired},
        {"publisher gone while reading", Stage::Reading, Event::PublisherGone, cancelled, "",
         AcquisitionState::Acquired},
        {"shutdown deadline", Stage::ShuttingDown, Event::Deadline, "", "source file shutdown deadline exceeded",
         AcquisitionState::Acquired},
        {"read to the end", Stage::None, Event::Nothing, "", "", AcquisitionState::Acquired},
    };
    const SourceReadDeadlines deadlines{15s, 15s, 5s};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim().clear_faults());
        if (c.stage == Stage::Connecting || c.stage == Stage::Reading) {
            const std::string point = c.stage == Stage::Connecting ? "connect" : "read-file";
            ASSERT_TRUE(sim().set_fault({.name = "hang", .server = "file", .request = point, .once = true}));
        }

        base::async::ManualClock clock;
        auto cancellation = base::async::watch(false);
        auto& publisher = cancellation.first;
        auto state = std::make_shared<std::atomic<std::uint8_t>>(0);
        auto steps = file_service_steps();
        if (c.stage == Stage::ShuttingDown)
            steps.close = [&clock](ifs::FileServiceSession&) -> boost::asio::awaitable<ifs::IoResult<void>> {
                // A peer that never finishes the shutdown.
                co_await clock.sleep_until(base::async::TimePoint::max());
                co_return ifs::IoResult<void>{};
            };
        if (c.stage == Stage::BeforeStart) publisher.send(true);
        SourceReadInputs inputs{host_->context,
                                sim().port("file"),
                                deadlines,
                                cancellation.second,
                                std::make_shared<const SourceReadRequest>(
                                    SourceReadRequest{"/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", 112, 1 << 20}),
                                state};

        auto outcome = run([&]() -> boost::asio::awaitable<DeadlineSourceRead> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto task = base::async::spawn(ex, run_source_read(inputs, clock, steps));
            const auto stage_state =
                c.stage == Stage::Connecting ? AcquisitionState::Acquiring : AcquisitionState::Acquired;
            const std::size_t sleepers = c.stage == Stage::ShuttingDown ? 2 : 1;
            if (c.event != Event::Nothing && c.stage != Stage::BeforeStart) {
                // The stage has begun: its deadline timer sleeps and the host does not answer.
                std::function<bool()> ready = [&] {
                    return state->load() == static_cast<std::uint8_t>(stage_state) && clock.sleepers() >= sleepers;
                };
                auto waiting = until(std::move(ready));
                EXPECT_TRUE(co_await std::move(waiting));
                if (c.event == Event::Deadline) {
                    clock.advance(c.stage == Stage::Connecting ? deadlines.connect
                                  : c.stage == Stage::Reading  ? deadlines.read
                                                               : deadlines.shutdown);
                } else if (c.event == Event::Cancel) {
                    publisher.send(true);
                } else {
                    auto gone = std::move(publisher);
                }
            }
            auto joined = co_await task.join();
            EXPECT_TRUE(joined);
            co_return joined ? std::move(*joined) : DeadlineSourceRead{};
        }());

        if (c.result.empty()) {
            ASSERT_TRUE(outcome.result) << outcome.result.error().display();
            std::string text(outcome.result->bytes.begin(), outcome.result->bytes.end());
            EXPECT_EQ(text, "**free\ndsply 'hello';\n");
            EXPECT_EQ(outcome.result->ccsid, 37);
        } else {
            ASSERT_FALSE(outcome.result);
            EXPECT_EQ(outcome.result.error().display(), c.result);
            if (c.result != cancelled) {
                EXPECT_EQ(outcome.result.error().category(), zezuz::ErrorCategory::Connection);
            }
        }
        ASSERT_EQ(outcome.shutdown.has_value(), c.shutdown.has_value());
        if (c.shutdown && c.shutdown->empty()) {
            EXPECT_TRUE(*outcome.shutdown) << outcome.shutdown->error().display();
        }
        if (c.shutdown && !c.shutdown->empty()) {
            ASSERT_FALSE(*outcome.shutdown);
            EXPECT_EQ(outcome.shutdown->error().display(), *c.shutdown);
        }
        EXPECT_EQ(outcome.acquisition, c.acquisition);
        EXPECT_EQ(outcome.request, inputs.request);
    }
}

TEST_F(DeadlineRead, ACancellationThatMeetsTheReadWins) {
    base::async::ManualClock clock;
    auto cancellation = base::async::watch(false);
    auto& publisher = cancellation.first;
    auto steps = file_service_steps();
    // The read completes, and in the same turn the read is cancelled.
    steps.read = [&publisher](ifs::FileServiceSession&,
                              const SourceReadRequest&) -> boost::asio::awaitable<base::Result<ifs::SourceDocument>> {
        publisher.send(true);
        co_return ifs::SourceDocument{{'x'}, 37};
    };
    SourceReadInputs inputs{host_->context,
                            sim().port("file"),
                            {},
                            cancellation.second,
                            std::make_shared<const SourceReadRequest>(SourceReadRequest{"/x", 92, 100}),
                            std::make_shared<std::atomic<std::uint8_t>>(0)};
    auto outcome = run(run_source_read(inputs, clock, steps));
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().display(), "source read was cancelled");
    ASSERT_TRUE(outcome.shutdown);
    EXPECT_TRUE(*outcome.shutdown) << "an open connection is shut down all the same";
}

TEST_F(DeadlineRead, AFailedConnectionIsReportedAsItIs) {
    base::async::ManualClock clock;
    auto cancellation = base::async::watch(false);
    ASSERT_TRUE(sim().set_fault({.name = "close", .server = "file", .request = "connect", .once = true}));
    SourceReadInputs inputs{host_->context,
                            sim().port("file"),
                            {},
                            cancellation.second,
                            std::make_shared<const SourceReadRequest>(SourceReadRequest{"/x", 92, 100}),
                            std::make_shared<std::atomic<std::uint8_t>>(0)};
    auto outcome = run(run_source_read(inputs, clock));
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().category(), zezuz::ErrorCategory::Connection) << outcome.result.error().display();
    EXPECT_FALSE(outcome.shutdown);
    EXPECT_EQ(outcome.acquisition, AcquisitionState::Acquiring);
}

}  // namespace
