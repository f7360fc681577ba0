// The native side's responses: the bound every response passes with the
// widest `seq` it could get, and the failure response of a request the
// engine could not complete, whose `variables` are texts and which is shown
// to the user only where ordinary use of a debugger would not produce it.

#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/control.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"

#include "zoredidaruv/tests/runtime/stopped_state.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace runtime_responses_test {
namespace {

namespace json = boost::json;
namespace native = zoredidaruv::debugger::dap::native;
namespace runtime = native::runtime;
using zezuz::ErrorCategory;

// The size is measured with the largest sequence number a response could be given, so one that
// passes here still fits after its real number is filled in.
TEST(NativeResponses, BoundedWithTheWidestSequenceNumber) {
    runtime::NativeRuntimeState state;
    json::object response{{"type", "response"}, {"request_seq", 5}, {"command", "threads"},
                          {"success", true},    {"seq", 5},         {"body", json::object{{"x", ""}}}};
    json::object measured = response;
    // The largest 32-bit signed value has ten digits, which makes the measured text nine bytes
    // longer than the response with its seq of 5.
    measured["seq"] = 2147483647;
    const auto size = json::serialize(measured).size();
    // The two limits sit on either side of the boundary: a response of exactly the limit passes,
    // one byte more is refused.
    for (const auto& [limit, fits] : std::vector<std::pair<std::uint64_t, bool>>{{size, true}, {size - 1, false}}) {
        state.message_limit = limit;
        auto bounded = native::bounded_response(state, response);
        ASSERT_EQ(bounded.has_value(), fits) << limit;
        // The seq of 5 passed in is dropped from the result, leaving the number to be set later.
        if (fits) { EXPECT_FALSE(bounded->contains("seq")); }
        else EXPECT_EQ(bounded.error().display(), "native DAP response exceeds the configured message limit");
    }
    // With a limit of 1 MiB the size cannot be the cause, so the refusal comes from the empty
    // command and has its own error text.
    state.message_limit = 1 << 20;
    response["command"] = "";
    EXPECT_EQ(native::bounded_response(state, response).error().display(),
              "native DAP response exceeds its bounded representation");
}

TEST(NativeResponses, FailuresAreShownOnlyWhereTheyMeanSomething) {
    runtime::NativeRuntimeState state;
    struct Case {
        const char* request;
        ErrorCategory category;
        bool shown;
    };
    // Neither the command nor the category decides alone. A hover is silent on Conflict but shown
    // on Data, and a variables request is silent on InvalidInput but shown on Protocol. The
    // threads request has no arguments, so the response must also be built without them.
    const std::vector<Case> cases = {
        {R"({"seq":3,"command":"evaluate","arguments":{"context":"hover","expression":"X"}})", ErrorCategory::Conflict, false},
        {R"({"seq":3,"command":"evaluate","arguments":{"context":"hover","expression":"X"}})", ErrorCategory::Data, true},
        {R"({"seq":3,"command":"evaluate","arguments":{"context":"repl","expression":"X"}})", ErrorCategory::Data, true},
        {R"({"seq":3,"command":"variables","arguments":{"variablesReference":77}})", ErrorCategory::InvalidInput, false},
        {R"({"seq":3,"command":"variables","arguments":{"variablesReference":77}})", ErrorCategory::Protocol, true},
        {R"({"seq":3,"command":"stackTrace","arguments":{"threadId":1}})", ErrorCategory::Conflict, false},
        // A state refusal is never shown, threads included.
        {R"({"seq":3,"command":"threads"})", ErrorCategory::Conflict, false},
        {R"({"seq":3,"command":"next","arguments":{"threadId":1}})", ErrorCategory::Conflict, false},
        {R"({"seq":3,"command":"next","arguments":{"threadId":1}})", ErrorCategory::Unsupported, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + std::string(zezuz::error::to_string(c.category)));
        const auto request = json::parse(c.request).as_object();
        auto response = runtime::native_failure_response(state, request, c.category);
        EXPECT_EQ(response.at("success"), false);
        EXPECT_EQ(response.at("request_seq"), 3);
        EXPECT_EQ(response.at("message"), "Native debugger request could not be completed");
        const auto& error = response.at("body").at("error").as_object();
        EXPECT_EQ(error.at("id"), 1003);
        EXPECT_EQ(error.at("showUser").as_bool(), c.shown);
        EXPECT_EQ(error.at("variables").at("category").as_string(), zezuz::error::to_string(c.category));
        // DAP defines the variables of an error message as a map of strings, so a number or
        // boolean here would break the protocol.
        for (const auto& [key, value] : error.at("variables").as_object()) EXPECT_TRUE(value.is_string()) << key;
    }
}

TEST(NativeControl, StepPayloadsAndTheRebuiltDeferredRequest) {
    // The payload is the step number, then the byte length of the text, both 32-bit big-endian,
    // then the text as UTF-16 big-endian. Empty text leaves a length of 0 and nothing after it;
    // "ABC" gives a length of 6.
    EXPECT_EQ(runtime::control::step_payload(3, "").value(), (std::vector<std::uint8_t>{0, 0, 0, 3, 0, 0, 0, 0}));
    EXPECT_EQ(runtime::control::step_payload(1, "ABC").value(),
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 6, 0, 0x41, 0, 0x42, 0, 0x43}));

    // A control request at a stop while a source read is in flight is parked
    // with the read's deadline and only its thread.
    runtime::NativeRuntimeState state;
    stopped_state::stop_in_frame(state, 40);
    // The requests below name thread 9, the thread that is stopped.
    state.stopped_thread = runtime::StoppedThread{"T", 9};
    // A fixed point in time rather than one read from a clock, so the parked deadline can be
    // compared exactly.
    const auto deadline = base::async::TimePoint() + std::chrono::seconds(15);
    // With no deadline to take over, the request is refused and nothing is parked; otherwise the
    // next attempt would find a control already pending.
    EXPECT_EQ(runtime::control::handle_control_request(
                  state, json::parse(R"({"seq":8,"type":"request","command":"next","arguments":{"threadId":9}})").as_object())
                  .error()
                  .display(),
              "pending inspection lacks its original deadline");
    // The pending read and its deadline are set together, because the parked request takes its
    // deadline from the read.
    state.pending_source_request = 4;
    state.source_page_receipt_deadline = deadline;
    ASSERT_TRUE(runtime::control::handle_control_request(
        state, json::parse(R"({"seq":8,"type":"request","command":"next","arguments":{"threadId":9,"granularity":"statement"}})")
                   .as_object()));
    ASSERT_TRUE(state.pending_control);
    // The deadline is the read's own, not a new one counted from the control request, so parking
    // gains no extra time.
    EXPECT_EQ(state.pending_control->deadline, deadline);
    EXPECT_EQ(state.pending_control->frame_id, 40);
    // The request is rebuilt rather than copied: granularity is gone, while seq 8 stays so that
    // the later response can still be matched to it.
    EXPECT_EQ(json::serialize(state.pending_control->request),
              R"({"seq":8,"type":"request","command":"next","arguments":{"threadId":9}})");
    // There is room for one parked control, so a second request is refused, not queued.
    EXPECT_EQ(runtime::control::handle_control_request(
                  state, json::parse(R"({"seq":9,"type":"request","command":"next","arguments":{"threadId":9}})").as_object())
                  .error()
                  .display(),
              "native control is already pending");
    EXPECT_TRUE(runtime::control::console_state_flags(state).at("consoleControlDeferred").as_bool());
}

}  // namespace
}  // namespace runtime_responses_test
