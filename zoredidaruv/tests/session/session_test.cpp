// A DAP session without a native owner, as the debug pipe meets it: the
// requests the session answers itself, the capabilities, the disconnect
// receipt, the input rules, the close and what each close leaves in the
// cleanup report, full queues on both sides, and a session task that
// vanishes.

#include "zoredidaruv/tests/session/harness.hpp"

#include "zoredidaruv/src/debugger/dap/session/admission.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/dap/session/requests.hpp"

#include <gmock/gmock.h>

#include "base/log/log.hpp"

namespace session_test {
namespace {

using namespace session_harness;
using zezuz::ErrorCategory;

// The error response's message text and category, or "ok" for a success.
std::string outcome(const json::object& response) {
    if (response.at("success").as_bool()) return "ok";
    const auto& error = response.at("body").at("error").as_object();
    EXPECT_EQ(error.at("format").as_string(), response.at("message").as_string());
    return std::string(response.at("message").as_string()) + " [" +
           std::string(error.at("variables").at("category").as_string()) + " " + std::to_string(error.at("id").as_int64()) +
           "]";
}

TEST(DapSessionRequests, AnswersWithoutANativeOwner) {
    Harness h(true, pipe_limits(), false);
    struct Step {
        std::string request;
        std::string expected;
    };
    const Step steps[] = {
        {request(1, "threads"), "DAP initialize must succeed before this request [InvalidInput 1001]"},
        {request(2, "initialize", R"({"linesStartAt1":true})"), "Invalid DAP initialize arguments [InvalidInput 1001]"},
        // A malformed capability is answered, and the session goes on.
        {request(3, "initialize", R"({"adapterID":"zid","supportsInvalidatedEvent":"yes"})"),
         "Invalid DAP initialize arguments [InvalidInput 1001]"},
        {request(4, "initialize", R"({"adapterID":"zid","supportsVariableType":true})"), "ok"},
        {request(5, "initialize", R"({"adapterID":"zid"})"), "DAP session is already initialized [Conflict 1002]"},
        {request(6, "setExceptionBreakpoints", R"({"filters":[]})"), "ok"},
        {request(7, "setExceptionBreakpoints", R"({"filters":["raised"]})"),
         "Exception breakpoints are unsupported [Unsupported 1003]"},
        {request(8, "setExceptionBreakpoints", R"({"filters":[],"extra":[]})"),
         "Invalid exception breakpoint arguments [InvalidInput 1001]"},
        {request(9, "setExceptionBreakpoints", R"({"filters":[],"exceptionOptions":[{}]})"),
         "Exception breakpoints are unsupported [Unsupported 1003]"},
        {request(10, "setBreakpoints", R"({"source":{"sourceReference":1},"breakpoints":[{"line":3}]})"),
         std::string(session::kNotSupportedByProfile) + " [Unsupported 1003]"},
        {request(11, "setDataBreakpoints", R"({"breakpoints":[]})"),
         std::string(session::kNotYetAvailable) + " [Unsupported 1003]"},
        {request(12, "threads"), std::string(session::kNotSupportedByProfile) + " [Unsupported 1003]"},
        {launch_request(13), "Native debugger startup could not be admitted [Unsupported 1003]"},
        {request(14, "disconnect", R"({"suspendDebuggee":true})"),
         "Disconnect policy override is unsupported [Unsupported 1003]"},
        {request(15, "disconnect", R"({"restart":"no"})"), "Invalid DAP disconnect arguments [InvalidInput 1001]"},
        // Requests this debugger does not answer, each refused in plain words.
        {request(16, "restart"), std::string(session::kRestartUnsupported) + " [Unsupported 1003]"},
        {request(17, "stepBack", R"({"threadId":1})"),
         "This debugger does not support the stepBack request [Unsupported 1003]"},
        {request(18, "terminate"), "This debugger does not support the terminate request [Unsupported 1003]"},
    };
    std::int64_t seq = 0;
    for (const auto& step : steps) {
        h.send_ok(step.request);
        const auto response = h.next_message();
        EXPECT_EQ(outcome(response), step.expected) << step.request;
        EXPECT_EQ(response.at("request_seq"), parsed(step.request).seq) << step.request;
        EXPECT_EQ(response.at("seq").as_int64(), ++seq) << "one outgoing counter";
    }
    // The launch refused for want of a native part says why.
    h.send_ok(launch_request(19));
    const auto refused = h.next_message();
    EXPECT_EQ(refused.at("body").at("error").at("variables").at("reason").as_string(), session::kDriverUnavailable);
}

TEST(DapSessionRequests, CapabilitiesByExecutionGrant) {
    // The whole object, written as the client receives it (sorted keys).
    EXPECT_EQ(
        text(session::capabilities(true)),
        R"({"exceptionBreakpointFilters":[],"supportSuspendDebuggee":false,"supportTerminateDebuggee":false,)"
        R"("supportsCancelRequest":false,"supportsConditionalBreakpoints":true,"supportsConfigurationDoneRequest":true,)"
        R"("supportsEvaluateForHovers":true,"supportsHitConditionalBreakpoints":true,"supportsLoadedSourcesRequest":true,)"
        R"("supportsLogPoints":true,"supportsSetVariable":true,"supportsTerminateRequest":false,"zezuz":{"attach":true,)"
        R"("attachProgramKinds":["PGM","SRVPGM"],"attachViewKinds":["source","auto","listing"],"contractVersion":1,)"
        R"("editorSourceMapping":false,"executionBoundary":"nativeStartOnLaunch","executionPolicy":"retainedCleanupV1",)"
        R"("fullValue":{"contractVersion":1,"maxChunkBytes":65536,"maxValueBytes":8388608,)"
        R"("representation":"nativeFormattedText"},"launch":{"confirmedNone":true,"discover":false,"discovered":true,"manual":true,"stopOnEntry":true},)"
        R"("mountedSourceBreakpoints":false,"nativeBuildAvailable":true,"nativeExecution":true,)"
        R"("parameterTypes":["int16","int32","char","packedDecimal","zonedDecimal","varchar"],"preparation":false,)"
        R"("programBinding":"nativeSession","retainedCleanup":true,"supportedCharacterCcsids":[37,273,277,278,280,284,)"
        R"(285,297,500,819,865,871,1140,1141,1142,1143,1144,1145,1146,1147,1148,1149,1208,1252]}})");
    const auto transport = session::capabilities(false);
    const auto& block = transport.at("zezuz").as_object();
    EXPECT_EQ(block.at("executionPolicy"), "transportOnly");
    EXPECT_EQ(block.at("executionBoundary"), "unavailable");
    EXPECT_EQ(block.at("programBinding"), "unavailable");
    EXPECT_TRUE(block.at("fullValue").is_null());
    EXPECT_EQ(text(block.at("launch")),
              R"({"confirmedNone":false,"discover":false,"discovered":false,"manual":false,"stopOnEntry":false})");
    for (auto key : {"attachProgramKinds", "attachViewKinds", "parameterTypes", "supportedCharacterCcsids"})
        EXPECT_TRUE(block.at(key).as_array().empty()) << key;
    EXPECT_FALSE(transport.at("supportsConfigurationDoneRequest").as_bool());

    // Without native execution a launch is not even parsed.
    Harness h(false);
    h.send_ok(kInitialize);
    EXPECT_EQ(outcome(h.next_message()), "ok");
    h.send_ok(launch_request(2));
    EXPECT_EQ(outcome(h.next_message()), std::string(session::kNotSupportedByProfile) + " [Unsupported 1003]");
}

json::object report_of(Harness& h) {
    auto report = h.report();
    EXPECT_TRUE(report);
    return report ? report->report.as_object() : json::object();
}

// terminateDebuggee and restart are not offered, so a client's true is
// ignored (and logged): the disconnect ends the session as the plain one
// does (VS Code restarts with {restart: true}, then starts a new session).
TEST(DapSessionClose, PlainDisconnectEndsTheSessionWithItsReceipt) {
    for (const std::string arguments :
         {R"({"terminateDebuggee":false})", R"({"terminateDebuggee":true})", R"({"restart":true})"}) {
        SCOPED_TRACE(arguments);
        base::log::Capture log;
        Harness h;
        h.send_ok(kInitialize);
        EXPECT_EQ(outcome(h.next_message()), "ok");
        h.send_ok(request(3, "disconnect", arguments));
        // Input is closed for good.
        auto late = h.send(request(4, "threads"));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().display(), "DAP session input is closed");
        EXPECT_EQ(late.error().category(), ErrorCategory::Connection);

        const auto receipt = h.next_message();
        EXPECT_EQ(text(receipt.at("body")), R"({"zezuz":{"acceptance":"accepted","cleanupId":")" + h.shared->token +
                                                R"(","cleanupStatus":"pending","contractVersion":1}})");
        EXPECT_EQ(text(h.next_message()), R"({"event":"terminated","seq":3,"type":"event"})");
        h.expect_end();

        EXPECT_EQ(h.termination().state, session::TerminationState::Finished);
        const auto report = report_of(h);
        EXPECT_EQ(report.at("mode"), "none");
        EXPECT_EQ(report.at("trigger"), "disconnect");
        EXPECT_EQ(report.at("status"), "complete");
        EXPECT_EQ(report.at("cleanupId").as_string(), h.shared->token);
        EXPECT_TRUE(report.at("issues").as_array().empty());
        EXPECT_EQ(log.text().find("terminateDebuggee: the flag is ignored") != std::string::npos,
                  arguments == R"({"terminateDebuggee":true})")
            << log.text();
        EXPECT_EQ(log.text().find("restart: the flag is ignored") != std::string::npos,
                  arguments == R"({"restart":true})")
            << log.text();
    }
}

TEST(DapSessionClose, DisconnectBeforeInitializeEndsTheSession) {
    Harness h;
    h.send_ok(request(1, "disconnect"));
    EXPECT_EQ(outcome(h.next_message()), "ok");
    EXPECT_EQ(h.next_message().at("event"), "terminated");
    h.expect_end();
}

// Output capacity 1 with nobody reading: the first response fills the
// queue, the next one waits for room.
session::DapSessionLimits narrow_output() { return {4 * 1024 * 1024, 8, 1, dbg::seconds(30)}; }

TEST(DapSessionClose, HostShutdownDropsWhatIsQueued) {
    Harness h(true, narrow_output());
    h.send_ok(kInitialize);
    h.send_ok(request(2, "threads"));
    h.wait_for_sleepers(1);  // the answer to threads waits for room
    h.send_ok(request(3, "threads"));
    h.send_ok(request(4, "threads"));
    session::notify_host_shutdown(*h.handle.input);
    EXPECT_EQ(outcome(h.next_message()), "ok");
    h.expect_end();
    EXPECT_EQ(h.termination().state, session::TerminationState::Finished);
    EXPECT_EQ(report_of(h).at("trigger"), "hostShutdown");
}

TEST(DapSessionClose, FirstReasonAndDeadlineStay) {
    Harness h(true, {4 * 1024 * 1024, 8, 8, dbg::seconds(7)});
    const auto start = h.clock.now();
    session::notify_host_shutdown(*h.handle.input);
    h.clock.advance(std::chrono::seconds(3));
    session::notify_output_closed(*h.handle.output);
    {
        std::lock_guard close(h.shared->close_lock);
        ASSERT_TRUE(h.shared->close_record);
        EXPECT_EQ(h.shared->close_record->reason, "hostShutdown");
        EXPECT_EQ(h.shared->close_record->deadline, start + std::chrono::seconds(7));
    }
    EXPECT_TRUE(h.shared->closing.borrow());
    EXPECT_TRUE(dbg::server::channel::is_closing(*h.shared->channel_state));
    h.expect_end();
}

TEST(DapSessionOutput, AClientThatStopsReadingEndsTheSessionAtTheDeadline) {
    Harness h(true, narrow_output());
    h.send_ok(kInitialize);
    h.send_ok(request(2, "threads"));
    h.wait_for_sleepers(1);
    h.clock.advance(std::chrono::seconds(30));
    const auto termination = h.termination();
    EXPECT_EQ(termination.state, session::TerminationState::Failed);
    EXPECT_EQ(termination.category, ErrorCategory::Conflict);
    EXPECT_EQ(termination.message, "DAP output queue deadline exceeded; session stopped without replay");
    // What was queued still reaches the pipe; the unsent answer never does.
    EXPECT_EQ(outcome(h.next_message()), "ok");
    auto end = h.next();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().category(), ErrorCategory::Conflict);
    EXPECT_EQ(end.error().display(), termination.message);
    EXPECT_EQ(report_of(h).at("trigger"), "nativeFailure");
}

TEST(DapSessionOutput, StoppingSendsDoNotWait) {
    // A disconnect's answer finds the queue full while the session stops.
    Harness h(true, narrow_output());
    h.send_ok(kInitialize);
    h.send_ok(request(2, "threads"));
    h.wait_for_sleepers(1);
    h.send_ok(request(3, "disconnect"));
    const auto termination = h.termination();
    EXPECT_EQ(termination.state, session::TerminationState::Failed);
    EXPECT_EQ(termination.message, session::kFinalMessagesText);
    EXPECT_EQ(termination.category, ErrorCategory::Conflict);
}

std::string big_request(int seq, std::size_t size) {
    const std::string head = R"({"seq":)" + std::to_string(seq) + R"(,"type":"request","command":"x","arguments":")";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
}

TEST(DapSessionInput, SequenceSizeAndKind) {
    Harness h(true, narrow_output());
    struct Step {
        std::string body;
        const char* error;  // nullptr: taken
        ErrorCategory category = ErrorCategory::InvalidInput;
    };
    const Step steps[] = {
        {request(3, "initialize", R"({"adapterID":"zid"})"), nullptr},
        {request(3, "threads"), "DAP client sequence numbers must strictly increase"},
        {request(2, "threads"), "DAP client sequence numbers must strictly increase"},
        {R"({"seq":5,"type":"response","command":"runInTerminal","request_seq":1,"success":true})",
         "DAP reverse responses are not supported yet", ErrorCategory::Unsupported},
        // The refused response did not take its seq; the limit comes before the seq rule.
        {big_request(3, 4 * 1024 * 1024 + 1), "DAP message exceeds the session byte limit"},
        {big_request(5, 4 * 1024 * 1024), nullptr},
        {request(9, "threads"), nullptr},
    };
    for (const auto& step : steps) {
        auto taken = h.send(step.body);
        if (!step.error) {
            EXPECT_TRUE(taken) << step.body.substr(0, 80) << ": " << (taken ? "" : taken.error().display());
            continue;
        }
        ASSERT_FALSE(taken) << step.body.substr(0, 80);
        EXPECT_EQ(taken.error().display(), step.error);
        EXPECT_EQ(taken.error().category(), step.category);
    }
    std::lock_guard lock(h.shared->input_lock);
    EXPECT_EQ(h.shared->input.last_seq, 9);
}

// Input capacity 1, output capacity 1, nobody reading: after the first
// answer fills the output and the next request's answer waits for room,
// one more request fills the input queue.
struct StalledSession {
    Harness h{true, {4 * 1024 * 1024, 1, 1, dbg::seconds(30)}};
    StalledSession() {
        h.offer_ok(kInitialize);
        h.offer_ok(request(2, "threads"));
        h.wait_for_sleepers(1);
        h.offer_ok(request(3, "threads"));
    }
    void offer(int seq, base::async::WatchReceiver<bool> cancel) {
        pending.emplace(base::async::spawn(h.runtime.executor(),
                                           Harness::offer(h.handle.input, parsed(request(seq, "threads")), std::move(cancel))));
    }
    session::OfferOutcome outcome() {
        auto joined = h.runtime.block_on(Harness::bounded(pending->join()));
        EXPECT_TRUE(joined);
        return joined ? std::move(*joined) : session::OfferOutcome{};
    }
    std::optional<base::async::JoinHandle<session::OfferOutcome>> pending;
};

TEST(DapSessionInput, AFullQueueRefusesAtOnce) {
    StalledSession s;
    auto full = s.h.send(request(4, "threads"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "DAP input queue is full; message was not accepted");
    EXPECT_EQ(full.error().category(), ErrorCategory::Conflict);
    // Refused, it took no seq: once there is room the same seq is taken.
    EXPECT_EQ(s.h.next_message().at("request_seq"), 1);
    s.h.offer_ok(request(4, "threads"));
}

TEST(DapSessionInput, AnOfferEndsWithItsCancellationOrTheClose) {
    StalledSession s;
    auto [cancel, cancelled] = base::async::watch(false);
    s.offer(4, cancelled);
    s.h.wait_for_sleepers(2);
    cancel.send(true);
    EXPECT_EQ(s.outcome().kind, session::OfferOutcome::Kind::Cancelled);
    {
        std::lock_guard lock(s.h.shared->input_lock);
        EXPECT_EQ(s.h.shared->input.last_seq, 3) << "a cancelled offer takes no seq";
    }
    // The same seq again, and a host shutdown while it waits.
    auto [keep, never] = base::async::watch(false);
    s.offer(4, never);
    s.h.wait_for_sleepers(2);
    session::notify_host_shutdown(*s.h.handle.input);
    const auto closed = s.outcome();
    ASSERT_EQ(closed.kind, session::OfferOutcome::Kind::Refused);
    EXPECT_EQ(closed.error->display(), "DAP session input is closed");
}

TEST(DapSessionInput, AnOfferWithoutWaitingTakesAFreePlaceOrLeavesTheMessage) {
    StalledSession s;
    // Full: nothing taken, the message and the seq left as they were.
    auto message = parsed(request(4, "threads"));
    EXPECT_FALSE(session::try_offer_input(*s.h.handle.input, message));
    EXPECT_EQ(message.seq, 4);
    EXPECT_EQ(message.object().at("command"), "threads");
    {
        std::lock_guard lock(s.h.shared->input_lock);
        EXPECT_EQ(s.h.shared->input.last_seq, 3);
    }
    // A plain disconnect is not this path's.
    auto disconnect = parsed(request(4, "disconnect"));
    EXPECT_FALSE(session::try_offer_input(*s.h.handle.input, disconnect));
    // Room again (an answer read): taken; a seq not above it refused.
    EXPECT_EQ(s.h.next_message().at("request_seq"), 1);
    std::optional<session::OfferOutcome> offered;
    for (int i = 0; i < 600000 && !(offered = session::try_offer_input(*s.h.handle.input, message)); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->kind, session::OfferOutcome::Kind::Accepted);
    auto again = parsed(request(4, "threads"));
    const auto repeated = session::try_offer_input(*s.h.handle.input, again);
    ASSERT_TRUE(repeated);
    ASSERT_EQ(repeated->kind, session::OfferOutcome::Kind::Refused);
    EXPECT_EQ(repeated->error->display(), "DAP client sequence numbers must strictly increase");
    // Closed input: refused as offer_input refuses.
    session::notify_host_shutdown(*s.h.handle.input);
    auto late = parsed(request(9, "threads"));
    const auto closed = session::try_offer_input(*s.h.handle.input, late);
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->kind, session::OfferOutcome::Kind::Refused);
    EXPECT_EQ(closed->error->display(), "DAP session input is closed");
}

TEST(DapSessionInput, APlainDisconnectIsTakenWhenTheQueueIsFull) {
    StalledSession s;
    s.h.send_ok(request(4, "disconnect"));
    auto after = s.h.send(request(5, "threads"));
    ASSERT_FALSE(after);
    // Refused as closed; or, once the stalled session has already ended
    // because its full output cannot take the final messages, with that end.
    EXPECT_THAT(after.error().display(),
                testing::AnyOf("DAP session input is closed",
                               "DAP output could not accept final messages; retained cleanup is independent"));
}

TEST(DapSessionTask, ADroppedTaskRecordsTheControllersStop) {
    session::SharedSession shared;
    base::async::ManualClock clock;
    {
        auto runtime = std::make_unique<base::async::Runtime>(base::async::Runtime::Options{.worker_threads = 1});
        auto started = session::start_session({}, pipe_limits(), {runtime->executor(), &clock, {}});
        ASSERT_TRUE(started);
        shared = started->input->shared();
        // The runtime goes with the task still waiting in it.
        runtime.reset();
    }
    const auto termination = shared->termination.borrow();
    EXPECT_EQ(termination.state, session::TerminationState::Failed);
    EXPECT_EQ(termination.category, ErrorCategory::Unknown);
    EXPECT_EQ(termination.message, session::kControllerStoppedText);
    const auto report = shared->retained_report.borrow();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, dbg::dap::cleanup::native::ReportState::Unknown);
    EXPECT_EQ(text(report->report.at("issues")), R"([{"category":"Unknown","code":"controller_completion_lost","stage":"report"}])");
    EXPECT_EQ(report->report.at("trigger"), "nativeFailure");
}

TEST(DapSessionStart, LimitsAndTokens) {
    base::async::Runtime runtime({.worker_threads = 1});
    base::async::ManualClock clock;
    const session::SessionServices services{runtime.executor(), &clock, {}};
    auto refused = session::start_session({}, {1024, 0, 8, dbg::seconds(30)}, services);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid DAP queue, size or coordination limits");
    auto no_runtime = session::start_session({}, pipe_limits(), {{}, &clock, {}});
    ASSERT_FALSE(no_runtime);
    EXPECT_EQ(no_runtime.error().display(), "a DAP session requires a running asynchronous runtime");

    auto first = session::start_session({}, pipe_limits(), services);
    auto second = session::start_session({}, pipe_limits(), services);
    ASSERT_TRUE(first && second);
    const auto& token = first->input->shared()->token;
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(token, second->input->shared()->token);
}

// The transport's writer as a test holds it: takes messages while let.
class TakingWriter final : public session::DirectOutput {
public:
    bool try_write(std::span<session::DapMessage> messages) override {
        std::lock_guard lock(mutex_);
        if (!taking_) return false;
        for (const auto& message : messages) written_.push_back(message.object().at("seq").as_int64());
        return true;
    }
    void take(bool taking) {
        std::lock_guard lock(mutex_);
        taking_ = taking;
    }
    std::vector<std::int64_t> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    mutable std::mutex mutex_;
    bool taking_ = true;
    std::vector<std::int64_t> written_;
};

std::size_t unwritten(Harness& h) {
    std::lock_guard lock(h.shared->output_lock);
    return h.shared->unwritten;
}

void wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 600000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(done());
}

TEST(DapSessionOutput, TheSessionWritesItselfOnlyWhileNothingIsQueuedOrInHand) {
    Harness h;
    auto writer = std::make_shared<TakingWriter>();
    h.handle.output->set_direct_output(writer);
    // Nothing queued: the answer is written by the session itself.
    h.send_ok(kInitialize);
    wait_for([&] { return writer->written().size() == 1; });
    // One the writer cannot take is queued, and the one after it too, which
    // the writer could take but which must not overtake it.
    writer->take(false);
    h.send_ok(request(2, "threads"));
    wait_for([&] { return unwritten(h) == 1; });
    writer->take(true);
    h.send_ok(request(3, "threads"));
    wait_for([&] { return unwritten(h) == 2; });
    EXPECT_EQ(h.next_message().at("seq"), 2);
    EXPECT_EQ(h.next_message().at("seq"), 3);
    // The last one taken is in the transport's hand until it asks for the
    // next: another answer is queued behind it.
    h.send_ok(request(4, "threads"));
    wait_for([&] { return unwritten(h) == 2; });
    EXPECT_EQ(h.next_message().at("seq"), 4);
    // Asked for the next, with nothing queued: the session writes again.
    auto waiting = h.runtime.spawn(Harness::bounded(h.handle.output->next_message()));
    wait_for([&] { return unwritten(h) == 0; });
    h.send_ok(request(5, "threads"));
    wait_for([&] { return writer->written().size() == 2; });
    // Each message went one way, in the order of their numbers.
    EXPECT_EQ(writer->written(), (std::vector<std::int64_t>{1, 5}));
    // The disconnect's answer and the end are written directly as well; the
    // waiting transport then sees the end.
    h.send_ok(request(6, "disconnect", R"({"terminateDebuggee":false})"));
    auto ended = h.runtime.block_on(waiting.join());
    ASSERT_TRUE(ended);
    ASSERT_TRUE(*ended);
    EXPECT_FALSE(**ended);
    EXPECT_EQ(writer->written(), (std::vector<std::int64_t>{1, 5, 6, 7}));
}

}  // namespace
}  // namespace session_test
