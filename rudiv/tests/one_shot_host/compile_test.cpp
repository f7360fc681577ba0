// Located compiles against host-sim: the compile runs once in sessions of its
// own, its event file (text or fixed records) and a precompiler's generated
// input reach the decoders as the host exported them, the outcome keeps what
// was observed, and every temporary host object is gone afterwards.

#include "rudiv/tests/one_shot_host/support.hpp"

#include "rudiv/src/one_shot/diagnostics/locate.hpp"

#include "ZEZUZ/tests/support/manual_time.hpp"

namespace one_shot_test {
namespace {

using namespace rudiv;
using namespace rudiv::testing;
using compile_diagnostics::CompleteLocations;
using compile_diagnostics::DecodeInput;
using compile_diagnostics::DiagnosticLocations;
using compile_diagnostics::EventDecoders;
using compile_diagnostics::IncompleteLocations;
using compile_diagnostics::UnavailableLocations;
namespace dx = rudiv::one_shot::diagnostics;

// Runs located compiles against the simulated host and checks both halves of the result: the
// command outcome and the diagnostic locations. The fixture drops leftover compile scripts and
// notes the host's job count. A test then sets up the host's behaviour over the control endpoint,
// runs the operation on an operation state, and ends a run with expect_nothing_left, which
// compares the host with that starting count. Two tests pass RecordingDecoders to look at the
// decoder input itself; the others leave the decoder argument out and compare the outcome as
// rendered text.
const compile_diagnostics::MemberIdentity kHello{"SRCLIB", "QRPGLESRC", "HELLO"};
const compile_diagnostics::MemberIdentity kStart{"SRCLIB", "QCLSRC", "START"};
const compile_diagnostics::MemberIdentity kMain{"SRCLIB", "QCSRC", "MAIN"};

// Flattens the outcome to one string, so a failed comparison shows both its kind and its reason.
// The prefix keeps an incomplete and an unavailable outcome apart even where their reasons are the
// same.
std::string describe(const DiagnosticLocations& l) {
    if (auto* c = std::get_if<CompleteLocations>(&l)) return "complete " + c->identity;
    if (auto* i = std::get_if<IncompleteLocations>(&l)) return "incomplete: " + i->reason;
    return "unavailable: " + std::get<UnavailableLocations>(l).reason;
}

// Decoders that record what they were given and answer a complete report.
struct RecordingDecoders {
    // Grows by one entry whenever a decoder that takes a DecodeInput is called, including the one
    // that then fails, so a size of 1 means exactly one such call.
    std::vector<DecodeInput> inputs;
    // Written by the last decoder alone. Empty therefore means either that this decoder did not
    // run or that it ran without generated input.
    std::optional<compile_diagnostics::GeneratedInput> generated;
    // Set by the test before the run: it is the answer of the third callable, which fails while
    // this is empty.
    std::optional<compile_diagnostics::MemberIdentity> collected;
    // The callables capture `this`, so the recorder has to stay in place and outlive the run that
    // uses them. They are matched to EventDecoders by position. The second one never succeeds, so
    // a complete result can come from the first or the last only.
    EventDecoders decoders() {
        auto complete = [this](const DecodeInput& in) -> std::expected<DiagnosticLocations, std::string> {
            inputs.push_back(in);
            return CompleteLocations{compile_diagnostics::member_qualified_name(in.member), "digest", {}};
        };
        return {complete,
                [this](const DecodeInput& in) -> std::expected<DiagnosticLocations, std::string> {
                    inputs.push_back(in);
                    return std::unexpected("events name generated input");
                },
                [this](const std::string&) -> std::expected<compile_diagnostics::CollectedRecords, std::string> {
                    if (!collected) return std::unexpected("no generated input");
                    return compile_diagnostics::CollectedRecords{*collected};
                },
                [this, complete](const DecodeInput& in, const std::optional<compile_diagnostics::GeneratedInput>& g) {
                    // Stores the argument even when it is empty, so a call without generated input
                    // also wipes what an earlier run recorded.
                    generated = g;
                    return complete(in);
                }};
    }
};

class LocatedCompile : public OneShotHost {
protected:
    void SetUp() override {
        OneShotHost::SetUp();
        ASSERT_TRUE(control({{"clearCompileScripts", true}}));
        // Counted after the base SetUp, which waits for the jobs of earlier tests to end;
        // otherwise a job still closing would be part of the baseline and jobs_settle_to would
        // wait for a number that is never right again.
        jobs_ = job_count();
    }
    // Nothing the compile made is left: no stream file, no allocation, no
    // job (with it its QTEMP file and override), every permit back.
    void expect_nothing_left(const one_shot::OperationState& s) {
        EXPECT_TRUE(tmp_files("rudiv-compile-").empty());
        // Polls instead of comparing once, because a job ends a moment after its connection drops.
        // It also comes before the allocation query, so whatever goes away with its job has gone
        // by the time the list is read.
        EXPECT_TRUE(jobs_settle_to(jobs_));
        auto allocations = control({{"allocations", true}});
        ASSERT_TRUE(allocations) << allocations.error();
        EXPECT_TRUE(allocations->at("allocations").as_array().empty()) << boost::json::serialize(*allocations);
        // Holds between operations only: a permit still held by a running operation, or one that
        // was never given back, makes the number smaller.
        EXPECT_EQ(s.gate.available_permits(), one_shot::kConcurrentOperations);
    }
    // Returns void because a failing ASSERT does a plain `return`, which leaves this helper and
    // not the calling test. Malformed JSON does not get that far, since boost::json::parse throws.
    static void compile_script(std::string_view json) {
        auto ok = control({{"compileScript", boost::json::parse(json)}});
        ASSERT_TRUE(ok) << ok.error();
    }
    std::size_t jobs_ = 0;
};

TEST_F(LocatedCompile, EventFilesReachTheDecodersAsExportedAndNothingIsLeftBehind) {
    struct Case {
        const char* compiler;
        const char* command;
        compile_diagnostics::MemberIdentity member;
        // Used twice: it makes the host fail the scripted compile, and it is what the return code,
        // the RPG summary and command_completed are checked against.
        bool failed;
        std::size_t line_width;  // 0: text lines as written; else fixed records
    };
    // The second row qualifies its command with QSYS/ while the script names plain CRTRPGMOD, so
    // it also shows that the system library prefix neither prevents locating nor hides the command
    // from its script.
    const Case cases[] = {
        {"CRTBNDRPG", "CRTBNDRPG PGM(SRCLIB/HELLO) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(HELLO) OPTION(*EVENTF)", kHello,
         false, 0},
        {"CRTRPGMOD", "QSYS/CRTRPGMOD MODULE(SRCLIB/HELLO) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(HELLO) OPTION(*EVENTF)",
         kHello, true, 0},
        {"CRTBNDCL", "CRTBNDCL PGM(SRCLIB/START) SRCFILE(SRCLIB/QCLSRC) SRCMBR(START) OPTION(*EVENTF)", kStart, false,
         400},
    };
    for (const auto& c : cases) {
        boost::json::object compile{{"command", c.compiler}, {"failed", c.failed}};
        if (c.failed)
            compile["messages"] = boost::json::array{{{"id", "RNF7030"}, {"text", "undefined"}, {"severity", 30}}};
        ASSERT_TRUE(control({{"compileScript", compile}}));
        RecordingDecoders recording;
        // A new state per row, so the permit count checked at the end of the row belongs to this
        // compile alone.
        auto s = state();
        auto r = run(dx::locate_compile_diagnostics(*s, c.command, c.member, {}, recording.decoders()));
        // A compile that fails on the host is still a value here, not an error; the failure shows
        // in the reply's return code.
        ASSERT_TRUE(r) << c.command << ": " << r.error().display();
        EXPECT_EQ(r->command.reply.return_code != 0, c.failed) << c.command;
        // The streamed `front()` is evaluated only when the expectation has failed, that is when
        // there is at least one warning, so it does not touch an empty vector.
        EXPECT_TRUE(r->command.warnings.empty()) << c.command << ": " << r->command.warnings.front();
        ASSERT_TRUE(r->command.return_code_area);
        // The RPG compilers leave their summary; the CL compiler leaves none.
        if (std::string_view(c.compiler).find("RPG") != std::string_view::npos) {
            auto* area = std::get_if<compiler::RpgObserved>(&*r->command.return_code_area);
            ASSERT_NE(area, nullptr) << c.command;
            EXPECT_EQ(area->fields.module_created, !c.failed) << c.command;
            // HELLO has three source lines in the host configuration: `**FREE`, the dsply and the
            // return.
            EXPECT_EQ(area->fields.source_statements, 3u) << c.command;
            EXPECT_EQ(area->fields.source_library, "SRCLIB") << c.command;
            EXPECT_EQ(area->fields.source_member, "HELLO") << c.command;
            EXPECT_EQ(area->fields.object_name, "HELLO") << c.command;
        } else {
            // The area is present for CL too, but it holds the error alternative instead of a
            // summary, so callers have to look at which alternative they got.
            EXPECT_TRUE(std::holds_alternative<compiler::RpgApiError>(*r->command.return_code_area)) << c.command;
        }
        EXPECT_EQ(describe(r->locations), "complete " + compile_diagnostics::member_qualified_name(c.member));
        ASSERT_EQ(recording.inputs.size(), 1u) << c.command;
        const auto& in = recording.inputs.front();
        // The compiler's own records, as text lines or as fixed records.
        compile_diagnostics::EventLines lines(in.events);
        std::size_t count = 0;
        // The increment runs after the body, so `count` is the zero-based index of the current
        // line inside the loop and the number of lines after it.
        for (std::string_view line; lines.next(line); ++count) {
            if (c.line_width) {
                // Fixed records keep their full width of 400, padding included, while text lines
                // must arrive with no trailing blanks. The two checks exclude each other for a
                // short record such as the TIMESTAMP line.
                EXPECT_EQ(line.size(), c.line_width) << c.command << ": " << line;
            } else {
                EXPECT_FALSE(line.ends_with(' ')) << c.command << ": " << line;
            }
            if (count == 0) {
                EXPECT_TRUE(line.starts_with("TIMESTAMP 0 ")) << c.command << ": " << line;
            }
        }
        // The failing row has four records as well: its RNF7030 is scripted under `messages`, not
        // under `diagnostics`, and adds no event record.
        EXPECT_EQ(count, 4u) << c.command << ": " << in.events;  // TIMESTAMP, PROCESSOR, FILEID, FILEEND
        EXPECT_EQ(in.command_completed, !c.failed) << c.command;
        EXPECT_GT(in.snapshot_line_count, 0u);
        expect_nothing_left(*s);
    }
}

TEST_F(LocatedCompile, GeneratedSqlInputIsCollectedFromQtempAndRemoved) {
    compile_script(R"({"command": "CRTSQLCI", "generated": {"file": "QSQLTEMP1", "member": "MAIN"}})");
    RecordingDecoders recording;
    // Names the same file and member as the script above, in QTEMP, so the generated source the
    // decoder asks for is one the host really made.
    recording.collected = compile_diagnostics::MemberIdentity{"QTEMP", "QSQLTEMP1", "MAIN"};
    auto s = state();
    auto r = run(dx::locate_compile_diagnostics(
        *s, "CRTSQLCI OBJ(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN) OPTION(*EVENTF)", kMain, {},
        recording.decoders()));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(describe(r->locations), "complete SRCLIB/QCSRC(MAIN)");
    ASSERT_TRUE(recording.generated);
    // The three lines of member MAIN, each ended by a newline, the last one too.
    EXPECT_EQ(recording.generated->text, "int main(void) {\n  return 0;\n}\n");  // nothing to precompile
    EXPECT_EQ(recording.generated->qualified_name, "QTEMP/QSQLTEMP1(MAIN)");
    EXPECT_TRUE(r->command.warnings.empty()) << r->command.warnings.front();
    expect_nothing_left(*s);

    // A generated file name the precompiler does not use is refused: the
    // decoders run without it and the outcome says so.
    compile_script(R"({"command": "CRTSQLCI", "generated": {"file": "QSQLT1234A", "member": "MAIN"}})");
    // Again matches what the script creates, so the refusal below comes from the form of the name
    // and not from a file that does not exist.
    recording.collected = compile_diagnostics::MemberIdentity{"QTEMP", "QSQLT1234A", "MAIN"};
    // Clears the value left by the first run. Without this, the check below would see the old text
    // if the last decoder were not called at all.
    recording.generated.reset();
    auto refused = run(dx::locate_compile_diagnostics(
        *s, "CRTSQLCI OBJ(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN) OPTION(*EVENTF)", kMain, {},
        recording.decoders()));
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_FALSE(recording.generated);
    // Compares the whole vector, so a second warning would fail the test as well. The refusal is a
    // warning on a successful result, not an error.
    EXPECT_EQ(refused->command.warnings,
              std::vector<std::string>{"Generated SQL input could not be collected and cleaned up completely; the "
                                       "observed command result was retained. No retry was attempted."});
    expect_nothing_left(*s);
}

TEST_F(LocatedCompile, UnlocatableCompilesRunAsEvidenceAndFailuresAfterTheCompileKeepItsOutcome) {
    auto s = state();
    // Not a located compile: an evidence command with the reason.
    const char* not_located =
        "Located diagnostics support direct CRTRPGMOD/CRTBNDRPG and canonical QSYS source members only.";
    // Three ways to miss the located path: a command qualified with a library other than QSYS, no
    // member at all, and a member whose library is in lower case. They share one reason text, and
    // the command still yields a result.
    const std::pair<const char*, std::optional<compile_diagnostics::MemberIdentity>> evidence_ways[] = {
        {"MYLIB/CRTBNDRPG PGM(SRCLIB/HELLO)", kHello},
        {"CRTBNDRPG PGM(SRCLIB/HELLO)", std::nullopt},
        {"CRTBNDRPG PGM(SRCLIB/HELLO)", compile_diagnostics::MemberIdentity{"srclib", "QRPGLESRC", "HELLO"}},
    };
    for (const auto& [command, member] : evidence_ways) {
        auto r = run(dx::locate_compile_diagnostics(*s, command, member, {}));
        ASSERT_TRUE(r) << command << ": " << r.error().display();
        EXPECT_EQ(describe(r->locations), std::string("unavailable: ") + not_located) << command;
    }
    // The explicit length of 16 counts the NUL and the closing parenthesis. Built from the literal
    // alone, the string would stop after `PGM(` at 14 characters and the NUL would never reach the
    // check. This input is an error, unlike the evidence commands above.
    auto nul = run(dx::locate_compile_diagnostics(*s, std::string("CRTBNDRPG PGM(\0)", 16), kHello, {}));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().display(), "Invalid compile command");

    // A compile without OPTION(*EVENTF) leaves its event file empty: it is
    // collected and removed, and the decoder says what to check.
    const auto rmvlnk = runs_of("RMVLNK");
    const std::string compile = "CRTBNDRPG PGM(SRCLIB/HELLO) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(HELLO)";
    auto no_events = run(dx::locate_compile_diagnostics(*s, compile, kHello, {}));
    ASSERT_TRUE(no_events) << no_events.error().display();
    EXPECT_EQ(describe(no_events->locations),
              "incomplete: The private compiler event file is empty. Check that the configured RPG command includes "
              "OPTION(*EVENTF).");
    // One removal for the one exported file, although the file was empty.
    EXPECT_EQ(runs_of("RMVLNK"), rmvlnk + 1);
    expect_nothing_left(*s);

    // The event export is refused (the host has no /tmp for a while): the
    // compile's outcome stays, the locations are unavailable, and no stream
    // removal is sent.
    const auto tmp = sim().dir() / "ifs" / "tmp";
    fs::rename(tmp, sim().dir() / "ifs" / "tmp.away");
    auto refused = run(dx::locate_compile_diagnostics(*s, compile, kHello, {}));
    // Put back before the first ASSERT: a failure there leaves the test at once, and without the
    // directory the later tests would fail too. expect_nothing_left also lists this directory.
    fs::rename(sim().dir() / "ifs" / "tmp.away", tmp);
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_EQ(refused->command.reply.return_code, 0);
    EXPECT_EQ(describe(refused->locations),
              "unavailable: The private compiler event file could not be retrieved completely.");
    EXPECT_EQ(refused->command.warnings,
              std::vector<std::string>{"Compiler records could not be collected completely; the observed command "
                                       "result was retained. No retry was attempted."});
    // Still one above the starting value, the removal from the compile before; this run added
    // none.
    EXPECT_EQ(runs_of("RMVLNK"), rmvlnk + 1);
    expect_nothing_left(*s);
}

// "<line>@<source>/<severity>/<code>" for located records, "-@<source>/..." otherwise.
std::string records_of(const DiagnosticLocations& l) {
    const auto* complete = std::get_if<CompleteLocations>(&l);
    // Anything but a complete outcome falls back to its description, so a table row can expect an
    // `incomplete: ...` text in the same column as records.
    if (!complete) return describe(l);
    std::string out;
    // Keeps the order of the report, so the comparison checks order too. A complete report without
    // records gives an empty string.
    for (const auto& r : complete->records) {
        if (!out.empty()) out += "; ";
        out += (r.located ? std::to_string(r.line) : std::string("-")) + "@" + r.source_identity.value_or("none") +
               "/" + r.severity + "/" + r.code;
    }
    return out;
}

TEST_F(LocatedCompile, DiagnosticsArePlacedOnTheLinesOfTheCompiledMember) {
    struct Case {
        const char* what;
        const char* command;
        compile_diagnostics::MemberIdentity member;
        // A JSON array, spliced as text into the script object. `match` is text looked for in the
        // compiled source, which decides the line the diagnostic lands on.
        const char* rules;  // the compile's diagnostic rules
        bool failed;
        std::string records;
    };
    const compile_diagnostics::MemberIdentity payroll{"SRCLIB", "QRPGLESRC", "PAYROLL"};
    const compile_diagnostics::MemberIdentity orders{"SRCLIB", "QRPGLESRC", "ORDERS"};
    const compile_diagnostics::MemberIdentity report{"SRCLIB", "QCSRC", "REPORT"};
    const Case cases[] = {
        {"an RPG compile with a warning", "CRTBNDRPG PGM(SRCLIB/HELLO) SRCFILE(SRCLIB/QRPGLESRC) OPTION(*EVENTF)",
         kHello, R"j([{"id": "RNF7086", "text": "Display is slow.", "severity": 10, "match": "dsply"}])j", false,
         "2@SRCLIB/QRPGLESRC(HELLO)/warning/RNF7086"},
        {"an RPG compile that fails",
         "QSYS/CRTRPGMOD MODULE(SRCLIB/PAYROLL) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(PAYROLL) OPTION(*EVENTF)", payroll,
         R"j([{"id": "RNF7030", "text": "The name AMOUNT is not defined.", "severity": 30, "match": "amount"},
             {"id": "RNF7031", "text": "TOTAL is not referenced.", "severity": 0, "match": "dcl-s"}])j",
         true, "2@SRCLIB/QRPGLESRC(PAYROLL)/information/RNF7031; 3@SRCLIB/QRPGLESRC(PAYROLL)/error/RNF7030"},
        {"a CL compile read from fixed records",
         "CRTBNDCL PGM(SRCLIB/START) SRCFILE(SRCLIB/QCLSRC) SRCMBR(START) OPTION(*EVENTF)", kStart,
         R"j([{"id": "CPD0791", "text": "No labels used.", "severity": 20, "match": "ENDPGM"}])j", true,
         "2@SRCLIB/QCLSRC(START)/error/CPD0791"},
        {"a bound C compile that reported nothing",
         "CRTBNDC PGM(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN) OPTION(*EVENTF)", kMain, "[]", false, ""},
        {"a C compile whose command does not prove the member",
         "CRTBNDC PGM(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN) OPTION(*EVENTF) MAKEDEP(*NONE)", kMain, "[]",
         false, "incomplete: Incomplete or unattributed EVENTF input."},
        {"a C module with an error", "CRTCMOD MODULE(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN) OPTION(*EVENTF)",
         kMain, R"j([{"id": "CZM0045", "text": "Undeclared identifier.", "severity": 30, "match": "return"}])j", true,
         "2@SRCLIB/QCSRC(MAIN)/error/CZM0045"},
        {"an SQL RPG precompile mapped through the generated source",
         "CRTSQLRPGI OBJ(SRCLIB/ORDERS) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(ORDERS) OPTION(*EVENTF)", orders,
         R"j([{"id": "SQL0312", "text": "Host variable N is used.", "severity": 10, "match": "from orders",
              "precompiler": true},
             {"id": "RNF7030", "text": "NOSUCH is not defined.", "severity": 30, "match": "nosuch"},
             {"id": "RNF5377", "text": "The call is not resolved.", "severity": 20, "match": "SQLRUN(2)"}])j",
         true,
         "3@SRCLIB/QRPGLESRC(ORDERS)/warning/SQL0312; 5@SRCLIB/QRPGLESRC(ORDERS)/error/RNF5377; "
         "6@SRCLIB/QRPGLESRC(ORDERS)/error/RNF7030"},
        {"an SQL C precompile read from the collected generated source",
         "CRTSQLCI OBJ(SRCLIB/REPORT) SRCFILE(SRCLIB/QCSRC) SRCMBR(REPORT) OPTION(*EVENTF)", report,
         R"j([{"id": "CZM0045", "text": "Undeclared identifier undefined_rc.", "severity": 30,
              "match": "undefined_rc"}])j",
         true, "9@SRCLIB/QCSRC(REPORT)/error/CZM0045"},
    };
    for (const auto& c : cases) {
        // This script names no command, unlike those of the other tests, so it is not tied to one
        // compiler and has to be cleared at the end of the row.
        compile_script(std::string(R"({"diagnostics": )") + c.rules + "}");
        auto s = state();
        auto r = run(dx::locate_compile_diagnostics(*s, c.command, c.member, {}));
        ASSERT_TRUE(r) << c.what << ": " << r.error().display();
        EXPECT_EQ(r->command.reply.return_code != 0, c.failed) << c.what;
        EXPECT_TRUE(r->command.warnings.empty()) << c.what << ": " << r->command.warnings.front();
        EXPECT_EQ(records_of(r->locations), c.records) << c.what;
        if (auto* complete = std::get_if<CompleteLocations>(&r->locations)) {
            EXPECT_EQ(complete->identity, c.member.display()) << c.what;
            // Checks the length only.
            EXPECT_EQ(complete->digest.size(), 64u) << c.what;
        }
        expect_nothing_left(*s);
        ASSERT_TRUE(control({{"clearCompileScripts", true}}));
    }
}

TEST_F(LocatedCompile, AHangingCompileEndsAsOutcomeUnknownAndItsJobTakesItsObjectsAlong) {
    ASSERT_TRUE(control({{"compileScript", {{"command", "CRTBNDRPG"}, {"hang", true}}}}));
    base::async::ManualClock clock;
    // The clock is declared before the state that points to it, so it is destroyed after it.
    auto s = state(&clock);
    // Measured on the manual clock, so the test does not sit through three real seconds.
    s->budgets.command = std::chrono::seconds(3);
    const auto compiled = runs_of("CRTBNDRPG");
    // The lambda is a temporary that lives until the end of this statement, and its coroutine uses
    // the captured references, so the run has to finish inside the call. The predicate holds once
    // the host has counted this compile, which places the timeout after the command was sent; only
    // then is its outcome unknown.
    auto error = zezuz::testing::run_advancing(
        [&]() -> boost::asio::awaitable<std::optional<zezuz::ZezuzError>> {
            auto r = co_await dx::locate_compile_diagnostics(
                *s, "CRTBNDRPG PGM(SRCLIB/HELLO) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(HELLO)", kHello, {});
            // Success maps to an empty optional, so the assertion below fails if the hanging
            // compile returns a result.
            if (r) co_return std::nullopt;
            co_return r.error();
        }(),
        clock, [&] { return runs_of("CRTBNDRPG") == compiled + 1; }, s->budgets.command);
    ASSERT_TRUE(error);
    EXPECT_TRUE(one_shot::is_outcome_unknown(*error)) << error->display();
    expect_nothing_left(*s);
}

}  // namespace
}  // namespace one_shot_test
