// Launch start-up against host-sim as its own process: metadata session,
// program information and discovery, the typed CALL check, hub, handover,
// channel, exactly one start request, the Started receipt and the job's
// CCSID; the bytes the program got, and each refusal on the way.

#include "zoredidaruv/tests/owner/startup_support.hpp"

#include "zoredidaruv/src/debugger/dap/native/launch_startup.hpp"
#include "zoredidaruv/src/debugger/server/channel.hpp"

#include "base/async/runtime.hpp"

#include <boost/json/parse.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace launch_host_test {
namespace {

using namespace owner_startup;
namespace startup = native::startup;
namespace ch = dbg::server::channel;
namespace arguments = dbg::dap::arguments;
using namespace std::chrono_literals;

arguments::LaunchArguments launch_of(std::string_view program, std::string_view parameters) {
    const std::string request = R"({"seq":7,"type":"request","command":"launch","arguments":{"zezuz":{)"
                                R"("contractVersion":1,"stopOnEntry":true,"program":{"library":"dbglib","name":")" +
                                std::string(program) + R"(","kind":"PGM"},"parameters":)" + std::string(parameters) +
                                "}}}";
    auto launch = arguments::parse_launch_arguments(json::parse(request).as_object());
    EXPECT_TRUE(launch) << launch.error().display();
    return std::move(*launch);
}

constexpr std::string_view kTypedValues =
    R"({"mode":"discovered","values":[{"position":1,"value":"ÄBC1"},{"position":2,"value":"hi"},)"
    R"({"position":3,"value":"-5"},{"position":4,"value":"123456"},{"position":5,"value":"12345.67"},)"
    R"({"position":6,"value":"42"}]})";

struct Launch {
    std::unique_ptr<owner_host::Host> host;
    std::shared_ptr<owner_host::ProviderLog> log = std::make_shared<owner_host::ProviderLog>();
    base::async::Runtime runtime{{.worker_threads = 2}};
    base::async::ManualClock clock;
    RuntimeServicesDouble services;
    std::pair<dbg::CancellationSender, dbg::CancellationReceiver> cancel = dbg::cancellation_signal();
    std::optional<startup::LaunchStartupState> state;

    explicit Launch(std::uint32_t job_ccsid = 37) : host(owner_host::start_host(startup_model(), job_ccsid)) {}

    void prepare(arguments::LaunchArguments launch, std::function<void(dbg::DebuggerConnectionSettings&)> adjust = {}) {
        auto settings = settings_for(*host, log);
        if (adjust) adjust(settings);
        auto prepared = startup::prepare_launch_state(settings, std::move(launch), ch::make_channel_state(),
                                                      dbg::dap::cleanup::native::new_cleanup_report(), 4 * 1024 * 1024);
        ASSERT_TRUE(prepared) << prepared.error().display();
        state.emplace(std::move(*prepared));
        state->startup_deadline = clock.now() + 60s;
    }
    dbg::Result<std::unique_ptr<runtime::NativeRuntimeState>> start() {
        return runtime.block_on(
            startup::launch_startup(*state, cancel.second, {runtime.executor(), clock, services}));
    }
    // The start-up as a task of its own.
    base::async::JoinHandle<dbg::Result<std::unique_ptr<runtime::NativeRuntimeState>>> spawn() {
        return runtime.spawn(startup::launch_startup(*state, cancel.second, {runtime.executor(), clock, services}));
    }
    // Blocks until `count` waits sleep on the clock (the runtime's threads
    // get there; nothing is timed).
    void until_sleeping(std::size_t count) {
        for (int i = 0; i < 20000 && clock.sleepers() < count; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_GE(clock.sleepers(), count);
    }
    // Blocks until host-sim has received a call of `program` (or, for "501",
    // the start request).
    void until_received(std::string_view what) {
        const auto seen = [&] {
            if (what == "501") return frames_received(*host->sim, 501) > 0;
            auto counts = report(*host->sim, "requestCounts");
            const auto* programs = counts.if_contains("programs");
            return programs && programs->as_object().contains(what);
        };
        for (int i = 0; i < 20000 && !seen(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(seen()) << what;
    }
    // Ends the channel a start-up left behind.
    void stop(runtime::NativeRuntimeState* started) {
        auto* channel = started && started->channel ? &*started->channel : state->channel ? &*state->channel : nullptr;
        if (channel) runtime.block_on(ch::signal_shutdown(*channel));
    }
};

std::string entry_parameters(hostsim::testing::HostSim& sim, std::uint32_t* ccsid = nullptr) {
    auto r = report(sim, "debugEntryParameters");
    const auto& jobs = r.at("jobs").as_array();
    std::string out;
    for (const auto& job : jobs) {
        if (!job.at("submitted").as_bool()) continue;
        if (ccsid) *ccsid = job.at("ccsid").to_number<std::uint32_t>();
        for (const auto& p : job.at("parameters").as_array()) out += std::string(p.as_string()) + " ";
    }
    return out;
}

TEST(LaunchStartup, TypedParametersReachTheProgramInTheJobsCcsid) {
    struct Case {
        std::uint32_t job_ccsid;
        const char* program;  // its varchar in the job's CCSID
        std::string first;    // the deferred character argument in the job's CCSID
    };
    for (const auto& c : {Case{37, "typed", "63C2C3F1"}, Case{273, "typedde", "4AC2C3F1"}}) {
        SCOPED_TRACE(c.job_ccsid);
        Launch l(c.job_ccsid);
        ASSERT_TRUE(l.host);
        l.prepare(launch_of(c.program, kTypedValues));
        auto started = l.start();
        ASSERT_TRUE(started) << started.error().display();
        auto& runtime = **started;
        std::uint32_t ccsid = 0;
        EXPECT_EQ(entry_parameters(*l.host->sim, &ccsid),
                  c.first + " 0002888900000000 FFFB 0001E240 1234567F F0F0F0F4F2 ");
        EXPECT_EQ(ccsid, c.job_ccsid);
        EXPECT_EQ(frames_received(*l.host->sim, 501), 1u);
        EXPECT_EQ(l.services.engines, 1);
        EXPECT_EQ(runtime.owed_startup_answer, 7);
        EXPECT_EQ(runtime.startup_receipt_deadline, l.clock.now() + 15s);
        EXPECT_TRUE(l.state->descriptor && l.state->descriptor->session) << "the metadata session stays for later use";
        EXPECT_FALSE(l.state->channel) << "the channel moved into the runtime state";
        // The start-up halt follows the Started receipt.
        auto halt = l.runtime.block_on(ch::watch_controller(*runtime.channel));
        ASSERT_TRUE(halt);
        const auto* context = std::get_if<dbg::protocol::ContextEvent>(&*halt);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->mask, 0x40u);
        l.stop(&runtime);
    }
}

TEST(LaunchStartup, ACcsidTheDebuggerDoesNotConvertIsRefusedAfterTheStart) {
    Launch l;
    ASSERT_TRUE(l.host);
    ASSERT_TRUE(l.host->sim->set_fault({.name = "debug-job-ccsid", .server = "debughub", .request = "started"}));
    l.prepare(launch_of("counter", R"({"mode":"discovered","values":[{"position":1,"value":"5"}]})"));
    auto started = l.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "actual target CCSID is unavailable or unsupported");
    EXPECT_TRUE(l.state->runtime) << "the started program's runtime state stays for the cleanup";
    EXPECT_EQ(frames_received(*l.host->sim, 501), 1u);
    l.stop(l.state->runtime.get());
}

TEST(LaunchStartup, WithoutParametersNoCallCheckAndOnlyCompiledClIsAdmittedAmongOpmPrograms) {
    Launch l;
    ASSERT_TRUE(l.host);
    l.prepare(launch_of("noparm", R"({"mode":"confirmedNone"})"));
    auto started = l.start();
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(l.log->invalidations, 0) << "no preparation command ran";
    l.stop(started->get());

    // OPM programs are refused before the hub, CL too while the classification is not trusted.
    for (const char* program : {"opmrpg", "clpgm"}) {
        Launch opm;
        ASSERT_TRUE(opm.host);
        opm.prepare(launch_of(program, R"({"mode":"confirmedNone"})"));
        auto refused = opm.start();
        ASSERT_FALSE(refused) << program;
        EXPECT_EQ(refused.error().display(), "OPM source-debug launch is not yet verified") << program;
        EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::InvalidInput);
        EXPECT_EQ(frames_received(*opm.host->sim, 501), 0u) << program;
    }
}

TEST(LaunchStartup, EachRefusalOnceAndNothingSentTwice) {
    struct Case {
        const char* what;
        const char* program;
        std::string_view parameters;
        std::vector<hostsim::testing::Fault> faults;
        std::function<void(dbg::DebuggerConnectionSettings&)> adjust;
        // What host-sim receives, and the waits asleep on the clock, before
        // the clock is moved on by `advance`.
        std::string_view received;
        std::size_t sleepers;
        std::chrono::seconds advance;
        std::string error;  // category: text
        std::uint64_t starts;
        // Moves the clock a second at a time behind the channel's heartbeats,
        // so that an answered heartbeat has renewed the channel's own read
        // deadline and only the awaited deadline passes.
        bool heartbeats = false;
    };
    const auto none = [](dbg::DebuggerConnectionSettings&) {};
    const std::string_view count = R"({"mode":"discovered","values":[{"position":1,"value":"5"}]})";
    const std::string_view zero = R"({"mode":"confirmedNone"})";
    using hostsim::testing::Fault;
    const std::vector<Case> cases = {
        {"no metadata provider", "counter", count, {},
         [](dbg::DebuggerConnectionSettings& s) { s.metadata_provider.reset(); }, "", 0, 0s,
         "Unsupported: debugger metadata provider is unavailable", 0},
        {"metadata connection hangs", "counter", count, {Fault{.name = "hang", .server = "command"}}, none, "", 1, 10s,
         "Protocol: native preparation connection deadline exceeded", 0},
        {"program information hangs", "counter", count,
         {Fault{.name = "hang", .server = "command", .request = "QCLRPGMI"}}, none, "QCLRPGMI", 1, 15s,
         "Protocol: debug interface metadata deadline exceeded", 0},
        {"parameters the interface does not declare", "counter", zero, {}, none, "", 0, 0s,
         "Unsupported: native entry launch options are unsupported", 0},
        {"CALL check hangs", "counter", count, {Fault{.name = "hang", .server = "command", .request = "QCMDCHK"}},
         none, "QCMDCHK", 1, 5s, "Connection: native preparation exchange deadline exceeded", 0},
        {"hub refuses the password substitute", "noparm", zero,
         {Fault{.name = "debug-refusal", .server = "debughub", .request = "hub-result"}}, none, "", 0, 0s, "", 0},
        {"no Started receipt", "noparm", zero, {Fault{.name = "started-none", .server = "debughub", .request = "started"}},
         none, "501", 2, 15s, "Connection: native Started receipt deadline exceeded; bootstrap will not be replayed", 1,
         true},
        {"Started receipt not affirmative", "noparm", zero,
         {Fault{.name = "started-not-affirmative", .server = "debughub", .request = "started"}}, none, "", 0, 0s,
         "Protocol: native engine requires its exact affirmative owned Started receipt", 1},
        {"a console message first", "noparm", zero,
         {Fault{.name = "started-console-first", .server = "debughub", .request = "started"}}, none, "", 0, 0s,
         "Protocol: native engine requires its exact affirmative owned Started receipt", 1},
        {"job information hangs", "counter", count,
         {Fault{.name = "hang", .server = "command", .request = "QUSRJOBI"}}, none, "QUSRJOBI", 2, 5s,
         "Protocol: actual target encoding read deadline exceeded", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l;
        ASSERT_TRUE(l.host);
        l.prepare(launch_of(c.program, c.parameters), c.adjust);
        for (const auto& fault : c.faults) ASSERT_TRUE(l.host->sim->set_fault(fault));
        auto task = l.spawn();
        if (!c.received.empty()) l.until_received(c.received);
        if (c.sleepers > 0) {
            l.until_sleeping(c.sleepers);
            if (c.heartbeats) {
                // A heartbeat is written only once the one before was
                // answered, so host-sim seeing the second one proves that an
                // answer was read after the start request, which renewed the
                // channel's read deadline; the heartbeat deadlines lie past
                // the receipt's. A tick that finds the answer to the last
                // heartbeat still on its way sends nothing, so a second
                // without a heartbeat only delays the proof.
                for (std::int64_t second = 1; second < c.advance.count(); ++second) {
                    const auto beats = frames_received(*l.host->sim, 541);
                    l.clock.advance(1s);
                    for (int i = 0; i < 2000 && frames_received(*l.host->sim, 541) == beats; ++i)
                        std::this_thread::sleep_for(1ms);
                }
                ASSERT_GE(frames_received(*l.host->sim, 541), 2u);
                l.clock.advance(1s);
            } else {
                l.clock.advance(c.advance);
            }
        }
        auto joined = l.runtime.block_on(task.join());
        ASSERT_TRUE(joined);
        auto& failed = *joined;
        ASSERT_FALSE(failed);
        const auto said = std::string(zezuz::error::to_string(failed.error().category())) + ": " + failed.error().display();
        if (!c.error.empty()) {
            EXPECT_EQ(said, c.error);
        } else {
            EXPECT_EQ(failed.error().category(), zezuz::ErrorCategory::Authentication) << said;
        }
        EXPECT_EQ(frames_received(*l.host->sim, 501), c.starts);
        l.stop(l.state->runtime.get());
    }
}

TEST(LaunchStartup, StoppedAndCancelledStartUpsKeepWhatTheyOpened) {
    // The stop flag, set while the metadata session was being opened, is seen
    // at the next check, after the descriptor was stored.
    {
        Launch l;
        ASSERT_TRUE(l.host);
        l.prepare(launch_of("noparm", R"({"mode":"confirmedNone"})"));
        ASSERT_TRUE(l.host->sim->set_fault({.name = "hang", .server = "command", .request = "QCLRPGMI"}));
        auto task = l.spawn();
        l.until_received("QCLRPGMI");
        l.until_sleeping(1);
        l.state->stop->stop();
        l.clock.advance(15s);
        auto joined = l.runtime.block_on(task.join());
        ASSERT_TRUE(joined);
        EXPECT_EQ((*joined).error().display(), "debug interface metadata deadline exceeded");
        EXPECT_TRUE(l.state->descriptor);
        Launch m;
        ASSERT_TRUE(m.host);
        m.prepare(launch_of("noparm", R"({"mode":"confirmedNone"})"));
        m.state->stop->stop();
        auto stopped = m.start();
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().display(), "native startup was stopped");
        EXPECT_EQ(stopped.error().category(), zezuz::ErrorCategory::Conflict);
        EXPECT_FALSE(m.state->descriptor) << "nothing opened before the first check";
    }
    // Dropped while waiting: at the metadata connection, at the program
    // information, at the Started receipt. What the state holds stays.
    struct Point {
        const char* what;
        const char* program;
        hostsim::testing::Fault fault;
        std::string_view received;
        std::size_t sleepers;
        bool descriptor;
        bool channel;
        bool runtime;
    };
    const Point points[] = {
        {"metadata connection", "noparm", {.name = "hang", .server = "command"}, "", 1, false, false, false},
        {"program information", "noparm", {.name = "hang", .server = "command", .request = "QCLRPGMI"}, "QCLRPGMI",
         1, true, false, false},
        {"interface discovery", "noparm", {.name = "hang", .server = "command", .request = "QBNRPII"}, "QBNRPII", 1,
         true, false, false},
        {"typed CALL check", "counter", {.name = "hang", .server = "command", .request = "QCMDCHK"}, "QCMDCHK", 1, true,
         false, false},
        {"Started receipt", "noparm", {.name = "started-none", .server = "debughub", .request = "started"}, "501", 2,
         true, true, false},
        {"target job read", "counter", {.name = "hang", .server = "command", .request = "QUSRJOBI"}, "QUSRJOBI", 2,
         true, false, true},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.what);
        Launch l;
        ASSERT_TRUE(l.host);
        l.prepare(launch_of(p.program, std::string_view(p.program) == "counter"
                                           ? R"({"mode":"discovered","values":[{"position":1,"value":"5"}]})"
                                           : R"({"mode":"confirmedNone"})"));
        ASSERT_TRUE(l.host->sim->set_fault(p.fault));
        auto task = l.spawn();
        if (!p.received.empty()) l.until_received(p.received);
        l.until_sleeping(p.sleepers);
        task.abort();
        auto joined = l.runtime.block_on(task.join());
        EXPECT_FALSE(joined) << "aborted";
        EXPECT_EQ(l.state->descriptor.has_value(), p.descriptor);
        EXPECT_EQ(l.state->channel.has_value(), p.channel);
        EXPECT_EQ(l.state->runtime != nullptr, p.runtime);
        l.clock.advance(60s);
        EXPECT_LE(frames_received(*l.host->sim, 501), 1u);
        l.stop(l.state->runtime.get());
    }
}

}  // namespace
}  // namespace launch_host_test
