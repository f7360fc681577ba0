// The command pipe on its own runtime: the request validation table, every
// request type over the socket with replies checked byte for byte (and against
// Python's canonical JSON), the read budget on a manual clock, the cap on
// connections in service, copy tickets and the mount-path mapping.

#include "mount/src/command_pipe/server.hpp"
#include "mount/src/metadata_pipe/selected_item.hpp"
#include "mount/tests/metadata_pipe/pipe_client.hpp"

#include "base/async/clock.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace command_pipe_test {
namespace {

namespace cp = voduzo::command_pipe;
namespace mp = voduzo::metadata_pipe;
using metadata_pipe_test::eventually;
using metadata_pipe_test::PipeClient;
using metadata_pipe_test::python_canonical;

// Sixty-four hexadecimal characters, the length a revision must have. The table derives its bad
// neighbours from this text: substr(1) leaves 63, a character put in front makes 65, and a g in
// place of the first digit keeps the length but breaks the alphabet.
const std::string kRevision(64, 'a');
// Thirty-two hexadecimal digits in both letter cases, used as an instance id and as a ticket, so
// the accepted cases also show that either case of letter is allowed.
const std::string kToken = "0123456789ABCDEF0123456789abcdef";
// The third group starts with 4 and the fourth with a, as a version 4 UUID requires; the refused
// cases change just these digits, to 3 and to c.
const std::string kRunId = "123e4567-e89b-42d3-a456-426614174000";

// A request object's members (without braces) for mount id 255.
std::string head(std::string_view type, std::string_view id = "r1") {
    // The mount id is written as eight upper-case hexadecimal digits, so 255 becomes 000000FF. The
    // id and type go in as they are, without escaping, so callers pass text that needs none. No
    // comma follows the last member; whatever a test appends has to begin with one.
    return R"("version":1,"zizirUr":"000000FF","id":")" + std::string(id) + R"(","type":")" + std::string(type) + "\"";
}
std::string line(std::string_view members) { return "{" + std::string(members) + "}\n"; }

// A getActions line of exactly `size` bytes (line feed included).
std::string padded(std::string_view type, std::size_t size) {
    // Fills with spaces before the closing brace, where JSON allows white space, so only the
    // length changes. The 2 stands for the brace and the line feed added at the end: text, plus
    // size - text - 2 spaces, plus 2 gives exactly `size`. A size below the text's length plus 2
    // would wrap the unsigned subtraction.
    std::string text = "{" + head(type) + (type == "getCopyContext" ? R"(,"paths":["/a"])" : R"(,"path":"/a")");
    text.append(size - text.size() - 2, ' ');
    return text + "}\n";
}

// Calls the validator directly, without a socket or a running pipe. The expected sentence
// identifies which check refused the request, so the table also fixes the order of the checks:
// 100,000 bytes that are no JSON are reported as invalid and not as too large, because reading
// comes before the size check.
TEST(CommandRequest, ValidationTable) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // empty: accepted
    };
    const std::string ok;
    // Starts with a comma so it can follow head(), and holds the four members an action needs; the
    // compile cases add their diagnostics members after it.
    const std::string action = "," R"("path":"/p","commandId":"C","values":{},"revision":")" + kRevision + "\"";
    // Stops right after the key, so that a case can append the program either as an object or as a
    // three-member array.
    const std::string program = R"(,"instanceId":")" + kToken + R"(","program":)";
    std::string paths300 = R"(,"paths":[)";
    for (int i = 0; i < 300; ++i) paths300 += std::string(i ? "," : "") + "\"/QSYS/L/F/M" + std::to_string(i) + "\"";
    // Copied while the list is still open, then given one more path and a bracket of its own.
    // Closing paths300 first would leave nothing to extend.
    std::string paths301 = paths300 + R"(,"/x"])";
    paths300 += "]";
    std::string long_copy = "{" + head("getCopyContext") + paths300;
    // The same filling as in padded(), up to 70,000 bytes, which is past 65,536. The copy context
    // of this length is accepted and the getActions line of the same length is refused, so the
    // type alone makes the difference.
    long_copy.append(70000 - long_copy.size() - 2, ' ');
    long_copy += "}\n";
    std::string long_actions = "{" + head("getActions") + R"(,"path":"/p")";
    long_actions.append(70000 - long_actions.size() - 2, ' ');
    long_actions += "}\n";
    // Limits are tested from both sides: 65,536 bytes pass and 65,537 do not, an id may have 128
    // bytes but not 129, a copy context takes 300 paths but not 301, and the array form needs
    // exactly fifteen members, so fourteen and sixteen fail. 4294967296 is 2 to the power of 32,
    // the first value that no longer fits a 32-bit version. A new rule should get its pair here
    // too.
    const std::vector<Case> cases = {
        {"every description type", line(head("getSqlInfo")), ok},
        {"debug info", line(head("getDebugInfo")), ok},
        {"command info", line(head("getCommandInfo")), ok},
        {"catalogue", line(head("getCommandsConfig")), ok},
        {"actions", line(head("getActions") + R"(,"path":"/p")"), ok},
        {"actions without path", line(head("getActions")), "Unsupported command request"},
        {"refresh copy target", line(head("refreshCopyTarget") + R"(,"path":"/p")"), ok},
        {"library copy context", line(head("getLibraryCopyContext") + R"(,"path":"/p")"), ok},
        {"description with path", line(head("getSqlInfo") + R"(,"path":"/p")"), "Unsupported command request"},
        {"type case", line(head("getsqlinfo")), "Unsupported command request"},
        {"unknown type", line(head("stop")), "Unsupported command request"},
        // Reading.
        {"not JSON", "{\n", "Invalid command request"},
        {"unknown key", line(head("getSqlInfo") + R"(,"extra":1)"), "Invalid command request"},
        {"repeated key", line(head("getSqlInfo") + R"(,"type":"getSqlInfo")"), "Invalid command request"},
        {"missing required", line(R"("version":1,"zizirUr":"000000FF","type":"getSqlInfo")"), "Invalid command request"},
        {"required null", line(R"("version":1,"zizirUr":"000000FF","id":null,"type":"getSqlInfo")"),
         "Invalid command request"},
        {"version 1.0", line(R"("version":1.0,"zizirUr":"000000FF","id":"r","type":"getSqlInfo")"),
         "Invalid command request"},
        {"version as text", line(R"("version":"1","zizirUr":"000000FF","id":"r","type":"getSqlInfo")"),
         "Invalid command request"},
        {"version negative", line(R"("version":-1,"zizirUr":"000000FF","id":"r","type":"getSqlInfo")"),
         "Invalid command request"},
        {"version over 32 bits", line(R"("version":4294967296,"zizirUr":"000000FF","id":"r","type":"getSqlInfo")"),
         "Invalid command request"},
        {"trailing text", "{" + head("getSqlInfo") + "} x\n", "Invalid command request"},
        {"trailing white space", "{" + head("getSqlInfo") + "} \t\r\n", ok},
        {"values with a number", line(head("executeAction") + R"(,"path":"/p","commandId":"C","values":{"A":1},"revision":")" + kRevision + "\""),
         "Invalid command request"},
        {"values name twice keeps the last",
         line(head("executeAction") + R"(,"path":"/p","commandId":"C","values":{"A":"1","A":"2"},"revision":")" +
              kRevision + "\""),
         ok},
        {"nesting over 128", "{" + head("getSqlInfo") + R"(,"values":)" + std::string(130, '[') + std::string(130, ']') + "}\n",
         "Invalid command request"},
        {"array form",
         R"([1,"000000FF","r","getActions",null,"/p",null,null,null,null,null,null,null,null,null])" "\n", ok},
        {"array of fourteen", R"([1,"000000FF","r","getActions",null,"/p",null,null,null,null,null,null,null,null])" "\n",
         "Invalid command request"},
        {"array of sixteen",
         R"([1,"000000FF","r","getActions",null,"/p",null,null,null,null,null,null,null,null,null,null])" "\n",
         "Invalid command request"},
        {"not UTF-8", "{" + head("getActions") + ",\"path\":\"\xff\"}\n", "Invalid command request"},
        // Size: reading comes first, then 64 KiB unless a copy context.
        {"65,536 bytes", padded("getActions", 65536), ok},
        {"65,537 bytes", padded("getActions", 65537), "Request is too large"},
        {"70,000-byte copy context with 300 paths", long_copy, ok},
        {"70,000-byte actions", long_actions, "Request is too large"},
        {"100,000 bytes of no JSON", std::string(99999, 'x') + "\n", "Invalid command request"},
        // Identity and id.
        {"lower-case mount id", line(R"("version":1,"zizirUr":"000000ff","id":"r","type":"getSqlInfo")"),
         "Mount identity or protocol version mismatch"},
        {"short mount id", line(R"("version":1,"zizirUr":"FF","id":"r","type":"getSqlInfo")"),
         "Mount identity or protocol version mismatch"},
        {"version 2", line(R"("version":2,"zizirUr":"000000FF","id":"r","type":"getSqlInfo")"),
         "Mount identity or protocol version mismatch"},
        {"id of 128 bytes", line(head("getSqlInfo", std::string(128, 'i'))), ok},
        {"id of 129 bytes", line(head("getSqlInfo", std::string(129, 'i'))), "Invalid request ID"},
        {"empty id", line(head("getSqlInfo", "")), "Invalid request ID"},
        // Compile diagnostics.
        {"compile with run id", line(head("executeCompileAction") + action + R"(,"diagnosticsVersion":1,"runId":")" + kRunId + "\""), ok},
        {"compile with upper-case run id",
         line(head("executeCompileAction") + action + R"(,"diagnosticsVersion":1,"runId":"123E4567-E89B-42D3-A456-426614174000")"), ok},
        {"run id not version 4",
         line(head("executeCompileAction") + action + R"(,"diagnosticsVersion":1,"runId":"123e4567-e89b-32d3-a456-426614174000")"),
         "Invalid compile diagnostics request"},
        {"run id variant", line(head("executeCompileAction") + action + R"(,"diagnosticsVersion":1,"runId":"123e4567-e89b-42d3-c456-426614174000")"),
         "Invalid compile diagnostics request"},
        {"diagnostics version 2", line(head("executeCompileAction") + action + R"(,"diagnosticsVersion":2,"runId":")" + kRunId + "\""),
         "Invalid compile diagnostics request"},
        {"run id alone", line(head("executeCompileAction") + action + R"(,"runId":")" + kRunId + "\""),
         "Invalid compile diagnostics request"},
        {"diagnostics on a plain action", line(head("executeAction") + action + R"(,"diagnosticsVersion":1,"runId":")" + kRunId + "\""),
         "Invalid compile diagnostics request"},
        // Keys of other types.
        {"actions with a ticket", line(head("getActions") + R"(,"path":"/p","ticket":")" + kToken + "\""), "Unexpected copy selection"},
        {"capture with a revision", line(head("capture") + R"(,"command":"DSPLIBL","revision":")" + kRevision + "\""),
         "Unexpected action revision"},
        {"capture with a program", line(head("capture") + R"(,"command":"DSPLIBL","program":["A","B","PGM"])"),
         "Unexpected debugger program selection"},
        {"capture with an instance", line(head("capture") + R"(,"command":"DSPLIBL","instanceId":")" + kToken + "\""),
         "Unexpected debugger program selection"},
        // Captures.
        {"capture", line(head("capture") + R"(,"command":"DSPLIBL")"), ok},
        {"capture without command", line(head("capture")), "Missing capture command"},
        {"capture blank", line(head("capture") + R"(,"command":"  \t")"), "usage: /capture <cmd>"},
        {"capture two lines", line(head("capture") + R"(,"command":"A\nB")"),
         "capture requires one command line without null bytes"},
        {"capture with a path", line(head("capture") + R"(,"command":"A","path":"/p")"), "Unsupported command request"},
        {"MCP capture", line(head("mcpCapture") + R"(,"command":"DSPLIBL","instanceId":")" + kToken + "\""), ok},
        {"MCP capture without instance", line(head("mcpCapture") + R"(,"command":"DSPLIBL")"), "Missing MCP command instance"},
        {"MCP capture without command", line(head("mcpCapture")), "Missing capture command"},
        {"MCP capture short instance", line(head("mcpCapture") + R"(,"command":"X","instanceId":"0123")"),
         "Missing MCP command instance"},
        // Actions.
        {"action", line(head("executeAction") + action), ok},
        {"action revision of 63", line(head("executeAction") + R"(,"path":"/p","commandId":"C","values":{},"revision":")" + kRevision.substr(1) + "\""),
         "Unsupported command request"},
        {"action revision of 65", line(head("executeAction") + R"(,"path":"/p","commandId":"C","values":{},"revision":"a)" + kRevision + "\""),
         "Unsupported command request"},
        {"action revision with g", line(head("executeAction") + R"(,"path":"/p","commandId":"C","values":{},"revision":"g)" + kRevision.substr(1) + "\""),
         "Unsupported command request"},
        {"action without values", line(head("executeAction") + R"(,"path":"/p","commandId":"C","revision":")" + kRevision + "\""),
         "Unsupported command request"},
        {"action command id of 129", line(head("executeAction") + R"(,"path":"/p","commandId":")" + std::string(129, 'c') + R"(","values":{},"revision":")" + kRevision + "\""),
         "Unsupported command request"},
        // Copy contexts.
        {"copy context by paths", line(head("getCopyContext") + paths300), ok},
        {"copy context with 301 paths", line(head("getCopyContext") + paths301), "Unsupported command request"},
        {"copy context with no paths", line(head("getCopyContext") + R"(,"paths":[])"), "Unsupported command request"},
        {"copy context by ticket", line(head("getCopyContext") + R"(,"ticket":")" + kToken + "\""), ok},
        {"copy context with both", line(head("getCopyContext") + R"(,"paths":["/a"],"ticket":")" + kToken + "\""),
         "Unsupported command request"},
        {"copy context with neither", line(head("getCopyContext")), "Unsupported command request"},
        {"copy ticket of 31 digits", line(head("getCopyContext") + R"(,"ticket":")" + std::string(kToken).substr(1) + "\""),
         "Copy ticket must be 32 hexadecimal digits"},
        {"copy ticket with a letter past f", line(head("getCopyContext") + R"(,"ticket":")" + std::string(kToken).substr(1) + "g\""),
         "Copy ticket must be 32 hexadecimal digits"},
        {"copy ticket that is empty", line(head("getCopyContext") + R"(,"ticket":"")"),
         "Copy ticket must be 32 hexadecimal digits"},
        // Program interfaces.
        {"program", line(head("getDebugProgramInterface") + program + R"({"library":"#LIB","name":"P_1","kind":"PGM"})"), ok},
        {"program as array", line(head("getDebugProgramInterface") + program + R"(["@L","$P","PGM"])"), ok},
        {"program kind lower case", line(head("getDebugProgramInterface") + program + R"(["L","P","pgm"])"),
         "Unsupported command request"},
        {"program library with a digit first", line(head("getDebugProgramInterface") + program + R"(["1L","P","PGM"])"),
         "Unsupported command request"},
        {"program library of 11", line(head("getDebugProgramInterface") + program + R"(["ABCDEFGHIJK","P","PGM"])"),
         "Unsupported command request"},
        {"program with an extra key", line(head("getDebugProgramInterface") + program + R"({"library":"L","name":"P","kind":"PGM","x":"y"})"),
         "Invalid command request"},
        {"program missing a key", line(head("getDebugProgramInterface") + program + R"({"library":"L","name":"P"})"),
         "Invalid command request"},
        {"program without instance", line(head("getDebugProgramInterface") + R"(,"program":["L","P","PGM"])"),
         "Unsupported command request"},
    };
    // Each line is checked as sent to mount 255, matching the 000000FF that head() writes. An
    // accepted line that should have been refused ends the test through ASSERT_FALSE, because
    // there would be no error to read from it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = cp::validate_request(c.bytes, 255);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
    // What the reader keeps: the last of a repeated field value, the array
    // form's members, the program of either form.
    auto bytes_of = [&](std::string_view name) {
        // Finds a case's bytes again by its name, so the checks below use the very line that
        // passed the table. A renamed case is reported as a failure by name instead of quietly
        // validating an empty line.
        for (const auto& c : cases)
            if (c.name == name) return c.bytes;
        ADD_FAILURE() << "no case " << name;
        return std::string();
    };
    // Repeating a member of the request itself is refused, while a name repeated inside `values`
    // is accepted and the later one wins: 1 and then 2 gives 2.
    auto twice = cp::validate_request(bytes_of("values name twice keeps the last"), 255);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->values->at("A"), "2");
    // The array form has no keys, so position decides: the third member is the id and the sixth
    // the path, with null for members that are absent.
    auto array = cp::validate_request(bytes_of("array form"), 255);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->path, "/p");
    EXPECT_EQ(array->id, "r");
    auto as_array = cp::validate_request(bytes_of("program as array"), 255);
    ASSERT_TRUE(as_array);
    // A program's three array members are library, name and kind in this order, and names
    // beginning with @ or $ come through unchanged.
    EXPECT_EQ(*as_array->program, (cp::DebugProgramRequest{"@L", "$P", "PGM"}));
}


// Stands at the place of the command queue and picks its outcome by the command's text: success,
// failure on the host, or refusal by the queue. Both parameters are taken by value, so the
// coroutine frame owns them for as long as it lives. The counter rises before the choice, so
// refused commands are counted as well.
base::async::Awaitable<voduzo::stdin_commands::CaptureOutcome> fake_capture(std::shared_ptr<std::atomic<int>> calls,
                                                                           std::string command) {
    ++*calls;
    // The two prefixes are those of the commands the test catalogue produces for "build" and
    // "show", so configured actions succeed here without each expanded command being listed.
    if (command == "DSPLIBL" || command.starts_with("CRTBNDRPG ") || command.starts_with("DSPOBJD ")) {
        voduzo::stdin_commands::CaptureRecord record;
        record.output = "QSYS\n";
        co_return record;
    }
    // A failure the host reports is still a record, not an error: return code 2, one message and
    // one warning. The warning carries a non-ASCII letter and quotation marks, so the reply's
    // encoding and escaping are tested along with its shape.
    if (command == "CHKOBJ X") {
        voduzo::stdin_commands::CaptureRecord record;
        record.return_code = 2;
        record.messages.push_back({"CPF9801", "Object X not found."});
        record.warnings.push_back("Ä cleanup \"warning\"");
        co_return record;
    }
    // Anything unrecognised, such as DLTLIB X, ends as an error without a record, the form a
    // command takes when it was not submitted.
    co_return std::unexpected(std::string("Command queue is full; request was not submitted"));
}

// The entry the listing enrichment gives for an item with these properties:
// a member's details, or an object's list record.
rudiv::ifs::AttributeEntry entry_carrying(const voduzo::filesystem::PathProperties& p) {
    rudiv::ifs::AttributeEntry entry;
    // Members and objects travel in different parts of an entry. A member's details are written
    // into the entry by the enrichment call, whereas an object's are a separate record that the
    // entry owns.
    if (p.kind == voduzo::filesystem::PathProperties::Kind::Member) {
        rudiv::ifs::set_entry_enrichment(entry, {p.library, p.object}, p.member, p.attribute, p.description,
                                         static_cast<std::uint16_t>(p.ccsid), p.record_length);
        return entry;
    }
    // The record is allocated for this entry and owned by it through the unique pointer, so it
    // stays valid when the entry is moved into the coroutine's result.
    entry.list_details = std::make_unique<rudiv::qsys::ObjectDetails>(rudiv::qsys::ObjectDetails{
        .library = p.library, .name = p.object, .object_type = p.object_type, .attribute = p.attribute,
        .text = p.description});
    return entry;
}

// Runs one real command pipe per test in a temporary directory. A test takes a context(), changes
// what it needs, hands it to start(), and then either uses ask() for one exchange or opens a
// PipeClient to control the timing itself. The manual clock is shared by the server, the tickets
// and the property store, so time passes only when a test advances it.
class CommandPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer; `pattern`
        // then holds the name of the directory that was made.
        std::string pattern = (std::filesystem::temp_directory_path() / "command-pipe-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        captures_ = std::make_shared<std::atomic<int>>(0);
        items_ = items_context();
    }
    // The drive: a library at lib, an IFS folder at docs; a stand-in host.
    std::shared_ptr<const mp::MetadataPipeContext> items_context() {
        using voduzo::filesystem::PathProperties;
        // A second reference to the shared map, which the lookup below captures. The pipe and the
        // test therefore see the same items, and a test can change one while the pipe is running.
        // Some entries are spelled irregularly on purpose: "drvlib" and "*pgm" have to come out as
        // DRVLIB and PGM, and LONGNAMEPGM1 has twelve characters, too many for an object name.
        auto host = host_;
        (*host)["/QSYS/DRVLIB"] = PathProperties{.kind = PathProperties::Kind::Object,
                                                 .library = "QSYS",
                                                 .object = "DRVLIB",
                                                 .object_type = "LIB",
                                                 .attribute = "PROD",
                                                 .description = "Driver library"};
        (*host)["/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle"] = PathProperties{.kind = PathProperties::Kind::Member,
                                                                       .library = "DRVLIB",
                                                                       .object = "QRPGLESRC",
                                                                       .member = "HELLO",
                                                                       .object_type = "FILE",
                                                                       .attribute = "RPGLE",
                                                                       .description = "Say hello",
                                                                       .ccsid = 37,
                                                                       .record_length = 92};
        (*host)["/QSYS/DRVLIB/LONGNAMEPGM1.PGM"] = PathProperties{.kind = PathProperties::Kind::Object,
                                                                  .library = "drvlib",
                                                                  .object = "LONGNAMEPGM1",
                                                                  .object_type = "*pgm",
                                                                  .attribute = "RPGLE"};
        (*host)["/QSYS/DRVLIB/hello.PGM"] = PathProperties{.kind = PathProperties::Kind::Object,
                                                          .library = "drvlib",
                                                          .object = "hello",
                                                          .object_type = "*pgm",
                                                          .attribute = "RPGLE"};
        (*host)["/QSYS/DRVLIB/ORDPGM.PGM"] = PathProperties{.kind = PathProperties::Kind::Object,
                                                           .library = "DRVLIB",
                                                           .object = "ORDPGM",
                                                           .object_type = "PGM",
                                                           .attribute = "RPGLE"};
        (*host)["/QSYS/DRVLIB/NOPROPS.FILE"] = std::nullopt;
        // Captured as a shared counter, like the map, so the lookup does not depend on the fixture
        // object itself.
        auto lookups = host_lookups_;
        // This layout belongs to the selected items and differs from the one in context(): it
        // shows /docs, so a selection such as docs/build.sh is looked up as /docs/build.sh.
        mp::MetadataPipeContext items{
            .layout = std::make_shared<const voduzo::mount_layout::MountLayout>(voduzo::mount_layout::MountLayout{
                {.path = "/QSYS/DRVLIB", .mount_at = "/lib"}, {.path = "/docs", .mount_at = "/docs"}}),
            .store = std::make_shared<voduzo::filesystem::PathPropertiesStore>(clock_, std::chrono::seconds(30)),
            .host_enrichment = [host, lookups](std::string path) -> base::async::Awaitable<mp::EnrichedEntry> {
                // Counted before the path is looked at, so failed lookups count too and the tests
                // can tell how often the host was asked.
                ++*lookups;
                rudiv::enrichment::ListingItem item;
                // The part after the last slash; for a path without one, rfind gives npos, and
                // npos + 1 is 0, which keeps the whole text.
                item.display_name = path.substr(path.rfind('/') + 1);
                if (path == "/docs/build.sh" || path == "/docs/.profile") {
                    item.entry.object_kind = 0;
                    co_return item;
                }
                if (path == "/docs/sub") {
                    item.entry.object_kind = rudiv::ifs::kDirectoryKind;
                    co_return item;
                }
                // A symbolic link the host reports with the file kind.
                if (path == "/docs/latest.sh") {
                    // Kind 0 is what the ordinary files above have as well, so the link flag is
                    // the one thing that sets this item apart.
                    item.entry.object_kind = 0;
                    item.entry.symbolic_link = true;
                    co_return item;
                }
                // Three outcomes are kept apart: a path missing from the map fails as
                // unobtainable, a path mapped to nothing gives an entry without properties, and a
                // path with properties gives a filled entry.
                auto found = host->find(path);
                if (found == host->end()) co_return std::unexpected(mp::Unobtainable{});
                if (found->second) item.entry = entry_carrying(*found->second);
                co_return item;
            },
            .clock = &clock_,
            .host_gate = std::make_shared<base::async::Semaphore>(2)};
        return std::make_shared<const mp::MetadataPipeContext>(std::move(items));
    }
    void TearDown() override {
        // The server is stopped before its directory is removed, so it is not left running on
        // files that have gone.
        pipe_.reset();
        std::filesystem::remove_all(directory_);
    }

    // Builds a fresh context for mount 255 on each call, so a test may change it before start()
    // moves it away. With `services` false, the debugger and SQL descriptions are left unset, and
    // the pipe answers requests for them as unavailable. The catalogue and the refresh queue are
    // unset either way until a test supplies them.
    cp::CommandPipeContext context(bool services) {
        cp::CommandPipeContext c;
        c.mount_id = 255;
        // The layout the catalogue reply lists and copy targets are refreshed against. Its first
        // entry sits at the root, which makes /home/dev the remote root, and the library is
        // read-only so that both values of readOnly appear in the reply.
        c.layout = std::make_shared<const voduzo::mount_layout::MountLayout>(voduzo::mount_layout::MountLayout{
            {.path = "/home/dev", .mount_at = "/"}, {.path = "/QSYS/DRVLIB", .mount_at = "/lib", .read_only = true}});
        c.host = "ZIDHOST";
        c.user = "DEV";
        c.clock = &clock_;
        c.tickets = std::make_shared<cp::CopyTickets>(clock_);
        // The lambda gets its own share of the counter and no pointer to the fixture.
        auto calls = captures_;
        c.submit_capture = [calls](std::string command) { return fake_capture(calls, std::move(command)); };
        c.items = items_;
        if (services) {
            // Members are added in no particular order; the expected replies list them sorted, so
            // the order here must not show through.
            boost::json::object debug;
            debug["version"] = 1;
            debug["zizirUr"] = "000000FF";
            debug["instanceId"] = "00112233445566778899AABBCCDDEEFF";
            debug["pipe"] = "\\\\.\\pipe\\VODUZO.Debug.000000FF.00112233445566778899AABBCCDDEEFF";
            debug["processId"] = 4242;
            debug["apiVersion"] = 1;
            debug["nativeExecution"] = true;
            debug["maxMessageBytes"] = 4194304;
            c.debug = std::move(debug);
            auto parsed = boost::json::parse(
                R"({"version":1,"zizirUr":"000000FF","instanceId":"FFEEDDCCBBAA99887766554433221100",)"
                R"("pipe":"\\\\.\\pipe\\VODUZO.Sql.000000FF.FFEEDDCCBBAA99887766554433221100","processId":4242,)"
                R"("maxMessageBytes":1052672,"valueProfiles":[5],"mcp":{"version":1,"allowed":false},)"
                R"("access":"editor","lsp":{"version":1,"transport":"namedPipe","maxMessageBytes":1048576}})");
            // The log entry has its keys as verified, zeta, alpha, and the reply must give alpha,
            // verified, zeta: sorting has to reach objects nested in a list. The letter ß also
            // shows that text beyond ASCII is written as it is and not as an escape.
            c.sql = cp::SqlDescription{.sql = parsed.as_object(), .cleanup_log = [] {
                                           return std::vector<boost::json::value>{boost::json::parse(R"({"verified":true,"zeta":1,"alpha":"ß"})")};
                                       }};
        }
        return c;
    }
    // Takes the context over and keeps the server in pipe_. A test that starts a second one resets
    // pipe_ first, since a mount id can be served only once at a time in the same directory.
    void start(cp::CommandPipeContext c) {
        auto started = cp::start_command_pipe(runtime_, std::make_shared<const cp::CommandPipeContext>(std::move(c)),
                                              directory_);
        ASSERT_TRUE(started) << started.error()->display();
        pipe_ = std::move(*started);
    }
    // The reply lines (without their line feeds) are Python's canonical
    // form of themselves; skipped where python3 is missing.
    void expect_canonical(const std::vector<std::string>& lines) {
        // GTEST_SKIP returns from this helper alone but marks the running test as skipped, so the
        // tests call it as their last step, after their own comparisons.
        auto canonical = python_canonical(directory_, lines);
        if (!canonical) GTEST_SKIP() << "python3 is not available to check the canonical form";
        std::string ours;
        for (const auto& l : lines) ours += l + '\n';
        EXPECT_EQ(ours, *canonical);
    }
    // The reply line of one exchange, its line feed included (the client
    // ends its side after the request, so the server's wait for its close
    // ends at once).
    std::string ask(std::string_view bytes) {
        // One whole conversation: connect, send, end the sending side, read the answer. The
        // failure check is not fatal, because gtest's fatal assertions cannot be used in a
        // function that returns a value; a missing answer becomes an empty string instead, which
        // matches no expected reply.
        auto answer = metadata_pipe_test::exchange(pipe_->socket_path(), bytes);
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or("");
    }

    // Members are destroyed in reverse order, so the runtime goes last and the clock just before
    // it. What is declared below may therefore hold references to the clock, as the property store
    // does.
    base::async::Runtime runtime_;
    base::async::ManualClock clock_;
    std::string directory_;
    std::shared_ptr<std::atomic<int>> captures_;
    // Shared with the lookup built by items_context(), so a test reads the number of host requests
    // directly.
    std::shared_ptr<std::atomic<int>> host_lookups_ = std::make_shared<std::atomic<int>>(0);
    // The stand-in host's items by host path (none: an entry without ZID i
    // properties); a path it lacks fails.
    std::shared_ptr<std::map<std::string, std::optional<voduzo::filesystem::PathProperties>>> host_ =
        std::make_shared<std::map<std::string, std::optional<voduzo::filesystem::PathProperties>>>();
    std::shared_ptr<const mp::MetadataPipeContext> items_;
    std::unique_ptr<voduzo::line_pipe::LineServer> pipe_;
};


// Sends complete requests of various types and compares the whole reply, not selected fields, so
// any change of key order, spacing or escaping is noticed. Refusals are included, since clients
// read them in the same way.
TEST_F(CommandPipeTest, EveryServedRequestTypeAnsweredByteForByte) {
    start(context(true));
    // The two members that end most replies: keys are sorted, and nothing else in those replies
    // sorts after "version". Capture replies with a record spell them out instead, because
    // "warnings" falls between "version" and "zizirUr".
    const std::string env = R"("version":1,"zizirUr":"000000FF")";
    const std::string debug_id = "00112233445566778899AABBCCDDEEFF";
    const std::string sql_id = "FFEEDDCCBBAA99887766554433221100";
    struct Case {
        std::string name;
        std::string request;
        std::string reply;  // without its line feed
    };
    // The cases share one running pipe and are sent one after another, so each also shows that the
    // exchange before it, refused or not, left the pipe able to serve. The lengths around 8 MiB,
    // 8u << 20 or 8,388,608 bytes, matter only for a copy context; a getActions line of either
    // size fails on the lower limit.
    const std::vector<Case> cases = {
        {"SQL description", line(head("getSqlInfo", "q1")),
         R"({"id":"q1","ok":true,"recentCleanup":[{"alpha":"ß","verified":true,"zeta":1}],"sql":{"access":"editor",)"
         R"("instanceId":")" + sql_id + R"(","lsp":{"maxMessageBytes":1048576,"transport":"namedPipe","version":1},)"
         R"("maxMessageBytes":1052672,"mcp":{"allowed":false,"version":1},"pipe":"\\\\.\\pipe\\VODUZO.Sql.000000FF.)" +
             sql_id + R"(","processId":4242,"valueProfiles":[5],"version":1,"zizirUr":"000000FF"},)"
         R"("type":"sqlInfoResult",)" + env + "}"},
        {"debug description", line(head("getDebugInfo", "q2")),
         R"({"debug":{"apiVersion":1,"instanceId":")" + debug_id +
             R"(","maxMessageBytes":4194304,"nativeExecution":true,"pipe":"\\\\.\\pipe\\VODUZO.Debug.000000FF.)" +
             debug_id + R"(","processId":4242,"version":1,"zizirUr":"000000FF"},"helloVersions":[1,2],"id":"q2",)"
         R"("ok":true,"type":"debugInfoResult",)" + env + "}"},
        {"catalogue without one", line(head("getCommandsConfig", "q3")),
         R"({"config":null,"id":"q3","libraryCopy":true,"mountLayoutVersion":1,"mountPaths":[{"mountAt":"/",)"
         R"("path":"/home/dev","readOnly":false},{"mountAt":"/lib","path":"/QSYS/DRVLIB","readOnly":true}],)"
         R"("nativeDebugger":true,"objectCopy":true,"ok":true,"remoteRoot":"/home/dev","saveToFile":true,)"
         R"("type":"commandsConfigResult",)" + env + "}"},
        {"capture", line(head("capture", "q4") + R"(,"command":"DSPLIBL")"),
         R"({"id":"q4","messages":[],"ok":true,"output":"QSYS\n","returnCode":0,"type":"captureResult",)"
         R"("version":1,"warnings":[],"zizirUr":"000000FF"})"},
        {"capture failing on the host", line(head("capture", "q5") + R"(,"command":"CHKOBJ X")"),
         R"({"id":"q5","messages":["CPF9801: Object X not found."],"ok":false,"output":"","returnCode":2,)"
         R"("type":"captureResult","version":1,"warnings":["Ä cleanup \"warning\""],"zizirUr":"000000FF"})"},
        {"capture refused by the queue", line(head("capture", "q6") + R"(,"command":"DLTLIB X")"),
         R"({"error":"Command queue is full; request was not submitted","id":"q6","ok":false,"output":"",)"
         R"("type":"captureResult",)" + env + "}"},
        {"unknown ticket", line(head("getCopyContext", "q7") + R"(,"ticket":")" + kToken + "\""),
         R"({"error":"Copy selection expired. Reopen the copy action","id":"q7","ok":false,"type":"copyContext",)" +
             env + "}"},
        {"program of another debugger instance",
         line(head("getDebugProgramInterface", "q8") + R"(,"instanceId":"00112233445566778899aabbccddeeff",)"
              R"("program":["L","P","PGM"])"),
         R"({"error":"The debugger mount changed; start again.","id":"q8","instanceId":")" + debug_id +
             R"(","ok":false,"type":"debugProgramInterfaceResult",)" + env + "}"},
        // Refusals: the capture reply's failure form with the id echoed when
        // the line is an object with a string id of at most 128 bytes.
        {"empty id echoed", line(head("getSqlInfo", "")),
         R"({"error":"Invalid request ID","id":"","ok":false,"output":"","type":"captureResult",)" + env + "}"},
        {"id of 129 bytes not echoed", line(head("getSqlInfo", std::string(129, 'i'))),
         R"({"error":"Invalid request ID","id":null,"ok":false,"output":"","type":"captureResult",)" + env + "}"},
        {"numeric id", line(R"("version":1,"zizirUr":"000000FF","id":7,"type":"getSqlInfo")"),
         R"({"error":"Invalid command request","id":null,"ok":false,"output":"","type":"captureResult",)" + env + "}"},
        {"other mount", line(R"("version":1,"zizirUr":"000000FE","id":"m","type":"getSqlInfo")"),
         R"({"error":"Mount identity or protocol version mismatch","id":"m","ok":false,"output":"",)"
         R"("type":"captureResult",)" + env + "}"},
        {"no line feed", "{" + head("getSqlInfo", "q9") + "}",
         R"({"error":"Request missing, too large, incomplete, or timed out","id":"q9","ok":false,"output":"",)"
         R"("type":"captureResult",)" + env + "}"},
        {"nothing sent", "",
         R"({"error":"Request missing, too large, incomplete, or timed out","id":null,"ok":false,"output":"",)"
         R"("type":"captureResult",)" + env + "}"},
        {"two lines in one write: the first is the request", line(head("getDebugInfo", "a")) + line(head("getSqlInfo", "b")),
         R"({"debug":{"apiVersion":1,"instanceId":")" + debug_id +
             R"(","maxMessageBytes":4194304,"nativeExecution":true,"pipe":"\\\\.\\pipe\\VODUZO.Debug.000000FF.)" +
             debug_id + R"(","processId":4242,"version":1,"zizirUr":"000000FF"},"helloVersions":[1,2],"id":"a",)"
         R"("ok":true,"type":"debugInfoResult",)" + env + "}"},
        // Refused once its first 64 KiB are in: its type allows no more.
        {"an 8 MiB getActions line", padded("getActions", 8u << 20),
         R"({"error":"Request is too large","id":"r1","ok":false,"output":"","type":"captureResult",)" + env + "}"},
        {"one byte more", padded("getActions", (8u << 20) + 1),
         R"({"error":"Request is too large","id":"r1","ok":false,"output":"","type":"captureResult",)" + env + "}"},
        // A copy context may be long: past 8 MiB it is not read.
        {"a copy context past 8 MiB", padded("getCopyContext", (8u << 20) + 1),
         R"({"error":"Request missing, too large, incomplete, or timed out","id":"r1","ok":false,"output":"",)"
         R"("type":"captureResult",)" + env + "}"},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = ask(c.request);
        ASSERT_FALSE(got.empty());
        // The first line feed must be the last byte, which proves there is one line and that it is
        // finished. Without any line feed, find gives npos and the comparison fails. The check for
        // emptiness comes first because size() - 1 would wrap on an empty string.
        EXPECT_EQ(got.find('\n'), got.size() - 1) << "one line ending in a line feed";
        EXPECT_EQ(got, c.reply + "\n");
        lines.push_back(got.substr(0, got.size() - 1));
    }
    // The three are q4, q5 and q6. The last was turned down by the queue itself and so still
    // counts as a call, unlike the requests the pipe refused.
    EXPECT_EQ(captures_->load(), 3) << "each capture request reached the queue once, refusals never";
    expect_canonical(lines);
}

// Uses a context without debugger and SQL descriptions. The answers are of the type that was asked
// for and carry the code "unavailable", so a client can tell a mount that lacks a service from a
// request it got wrong.
TEST_F(CommandPipeTest, MountWithoutServicesAnswersUnavailable) {
    start(context(false));
    const std::string env = R"("version":1,"zizirUr":"000000FF")";
    EXPECT_EQ(ask(line(head("getSqlInfo", "u1"))),
              R"({"code":"unavailable","error":"Restart the mount with a SQL-capable VODUZO build.","id":"u1",)"
              R"("ok":false,"type":"sqlInfoResult",)" + env + "}\n");
    EXPECT_EQ(ask(line(head("getDebugInfo", "u2"))),
              R"({"code":"unavailable","error":"Restart the mount with a debugger-capable VODUZO build.","id":"u2",)"
              R"("ok":false,"type":"debugInfoResult",)" + env + "}\n");
    // The instance id and program are well formed, so validation passes and the answer is due to
    // the absent debugger description alone.
    EXPECT_EQ(ask(line(head("getDebugProgramInterface", "u3") + R"(,"instanceId":")" + kToken +
                       R"(","program":["L","P","PGM"])")),
              R"({"code":"unavailable","error":"Restart the mount with a debugger-capable VODUZO build.","id":"u3",)"
              R"("ok":false,"type":"debugProgramInterfaceResult",)" + env + "}\n");
    // The catalogue request is still answered when the services are missing; their absence shows
    // as nativeDebugger false, and config is null because no catalogue was set.
    const std::string config = ask(line(head("getCommandsConfig", "u4")));
    EXPECT_NE(config.find(R"("nativeDebugger":false)"), std::string::npos) << config;
    EXPECT_NE(config.find(R"("config":null)"), std::string::npos) << config;
}

// A stand-in for the debugger's program description: what it answers is
// chosen by the program's name.
base::async::Awaitable<zezuz::Result<boost::json::object>> described(base::async::Clock* clock,
                                                                     cp::DebugProgramRequest program) {
    // The error has a category attached, which the reply must show as a "category" member of its
    // own beside the error text.
    if (program.name == "FAIL")
        co_return std::unexpected(zezuz::error::with_category(zezuz::ErrorCategory::Connection,
                                                              base::text_error("connection refused")));
    // An hour on the manual clock, far beyond the 40 seconds allowed, so this description cannot
    // finish before it is given up.
    if (program.name == "SLOW") co_await clock->sleep_for(std::chrono::hours(1));
    boost::json::object interface;
    interface["program"] = program.library + "/" + program.name;
    interface["valueOnlyArguments"] = false;
    co_return interface;
}

TEST_F(CommandPipeTest, ProgramInterfacesThroughTheDebugger) {
    auto c = context(true);
    // The clock is captured as a pointer by itself; it belongs to the fixture and outlives the
    // pipe that calls this lambda.
    c.describe_program = [clock = &clock_](cp::DebugProgramRequest program) {
        return described(clock, std::move(program));
    };
    start(std::move(c));
    const std::string env = R"("version":1,"zizirUr":"000000FF")";
    const std::string id = "00112233445566778899AABBCCDDEEFF";
    // Library and kind stay fixed; the name chooses the outcome in described() and the instance
    // decides whether the program is asked about at all.
    const auto request = [&](std::string_view req, std::string_view instance, std::string_view name) {
        return line(head("getDebugProgramInterface", req) + R"(,"instanceId":")" + std::string(instance) +
                    R"(","program":["MYLIB",")" + std::string(name) + R"(","PGM"])");
    };
    EXPECT_EQ(ask(request("d1", id, "PAYROLL")),
              R"({"id":"d1","instanceId":")" + id +
                  R"(","ok":true,"programInterface":{"program":"MYLIB/PAYROLL","valueOnlyArguments":false},)"
                  R"("type":"debugProgramInterfaceResult",)" + env + "}\n");
    EXPECT_EQ(ask(request("d2", id, "FAIL")),
              R"({"category":"Connection","error":"connection refused","id":"d2","instanceId":")" + id +
                  R"(","ok":false,"type":"debugProgramInterfaceResult",)" + env + "}\n");
    // An instance id that differs only in letter case is another instance.
    std::string lower = id;
    // The parameter is an unsigned char because tolower is undefined for negative values other
    // than EOF. The digits stay as they are, so only the letters A to F change.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(ask(request("d3", lower, "PAYROLL")),
              R"({"error":"The debugger mount changed; start again.","id":"d3","instanceId":")" + id +
                  R"(","ok":false,"type":"debugProgramInterfaceResult",)" + env + "}\n");
    // A description that outlasts 40 seconds is given up.
    PipeClient slow(pipe_->socket_path());
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send(request("d4", id, "SLOW")));
    // The clock may be advanced only after the sleeps have begun, since a sleep that starts later
    // would count from the later time. Two are waited for: the hour inside the description and at
    // least one more beside it.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= 2; }));
    // 39 seconds must leave the client without an answer, and one more, 40 in total, must bring
    // it. Testing on both sides of the limit catches one that is too short as well as one that is
    // too long.
    clock_.advance(std::chrono::seconds(39));
    EXPECT_FALSE(slow.readable_now());
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(slow.read_line().value_or(""),
              R"({"error":"Program interface inspection timed out. Debugging has not started.","id":"d4",)"
              R"("instanceId":")" + id + R"(","ok":false,"type":"debugProgramInterfaceResult",)" + env + "}\n");
}

TEST_F(CommandPipeTest, IdleClientCutAtTenSecondsOnTheInjectedClock) {
    start(context(false));
    PipeClient idle(pipe_->socket_path());
    ASSERT_TRUE(idle.connected());
    // Neither the object nor the line is finished. The reply has a null id although the characters
    // of one were sent, because the id is taken from a readable object only.
    ASSERT_TRUE(idle.send(R"({"version":1,"id":"slow")"));
    // Without this wait, the clock could move before the server has started its read budget, and
    // the ten seconds would then begin too late.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= 1; }));
    // Nine seconds pass without an answer, and the tenth ends the wait.
    clock_.advance(std::chrono::seconds(9));
    EXPECT_FALSE(idle.readable_now());
    clock_.advance(std::chrono::seconds(1));
    // The reply comes at once; the server then waits for the client's close.
    const std::string got = idle.read_line().value_or("");
    EXPECT_EQ(got, R"({"error":"Request missing, too large, incomplete, or timed out","id":null,"ok":false,)"
                   R"("output":"","type":"captureResult","version":1,"zizirUr":"000000FF"})" "\n");
    // The listener serves the next client.
    EXPECT_NE(ask(line(head("getSqlInfo"))).find("sqlInfoResult"), std::string::npos);
}

// What a client the pipe has no place for reads before the pipe closes.
const std::string kBusyLine =
    R"({"code":"busy","error":"The Mount is busy, try again","ok":false,"outcomeKnown":true,)"
    R"("submitted":false,"version":1,"zizirUr":"000000FF"})" "\n";

TEST_F(CommandPipeTest, AConnectionBeyondThePlacesIsToldBusyAndTheNextServedOnceOneEnds) {
    // The places cover the broker's commands and its description beside the
    // desktop's; a client beyond them learns its request was not taken.
    start(context(false));
    std::vector<std::unique_ptr<PipeClient>> busy;
    // Connects as many clients as there are places and lets them stay silent, so each keeps its
    // place while its request is awaited.
    for (std::size_t i = 0; i < voduzo::command_pipe::kCommandPipePlaces; ++i) {
        busy.push_back(std::make_unique<PipeClient>(pipe_->socket_path()));
        ASSERT_TRUE(busy.back()->connected());
    }
    // A connection counts as made before the server has taken it into service. One sleep per place
    // on the clock shows that all of them are being served; connecting the extra client earlier
    // could let it take a place meant for another.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= voduzo::command_pipe::kCommandPipePlaces; }));
    {
        PipeClient beyond(pipe_->socket_path());
        ASSERT_TRUE(beyond.connected());
        // Reading to the end proves two things: the busy line is the whole answer, and the pipe
        // closes the connection after it. The client has sent nothing, so the refusal does not
        // wait for a request.
        auto answer = beyond.read_to_end();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, kBusyLine);
    }
    ASSERT_TRUE(busy.front()->send(line(head("getDebugInfo", "first"))));
    busy.front()->end_sending();
    // Returns when the server has closed the connection, not when the reply arrives, so this
    // client's exchange is over before the next one connects.
    auto served = busy.front()->read_to_end();
    ASSERT_TRUE(served);
    EXPECT_NE(served->find(R"("id":"first")"), std::string::npos) << *served;
    EXPECT_NE(ask(line(head("getSqlInfo", "next"))).find(R"("id":"next")"), std::string::npos);
}

// A request past 64 KiB whose type is already known and is not a copy
// context is refused as soon as those bytes are in, without waiting for the
// rest (the clock never moves); a copy context's may go on to 8 MiB.
TEST_F(CommandPipeTest, AnOverLongRequestIsRefusedAsSoonAsItsFirstBytesShowIt) {
    start(context(true));
    const std::string env = R"("version":1,"zizirUr":"000000FF")";
    PipeClient long_actions(pipe_->socket_path());
    ASSERT_TRUE(long_actions.connected());
    std::string actions = "{" + head("getActions", "big") + R"(,"path":")";
    // The path is left open: no closing quotation mark, no brace, no line feed. Id and type stand
    // before it, which lets the pipe judge the type from the first bytes and echo the id "big".
    actions.append(70000, 'p');
    ASSERT_TRUE(long_actions.send(actions));
    EXPECT_EQ(long_actions.read_line().value_or(""),
              R"({"error":"Request is too large","id":"big","ok":false,"output":"","type":"captureResult",)" + env +
                  "}\n");
    PipeClient copy(pipe_->socket_path());
    ASSERT_TRUE(copy.connected());
    std::string paths = "{" + head("getCopyContext", "cc") + R"(,"ticket":")" + kToken + R"(","paths":[)";
    // Adds paths until the text passes 70,000 bytes; the numbers repeat after 299 because only the
    // length matters. The finished request has a ticket as well as paths and far more than 300 of
    // them, so it is refused in the end. The test looks only for its id, which proves the line was
    // read to its end.
    for (int i = 0; paths.size() < 70000; ++i) paths += std::string(i ? "," : "") + "\"/QSYS/L/F/M" + std::to_string(i % 300) + "\"";
    ASSERT_TRUE(copy.send(paths));
    EXPECT_FALSE(copy.readable_now()) << "a copy context may be longer";
    ASSERT_TRUE(copy.send("]}\n"));
    EXPECT_NE(copy.read_line().value_or("").find(R"("id":"cc")"), std::string::npos);
}

// Counts a capture that waits for ever (a command that never answers) and
// its end, however it ends.
base::async::Awaitable<voduzo::stdin_commands::CaptureOutcome> endless_capture(
    std::shared_ptr<std::atomic<int>> waiting, std::shared_ptr<std::atomic<int>> ended) {
    // Counts in its destructor, so the end is noticed both when the coroutine returns and when its
    // frame is destroyed while suspended. It is created before `waiting` rises, so a capture
    // counted as waiting is certain to be counted as ended later.
    struct Ends {
        std::shared_ptr<std::atomic<int>> count;
        ~Ends() { ++*count; }
    } ends{ended};
    ++*waiting;
    // The sending half stays in the frame and sends nothing, so nothing completes the receive; the
    // coroutine ends when it is abandoned from outside.
    auto [never_tx, never] = base::async::oneshot<int>();
    (void)co_await never.recv();
    co_return voduzo::stdin_commands::CaptureRecord{};
}

// Clients that leave while their captures wait (on a command that never
// answers) hold every place in service until they go; once gone, their
// captures are ended and the pipe answers every other client again.
TEST_F(CommandPipeTest, CapturesOfClientsThatLeaveAreEndedAndTheirPlacesFreed) {
    auto waiting = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto c = context(true);
    c.submit_capture = [waiting, ended](std::string) { return endless_capture(waiting, ended); };
    // Eight places, so the eight captures below fill the pipe exactly and the next client finds
    // none free.
    c.limits.max_connections = 8;
    start(std::move(c));
    std::vector<std::unique_ptr<PipeClient>> leaving;
    for (int i = 0; i < 8; ++i) {
        leaving.push_back(std::make_unique<PipeClient>(pipe_->socket_path()));
        ASSERT_TRUE(leaving.back()->connected());
        ASSERT_TRUE(leaving.back()->send(line(head("capture", "c" + std::to_string(i)) + R"(,"command":"ZNEVER")")));
    }
    // Waits until every capture is running. A client that left before its capture had begun would
    // not show that a running one is ended.
    ASSERT_TRUE(eventually([&] { return waiting->load() == 8; }));
    {
        PipeClient refused(pipe_->socket_path());
        ASSERT_TRUE(refused.connected());
        EXPECT_EQ(refused.read_to_end().value_or("?"), kBusyLine) << "every place in service is taken";
    }
    // Zero here makes the later count meaningful: the captures end because their clients leave,
    // not for a reason of their own.
    EXPECT_EQ(ended->load(), 0);
    // Destroying the clients is how they leave; the eight ends are then waited for before the pipe
    // is asked anything else.
    leaving.clear();
    ASSERT_TRUE(eventually([&] { return ended->load() == 8; }));
    EXPECT_NE(ask(line(head("getSqlInfo", "s"))).find(R"("type":"sqlInfoResult")"), std::string::npos);
    EXPECT_NE(ask(line(head("getDebugInfo", "d"))).find(R"("type":"debugInfoResult")"), std::string::npos);
}

TEST_F(CommandPipeTest, OneInstancePerMountIdUnderItsName) {
    // The socket's rules (owner only, removed at stop, connections ended with
    // it) are the shared line server's, tested with the metadata pipe.
    start(context(false));
    // The name holds the mount id as eight upper-case hexadecimal digits with leading zeros, so
    // 0x1A2B becomes 00001A2B.
    EXPECT_EQ(cp::pipe_name_for(0x1A2B), "\\\\.\\pipe\\VODUZO.Command.00001A2B");
    EXPECT_EQ(pipe_->pipe_name(), "\\\\.\\pipe\\VODUZO.Command.000000FF");
    // Same mount id and same directory as the running pipe, so it must be turned down, and the
    // attempt must not disturb the first server or its socket.
    auto second = cp::start_command_pipe(runtime_, std::make_shared<const cp::CommandPipeContext>(context(false)),
                                         directory_);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error()->display().find("already served"), std::string::npos) << second.error()->display();
    EXPECT_NE(ask(line(head("getSqlInfo"))).find("sqlInfoResult"), std::string::npos) << "the first still serves";
}

// Runs a command and gives what it printed, or nothing when it failed.
std::optional<std::string> output_of(const std::string& command) {
    // Reads until fread returns 0, then looks at the exit status: a command that printed something
    // but ended with a status other than zero gives nothing. The test below relies on this to
    // recognise a machine where setpriv cannot pass the capability on.
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) return std::nullopt;
    std::string out;
    char buffer[256];
    while (auto n = std::fread(buffer, 1, sizeof buffer, child)) out.append(buffer, n);
    if (::pclose(child) != 0) return std::nullopt;
    return out;
}

TEST_F(CommandPipeTest, AnotherUserIsKeptOutEvenPastTheFileModes) {
    // Changing to another uid takes root, so the test is skipped for ordinary users instead of
    // passing without having checked anything.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
    if (!std::filesystem::exists("/usr/bin/setpriv") || !std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "setpriv or /usr/bin/python3 is not available";
    start(context(false));
    const std::string client = directory_ + "/client.py";
    // The temporary stream is destroyed at the end of the statement, so the script is complete on
    // disk before it is run. It prints "refused" only when connecting is denied; after that it
    // reports how many bytes came back, and it ignores errors while sending because the server may
    // already have closed.
    std::ofstream(client) << "import socket,sys\n"
                             "s=socket.socket(socket.AF_UNIX)\n"
                             "try:\n"
                             "    s.connect(sys.argv[1])\n"
                             "except PermissionError:\n"
                             "    print('refused'); sys.exit(0)\n"
                             "d=b''\n"
                             "try:\n"
                             "    s.sendall(b'{\"version\":1,\"zizirUr\":\"000000FF\",\"id\":\"x\",\"type\":\"getSqlInfo\"}\\n')\n"
                             "    while True:\n"
                             "        c=s.recv(4096)\n"
                             "        if not c: break\n"
                             "        d+=c\n"
                             "except OSError:\n"
                             "    pass\n"
                             "print('answered %d' % len(d))\n";
    ::chmod(directory_.c_str(), 0711);  // the script must be readable by the other user
    ::chmod(client.c_str(), 0644);
    // Uid and gid 65534 with the supplementary groups cleared, so no group membership can open the
    // socket. The directory itself can be passed by others at this point, so a refusal has to come
    // from the socket.
    const std::string as_nobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string run = "/usr/bin/python3 " + client + " " + pipe_->socket_path() + " 2>/dev/null";
    // The socket's mode keeps another user out.
    EXPECT_EQ(output_of(as_nobody + run), "refused\n");
    // Past the modes (a client allowed to bypass them), the peer's uid is
    // checked: the connection is closed without a word.
    auto bypassing = output_of(as_nobody + "--inh-caps=+dac_override --ambient-caps=+dac_override " + run);
    ::chmod(directory_.c_str(), 0700);
    if (!bypassing) GTEST_SKIP() << "this machine does not let a child keep CAP_DAC_OVERRIDE under another uid";
    // The connection was made, otherwise the script would have printed "refused", yet not one byte
    // came back, not even an error reply.
    EXPECT_EQ(*bypassing, "answered 0\n");
    // The owner is still served.
    EXPECT_NE(ask(line(head("getSqlInfo"))).find("sqlInfoResult"), std::string::npos);
}

// Three actions that differ in what they apply to: "show" takes any object type, "build" only
// members with attribute RPGLE, "edit" only IFS files. Only "build" is marked as a compile. "show"
// and "edit" refer to the item through &SELECTED and &IFS, while "build" uses single-letter
// references, which the tests replace by name.
const char* kCatalogue = R"json({"version":1,"commands":[
 {"id":"show","type":"cmd","title":"Show","prompt":false,"objectType":"*ALL",
  "cmd":"DSPOBJD OBJ(&SELECTED.LIB/&SELECTED.OBJ) OBJTYPE(*ALL)"},
 {"id":"build","type":"cmd","title":"Build","compile":true,"objectType":"*MBR","attribute":["RPGLE"],
  "cmd":"CRTBNDRPG PGM(&L/&N) SRCFILE(&L/&F) SRCMBR(&N)"},
 {"id":"edit","type":"cmd","title":"Edit","objectType":"*IFS","cmd":"EDTF STMF(&IFS.path)"}]})json";

// Reports a parse failure and returns null, since a fatal assertion is not possible in a function
// with a result. Its callers assert on the pointer before they use it.
std::shared_ptr<const voduzo::commands_config::CommandsConfig> catalogue() {
    auto parsed = voduzo::commands_config::parse_catalogue(kCatalogue);
    EXPECT_TRUE(parsed) << parsed.error()->display();
    if (!parsed) return nullptr;
    return std::make_shared<const voduzo::commands_config::CommandsConfig>(std::move(*parsed));
}

// Keeps the order of the reply, so the comparison covers the order of the actions too. An error
// reply has no "actions" member and gives an empty list.
std::vector<std::string> action_ids(const boost::json::object& reply) {
    std::vector<std::string> ids;
    if (const auto* actions = reply.if_contains("actions"))
        for (const auto& action : actions->as_array()) ids.emplace_back(action.as_object().at("id").as_string());
    return ids;
}

TEST_F(CommandPipeTest, ActionsAndLibraryCopyForSelectedItems) {
    auto c = context(false);
    c.catalogue = catalogue();
    ASSERT_TRUE(c.catalogue);
    start(std::move(c));
    struct Case {
        std::string path;
        std::vector<std::string> actions;
        std::string rest;  // the reply without `actions`, compact, keys sorted
    };
    const std::string tail = R"("ok":true,"saveToFile":)";
    // The flags vary independently of each other. LONGNAMEPGM1 can be offered for an object copy,
    // but its twelve-character name gives no debug program, while hello in lower case gives HELLO.
    // NOPROPS.FILE exists without properties and still gets a successful reply with nothing
    // offered, unlike gone.txt, which is an error.
    const std::vector<Case> cases = {
        {"lib/QRPGLESRC/HELLO.rpgle", {"show", "build"},
         R"({"compileActionIds":["build"],"compileDiagnosticsVersion":1,"compileOutputVersion":1,)"
         R"("debugProgram":{"kind":"PGM","library":"DRVLIB","name":"HELLO"},"debugProgramSourceMember":true,)"
         R"("libraryCopy":false,"objectCopy":true,"ok":true,"saveToFile":true,"type":"actionsResult"})"},
        {"lib", {"show"},
         R"({"compileActionIds":[],"compileDiagnosticsVersion":1,"compileOutputVersion":1,"debugProgram":null,)"
         R"("debugProgramSourceMember":false,"libraryCopy":true,"objectCopy":false,"ok":true,"saveToFile":true,)"
         R"("type":"actionsResult"})"},
        {"lib/hello.PGM", {"show"},
         R"({"compileActionIds":[],"compileDiagnosticsVersion":1,"compileOutputVersion":1,)"
         R"("debugProgram":{"kind":"PGM","library":"DRVLIB","name":"HELLO"},"debugProgramSourceMember":false,)"
         R"("libraryCopy":false,"objectCopy":true,"ok":true,"saveToFile":true,"type":"actionsResult"})"},
        {"lib/LONGNAMEPGM1.PGM", {"show"},
         R"({"compileActionIds":[],"compileDiagnosticsVersion":1,"compileOutputVersion":1,"debugProgram":null,)"
         R"("debugProgramSourceMember":false,"libraryCopy":false,"objectCopy":true,"ok":true,"saveToFile":true,)"
         R"("type":"actionsResult"})"},
        // "show" needs the item's LIB and OBJ, which an IFS file lacks.
        {"docs/build.sh", {"edit"},
         R"({"compileActionIds":[],"compileDiagnosticsVersion":1,"compileOutputVersion":1,"debugProgram":null,)"
         R"("debugProgramSourceMember":false,"libraryCopy":false,"objectCopy":false,"ok":true,"saveToFile":false,)"
         R"("type":"actionsResult"})"},
        {"docs/sub", {},
         R"({"compileActionIds":[],"compileDiagnosticsVersion":1,"compileOutputVersion":1,"debugProgram":null,)"
         R"("debugProgramSourceMember":false,"libraryCopy":false,"objectCopy":false,"ok":true,"saveToFile":false,)"
         R"("type":"actionsResult"})"},
        // A link is no plain file, whatever kind the host gives it.
        {"docs/latest.sh", {},
         R"({"compileActionIds":[],"compileDiagnosticsVersion":1,"compileOutputVersion":1,"debugProgram":null,)"
         R"("debugProgramSourceMember":false,"libraryCopy":false,"objectCopy":false,"ok":true,"saveToFile":false,)"
         R"("type":"actionsResult"})"},
        {"lib/NOPROPS.FILE", {},
         R"({"compileActionIds":[],"compileDiagnosticsVersion":1,"compileOutputVersion":1,"debugProgram":null,)"
         R"("debugProgramSourceMember":false,"libraryCopy":false,"objectCopy":false,"ok":true,"saveToFile":false,)"
         R"("type":"actionsResult"})"},
        {"docs/gone.txt", {}, R"({"error":"The selected item is unavailable","ok":false,"type":"actionsResult"})"},
        {"lib/../x", {},
         R"({"error":"local path contains an invalid or traversal component","ok":false,"type":"actionsResult"})"},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string got = ask(line(head("getActions", "a") + R"(,"path":")" + c.path + "\""));
        // Kept as received, without the line feed, for the comparison with the canonical form at
        // the end.
        lines.push_back(got.substr(0, got.size() - 1));
        boost::system::error_code ec;
        auto reply = boost::json::parse(got, ec).as_object();
        ASSERT_FALSE(ec);
        EXPECT_EQ(action_ids(reply), c.actions) << got;
        // The actions have just been compared, and the other three are the same in each reply;
        // what remains is the part that depends on the selected item.
        for (auto key : {"actions", "id", "version", "zizirUr"}) reply.erase(key);
        EXPECT_EQ(base::json::write_sorted(reply).value_or(""), c.rest);
    }
    // The library copy context of a library, and of anything else.
    EXPECT_EQ(ask(line(head("getLibraryCopyContext", "l") + R"(,"path":"lib")")),
              R"({"id":"l","ok":true,"selection":{"host":"ZIDHOST","library":"DRVLIB","user":"DEV"},)"
              R"("type":"libraryCopyContext","version":1,"zizirUr":"000000FF"})" "\n");
    // A member, a missing item and a folder get the same sentence, so this request does not tell a
    // client why the selection is no library.
    for (const char* other : {"lib/QRPGLESRC/HELLO.rpgle", "docs/gone.txt", "docs/sub"}) {
        EXPECT_EQ(ask(line(head("getLibraryCopyContext", "l") + R"(,"path":")" + other + "\"")),
                  R"({"error":"Select an available library to copy","id":"l","ok":false,)"
                  R"("type":"libraryCopyContext","version":1,"zizirUr":"000000FF"})" "\n");
    }
    expect_canonical(lines);
}

// The catalogue's reply is written once but for its id: each line is the
// one its reply object gives written whole with sorted keys, for ids that
// need escapes or are as long as an id may be, and Python's canonical form.
TEST_F(CommandPipeTest, CatalogueReplyWrittenOnceButForTheId) {
    auto c = context(true);
    c.catalogue = catalogue();
    ASSERT_TRUE(c.catalogue);
    // Built before the context is moved into the server below, because it needs the catalogue and
    // the layout. It holds the complete reply object, apart from the id.
    auto whole = cp::commands_config_reply(c.catalogue->serialize(), *c.layout, true);
    whole["version"] = 1;
    whole["zizirUr"] = "000000FF";
    start(std::move(c));
    // `written` is the JSON text that is sent and `id` what it decodes to. The second contains a
    // quotation mark, a backslash, an escaped é that becomes two UTF-8 bytes, and a control
    // character, so an id copied back from the request text unchanged would differ from the
    // expected line. The third has 128 bytes, the longest allowed.
    const struct {
        std::string written;  // in the request
        std::string id;
    } ids[] = {
        {R"("c1")", "c1"},
        {R"("q\"\\\u00e9\u0001/")", "q\"\\\xc3\xa9\x01/"},
        {"\"" + std::string(128, 'i') + "\"", std::string(128, 'i')},
    };
    std::vector<std::string> lines;
    for (const auto& id : ids) {
        SCOPED_TRACE(id.written);
        // Only the id changes between rounds, as in the server's prepared reply.
        whole["id"] = id.id;
        const std::string got =
            ask(line(R"("version":1,"zizirUr":"000000FF","id":)" + id.written + R"(,"type":"getCommandsConfig")"));
        EXPECT_EQ(got, base::json::write_sorted(whole).value_or("?") + "\n");
        lines.push_back(got.substr(0, got.size() - 1));
    }
    expect_canonical(lines);
}

TEST_F(CommandPipeTest, ActionRunsCheckedInOrderThenCaptured) {
    auto c = context(false);
    c.catalogue = catalogue();
    ASSERT_TRUE(c.catalogue);
    const std::string revision = c.catalogue->revision;
    start(std::move(c));
    // Correct in length and alphabet, so it passes validation and is refused only when compared
    // with the catalogue's revision.
    const std::string stale(64, 'f');
    // `values` is inserted as finished JSON text, whereas path, id and revision are put between
    // quotation marks.
    auto run = [&](std::string_view path, std::string_view id, std::string_view values, std::string_view rev) {
        return ask(line(head("executeAction", "x") + R"(,"path":")" + std::string(path) + R"(","commandId":")" +
                        std::string(id) + R"(","values":)" + std::string(values) + R"(,"revision":")" +
                        std::string(rev) + "\""));
    };
    const std::string env = R"(,"version":1,"zizirUr":"000000FF"})" "\n";
    auto failure = [&](std::string_view message) {
        return R"({"error":")" + std::string(message) + R"(","id":"x","ok":false,"output":"","type":"captureResult")" + env;
    };
    const int before = captures_->load();
    // The calls move one check further each time. The first has both an outdated revision and a
    // missing item, and the revision is reported; the next has only the missing item. Then come a
    // folder, an action that does not apply to the item, and an argument the command does not
    // have: its reference is L, so a lower-case l is unknown. Changing the order of the checks
    // changes these answers.
    EXPECT_EQ(run("docs/gone.txt", "show", "{}", stale), failure("The command catalogue changed; reopen the action"));
    EXPECT_EQ(run("docs/gone.txt", "show", "{}", revision), failure("The selected item is unavailable"));
    EXPECT_EQ(run("docs/sub", "show", "{}", revision),
              failure("Configured actions require an available QSYS item or ordinary IFS file"));
    EXPECT_EQ(run("docs/build.sh", "build", "{}", revision),
              failure("This command is not available for the selected item"));
    EXPECT_EQ(run("lib/QRPGLESRC/HELLO.rpgle", "build", R"({"l":"X"})", revision),
              failure("Unexpected command argument"));
    EXPECT_EQ(captures_->load(), before) << "no refused action reached the queue";
    // Run with the item's own values, and with one of them replaced.
    EXPECT_EQ(run("lib/QRPGLESRC/HELLO.rpgle", "build", "{}", revision),
              R"x({"command":"CRTBNDRPG PGM(DRVLIB/HELLO) SRCFILE(DRVLIB/QRPGLESRC) SRCMBR(HELLO)","id":"x",)x"
              R"("messages":[],"ok":true,"output":"QSYS\n","returnCode":0,"type":"captureResult")" R"(,"version":1,)"
              R"("warnings":[],"zizirUr":"000000FF"})" "\n");
    // Each reference is a field of its own: N feeds PGM only.
    EXPECT_NE(run("lib/QRPGLESRC/HELLO.rpgle", "build", R"({"N":"OTHER"})", revision)
                  .find(R"x("command":"CRTBNDRPG PGM(DRVLIB/OTHER) SRCFILE(DRVLIB/QRPGLESRC) SRCMBR(HELLO)")x"),
              std::string::npos);
    // Exactly the two accepted runs of "build" were captured, the one with the item's own values
    // and the one with N replaced.
    EXPECT_EQ(captures_->load(), before + 2);

    // A mount without a catalogue says so first.
    pipe_.reset();
    // The old server has to be gone by now, since the new one serves the same mount id.
    start(context(false));
    // Missing item and outdated revision are both present again, so this answer shows that the
    // missing catalogue is noticed before either of them.
    EXPECT_EQ(run("docs/gone.txt", "show", "{}", stale), failure("No command catalogue is configured for this mount"));
}

TEST_F(CommandPipeTest, CompileActionsAnswerACompileResultWhateverHappens) {
    auto c = context(false);
    c.catalogue = catalogue();
    ASSERT_TRUE(c.catalogue);
    const std::string revision = c.catalogue->revision;
    start(std::move(c));  // no command queue: the executor is unavailable
    // Sends a compile request for the same member each time. `located` adds the diagnostics
    // version and the run id, which have to come together; without them no locations are
    // requested.
    auto compile = [&](std::string_view id, std::string_view rev, bool located) {
        std::string members = head("executeCompileAction", "k") + R"(,"path":"lib/QRPGLESRC/HELLO.rpgle","commandId":")" +
                              std::string(id) + R"(","values":{},"revision":")" + std::string(rev) + "\"";
        if (located) members += R"(,"diagnosticsVersion":1,"runId":")" + kRunId + "\"";
        boost::system::error_code ec;
        auto reply = boost::json::parse(ask(line(members)), ec);
        EXPECT_FALSE(ec);
        return ec ? boost::json::object() : reply.as_object();
    };
    // A request refused before submission still gets the compile result form: there is no "ok" or
    // "error" at the top level, the cause stands under "execution", and "locations" carries the
    // run id so that the client can match the answer to its run.
    auto stale = compile("build", std::string(64, 'f'), true);
    EXPECT_EQ(stale["type"], "compileResult");
    EXPECT_FALSE(stale.contains("ok") || stale.contains("error"));
    EXPECT_EQ(stale["execution"].as_object()["status"], "notSubmitted");
    EXPECT_EQ(stale["execution"].as_object()["error"], "The command catalogue changed; reopen the action");
    EXPECT_EQ(stale["locations"].as_object()["reason"], "The compile request was not submitted; see command output.");
    EXPECT_EQ(stale["locations"].as_object()["runId"], kRunId.c_str());
    // "show" exists in the catalogue but is not marked as a compile, so the right revision does
    // not help. Without diagnostics in the request, the locations say "notCollected".
    auto plain = compile("show", revision, false);
    EXPECT_EQ(plain["execution"].as_object()["error"], "This configured action is not marked for compile output");
    EXPECT_EQ(plain["locations"].as_object()["code"], "notCollected");
    // Everything about the request is valid here, so it gets as far as the executor, which this
    // context does not have. The status "unavailable" is kept apart from "notSubmitted", and the
    // reason advises against repeating the run automatically.
    auto unavailable = compile("build", revision, true);
    EXPECT_EQ(unavailable["execution"].as_object()["status"], "unavailable");
    EXPECT_EQ(unavailable["execution"].as_object()["error"], "Command executor is unavailable; request was not submitted");
    EXPECT_EQ(unavailable["locations"].as_object()["reason"],
              "No complete compiler result was observed; do not retry automatically.");
    // The request's id is echoed in this form of reply as well.
    EXPECT_EQ(unavailable["id"], "k");
}

TEST_F(CommandPipeTest, CopyContextsOfSelectedPathsAndTheirTickets) {
    start(context(false));
    const std::string env = R"("version":1,"zizirUr":"000000FF")";
    // Joins the paths into a JSON list without escaping them, so a case with backslashes has to
    // write each one twice.
    auto copy_context = [&](const std::vector<std::string>& paths) {
        std::string list;
        for (const auto& path : paths) list += (list.empty() ? "\"" : ",\"") + path + "\"";
        return ask(line(head("getCopyContext", "c") + R"(,"paths":[)" + list + "]"));
    };
    auto refused = [&](std::string_view sentence) {
        return R"({"error":")" + std::string(sentence) + R"(","id":"c","ok":false,"type":"copyContext",)" + env +
               "}\n";
    };
    const std::string hello = "/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR";
    struct Case {
        std::vector<std::string> paths;
        std::string selection;  // the selection without its ticket, or empty for a refusal
        std::string refusal;
    };
    // A selection's relative paths come back as they were selected, backslashes included, while
    // its paths are the native names, with .LIB, .FILE and .MBR endings. START.clle, ORDERS and
    // PAY have no entry in the host's map; they are judged by their paths, because the first item
    // alone is looked up.
    const std::vector<Case> cases = {
        // Later members are not looked up: the member checks decide.
        {{"lib/QRPGLESRC/HELLO.rpgle", R"(lib\\QRPGLESRC\\ORDERS.rpgle)", "lib/QRPGLESRC/PAY.rpgle"},
         R"({"host":"ZIDHOST","kind":"members","library":"DRVLIB","paths":[")" + hello +
             R"(","/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE/ORDERS.MBR","/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE/PAY.MBR"],)"
             R"("relativePaths":["lib/QRPGLESRC/HELLO.rpgle","lib\\QRPGLESRC\\ORDERS.rpgle",)"
             R"("lib/QRPGLESRC/PAY.rpgle"],"sourceFile":"QRPGLESRC","user":"DEV"})",
         ""},
        // A library alone: its own name.
        {{"lib"},
         R"({"host":"ZIDHOST","kind":"library","library":"DRVLIB","paths":["/QSYS.LIB/DRVLIB.LIB"],)"
         R"("relativePaths":["lib"],"sourceFile":null,"user":"DEV"})",
         ""},
        {{"lib", "lib/ORDPGM.PGM"}, "", "Select exactly one library"},
        {{"lib/ORDPGM.PGM", "lib/hello.PGM"},
         R"({"host":"ZIDHOST","kind":"objects","library":"DRVLIB","paths":["/QSYS.LIB/DRVLIB.LIB/ORDPGM.PGM",)"
         R"("/QSYS.LIB/DRVLIB.LIB/hello.PGM"],"relativePaths":["lib/ORDPGM.PGM","lib/hello.PGM"],)"
         R"("sourceFile":null,"user":"DEV"})",
         ""},
        // The copy's own checks decide: a name of 12 bytes.
        {{"lib/ORDPGM.PGM", "lib/LONGNAMEPGM1.PGM"}, "", "invalid unquoted ZID i library name"},
        // Objects and members do not form one selection.
        {{"lib/ORDPGM.PGM", "lib/QRPGLESRC/HELLO.rpgle"}, "", "object copy requires QSYS object paths"},
        {{"lib/QRPGLESRC/HELLO.rpgle", "lib/QCLSRC/START.clle"}, "",
         "a copy selection must belong to one library or source file"},
        {{"docs/build.sh"}, "", "Select QSYS items to copy"},
        {{"lib/ORDPGM.PGM", "docs/build.sh"}, "", "Select QSYS items to copy"},
        {{"lib/NOPROPS.FILE"}, "", "The selected item is unavailable"},
        {{"lib/GONE.PGM"}, "", "The selected item is unavailable"},
        {{"lib/ORDPGM.PGM", "lib/../x"}, "", "local path contains an invalid or traversal component"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paths.front() + " +" + std::to_string(c.paths.size() - 1));
        // Taken anew for each case, so the check at the end of the round covers this request
        // alone.
        const int lookups = *host_lookups_;
        const std::string got = copy_context(c.paths);
        if (c.selection.empty()) {
            EXPECT_EQ(got, refused(c.refusal));
            continue;
        }
        boost::system::error_code ec;
        auto reply = boost::json::parse(got, ec).as_object();
        ASSERT_FALSE(ec) << got;
        ASSERT_EQ(reply["ok"], true) << got;
        auto selection = reply["selection"].as_object();
        // The ticket's digits are not predictable here, so only its length is checked and it is
        // removed before the rest is compared.
        EXPECT_EQ(selection["ticket"].as_string().size(), 32u) << got;
        selection.erase("ticket");
        EXPECT_EQ(base::json::write_sorted(selection).value_or(""), c.selection);
        // Only the first item was asked of the host.
        EXPECT_EQ(*host_lookups_, lookups + 1);
    }

    // The first item is asked of the host even when the store holds it.
    const int before = *host_lookups_;
    // The same member was already looked up in the first case and the clock has not moved since,
    // so an answer taken from the store would leave the counter unchanged.
    const std::string first = copy_context({"lib/QRPGLESRC/HELLO.rpgle"});
    EXPECT_EQ(*host_lookups_, before + 1) << first;
    boost::system::error_code ec;
    auto issued = boost::json::parse(first, ec).as_object();
    ASSERT_FALSE(ec) << first;
    const std::string ticket(issued["selection"].as_object()["ticket"].as_string());
    // The ticket answers the same selection, as often as it is used, each time
    // derived again from the host.
    const std::string by_ticket = head("getCopyContext", "c") + R"(,"ticket":")" + ticket + "\"";
    for (int use = 0; use < 2; ++use) {
        const std::string again = ask(line(by_ticket));
        auto reply = boost::json::parse(again, ec).as_object();
        ASSERT_FALSE(ec) << again;
        // The whole selection is compared, ticket included: using a ticket gives the same one back
        // instead of issuing another.
        EXPECT_EQ(reply["selection"], issued["selection"]) << again;
    }
    // One lookup when the ticket was issued and one for each of its two uses.
    EXPECT_EQ(*host_lookups_, before + 3);
    // Once the host shows the member elsewhere, the ticket's selection changed.
    (*host_)["/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle"]->object = "QSRC";
    // The ticket itself is still valid. The selection is derived from the host again, no longer
    // equals the one stored with the ticket, and is refused with a sentence different from the one
    // for an expired ticket.
    EXPECT_EQ(ask(line(by_ticket)), refused("Copy selection changed. Reopen the copy action"));
}

// Reports success for everything, so the results below depend on the path, the container lookup
// and the queue, and not on the caches.
struct AcceptingCaches final : voduzo::filesystem::notifications::RefreshCaches {
    bool forget_content_under(std::string_view) override { return true; }
    bool forget_source_under(std::string_view) override { return true; }
    bool forget_metadata(std::string_view) override { return true; }
    void forget_properties(std::string_view) override {}
};

TEST_F(CommandPipeTest, CopyTargetRefreshedOnTheFoldersThatShowIt) {
    namespace nt = voduzo::filesystem::notifications;
    auto refresh = std::make_shared<nt::DestinationRefresh>();
    refresh->caches = std::make_shared<AcceptingCaches>();
    refresh->queue = std::make_shared<nt::PendingNotificationQueue>();
    auto c = context(false);
    // The context's layout: /home/dev at the root, DRVLIB at lib.
    c.refresh = refresh;
    // Three answers are possible: a name when the container exists, an error when the listing
    // failed, and an empty optional when there is no such container. The pipe asks with the native
    // spelling, so /QSYS/DRVLIB/QRPGLESRC arrives here as /QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE.
    c.container_name = [](std::string native) -> base::async::Awaitable<std::expected<std::optional<std::string>, std::string>> {
        if (native == "/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE") co_return std::optional<std::string>("QRPGLESRC");
        if (native == "/QSYS.LIB/DRVLIB.LIB/BROKEN.FILE") co_return std::unexpected(std::string("listing failed"));
        co_return std::optional<std::string>();
    };
    start(std::move(c));
    // Reduces a reply to one word or its error sentence: "refreshed" on success, the text of
    // "error" on failure, the whole reply for anything else, so that a surprise shows up in the
    // test output. The 9 is the length of the searched text up to and including the opening
    // quotation mark of the value.
    auto refreshed = [&](std::string_view path) {
        const std::string got = ask(line(head("refreshCopyTarget", "t") + R"(,"path":")" + std::string(path) + "\""));
        const auto at = got.find(R"("error":")");
        if (at == std::string::npos) return got.find(R"("refreshed":true)") != std::string::npos ? std::string("refreshed") : got;
        return got.substr(at + 9, got.find('"', at + 9) - at - 9);
    };
    EXPECT_EQ(refreshed("/QSYS/OTHER"), "Destination is outside this mount");
    // The library is the mount folder itself. The lookup above has no name for it, yet the refresh
    // succeeds, and the lower-case spelling finds the folder as well.
    EXPECT_EQ(refreshed("/qsys/drvlib"), "refreshed");
    EXPECT_EQ(refreshed("/QSYS/DRVLIB/QRPGLESRC"), "refreshed");
    // An absent container and a failed listing are answered differently: the first with a fixed
    // sentence, the second with the lookup's own error text.
    EXPECT_EQ(refreshed("/QSYS/DRVLIB/GONE"), "Destination container is unavailable");
    EXPECT_EQ(refreshed("/QSYS/DRVLIB/BROKEN"), "listing failed");
    std::vector<std::string> paths;
    // The queue holds paths as the drive shows them, so the library appears as \lib, the folder it
    // is mounted at. The two paths are searched for instead of comparing the whole list, which
    // leaves room for further notifications.
    for (const auto& n : refresh->queue->snapshot()) paths.push_back(n.path);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "\\lib"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "\\lib\\QRPGLESRC"), paths.end());

    // Without a refresh queue the drive takes none.
    pipe_.reset();
    start(context(false));
    EXPECT_EQ(refreshed("/QSYS/DRVLIB"), "Destination refresh is unavailable");
}

TEST(SelectedItems, DescriptionsOfMembersObjectsAndIfsFiles) {
    using voduzo::filesystem::PathProperties;
    auto member = mp::describe_qsys_item(PathProperties{.kind = PathProperties::Kind::Member,
                                                        .library = "DRVLIB",
                                                        .object = "QRPGLESRC",
                                                        .member = "HELLO",
                                                        .attribute = "RPGLE"});
    EXPECT_EQ(member.object_type, "*MBR");
    EXPECT_TRUE(member.qsys_item);
    // OBJ and MEMBER both name the member, and the source file appears as SOURCEFILE and PDM_FILE.
    // A member has no value for PDM_ATTRIBUTE, which is given as *NULL and not left out.
    EXPECT_EQ(member.variables, (command_form::Values{{"LIB", "DRVLIB"},
                                                              {"MEMBER", "HELLO"},
                                                              {"OBJ", "HELLO"},
                                                              {"PDM_ATTRIBUTE", "*NULL"},
                                                              {"PDM_FILE", "QRPGLESRC"},
                                                              {"PDM_LIB", "DRVLIB"},
                                                              {"PDM_TYPE", "RPGLE"},
                                                              {"SOURCEFILE", "QRPGLESRC"},
                                                              {"SOURCETYPE", "RPGLE"}}));
    auto library = mp::describe_qsys_item(
        PathProperties{.kind = PathProperties::Kind::Object, .library = "QSYS", .object = "DRVLIB", .object_type = "LIB", .attribute = "PROD"});
    EXPECT_EQ(library.object_type, "*LIB");
    // For a library, LIB and OBJ are both its own name, although the properties say it lies in
    // QSYS; that outer library appears only as PDM_LIB.
    EXPECT_EQ(library.variables, (command_form::Values{{"ATTRIBUTE", "PROD"},
                                                               {"LIB", "DRVLIB"},
                                                               {"OBJ", "DRVLIB"},
                                                               {"PDM_ATTRIBUTE", "*NULL"},
                                                               {"PDM_FILE", "*NULL"},
                                                               {"PDM_LIB", "QSYS"},
                                                               {"PDM_TYPE", "*LIB"}}));
    // The type is put into upper case and gets a star only if it does not begin with one: srvpgm
    // becomes *SRVPGM, *pgm becomes *PGM, and **FILE keeps both of its stars.
    const struct {
        std::string stored;
        std::string type;
    } types[] = {{"*pgm", "*PGM"}, {"**FILE", "**FILE"}, {"srvpgm", "*SRVPGM"}};
    for (const auto& t : types)
        EXPECT_EQ(mp::describe_qsys_item(PathProperties{.object_type = t.stored}).object_type, t.type) << t.stored;
    // Describes the entry handed in beside the path. The defaults are those of an ordinary file,
    // so a case names only what makes it different; without `variables`, no description is
    // expected.
    struct Ifs {
        std::string path;
        std::optional<command_form::Values> variables;
        std::uint16_t kind = 0;
        bool link = false;
        bool shown_as_target = false;
    };
    // The dot that begins .profile starts no extension, so IFS_EXT is present but empty, and the
    // folder of a file directly below the root is "/". A path ending in a slash or not beginning
    // with one has no description.
    const Ifs files[] = {
        {"/home/dev/build.sh",
         command_form::Values{
             {"IFS_DIR", "/home/dev"}, {"IFS_EXT", "sh"}, {"IFS_NAME", "build.sh"}, {"IFS_PATH", "/home/dev/build.sh"}}},
        {"/.profile",
         command_form::Values{{"IFS_DIR", "/"}, {"IFS_EXT", ""}, {"IFS_NAME", ".profile"}, {"IFS_PATH", "/.profile"}}},
        {"/home/dev/", std::nullopt},
        {"relative", std::nullopt},
        // Only a plain file is described: not a folder, not a link (whatever
        // kind the host gives it), not another kind of object.
        {"/home/dev/sub", std::nullopt, rudiv::ifs::kDirectoryKind},
        {"/home/dev/latest.sh", std::nullopt, 0, true},
        {"/home/dev/old.sh", std::nullopt, rudiv::ifs::kLinkKind},
        {"/home/dev/to-file.sh", std::nullopt, 0, false, true},
        {"/home/dev/fifo", std::nullopt, 5},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        rudiv::ifs::AttributeEntry entry;
        entry.object_kind = f.kind;
        entry.symbolic_link = f.link;
        entry.link_shown_as_target = f.shown_as_target;
        auto item = mp::describe_ifs_item(f.path, entry);
        // Fatal, because the comparison below reads both optionals; once they agree, a case
        // without a description has nothing more to check.
        ASSERT_EQ(item.has_value(), f.variables.has_value());
        if (!item) continue;
        EXPECT_EQ(item->object_type, "*IFS");
        EXPECT_FALSE(item->qsys_item);
        EXPECT_EQ(item->variables, *f.variables);
    }
}

TEST(CopyTickets, IssueResolveExpiryAndEviction) {
    base::async::ManualClock clock;
    int next = 0;
    // Replaces the source of tickets with a counter, so their digits are known in advance.
    // Thirty-two hexadecimal digits and the terminating null fill the 33 characters exactly.
    // `next` is captured by reference and is declared before `tickets`, so it outlives the
    // generator.
    cp::CopyTickets tickets(clock, [&next]() -> std::expected<std::string, std::string> {
        char text[33];
        std::snprintf(text, sizeof text, "%032X", ++next);
        return std::string(text);
    });
    windows_shell_common::CopySelection selection{.kind = "members",
                                .library = "DRVLIB",
                                .source_file = "QRPGLESRC",
                                .paths = {"/QSYS/DRVLIB/QRPGLESRC/A.rpgle"},
                                .relative_paths = {"A.rpgle"},
                                .host = "ZIDHOST",
                                .user = "DEV"};
    auto issued = tickets.issue(selection);
    ASSERT_TRUE(issued);
    const std::string first = issued->ticket;
    EXPECT_EQ(first, "00000000000000000000000000000001");
    auto again = tickets.resolve(first);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *issued);
    EXPECT_EQ(tickets.resolve(first), *issued) << "a ticket answers any number of times";
    // Ends in a, which is 10, while only number 1 has been issued so far. A ticket that does not
    // exist gets the same answer as one that has expired.
    EXPECT_EQ(tickets.resolve("0000000000000000000000000000000a").error(), cp::kTicketExpired);
    // 3599.9 s old is valid, 3600 s is not.
    clock.advance(std::chrono::milliseconds(3599900));
    EXPECT_TRUE(tickets.resolve(first));
    // 3599.9 s and 0.1 s make 3600 s, the first age at which the ticket is refused. Resolving it
    // in between has not extended its life.
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(tickets.resolve(first).error(), cp::kTicketExpired);
    // 64 held: the 65th issue evicts the oldest.
    std::vector<std::string> issued_tickets;
    // The clock moves one millisecond per issue, so the tickets differ in age and the oldest is
    // well defined. All 65 are made within 65 ms, so the first one is missing because of the limit
    // of 64 and not because of its age.
    for (int i = 0; i < 65; ++i) {
        auto t = tickets.issue(selection);
        ASSERT_TRUE(t);
        issued_tickets.push_back(t->ticket);
        clock.advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(tickets.resolve(issued_tickets.front()).error(), cp::kTicketExpired);
    // The second ticket must survive: one eviction makes room for one new ticket.
    EXPECT_TRUE(tickets.resolve(issued_tickets[1]));
    EXPECT_TRUE(tickets.resolve(issued_tickets.back()));
    // The selection as the copy-context reply shows it.
    EXPECT_EQ(boost::json::serialize(issued->serialize()),
              R"({"kind":"members","library":"DRVLIB","sourceFile":"QRPGLESRC","paths":["/QSYS/DRVLIB/QRPGLESRC/A.rpgle"],)"
              R"("relativePaths":["A.rpgle"],"host":"ZIDHOST","user":"DEV","ticket":"00000000000000000000000000000001"})");
}

TEST(MountPaths, RootAndMatchesOfTheLayout) {
    using voduzo::mount_layout::MountLayout;
    const MountLayout root_only{{.path = "/home/dev", .mount_at = "/"}};
    EXPECT_EQ(cp::remote_root(root_only), "/home/dev");
    // The trailing slashes of the first entry must not show in the results. The root folder stands
    // second, so remote_root() ignores it, and the third entry lies inside the first, which lets
    // one target match several folders.
    const MountLayout folders{{.path = "/QSYS/DRVLIB/", .mount_at = "/lib/"},
                              {.path = "/", .mount_at = "/"},
                              {.path = "/QSYS/DRVLIB/QRPGLESRC", .mount_at = "/src"}};
    EXPECT_EQ(cp::remote_root(folders), std::nullopt) << "only a first entry at the root gives one";
    struct Case {
        std::string target;
        std::vector<cp::MountPathMatch> matches;
    };
    // A match gives the folder's native path, its place on the drive and the rest of the target
    // below it; for the root, the first two are empty. Matches follow the order of the layout, not
    // the length of the path. DRVLIBX begins with DRVLIB but is another library, so only the root
    // shows it: comparison goes by whole path components.
    const std::vector<Case> cases = {
        {"/QSYS.LIB/DRVLIB.LIB",
         {{"/QSYS.LIB/DRVLIB.LIB", "\\lib", ""}, {"", "", "QSYS.LIB/DRVLIB.LIB"}}},
        {"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE",
         {{"/QSYS.LIB/DRVLIB.LIB", "\\lib", "QRPGLESRC.FILE"},
          {"", "", "QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE"},
          {"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE", "\\src", ""}}},
        {"/QSYS.LIB/DRVLIBX.LIB", {{"", "", "QSYS.LIB/DRVLIBX.LIB"}}},
        {"relative", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(cp::mount_paths_containing(folders, c.target), c.matches);
    }
    // The layout's own /home/dev is put into upper case for the comparison but the target is not,
    // so a caller has to pass its target in upper case already.
    EXPECT_TRUE(cp::mount_paths_containing(root_only, "/HOME/DEV/X").size() == 1);
    EXPECT_TRUE(cp::mount_paths_containing(root_only, "/home/dev/x").empty()) << "targets are upper case";
}

}  // namespace
}  // namespace command_pipe_test
