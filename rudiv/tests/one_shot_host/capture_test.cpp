// One-shot commands against host-sim: the captured output and exit status of a
// command run by the QSH wrapper, evidence commands with their RETURNCODE, the
// job set-up, the budget after which an outcome is unknown, and the gate that
// lets four operations hold host sessions at once.

#include "rudiv/tests/one_shot_host/support.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "ZEZUZ/tests/support/manual_time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace {

using namespace rudiv;
using namespace rudiv::testing;
using zezuz::ErrorCategory;

class OneShot : public OneShotHost {};

// Keeps order and repeats, so comparing with a list of ids also checks how many messages came.
std::vector<std::string> ids_of(const std::vector<zezuz::remote_command::protocol::CommandMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
}

// Runs good and failing commands through one state and then checks for leftovers: temporary files,
// host jobs and permits.
TEST_F(OneShot, CaptureReturnsWhatTheCommandPrintedAndItsExitStatusAndLeavesNothingBehind) {
    script({{"name", "ZPRINT"}, {"print", {"first line", "zweite Zeile: grün"}}});
    script({{"name", "ZFAIL"},
            {"print", {"partial"}},
            {"fail", {{"id", "CPF9897"}, {"text", "it failed"}, {"severity", 40}}}});
    struct Case {
        const char* command;
        std::uint16_t status;
        const char* output;
    };
    // The second case has blanks around the command and a doubled quote inside it, which must
    // survive the wrapper's own quoting. ZFAIL shows that a failure arrives as status 255 and as
    // text after the output printed so far.
    const Case cases[] = {
        {"ZPRINT", 0, "first line\nzweite Zeile: grün\nCPC9801: Command ZPRINT completed.\n"},
        {"  ZPRINT PARM1('it''s') ", 0, "first line\nzweite Zeile: grün\nCPC9801: Command ZPRINT completed.\n"},
        {"ZFAIL", 255, "partial\nCPF9897: it failed\n"},
    };
    // Counts are compared as differences, since the host may have run these commands for earlier
    // tests. Three cases must raise each of the four by exactly 3.
    const auto before = std::array{runs_of("ADDENVVAR"), runs_of("QSH"), runs_of("RMVENVVAR"), runs_of("CHGATR")};
    const auto jobs = job_count();
    auto s = state();
    for (const auto& c : cases) {
        auto r = run(one_shot::run_capture(c.command, *s, {}));
        ASSERT_TRUE(r) << c.command << ": " << r.error().display();
        EXPECT_EQ(r->return_code, c.status) << c.command;
        EXPECT_EQ(r->output, c.output) << c.command;
        // The reply's messages belong to QSH, not to the command inside it, so ZFAIL gives the
        // same id as ZPRINT.
        EXPECT_EQ(ids_of(r->messages), std::vector<std::string>{"QSH0005"}) << c.command;
        // front() is evaluated only when the check fails, that is, when there is a warning to
        // show.
        EXPECT_TRUE(r->warnings.empty()) << c.command << ": " << r->warnings.front();
    }
    const auto after = std::array{runs_of("ADDENVVAR"), runs_of("QSH"), runs_of("RMVENVVAR"), runs_of("CHGATR")};
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i] - before[i], std::size(cases)) << i;
    EXPECT_TRUE(tmp_files("zezuz-").empty());
    EXPECT_TRUE(jobs_settle_to(jobs));
    // Every permit must be back, or later operations on this state would find fewer places.
    EXPECT_EQ(s->gate.available_permits(), one_shot::kConcurrentOperations);
}

TEST_F(OneShot, ACaptureThatFailsAfterTheWrapperRanRemovesBothFiles) {
    script({{"name", "ZPRINT"}, {"print", {"printed"}}});
    // The host refuses to tag the output file the wrapper wrote.
    ASSERT_TRUE(sim().set_fault(
        {.name = "return-code", .server = "command", .request = "CHGATR", .once = true, .value = 0x0400}));
    const auto rmvenvvar = runs_of("RMVENVVAR");
    auto s = state();
    auto r = run(one_shot::run_capture("ZPRINT", *s, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "tag captured output as UTF-8 failed with return code 1024: CPCB414: Attribute changed.");
    // The environment variable is removed although the capture failed, so the clean-up does not
    // depend on success.
    EXPECT_EQ(runs_of("RMVENVVAR"), rmvenvvar + 1);
    EXPECT_TRUE(tmp_files("zezuz-").empty());
    EXPECT_EQ(s->gate.available_permits(), one_shot::kConcurrentOperations);
}

TEST_F(OneShot, EvidenceKeepsARejectedReplyAndTheReturnCodeArea) {
    script({{"name", "ZEVID"},
            {"returnCode", "RC=12 compile stopped"},
            {"fail", {{"id", "CPF9898"}, {"text", "stopped"}, {"severity", 40}}}});
    script({{"name", "ZPLAIN"}});
    auto s = state();

    auto rejected = run(one_shot::run_evidence_command("ZEVID", *s, {}));
    // A command the host rejects is still a successful result here: the return code and messages
    // are the evidence. The result is an error only when no outcome could be had.
    ASSERT_TRUE(rejected) << rejected.error().display();
    EXPECT_NE(rejected->reply.return_code, 0);
    EXPECT_EQ(ids_of(rejected->reply.messages), std::vector<std::string>{"CPF9898"});
    EXPECT_FALSE(rejected->job_name.empty());
    EXPECT_TRUE(rejected->warnings.empty());
    // The area is a result of its own inside the outcome, so it is checked separately from the
    // reply.
    ASSERT_TRUE(rejected->return_code_area) << rejected->return_code_area.error().display();
    // "RC=12 ..." is no compiler's summary: kept as it was read, with the reason.
    auto* evidence = std::get_if<compiler::RpgUninterpretable>(&*rejected->return_code_area);
    ASSERT_NE(evidence, nullptr);
    EXPECT_EQ(evidence->reason, "invalid RPG evidence flag");
    // The bytes are kept raw in the host's encoding, hence the decoding with CCSID 277. The
    // trailing blanks are the area's padding, and a failed decoding becomes "" and fails the
    // check.
    EXPECT_TRUE(zezuz::ccsid::decode(evidence->raw, 277).value_or("").starts_with("RC=12 compile stopped   "));

    // A job without the data area: the API's exception is part of the outcome.
    auto plain = run(one_shot::run_evidence_command("ZPLAIN", *s, {}));
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->reply.return_code, 0);
    ASSERT_TRUE(plain->return_code_area);
    EXPECT_TRUE(std::holds_alternative<compiler::RpgApiError>(*plain->return_code_area));
}

TEST_F(OneShot, RefusedInputsTakeNoPermitAndStartNoSession) {
    auto s = state();
    const auto jobs = job_count();
    const auto chglibl = runs_of("CHGLIBL");
    struct Case {
        std::string command;
        qsys::LibraryEnvironment libraries;
        const char* capture_error;
        const char* evidence_error;
    };
    // U+3000 is a blank outside ASCII, so trimming has to know Unicode blanks. The length 8 keeps
    // the null byte and the X, where a plain literal would end at ZPRINT and be accepted. 251
    // libraries is one more than the limit.
    const Case cases[] = {
        {" \t\r\n\u3000",
         {},
         "one-shot command must not be empty or contain a null byte",
         "evidence command must not be empty or contain a null byte"},
        {std::string("ZPRINT\0X", 8),
         {},
         "one-shot command must not be empty or contain a null byte",
         "evidence command must not be empty or contain a null byte"},
        {"ZPRINT",
         {std::nullopt, std::vector<std::string>(251, "SRCLIB")},
         "one-shot library list must contain at most 250 libraries",
         "one-shot library list must contain at most 250 libraries"},
    };
    for (const auto& c : cases) {
        auto captured = run(one_shot::run_capture(c.command, *s, c.libraries));
        ASSERT_FALSE(captured);
        EXPECT_EQ(captured.error().display(), c.capture_error);
        auto evidence = run(one_shot::run_evidence_command(c.command, *s, c.libraries));
        ASSERT_FALSE(evidence);
        EXPECT_EQ(evidence.error().display(), c.evidence_error);
    }
    // No job more; one of an earlier test's dropped connections may end meanwhile.
    EXPECT_LE(job_count(), jobs);
    // The refusal comes before the job set-up, so no library list was changed.
    EXPECT_EQ(runs_of("CHGLIBL"), chglibl);
}

TEST_F(OneShot, JobSetupRunsFirstAndARejectionIsCategorisedAndClosesTheSession) {
    script({{"name", "ZPRINT"}, {"print", {"ok"}}});
    auto s = state();
    const auto jobs = job_count();
    const auto chglibl = runs_of("CHGLIBL");

    // ZPRINT succeeds, and the library list is set exactly once for the one operation.
    auto set = run(one_shot::run_capture("ZPRINT", *s, {"SRCLIB", std::vector<std::string>{"SRCLIB"}}));
    ASSERT_TRUE(set) << set.error().display();
    EXPECT_EQ(runs_of("CHGLIBL"), chglibl + 1);

    auto missing = run(one_shot::run_evidence_command("ZPRINT", *s, {std::nullopt, std::vector<std::string>{"NOLIB"}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().category(), ErrorCategory::RemotePath);
    // The pointer form of the cast gives null for another type or a missing source, so the check
    // fails instead of throwing.
    EXPECT_NE(dynamic_cast<const zezuz::remote_command::channel::CommandJobSetupError*>(missing.error().source()),
              nullptr);
    EXPECT_TRUE(jobs_settle_to(jobs));
    EXPECT_EQ(s->gate.available_permits(), one_shot::kConcurrentOperations);
}

TEST_F(OneShot, AHangingCommandEndsAsOutcomeUnknownAndGivesItsPermitAndSessionsBack) {
    script({{"name", "ZHANG"}, {"print", {"started"}}, {"hang", true}});
    // Time stands still until the test moves it, so the two-second budget cannot run out on a slow
    // machine.
    base::async::ManualClock clock;
    auto s = state(&clock);
    s->budgets.command = std::chrono::seconds(2);
    const auto jobs = job_count();
    for (bool capture : {true, false}) {
        // Taken anew in each turn, so that ready waits for this turn's ZHANG and not the one
        // before. The budget should expire while the command hangs, not while the session is being
        // set up.
        const auto ran = runs_of("ZHANG");
        auto ready = [&] { return runs_of("ZHANG") == ran + 1; };
        // The coroutine uses the lambda's captures after it suspends. They stay valid because the
        // lambda lives until the end of this full expression, and run_advancing() returns before
        // that.
        auto error = capture ? zezuz::testing::run_advancing(
                                   [&]() -> boost::asio::awaitable<std::optional<zezuz::ZezuzError>> {
                                       auto r = co_await one_shot::run_capture("ZHANG", *s, {});
                                       // Success becomes nullopt, so the check on error below
                                       // fails if the hanging command somehow returns a result.
                                       if (r) co_return std::nullopt;
                                       co_return r.error();
                                   }(),
                                   clock, ready, s->budgets.command)
                             : zezuz::testing::run_advancing(
                                   [&]() -> boost::asio::awaitable<std::optional<zezuz::ZezuzError>> {
                                       auto r = co_await one_shot::run_evidence_command("ZHANG", *s, {});
                                       if (r) co_return std::nullopt;
                                       co_return r.error();
                                   }(),
                                   clock, ready, s->budgets.command);
        ASSERT_TRUE(error) << "capture " << capture;
        EXPECT_TRUE(one_shot::is_outcome_unknown(*error)) << error->display();
        EXPECT_EQ(error->category(), ErrorCategory::Connection);
        EXPECT_EQ(s->gate.available_permits(), one_shot::kConcurrentOperations);
        EXPECT_TRUE(jobs_settle_to(jobs)) << "the dropped sessions end their host jobs";
    }
}

TEST_F(OneShot, AFifthOperationWaitsForAPermitAndStartsOnlyThen) {
    script({{"name", "ZHANG"}, {"hang", true}});
    base::async::ManualClock clock;
    auto s = state(&clock);
    s->budgets.command = std::chrono::seconds(2);
    const auto ran = runs_of("ZHANG");
    const auto jobs = job_count();
    // Each coroutine writes into its own element by reference, so the vector must keep its size
    // while they run.
    std::vector<std::optional<zezuz::Result<one_shot::CommandOutcome>>> results(5);
    for (auto& slot : results) {
        boost::asio::co_spawn(
            test_io(),
            [&]() -> boost::asio::awaitable<void> {
                slot.emplace(co_await one_shot::run_evidence_command("ZHANG", *s, {}));
            },
            boost::asio::detached);
    }
    // Four permits let four commands reach the host. They were spawned in order, so the last slot
    // is the one left waiting.
    ASSERT_TRUE(drive_until([&] { return runs_of("ZHANG") == ran + 4; }));
    EXPECT_EQ(s->gate.available_permits(), 0u);
    EXPECT_EQ(job_count(), jobs + 4) << "the fifth has started no session";
    EXPECT_FALSE(results[4].has_value());

    // Ends the first four and frees their permits. The fifth still starts its command although the
    // clock has moved by a whole budget: waiting for a permit does not use up its time.
    clock.advance(s->budgets.command);
    ASSERT_TRUE(drive_until([&] { return runs_of("ZHANG") == ran + 5; }));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(results[i].has_value()) << i;
        ASSERT_FALSE(*results[i]);
        EXPECT_TRUE(one_shot::is_outcome_unknown(results[i]->error()));
    }
    // The fifth needs a budget's worth of time of its own before it ends the same way.
    clock.advance(s->budgets.command);
    ASSERT_TRUE(drive_until([&] { return results[4].has_value(); }));
    EXPECT_TRUE(one_shot::is_outcome_unknown(results[4]->error()));
    EXPECT_EQ(s->gate.available_permits(), one_shot::kConcurrentOperations);
    EXPECT_TRUE(jobs_settle_to(jobs));
}

}  // namespace
