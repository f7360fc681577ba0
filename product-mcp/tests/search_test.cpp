/*
 * Calls the search tool in process on small trees of files and compares its answers with expected
 * hits. The fixture makes a temporary directory the working directory, so relative paths in the
 * arguments resolve inside it, and hits() flattens the JSON answer into sorted strings that can be
 * held against a literal list. Written-out cases cover matching, refusals and the form of the
 * returned paths. A generated tree is then checked against the file and line pairs that grep
 * reports.
 */
#include "support.hpp"
#include "tool_call.hpp"

#include <gtest/gtest.h>

#include <set>
#include <random>

namespace {

namespace fs = std::filesystem;
using mcp_test::call;
using mcp_test::outcome;

class SearchTool : public ::testing::Test {
protected:
    mcp_test::WorkDir dir_;
};

std::vector<std::string> hits(const std::string& text) {
    std::vector<std::string> out;
    auto v = mcp::json::read(text);
    if (!v) return {"NOT JSON " + text};
    for (const auto& r : v->get("results")->as_array()) {
        std::string h = r.get("type")->as_string() + " " + r.get("path")->as_string();
        if (const auto* m = r.get("matches"))
            for (const auto& line : m->as_array())
                h += " " + std::to_string(line.get("line")->as_unsigned()) + ":" + line.get("text")->as_string();
        out.push_back(h);
    }
    // Makes the comparison independent of the order of the answer; expected lists must therefore
    // be in byte order, content_match before path_match.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(SearchTool, HitsAndFailures) {
    dir_.write("x.txt", "a\r\nb\r\na\r\n");
    dir_.write("src/FOO.txt", "Foo bar\nnothing\n");
    // The 0xff byte makes the content invalid UTF-8: the "foo" cases expect no content hit here,
    // while the path can still match, as "a" does in "bin.dat".
    dir_.write("src/bin.dat", "foo\xff");
    dir_.write(".git/config", "select * from t\n");
    using V = std::vector<std::string>;
    // " foo " finds "Foo bar", so outer blanks are dropped and case is folded. "(?<=a)b" without
    // use_regex is plain text, which gives no hits and no error. With max_count 1 the path hit of
    // src/FOO.txt is the one kept, though its first line matches too.
    struct Case {
        std::string args;
        V expected;
    } cases[] = {
        {R"({"pattern":"a"})", {"content_match src/FOO.txt 1:Foo bar", "content_match x.txt 1:a 3:a", "path_match src/bin.dat"}},
        {R"({"pattern":" foo "})", {"content_match src/FOO.txt 1:Foo bar", "path_match src/FOO.txt"}},
        {R"({"pattern":"foo","path":"src"})", {"content_match src/FOO.txt 1:Foo bar", "path_match src/FOO.txt"}},
        {R"({"pattern":"^select ","use_regex":true})", {"content_match .git/config 1:select * from t"}},
        {R"({"pattern":"\\.txt$","use_regex":true})", {"path_match src/FOO.txt", "path_match x.txt"}},
        {R"({"pattern":"(?<=a)b"})", {}},
        {R"({"pattern":"FOO","max_count":1})", {"path_match src/FOO.txt"}},
    };
    for (const auto& c : cases) {
        auto a = call("search", c.args);
        ASSERT_FALSE(a.is_error) << c.args << ": " << a.text;
        EXPECT_EQ(hits(a.text), c.expected) << c.args;
    }
    // The max_count 0 case also names a missing directory and expects the path error, which pins
    // the order of the two checks.
    struct Failure {
        std::string args, text;
    } failures[] = {
        {R"({"pattern":"   "})", "error: search pattern must not be empty"},
        {R"({"pattern":"a","max_count":0,"path":"nope"})",
         "error: failed to access " + dir_.path().string() + "/nope: No such file or directory (os error 2)"},
        {R"({"pattern":"a","max_count":-2})", "error: max_count must be at least 1, or -1 for no upper bound"},
        {R"({"pattern":"(?<=a)b","use_regex":true})", "error: invalid regex pattern: invalid perl operator: (?<"},
        {R"({"pattern":"a","path":"x.txt"})", "error: directory was not found: " + dir_.path().string() + "/x.txt"},
        {R"({"pattern":"a","path":null})", "call: invalid arguments for 'search': invalid type: null, expected a string"},
        {R"({"pattern":"a","path":"$MCP_SEARCH_UNSET/app"})",
         "error: failed to expand shell path $MCP_SEARCH_UNSET/app: error looking key 'MCP_SEARCH_UNSET' up: environment "
         "variable not found"},
    };
    ::unsetenv("MCP_SEARCH_UNSET");
    for (const auto& f : failures) EXPECT_EQ(outcome(call("search", f.args)), f.text) << f.args;
}

TEST_F(SearchTool, EnvironmentPrefixAndAbsolutePaths) {
    dir_.write("proj/app/main.c", "int main;\n");
    ::setenv("MCP_SEARCH_BASE", (dir_.path() / "proj").c_str(), 1);
    auto a = call("search", R"({"pattern":"main","path":"$MCP_SEARCH_BASE/app"})");
    ASSERT_FALSE(a.is_error) << a.text;
    // The returned paths keep the variable as the caller wrote it, whereas an absolute argument
    // below gives absolute paths.
    EXPECT_EQ(hits(a.text), (std::vector<std::string>{"content_match $MCP_SEARCH_BASE/app/main.c 1:int main;",
                                                       "path_match $MCP_SEARCH_BASE/app/main.c"}));
    auto b = call("search", "{\"pattern\":\"main\",\"path\":\"" + (dir_.path() / "proj").string() + "\"}");
    ASSERT_FALSE(b.is_error) << b.text;
    EXPECT_EQ(hits(b.text).size(), 2u);
    EXPECT_NE(b.text.find("\"path\": \"" + (dir_.path() / "proj/app/main.c").string() + "\""), std::string::npos);
    ::unsetenv("MCP_SEARCH_BASE");
}

// Content hits agree with grep on the same tree (grep -rIF, ASCII case folded
// in the C locale as the tool folds it).
TEST_F(SearchTool, ContentHitsAgreeWithGrep) {
    if (std::system("grep --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "grep is not installed";
    std::mt19937 rng(7);
    // "needl" is a near miss, "eneedle" holds the pattern inside a longer word, and the empty word
    // leaves adjacent blanks. The count must stay equal to the modulus 9 used below.
    const char* words[] = {"alpha", "Beta", "GAMMA", "needle", "NeEdLe", "x", "", "needl", "eneedle"};
    for (int f = 0; f < 60; ++f) {
        std::string text;
        const int lines = static_cast<int>(rng() % 12);
        for (int l = 0; l < lines; ++l) {
            for (int w = 0; w < 4; ++w) text += std::string(words[rng() % 9]) + (w < 3 ? " " : "");
            text += (rng() % 3 == 0) ? "\r\n" : "\n";
        }
        dir_.write("d" + std::to_string(f % 7) + "/f" + std::to_string(f) + ".txt", text);
    }
    // -1 lifts the bound on hits; a bounded answer could hold fewer lines than grep prints.
    auto a = call("search", R"({"pattern":"needle","max_count":-1})");
    ASSERT_FALSE(a.is_error);
    std::set<std::string> ours;
    auto v = mcp::json::read(a.text);
    for (const auto& r : v->get("results")->as_array()) {
        if (r.get("type")->as_string() != "content_match") continue;
        for (const auto& m : r.get("matches")->as_array())
            ours.insert(r.get("path")->as_string() + ":" + std::to_string(m.get("line")->as_unsigned()));
    }
    // cut keeps "./d3/f3.txt:4" from a grep line, which works because the generated paths hold no
    // colon; the "./" is removed below to match the tool's form.
    auto g = mcp_test::run_program("/bin/sh", "cd '" + dir_.path().string() + "' && LC_ALL=C grep -rIFin needle . | cut -d: -f1,2\n");
    std::set<std::string> theirs;
    std::size_t pos = 0;
    while (pos < g.out.size()) {
        auto nl = g.out.find('\n', pos);
        std::string line = g.out.substr(pos, nl - pos);
        if (line.starts_with("./")) line.erase(0, 2);
        theirs.insert(line);
        pos = nl + 1;
    }
    // Two empty sets would compare equal, so this catches a grep that printed nothing.
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
}

}  // namespace
