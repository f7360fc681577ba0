/*
 * Calls the workspace tools in process and checks exact answers, file contents and the published
 * tool definitions. The fixture holds two temporary directories, one as the working directory and
 * root of the tools, the other as a place outside it, to test links and absolute paths that leave
 * the root. Most answers are compared as whole strings with a prefix that separates a tool's own
 * error from refused arguments, so wording and JSON layout are part of what is pinned. The
 * registry tests go through the definitions and call the tools with single members to compare
 * schemas with behaviour. The last test works with a file name that is not UTF-8 and files of
 * several MiB.
 */
#include "support.hpp"
#include "tool_call.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using mcp_test::call;
using mcp_test::outcome;

class WorkspaceTools : public ::testing::Test {
protected:
    // Declared before dir_ on purpose of order: each WorkDir enters its directory when built, so
    // the last one built is the current directory. Destruction runs the other way and steps back
    // through the same directories. Swapping the two members would make relative paths resolve
    // outside the intended root.
    mcp_test::WorkDir outside_;
    mcp_test::WorkDir dir_;  // the working directory
    std::string root() const { return dir_.path().string(); }
};

TEST_F(WorkspaceTools, ReadingTools) {
    // Mixed line ends: read_file shows numbered lines without the CR, read_file_raw returns the
    // bytes unchanged. The final newline does not start a fourth line, so start_line 5 is reported
    // against 3 lines.
    dir_.write("notes.txt", "a\r\nb\nc\n");
    dir_.write("docs/readme.md", "# R");
    dir_.write("bad.txt", "ok\xff");
    dir_.write("empty.txt", "");
    // The repeated key shows which value wins: json_read answers "a": 3, the last one, and lists
    // the keys sorted. json_inspect counts 2 keys, not 3.
    dir_.write("data.json", "{\"b\":1,\"a\":2,\"a\":3}\n");
    std::ofstream(outside_.path() / "far.txt") << "far";
    // Arguments may also be an array, taken by position: [] is too short for the struct and four
    // elements are too many. The raw reader cuts "#L10" and "?raw=1" and decodes "%2F", and it
    // decodes before it checks for escape, so "%2e%2e/x" is refused like "../x". An absolute path
    // outside the root is still readable. An unknown member is ignored by json_validate and
    // refused by json_inspect.
    struct Case {
        std::string tool, args, expected;
    } cases[] = {
        {"read_file", R"({"path":"notes.txt"})", "ok: Workspace file: notes.txt\n\n     1 a\n     2 b\n     3 c"},
        {"read_file", R"({"path":"notes.txt","start_line":5})",
         "error: start_line 5 is beyond the end of notes.txt, which has 3 lines"},
        {"read_file", R"({"path":"empty.txt"})", "ok: Workspace file: empty.txt\n\n"},
        {"read_file", R"({"path":"docs"})", "error: file was not found: " + root() + "/docs"},
        {"read_file", R"({"path":"bad.txt"})",
         "error: failed to read " + root() + "/bad.txt: stream did not contain valid UTF-8"},
        {"read_file", R"({"start_line":1})", "call: invalid arguments for 'read_file': missing field `path`"},
        {"read_file", R"({"path":"notes.txt","start_line":-1})",
         "call: invalid arguments for 'read_file': invalid value: integer `-1`, expected u64"},
        {"read_file", R"({"path":"notes.txt","start_line":"3"})",
         "call: invalid arguments for 'read_file': invalid type: string \"3\", expected u64"},
        {"read_file", R"([])",
         "call: invalid arguments for 'read_file': invalid length 0, expected struct ReadFileArgs with 3 elements"},
        {"read_file", R"(["a","b","c","d"])",
         "call: invalid arguments for 'read_file': invalid length 4, expected fewer elements in array"},
        {"read_file_raw", R"({"path":"notes.txt#L10"})", "ok: a\r\nb\nc\n"},
        {"read_file_raw", R"({"path":"docs%2Freadme.md?raw=1"})", "ok: # R"},
        {"read_file_raw", R"({"path":"../x"})", "error: path escapes the configured source root"},
        {"read_file_raw", R"({"path":"%2e%2e/x"})", "error: path escapes the configured source root"},
        {"read_file_raw", R"({"path":")" + (outside_.path() / "far.txt").string() + "\"}", "ok: far"},
        {"read_file_raw", R"({"path":"a","path":"b"})", "call: invalid arguments for 'read_file_raw': duplicate field `path`"},
        {"json_read", R"({"path":"data.json"})", "ok: Workspace JSON file: data.json\n\n{\n  \"a\": 3,\n  \"b\": 1\n}"},
        {"json_read", R"({"path":"notes.txt"})",
         "error: failed to parse JSON in " + root() + "/notes.txt: expected value at line 1 column 1"},
        {"json_validate", R"({"path":"data.json","extra":1})",
         "ok: {\n  \"path\": \"data.json\",\n  \"top_level_type\": \"object\",\n  \"valid\": true\n}"},
        {"json_inspect", R"({"path":"data.json","extra":1})",
         "call: invalid arguments for 'json_inspect': unknown field `extra`, expected one of `path`, `max_depth`, `max_keys`"},
        {"json_inspect", R"({"path":"data.json","max_keys":1,"max_depth":1})",
         "ok: {\n  \"path\": \"data.json\",\n  \"summary\": {\n    \"key_count\": 2,\n    \"keys\": [\n      {\n        \"key\": \"a\",\n"
         "        \"value\": {\n          \"truncated\": true,\n          \"type\": \"number\"\n        }\n      }\n    ],\n"
         "    \"truncated\": true,\n    \"type\": \"object\"\n  },\n  \"top_level_type\": \"object\",\n  \"valid\": true\n}"},
        {"stat", R"({"path":"nope"})",
         "error: failed to access " + root() + "/nope: No such file or directory (os error 2)"},
    };
    // These cases leave the files as they are, so their order is free.
    for (const auto& c : cases) EXPECT_EQ(outcome(call(c.tool, c.args)), c.expected) << c.tool << " " << c.args;
}

TEST_F(WorkspaceTools, StatDescribesTheLinkTarget) {
    dir_.write("f.txt", "12345");
    // The answer names the link as "path" and the target as "resolved_path"; size, time and the
    // read-only flag come from the target.
    fs::create_symlink(dir_.path() / "f.txt", dir_.path() / "l.txt");
    ::chmod((dir_.path() / "f.txt").c_str(), 0444);
    // 900000 ns is 0.9 ms, so the expected 0 shows that milliseconds are cut, not rounded. Setting
    // explicit times needs ownership rather than write permission, so it works on the file just
    // made read-only.
    struct timespec times[2] = {{0, 900000}, {0, 900000}};  // 0.0009 s after the epoch
    ::utimensat(AT_FDCWD, (dir_.path() / "f.txt").c_str(), times, 0);
    auto a = call("stat", R"({"path":"l.txt"})");
    EXPECT_EQ(outcome(a), "ok: {\n  \"modified_unix_ms\": 0,\n  \"path\": \"l.txt\",\n  \"readonly\": true,\n  \"resolved_path\": \"" +
                              root() + "/f.txt\",\n  \"size\": 5,\n  \"type\": \"file\"\n}");
    EXPECT_NE(outcome(call("stat", R"({"path":"."})")).find("\"type\": \"dir\""), std::string::npos);
}

TEST_F(WorkspaceTools, ListDirOrderAndLinks) {
    // The names are chosen for the sort order. With case folded, "A.txt" comes after "a" and
    // before "a_b", since "." sorts below "_"; plain byte order would put "A.txt" first.
    dir_.write("b.txt", "");
    dir_.write("A.txt", "xy");
    fs::create_directories(dir_.path() / "a_b");
    dir_.write("a/z.txt", "");
    fs::create_directories(outside_.path() / "d");
    std::ofstream(outside_.path() / "d/inner.txt") << "";
    // A link to a directory outside the root: it is listed as an entry, but the recursive listing
    // must not descend to inner.txt.
    fs::create_symlink(outside_.path() / "d", dir_.path() / "linkdir");
    auto one = call("list_dir", R"({"path":"."})");
    ASSERT_FALSE(one.is_error) << one.text;
    // Keeps the order of the answer, unlike a sorted comparison, because the order is what is
    // tested.
    auto names = [](const std::string& text) {
        std::vector<std::string> out;
        auto v = mcp::json::read(text);
        for (const auto& e : v->get("entries")->as_array()) out.push_back(e.get("path")->as_string());
        return out;
    };
    EXPECT_EQ(names(one.text), (std::vector<std::string>{"a", "A.txt", "a_b", "b.txt", "linkdir"}));
    auto all = call("list_dir", R"({"path":".","recursive":true})");
    ASSERT_FALSE(all.is_error) << all.text;
    // Whole paths are compared, not directory by directory: "." < "/" < "_" puts "a/z.txt" after
    // "A.txt" and before "a_b".
    EXPECT_EQ(names(all.text), (std::vector<std::string>{"a", "A.txt", "a/z.txt", "a_b", "b.txt", "linkdir"}));
    // Has to run before the broken link is added to a_b, as it expects an empty listing.
    auto empty = call("list_dir", R"({"path":"a_b"})");
    EXPECT_EQ(outcome(empty), "ok: {\n  \"entries\": [],\n  \"path\": \"a_b\",\n  \"recursive\": false\n}");
    EXPECT_EQ(outcome(call("list_dir", R"({"path":"A.txt"})")), "error: directory was not found: " + root() + "/A.txt");
    // One link without a target fails the listing of its directory, instead of being left out.
    fs::create_symlink(dir_.path() / "gone", dir_.path() / "a_b/broken");
    auto broken = call("list_dir", R"({"path":"a_b"})");
    EXPECT_EQ(outcome(broken), "error: failed to read metadata for " + root() +
                                   "/a_b/broken: No such file or directory (os error 2)");
}

TEST_F(WorkspaceTools, WritingToolsReplaceWholeFilesInsideTheRoot) {
    // Longer than its replacement "new", so a write that did not cut the old content would leave a
    // tail.
    dir_.write("long.txt", "a much longer old text");
    std::ofstream(outside_.path() / "victim.txt") << "keep";
    fs::create_symlink(outside_.path() / "victim.txt", dir_.path() / "out.txt");
    // Order matters here: the first case needs sub to be missing, and the second creates it. For
    // json_write, a null content is a value and gets written, while an absent content is an error.
    struct Case {
        std::string tool, args, expected;
    } cases[] = {
        {"write_file", R"({"path":"sub/new.txt","content":"x"})",
         "error: parent directory does not exist for sub/new.txt. Set create_dirs to true to create it."},
        {"write_file", R"({"path":"sub/new.txt","content":"x","create_dirs":true})", "ok: Wrote workspace file: sub/new.txt"},
        {"write_file", R"({"path":"long.txt","content":"new"})", "ok: Wrote workspace file: long.txt"},
        {"write_file", R"({"path":"long.txt","content":{}})",
         "call: invalid arguments for 'write_file': invalid type: map, expected a string"},
        {"json_write", R"({"path":"j.json","content":{"z":[],"a":{}}})", "ok: Wrote JSON file: j.json"},
        {"json_write", R"({"path":"s.json","content":"{\"a\":1}"})", "ok: Wrote JSON file: s.json"},
        {"json_write", R"({"path":"n.json","content":null})", "ok: Wrote JSON file: n.json"},
        {"json_write", R"({"path":"n.json"})", "call: invalid arguments for 'json_write': missing field `content`"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(call(c.tool, c.args)), c.expected) << c.args;
    EXPECT_EQ(dir_.read("sub/new.txt"), "x");
    EXPECT_EQ(dir_.read("long.txt"), "new");
    // Keys are sorted, empty containers stay on one line and no newline follows the document.
    EXPECT_EQ(dir_.read("j.json"), "{\n  \"a\": {},\n  \"z\": []\n}");
    // String content is stored as a JSON string, quoted and escaped; it is not parsed as JSON
    // first.
    EXPECT_EQ(dir_.read("s.json"), "\"{\\\"a\\\":1}\"");
    EXPECT_EQ(dir_.read("n.json"), "null");
    // Links and absolute paths out of the root are refused; nothing changes there.
    for (const std::string& args : {std::string(R"({"path":"out.txt","content":"x"})"),
                                   R"({"path":")" + (outside_.path() / "victim.txt").string() + R"(","content":"x"})",
                                   R"({"path":")" + (outside_.path() / "new.txt").string() + R"(","content":"x"})"}) {
        // The three targets are a link that leads out of the root, an existing file outside it,
        // and an outside path that does not exist yet.
        auto a = call("write_file", args);
        EXPECT_TRUE(a.is_error) << args;
        EXPECT_TRUE(a.text.starts_with("refusing to write ")) << a.text;
    }
    EXPECT_EQ(outside_.read("victim.txt"), "keep");
    EXPECT_FALSE(fs::exists(outside_.path() / "new.txt"));
}

}  // namespace

namespace {

TEST(Registry, EighteenToolsInRegistryOrder) {
    std::vector<std::string> names;
    for (const auto& d : mcp::tools::list_definitions(quovanta_mcp::tools::all_tools)) names.push_back(d.name);
    // Both the names and their order are compared, so adding, removing or moving a tool means
    // changing this list.
    const std::vector<std::string> expected = {"sql",           "list_dir",         "json_inspect",   "json_read",
                                               "json_patch",    "json_validate",    "json_write",     "read_file",
                                               "read_file_raw", "search",           "stat",           "write_file",
                                               "service_create", "service_get_name", "client",         "menu_tree_read",
                                               "menu_tree_search", "menu_tree_write"};
    EXPECT_EQ(names, expected);
    for (const auto& d : mcp::tools::list_definitions(quovanta_mcp::tools::all_tools)) {
        ASSERT_TRUE(d.annotations.has_value()) << d.name;
        // Every tool that writes says so.
        const bool writes = d.name == "sql" || d.name == "write_file" || d.name == "json_write" ||
                            d.name == "json_patch" || d.name == "service_create" || d.name == "menu_tree_write";
        // Comparing optionals makes an absent hint fail, for read-only tools too. "client" is
        // expected to carry an explicit false although it is not in the list of writers.
        EXPECT_EQ(d.annotations->read_only_hint, d.name == "client" ? std::optional<bool>(false) : std::optional<bool>(!writes)) << d.name;
    }
}

// An integer member's schema admits exactly what the tool reads: its
// "minimum" (or any negative value when it gives none) is accepted, one
// below the minimum is refused. Each call carries that member alone, so the
// call fails on a missing member when the value itself is read.
TEST(Registry, IntegerMembersAdmitWhatTheToolsRead) {
    for (const auto& d : mcp::tools::list_definitions(quovanta_mcp::tools::all_tools)) {
        const auto* props = d.input_schema.get("properties");
        ASSERT_NE(props, nullptr) << d.name;
        for (const auto& [name, schema] : props->as_object()) {  // key, value
            const auto* type = schema.get("type");
            // Members whose "type" is absent, or is not the plain string "integer", are passed
            // over.
            if (!type || !type->is_string() || type->as_string() != "integer") continue;
            const auto* minimum = schema.get("minimum");
            // The parsed minimum may be held as signed or unsigned, so it is read by its kind. A
            // minimum of 1 gives the pair 1 accepted and 0 refused; without a minimum, -1 has to
            // be accepted.
            const std::int64_t lowest = !minimum                                   ? -1
                                        : minimum->kind() == mcp::json::Kind::Signed ? minimum->as_signed()
                                                                                     : static_cast<std::int64_t>(minimum->as_unsigned());
            // Failing is not enough to count as refused, since a lone member usually leaves others
            // missing. The error has to quote the value: "invalid value: integer `-1`, expected
            // u64" counts, "missing field `path`" does not.
            auto refused = [&](std::int64_t v) {
                const auto a = call(d.name, "{\"" + name + "\":" + std::to_string(v) + "}");
                return a.call_failed && a.text.find("integer `" + std::to_string(v) + "`") != std::string::npos;
            };
            EXPECT_FALSE(refused(lowest)) << d.name << "." << name << " = " << lowest;
            if (minimum) {
                EXPECT_TRUE(refused(lowest - 1)) << d.name << "." << name << " = " << lowest - 1;
            }
        }
    }
}

}  // namespace

namespace {

// Names that are not UTF-8 show with U+FFFD and keep the answers valid JSON;
// a file of several MiB comes back whole up to what one answer holds, cut
// after its last whole line with a note that says where to read on.
TEST(WorkspaceNames, NonUtf8NamesAndLargeFiles) {
    mcp_test::WorkDir dir;
    dir.write("odd\xff.txt", "needle\n");
    // 5 << 20 is 5242880 bytes. Two such lines, two newlines and "needle" make the 10485768 bytes
    // named in the note below.
    const std::string first(5 << 20, 'a'), second(5 << 20, 'b');
    dir.write("big.txt", first + "\n" + second + "\nneedle");
    dir.write("whole.txt", std::string(7 << 20, 'c') + "\n");
    auto list = mcp_test::call("list_dir", R"({"path":"."})");
    ASSERT_FALSE(list.is_error) << list.text;
    auto v = mcp::json::read(list.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    std::vector<std::string> names;
    for (const auto& e : v->get("entries")->as_array()) names.push_back(e.get("name")->as_string());
    // The single byte 0xff is shown as EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(names, (std::vector<std::string>{"big.txt", "odd\xEF\xBF\xBD.txt", "whole.txt"}));
    auto found = mcp_test::call("search", R"({"pattern":"needle","max_count":-1})");
    ASSERT_FALSE(found.is_error) << found.text;
    auto hits = mcp::json::read(found.text);
    ASSERT_TRUE(hits.has_value());
    // One content hit in big.txt, on its third line, and one in the oddly named file. No file name
    // holds the pattern, so no path hits are added.
    EXPECT_EQ(hits->get("results")->as_array().size(), 2u);
    auto whole = mcp_test::call("read_file_raw", R"({"path":"whole.txt"})");
    ASSERT_FALSE(whole.is_error);
    // 7340033 bytes with the newline still come back as one uncut text.
    EXPECT_EQ(whole.text.size(), (7u << 20) + 1);
    // Over what one answer holds: its first line, and where to read on.
    const auto texts = [](const mcp::tools::CallOutcome& r) {
        std::vector<std::string> out;
        // A failed call gives an empty list, which the size checks below catch before an element
        // is used.
        if (r)
            for (const auto& c : r->content) out.push_back(std::get<mcp::tools::TextContent>(c).text);
        return out;
    };
    // Uses call_tool directly because call() returns the first content item alone, and the note is
    // a second item.
    const auto raw = texts(mcp::tools::call_tool(quovanta_mcp::tools::all_tools, "read_file_raw",
                                                 *mcp::json::read(R"({"path":"big.txt"})")));
    ASSERT_EQ(raw.size(), 2u);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 5 MiB.
    EXPECT_TRUE(raw[0] == first + "\n");
    EXPECT_EQ(raw[1],
              "The answer holds 5242881 of the 10485768 bytes of big.txt, as many as one answer holds "
              "(lines 1 to 1); read the rest with read_file from start_line 2");
    const auto rest = texts(mcp::tools::call_tool(quovanta_mcp::tools::all_tools, "read_file",
                                                  *mcp::json::read(R"({"path":"big.txt","start_line":2})")));
    ASSERT_EQ(rest.size(), 1u);
    // Follows the note's advice: from start_line 2 the rest fits in one item, and the lines keep
    // their numbers in the file, 2 and 3.
    EXPECT_TRUE(rest[0] == "Workspace file: big.txt\n\n     2 " + second + "\n     3 needle");
}

}  // namespace
