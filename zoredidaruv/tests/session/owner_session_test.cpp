// A DAP session with a native owner: the launch admitted once, requests
// forwarded and the owner's batches relayed in order under the session's
// one sequence, a request parked for room in the owner's queue, and every
// way an owner ends (cleanly after `terminated` with its grace period,
// without `terminated`, failed, vanished, told to end by a disconnect).
// Also the owner's hand-over of its report and completion.

#include "zoredidaruv/tests/session/harness.hpp"

#include "zoredidaruv/src/debugger/dap/session/admission.hpp"
#include "zoredidaruv/src/debugger/dap/session/requests.hpp"

#include <algorithm>
#include <atomic>

namespace owner_session_test {
namespace {

using namespace session_harness;
using zezuz::ErrorCategory;

json::object response(const json::object& request, json::object body = {}) {
    return json::object{{"type", "response"},
                        {"request_seq", request.at("seq")},
                        {"success", true},
                        {"command", request.at("command")},
                        {"body", std::move(body)}};
}

// Answers threads, and `continue` with its response and the program's end.
OwnerScript running_program() {
    OwnerScript script;
    script.answer = [](const json::object& request) -> owner::OwnerOutput {
        const std::string_view command = request.at("command").as_string();
        if (command == "threads") return {response(request, {{"threads", json::array{json::object{{"id", 1}, {"name", "ORDERS"}}}}})};
        if (command == "continue")
            return {response(request), json::object{{"type", "event"}, {"event", "exited"}, {"body", {{"exitCode", 0}}}},
                    json::object{{"type", "event"}, {"event", "terminated"}}};
        return {};
    };
    return script;
}

// Initialize and launch: the launch response and `initialized` come from the owner.
void launch(Harness& h) {
    h.send_ok(kInitialize);
    EXPECT_TRUE(h.next_message().at("success").as_bool());
    h.send_ok(launch_request(2));
    const auto launched = h.next_message();
    EXPECT_EQ(launched.at("command"), "launch");
    EXPECT_EQ(launched.at("request_seq"), 2);
    EXPECT_EQ(h.next_message().at("event"), "initialized");
}

TEST(DapSessionOwner, RequestsReachTheOwnerAndItsBatchesTheClientInOrder) {
    Harness h;
    h.probe->script = running_program();
    launch(h);
    h.send_ok(request(3, "threads"));
    const auto threads = h.next_message();
    EXPECT_EQ(threads.at("request_seq"), 3);
    EXPECT_EQ(threads.at("seq"), 4) << "initialize 1, launch 2, initialized 3";
    // A second native start in the same session is refused, the first owner unaffected.
    h.send_ok(launch_request(4));
    const auto refused = h.next_message();
    EXPECT_EQ(refused.at("message"), "Native debugger startup could not be admitted");
    EXPECT_EQ(refused.at("body").at("error").at("variables").at("category"), "Conflict");
    EXPECT_FALSE(refused.at("body").at("error").at("variables").as_object().contains("reason"));
    h.send_ok(request(5, "continue", R"({"threadId":1})"));
    EXPECT_EQ(h.next_message().at("command"), "continue");
    EXPECT_EQ(h.next_message().at("event"), "exited");
    EXPECT_EQ(h.next_message().at("event"), "terminated");
    // After `terminated` only disconnect is accepted.
    h.send_ok(request(6, "threads"));
    EXPECT_EQ(h.next_message().at("message").as_string(), session::kTerminatedOnlyDisconnect);
    h.probe->wait_until([](const OwnerProbe& p) { return p.requests.size() == 2; });
    EXPECT_EQ(h.probe->requests[0].at("seq"), 3);
    // The disconnect answers with the receipt and no second `terminated`.
    h.send_ok(request(7, "disconnect"));
    EXPECT_TRUE(h.next_message().at("body").as_object().contains("zezuz"));
    h.expect_end();
    EXPECT_EQ(h.termination().state, session::TerminationState::Finished);
    EXPECT_EQ(h.probe->termination_reason, "disconnect");
    EXPECT_EQ(h.report()->report.at("trigger"), "disconnect");
}

TEST(DapSessionOwner, ARequestParksWhileTheOwnersQueueIsFull) {
    Harness h;
    h.probe->script.read_requests = false;
    launch(h);
    // Eight fill the owner's queue; the ninth parks; the tenth waits unread.
    for (int seq = 3; seq <= 12; ++seq) h.offer_ok(request(seq, "threads"));
    h.wait_for_sleepers(1);  // the parked request's deadline
    h.clock.advance(std::chrono::seconds(30));
    const auto parked = h.next_message();
    EXPECT_EQ(parked.at("request_seq"), 11);
    EXPECT_EQ(text(parked.at("body")),
              R"({"error":{"format":"Native debugger request could not be completed","id":1002,"sendTelemetry":false,)"
              R"("showUser":true,"variables":{"category":"Conflict","origin":"admission"}}})");
    // The tenth is read only now, and parks in its turn.
    h.wait_for_sleepers(1);
    h.clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(h.next_message().at("request_seq"), 12);
    session::notify_host_shutdown(*h.handle.input);
    h.expect_end();
}

TEST(DapSessionOwner, ADisconnectAnswersTheQueuedRequestsThenItself) {
    Harness h;
    h.probe->script.read_requests = false;
    launch(h);
    // The session parks the ninth request and reads no further.
    for (int seq = 3; seq <= 11; ++seq) h.offer_ok(request(seq, "threads"));
    h.wait_for_sleepers(1);
    h.offer_ok(request(12, "scopes", R"({"frameId":1})"));
    h.offer_ok(request(13, "disconnect"));
    // The parked request is dropped unanswered; what was queued is answered
    // (the session is stopping: nothing more reaches the owner), then the
    // disconnect with its receipt and `terminated`.
    const auto queued = h.next_message();
    EXPECT_EQ(queued.at("request_seq"), 12);
    EXPECT_EQ(queued.at("message").as_string(), session::kNotSupportedByProfile);
    EXPECT_EQ(h.next_message().at("request_seq"), 13);
    EXPECT_EQ(h.next_message().at("event"), "terminated");
    h.expect_end();
    EXPECT_EQ(h.probe->termination_reason, "disconnect");
}

// A batch of three answers to `threads`: with an output queue of one place
// the session is busy relaying it for as long as the client takes to read.
OwnerScript slow_batches() {
    OwnerScript script;
    script.answer = [](const json::object& request) -> owner::OwnerOutput {
        if (request.at("command") != "threads") return {};
        auto output = [](int n) {
            return json::object{{"type", "event"}, {"event", "output"}, {"body", {{"output", std::to_string(n)}}}};
        };
        return {output(1), output(2), output(3)};
    };
    return script;
}

TEST(DapSessionOwner, AnOfferGivesUpAtTheCoordinationTime) {
    Harness h(true, {4 * 1024 * 1024, 1, 1, dbg::seconds(30)});
    h.probe->script = slow_batches();
    launch(h);
    h.offer_ok(request(3, "threads"));  // output 1 fills the queue, output 2 waits
    h.wait_for_sleepers(1);
    h.offer_ok(request(4, "threads"));  // fills the input queue
    h.clock.advance(std::chrono::seconds(1));
    auto [keep, cancel] = base::async::watch(false);
    auto offering = base::async::spawn(h.runtime.executor(),
                                       Harness::offer(h.handle.input, parsed(request(5, "threads")), cancel));
    h.wait_for_sleepers(2);
    h.clock.advance(std::chrono::seconds(28));
    // Output 2 goes out and output 3 waits anew: the session still takes no input.
    EXPECT_EQ(h.next_message().at("body").at("output"), "1");
    h.clock.advance(std::chrono::seconds(2));
    auto offered = h.runtime.block_on(Harness::bounded(offering.join()));
    ASSERT_TRUE(offered);
    ASSERT_EQ(offered->kind, session::OfferOutcome::Kind::Refused);
    EXPECT_EQ(offered->error->display(), "DAP input queue deadline exceeded; message was not accepted");
    EXPECT_EQ(offered->error->category(), ErrorCategory::Conflict);
    const auto* io = base::find_io_error(*offered->error);
    ASSERT_TRUE(io);
    EXPECT_EQ(io->kind(), base::IoErrorKind::TimedOut);
    {
        std::lock_guard lock(h.shared->input_lock);
        EXPECT_EQ(h.shared->input.last_seq, 4);
    }
    session::notify_host_shutdown(*h.handle.input);
}

TEST(DapSessionOwner, ACleanEndLeavesTheClientFiveSecondsToDisconnect) {
    Harness h;
    h.probe->script = running_program();
    h.probe->script.end_after = "continue";
    launch(h);
    h.send_ok(request(3, "continue"));
    EXPECT_EQ(h.next_message().at("command"), "continue");
    EXPECT_EQ(h.next_message().at("event"), "exited");
    EXPECT_EQ(h.next_message().at("event"), "terminated");
    h.wait_for_sleepers(1);  // the grace deadline
    h.clock.advance(session::kGracePeriod);
    h.expect_end();
    EXPECT_EQ(h.termination().state, session::TerminationState::Finished);
    EXPECT_EQ(h.report()->report.at("trigger"), "programCompleted");
}

TEST(DapSessionOwner, OwnerEndsThatFailTheSession) {
    struct Case {
        const char* what;
        bool terminated_event;
        OwnerScript::End end;
        ErrorCategory category;
        const char* message;
    };
    const Case cases[] = {
        {"clean end before terminated", false, OwnerScript::End::HandOver, ErrorCategory::Protocol,
         "native owner ended without a terminated event"},
        {"failed owner", true, OwnerScript::End::Fail, ErrorCategory::Data,
         "native DAP session failed; inspect retained cleanup report"},
        {"completion lost", true, OwnerScript::End::Vanish, ErrorCategory::Unknown,
         "native DAP session failed; inspect retained cleanup report"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.probe->script = running_program();
        if (!c.terminated_event)
            h.probe->script.answer = [](const json::object& request) -> owner::OwnerOutput { return {response(request)}; };
        h.probe->script.end_after = "continue";
        h.probe->script.end = c.end;
        h.probe->script.failure = ErrorCategory::Data;
        launch(h);
        h.send_ok(request(3, "continue"));
        const auto termination = h.termination();
        EXPECT_EQ(termination.state, session::TerminationState::Failed) << c.what;
        EXPECT_EQ(termination.category, c.category) << c.what;
        EXPECT_EQ(termination.message, c.message) << c.what;
        // The messages before the end still reach the pipe, then the failure.
        for (;;) {
            auto next = h.next();
            if (!next) {
                EXPECT_EQ(next.error().display(), c.message) << c.what;
                break;
            }
            ASSERT_TRUE(*next) << c.what;
        }
    }
}

TEST(DapSessionOwner, WithoutItsNativePartALaunchIsRefusedClearly) {
    Harness h(true, pipe_limits(), false);
    h.send_ok(kInitialize);
    h.next_message();
    h.send_ok(launch_request(2));
    const auto refused = h.next_message();
    EXPECT_EQ(refused.at("message"), "Native debugger startup could not be admitted");
    EXPECT_EQ(text(refused.at("body").at("error").at("variables")),
              R"({"category":"Unsupported","reason":"native debug sessions are not available in this build"})");
    // Nothing was admitted: the session still has no owner and closes at once.
    session::notify_host_shutdown(*h.handle.input);
    h.expect_end();
    EXPECT_EQ(h.report()->report.at("mode"), "none");
}

// ---- the owner's hand-over ------------------------------------------------------------------

// An owner task kept by the test, on the owner's own admission.
struct KeptTask {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<owner::NativeSessionTask> task;
};

base::async::Awaitable<void> keep(std::shared_ptr<KeptTask> slot, owner::NativeSessionTask task) {
    {
        std::lock_guard guard(slot->lock);
        slot->task.emplace(std::move(task));
    }
    slot->changed.notify_all();
    co_return;
}

struct HandOverFixture {
    base::async::Runtime runtime{{.worker_threads = 1}};
    base::async::ManualClock clock;
    std::shared_ptr<KeptTask> slot = std::make_shared<KeptTask>();
    session::RetainedReportWriter writer;
    base::async::WatchReceiver<std::optional<session::RetainedReport>> reports;
    std::optional<owner::NativeOwnerHandle> handle;

    HandOverFixture() {
        auto [sender, receiver] = base::async::watch(std::optional<session::RetainedReport>());
        writer = std::make_shared<session::RetainedReportSignal>(std::move(sender));
        reports = receiver;
        dbg::DebuggerConnectionSettings settings;
        settings.native_execution = true;
        owner::NativeSessionContext context;
        context.session = std::make_shared<session::SessionReportLink>("TOKEN", writer);
        context.channel_state = dbg::server::channel::make_channel_state();
        context.cleanup_report = dbg::dap::cleanup::native::new_cleanup_report();
        context.limits = pipe_limits();
        context.services.run_native_session = [kept = slot](owner::NativeSessionTask task) {
            return keep(kept, std::move(task));
        };
        auto launch = dbg::dap::arguments::parse_launch_arguments(parsed(launch_request(2)).object());
        EXPECT_TRUE(launch);
        auto started = owner::start_native_owner(runtime.executor(), clock, settings, std::move(*launch), std::nullopt,
                                                 std::move(context));
        EXPECT_TRUE(started);
        handle.emplace(std::move(*started));
        std::unique_lock guard(slot->lock);
        EXPECT_TRUE(slot->changed.wait_for(guard, std::chrono::minutes(1), [&] { return slot->task.has_value(); }));
    }
    owner::NativeSessionTask& task() { return *slot->task; }
    std::optional<owner::OwnerStatus> status() const { return handle->status.borrow(); }
};

TEST(OwnerHandOver, TheCompletionValue) {
    struct Case {
        const char* what;
        std::optional<ErrorCategory> final_category;
        std::optional<ErrorCategory> recorded;
        bool unclean;
        bool retained;
        std::optional<ErrorCategory> published;  // none: ended without failure
    };
    const Case cases[] = {
        {"clean", std::nullopt, std::nullopt, false, false, std::nullopt},
        {"unclean end", std::nullopt, std::nullopt, true, false, ErrorCategory::Unknown},
        {"retained resources", std::nullopt, std::nullopt, false, true, ErrorCategory::Unknown},
        {"retained over a final category", ErrorCategory::Data, std::nullopt, false, true, ErrorCategory::Unknown},
        {"final category", ErrorCategory::Data, ErrorCategory::Protocol, true, false, ErrorCategory::Data},
        {"recorded native failure", std::nullopt, ErrorCategory::Protocol, true, false, ErrorCategory::Protocol},
    };
    for (const auto& c : cases) {
        HandOverFixture f;
        if (c.recorded) owner::record_native_failure(f.task().terminator, *c.recorded);
        owner::hand_over_retained_owner(f.task(), c.final_category, c.unclean, c.retained);
        const auto status = f.status();
        ASSERT_TRUE(status) << c.what;
        if (c.published) {
            EXPECT_EQ(status->state, owner::OwnerStatus::State::Failed) << c.what;
            EXPECT_EQ(status->category, c.published) << c.what;
        } else {
            EXPECT_EQ(status->state, owner::OwnerStatus::State::Ended) << c.what;
        }
        const auto report = f.reports.borrow();
        ASSERT_TRUE(report) << c.what;
        EXPECT_EQ(report->report.at("cleanupId"), "TOKEN");
        EXPECT_EQ(report->report.at("trigger"), "nativeFailure") << c.what;
        EXPECT_EQ(report->report.at("status"), c.unclean ? "unknown" : "complete") << c.what;
    }
}

TEST(OwnerHandOver, TheFirstReportAndTheFirstFailureStay) {
    HandOverFixture f;
    (void)owner::begin_termination(f.task().terminator, owner::kInputClosed);
    ASSERT_TRUE(session::publish_report(*f.writer, {json::object{{"first", true}}, {}}));
    owner::record_owner_failure(f.task(), dbg::protocol_error("native event stream ended"),
                                dbg::dap::native::diagnostics::StartupStage::NativeRead, dbg::protocol::NativeEventKind::None,
                                std::nullopt);
    owner::record_owner_failure(f.task(), dbg::unsupported_error("later"),
                                dbg::dap::native::diagnostics::StartupStage::NativeWrite, dbg::protocol::NativeEventKind::None,
                                std::nullopt);
    owner::hand_over_retained_owner(f.task(), std::nullopt, false, false);
    EXPECT_EQ(text(f.reports.borrow()->report), R"({"first":true})");
    const auto facts = f.task().cleanup_report->snapshot();
    ASSERT_TRUE(facts.work_failure);
    EXPECT_EQ(facts.work_failure->at("stage"), "nativeRead");
    EXPECT_EQ(facts.work_failure->at("origin"), "nativeOwner");
    EXPECT_EQ(facts.work_failure->at("category"), "Protocol");
    // The first termination reason stays; a native failure is still recorded.
    EXPECT_EQ(f.task().terminator.termination->entry()->reason, owner::kInputClosed);
    EXPECT_EQ(f.status()->category, ErrorCategory::Protocol);
}

TEST(OwnerHandOver, CurrentStartupDiagnosticsOfALaunch) {
    HandOverFixture f;
    const auto facts = dbg::dap::native::diagnostics::current_startup_diagnostics(f.task(), ErrorCategory::Connection);
    EXPECT_EQ(facts.at("origin"), "launchStartup");
    EXPECT_EQ(facts.at("stage"), "launchPreparation");
    EXPECT_EQ(facts.at("category"), "Connection");
    EXPECT_EQ(facts.at("requestedModulePresent"), false);
    owner::hand_over_retained_owner(f.task(), std::nullopt, false, false);
}

// The owner's task hands a batch to the client itself while the session
// task waits, and leaves it to the session task otherwise. Requests the
// session answers itself are interleaved with forwarded ones while the
// client keeps reading: every batch arrives whole and in order, both kinds
// of answers in their request order, under one unbroken sequence.
TEST(DapSessionOwner, OwnerBatchesAndTheSessionsOwnAnswersKeepOneOrder) {
    Harness h;
    h.probe->script.answer = [](const json::object& request) -> owner::OwnerOutput {
        return {response(request), json::object{{"type", "event"},
                                                {"event", "output"},
                                                {"body", {{"output", std::to_string(request.at("seq").as_int64())}}}}};
    };
    launch(h);
    constexpr int kFirst = 3;
    constexpr int kRequests = 300;
    // At most a few requests ahead of the answers read: the stand-in owner
    // drops a batch its full queue refuses.
    constexpr int kAhead = 4;
    std::atomic<int> answers{0};
    std::thread client([&] {
        for (int seq = kFirst; seq < kFirst + kRequests; ++seq) {
            while (answers.load() < seq - kFirst - kAhead) std::this_thread::yield();
            const auto body = seq % 3 == 0 ? request(seq, "setDataBreakpoints", R"({"breakpoints":[]})")
                                           : request(seq, "threads");
            // A full input queue refuses without taking the number: sent again.
            for (;;) {
                auto sent = h.send(body);
                if (sent) break;
                if (sent.error().display() != "DAP input queue is full; message was not accepted") {
                    ADD_FAILURE() << sent.error().display();
                    return;
                }
                std::this_thread::yield();
            }
        }
    });
    std::int64_t expected_seq = 4;
    std::int64_t last_forwarded = 0;
    std::int64_t last_refused = 0;
    int answered = 0;
    while (answered < kRequests) {
        const auto message = h.next_message();
        if (message.empty()) {
            ADD_FAILURE() << "no answer after " << answered;
            break;
        }
        EXPECT_EQ(message.at("seq"), expected_seq++) << "one sequence, nothing lost or repeated";
        if (!message.contains("request_seq")) {
            ADD_FAILURE() << "a response was expected: " << text(message);
            break;
        }
        const auto request_seq = message.at("request_seq").as_int64();
        ++answered;
        ++answers;
        if (!message.at("success").as_bool()) {
            EXPECT_EQ(request_seq % 3, 0);
            EXPECT_GT(request_seq, last_refused);
            last_refused = request_seq;
            continue;
        }
        EXPECT_GT(request_seq, last_forwarded);
        last_forwarded = request_seq;
        const auto output = h.next_message();
        EXPECT_EQ(output.at("seq"), expected_seq++);
        if (!output.contains("event")) {
            ADD_FAILURE() << "the batch's event was expected: " << text(output);
            break;
        }
        EXPECT_EQ(output.at("event"), "output") << "a batch stays whole";
        EXPECT_EQ(output.at("body").at("output").as_string(), std::to_string(request_seq));
    }
    client.join();
    session::notify_host_shutdown(*h.handle.input);
    h.expect_end();
}

// A message of a batch that fails its checks ends the session with the
// output failure, after the messages before it, whichever task relays it.
TEST(DapSessionOwner, AnOwnerMessageThatFailsItsChecksEndsTheSessionAfterThoseBeforeIt) {
    for (int round = 0; round < 20; ++round) {
        Harness h;
        h.probe->script.answer = [](const json::object& request) -> owner::OwnerOutput {
            return {response(request), json::object{{"type", "event"}}};
        };
        launch(h);
        h.send_ok(request(3, "threads"));
        EXPECT_EQ(h.next_message().at("request_seq"), 3);
        const auto ended = h.termination();
        EXPECT_EQ(ended.state, session::TerminationState::Failed);
        EXPECT_EQ(ended.message, "DAP output could not accept final messages; retained cleanup is independent");
    }
}

// A request for the owner that nothing waits before is passed on by the
// pipe's task itself (try_offer_input) while the session task waits; one
// behind a request still queued, and the requests the session answers
// itself, go the session task's way: the owner sees its requests in the
// client's order, and every answer comes under one unbroken sequence.
TEST(DapSessionOwner, RequestsPassedOnAtOnceOrByTheSessionReachTheOwnerInOrder) {
    Harness h;
    h.probe->script.answer = [](const json::object& request) -> owner::OwnerOutput { return {response(request)}; };
    launch(h);
    constexpr int kFirst = 3;
    constexpr int kRequests = 300;
    int forwarded = 0;
    for (int seq = kFirst; seq < kFirst + kRequests; ++seq) forwarded += seq % 4 != 0;
    // The first half one at a time (each sent once the one before is
    // answered, so the session task is mostly found waiting), the rest up to
    // four ahead of the answers (the stand-in owner drops a batch its full
    // queue refuses).
    std::atomic<int> answers{0};
    std::thread client([&] {
        for (int seq = kFirst; seq < kFirst + kRequests; ++seq) {
            const int ahead = seq < kFirst + kRequests / 2 ? 0 : 4;
            while (answers.load() < seq - kFirst - ahead) std::this_thread::yield();
            auto message = parsed(seq % 4 == 0 ? request(seq, "setDataBreakpoints", R"({"breakpoints":[]})")
                                               : request(seq, "threads"));
            for (;;) {
                // A full queue leaves the message as it was: offered again.
                auto offered = session::try_offer_input(*h.handle.input, message);
                if (offered) {
                    EXPECT_EQ(offered->kind, session::OfferOutcome::Kind::Accepted)
                        << (offered->error ? offered->error->display() : "");
                    break;
                }
                std::this_thread::yield();
            }
        }
    });
    std::int64_t expected_seq = 4;
    for (int answered = 0; answered < kRequests; ++answered) {
        const auto message = h.next_message();
        if (message.empty()) {
            ADD_FAILURE() << "no answer";
            break;
        }
        EXPECT_EQ(message.at("seq"), expected_seq++);
        ++answers;
    }
    client.join();
    std::vector<std::int64_t> seen;
    {
        std::lock_guard guard(h.probe->lock);
        for (const auto& request : h.probe->requests) seen.push_back(request.at("seq").as_int64());
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(forwarded));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the owner's requests in the client's order";
    session::notify_host_shutdown(*h.handle.input);
    h.expect_end();
}

}  // namespace
}  // namespace owner_session_test
