// The session folder's files: the configuration as JSON values (read and
// written through TOML, compared by meaning with Python's tomllib), its
// normalisation and merges, the session folder and its templates, the login
// files with the sealed key, the configuration updates and the permission
// modes.
#include "ai_support.hpp"

#include "desktop/src/config/toml_value.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/config_updates.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/login_files.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/session_config.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/session_folder.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/templates.hpp"
#include "desktop/src/subsystems/ai/agent/session/permissions/permissions.hpp"

#include <sys/stat.h>

#include <cmath>

namespace ai_files_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;
namespace json = mcp::json;
namespace files = quovanta::subsystems::ai::agent::session::files;
namespace permissions = quovanta::subsystems::ai::agent::session::permissions;
using quovanta::subsystems::protocol::AgentRequestContext;

// Uses lstat, so a symbolic link would report its own mode rather than its target's. The struct
// starts zeroed, so a path that can't be read gives 0, which fails the comparisons with 0700 and
// 0600 below.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The mask drops the file type and the set-id and sticky bits, leaving just the nine
    // permission bits that the tests compare.
    return st.st_mode & 0777;
}

// Python's reading of a TOML text, as sorted compact JSON; dates as their
// ISO text (the conversion gives them as strings).
const char* kTomlToJson = R"(
import sys, json, tomllib, datetime, math
def plain(v):
    if isinstance(v, dict): return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list): return [plain(x) for x in v]
    if isinstance(v, (datetime.date, datetime.time, datetime.datetime)): return "date"
    if isinstance(v, float) and math.isinf(v): return "inf"
    return v
try:
    print(json.dumps(plain(tomllib.loads(sys.stdin.read())), sort_keys=True, separators=(",", ":")))
except Exception as e:
    print("ERROR", e)
)";

// The expected strings in these tests list object keys alphabetically, whatever order the input
// had. A new case has to be written the same way, or the text comparison fails although the values
// agree.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// Puts a carriage return before each line feed without looking at what stands before it, so text
// already in CRLF form would get a second one. It is meant for input with plain line feeds.
std::string replace_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\r\n";
        else out.push_back(c);
    }
    return out;
}

// Each value goes to TOML, back through our own reader, and then through Python. The first
// comparison shows that writer and reader agree with each other, the second that they haven't
// merely agreed on a private reading of the format. The values aim at quoting of keys and strings,
// empty tables, arrays mixing types, and both ends of the signed 64-bit range.
TEST(AiConfigToml, StoredValuesMeanTheSameToTomllib) {
    const std::vector<std::string> values = {
        R"({"model":"m1","model_reasoning_effort":"high"})",
        R"({"a":{"b":{"c":1}},"a b":"spaced key","q\"uote":"x\\y\n\t\"z"})",
        R"({"mcp_servers":{"quovanta_mcp":{"args":["--x","y"],"command":"/p/q","env":{"CLIENT_UUID":"u","A":""}}}})",
        R"({"empty":{},"nested":{"empty":{}},"list":[],"mixed":[1,"two",{"three":3}],"tables":[{"k":1},{"k":2}]})",
        R"({"n":-9223372036854775808,"m":9223372036854775807,"f":1.5,"g":-0.0,"h":1e300,"t":true,"u":false})",
        R"({"unicode":"é日本\u0001\u007f","ctl":"\u0000"})",
        R"({"projects":{"/tmp/a \"b\"/c":{"trust_level":"trusted"}}})",
        // Keys that once were written bare: each broke every later read.
        R"({"a'b":1,"k\ney":{"x":1},"tab\t":1,"":2,"é":3,"a.b":{"c.d":[{"e f":1}]}})",
        R"({"projects":{"/home/u/O'Neil/app":{"trust_level":"trusted"}}})",
    };
    for (const auto& text : values) {
        const json::Value value = parse(text);
        auto toml = quovanta::config::value_to_toml(value);
        ASSERT_TRUE(toml) << text << ": " << toml.error();
        auto back = quovanta::config::toml_to_value(*toml);
        ASSERT_TRUE(back) << *toml;
        EXPECT_EQ(compact(*back), compact(value)) << *toml;
        // The script takes the TOML on its standard input and prints JSON. GTEST_SKIP leaves the
        // whole test function at once, so the checks that need no Python stand above it and have
        // already run for the current value.
        auto python = run_python(kTomlToJson, *toml);
        if (!python) GTEST_SKIP() << "python3 is not installed";
        EXPECT_EQ(parse(*python), value) << *toml << " -> " << *python;
    }
}

// Here the TOML is written by hand, covering forms of input that a round trip through our own
// writer need not produce: literal and multi-line strings, hexadecimal, octal and binary integers,
// dates, dotted keys and arrays of tables.
TEST(AiConfigToml, ReadingFollowsTomllib) {
    // Texts of the forms a configuration holds, read by both.
    const std::vector<std::string> texts = {
        "a = 1\n[t]\nx = \"y\"\n[t.u]\nz = [1, 2]\n",
        "inline = { a = 1, b = { c = \"d\" } }\n[[arr]]\nk = 1\n[[arr]]\nk = 2\n",
        "s = 'literal \\ text'\nm = \"\"\"\nmulti\nline\"\"\"\nhex = 0xff\noct = 0o17\nbin = 0b101\nf = 6.02e23\ninf = inf\n",
        "d = 1979-05-27\nt = 07:32:00\ndt = 1979-05-27T07:32:00Z\n",
        "\"quoted key\" = true\ndotted.key.path = \"v\"\n",
    };
    for (const auto& text : texts) {
        auto ours = quovanta::config::toml_to_value(text);
        ASSERT_TRUE(ours) << text << ours.error();
        auto python = run_python(kTomlToJson, text);
        if (!python) GTEST_SKIP() << "python3 is not installed";
        json::Value theirs = parse(*python);
        // inf has no JSON form: compare it apart.
        ASSERT_TRUE(theirs.is_object()) << *python;
        // The script turns infinity into the string "inf", which can't equal the double that our
        // reader gives. So our side is checked with isinf, and the key is then erased from both
        // values to let the rest be compared as a whole.
        if (theirs.as_object().find("inf")) {
            EXPECT_TRUE(std::isinf(ours->get("inf")->as_double()));
            theirs.as_object().erase("inf");
            ours->as_object().erase("inf");
        }
        // The script reduces dates and times to the bare marker "date", so their text can't be
        // compared. It is enough that our reader gives a string; the key then leaves both sides
        // before the full comparison.
        for (const char* date : {"d", "t", "dt"}) {
            const json::Value* marked = theirs.get(date);
            // The marker is tested as well as the key because "t" is also the name of a table in
            // the first text. There the value is an object, so it is passed over here and stays
            // part of the comparison below.
            if (!marked || !marked->is_string() || marked->as_string() != "date") continue;
            EXPECT_TRUE(ours->get(date)->is_string()) << date;
            theirs.as_object().erase(date);
            ours->as_object().erase(date);
        }
        // By now the infinity and date keys are gone from both values, so everything left must
        // match exactly, nested tables and arrays included.
        EXPECT_EQ(*ours, theirs) << text;
    }
    // Four malformed texts: a key without a value, a table header that isn't closed, a key defined
    // twice, and an inline table broken over two lines. The last matters because the normaliser
    // exists for blocks spread over lines like that, while the reader itself must refuse them.
    for (const char* bad : {"a = ", "[t\nx=1", "a = 1\na = 2\n", "x = {a = 1,\n b = 2}\n"})
        EXPECT_FALSE(quovanta::config::toml_to_value(bad)) << bad;
}

TEST(AiConfigToml, NullAndHugeIntegersCannotBeStored) {
    // TOML has no null, and here it sits one level down, so the writer has to notice it while
    // descending. The exact message is checked, and store_session_config reports such a failure
    // behind its own prefix.
    EXPECT_EQ(quovanta::config::value_to_toml(parse(R"({"a":{"b":null}})")).error(), "null cannot be stored in TOML");
    // 18446744073709551615 is 2^64 - 1, above the signed 64-bit maximum of 9223372036854775807
    // that the round trip test stores successfully.
    EXPECT_FALSE(quovanta::config::value_to_toml(parse(R"({"a":18446744073709551615})")));
    // A TOML document is a table at its root, so an array can't be stored there even though arrays
    // are fine as values inside one.
    EXPECT_FALSE(quovanta::config::value_to_toml(parse("[1]")));
}

// One input text and what the normaliser should return for it. An empty optional is a different
// outcome from a returned text equal to the input: it says that there was nothing to rewrite.
struct NormalizeCase {
    const char* name;
    std::string text;
    std::optional<std::string> normalized;  // none: left as it is
};

TEST(AiConfigNormalize, EnvBlocksBecomeSections) {
    // In the first case the header, the command, the opening line, two entries and the closing
    // brace make six lines. The result has five: the header, the command, the new
    // [mcp_servers.x.env] header and the two entries. Commas ending an entry go, while a comma
    // inside a string such as "x,y" stays. A rewritten text has plain line feeds and none at its
    // end; a text left alone keeps its bytes.
    const std::vector<NormalizeCase> cases = {
        {"the six lines become five", "[mcp_servers.x]\ncommand = \"c\"\nenv = {\n  A = \"1\",\n  B = \"2\",\n}\n",
         "[mcp_servers.x]\ncommand = \"c\"\n[mcp_servers.x.env]\nA = \"1\"\nB = \"2\""},
        {"no opening line, CRLF and no final line feed", "[a]\r\nx = 1", std::nullopt},
        {"ends inside a block", "[a]\nenv = {\n  A = \"1\",\n", std::nullopt},
        {"brace shares a line with an entry", "[a]\nenv = {\n  A = \"1\" }\n[b]\n", std::nullopt},
        {"inner commas stay", "[a]\nenv = {\n  A = \"x,y\",\n}\n", "[a]\n[a.env]\nA = \"x,y\""},
        {"an empty block disappears", "[a]\nx = 1\nenv = {\n\n}\ny = 2\n", "[a]\nx = 1\ny = 2"},
        {"loses CR and final line feed", "[a]\r\nenv = {\r\n A = \"1\"\r\n}\r\n", "[a]\n[a.env]\nA = \"1\""},
        {"array of tables header names its table", "[[servers]]\nenv = {\n A = \"1\"\n}\n", "[[servers]]\n[servers.env]\nA = \"1\""},
        {"a one-line inline table is left alone", "[a]\nenv = { A = \"1\" }\n", std::nullopt},
        {"a block before any table leaves the file alone", "env = {\n A = \"1\"\n}\n[a]\n", std::nullopt},
        // Keys after the block stay in their table: the section comes at the
        // table's end.
        {"keys after the block keep their table", "[a]\nenv = {\n A = \"1\",\n}\ncommand = \"c\"\n[b]\nx = 2\n",
         "[a]\ncommand = \"c\"\n[a.env]\nA = \"1\"\n[b]\nx = 2"},
    };
    for (const auto& c : cases) {
        // Compares optionals, so a case marked as untouched fails if any text is returned, even
        // one identical to the input.
        EXPECT_EQ(files::normalize_config_text(c.text), c.normalized) << c.name;
        // Untouched cases go no further, since some of them, such as the block that is never
        // closed, aren't valid TOML and couldn't pass the parse below.
        if (!c.normalized) continue;
        // Same meaning as Python reads the block written the TOML way.
        auto ours = quovanta::config::toml_to_value(*c.normalized);
        ASSERT_TRUE(ours) << c.name;
        auto python = run_python(kTomlToJson, *c.normalized);
        // Unlike in the tests above, a missing Python just drops this one check. The loop goes on,
        // because the comparison with the expected text has already done the main work.
        if (python) {
            EXPECT_EQ(parse(*python), *ours) << c.name;
        }
    }
}

// Covers the path through the file: reading normalises the text, writes the normalised form back
// and returns its value, so a read can change the disk. Both effects are checked, first the value
// and then the bytes.
TEST(AiConfigNormalize, ReadingNormalisesTheFileAndReportsBadToml) {
    AiWorld world;
    const fs::path dir = world.session_dir();
    write_file(files::session_config_path(dir), "[mcp_servers.x]\ncommand = \"c\"\nenv = {\n  A = \"1\",\n}\n");
    auto value = files::read_session_config(dir);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(compact(*value), R"({"mcp_servers":{"x":{"command":"c","env":{"A":"1"}}}})");
    EXPECT_EQ(read_file(files::session_config_path(dir)), "[mcp_servers.x]\ncommand = \"c\"\n[mcp_servers.x.env]\nA = \"1\"");

    // The block is never closed, so the normaliser leaves it alone and the parser meets the broken
    // text. The error must carry the full path of the file, followed by the parser's own reason.
    write_file(files::session_config_path(dir), "[a]\nenv = {\n  A = \"1\",\n");
    auto bad = files::read_session_config(dir);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("failed to parse session config " + files::session_config_path(dir).string() + " as TOML: ")) << bad.error();
    // A failed store leaves the file as it was.
    const std::string before = read_file(files::session_config_path(dir));
    // The null makes serialising fail. The file still holds the broken text from above, and the
    // comparison after this shows that a store which can't produce TOML doesn't truncate or
    // replace what is there.
    auto stored = files::store_session_config(dir, parse(R"({"a":null})"));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("failed to serialize session config to TOML: "));
    EXPECT_EQ(read_file(files::session_config_path(dir)), before);
}

// The two operations differ in which side wins. Filling keeps the target's value and adds missing
// keys; merging lets the incoming value win. Both descend where the two sides hold objects.
// Otherwise the value counts as a whole: merging [3] into [1,2] gives [3], not a joined list, and
// filling {"c":2} with 5 leaves the object.
TEST(AiConfigMerge, FillAndMerge) {
    struct Case {
        const char* target;
        const char* incoming;
        const char* filled;
        const char* merged;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"t":{"x":1}})", R"({"a":2,"b":3,"t":{"x":2,"y":3}})", R"({"a":1,"b":3,"t":{"x":1,"y":3}})", R"({"a":2,"b":3,"t":{"x":2,"y":3}})"},
        {R"({"a":{"b":1}})", R"("s")", R"({"a":{"b":1}})", R"("s")"},
        {R"({"a":{"c":2}})", R"({"a":{"b":1}})", R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1,"c":2}})"},
        {R"({"a":{"c":2}})", R"({"a":5})", R"({"a":{"c":2}})", R"({"a":5})"},
        {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[1,2]})", R"({"a":[3]})"},
    };
    for (const auto& c : cases) {
        // Both functions change their first argument in place, so each starts from its own fresh
        // parse of the target.
        json::Value filled = parse(c.target);
        files::fill_missing_config(filled, parse(c.incoming));
        EXPECT_EQ(compact(filled), c.filled);
        json::Value merged = parse(c.target);
        files::merge_config_value(merged, parse(c.incoming));
        EXPECT_EQ(compact(merged), c.merged);
    }
}

TEST(AiSessionFolder, ServerFolderNames) {
    // The name comes from the part after the scheme and before the next slash. Characters other
    // than letters, digits and hyphens turn into underscores, and leading underscores go.
    // "[::1]:4875" becomes "___1__4875" and then "1__4875"; the two bytes of the accented letter
    // become two underscores, which are trimmed as well. If nothing is left, as with "___" or
    // "/x", the name is "default". Letter case is kept.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "default"},
        {"___", "default"},
        {"://", "default"},
        {"/x", "default"},
        {"https://host.lan:8443/ui", "host_lan_8443"},
        {"HTTPS://Host-1", "Host-1"},
        {"http://[::1]:4875", "1__4875"},
        {"http://\xc3\xa9xample.com", "xample_com"},
        {"no-scheme-host/path", "no-scheme-host"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(files::server_folder_name(url), name) << url.value_or("(none)");
}

TEST(AiSessionFolder, ProjectTrust) {
    AiWorld world;
    const fs::path dir = world.session_dir("s");
    const fs::path file = files::session_config_path(dir);
    // The path contains slashes and may contain dots, so it has to be a quoted key in the header.
    // Unquoted, it would not name a single table.
    const std::string header = "[projects.\"" + dir.string() + "\"]";
    fs::create_directories(dir / ".codex");
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    };
    // The function edits text instead of rewriting the parsed value, so the expected bytes matter:
    // content that was there stays in place, and a section that already exists gets the missing
    // line before the next header. An explicit "untrusted" counts as a decision and isn't
    // overturned.
    const std::vector<Case> cases = {
        {"a new file has two lines", std::nullopt, header + "\ntrust_level = \"trusted\"\n"},
        {"white space only: the header follows it directly", std::string("  \n"), "  \n" + header + "\ntrust_level = \"trusted\"\n"},
        {"text without a final line feed", std::string("model = \"m\""), "model = \"m\"\n\n" + header + "\ntrust_level = \"trusted\"\n"},
        {"the section without the trust line gets it before the next table", header + "\nx = 1\n[next]\ny = 2\n",
         header + "\nx = 1\ntrust_level = \"trusted\"\n\n[next]\ny = 2\n"},
        {"an existing other trust level is kept", header + "\ntrust_level = \"untrusted\"\n", header + "\ntrust_level = \"untrusted\"\n"},
    };
    for (const auto& c : cases) {
        // Each case starts without a file, so the one whose earlier text is empty really tests
        // creation and doesn't see the result of the case before it.
        fs::remove(file);
        if (c.before) write_file(file, *c.before);
        ASSERT_TRUE(files::ensure_project_trust(dir)) << c.name;
        EXPECT_EQ(read_file(file), c.after) << c.name;
        EXPECT_TRUE(quovanta::config::toml_to_value(read_file(file))) << c.name;
    }
    // Already trusted: the file is not written again.
    write_file(file, header + "\ntrust_level = \"trusted\"\n");
    const auto written = fs::last_write_time(file);
    // The time is moved back an hour so that a rewrite would show. Without this, a second write
    // could fall within the clock's resolution and leave the same time stamp.
    fs::last_write_time(file, written - std::chrono::hours(1));
    ASSERT_TRUE(files::ensure_project_trust(dir));
    EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));
}

// Builds a request context from the three fields that matter to session preparation. An empty
// optional is passed on as empty, which is how the tests stand for a client that didn't send the
// value.
AgentRequestContext context(std::optional<std::string> url, std::optional<std::string> cookie, std::optional<std::string> uuid) {
    AgentRequestContext c;
    c.server_url = std::move(url);
    c.cookie = std::move(cookie);
    c.client_uuid = std::move(uuid);
    return c;
}

TEST(AiSessionFolder, PreparationMakesAPrivateFolderFromTheTemplates) {
    AiWorld world;
    write_file(world.home() / ".codex/config.toml", "# the user's own\n");
    const auto state = world.state();
    // The cookie holds a double quote and a backslash on purpose. Put into the TOML template
    // unescaped, the quote would end its string early and the file would not parse.
    auto prepared = files::prepare_session_files(state, context("http://host:1/x", "sys_sesid=a\"b\\c", "uuid-1"));
    ASSERT_TRUE(prepared) << prepared.error()->display();
    const fs::path dir = world.session_dir("host_1");
    EXPECT_EQ(*prepared, dir);
    // The user's configuration is never changed once it exists.
    EXPECT_EQ(read_file(world.home() / ".codex/config.toml"), "# the user's own\n");
    // The modes are compared exactly, so any group or other bit fails the test. The parents of the
    // session folder are covered as well as the folder itself.
    for (const fs::path& folder : {world.data() / "Quovanta/ai", dir, dir / ".codex", dir / ".codex/history", dir / ".codex/artifacts", dir / ".codex/rules"})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    for (const char* name : {"openai-api-key.file", "login.file", "chatgpt.file", "config.toml", "rules/default.rules"})
        EXPECT_EQ(mode_of(dir / ".codex" / name), 0600u) << name;
    EXPECT_EQ(mode_of(dir / "AGENTS.md"), 0600u);
    EXPECT_EQ(read_file(dir / "AGENTS.md"), read_file(world.templates() / "AGENTS.md.file"));

    auto config = files::read_session_config(dir);
    ASSERT_TRUE(config) << config.error();
    const json::Value& mcp = *config->get("mcp_servers");
    // The expected command is the resolved path of the packaged program, so it is made canonical
    // here too; otherwise a link on the way to the package would make the strings differ. The
    // second server's program is expected in the same folder.
    const fs::path bin = fs::canonical(fs::path(ai_package_dir()) / "mcp/quovanta-mcp");
    EXPECT_EQ(mcp.get("quovanta_mcp")->get("command")->as_string(), bin.string());
    EXPECT_EQ(mcp.get("dravenhol")->get("command")->as_string(), (bin.parent_path() / "dravenhol-mcp").string());
    EXPECT_EQ(mcp.get("quovanta_mcp")->get("env")->get("CLIENT_UUID")->as_string(), "uuid-1");
    // The quote and the backslash of the cookie arrive escaped: the file parses.
    EXPECT_EQ(mcp.get("quovanta_mcp")->get("env")->get("QUOVANTA_COOKIE")->as_string(), "sys_sesid=a\"b\\c");
    EXPECT_EQ(mcp.get("quovanta_mcp")->get("env")->get("QUOVANTA_SERVER")->as_string(), "http://host:1/x");
    EXPECT_EQ(config->get("projects")->get(dir.string())->get("trust_level")->as_string(), "trusted");
    EXPECT_EQ(permissions::classify_permission_mode(*config), permissions::EffectiveMode::Workspace);

    // At session end the cookie goes; the rest stays.
    ASSERT_TRUE(files::blank_session_cookie(dir, "sys_sesid=a\"b\\c"));
    // Searches the raw file, not the parsed value, so a copy of the cookie left anywhere in the
    // text would be found. The search is for its name, which holds no characters that escaping
    // would change.
    EXPECT_EQ(read_file(files::session_config_path(dir)).find("sys_sesid"), std::string::npos);
    EXPECT_EQ(files::read_session_config(dir)->get("mcp_servers")->get("quovanta_mcp")->get("env")->get("CLIENT_UUID")->as_string(), "uuid-1");
}

// Prepares a session, changes its files as a user or an earlier session might, then prepares
// again. The template fills gaps in the configuration but doesn't undo changes, with one
// exception: the path of the server program is set afresh, since an old one may no longer lead
// anywhere.
TEST(AiSessionFolder, LaterPreparationsKeepWhatTheSessionsChanged) {
    AiWorld world;
    const auto state = world.state();
    ASSERT_TRUE(files::prepare_session_files(state, context(std::nullopt, std::nullopt, "uuid-1")));
    const fs::path dir = world.session_dir();
    auto config = *files::read_session_config(dir);
    config.as_object().set("model", "m-user");
    // An empty string is a value someone set, not a gap. The second preparation must leave it and
    // not put the template's value back.
    config.as_object().find("mcp_servers")->as_object().find("dravenhol")->as_object().find("env")->as_object().set("DRAVENHOL_API_URL", "");
    config.as_object().find("mcp_servers")->as_object().set("extra", json::object({{"command", "x"}}));
    config.as_object().find("mcp_servers")->as_object().find("quovanta_mcp")->as_object().set("command", "/old/path");
    ASSERT_TRUE(files::store_session_config(dir, config));
    write_file(dir / "AGENTS.md", "mine");
    write_file(dir / ".codex/rules/default.rules", replace_crlf(read_file(dir / ".codex/rules/default.rules")));
    // Taken after the CRLF version is written, so an equal time later means that the second
    // preparation didn't touch the file. Its bytes differ from the template by then, which means
    // the comparison has to ignore line ends.
    const auto rules_time = fs::last_write_time(dir / ".codex/rules/default.rules");
    write_file(dir / ".codex/chatgpt.file", "{\"old\":1}");
    write_file(world.templates() / "AGENTS.md.file", "changed template");

    // A session without a client uuid keeps the earlier one.
    ASSERT_TRUE(files::prepare_session_files(state, context(std::nullopt, std::nullopt, std::nullopt)));
    auto after = *files::read_session_config(dir);
    EXPECT_EQ(after.get("model")->as_string(), "m-user");
    const json::Value& mcp = *after.get("mcp_servers");
    EXPECT_EQ(mcp.get("dravenhol")->get("env")->get("DRAVENHOL_API_URL")->as_string(), "");
    EXPECT_TRUE(mcp.get("extra"));
    EXPECT_NE(mcp.get("quovanta_mcp")->get("command")->as_string(), "/old/path");
    EXPECT_EQ(mcp.get("quovanta_mcp")->get("env")->get("CLIENT_UUID")->as_string(), "uuid-1");
    EXPECT_EQ(read_file(dir / "AGENTS.md"), "mine");
    EXPECT_EQ(read_file(dir / ".codex/chatgpt.file"), "");
    // Differing in line ends only: not rewritten.
    EXPECT_EQ(fs::last_write_time(dir / ".codex/rules/default.rules"), rules_time);
}

TEST(AiSessionFolder, PreparationFailuresNameTheirStep) {
    AiWorld world;
    auto state = world.state();
    // Points the state at a file that doesn't exist. The message has to name this path, so that
    // whoever reads it can tell which template is missing.
    state.config_template = world.templates() / "missing.file";
    auto missing = files::prepare_session_files(state, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error()->display(), "failed to read config template " + state.config_template.string());

    // Starts again from a fresh state, because the one above still carries the missing path and
    // would fail at the earlier step.
    state = world.state();
    // The string is never closed, so reading the template works and parsing the rendered text
    // fails. The error names the template, which is the file that has to be corrected, and not the
    // session's own configuration.
    write_file(world.templates() / "config.toml.file", "a = \"{server_url}\n");
    auto broken = files::prepare_session_files(state, {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error()->display(), "failed to parse rendered session config template " + state.config_template.string() + " as TOML");

    // Comes last because HOME stays unset until the end of the test. The template path has been
    // fresh since the step above, so the missing HOME is what remains to fail.
    ScopedEnv no_home("HOME", std::nullopt);
    auto homeless = files::prepare_session_files(world.state(), {});
    ASSERT_FALSE(homeless);
    EXPECT_EQ(homeless.error()->display(), "failed to resolve HOME for Codex config");
}

TEST(AiSessionFolder, UnderTheSharedTemporaryFolderOnlyFoldersOfTheUsersOwnAreUsed) {
    // Without a data folder the sessions lie in the temporary folder, where
    // anyone may have made "Quovanta" first.
    AiWorld world;
    const fs::path temp = world.root() / "tmp";
    fs::create_directories(temp);
    // These four settings work together. With XDG_DATA_HOME and HOME unset, the sessions fall back
    // to the temporary folder, which TMPDIR moves inside the test's own world. CODEX_HOME is
    // needed because without it and HOME the preparation would stop at the HOME error seen in the
    // test before.
    ScopedEnv tmpdir("TMPDIR", temp.string());
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv codex_home("CODEX_HOME", (world.home() / ".codex").string());
    const fs::path shared = temp / "Quovanta";
    struct Case {
        const char* what;
        void (*make)(const fs::path& shared);
        // Giving a folder to another user takes root's rights, so a case that does this is passed
        // over when the test runs as an ordinary user.
        bool needs_root;
    };
    const Case refused[] = {
        {"open to others",
         [](const fs::path& s) {
             // The mode is set by chmod after creation because the process's umask limits the mode
             // of a new folder. Without the separate call the folder might not be open to others
             // at all.
             fs::create_directories(s / "ai");
             ::chmod(s.c_str(), 0777);
         },
         false},
        {"its sessions folder open to the group",
         [](const fs::path& s) { fs::create_directories(s / "ai"); ::chmod((s / "ai").c_str(), 0770); }, false},
        {"a link", [](const fs::path& s) {
             // The target belongs to the user and is private, so nothing about it gives a reason
             // to refuse. The case passes only if the link itself is noticed.
             fs::create_directories(s.parent_path() / "elsewhere");
             ::chmod((s.parent_path() / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(s.parent_path() / "elsewhere", s);
         }, false},
        {"another user's", [](const fs::path& s) {
             fs::create_directories(s);
             ::chmod(s.c_str(), 0755);
             (void)::chown(s.c_str(), 65534, 65534);
         }, true},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        // remove_all deletes a symbolic link without following it, so the folder that the link
        // pointed to has to be removed by a call of its own.
        fs::remove_all(shared);
        fs::remove_all(temp / "elsewhere");
        c.make(shared);
        auto prepared = files::prepare_session_files(world.state(), {});
        ASSERT_FALSE(prepared);
        EXPECT_NE(prepared.error()->display().find("temporary folder"), std::string::npos)
            << prepared.error()->display();
        // Nothing of the session was written there.
        std::error_code ec;
        // The overload with an error code is used because the one without would throw if the path
        // couldn't be examined. The second check looks at the link's target directly, where a
        // write through the link would have landed.
        EXPECT_FALSE(fs::exists(shared / "ai/default/.codex/config.toml", ec));
        EXPECT_FALSE(fs::exists(temp / "elsewhere/ai/default/.codex/config.toml", ec));
    }
    // Made afresh, it is the user's own and private.
    fs::remove_all(shared);
    fs::remove_all(temp / "elsewhere");
    auto prepared = files::prepare_session_files(world.state(), {});
    ASSERT_TRUE(prepared) << prepared.error()->display();
    EXPECT_EQ(*prepared, shared / "ai/default");
    for (const fs::path& folder : {shared, shared / "ai", shared / "ai/default", shared / "ai/default/.codex"})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    // A second run must accept the folders that the first one made. This ties the check to the
    // creation: if folders were made with a mode that the check refuses, every session after the
    // first would fail.
    EXPECT_TRUE(files::prepare_session_files(world.state(), {}));
}

TEST(AiLoginFiles, TheKeyIsSealedAndSelectorsFollowTheTemplates) {
    AiWorld world;
    // The spaces around the key test trimming: the value read back below has none.
    write_file(world.templates() / "openai-api-key.file", "  sk-template-key-123456  \n");
    write_file(world.templates() / "login.file", "  \n");
    ASSERT_TRUE(files::prepare_session_files(world.state(), {}));
    const fs::path dir = world.session_dir();
    // Read as raw bytes, to see what is really on the disk. The prefix marks the sealed form, and
    // no part of the clear key may be found in the text.
    const std::string stored = read_file(files::api_key_file(dir));
    EXPECT_TRUE(stored.starts_with("qvsealed:1:")) << stored;
    EXPECT_EQ(stored.find("sk-template"), std::string::npos);
    auto key = files::read_session_api_key(dir);
    // The result has two layers: the outer one says whether reading worked, the inner one whether
    // there is a key at all. Both are checked before the key is used.
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->view(), "sk-template-key-123456");
    // A blank login template with a stored key selects the key.
    EXPECT_EQ(read_file(files::login_file(dir)), "apiKey");
    EXPECT_EQ(mode_of(world.data() / "Quovanta/keys/secrets.key"), 0600u);

    // A key in clear (left by hand) is read and sealed on the spot.
    write_file(files::api_key_file(dir), " sk-plain-987654321 ");
    // Reading has a side effect here: it returns the trimmed key and replaces the clear text in
    // the file by its sealed form, which the next check looks for.
    EXPECT_EQ(files::read_session_api_key(dir)->value().view(), "sk-plain-987654321");
    EXPECT_TRUE(read_file(files::api_key_file(dir)).starts_with("qvsealed:1:"));

    // Another user's key file cannot open it: the read fails, it does not
    // hand out text.
    write_file(world.data() / "Quovanta/keys/secrets.key", std::string(32, 'x'));
    ::chmod((world.data() / "Quovanta/keys/secrets.key").c_str(), 0600);
    // The file was sealed under the earlier secret, which has just been overwritten. The outcome
    // must be an error, not an empty optional, which would look the same as having no key.
    auto foreign = files::read_api_key_file(dir);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error()->display().starts_with("failed to read OpenAI API key file ")) << foreign.error()->display();

    // The mask shows the first three and the last four characters. For a key as short as "short"
    // those seven would cover all of it, so a fixed row of eight asterisks is given, which doesn't
    // tell the length either.
    EXPECT_EQ(files::mask_api_key("sk-abcdefghijklmnop"), "sk-...mnop");
    EXPECT_EQ(files::mask_api_key("short"), "********");
}

TEST(AiLoginFiles, AWhiteSpaceLoginTemplateWithoutAKeyStaysBlank) {
    AiWorld world;
    write_file(world.templates() / "login.file", "  \n");
    ASSERT_TRUE(files::prepare_session_files(world.state(), {}));
    // Without a key there is nothing to select, so the template's white space is copied as it is.
    // Reading it succeeds and yields no selector, which keeps "not chosen" apart from a failed
    // read.
    EXPECT_EQ(read_file(files::login_file(world.session_dir())), "  \n");
    EXPECT_FALSE(*files::read_login_selector(world.session_dir()));
}

TEST(AiConfigUpdates, Requests) {
    AiWorld world;
    const fs::path dir = world.session_dir();
    struct Case {
        const char* name;
        const char* before;
        const char* request;
        const char* answer;
        const char* after;  // the file's value; null: unchanged
    };
    const char* base = R"({"mcp_servers":{"x":{"command":"c"}},"model":"m0"})";
    // A patch merges deeply, "replace" drops everything outside the payload, and "replace_keys"
    // swaps each named top-level key whole, so "mcp_servers" ends up empty while "model" stays.
    // Modes are matched by exact case, hence "Replace" acts as a patch. Without a payload or
    // config the request's other members are the patch, "id" included. A payload that is present
    // but null is refused without falling back to "config".
    const std::vector<Case> cases = {
        {"patch keeps the MCP entry", base, R"({"type":"bridge/config/update","payload":{"model":"m1"}})",
         R"({"mode":"patch","payload":{"mcp_servers":{"x":{"command":"c"}},"model":"m1"},"type":"bridge/config/snapshot"})", nullptr},
        {"replace leaves only the payload", base, R"({"type":"bridge/config/update","mode":"replace","payload":{"model":"m1"}})",
         R"({"mode":"replace","payload":{"model":"m1"},"type":"bridge/config/snapshot"})", nullptr},
        {"Replace is a patch", base, R"({"type":"bridge/config/update","mode":"Replace","payload":{"model":"m1"}})",
         R"({"mode":"patch","payload":{"mcp_servers":{"x":{"command":"c"}},"model":"m1"},"type":"bridge/config/snapshot"})", nullptr},
        {"replace_keys empties a table", base, R"({"type":"bridge/config/update","mode":"replace_keys","payload":{"mcp_servers":{}}})",
         R"({"mode":"patch","payload":{"mcp_servers":{},"model":"m0"},"type":"bridge/config/snapshot"})", nullptr},
        {"inline members", base, R"({"type":"bridge/config/update","model":"m2","id":4})",
         R"({"mode":"patch","payload":{"id":4,"mcp_servers":{"x":{"command":"c"}},"model":"m2"},"type":"bridge/config/snapshot"})", nullptr},
        {"a null payload is refused even with a config", base, R"({"type":"bridge/config/update","payload":null,"config":{"a":1}})",
         R"({"message":"bridge/config/update requires an object payload or config value","type":"bridge/error"})", base},
        {"an array payload is refused", base, R"({"type":"bridge/config/update","payload":[1]})",
         R"({"message":"bridge/config/update requires an object payload or config value","type":"bridge/error"})", base},
        {"deep patch", R"({"a":{"c":2}})", R"({"type":"bridge/config/update","config":{"a":{"b":1}}})",
         R"({"mode":"patch","payload":{"a":{"b":1,"c":2}},"type":"bridge/config/snapshot"})", nullptr},
        {"get", base, R"({"type":"bridge/config/get"})",
         R"({"capabilities":{"mcpOAuthBrowser":true},"mode":"full","payload":{"mcp_servers":{"x":{"command":"c"}},"model":"m0"},"type":"bridge/config/snapshot"})",
         base},
    };
    for (const auto& c : cases) {
        // Writes the starting state anew for each case, since the handler changes the file and the
        // cases would otherwise depend on their order.
        ASSERT_TRUE(files::store_session_config(dir, parse(c.before)));
        auto answer = files::handle_config_request(parse(c.request), dir);
        // A refused request still succeeds as a call: the refusal is an answer of type
        // "bridge/error". A failed result is kept for trouble with the file, as in the check after
        // the loop.
        ASSERT_TRUE(answer) << c.name << ": " << answer.error()->display();
        EXPECT_EQ(compact(*answer), c.answer) << c.name;
        // A null `after` means that the file must equal the payload in the answer, so what the
        // client is told is what was stored. An error answer has no payload to dereference, so
        // such a case has to give its `after` explicitly.
        const json::Value expected = c.after ? parse(c.after) : *answer->get("payload");
        if (answer->get("payload") || c.after) {
            EXPECT_EQ(compact(*files::read_session_config(dir)), compact(expected)) << c.name;
        }
    }
    fs::remove(files::session_config_path(dir));
    auto missing = files::handle_config_request(parse(R"({"type":"bridge/config/get"})"), dir);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error()->display().starts_with("failed to read session config ")) << missing.error()->display();
}

TEST(AiConfigUpdates, TurnDefaults) {
    AiWorld world;
    const fs::path dir = world.session_dir();
    ASSERT_TRUE(files::store_session_config(dir, parse(R"({"model":"m1","model_reasoning_effort":"high"})")));
    // Model and effort are filled in separately, so a turn that brings its own model still gets
    // the stored effort, which the file calls "model_reasoning_effort". The presence of
    // "collaborationMode" turns both off, even with an empty object.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"collaborationMode":{}})", R"({"collaborationMode":{}})"},
        {R"({"model":"mine"})", R"({"effort":"high","model":"mine"})"},
        {R"({})", R"({"effort":"high","model":"m1"})"},
        {R"({"model":"a","effort":"b"})", R"({"effort":"b","model":"a"})"},
    };
    for (const auto& [params, completed] : cases) {
        json::Value p = parse(params);
        ASSERT_TRUE(files::apply_turn_defaults(dir, p));
        EXPECT_EQ(compact(p), completed);
    }
    // An empty model in the file counts as not set. Passing it on would send the turn an empty
    // name, so the parameters must stay an empty object.
    ASSERT_TRUE(files::store_session_config(dir, parse(R"({"model":""})")));
    json::Value p = parse("{}");
    ASSERT_TRUE(files::apply_turn_defaults(dir, p));
    EXPECT_EQ(compact(p), "{}");
}

TEST(AiPermissions, ClassesSnapshotsAndTurns) {
    AiWorld world;
    const fs::path dir = world.session_dir();
    struct Case {
        const char* config;  // null: no file
        const char* mode;
        const char* turn;    // the params a turn/start {} gets
        const char* thread;  // sandbox and approvalPolicy of thread/start, or ""
    };
    // The second case has the sandbox and approval values of the workspace mode but lacks
    // "default_permissions", and that alone makes it "custom". A custom configuration adds nothing
    // to turns or threads. In the last case the snake case settings reach the turn under camel
    // case names, the explicit false is kept, and the unknown "other" is left out.
    const std::vector<Case> cases = {
        {nullptr, "custom", "{}", ""},
        {R"({"sandbox_mode":"workspace-write","approval_policy":"on-request"})", "custom", "{}", ""},
        {R"({"sandbox_mode":"workspace-write","approval_policy":"on-request","default_permissions":":workspace","sandbox_workspace_write":{"network_access":true}})",
         "workspace", R"({"approvalPolicy":"on-request","sandboxPolicy":{"networkAccess":true,"type":"workspaceWrite"}})", "workspace-write on-request"},
        {R"({"sandbox_mode":"danger-full-access","approval_policy":"never","default_permissions":":danger-full-access","sandbox_workspace_write":{"network_access":true}})",
         "full-access", R"({"approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"}})", "danger-full-access never"},
        {R"({"sandbox_mode":"workspace-write","approval_policy":"on-request","default_permissions":":workspace","sandbox_workspace_write":{"writable_roots":["/a"],"exclude_tmpdir_env_var":false,"exclude_slash_tmp":true,"other":1}})",
         "workspace", R"({"approvalPolicy":"on-request","sandboxPolicy":{"excludeSlashTmp":true,"excludeTmpdirEnvVar":false,"type":"workspaceWrite","writableRoots":["/a"]}})",
         "workspace-write on-request"},
    };
    for (const auto& c : cases) {
        // The first case needs the file to be absent, and the others must not see what the case
        // before them stored.
        fs::remove(files::session_config_path(dir));
        if (c.config) {
            ASSERT_TRUE(files::store_session_config(dir, parse(c.config)));
        }
        auto snapshot = permissions::build_permissions_snapshot(dir, std::nullopt);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->get("payload")->get("mode")->as_string(), c.mode);
        EXPECT_FALSE(snapshot->get("id"));
        json::Value params = parse("{}");
        ASSERT_TRUE(permissions::apply_permission_mode_to_turn(dir, params));
        EXPECT_EQ(compact(params), c.turn) << c.mode;
        auto config = permissions::read_session_config_or_empty(dir);
        // The pair holds the sandbox first and the approval policy second. Without a value the
        // expression below gives an empty string, matching the custom cases.
        auto policies = permissions::thread_start_policies(*config);
        EXPECT_EQ(policies ? policies->first.as_string() + " " + policies->second.as_string() : std::string(), c.thread);
    }
    fs::remove(files::session_config_path(dir));
    // The request's id comes back as the JSON it was, here an object with an array, and not turned
    // into text. With no file the three policy fields are null but still present, so a client can
    // rely on the shape of the payload.
    auto snapshot = permissions::build_permissions_snapshot(dir, parse(R"({"n":[1]})"));
    EXPECT_EQ(compact(*snapshot),
              R"({"capabilities":{"permissionsSwitch":true},"id":{"n":[1]},"payload":{"applies":"next-turn","approvalPolicy":null,"defaultPermissions":null,"mode":"custom","sandbox":null,"saved":true},"type":"bridge/permissions/snapshot"})");
    // A mode may be a plain string or an object whose key is the mode and whose value is null.
    // Names are matched by exact case, so "Workspace" is refused, as are numbers and null itself.
    for (const auto& [text, ok] : std::vector<std::pair<const char*, bool>>{
             {R"("workspace")", true}, {R"("full-access")", true}, {R"({"workspace":null})", true}, {R"("Workspace")", false}, {"1", false}, {"null", false}})
        EXPECT_EQ(permissions::parse_permission_mode(parse(text)).has_value(), ok) << text;
}

}  // namespace
}  // namespace ai_files_test
