// The small checks of a native session: the start-up stop, breakpoint lines
// and answers, the owner's own continuation filter, retained identities, the
// once-armed deadline, a host wait's budget, the JOBI0400 proof of the
// started job, and the texts of the preparation commands.

#include "zoredidaruv/src/debugger/dap/native.hpp"
#include "zoredidaruv/src/debugger/dap/native/bounded.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/commands.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup.hpp"
#include "zoredidaruv/src/debugger/metadata/retained_identity.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstring>
#include <thread>

namespace checks_test {
namespace {

namespace json = boost::json;
namespace native = zoredidaruv::debugger::dap::native;
namespace startup = native::startup;
namespace preparation = native::preparation;
namespace metadata = zoredidaruv::debugger::metadata;

json::array array_of(std::string_view text) { return json::parse(text).as_array(); }

TEST(StartupStop, RefusesOnceTheFlagIsSet) {
    startup::StartupStopFlag flag;
    EXPECT_TRUE(startup::check_startup_stopped(flag));
    flag.stop();
    auto stopped = startup::check_startup_stopped(flag);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(), "native startup was stopped");
    EXPECT_EQ(stopped.error().category(), zezuz::ErrorCategory::Conflict);
    const auto* io = base::find_io_error(stopped.error());
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind(), base::IoErrorKind::Interrupted);
}

TEST(BreakpointLines, OnlyIntegersFromOneToTheLargestSigned32BitValue) {
    struct Case {
        const char* line;
        bool valid;
    };
    const Case cases[] = {{"1", true},           {"2147483647", true}, {"0", false},   {"-1", false},
                          {"2147483648", false}, {"3.0", false},       {"5e0", false}, {"\"5\"", false},
                          {"null", false}};
    for (const auto& c : cases) {
        const auto requested = array_of(std::string(R"([{"line":)") + c.line + "}]");
        EXPECT_EQ(native::all_lines_valid(requested), c.valid) << c.line;
        auto answers = native::breakpoint_from_request(requested);
        auto lines = native::next_breakpoint_line(requested);
        EXPECT_EQ(answers.has_value(), c.valid) << c.line;
        EXPECT_EQ(lines.has_value(), c.valid) << c.line;
        if (!c.valid) {
            EXPECT_EQ(answers.error().display(), "invalid breakpoint line");
            EXPECT_EQ(answers.error().category(), zezuz::ErrorCategory::InvalidInput);
            EXPECT_EQ(lines.error().display(), "invalid native DAP reference");
        }
    }
    EXPECT_FALSE(native::all_lines_valid(array_of(R"([{"column":3}])")));
    EXPECT_TRUE(native::all_lines_valid(array_of("[]")));
}

TEST(BreakpointAnswers, UnverifiedInRequestOrderAndAllOrNothing) {
    auto answers = native::breakpoint_from_request(array_of(R"([{"line":5},{"line":7}])")).value();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(base::json::write_sorted(answers[0]).value(),
              R"({"line":5,"message":"A verified compiled-source breakpoint mapping is not available yet",)"
              R"("verified":false})");
    EXPECT_EQ(answers[1].at("line").as_int64(), 7);
    EXPECT_FALSE(native::breakpoint_from_request(array_of(R"([{"line":5},{"line":0},{"line":7}])")));
    EXPECT_TRUE(native::breakpoint_from_request(array_of("[]")).value().empty());
    EXPECT_EQ(native::next_breakpoint_line(array_of(R"([{"line":9},{"line":2}])")).value(),
              (std::vector<std::uint32_t>{9, 2}));
}

TEST(InternalContinuation, HidesOnlyTheOwnersContinueAndEveryContinuedEvent) {
    struct Case {
        const char* message;
        bool kept;
    };
    const Case cases[] = {
        {R"({"type":"response","command":"continue","request_seq":2147483647})", false},
        {R"({"type":"response","command":"continue","request_seq":2147483647.0})", true},
        {R"({"type":"response","command":"continue","request_seq":12})", true},
        {R"({"type":"response","command":"next","request_seq":2147483647})", true},
        {R"({"type":"event","event":"continued","body":{"threadId":1}})", false},
        {R"({"type":"event","event":"stopped"})", true},
        {R"({"event":"continued"})", true},
        {R"({"type":7})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(native::runtime::breakpoints::keep_after_internal_continuation(json::parse(c.message)), c.kept)
            << c.message;
}

TEST(LogpointNotice, StderrLineEndingInOneLineFeed) {
    const auto event = native::runtime::breakpoints::logpoint_unavailable_output();
    const auto& output = event.at("body").at("output").as_string();
    EXPECT_EQ(output.size(), 85u);
    EXPECT_EQ(output.back(), '\n');
    EXPECT_NE(output[output.size() - 2], '\n');
    EXPECT_EQ(event.at("body").at("category").as_string(), "stderr");
    EXPECT_EQ(event.at("event").as_string(), "output");
}

TEST(NativeResponse, SucceededOnlyForTheJsonValueTrue) {
    EXPECT_FALSE(native::response_succeeded(nullptr));
    for (const auto& [text, expected] : std::vector<std::pair<const char*, bool>>{
             {R"({"success":true})", true}, {R"({"success":"true"})", false}, {R"({"success":false})", false}, {"{}", false}}) {
        const auto object = json::parse(text).as_object();
        EXPECT_EQ(native::response_succeeded(&object), expected) << text;
    }
}

TEST(IdentifierUnavailable, VariablesResponseIsNotShownToTheUser) {
    EXPECT_EQ(base::json::write_sorted(native::runtime::variables_request_for(42)).value(),
              R"({"body":{"error":{"format":"Native identifier value was not available or verified","id":1003,)"
              R"("sendTelemetry":false,"showUser":false,"variables":{"category":"Data"}}},"command":"variables",)"
              R"("message":"Native identifier value was not available or verified","request_seq":42,)"
              R"("success":false,"type":"response"})");
}

TEST(RetainedIdentity, WatchTextsAndRetainedEntries) {
    const std::map<std::string, std::string> watches = {{"A", "X"}, {"B", "B"}};
    EXPECT_TRUE(metadata::text_used_elsewhere(watches, "X"));
    EXPECT_FALSE(metadata::text_used_elsewhere(watches, "B")) << "only its own entry's value";
    EXPECT_FALSE(metadata::text_used_elsewhere(watches, "Z"));

    std::map<std::string, metadata::RetainedEntry> entries;
    entries["1"] = {metadata::NamedIdentity{"NAME", 7, {1, 2}}, 3, 4};
    entries["2"] = {metadata::AnonymousIdentity{"TEXT", {5}}, 0, 0};
    EXPECT_TRUE(metadata::find_matching_entry(entries, metadata::NamedIdentity{"NAME", 7, {1, 2}}, 3, 4));
    EXPECT_FALSE(metadata::find_matching_entry(entries, metadata::NamedIdentity{"NAME", 7, {1, 2}}, 3, 5));
    EXPECT_FALSE(metadata::find_matching_entry(entries, metadata::NamedIdentity{"NAME", 7, {1}}, 3, 4));
    EXPECT_TRUE(metadata::find_matching_entry(entries, metadata::AnonymousIdentity{"TEXT", {5}}, 0, 0));
    // A named identity never matches an anonymous one with the same text.
    EXPECT_FALSE(metadata::find_matching_entry(entries, metadata::NamedIdentity{"TEXT", 0, {5}}, 0, 0));
}

TEST(StopDeadline, ArmedOnceAndNeverMoved) {
    base::async::ManualClock clock;
    std::optional<base::async::TimePoint> deadline;
    const auto first = native::runtime::start_deadline_once(deadline, clock);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, clock.now() + std::chrono::seconds(15));
    clock.advance(std::chrono::seconds(20));
    EXPECT_EQ(native::runtime::start_deadline_once(deadline, clock), first);
}

// An operation that sleeps on `clock` until `at`, then ends with `result`.
base::async::Awaitable<zoredidaruv::debugger::Result<int>> ends_at(base::async::Clock& clock, base::async::TimePoint at,
                                                                   zoredidaruv::debugger::Result<int> result) {
    co_await clock.sleep_until(at);
    co_return result;
}

// The wait of a receipt whose read has a deadline of its own: one jump of the
// clock makes both due together. Both wake-ups are handed out at once, so the
// operation ends with its failure even when the budget's wake-up runs first
// (its cancellation comes too late): what the caller is told must be the
// budget's error however the two wake-ups are ordered. A failure before the
// budget's end stays the operation's, a success at its end stays a success.
TEST(HostWaitBudget, AFailureOnceTheBudgetHasPassedIsTheBudgets) {
    namespace dbg = zoredidaruv::debugger;
    base::async::Runtime runtime({.worker_threads = 1});
    constexpr auto budget = std::chrono::seconds(15);
    struct Case {
        const char* what;
        std::chrono::seconds operation_ends;  // after the wait began
        dbg::Result<int> result;
        std::string said;
    };
    const Case cases[] = {
        {"fails at the budget's end", budget, std::unexpected(dbg::protocol_error("native event read failed")),
         "attach Started receipt timed out; no replay"},
        {"fails after it", budget + std::chrono::seconds(1),
         std::unexpected(dbg::protocol_error("native event read failed")),
         "attach Started receipt timed out; no replay"},
        {"fails before it", budget - std::chrono::seconds(1),
         std::unexpected(dbg::protocol_error("native event read failed")), "native event read failed"},
        {"succeeds at the budget's end", budget, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::async::ManualClock clock;
        const auto began = clock.now();
        auto waiting = runtime.spawn(native::within_budget(clock, budget, ends_at(clock, began + c.operation_ends, c.result),
                                                           dbg::protocol_error("attach Started receipt timed out; no replay")));
        for (int i = 0; i < 20000 && clock.sleepers() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(clock.sleepers(), 2u);
        clock.advance(c.operation_ends);
        auto joined = runtime.block_on(waiting.join());
        ASSERT_TRUE(joined);
        if (c.said.empty()) {
            ASSERT_TRUE(*joined) << joined->error().display();
            EXPECT_EQ(**joined, 7);
        } else {
            ASSERT_FALSE(*joined);
            EXPECT_EQ(joined->error().display(), c.said);
        }
    }
}

// A JOBI0400 receiver of `size` bytes describing a job, in CCSID 37.
std::vector<std::uint8_t> jobi0400(std::size_t size, std::string_view name, std::string_view user,
                                   std::string_view number, std::string_view status, std::uint32_t ccsid,
                                   std::uint32_t returned = 304, std::uint32_t available = 304) {
    std::vector<std::uint8_t> bytes(size, 0x40);
    const auto put_u32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    const auto put_text = [&](std::size_t at, std::string_view text, std::size_t width) {
        auto encoded = zezuz::ccsid::encode(text, 37).value();
        encoded.resize(width, 0x40);
        std::memcpy(bytes.data() + at, encoded.data(), width);
    };
    if (size >= 8) {
        put_u32(0, returned);
        put_u32(4, available);
    }
    if (size >= 304) {
        put_text(8, name, 10);
        put_text(18, user, 10);
        put_text(28, number, 6);
        put_text(50, status, 10);
        put_u32(300, ccsid);
    }
    return bytes;
}

TEST(TargetJobReceiver, ProvesTheExactActiveStartedJobAndItsCcsid) {
    const std::string job = "123456/QUSER/QPADEV0001";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> receiver;
        std::string expected_job;
        std::optional<std::uint16_t> ccsid;
        const char* error;
    };
    const Case cases[] = {
        {"exactly 304 bytes", jobi0400(304, "QPADEV0001", "QUSER", "123456", "*ACTIVE", 37), job, 37, nullptr},
        {"CCSID 273", jobi0400(512, "QPADEV0001", "QUSER", "123456", "*ACTIVE", 273, 304, 512), job, 273, nullptr},
        {"CCSID 1208", jobi0400(304, "QPADEV0001", "QUSER", "123456", "*ACTIVE", 1208), job, 1208, nullptr},
        {"CCSID 65535", jobi0400(304, "QPADEV0001", "QUSER", "123456", "*ACTIVE", 65535), job, {},
         "actual target CCSID is unavailable or unsupported"},
        {"CCSID 65536", jobi0400(304, "QPADEV0001", "QUSER", "123456", "*ACTIVE", 65536), job, {},
         "invalid actual target CCSID"},
        {"303 bytes", jobi0400(303, "", "", "", "", 0, 303, 303), job, {}, "short JOBI0400 target receiver"},
        {"returned above available", jobi0400(304, "QPADEV0001", "QUSER", "123456", "*ACTIVE", 37, 304, 303), job, {},
         "invalid JOBI0400 target bounds"},
        {"returned above the receiver", jobi0400(304, "QPADEV0001", "QUSER", "123456", "*ACTIVE", 37, 305, 305), job,
         {}, "invalid JOBI0400 target bounds"},
        {"another job number", jobi0400(304, "QPADEV0001", "QUSER", "654321", "*ACTIVE", 37), job, {},
         "target job is not the exact active Started job"},
        {"ended job", jobi0400(304, "QPADEV0001", "QUSER", "123456", "*OUTQ", 37), job, {},
         "target job is not the exact active Started job"},
        {"malformed expectation", jobi0400(304, "QPADEV0001", "QUSER", "123456", "*ACTIVE", 37), "12345/QUSER/X", {},
         "unrecognized debugger-owned target job identity"},
    };
    for (const auto& c : cases) {
        auto result = startup::read_target_job_receiver(c.receiver, c.expected_job, 37);
        if (c.ccsid) {
            ASSERT_TRUE(result) << c.what << ": " << result.error().display();
            EXPECT_EQ(*result, *c.ccsid) << c.what;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().display(), c.error) << c.what;
            EXPECT_EQ(result.error().category(), zezuz::ErrorCategory::Protocol) << c.what;
        }
    }
}

TEST(StartTarget, NamesCheckedLibraryFirst) {
    EXPECT_EQ(startup::normalized_target("qgpl", "mypgm", 1).value(), (startup::StartTarget{"QGPL", "MYPGM", 1}));
    EXPECT_EQ(startup::normalized_target("ABCDEFGHIJK", "", 0).error().display(),
              "invalid explicit debugger program/library name");
    EXPECT_EQ(startup::unsupported_entry_options_error().category(), zezuz::ErrorCategory::Unsupported);
}

TEST(PreparationCommands, ExistingJobAndInactivityStatements) {
    const auto marker = preparation::marker_text(preparation::kAttachMarkerPrefix, 0xAB);
    EXPECT_EQ(marker, "ZEZUZ_ATTACH_00000000000000AB_DONE");
    EXPECT_EQ(marker.size(), 34u);
    EXPECT_EQ(preparation::existing_job_command("123456/QUSER/QPADEV0001", marker),
              "RUNSQL SQL('BEGIN DECLARE N INTEGER; DECLARE EXIT HANDLER FOR SQLWARNING SIGNAL SQLSTATE ''75000'' "
              "SET MESSAGE_TEXT=''ATTACH_WARNING''; SET N=(SELECT COUNT(*) FROM "
              "TABLE(QSYS2.ACTIVE_JOB_INFO(JOB_NAME_FILTER=>''QPADEV0001'',DETAILED_INFO=>''NONE'')) J WHERE "
              "JOB_NAME=''123456/QUSER/QPADEV0001''); IF N<>1 THEN SIGNAL SQLSTATE ''75000'' SET "
              "MESSAGE_TEXT=''ATTACH_JOB_NOT_FOUND''; END IF; SIGNAL SQLSTATE ''75000'' SET "
              "MESSAGE_TEXT=''ZEZUZ_ATTACH_00000000000000AB_DONE''; END') COMMIT(*NONE)");
    const auto target = preparation::marker_text(preparation::kTargetMarkerPrefix, 1);
    EXPECT_EQ(preparation::target_inactivity_command("123456/QUSER/O'NEIL", target),
              "RUNSQL SQL('BEGIN DECLARE N INTEGER; DECLARE EXIT HANDLER FOR SQLWARNING SIGNAL SQLSTATE ''75000'' "
              "SET MESSAGE_TEXT=''TARGET_WARNING''; SET N=(SELECT COUNT(*) FROM "
              "TABLE(QSYS2.ACTIVE_JOB_INFO(JOB_NAME_FILTER=>''O''''NEIL'',DETAILED_INFO=>''NONE'')) J WHERE "
              "JOB_NAME=''123456/QUSER/O''''NEIL''); IF N<>0 THEN SIGNAL SQLSTATE ''75000'' SET "
              "MESSAGE_TEXT=''TARGET_STILL_ACTIVE''; END IF; SIGNAL SQLSTATE ''75000'' SET "
              "MESSAGE_TEXT=''ZEZUZ_TARGET_0000000000000001_DONE''; END') COMMIT(*NONE)");
    EXPECT_NE(preparation::draw_marker(preparation::kAttachMarkerPrefix).value(),
              preparation::draw_marker(preparation::kAttachMarkerPrefix).value());
}

TEST(PreparationCommands, TypedCallTextAndItsPackedLength) {
    EXPECT_EQ(preparation::typed_call_text("LIB", "PGM", ""), "QSYS/CALL PGM(LIB/PGM)");
    EXPECT_EQ(preparation::typed_call_text("LIB", "PGM", "X'01' 'O''K'"), "QSYS/CALL PGM(LIB/PGM) PARM(X'01' 'O''K')");
    EXPECT_EQ(preparation::command_length_field(25), (std::array<std::uint8_t, 8>{0, 0, 0, 0, 0x25, 0, 0, 0x0C}));
    EXPECT_EQ(preparation::command_length_field(32702),
              (std::array<std::uint8_t, 8>{0, 0, 0x03, 0x27, 0x02, 0x00, 0x00, 0x0C}));
}

TEST(PreparationCommands, JobInformationParameters) {
    auto parameters = preparation::target_job_parameters("123456/QUSER/QPADEV0001").value();
    ASSERT_EQ(parameters.size(), 6u);
    EXPECT_EQ(parameters[0].max_length, 512u);
    EXPECT_EQ(parameters[0].usage, 22);
    EXPECT_EQ(parameters[1].data, (std::vector<std::uint8_t>{0, 0, 2, 0}));
    EXPECT_EQ(zezuz::ccsid::decode(parameters[2].data, 37).value(), "JOBI0400");
    EXPECT_EQ(zezuz::ccsid::decode(parameters[3].data, 37).value(), "QPADEV0001QUSER     123456");
    EXPECT_EQ(parameters[4].data, std::vector<std::uint8_t>(16, 0x40));
    EXPECT_EQ(parameters[5].data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(parameters[5].max_length, 8u);
    EXPECT_EQ(parameters[5].usage, 33);
    for (const char* bad : {"12345/QUSER/JOB", "123456/quser/JOB", "123456/QUSER/JOB/X", "123456/QUSER",
                            "123456/QUSER/ABCDEFGHIJK", "123456//JOB"}) {
        auto refused = preparation::target_job_parameters(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().display(), "fixture job profile mismatch") << bad;
        EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::InvalidInput) << bad;
    }
}

TEST(PreparationCommands, RecognisedSystemMessagesOfSourceReceipts) {
    zoredidaruv::debugger::protocol::NativeEventMessage message;
    message.message_id = "CPF9565";
    message.message_file = "QCPFMSG";
    message.message_file_library = "QSYS";
    EXPECT_EQ(preparation::recognized_cpf_message(message), "CPF9565");
    message.message_file_library = "*LIBL";
    message.message_id = "CPF9598";
    EXPECT_EQ(preparation::recognized_cpf_message(message), "CPF9598");
    message.message_file = "QCPFMSG2";
    EXPECT_FALSE(preparation::recognized_cpf_message(message));
    message.message_file = "QCPFMSG";
    message.message_file_library = "MYLIB";
    EXPECT_FALSE(preparation::recognized_cpf_message(message));
}

}  // namespace
}  // namespace checks_test
