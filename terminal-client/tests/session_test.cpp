// The session loop's own time budgets on a manual clock, against host-sim's
// service as its own process, the terminal a pseudo-terminal: a request the
// service never answers ends with a time-out of its own, and a screen kept
// in progress ends after a bounded number of paused rounds.
#include "terminal-client/src/session.hpp"

#include "base/async/runtime.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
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
// `step_hook`, when given, is called at every step with the session's
// sender (keys typed into the session).
SessionEnd run_session(HostSim& sim, SessionOptions options, async::ManualClock& clock, async::Duration step,
                       const std::function<bool()>& enough = {},
                       const std::function<void(async::Sender<AppEvent>&)>& step_hook = {}) {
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
        if (step_hook) step_hook(sender);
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

std::vector<std::string> answers(HostSim& sim) {
    std::vector<std::string> out;
    auto log = sim.control(boost::json::object{{"terminalLog", true}});
    if (!log) return out;
    for (const auto& r : log->at("requests").as_array())
        if (const auto* a = r.as_object().if_contains("answer"); a && a->is_string()) out.emplace_back(a->as_string());
    return out;
}

TEST(SessionBudgets, AHostCommandOfFiveMinutesIsWaitedFor) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    async::ManualClock clock;
    SessionOptions options;  // the default wait for a screen in progress
    options.clock = &clock;
    options.request_timeout = std::chrono::hours(3);  // the clock runs ahead of real replies
    options.close_timeout = std::chrono::hours(3);
    // Sign-on and the command typed at once, ahead of every screen.
    std::vector<AppEvent> keys;
    auto type = [&](std::u32string_view text) {
        for (char32_t c : text) keys.push_back(AppEvent{AppEvent::Input{key_press(AppKeyCode::chr(c))}});
    };
    auto press = [&](AppKeyCode::Kind kind) { keys.push_back(AppEvent{AppEvent::Input{key_press(AppKeyCode::plain(kind))}}); };
    type(U"testuser");
    press(AppKeyCode::Kind::Tab);
    type(U"Secret1");
    press(AppKeyCode::Kind::Enter);
    type(U"DLYJOB DLY(300)");
    press(AppKeyCode::Kind::Enter);
    std::size_t next_key = 0;
    int step = 0;
    bool host_moved = false;
    const auto start = clock.now();
    std::vector<std::string> seen;
    // Steps of a quarter of the pause: the clock also moves while replies
    // are on their way, and a busy machine must not make the wait look long.
    const SessionEnd outcome = run_session(
        *sim, options, clock, std::chrono::milliseconds(50),
        [&] {
            // Past the old bound of 600 rounds of 200 ms, the host's five
            // minutes pass; then the menu comes back and the session quits.
            if (++step % 50 != 0) return false;
            seen = answers(*sim);
            const auto in_progress = std::count(seen.begin(), seen.end(), "in-progress");
            if (!host_moved && in_progress > 600) {
                host_moved = sim->control(boost::json::object{{"advanceClock", 300 * 1000}}).has_value();
                return false;
            }
            return host_moved && !seen.empty() && seen.back() == "screen";
        },
        [&](async::Sender<AppEvent>& sender) {
            while (next_key < keys.size() && sender.try_send(keys[next_key])) ++next_key;
        });
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(host_moved);
    EXPECT_GT(std::count(seen.begin(), seen.end(), "in-progress"), 600);
    EXPECT_GE(clock.now() - start, std::chrono::minutes(2));
}

TEST(SessionBudgets, KeysPastTheTypeAheadAreRefusedNotSent) {
    auto sim = start_host();
    ASSERT_TRUE(sim);
    // The first screen's reply comes slowly; five keys and Enter are typed meanwhile.
    ASSERT_TRUE(sim->control(boost::json::object{
        {"webKnob", boost::json::object{{"route", "terminal"}, {"request", "screen"}, {"slow", 100}, {"once", true}}}}));
    async::ManualClock clock;
    SessionOptions options;
    options.clock = &clock;
    options.request_timeout = std::chrono::hours(3);
    options.close_timeout = std::chrono::hours(3);
    options.type_ahead = 3;
    // A keep-alive follows the first screen once the keys taken meanwhile
    // have been served.
    options.ping_period = std::chrono::milliseconds(50);
    bool typed = false;
    const SessionEnd outcome = run_session(
        *sim, options, clock, std::chrono::milliseconds(1),
        [&] {
            const auto seen = answers(*sim);
            return std::find(seen.begin(), seen.end(), "keep-alive") != seen.end();
        },
        [&](async::Sender<AppEvent>& sender) {
            if (typed) return;
            typed = true;
            for (char32_t c : std::u32string_view(U"abcde"))
                (void)sender.try_send(AppEvent{AppEvent::Input{key_press(AppKeyCode::chr(c))}});
            (void)sender.try_send(AppEvent{AppEvent::Input{key_press(AppKeyCode::plain(AppKeyCode::Kind::Enter))}});
        });
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.error, "");
    // Three keys were kept; d, e and Enter were refused: no second screen request.
    const auto seen = answers(*sim);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "screen"), 1) << ::testing::PrintToString(seen);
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
