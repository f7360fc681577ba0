// The session loop's own time budgets on a manual clock, against host-sim's
// service as its own process, the terminal a pseudo-terminal: a request the
// service never answers ends with a time-out of its own, and a screen kept
// in progress ends after a bounded number of paused rounds.
#include "terminal-client/src/session.hpp"

#include "base/async/runtime.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <pty.h>
#include <thread>
#include <unistd.h>

namespace brenvik {
namespace {

namespace async = base::async;
using hostsim::testing::HostSim;

// A pseudo-terminal whose output is read away as it comes.
class Pty {
public:
    Pty() {
        winsize size{27, 132, 0, 0};
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) master_ = slave_ = -1;
        drain_ = std::thread([fd = master_] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
    }
    ~Pty() {
        ::close(slave_);
        ::close(master_);
        drain_.join();
    }
    int slave() const { return slave_; }
    bool ok() const { return master_ >= 0; }

private:
    int master_ = -1, slave_ = -1;
    std::thread drain_;
};

struct SessionEnd {
    std::string error;
    bool ended = false;
};

// Runs one session on `clock` until it ends, moving the clock on by `step`
// whenever the session sleeps; a bounded number of steps. Once `enough`
// holds, the session is asked to quit.
SessionEnd run_session(HostSim& sim, SessionOptions options, async::ManualClock& clock, async::Duration step,
                       const std::function<bool()>& enough = {}) {
    Pty pty;
    EXPECT_TRUE(pty.ok());
    async::Runtime runtime;
    auto [sender, receiver] = async::channel<AppEvent>(options.queue_capacity);
    auto [reader_tx, reader_rx] = async::channel<ReaderEvent>(16);
    auto shared = std::make_shared<Shared>();
    Surface surface(pty.slave(), pty.slave(), ColourDepth::TrueColour, 132, 27);
    App app;
    app.base_url = "http://127.0.0.1:" + std::to_string(sim.port("web"));
    app.sender = sender;
    app.receiver = std::move(receiver);
    app.shared = shared;
    app.options = options;
    app.event_task = runtime.spawn(run_event_sources(sender, std::move(reader_rx), shared, options));
    auto session = runtime.spawn(run_app(app, surface));
    SessionEnd outcome;
    bool quit_sent = false;
    for (int i = 0; i < 20000 && !session.is_finished(); ++i) {
        if (!quit_sent && enough && enough()) quit_sent = sender.try_send(AppEvent{AppEvent::Quit{}}).has_value();
        if (clock.sleepers() > 0) clock.advance(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    outcome.ended = session.is_finished();
    if (outcome.ended) {
        auto result = runtime.block_on(session.join());
        if (result && !*result) outcome.error = result->error()->display();
    }
    app.event_task.abort();
    (void)reader_tx;
    return outcome;
}

std::unique_ptr<HostSim> start_host() {
    auto sim = HostSim::start({});
    if (!sim) ADD_FAILURE() << sim.error();
    return sim ? std::move(*sim) : nullptr;
}

TEST(SessionBudgets, ARequestNeverAnsweredEndsWithItsOwnTimeOut) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    ASSERT_TRUE(sim->control(boost::json::object{
        {"webKnob", boost::json::object{{"route", "terminal"}, {"request", "start"}, {"silent", true}}}}));
    async::ManualClock clock;
    SessionOptions options;
    options.clock = &clock;
    options.request_timeout = std::chrono::seconds(45);
    const SessionEnd outcome = run_session(*sim, options, clock, std::chrono::seconds(1));
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.error, "The web terminal service did not answer within 45 seconds");
}

TEST(SessionBudgets, AScreenKeptInProgressIsWaitedForByTimeNotRounds) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    ASSERT_TRUE(sim->control(boost::json::object{
        {"webKnob", boost::json::object{{"route", "terminal"}, {"request", "screen"}, {"inProgress", 1000}}}}));
    async::ManualClock clock;
    SessionOptions options;
    options.clock = &clock;
    options.request_timeout = std::chrono::hours(3);  // the clock runs ahead of real replies
    options.status_wait = std::chrono::seconds(2);
    options.status_pause = std::chrono::milliseconds(500);
    const SessionEnd outcome = run_session(*sim, options, clock, std::chrono::milliseconds(100));
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.error, "The web terminal service kept the screen in progress for 0:02; the session ends");
    // At most one request per pause in the time allowed, and a last one.
    auto log = sim->control(boost::json::object{{"terminalLog", true}});
    ASSERT_TRUE(log);
    int screens = 0;
    for (const auto& r : log->at("requests").as_array())
        if (r.at("kind") == "screen") ++screens;
    EXPECT_GE(screens, 2);
    EXPECT_LE(screens, 5);
}

int requests_of_kind(HostSim& sim, std::string_view kind) {
    auto log = sim.control(boost::json::object{{"terminalLog", true}});
    if (!log) return 0;
    int n = 0;
    for (const auto& r : log->at("requests").as_array())
        if (r.at("kind").is_string() && r.at("kind").as_string() == kind && r.at("status") == 200) ++n;
    return n;
}

TEST(SessionBudgets, KeepAlivesFollowTheScreenOncePerPeriod) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    async::ManualClock clock;
    SessionOptions options;
    options.clock = &clock;
    // The clock runs ahead of the real replies: budgets no reply can miss.
    options.request_timeout = std::chrono::hours(3);
    options.close_timeout = std::chrono::hours(3);
    const auto start = clock.now();
    const SessionEnd outcome = run_session(*sim, options, clock, std::chrono::seconds(1),
                                           [&] { return requests_of_kind(*sim, "keep-alive") >= 2; });
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.error, "");
    // Two keep-alives the service took (with the session's cookie), at least
    // a period apart on the session's clock, and a close at the end.
    EXPECT_GE(requests_of_kind(*sim, "keep-alive"), 2);
    EXPECT_GE(clock.now() - start, options.ping_period);
    EXPECT_EQ(requests_of_kind(*sim, "close"), 1);
}

}  // namespace
}  // namespace brenvik
