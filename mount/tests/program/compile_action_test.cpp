// Compile actions of the mount program, started as its own process against
// host-sim: RPG, C and SQL members with seeded errors get their diagnostics
// on the member's own lines, an evidence compile its RPG return-code
// evidence, an IFS source its captured compiler listing; a failing clean-up
// command gives warnings, and a connection lost after the compile was sent
// gives the "do not retry" outcome, the compile having run once.

#include "mount/tests/metadata_pipe/pipe_client.hpp"
#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/program_support.hpp"

#include "base/testing/build_path.hpp"
#include "rudiv/tests/support/sim_suite.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace program_test {
namespace {

namespace json = boost::json;

// SRCLIB's sources in the job CCSID the located compiles need (277).
class CompileActionsProgram : public rudiv::testing::SimSuite<CompileActionsProgram> {
public:
    static json::object host_config() {
        return json::parse(R"({
          "ifsRoot": "ifs", "jobCcsid": 277,
          "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 277, "members": [
              {"name": "PAYROLL", "type": "RPGLE", "lines": ["**FREE", "dcl-s total packed(9:2);",
                "total = amount * 2;", "dsply total;", "return;"]},
              {"name": "ORDERS", "type": "SQLRPGLE", "lines": ["**FREE", "dcl-s n int(10);",
                "exec sql select count(*) into :n from orders;", "dsply n;", "exec sql commit;", "nosuch = 1;",
                "return;"]}]},
            {"name": "QCSRC", "recordLength": 92, "ccsid": 277, "members": [
              {"name": "MAIN", "type": "C", "lines": ["int main(void) {", "  return undefined_rc;", "}"]},
              {"name": "REPORT", "type": "SQLC", "lines": ["#include <stdio.h>", "EXEC SQL INCLUDE SQLCA;",
                "EXEC SQL BEGIN DECLARE SECTION;", "long rc;", "EXEC SQL END DECLARE SECTION;", "int main(void) {",
                "  EXEC SQL VALUES 1 INTO :rc;", "  printf(\"%ld\\n\", rc);", "  return undefined_rc;", "}"]}]}]}]
        })")
            .as_object();
    }
    // The IFS source is written on disk below the simulated host's root, so the host knows it as
    // /home/dev/app.mrv. Its second line carries the undefined name that the captured listing
    // reports.
    static void prepare_host() {
        write_disk("home/dev/app.mrv", "module app\nlet total = amount * 2\nshow total\n");
        std::filesystem::create_directories(ifs_root() / "tmp");
    }

protected:
    void SetUp() override {
        SimSuite::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "compile-run-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the string itself, so `pattern` holds the real
        // directory name only after this call succeeds, and is copied to the member after that.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        runtime_dir_ = pattern;
        // Scripts live in the host, not in the fixture, so they are cleared here to keep seeded
        // diagnostics from reaching a test that did not ask for them.
        ASSERT_TRUE(sim_->control({{"clearCompileScripts", true}}));
    }
    // The child is a local of the test body, so it has already been ended when its runtime
    // directory is removed here.
    void TearDown() override {
        std::filesystem::remove_all(runtime_dir_);
        SimSuite::TearDown();
    }
    // How often the host has run `command` since it started.
    static std::uint64_t runs_of(const std::string& command) {
        auto counts = sim_->control({{"commandCounts", true}});
        // A failed control call reads as 0, the same as a command the host has not run. The count
        // covers the host's whole life, so callers compare two readings instead of expecting an
        // absolute number.
        if (!counts) return 0;
        const auto& table = counts->at("commands").as_object();
        auto it = table.find(command);
        return it == table.end() ? 0 : it->value().to_number<std::uint64_t>();
    }
    // The assertion returns from this helper only; the calling test goes on with the failure
    // recorded. Text that is not valid JSON throws from the parse before anything is sent.
    static void compile_script(std::string_view text) {
        auto ok = sim_->control({{"compileScript", json::parse(text)}});
        ASSERT_TRUE(ok) << ok.error();
    }
    std::string runtime_dir_;
};

// Returns the rest of the line after the first occurrence of the label, which must include its
// trailing space. For "Command socket: /x\n" the label ends at 16 and the line feed is at 18,
// giving "/x". Without a line feed the length is huge and substr stops at the end of the text;
// without the label the result is empty.
std::string printed_value(const std::string& err, std::string_view label) {
    const auto at = err.find(label);
    if (at == std::string::npos) return {};
    const auto from = at + label.size();
    return err.substr(from, err.find('\n', from) - from);
}

// The order of the entries matters, as the test expects the ids of the compile actions in this
// order. The four *MBR commands build their names from the member's path and ask for an event
// file; the *IFS command does not, and its result is checked as captured output instead.
const char* kCatalogue = R"json({"version":1,"commands":[
 {"id":"rpg","type":"cmd","title":"Compile RPG","compile":true,"objectType":"*MBR",
  "cmd":"CRTBNDRPG PGM(&LIB/&MEMBER) SRCFILE(&LIB/&SOURCEFILE) SRCMBR(&MEMBER) OPTION(*EVENTF)"},
 {"id":"sqlrpg","type":"cmd","title":"Compile SQL RPG","compile":true,"objectType":"*MBR",
  "cmd":"CRTSQLRPGI OBJ(&LIB/&MEMBER) SRCFILE(&LIB/&SOURCEFILE) SRCMBR(&MEMBER) OPTION(*EVENTF)"},
 {"id":"c","type":"cmd","title":"Compile C","compile":true,"objectType":"*MBR",
  "cmd":"CRTBNDC PGM(&LIB/&MEMBER) SRCFILE(&LIB/&SOURCEFILE) SRCMBR(&MEMBER) OPTION(*EVENTF)"},
 {"id":"sqlc","type":"cmd","title":"Compile SQL C","compile":true,"objectType":"*MBR",
  "cmd":"CRTSQLCI OBJ(&LIB/&MEMBER) SRCFILE(&LIB/&SOURCEFILE) SRCMBR(&MEMBER) OPTION(*EVENTF)"},
 {"id":"mrv","type":"cmd","title":"Compile Morvane","compile":true,"objectType":"*IFS",
  "cmd":"CRTMRVPGM PGM(SRCLIB/APP) SRCSTMF('&IFS_PATH')"}]})json";

// Sent with each compile that asks for diagnostics, and expected back unchanged in the locations
// or the compiler output, which ties a result to its request.
const char* kRunId = "123e4567-e89b-42d3-a456-426614174000";

// The records of a located report as "line@source/severity/code" (or
// "unlocated/..."), in report order.
std::string records_of(const json::object& reply) {
    const auto* locations = reply.if_contains("locations");
    if (!locations || !locations->is_object()) return "(no locations)";
    const auto& state = locations->as_object();
    // Anything but a complete report becomes its status and reason, both serialized as JSON. That
    // is why the expected strings carry quotes, as in "unavailable": "No complete compiler
    // result…". A missing reason is written as null.
    if (state.at("status") != "complete")
        return json::serialize(state.at("status")) + ": " + json::serialize(state.if_contains("reason") ? state.at("reason") : json::value());
    std::string out;
    for (const auto& r : state.at("records").as_array()) {
        const auto& record = r.as_object();
        if (!out.empty()) out += "; ";
        // Only a record of the "physical" kind has its line and source read. Such a record looks
        // like 2@SRCLIB/QRPGLESRC(PAYROLL)/information/RNF7031.
        if (record.at("lineKind") == "physical")
            out += std::to_string(record.at("line").to_number<int>()) + "@" +
                   std::string(record.at("sourceIdentity").as_string());
        else out += "unlocated";
        out += "/" + std::string(record.at("severity").as_string()) + "/" + std::string(record.at("code").as_string());
    }
    return out;
}

// One child and one socket serve the whole test, so the order of the steps counts: the catalogue
// is written before the start, the revision is fetched before the first compile, and each fault is
// set just before the compile meant to meet it.
TEST_F(CompileActionsProgram, CompilesThroughTheCommandSocket) {
    const std::string catalogue = runtime_dir_ + "/commands.json";
    // The temporary stream is closed at the end of this statement, so the catalogue is completely
    // written before the child is started with its path.
    std::ofstream(catalogue) << kCatalogue;
    auto options = host_sim_options(rudiv::testing::ports_of(*sim_), "/tmp/voduzo-compile-action-test");
    // Each mounted path gives the first part of the request paths: /lib makes
    // lib/QRPGLESRC/PAYROLL.RPGLE and /dev makes dev/app.mrv. The mount id 0x2C comes back in the
    // requests as the eight digits 0000002C.
    options.insert(options.end(), {"--paths", R"([{"path":"/QSYS/SRCLIB","mountAt":"/lib"},)"
                                              R"({"path":"/home/dev","mountAt":"/dev"}])",
                                   "--mount-id", "0x2C", "--commands-config", catalogue});
    auto child = Child::start(base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), std::move(options),
                              {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", runtime_dir_}});
    ASSERT_TRUE(child);
    // Waits for the whole line, not just the label, so the socket path read next cannot be cut
    // short.
    ASSERT_TRUE(child->wait_for_error_line("Command socket: ")) << child->err();
    const std::string socket = printed_value(child->err(), "Command socket: ");

    // `members` is the inside of a JSON object without braces; the common members go before it and
    // the closing brace and line feed after it. A missing answer becomes the text "no answer",
    // which fails the parse and so shows up in the failure message. An empty object is then
    // returned.
    const auto ask = [&](const std::string& members) -> json::object {
        const std::string line =
            metadata_pipe_test::exchange(socket, R"({"version":1,"zizirUr":"0000002C","id":"c1",)" + members + "}\n")
                .value_or("no answer");
        boost::system::error_code ec;
        auto parsed = json::parse(line, ec);
        EXPECT_FALSE(ec) << line;
        if (ec || !parsed.is_object()) return {};
        return parsed.as_object();
    };
    // The catalogue's revision, as the actions of a member give it.
    auto actions = ask(R"("type":"getActions","path":"lib/QRPGLESRC/PAYROLL.RPGLE")");
    // The list must hold an entry before its first element is read for the revision.
    ASSERT_TRUE(actions.contains("actions") && !actions.at("actions").as_array().empty()) << json::serialize(actions);
    // The revision of this one action is sent with every later compile, including the one of the
    // IFS source, since it belongs to the catalogue and not to a single action.
    const std::string revision(actions.at("actions").as_array()[0].as_object().at("revision").as_string());
    // The "mrv" action is absent because the path asked about is a member and that action is for
    // *IFS objects. The C actions are listed even though this member is RPGLE.
    EXPECT_EQ(json::serialize(actions.at("compileActionIds")), R"(["rpg","sqlrpg","c","sqlc"])");
    // With `located` set, the request also carries a diagnostics version and a run id. Without
    // them the reply reports its locations as not collected, which the evidence compile below
    // relies on.
    const auto compile = [&](std::string_view path, std::string_view id, bool located) {
        std::string members = R"("type":"executeCompileAction","path":")" + std::string(path) + R"(","commandId":")" +
                              std::string(id) + R"(","values":{},"revision":")" + revision + "\"";
        if (located) members += R"(,"diagnosticsVersion":1,"runId":")" + std::string(kRunId) + "\"";
        auto reply = ask(members);
        EXPECT_EQ(reply["type"], "compileResult") << json::serialize(reply);
        return reply;
    };

    // Each script belongs to one compile command, and "match" is the source text the diagnostic is
    // attached to. The one on "amount" is seeded first but expected second, as the records come
    // back in line order: 2, then 3.
    compile_script(R"j({"command": "CRTBNDRPG", "diagnostics": [
        {"id": "RNF7030", "text": "The name AMOUNT is not defined.", "severity": 30, "match": "amount"},
        {"id": "RNF7031", "text": "TOTAL is not referenced.", "severity": 0, "match": "dcl-s"}]})j");
    compile_script(R"j({"command": "CRTSQLRPGI", "diagnostics": [
        {"id": "SQL0312", "text": "Host variable N is used.", "severity": 10, "match": "from orders", "precompiler": true},
        {"id": "RNF7030", "text": "NOSUCH is not defined.", "severity": 30, "match": "nosuch"},
        {"id": "RNF5377", "text": "The call is not resolved.", "severity": 20, "match": "SQLRUN(2)"}]})j");
    compile_script(R"j({"command": "CRTBNDC", "diagnostics": [
        {"id": "CZM0045", "text": "Undeclared identifier undefined_rc.", "severity": 30, "match": "undefined_rc"}]})j");
    compile_script(R"j({"command": "CRTSQLCI", "diagnostics": [
        {"id": "CZM0045", "text": "Undeclared identifier undefined_rc.", "severity": 30, "match": "undefined_rc"}]})j");
    compile_script(R"j({"command": "CRTMRVPGM", "diagnostics": [
        {"id": "MRV3001", "text": "AMOUNT is not defined.", "severity": 30, "match": "amount"}]})j");

    // Located compiles: each diagnostic on its line of the compiled member,
    // through a precompiler's generated source for the SQL members.
    struct Located {
        const char* path;
        const char* action;
        const char* identity;
        // In the form `records_of` writes, so the two strings can be compared directly.
        const char* records;
    };
    // The severities are expected as words: 0 gives information, 10 warning, and both 20 and 30
    // error. The line comes from the member in `host_config`, so "undefined_rc" in MAIN gives 2.
    const Located located[] = {
        {"lib/QRPGLESRC/PAYROLL.RPGLE", "rpg", "SRCLIB/QRPGLESRC(PAYROLL)",
         "2@SRCLIB/QRPGLESRC(PAYROLL)/information/RNF7031; 3@SRCLIB/QRPGLESRC(PAYROLL)/error/RNF7030"},
        {"lib/QRPGLESRC/ORDERS.SQLRPGLE", "sqlrpg", "SRCLIB/QRPGLESRC(ORDERS)",
         "3@SRCLIB/QRPGLESRC(ORDERS)/warning/SQL0312; 5@SRCLIB/QRPGLESRC(ORDERS)/error/RNF5377; "
         "6@SRCLIB/QRPGLESRC(ORDERS)/error/RNF7030"},
        {"lib/QCSRC/MAIN.C", "c", "SRCLIB/QCSRC(MAIN)", "2@SRCLIB/QCSRC(MAIN)/error/CZM0045"},
        {"lib/QCSRC/REPORT.SQLC", "sqlc", "SRCLIB/QCSRC(REPORT)", "9@SRCLIB/QCSRC(REPORT)/error/CZM0045"},
    };
    for (const auto& c : located) {
        SCOPED_TRACE(c.path);
        auto reply = compile(c.path, c.action, true);
        EXPECT_EQ(records_of(reply), c.records) << json::serialize(reply);
        const auto& execution = reply["execution"].as_object();
        // "completed" means that the command's result was observed, not that the compile
        // succeeded; the return code checked next tells the failure.
        EXPECT_EQ(execution.at("status"), "completed");
        EXPECT_NE(execution.at("returnCode"), 0) << "the seeded errors fail the compile";
        const auto& state = reply["locations"].as_object();
        EXPECT_EQ(state.at("runId"), kRunId);
        EXPECT_EQ(state.at("requestPath"), c.path);
        EXPECT_EQ(state.at("actionId"), c.action);
        // The selected source is checked only when the reply has one, so a reply without it does
        // not fail here.
        if (const auto* source = state.if_contains("selectedSource")) {
            EXPECT_EQ(source->as_object().at("identity"), c.identity);
            EXPECT_EQ(source->as_object().at("digest").as_string().size(), 64u);
        }
        EXPECT_TRUE(reply["warnings"].as_array().empty()) << json::serialize(reply);
    }

    // An evidence compile: the RPG compiler's summary read back, no locations.
    auto evidence = compile("lib/QRPGLESRC/PAYROLL.RPGLE", "rpg", false);
    EXPECT_EQ(json::serialize(evidence["locations"]), R"({"code":"notCollected","status":"unavailable"})");
    const auto& rpg = evidence["rpgEvidence"].as_object();
    EXPECT_EQ(rpg.at("status"), "observed") << json::serialize(rpg);
    // The expectation above does not stop the test, so this guard keeps the fields from being read
    // out of a reply that has none.
    if (rpg.at("status") == "observed") {
        const auto& fields = rpg.at("fields").as_object();
        EXPECT_EQ(fields.at("moduleCreated"), false);
        EXPECT_EQ(fields.at("sourceErrors"), true);
        // PAYROLL has five source lines, and the error count of 2 below takes in both seeded
        // diagnostics, the one of severity 0 included.
        EXPECT_EQ(fields.at("sourceStatements"), 5);
        EXPECT_EQ(fields.at("highestDiagnosticSeverity"), 30);
        EXPECT_EQ(fields.at("errorCount"), 2);
        EXPECT_EQ(rpg.at("jobCcsid"), 277);
    }
    std::vector<std::string> message_ids;
    for (const auto& m : evidence["execution"].as_object().at("messages").as_array())
        message_ids.emplace_back(m.as_object().at("id").as_string());
    // Only the compiler's closing message is among the command's messages; the seeded RNF
    // diagnostics must not appear there.
    EXPECT_EQ(message_ids, std::vector<std::string>{"RNS9310"});

    // A captured compile of an IFS source: the listing as it was printed.
    auto captured = compile("dev/app.mrv", "mrv", true);
    EXPECT_EQ(json::serialize(captured["locations"]), R"({"code":"notCollected","status":"unavailable"})");
    const auto& output = captured["compilerOutput"].as_object();
    EXPECT_EQ(output.at("format"), "morvane");
    EXPECT_EQ(output.at("sourcePath"), "/home/dev/app.mrv");
    EXPECT_EQ(output.at("runId"), kRunId);
    // Position 2:13 is where "amount" begins in "let total = amount * 2": twelve characters come
    // before it on the second line. The text is compared whole, so a changed line feed or a lost
    // last line fails too.
    EXPECT_EQ(output.at("text"),
              "/home/dev/app.mrv:2:13: error MRV3001: AMOUNT is not defined.\n"
              "1 diagnostic(s), highest severity 30.\n"
              "MRV0002: Program APP in library SRCLIB not created.\n");
    EXPECT_EQ(captured["rpgEvidence"].as_object().at("error"),
              "RPG return-code evidence is not collected for captured command output.");
    EXPECT_TRUE(captured["warnings"].as_array().empty()) << json::serialize(captured);

    // A clean-up command the host refuses: the compile's outcome stands,
    // with a warning saying what was not cleaned up.
    ASSERT_TRUE(sim_->set_fault({.name = "fail-command", .server = "command", .request = "RMVLNK", .once = true}));
    // The refused command costs the compile its records but not its result: the execution stays
    // completed, while the locations turn unavailable and one warning is given.
    auto unremoved = compile("lib/QRPGLESRC/PAYROLL.RPGLE", "rpg", true);
    EXPECT_EQ(unremoved["execution"].as_object().at("status"), "completed");
    EXPECT_EQ(records_of(unremoved),
              R"("unavailable": "The private compiler event file could not be retrieved completely.")");
    EXPECT_EQ(json::serialize(unremoved["warnings"]),
              R"(["Compiler records could not be collected completely; the observed command result was retained. )"
              R"(No retry was attempted."])");
    ASSERT_TRUE(sim_->set_fault({.name = "fail-command", .server = "command", .request = "RMVENVVAR", .once = true}));
    auto kept_variable = compile("dev/app.mrv", "mrv", true);
    EXPECT_EQ(kept_variable["execution"].as_object().at("status"), "completed");
    EXPECT_TRUE(kept_variable.contains("compilerOutput"));
    ASSERT_EQ(kept_variable["warnings"].as_array().size(), 1u) << json::serialize(kept_variable);
    // Only a part of the warning is compared, so the rest of its wording may change without
    // failing the test.
    EXPECT_NE(std::string(kept_variable["warnings"].as_array()[0].as_string()).find("temporary command variable"),
              std::string::npos)
        << json::serialize(kept_variable);

    // The connection lost once the compile was sent: its outcome is unknown,
    // the mount says so and does not send it again.
    const auto before = runs_of("CRTBNDRPG");
    // The count is read before the fault is set because this test has already run CRTBNDRPG three
    // times. The host counts the command whose connection it closes, so one more run is right and
    // a second sending would give two.
    ASSERT_TRUE(sim_->set_fault({.name = "close", .server = "command", .request = "CRTBNDRPG", .once = true}));
    auto lost = compile("lib/QRPGLESRC/PAYROLL.RPGLE", "rpg", true);
    EXPECT_EQ(lost["execution"].as_object().at("status"), "unavailable") << json::serialize(lost);
    EXPECT_EQ(lost["rpgEvidence"].as_object().at("error"), "No completed command result was observed.");
    EXPECT_EQ(records_of(lost), R"("unavailable": "No complete compiler result was observed; do not retry automatically.")");
    EXPECT_EQ(runs_of("CRTBNDRPG"), before + 1);

    // The stop is sent after the lost connection on purpose: exit code 0 shows that the mount
    // outlived it and still ends in the normal way.
    child->write_input("stop\n");
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
}

}  // namespace
}  // namespace program_test
