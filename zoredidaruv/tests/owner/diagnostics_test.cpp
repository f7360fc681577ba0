// Start-up and event diagnostics: the flat facts of a failed start-up and of
// the native events that explain it.

#include "zoredidaruv/tests/owner/runtime_double.hpp"

#include "zoredidaruv/src/debugger/dap/native/diagnostics.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace diagnostics_test {
namespace {

namespace json = boost::json;
namespace protocol = zoredidaruv::debugger::protocol;
using namespace zoredidaruv::debugger::dap::native::diagnostics;
using zoredidaruv::debugger::dap::native::runtime::NativeRuntimeState;

// With a null runtime state the facts still form a full object: the phase reads Unavailable and
// the flags about the runtime are false.
TEST(StartupDiagnostics, WithoutARuntimeState) {
    base::async::ManualClock clock;
    auto facts = startup_diagnostics(zezuz::ErrorCategory::Protocol, StartupOrigin::LaunchStartup,
                                     StartupStage::LaunchPreparation, nullptr, protocol::NativeEventKind::None,
                                     std::nullopt, false, clock);
    // Sorted output makes the comparison independent of insertion order. Comparing the whole text
    // also catches a member that was added by mistake, which single lookups would miss.
    EXPECT_EQ(base::json::write_sorted(facts).value(),
              R"({"category":"Protocol","engineAvailable":false,"initialHaltSeen":false,"inventoryAvailable":false,)"
              R"("inventoryRequested":false,"mainViewReady":false,"nativeEventKind":"none","origin":"launchStartup",)"
              R"("pendingStartup":true,"phase":"Unavailable","receiptDeadlineExpired":false,)"
              R"("requestedModulePresent":false,"sourceReadPending":false,"stage":"launchPreparation"})");
    auto owner = startup_diagnostics(zezuz::ErrorCategory::Connection, StartupOrigin::NativeOwner,
                                     StartupStage::NativeRead, nullptr, protocol::NativeEventKind::Console,
                                     std::nullopt, false, clock);
    // Neither call has a runtime state, so the difference comes from the arguments: the launch
    // start-up above counts as pending, the native owner does not.
    EXPECT_FALSE(owner.at("pendingStartup").as_bool());
    EXPECT_EQ(owner.at("nativeEventKind").as_string(), "console");
}

// One state is changed step by step and the facts are built again after each step, so the order of
// the blocks matters: the members expected to be absent at first appear once their source is set.
TEST(StartupDiagnostics, WithARuntimeState) {
    base::async::ManualClock clock;
    NativeRuntimeState state;
    auto behaviour = std::make_shared<owner_doubles::RuntimeDouble>();
    // engineAvailable was false without a state and is true with this double in place.
    state.behaviour = behaviour;
    state.owed_startup_answer = 3;
    state.sources = zoredidaruv::debugger::dap::native::sources::new_compiled_sources("LIB", "PGM", 0).value();
    // Has to equal the module of the view row registered further down, or requestedModuleMatched
    // would not be true there.
    state.requested_module = "M";
    state.native.phase = zoredidaruv::debugger::dap::native::runtime::RuntimePhase::AwaitEntry;

    auto facts = startup_diagnostics(zezuz::ErrorCategory::Unsupported, StartupOrigin::AttachStartup,
                                     StartupStage::StartedValidation, &state, protocol::NativeEventKind::Started,
                                     json::object{{"stage", "fromEvent"}}, true, clock);
    EXPECT_EQ(facts.at("phase").as_string(), "AwaitEntry");
    EXPECT_TRUE(facts.at("engineAvailable").as_bool());
    EXPECT_TRUE(facts.at("pendingStartup").as_bool());
    EXPECT_FALSE(facts.at("receiptDeadlineExpired").as_bool()) << "no deadline at all";
    // The pending flag is reported, but assignmentNativeErrorPresent is left out of the start-up
    // facts; the event facts for a console event do contain it.
    EXPECT_TRUE(facts.at("assignmentPending").as_bool());
    EXPECT_FALSE(facts.contains("assignmentNativeErrorPresent"));
    EXPECT_FALSE(facts.contains("mainViewCandidateCount")) << "no source registered";
    // The stage passed as an argument is StartedValidation, but the event facts carry a "stage" of
    // their own and replace it.
    EXPECT_EQ(facts.at("stage").as_string(), "fromEvent") << "the event's facts win";
    // No channel state is set yet, so there is no read failure to report.
    EXPECT_FALSE(facts.contains("nativeReadStage"));

    // The channel state must exist before the failure is recorded, because the next call
    // dereferences it.
    state.channel_state = zoredidaruv::debugger::server::channel::make_channel_state();
    zoredidaruv::debugger::server::channel::record_read_failure(
        *state.channel_state, "frame", std::nullopt, 1048576, zoredidaruv::debugger::timeout_error());
    facts = startup_diagnostics(zezuz::ErrorCategory::Connection, StartupOrigin::NativeOwner, StartupStage::NativeRead,
                                &state, protocol::NativeEventKind::None, std::nullopt, false, clock);
    // The stage name given when the failure was recorded comes back unchanged. It is separate from
    // the "stage" member, which describes the start-up.
    EXPECT_EQ(facts.at("nativeReadStage").as_string(), "frame");

    // A deadline equal to now counts as reached.
    state.startup_receipt_deadline = clock.now() + std::chrono::seconds(15);
    // The manual clock moves only when told to, so now lands exactly on the deadline: 15 seconds
    // ahead, then advanced by 15. A real clock could not test this boundary reliably.
    clock.advance(std::chrono::seconds(15));
    // Registering one view turns the inventory facts on. Its module "M" equals the requested
    // module, and it is the single main view candidate.
    state.sources.sources[1].view = protocol::ProgramViewRow{"PGM", "LIB", "M", "V", "", 0, 1, 5, 0, true};
    facts = startup_diagnostics(zezuz::ErrorCategory::Unsupported, StartupOrigin::AttachStartup,
                                StartupStage::StartedValidation, &state, protocol::NativeEventKind::Started,
                                std::nullopt, true, clock);
    EXPECT_TRUE(facts.at("receiptDeadlineExpired").as_bool());
    EXPECT_TRUE(facts.at("inventoryAvailable").as_bool());
    EXPECT_TRUE(facts.at("requestedModuleMatched").as_bool());
    EXPECT_EQ(facts.at("mainViewCandidateCount").as_uint64(), 1u);
}

TEST(StartupDiagnostics, ScalarTexts) {
    // Numbers and booleans take their JSON spelling, while a string is given without quotes.
    EXPECT_EQ(scalar_text("n", json::value(15)), (std::pair<std::string, std::string>{"n", "15"}));
    EXPECT_EQ(scalar_text("b", json::value(false)).second, "false");
    EXPECT_EQ(scalar_text("s", json::value("text")).second, "text");
    // "Zed" is inserted last but comes out first, because upper-case Z (0x5A) sorts before
    // lower-case c (0x63).
    const auto flat = flat_text(json::object{{"origin", "x"}, {"category", "y"}, {"Zed", 1}});
    std::vector<std::string> keys;
    for (const auto& [key, value] : flat) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Zed", "category", "origin"})) << "ascending byte order";
}

// Builds a message with only the four fields the console cases vary; the others keep their
// defaults.
protocol::NativeEventMessage message(std::string id, std::string file, std::string library, std::uint32_t severity) {
    protocol::NativeEventMessage m;
    m.message_id = std::move(id);
    m.message_file = std::move(file);
    m.message_file_library = std::move(library);
    m.severity = severity;
    return m;
}

// Checks how a console message is sorted into a kind, and when its identifier and severity are
// passed on or held back.
TEST(EventDiagnostics, ConsoleMessages) {
    struct Case {
        const char* what;
        std::optional<protocol::NativeEventMessage> message;
        std::string kind;
        // An empty optional means the member must be absent from the facts, not present with an
        // empty value. The same holds for severity.
        std::optional<std::string> system_id;
        std::optional<std::uint32_t> severity;
    };
    std::vector<Case> cases;
    cases.push_back({"text only", std::nullopt, "textOnly", {}, {}});
    cases.push_back({"identifier absence", message("CPF7E12", "QCPFMSG", "QSYS", 40), "identifierAbsence", "CPF7E12", 40});
    // Same identifier and message file as the row above, but the library MYLIB makes it an
    // ordinary message, so the identifier is withheld. The severity is still reported.
    cases.push_back({"other library", message("CPF7E12", "QCPFMSG", "MYLIB", 40), "otherMessage", {}, 40});
    // Severity 99 is reported and 100 is dropped, so these two rows mark the upper limit. The
    // library *LIBL counts as a system library here, as QSYS does.
    cases.push_back({"severity 100", message("CPD7A01", "QCPFMSG", "*LIBL", 100), "otherSystemMessage", "CPD7A01", {}});
    cases.push_back({"severity 99", message("CPF1234", "QCPFMSG", "*LIBL", 99), "otherSystemMessage", {}, 99});
    // The lower-case e keeps the identifier from being reported, though the message still counts
    // as a system message.
    cases.push_back({"lower case", message("CPF7e12", "QCPFMSG", "QSYS", 10), "otherSystemMessage", {}, 10});
    for (auto& c : cases) {
        // The message is cloned into the event because the event is then moved away, while the row
        // is still needed for the checks below.
        protocol::ConsoleEvent console{"text", c.message ? std::optional(c.message->clone()) : std::nullopt};
        auto facts = event_diagnostics(protocol::NativeEvent(std::move(console)), nullptr, "LIB", "PGM", std::nullopt);
        // Must be an ASSERT: the lines below dereference facts, and an empty result has to end the
        // test here.
        ASSERT_TRUE(facts) << c.what;
        EXPECT_EQ(facts->at("consoleKind").as_string(), c.kind) << c.what;
        EXPECT_TRUE(facts->at("consoleTextPresent").as_bool()) << c.what;
        // Compares presence in both directions, so an identifier that should have been withheld
        // fails as surely as a missing one.
        EXPECT_EQ(facts->contains("consoleSystemMessageId"), c.system_id.has_value()) << c.what;
        if (c.system_id) {
            EXPECT_EQ(facts->at("consoleSystemMessageId").as_string(), *c.system_id) << c.what;
        }
        EXPECT_EQ(facts->contains("consoleSeverity"), c.severity.has_value()) << c.what;
        if (c.severity) {
            EXPECT_EQ(facts->at("consoleSeverity").as_uint64(), *c.severity) << c.what;
        }
    }
    auto plain = event_diagnostics(protocol::NativeEvent(protocol::ConsoleEvent{"", std::nullopt}), nullptr, "LIB",
                                   "PGM", std::nullopt);
    // Without a message or a runtime state these two members are the whole result. The text itself
    // is not copied into the facts, only whether there was one.
    EXPECT_EQ(base::json::write_sorted(*plain).value(), R"({"consoleKind":"textOnly","consoleTextPresent":false})");

    NativeRuntimeState state;
    state.behaviour = std::make_shared<owner_doubles::RuntimeDouble>();
    auto with_runtime = event_diagnostics(protocol::NativeEvent(protocol::ConsoleEvent{"", std::nullopt}), &state,
                                          "LIB", "PGM", std::nullopt);
    // A runtime state adds its own members to a console event. Only their presence is checked
    // here, not their values.
    EXPECT_TRUE(with_runtime->contains("consoleLocalsPending"));
    EXPECT_TRUE(with_runtime->contains("assignmentNativeErrorPresent"));
}

// Builds a row that always belongs to library LIB and module M, so the cases differ only in
// program, view id, kinds, line count and compiler.
protocol::ProgramViewRow view(std::string program, std::string view_id, std::uint32_t kind, std::uint32_t view_kind,
                              std::int32_t lines = 10, std::uint32_t compiler = 0x170002) {
    return protocol::ProgramViewRow{std::move(program), "LIB", "M", std::move(view_id), "", kind, view_kind,
                                    lines,              compiler, true};
}

// Checks which rows count as selected, source and supported views, and when the facts go on to
// describe a selected view.
TEST(EventDiagnostics, ProgramViews) {
    protocol::ProgramViewsEvent event;
    // Two of the three rows belong to PGM. OTHER also has a view of kind 1, yet sourceViewCount is
    // 1, so source views are counted among the selected rows only.
    event.rows = {view("PGM", "A", 0, 1), view("PGM", "B", 0, 2), view("OTHER", "C", 0, 1)};
    auto facts = event_diagnostics(protocol::NativeEvent(std::move(event)), nullptr, "LIB", "PGM", std::nullopt);
    EXPECT_EQ(facts->at("viewCount").as_uint64(), 3u);
    EXPECT_EQ(facts->at("selectedViewCount").as_uint64(), 2u);
    EXPECT_EQ(facts->at("sourceViewCount").as_uint64(), 1u);
    EXPECT_EQ(facts->at("supportedViewCount").as_uint64(), 0u) << "no runtime state";
    // Two views are selected, so no view kind is given. The last case below, with exactly one
    // selected view, does get selectedView members.
    EXPECT_FALSE(facts->contains("selectedViewKind"));

    // A service program without a runtime state: only program rows are selected.
    protocol::ProgramViewsEvent service;
    service.rows = {view("PGM", "A", 1, 1)};
    facts = event_diagnostics(protocol::NativeEvent(std::move(service)), nullptr, "LIB", "PGM", std::nullopt);
    EXPECT_EQ(facts->at("selectedViewCount").as_uint64(), 0u);
    // With no row selected there is nothing to find wrong, so both validity flags are true.
    EXPECT_TRUE(facts->at("viewIdsValid").as_bool());
    EXPECT_TRUE(facts->at("viewRangesValid").as_bool());
    EXPECT_FALSE(facts->contains("selectedViewHasMain"));

    NativeRuntimeState state;
    state.sources = zoredidaruv::debugger::dap::native::sources::new_compiled_sources("LIB", "PGM", 0).value();
    // Under Auto the row of view kind 2 counts as supported along with the one of kind 1, which
    // gives 2.
    state.sources.view_preference = zoredidaruv::debugger::dap::native::sources::ViewPreference::Auto;
    protocol::ProgramViewsEvent malformed;
    // The repeated id "A" makes the ids invalid and the line count of 0 makes the ranges invalid.
    // Both rows are still counted.
    malformed.rows = {view("PGM", "A", 0, 1, 0), view("PGM", "A", 0, 2)};
    facts = event_diagnostics(protocol::NativeEvent(std::move(malformed)), &state, "LIB", "PGM", std::nullopt);
    EXPECT_FALSE(facts->at("viewIdsValid").as_bool());
    EXPECT_FALSE(facts->at("viewRangesValid").as_bool());
    EXPECT_EQ(facts->at("supportedViewCount").as_uint64(), 2u) << "listing views count under auto";

    protocol::ProgramViewsEvent one;
    // A single matching row, with its own compiler value in place of the helper's default, so the
    // facts can describe that one view.
    one.rows = {view("PGM", "A", 0, 1, 5, 0x60001)};
    state.sources.view_preference = zoredidaruv::debugger::dap::native::sources::ViewPreference::Source;
    // Set together with the Source preference; under these settings the view with this compiler
    // value counts as supported.
    state.sources.opm_preview = true;
    facts = event_diagnostics(protocol::NativeEvent(std::move(one)), &state, "LIB", "PGM", std::nullopt);
    EXPECT_EQ(facts->at("opmCompilerSourceViewCount").as_uint64(), 1u);
    EXPECT_EQ(facts->at("supportedViewCount").as_uint64(), 1u);
    EXPECT_EQ(facts->at("selectedViewCompiler").as_uint64(), 0x60001u);
    EXPECT_TRUE(facts->at("selectedViewHasMain").as_bool());
}

// Program, type and module are reported as categories relative to the selected program and
// requested module, not as the raw names from the event.
TEST(EventDiagnostics, Context) {
    struct Case {
        std::optional<std::string> program;
        std::optional<std::uint32_t> program_type;
        std::optional<std::string> module;
        std::string expected_program;
        std::string expected_type;
        std::string expected_module;
    };
    // Program names match without regard to case, and the full path form matches LIB and PGM as
    // well: "/qsys.lib/lib.lib/pgm.pgm" is selected. Module names are case-sensitive, so "m" is
    // other when "M" was requested.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "absent", "absent", "absent"},
        {"qcmd", 0, "M", "systemCommand", "pgm", "requested"},
        {"/qsys.lib/lib.lib/pgm.pgm", 1, "N", "selected", "srvpgm", "other"},
        {"PGM", 2, "m", "selected", "other", "other"},
        {"ELSE", 0, std::nullopt, "other", "pgm", "absent"},
    };
    for (const auto& c : cases) {
        protocol::ContextEvent context{"", 7, 0x40, 0, c.program_type, c.program, c.module, std::nullopt};
        auto facts =
            event_diagnostics(protocol::NativeEvent(std::move(context)), nullptr, "LIB", "PGM", std::string("M"));
        EXPECT_EQ(facts->at("contextProgram").as_string(), c.expected_program) << c.expected_program;
        EXPECT_EQ(facts->at("contextProgramType").as_string(), c.expected_type);
        EXPECT_EQ(facts->at("contextModule").as_string(), c.expected_module);
        EXPECT_EQ(facts->at("contextView").as_string(), "empty");
        EXPECT_EQ(facts->at("contextLine").as_uint64(), 7u);
        EXPECT_EQ(facts->at("contextMask").as_uint64(), 0x40u);
        EXPECT_TRUE(facts->at("contextWatchZero").as_bool());
    }
    NativeRuntimeState state;
    state.sources = zoredidaruv::debugger::dap::native::sources::new_compiled_sources("LIB", "PGM", 0).value();
    // The view is stored at index 4, and the event carries only the id "V", so the match has to be
    // made by id.
    state.sources.sources[4].view = view("PGM", "V", 0, 1);
    protocol::ContextEvent registered{"V", 1, 0, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto facts = event_diagnostics(protocol::NativeEvent(std::move(registered)), &state, "LIB", "PGM", std::nullopt);
    EXPECT_EQ(facts->at("contextView").as_string(), "registered");
    EXPECT_FALSE(facts->at("contextWatchZero").as_bool());
    // "W" is not empty but belongs to no registered source, the third outcome beside "empty" and
    // "registered".
    protocol::ContextEvent unknown{"W", 1, 0, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    facts = event_diagnostics(protocol::NativeEvent(std::move(unknown)), &state, "LIB", "PGM", std::nullopt);
    EXPECT_EQ(facts->at("contextView").as_string(), "unregistered");
}

TEST(EventDiagnostics, KindsWithoutFactsAndRuntimeKindsWithoutARuntime) {
    // A started event gives no facts at all. A monitors event gives none here but does once a
    // runtime state with a behaviour is passed.
    EXPECT_FALSE(event_diagnostics(protocol::NativeEvent(protocol::StartedEvent{}), nullptr, "L", "P", std::nullopt));
    EXPECT_FALSE(event_diagnostics(protocol::NativeEvent(protocol::MonitorsEvent{}), nullptr, "L", "P", std::nullopt));
    NativeRuntimeState state;
    state.behaviour = std::make_shared<owner_doubles::RuntimeDouble>();
    EXPECT_TRUE(event_diagnostics(protocol::NativeEvent(protocol::MonitorsEvent{}), &state, "L", "P", std::nullopt));
    auto record = event_diagnostics(protocol::NativeEvent(protocol::VariableModifiedEvent{}), &state, "L", "P",
                                    std::nullopt);
    // This flag marks the facts as coming from a variable-modified event.
    EXPECT_TRUE(record->at("assignmentRecord").as_bool());
    // A heartbeat has no facts even with a runtime state, so passing a state does not by itself
    // produce a result.
    EXPECT_FALSE(event_diagnostics(protocol::NativeEvent(protocol::HeartbeatEvent{}), &state, "L", "P", std::nullopt));
}

}  // namespace
}  // namespace diagnostics_test
