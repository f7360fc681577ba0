// Located compiles against host-sim: the compile runs once in sessions of its
// own, its event file (text or fixed records) and a precompiler's generated
// input reach the decoders as the host exported them, the outcome keeps what
// was observed, and every temporary host object is gone afterwards.

#include "rudiv/tests/one_shot_host/support.hpp"

#include "rudiv/src/one_shot/diagnostics/locate.hpp"

#include "ZEZUZ/tests/support/manual_time.hpp"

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

const compile_diagnostics::MemberIdentity kHello{"SRCLIB", "QRPGLESRC", "HELLO"};
const compile_diagnostics::MemberIdentity kStart{"SRCLIB", "QCLSRC", "START"};
const compile_diagnostics::MemberIdentity kMain{"SRCLIB", "QCSRC", "MAIN"};

std::string describe(const DiagnosticLocations& l) {
    if (auto* c = std::get_if<CompleteLocations>(&l)) return "complete " + c->identity;
    if (auto* i = std::get_if<IncompleteLocations>(&l)) return "incomplete: " + i->reason;
    return "unavailable: " + std::get<UnavailableLocations>(l).reason;
}

// Decoders that record what they were given and answer a complete report.
struct RecordingDecoders {
    std::vector<DecodeInput> inputs;
    std::optional<compile_diagnostics::GeneratedInput> generated;
    std::optional<compile_diagnostics::MemberIdentity> collected;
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
        jobs_ = job_count();
    }
    // Nothing the compile made is left: no stream file, no allocation, no
    // job (with it its QTEMP file and override), every permit back.
    void expect_nothing_left(const one_shot::OperationState& s) {
        EXPECT_TRUE(tmp_files("rudiv-compile-").empty());
        EXPECT_TRUE(jobs_settle_to(jobs_));
        auto allocations = control({{"allocations", true}});
        ASSERT_TRUE(allocations) << allocations.error();
        EXPECT_TRUE(allocations->at("allocations").as_array().empty()) << boost::json::serialize(*allocations);
        EXPECT_EQ(s.gate.available_permits(), one_shot::kConcurrentOperations);
    }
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
        bool failed;
        std::vector<std::string> events;
        std::size_t line_width;  // 0: text lines as written; else fixed records
    };
    const Case cases[] = {
        {"CRTBNDRPG",
         "CRTBNDRPG PGM(SRCLIB/HELLO) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(HELLO)",
         kHello,
         false,
         {"TIMESTAMP 0 VVRRMM 20260101", "FILEID 0 001 000000 026 SRCLIB/QRPGLESRC(HELLO) 20260101 0"},
         0},
        {"CRTRPGMOD",
         "QSYS/CRTRPGMOD MODULE(SRCLIB/HELLO) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(HELLO)",
         kHello,
         true,
         {"ERROR 0 001 1 000002 000002 005 000002 000006 RNF7030 S 30 042 The name is not defined."},
         0},
        {"CRTBNDCL",
         "CRTBNDCL PGM(SRCLIB/START) SRCFILE(SRCLIB/QCLSRC) SRCMBR(START)",
         kStart,
         false,
         {"TIMESTAMP 0 VVRRMM 20260101", "FILEEND 0 001 000002"},
         400},
    };
    for (const auto& c : cases) {
        boost::json::array events(c.events.begin(), c.events.end());
        boost::json::object compile{{"command", c.compiler},
                                    {"events", events},
                                    {"failed", c.failed},
                                    {"returnCode", "RC=" + std::string(c.failed ? "30" : "0")}};
        if (c.failed)
            compile["messages"] = boost::json::array{{{"id", "RNF7030"}, {"text", "undefined"}, {"severity", 30}}};
        ASSERT_TRUE(control({{"compileScript", compile}}));
        RecordingDecoders recording;
        auto s = state();
        auto r = run(dx::locate_compile_diagnostics(*s, c.command, c.member, {}, recording.decoders()));
        ASSERT_TRUE(r) << c.command << ": " << r.error().display();
        EXPECT_EQ(r->command.reply.return_code != 0, c.failed) << c.command;
        EXPECT_TRUE(r->command.warnings.empty()) << c.command << ": " << r->command.warnings.front();
        ASSERT_TRUE(r->command.return_code_area);
        auto* area = std::get_if<compile_diagnostics::RpgEvidence>(&*r->command.return_code_area);
        ASSERT_NE(area, nullptr);
        EXPECT_TRUE(area->value.starts_with(c.failed ? "RC=30 " : "RC=0 ")) << c.command;
        EXPECT_EQ(describe(r->locations), "complete " + compile_diagnostics::member_qualified_name(c.member));
        ASSERT_EQ(recording.inputs.size(), 1u) << c.command;
        const auto& in = recording.inputs.front();
        std::string expected;
        for (auto e : c.events) {
            if (c.line_width) e.resize(c.line_width, ' ');
            expected += e + "\n";
        }
        EXPECT_EQ(in.events, expected) << c.command;
        EXPECT_EQ(in.command_completed, !c.failed) << c.command;
        EXPECT_GT(in.snapshot_line_count, 0u);
        expect_nothing_left(*s);
    }
}

TEST_F(LocatedCompile, GeneratedSqlInputIsCollectedFromQtempAndRemoved) {
    compile_script(R"({"command": "CRTSQLCI", "events": ["TIMESTAMP 0 VVRRMM 20260101"],
        "generated": {"file": "QSQLTEMP1", "member": "MAIN", "lines": ["int main(void) {", "}"]}})");
    RecordingDecoders recording;
    recording.collected = compile_diagnostics::MemberIdentity{"QTEMP", "QSQLTEMP1", "MAIN"};
    auto s = state();
    auto r = run(dx::locate_compile_diagnostics(*s, "CRTSQLCI OBJ(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN)",
                                                kMain, {}, recording.decoders()));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(describe(r->locations), "complete SRCLIB/QCSRC(MAIN)");
    ASSERT_TRUE(recording.generated);
    EXPECT_EQ(recording.generated->text, "int main(void) {\n}\n");
    EXPECT_EQ(recording.generated->qualified_name, "QTEMP/QSQLTEMP1(MAIN)");
    EXPECT_TRUE(r->command.warnings.empty()) << r->command.warnings.front();
    expect_nothing_left(*s);

    // A generated file name the precompiler does not use is refused: the
    // decoders run without it and the outcome says so.
    compile_script(R"({"command": "CRTSQLCI", "events": ["TIMESTAMP 0 VVRRMM 20260101"],
        "generated": {"file": "QSQLT1234A", "member": "MAIN", "lines": ["x"]}})");
    recording.collected = compile_diagnostics::MemberIdentity{"QTEMP", "QSQLT1234A", "MAIN"};
    recording.generated.reset();
    auto refused = run(dx::locate_compile_diagnostics(
        *s, "CRTSQLCI OBJ(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN)", kMain, {}, recording.decoders()));
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_FALSE(recording.generated);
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
    auto nul = run(dx::locate_compile_diagnostics(*s, std::string("CRTBNDRPG PGM(\0)", 16), kHello, {}));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().display(), "Invalid compile command");

    // With the built-in decoders the events are collected and removed but
    // cannot be read yet.
    ASSERT_TRUE(control({{"compileScript", {{"command", "CRTBNDRPG"}, {"events", {"TIMESTAMP 0 VVRRMM 20260101"}}}}}));
    const auto rmvlnk = runs_of("RMVLNK");
    const std::string compile = "CRTBNDRPG PGM(SRCLIB/HELLO) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(HELLO)";
    auto built_in = run(dx::locate_compile_diagnostics(*s, compile, kHello, {}));
    ASSERT_TRUE(built_in) << built_in.error().display();
    EXPECT_EQ(describe(built_in->locations), "incomplete: Compiler event records cannot be decoded by this build.");
    EXPECT_EQ(runs_of("RMVLNK"), rmvlnk + 1);
    expect_nothing_left(*s);

    // The event export is refused (the host has no /tmp for a while): the
    // compile's outcome stays, the locations are unavailable, and no stream
    // removal is sent.
    const auto tmp = sim().dir() / "ifs" / "tmp";
    fs::rename(tmp, sim().dir() / "ifs" / "tmp.away");
    auto refused = run(dx::locate_compile_diagnostics(*s, compile, kHello, {}));
    fs::rename(sim().dir() / "ifs" / "tmp.away", tmp);
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_EQ(refused->command.reply.return_code, 0);
    EXPECT_EQ(describe(refused->locations),
              "unavailable: The private compiler event file could not be retrieved completely.");
    EXPECT_EQ(refused->command.warnings,
              std::vector<std::string>{"Compiler records could not be collected completely; the observed command "
                                       "result was retained. No retry was attempted."});
    EXPECT_EQ(runs_of("RMVLNK"), rmvlnk + 1);
    expect_nothing_left(*s);
}

TEST_F(LocatedCompile, AHangingCompileEndsAsOutcomeUnknownAndItsJobTakesItsObjectsAlong) {
    ASSERT_TRUE(control({{"compileScript", {{"command", "CRTBNDRPG"}, {"hang", true}}}}));
    base::async::ManualClock clock;
    auto s = state(&clock);
    s->budgets.command = std::chrono::seconds(3);
    const auto compiled = runs_of("CRTBNDRPG");
    auto error = zezuz::testing::run_advancing(
        [&]() -> boost::asio::awaitable<std::optional<zezuz::ZezuzError>> {
            auto r = co_await dx::locate_compile_diagnostics(
                *s, "CRTBNDRPG PGM(SRCLIB/HELLO) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(HELLO)", kHello, {});
            if (r) co_return std::nullopt;
            co_return r.error();
        }(),
        clock, [&] { return runs_of("CRTBNDRPG") == compiled + 1; }, s->budgets.command);
    ASSERT_TRUE(error);
    EXPECT_TRUE(one_shot::is_outcome_unknown(*error)) << error->display();
    expect_nothing_left(*s);
}

}  // namespace
