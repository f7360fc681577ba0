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
    dbg::Result<std::unique_ptr<runtime::RuntimeState>> start() {
        return runtime.block_on(
            startup::launch_startup(*state, cancel.second, {runtime.executor(), clock, services}));
    }
    // Ends the channel a start-up left behind.
    void stop(runtime::RuntimeState* started) {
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

}  // namespace
}  // namespace launch_host_test
