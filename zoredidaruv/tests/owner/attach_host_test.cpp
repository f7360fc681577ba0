// Attach start-up against host-sim as its own process: the program's exact
// identity, the job proven before and after, one attach request, the
// Started receipt judged and a refusal correlated with this attach; each
// failure with the stage it stopped at; the release (502 -> 1501) and the
// proof that the target job is no longer active.

#include "zoredidaruv/tests/owner/startup_support.hpp"

#include "zoredidaruv/src/debugger/dap/native/attach.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/proofs.hpp"
#include "zoredidaruv/src/debugger/server/channel.hpp"

#include "base/async/runtime.hpp"

#include <chrono>
#include <functional>
#include <thread>

namespace attach_host_test {
namespace {

using namespace owner_startup;
namespace attach = native::attach;
namespace ch = dbg::server::channel;
namespace arguments = dbg::dap::arguments;
using attach::StartupStage;
using namespace std::chrono_literals;

constexpr std::string_view kJob = "123456/TESTUSER/LOOPJOB";

arguments::AttachArguments plan(std::string_view job = kJob, std::string_view program = "LOOPER",
                                std::optional<std::string> module = std::nullopt) {
    arguments::AttachArguments p;
    p.library = "DBGLIB";
    p.name = std::string(program);
    p.job = std::string(job);
    p.module = std::move(module);
    p.request_seq = 3;
    p.view = arguments::CompiledViewPreference::Auto;
    return p;
}

struct Attach {
    std::unique_ptr<owner_host::Host> host = owner_host::start_host(startup_model());
    std::shared_ptr<owner_host::ProviderLog> log = std::make_shared<owner_host::ProviderLog>();
    base::async::Runtime runtime{{.worker_threads = 2}};
    base::async::ManualClock clock;
    RuntimeServicesDouble services;
    std::pair<dbg::CancellationSender, dbg::CancellationReceiver> cancel = dbg::cancellation_signal();
    dbg::dap::cleanup::native::NativeCleanupReport report = dbg::dap::cleanup::native::new_cleanup_report();
    std::optional<attach::AttachContext> context;

    Attach() {
        log->objects[{"DBGLIB", "LOOPER", "PGM"}] = {.name = "LOOPER", .library = "DBGLIB", .object_type = "PGM"};
        log->objects[{"DBGLIB", "NOPARM", "PGM"}] = {.name = "NOPARM", .library = "OTHERLIB", .object_type = "PGM"};
    }
    void prepare(arguments::AttachArguments p = plan(),
                 std::function<void(dbg::DebuggerConnectionSettings&)> adjust = {}) {
        auto settings = settings_for(*host, log);
        if (adjust) adjust(settings);
        auto prepared = attach::new_attach_context(settings, std::move(p), ch::make_channel_state(), report,
                                                   4 * 1024 * 1024);
        ASSERT_TRUE(prepared) << prepared.error().display();
        context.emplace(std::move(*prepared));
    }
    base::async::JoinHandle<dbg::Result<std::unique_ptr<runtime::NativeRuntimeState>>> spawn() {
        return runtime.spawn(attach::attach_startup(*context, cancel.second, {runtime.executor(), clock, services}));
    }
    dbg::Result<std::unique_ptr<runtime::NativeRuntimeState>> start() { return *runtime.block_on(spawn().join()); }
    void until_sleeping(std::size_t count) {
        for (int i = 0; i < 20000 && clock.sleepers() < count; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_GE(clock.sleepers(), count);
    }
    void until_started_requested() {
        for (int i = 0; i < 20000 && frames_received(*host->sim, 501) == 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(frames_received(*host->sim, 501), 1u);
    }
    void stop(runtime::NativeRuntimeState* started) {
        auto* channel = started && started->channel ? &*started->channel : context->channel ? &*context->channel : nullptr;
        if (channel) runtime.block_on(ch::signal_shutdown(*channel));
    }
};

TEST(AttachStartup, ProvenJobOneRequestReleasedAndProvenInactive) {
    Attach a;
    ASSERT_TRUE(a.host);
    a.prepare();
    auto started = a.start();
    ASSERT_TRUE(started) << started.error().display() << " at " << native::diagnostics::stage_text(a.context->stage);
    auto& runtime = **started;
    EXPECT_EQ(a.context->stage, StartupStage::TargetRecheck);
    EXPECT_EQ(a.context->receipt_kind, dbg::protocol::NativeEventKind::Started);
    EXPECT_FALSE(a.context->refusal_mark);
    EXPECT_EQ(runtime.owed_startup_answer, 3);
    EXPECT_EQ(runtime.sources.view_preference, arguments::CompiledViewPreference::Auto);
    EXPECT_EQ(runtime.startup_receipt_deadline, a.clock.now() + 15s);
    EXPECT_EQ(runtime.target_job, kJob);
    EXPECT_TRUE(ch::read_channel_status(*runtime.channel).external_target);
    EXPECT_EQ(frames_received(*a.host->sim, 501), 1u);
    EXPECT_EQ(a.log->invalidations, 2) << "the job was proven before and after";
    ASSERT_TRUE(a.context->descriptor && a.context->descriptor->session) << "the metadata session stays";
    const auto facts = a.report->snapshot();
    EXPECT_TRUE(facts.preparation_created);
    EXPECT_TRUE(facts.debug_server_session_created);

    // The start-up halt, then the release: 502 answered with 1501 (1).
    auto halt = a.runtime.block_on(ch::watch_controller(*runtime.channel));
    ASSERT_TRUE(halt);
    EXPECT_EQ(std::get<dbg::protocol::ContextEvent>(*halt).mask, 0x40u);
    auto released = a.runtime.block_on(attach::release_partial_attach(*runtime.channel, a.report));
    ASSERT_TRUE(released) << released.error().display();
    EXPECT_TRUE(a.report->snapshot().end_debug_acknowledged);
    EXPECT_EQ(frames_received(*a.host->sim, 502), 1u);

    // The attached job runs on: its inactivity is not proven, until it ends.
    auto& descriptor = *a.context->descriptor;
    auto active = a.runtime.block_on(native::preparation::verify_target_inactivity(descriptor, kJob, a.clock));
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().display(), "exact target job inactivity was not verified");
    EXPECT_EQ(active.error().category(), zezuz::ErrorCategory::Unknown);
    ASSERT_TRUE(a.host->sim->control({{"debugJob", {{"job", kJob}, {"active", false}}}}));
    auto ended = a.runtime.block_on(native::preparation::verify_target_inactivity(descriptor, kJob, a.clock));
    EXPECT_TRUE(ended) << ended.error().display();

    auto detail = attach::unknown_cleanup_detail(descriptor, std::string(kJob));
    EXPECT_EQ(detail.at("program").at("kind").as_string(), "PGM");
    EXPECT_EQ(detail.at("targetJob").as_string(), kJob);
    EXPECT_TRUE(attach::unknown_cleanup_detail(descriptor, std::nullopt).at("targetJob").is_null());
    a.stop(&runtime);
}

TEST(AttachStartup, EachFailureWithItsStage) {
    using hostsim::testing::Fault;
    struct Case {
        const char* what;
        arguments::AttachArguments plan;
        std::vector<Fault> faults;
        std::function<void(Attach&)> before;
        std::size_t sleepers;  // the receipt wait asleep (and the heartbeat) before 15 s pass
        StartupStage stage;
        std::string error;  // category: text
        std::uint64_t starts;
        bool refusal_mark;
        dbg::protocol::NativeEventKind receipt;
    };
    const auto nothing = [](Attach&) {};
    using Kind = dbg::protocol::NativeEventKind;
    const std::vector<Case> cases = {
        {"cancelled before any host traffic", plan(), {}, [](Attach& a) { a.cancel.first.send(true); }, 0,
         StartupStage::MetadataConnect, "Connection: debugger operation cancelled", 0, false, Kind::None},
        {"program under another library", plan(kJob, "NOPARM"), {}, nothing, 0, StartupStage::ProgramLookup,
         "Protocol: attach program metadata identity mismatch", 0, false, Kind::None},
        {"job that is not active", plan("123457/TESTUSER/OLDJOB"), {}, nothing, 0, StartupStage::TargetLookup,
         "RemotePath: exact existing job was not verified", 0, false, Kind::None},
        {"job check ends in a warning", plan(), {Fault{.name = "runsql-warning", .server = "command", .request = "RUNSQL"}},
         nothing, 0, StartupStage::TargetLookup, "Unknown: exact existing job was not verified", 0, false, Kind::None},
        {"hub refuses", plan(), {Fault{.name = "debug-refusal", .server = "debughub", .request = "hub-result"}}, nothing,
         0, StartupStage::HubAuthentication, "", 0, false, Kind::None},
        {"no Started receipt", plan(), {Fault{.name = "started-none", .server = "debughub", .request = "started"}},
         nothing, 2, StartupStage::StartedReceipt, "Protocol: attach Started receipt timed out; no replay", 1, false,
         Kind::None},
        {"correlated refusal", plan(), {Fault{.name = "started-refusal", .server = "debughub", .request = "started"}},
         nothing, 0, StartupStage::StartedValidation, "", 1, true, Kind::Started},
        {"refusal naming another job", plan(),
         {Fault{.name = "started-refusal", .server = "debughub", .request = "started", .value = 2}}, nothing, 0,
         StartupStage::StartedValidation, "Protocol: uncorrelated attach refusal", 1, false, Kind::Started},
        {"a console message first", plan(),
         {Fault{.name = "started-console-first", .server = "debughub", .request = "started"}}, nothing, 0,
         StartupStage::StartedValidation, "Protocol: native engine requires its exact affirmative owned Started receipt",
         1, false, Kind::Console},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Attach a;
        ASSERT_TRUE(a.host);
        a.prepare(c.plan);
        for (const auto& fault : c.faults) ASSERT_TRUE(a.host->sim->set_fault(fault));
        c.before(a);
        auto task = a.spawn();
        if (c.sleepers > 0) {
            a.until_started_requested();
            a.until_sleeping(c.sleepers);
            a.clock.advance(15s);
        }
        auto joined = a.runtime.block_on(task.join());
        ASSERT_TRUE(joined);
        auto& failed = *joined;
        ASSERT_FALSE(failed);
        const auto said = std::string(zezuz::error::to_string(failed.error().category())) + ": " + failed.error().display();
        if (!c.error.empty()) {
            EXPECT_EQ(said, c.error);
        }
        EXPECT_EQ(a.context->stage, c.stage) << native::diagnostics::stage_text(a.context->stage);
        EXPECT_EQ(a.context->refusal_mark, c.refusal_mark);
        EXPECT_EQ(a.context->receipt_kind, c.receipt);
        EXPECT_EQ(frames_received(*a.host->sim, 501), c.starts);
        if (c.stage == StartupStage::MetadataConnect) {
            EXPECT_FALSE(a.context->descriptor);
        }
        if (c.stage == StartupStage::ProgramLookup) {
            EXPECT_TRUE(a.context->descriptor && a.context->descriptor->session);
        }
        if (c.stage == StartupStage::StartedReceipt) {
            EXPECT_TRUE(a.context->channel) << "kept for the cleanup";
        }
        if (c.receipt == Kind::Console) {
            EXPECT_EQ(a.context->event_diagnostics->at("consoleKind").as_string(), "otherSystemMessage");
        }
        if (c.refusal_mark) {
            EXPECT_EQ(failed.error().display(), "CPF1999");
        }
        a.stop(nullptr);
    }
}

TEST(AttachStartup, ALastJobCheckThatFailsKeepsTheRuntimeState) {
    Attach a;
    ASSERT_TRUE(a.host);
    a.prepare();
    // The connection breaks at the second job check (the first one's reply goes out).
    ASSERT_TRUE(a.host->sim->set_fault(
        {.name = "close", .server = "command", .request = "RUNSQL", .once = true, .value = 1}));
    auto task = a.spawn();
    auto joined = a.runtime.block_on(task.join());
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(a.context->stage, StartupStage::TargetRecheck) << (*joined).error().display();
    ASSERT_TRUE(a.context->runtime) << "the runtime state stays in the context for the cleanup";
    EXPECT_FALSE(a.context->channel);
    a.stop(a.context->runtime.get());
}

TEST(AttachStartup, PreparationNeedsTheGrantAndPrecedesNativeStartUp) {
    Attach a;
    ASSERT_TRUE(a.host);
    auto settings = settings_for(*a.host, a.log);
    settings.native_execution = false;
    auto refused = attach::new_attach_context(settings, plan(), ch::make_channel_state(), a.report, 1024);
    EXPECT_EQ(refused.error().display(), "attach requires retained cleanup");
    settings.native_execution = true;
    auto state = ch::make_channel_state();
    ASSERT_TRUE(ch::admit_request(*state, ch::CommandKind::Start));
    EXPECT_EQ(attach::new_attach_context(settings, plan(), state, a.report, 1024).error().display(),
              "external target policy must precede native startup");
}

}  // namespace
}  // namespace attach_host_test
