// Compile actions of the command pipe: the compiled source found from the
// selected item and the command, and the compile result record of every
// outcome, written as the pipe writes replies (keys in ascending byte order).

#include "mount/src/command_pipe/compile/compile.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace command_pipe_test {
namespace {

namespace cc = voduzo::command_pipe::compile;
namespace cd = rudiv::compile_diagnostics;
using command_form::Values;
using voduzo::command_pipe::Request;

// Sorting the keys gives each object one possible text, so replies can be compared as strings. A
// value that cannot be written becomes a marker that no expected text contains, and the comparison
// fails visibly.
std::string compact(const boost::json::value& value) { return base::json::write_sorted(value).value_or("(unwritable)"); }

// Flattens the three possible answers into one string: an error, no source to locate, or a found
// member such as SRCLIB/QRPGLESRC(HELLO). The outer result must be tested before the optional
// inside it.
std::string member_of(std::string_view command, std::string_view type, const Values& variables) {
    auto found = cc::resolve_compile_source(command, type, variables);
    if (!found) return "error: " + found.error();
    if (!*found) return "none";
    return (*found)->library + "/" + (*found)->file + "(" + (*found)->member + ")";
}

// A source is found when the object type is *MBR, the command is unqualified or qualified with
// QSYS, and the source type suits the command; letter case does not matter. CRTRPGMOD accepts
// SQLRPGLE here while CRTRPGPGM does not. Missing names are errors only once command and type have
// matched: LIB alone gives "none", but SOURCETYPE RPGLE alone gives "Missing source library". The
// gaps are reported in the order library, file, member.
TEST(CompileSource, MemberFoundByTypeAndCommand) {
    const Values rpg{{"SOURCETYPE", "rpgle"}, {"LIB", "SRCLIB"}, {"SOURCEFILE", "QRPGLESRC"}, {"MEMBER", "HELLO"}};
    Values sqlrpg = rpg;
    sqlrpg["SOURCETYPE"] = "SQLRPGLE";
    Values cpp = rpg;
    cpp["SOURCETYPE"] = "CPP";
    const struct {
        std::string command;
        std::string type;
        Values variables;
        std::string expected;
    } cases[] = {
        {"CRTBNDRPG PGM(X)", "*MBR", rpg, "SRCLIB/QRPGLESRC(HELLO)"},
        {"  qsys/crtbndrpg PGM(X)", "*MBR", rpg, "SRCLIB/QRPGLESRC(HELLO)"},
        {"MYLIB/CRTBNDRPG PGM(X)", "*MBR", rpg, "none"},
        {"*LIBL/CRTBNDRPG", "*MBR", rpg, "none"},
        {"CRTBNDRPG", "*FILE", rpg, "none"},
        {"CRTSQLRPGI OBJ(X)", "*MBR", sqlrpg, "SRCLIB/QRPGLESRC(HELLO)"},
        {"CRTRPGMOD", "*MBR", sqlrpg, "SRCLIB/QRPGLESRC(HELLO)"},
        {"CRTRPGPGM", "*MBR", sqlrpg, "none"},
        {"CRTSQLCPPI", "*MBR", cpp, "none"},
        {"CRTBNDRPG", "*MBR", {{"LIB", "L"}}, "none"},
        {"CRTBNDRPG", "*MBR", {{"SOURCETYPE", "RPGLE"}}, "error: Missing source library"},
        {"CRTBNDRPG", "*MBR", {{"SOURCETYPE", "RPGLE"}, {"LIB", "L"}}, "error: Missing source file"},
        {"CRTBNDRPG", "*MBR", {{"SOURCETYPE", "RPGLE"}, {"LIB", "L"}, {"SOURCEFILE", "F"}},
         "error: Missing source member"},
        {"", "*MBR", rpg, "none"},
        {"DSPF", "*MBR", {{"SOURCETYPE", "DSPF"}}, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(member_of(c.command, c.type, c.variables), c.expected) << c.command;
}

// Unlike the member commands, this one may carry any well-formed library name. The qualifier _W
// passes, while 1LIB starts with a digit, /CRTMRVPGM has an empty qualifier and ABCDEFGHIJK has
// eleven characters, one over the limit for a name. The path must be absolute and free of control
// characters. The bytes C2 85 are the UTF-8 form of the control character U+0085, so checking for
// bytes below 0x20 would not be enough. Every mismatch gives an empty optional, never an error.
TEST(CompileSource, IfsSourceOfAServerCompile) {
    const Values file{{"IFS_PATH", "/home/dev/app.mrv"}};
    const struct {
        std::string command;
        std::string type;
        Values variables;
        std::optional<std::string> path;
    } cases[] = {
        {"crtmrvpgm SRC(x)", "*IFS", file, "/home/dev/app.mrv"},
        {"QSYS/CRTMRVPGM", "*IFS", file, "/home/dev/app.mrv"},
        {"mylib/CRTMRVPGM", "*IFS", file, "/home/dev/app.mrv"},
        {"_W/CRTMRVPGM", "*IFS", file, "/home/dev/app.mrv"},
        {"1LIB/CRTMRVPGM", "*IFS", file, std::nullopt},
        {"/CRTMRVPGM", "*IFS", file, std::nullopt},
        {"ABCDEFGHIJK/CRTMRVPGM", "*IFS", file, std::nullopt},
        {"CRTMRVPGMX", "*IFS", file, std::nullopt},
        {"CRTMRVPGM", "*MBR", file, std::nullopt},
        {"CRTMRVPGM", "*IFS", {{"IFS_PATH", "home/dev/app.mrv"}}, std::nullopt},
        {"CRTMRVPGM", "*IFS", {{"IFS_PATH", "/home/\tapp"}}, std::nullopt},
        {"CRTMRVPGM", "*IFS", {{"IFS_PATH", "/home/\xC2\x85x"}}, std::nullopt},
        {"CRTMRVPGM", "*IFS", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cc::resolve_ifs_compile_source(c.command, c.type, c.variables), c.path) << c.command;
}

// A request that asks for located diagnostics: it has both a diagnostics version and a run id.
// Path, command id, revision and run id must agree with the two identity texts below, which repeat
// them literally.
Request located_request() {
    Request r;
    r.version = 1;
    r.zizir_ur = "000000FF";
    r.id = "c";
    r.type = "executeCompileAction";
    r.path = "lib/QRPGLESRC/HELLO.rpgle";
    r.command_id = "build";
    r.revision = std::string(64, 'a');
    r.diagnostics_version = 1;
    r.run_id = "123e4567-e89b-42d3-a456-426614174000";
    return r;
}

// The run identity around the members that sort between its names.
const std::string kIdentityHead =
    R"("actionId":"build","catalogueRevision":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)";
// The identity is split because "reason" and "records" sort after "catalogueRevision" but before
// "requestPath". The members "selectedSource", "status", "version" and "zizirUr" sort after
// "runId" and so follow this part.
const std::string kIdentityTail = R"("requestPath":"lib/QRPGLESRC/HELLO.rpgle","runId":"123e4567-e89b-42d3-a456-426614174000",)";

// A command that ended with return code 0, one message and one warning. The warning contains
// quotes so that its escaping is checked too. The evidence argument can be any alternative of the
// return-code area, which lets the cases vary rpgEvidence while the execution part stays the same.
rudiv::one_shot::CommandOutcome completed(rudiv::compiler::RpgEvidence evidence) {
    rudiv::one_shot::CommandOutcome outcome;
    outcome.reply.return_code = 0;
    outcome.reply.messages.push_back({"RNS9304", "Program HELLO placed in library SRCLIB.", 0, 1});
    outcome.warnings.push_back("cleanup \"late\"");
    outcome.return_code_area = std::move(evidence);
    return outcome;
}

// The reply reports execution, locations and RPG evidence separately, and one can be unavailable
// while another is complete. A command that finished with return code 0, for example, still counts
// as completed when reading its evidence ended in an API error.
TEST(CompileResult, EveryOutcomeAsTheReplyWritesIt) {
    // Shared by the two cases where the queue gave an error instead of an outcome. A request that
    // was refused before reaching the queue has a different text, "The command was not submitted."
    const std::string no_result = R"("rpgEvidence":{"error":"No completed command result was observed.","status":"unavailable"})";
    rudiv::compiler::RpgObserved observed;
    observed.job_ccsid = 37;
    observed.fields.module_created = true;
    observed.fields.source_statements = 3;
    observed.fields.generation_severity = 10;
    observed.fields.highest_diagnostic_severity = 20;
    observed.fields.error_count = 1;
    observed.fields.source_member = "HELLO";  // not written
    const std::string execution =
        R"("execution":{"messages":[{"id":"RNS9304","messageType":1,"severity":0,)"
        R"("text":"Program HELLO placed in library SRCLIB."}],"returnCode":0,"status":"completed"},)";
    cd::CompileDiagnosticReport report{"SRCLIB/QRPGLESRC(HELLO)", std::string(64, 'd'),
                                       {{true, 7, "RNF7030", "undefined \"X\"", "SRCLIB/QRPGLESRC(HELLO)", "error"},
                                        {true, 3, "RNF5", "no source", std::nullopt, "warning"},
                                        {false, 9, "RNF6", "not proved", "SRCLIB/QRPGLESRC(HELLO)", "information"}}};
    const Request r = located_request();
    // The same request without diagnostics version and run id. The writers still include the
    // identity, with runId written as null and not left out.
    Request plain = r;
    plain.diagnostics_version.reset();
    plain.run_id.reset();
    // Replies built without a request carry just the code "notCollected" under locations. Those
    // built with one carry the run identity and a readable reason, or the records. The status
    // "notSubmitted" is kept for requests refused before the queue; a full or stopped queue gives
    // "unavailable" with the queue's own error text.
    const struct {
        std::string name;
        boost::json::object reply;
        std::string expected;
    } cases[] = {
        {"not submitted", cc::not_submitted_json("Missing source library"),
         R"({"execution":{"error":"Missing source library","status":"notSubmitted"},)"
         R"("locations":{"code":"notCollected","status":"unavailable"},)"
         R"("rpgEvidence":{"error":"The command was not submitted.","status":"unavailable"},)"
         R"("type":"compileResult","warnings":[]})"},
        {"not submitted, located", cc::not_submitted_status_json(r, "The command catalogue changed; reopen the action"),
         R"({"execution":{"error":"The command catalogue changed; reopen the action","status":"notSubmitted"},)"
         R"("locations":{)" + kIdentityHead +
             R"("reason":"The compile request was not submitted; see command output.",)" + kIdentityTail + R"("status":"unavailable",)"
             R"("version":1,"zizirUr":"000000FF"},)"
             R"("rpgEvidence":{"error":"The command was not submitted.","status":"unavailable"},)"
             R"("type":"compileResult","warnings":[]})"},
        {"evidence observed", cc::compile_result_json(completed(observed)),
         "{" + execution + R"("locations":{"code":"notCollected","status":"unavailable"},)"
             R"("rpgEvidence":{"attribution":"lastCurrentJob","fields":{"compilerErrors":false,"errorCount":1,)"
             R"("generationSeverity":10,"highestDiagnosticSeverity":20,"moduleCreated":true,"sourceErrors":false,)"
             R"("sourceStatements":3,"translatorNotCalled":false},"jobCcsid":37,"status":"observed"},)"
             R"("type":"compileResult","warnings":["cleanup \"late\""]})"},
        {"evidence uninterpretable", cc::compile_result_json(completed(rudiv::compiler::RpgUninterpretable{37, {}, "bad area"})),
         "{" + execution + R"("locations":{"code":"notCollected","status":"unavailable"},)"
             R"("rpgEvidence":{"attribution":"lastCurrentJob","jobCcsid":37,"reason":"bad area","status":"uninterpretable"},)"
             R"("type":"compileResult","warnings":["cleanup \"late\""]})"},
        {"evidence API error", cc::compile_result_json(completed(rudiv::compiler::RpgApiError{"CPF1015", 0})),
         "{" + execution + R"("locations":{"code":"notCollected","status":"unavailable"},)"
             R"("rpgEvidence":{"bytesAvailable":0,"messageId":"CPF1015","status":"apiError"},)"
             R"("type":"compileResult","warnings":["cleanup \"late\""]})"},
        {"queue full", cc::compile_result_json(std::unexpected(std::string(voduzo::command_jobs::kQueueFull))),
         R"({"execution":{"error":"Command queue is full; request was not submitted","status":"unavailable"},)"
         R"("locations":{"code":"notCollected","status":"unavailable"},)" + no_result +
             R"(,"type":"compileResult","warnings":[]})"},
        {"located complete",
         cc::compile_status_json(r, rudiv::one_shot::diagnostics::LocatedCompileOutcome{completed(observed), report}),
         "{" + execution + R"("locations":{)" + kIdentityHead +
             R"("records":[{"code":"RNF7030","line":7,"lineKind":"physical","message":"undefined \"X\"",)"
             R"("severity":"error","sourceIdentity":"@ID@"},)"
             R"({"code":"RNF5","line":null,"lineKind":"unlocated","message":"no source","severity":"warning",)"
             R"("sourceIdentity":null},)"
             R"({"code":"RNF6","line":null,"lineKind":"unlocated","message":"not proved","severity":"information",)"
             R"("sourceIdentity":"@ID@"}],)" + kIdentityTail +
             R"("selectedSource":{"digest":")" + std::string(64, 'd') +
             R"(","identity":"@ID@","lineKind":"physical"},"status":"complete","version":1,)"
             R"("zizirUr":"000000FF"},)"
             R"("rpgEvidence":{"attribution":"lastCurrentJob","fields":{"compilerErrors":false,"errorCount":1,)"
             R"("generationSeverity":10,"highestDiagnosticSeverity":20,"moduleCreated":true,"sourceErrors":false,)"
             R"("sourceStatements":3,"translatorNotCalled":false},"jobCcsid":37,"status":"observed"},)"
             R"("type":"compileResult","warnings":["cleanup \"late\""]})"},
        {"located but unsupported",
         cc::compile_status_json(r, rudiv::one_shot::diagnostics::LocatedCompileOutcome{
                                        completed(rudiv::compiler::RpgApiError{"CPF1015", 0}),
                                        cd::UnavailableLocations{"Located diagnostics need a source member."}}),
         "{" + execution + R"("locations":{)" + kIdentityHead +
             R"("reason":"Located diagnostics need a source member.",)" + kIdentityTail + R"("status":"unavailable","version":1,)"
             R"("zizirUr":"000000FF"},"rpgEvidence":{"bytesAvailable":0,"messageId":"CPF1015","status":"apiError"},)"
             R"("type":"compileResult","warnings":["cleanup \"late\""]})"},
        {"located, executor stopped", cc::compile_status_json(plain, std::unexpected(std::string(voduzo::command_jobs::kStopped))),
         R"({"execution":{"error":"Command executor stopped; remote outcome may be unknown. Do not automatically retry.",)"
         R"("status":"unavailable"},"locations":{"actionId":"build","catalogueRevision":")" + std::string(64, 'a') +
             R"(","reason":"No complete compiler result was observed; do not retry automatically.",)"
             R"("requestPath":"lib/QRPGLESRC/HELLO.rpgle","runId":null,"status":"unavailable","version":1,)"
             R"("zizirUr":"000000FF"},)" + no_result + R"(,"type":"compileResult","warnings":[]})"},
        {"captured output",
         cc::collect_compile_output(plain, "/home/dev/app.mrv",
                                    rudiv::capture::CaptureOutcome{{}, 0, "line 1\nline \"2\"\n", {}}),
         R"({"compilerOutput":{"actionId":"build","catalogueRevision":")" + std::string(64, 'a') +
             R"(","format":"morvane","requestPath":"lib/QRPGLESRC/HELLO.rpgle","runId":null,)"
             R"("sourcePath":"/home/dev/app.mrv","text":"line 1\nline \"2\"\n","version":1,"zizirUr":"000000FF"},)"
             R"("execution":{"messages":[],"returnCode":0,"status":"completed"},)"
             R"("locations":{"code":"notCollected","status":"unavailable"},)"
             R"("rpgEvidence":{"error":"RPG return-code evidence is not collected for captured command output.",)"
             R"("status":"unavailable"},"type":"compileResult","warnings":[]})"},
    };
    for (const auto& c : cases) {
        // The member's display name stands in the expected texts as @ID@.
        std::string expected = c.expected;
        // Searching again from the start after each replacement ends because the inserted name
        // does not itself contain the marker.
        for (auto at = expected.find("@ID@"); at != std::string::npos; at = expected.find("@ID@"))
            expected.replace(at, 4, "SRCLIB/QRPGLESRC(HELLO)");
        // Comparing the complete text also catches a member that was added by mistake, which
        // checks of single keys would let through.
        EXPECT_EQ(compact(c.reply), expected) << c.name;
    }
}

// Two separate limits apply, one on the number of records and one on the size of the written
// locations object. Going over either gives an "incomplete" status and no partial list, so a
// reader cannot take a shortened list for the full result.
TEST(CompileResult, AReportOverItsBudgetIsReplacedWhole) {
    const Request r = located_request();
    // Builds a reply whose report has the given number of records, each with a message of the
    // given length, and returns just the locations object, since that is what the byte limit
    // measures. Every record has a line and a source, so all are written in their longest, located
    // form.
    auto with_records = [&](std::size_t count, std::size_t message_bytes) {
        cd::CompileDiagnosticReport report{"SRCLIB/QRPGLESRC(HELLO)", std::string(64, 'd'), {}};
        for (std::size_t i = 0; i < count; ++i)
            report.records.push_back({true, i + 1, "RNF7030", std::string(message_bytes, 'm'), "SRCLIB/QRPGLESRC(HELLO)", "error"});
        rudiv::one_shot::CommandOutcome command;
        command.return_code_area = rudiv::compiler::RpgApiError{"CPF1015", 0};
        auto reply = cc::compile_status_json(
            r, rudiv::one_shot::diagnostics::LocatedCompileOutcome{std::move(command), std::move(report)});
        return reply.at("locations").as_object();
    };
    // 2048 records fit; 2049 do not.
    EXPECT_EQ(with_records(2048, 8).at("status"), "complete");
    auto over = with_records(2049, 8);
    EXPECT_EQ(over.at("status"), "incomplete");
    EXPECT_EQ(over.at("reason"), "Compiler diagnostics exceed the complete-report budget.");
    // The source identity and digest go together with the records; what remains is the run
    // identity, the status and the reason.
    EXPECT_FALSE(over.contains("records") || over.contains("selectedSource"));
    // The byte budget: find the message size at which the compact run state
    // passes 1 MiB and check both sides of it.
    const auto at_size = [&](std::size_t bytes) { return with_records(1, bytes); };
    // The size with an empty message. The letter m needs no escaping, so each message byte adds
    // exactly one byte to the written text and the size for any length is base plus that length.
    const std::size_t base = compact(at_size(0)).size();
    // Both values are unsigned, so the subtractions below would wrap to a huge message size if the
    // fixed part alone exceeded the limit.
    ASSERT_LT(base, cc::kMaxReportBytes);
    // The status word shrinks by nothing ("complete" stays) while the size grows.
    EXPECT_EQ(at_size(cc::kMaxReportBytes - base).at("status"), "complete");
    // Confirms that the accepted report really sits on the limit, so the limit is inclusive and
    // the next line is exactly one byte over it.
    EXPECT_EQ(compact(at_size(cc::kMaxReportBytes - base)).size(), cc::kMaxReportBytes);
    EXPECT_EQ(at_size(cc::kMaxReportBytes - base + 1).at("status"), "incomplete");
}

}  // namespace
}  // namespace command_pipe_test
