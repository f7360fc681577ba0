/*
 * Runs JSON patches in memory and through the json_patch tool, and compares the resulting
 * documents and the exact messages. In memory, text is parsed, the arguments are decoded and the
 * patch is applied, and the last two steps can each refuse with their own message. The same path
 * serves the published suite, where known differences are listed, and a set of small size limits
 * that show growth being stopped while the document is built. The tool tests work on files in a
 * work directory and check that a failed patch leaves the file as it was.
 */
#include "base/testing/build_path.hpp"
#include "product-mcp/src/tools/workspace/json/patch.hpp"
#include "support.hpp"
#include "tool_call.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace json_patch_test {
namespace {

namespace fs = std::filesystem;
using namespace quovanta_mcp::tools::workspace;
using mcp_test::call;
using mcp_test::outcome;

// Applies a patch given as JSON text to a document given as JSON text.
std::string patched(const std::string& doc, const std::string& patch) {
    auto d = mcp::json::read(doc);
    JsonPatchArgs args;
    // The decoder takes the tool's whole argument object, so the patch is wrapped with a path that
    // is only a filler here. Joining text instead of building values lets a row carry a duplicated
    // member through to the decoder.
    auto p = mcp::json::read("{\"path\":\"x\",\"patch\":" + patch + "}");
    if (!d || !p) return "BAD TEST INPUT";
    // The two calls report in opposite ways: the decoder returns a message on failure and nothing
    // on success, while the result of apply_patch is false on failure. The prefix tells the rows
    // which of them refused.
    if (auto err = decode_json_patch_args(*p, args)) return "DECODE " + *err;
    if (auto r = apply_patch(*d, args.patch); !r) return "ERROR " + r.error();
    return mcp::json::write_compact(*d);
}

TEST(JsonPatch, OperationsAndTheirMessages) {
    // Index 3 appends to a list of three, and 4 is refused. Leading zeros and a plus sign are
    // accepted, so /list/01 and /list/+1 both mean element 1. A move removes before it adds: /0 to
    // /2 in x, y, z leaves y, z and then puts x at the end, and moving /a to /a/b no longer finds
    // a. In a test operation 1.0 and 1 differ, but -0.0 equals 0.0.
    struct Case {
        const char* doc;
        const char* patch;
        const char* out;
    } cases[] = {
        {R"({"list":[1,2,3]})", R"([{"op":"add","path":"/list/-","value":4}])", R"({"list":[1,2,3,4]})"},
        {R"({"list":[1,2,3]})", R"([{"op":"add","path":"/list/3","value":4}])", R"({"list":[1,2,3,4]})"},
        {R"({"list":[1,2,3]})", R"([{"op":"add","path":"/list/4","value":4}])", "ERROR array index 4 is out of range"},
        {R"({"list":[1,2,3]})", R"([{"op":"add","path":"/list/-/x","value":4}])",
         "ERROR '-' is only valid as the final token for add operations"},
        {R"({"list":[1,2,3]})", R"([{"op":"remove","path":"/list/-"}])",
         "ERROR array index must be a non-negative integer, got -"},
        {R"({"list":[1,2,3]})", R"([{"op":"replace","path":"/list/01","value":9},{"op":"test","path":"/list/+1","value":9}])",
         R"({"list":[1,9,3]})"},
        {R"({})", R"([{"op":"add","path":"/a/b","value":1}])", "ERROR path segment a does not exist"},
        {R"({"a":1})", R"([{"op":"add","path":"/a/b","value":1}])", "ERROR target parent is not a JSON object or array"},
        {R"({"a":1})", R"([{"op":"add","path":"/a/b/c","value":1}])",
         "ERROR path does not resolve through a JSON object or array"},
        {R"({})", R"([{"op":"remove","path":"/x"}])", "ERROR path /x does not exist"},
        {R"({})", R"([{"op":"replace","path":"/x","value":1}])", "ERROR path /x does not exist"},
        {R"({})", R"([{"op":"add","path":"a/b","value":1}])", "ERROR JSON Pointer must start with '/': a/b"},
        {R"({})", R"([{"op":"remove","path":""}])", "ERROR remove operation cannot target the document root"},
        {R"({"a":1})", R"([{"op":"replace","path":"","value":[true]}])", R"([true])"},
        {R"({"a":{"b":1}})", R"([{"op":"move","from":"/a","path":"/a/b"}])", "ERROR path segment a does not exist"},
        {R"({"a":1})", R"([{"op":"move","from":"/a","path":"/a"}])", R"({"a":1})"},
        {R"({"a":1})", R"([{"op":"move","from":"/b","path":"/b"}])", "ERROR path segment b does not exist"},
        {R"({"a":1})", R"([{"op":"move","from":"","path":"/b"}])", "ERROR move from the document root requires a root target"},
        {R"(["x","y","z"])", R"([{"op":"move","from":"/0","path":"/2"}])", R"(["y","z","x"])"},
        {R"({"a":1.0})", R"([{"op":"test","path":"/a","value":1}])", "ERROR test operation failed for path /a"},
        {R"({"a":{"x":1,"y":2}})", R"([{"op":"test","path":"/a","value":{"y":2,"x":1}}])", R"({"a":{"x":1,"y":2}})"},
        {R"({"a":-0.0})", R"([{"op":"test","path":"/a","value":0.0}])", R"({"a":-0.0})"},
        {R"({"a~b":1,"c/d":2})", R"([{"op":"copy","from":"/a~0b","path":"/c~1d"}])", R"({"a~b":1,"c/d":1})"},
        {R"({"a":1})", R"([{"op":"copy","from":"","path":"/b"}])", R"({"a":1,"b":{"a":1}})"},
        // A present null is a value (RFC 6902); an absent value is refused.
        {R"({})", R"([{"op":"add","path":"/n","value":null}])", R"({"n":null})"},
        {R"({"n":null})", R"([{"op":"test","path":"/n","value":null}])", R"({"n":null})"},
        {R"({})", R"([{"op":"add","path":"/n"}])", "ERROR add operation requires value"},
        {R"({})", R"([{"op":"replace","path":"/n"}])", "ERROR replace operation requires value"},
        {R"({})", R"([{"op":"copy","path":"/n","from":null}])", "ERROR copy operation requires from"},
        {R"({})", R"([{"op":{"add":null},"path":"/n","value":1}])", R"({"n":1})"},
        {R"({})", R"([["add","/n",null,2]])", R"({"n":2})"},
        {R"({})", R"([{"op":"ADD","path":"/n"}])",
         "DECODE unknown variant `ADD`, expected one of `add`, `remove`, `replace`, `move`, `copy`, `test`"},
        {R"({})", R"([{"op":"add","path":"/n","value":1,"x":0}])",
         "DECODE unknown field `x`, expected one of `op`, `path`, `from`, `value`"},
        {R"({})", R"([{"op":"add","path":"/n","value":1,"value":2}])", "DECODE duplicate field `value`"},
    };
    for (const auto& c : cases) EXPECT_EQ(patched(c.doc, c.patch), c.out) << c.doc << " " << c.patch;
}

// The comment is matched whole against the comment field of a suite case, so one entry covers
// every case with that comment; the reason is only printed.
struct Deviation {
    const char* comment;
    const char* reason;
};
const Deviation kDeviations[] = {
    {"spurious patch properties", "operations refuse members other than op, path, from and value"},
    {"A.11.  Ignoring Unrecognized Elements", "operations refuse members other than op, path, from and value"},
};

// The published JSON Patch test suite (installed by scripts/setup.sh through
// npm). Where it differs from this tool's rules, the rule is named.
TEST(JsonPatch, PublishedTestSuite) {
    const fs::path dir =
        fs::path(base::testing::build_path(QV_SOURCE_DIR)) / "tools/node/node_modules/json-patch-test-suite";
    if (!fs::exists(dir / "tests.json")) GTEST_SKIP() << "json-patch-test-suite is not installed in tools/node (npm unavailable when the setup ran)";
    int checked = 0;
    for (const char* file : {"tests.json", "spec_tests.json"}) {
        std::ifstream in(dir / file);
        std::stringstream text;
        text << in.rdbuf();
        auto suite = mcp::json::read(text.str());
        ASSERT_TRUE(suite.has_value()) << suite.error();
        for (const auto& t : suite->as_array()) {
            if (t.get("disabled") && t.get("disabled")->is_bool() && t.get("disabled")->as_bool()) continue;
            const std::string comment = t.get("comment") ? t.get("comment")->as_string() : mcp::json::write_compact(*t.get("patch"));
            mcp::json::Value doc = *t.get("doc");
            JsonPatchArgs args;
            mcp::json::Object wrapper;
            wrapper.set("path", "x");
            wrapper.set("patch", *t.get("patch"));
            // An error in decoding counts the same as one in applying, since the check below asks
            // only whether a case fails, not at which stage or with what words.
            auto decode_error = decode_json_patch_args(wrapper, args);
            std::optional<std::string> failure = decode_error;
            if (!failure) {
                if (auto r = apply_patch(doc, args.patch); !r) failure = r.error();
            }
            const bool expect_failure = t.get("error") != nullptr;
            std::string verdict;
            if (expect_failure && !failure) verdict = "applied, the suite expects an error";
            if (!expect_failure && failure) verdict = "failed: " + *failure;
            // A case with neither an error nor an expected document passes by applying without a
            // failure.
            if (!expect_failure && !failure && t.get("expected") &&
                mcp::json::write_compact(doc) != mcp::json::write_compact(*t.get("expected")))
                verdict = "gave " + mcp::json::write_compact(doc);
            // Where this tool's rules differ from the suite, on purpose.
            const auto deviation = std::find_if(std::begin(kDeviations), std::end(kDeviations),
                                                [&](const Deviation& d) { return comment == d.comment; });
            if (deviation != std::end(kDeviations)) {
                // A listed deviation must still deviate: an empty verdict fails here, so an entry
                // that no longer applies cannot stay in the list unnoticed.
                EXPECT_FALSE(verdict.empty()) << comment << " now agrees with the suite; " << deviation->reason;
            } else {
                EXPECT_TRUE(verdict.empty()) << file << ": " << comment << ": " << verdict;
            }
            ++checked;
        }
    }
    // Suite files that parse but hold few cases would otherwise pass while testing next to
    // nothing.
    EXPECT_GT(checked, 50);
}

// Copies of the root double the document at every step: the bound holds
// while it is built, before a copy is made, on its text and on the values
// that hold it (a small text of many values takes far more room held).
TEST(JsonPatch, TheDocumentStaysWithinItsBoundWhileBuilt) {
    // With /c each copy replaces the one before, so {"a":1} grows in compact form from 7 to 19, 31
    // and 43 bytes, and the third step is past a limit of 32. With /- an array gains a copy of
    // itself as its last element, so the numbers it holds double.
    const auto doubled = [](int times, std::string_view path = "/c") {
        std::string ops = "[";
        for (int i = 0; i < times; ++i)
            ops += std::string(i ? "," : "") + R"({"op":"copy","from":"","path":")" + std::string(path) + "\"}";
        return ops + "]";
    };
    // Leaves one bound open so that a row can be refused only by the other.
    constexpr std::size_t kAny = SIZE_MAX;
    const std::string text_refused = "ERROR the patched document would be larger than the ";
    const std::string memory_refused = "ERROR the patched document would take more than the ";
    // A 56-byte file of 27 numbers.
    std::string numbers = "[0";
    // The opening is 2 bytes, 26 rounds add 52 and the bracket adds 1, which makes 55; the newline
    // in the last row brings the file to 56.
    for (int i = 1; i < 27; ++i) numbers += ",0";
    numbers += "]";
    ASSERT_EQ(numbers.size(), 55u);
    struct Case {
        std::string doc;
        std::string patch;
        DocumentSize limit;
        std::string out;  // the document, or the start of the refusal
    } cases[] = {
        {R"({"a":1})", doubled(2), {64, kAny}, R"({"a":1,"c":{"a":1,"c":{"a":1}}})"},
        {R"({"a":1})", doubled(3), {32, kAny}, text_refused + "32 bytes a tool writes"},
        {R"({"a":"0123456789"})",
         R"([{"op":"add","path":"/b","value":"0123456789"}])",
         {24, kAny},
         text_refused + "24 bytes"},
        {R"({"a":"0123456789"})", R"([{"op":"replace","path":"","value":[1]}])", {24, kAny}, R"([1])"},
        {R"("0123456789012345678901234567890123456789")", "[]", {24, kAny}, text_refused + "24 bytes"},
        {R"({"a":1})", doubled(3), {kAny, 1024}, memory_refused + "1024 bytes of memory"},
        // 22 doublings of the numbers: their text would stay within 1 MiB
        // for 14 of them, the values holding them not within 4 MiB.
        {numbers + "\n", doubled(22, "/-"), {1 << 20, 4 << 20}, memory_refused + "4194304 bytes of memory"},
    };
    for (const auto& c : cases) {
        auto d = mcp::json::read(c.doc);
        auto p = mcp::json::read(R"({"path":"x","patch":)" + c.patch + "}");
        ASSERT_TRUE(d && p) << c.patch;
        JsonPatchArgs args;
        ASSERT_FALSE(decode_json_patch_args(*p, args).has_value());
        // Even an empty patch is refused when the document itself is too long, 42 bytes against
        // 24. Replacing the root with [1] passes under the same limit, because the old content no
        // longer counts.
        auto r = apply_patch(*d, args.patch, c.limit);
        const std::string out = r ? mcp::json::write_compact(*d) : "ERROR " + r.error();
        EXPECT_EQ(out.substr(0, c.out.size()), c.out) << c.patch;
        // Refused before a copy took the document past either bound.
        const auto held = measure_document(*d, {SIZE_MAX, SIZE_MAX});
        EXPECT_LE(held.memory, c.limit.memory) << c.patch;
    }
}

class JsonPatchTool : public ::testing::Test {
protected:
    mcp_test::WorkDir dir_;
};

TEST_F(JsonPatchTool, AllOrNothingAndTheModeKept) {
    // Carriage returns and b before a make a rewrite visible, since the tool writes line feeds and
    // sorted keys.
    const std::string original = "{\r\n\"b\": [1, 2],\r\n\"a\": {}\r\n}\r\n";
    dir_.write("doc.json", original);
    ::chmod((dir_.path() / "doc.json").c_str(), 0604);
    // The first two operations can be applied and the third cannot, so a tool that wrote as it
    // went would leave /c behind or b shortened.
    auto failed = call("json_patch", R"({"path":"doc.json","patch":[
        {"op":"add","path":"/c","value":1},{"op":"remove","path":"/b/0"},{"op":"remove","path":"/zz"},
        {"op":"add","path":"/d","value":2},{"op":"add","path":"/e","value":3}]})");
    EXPECT_EQ(outcome(failed), "error: path /zz does not exist");
    EXPECT_EQ(dir_.read("doc.json"), original);
    // An empty patch still rewrites the file: the same values come back with sorted keys,
    // two-space indentation and no newline at the end.
    auto ok = call("json_patch", R"({"path":"doc.json","patch":[]})");
    EXPECT_EQ(outcome(ok), "ok: {\n  \"applied_operations\": 0,\n  \"path\": \"doc.json\",\n  \"top_level_type\": \"object\",\n"
                           "  \"written_path\": \"doc.json\"\n}");
    EXPECT_EQ(dir_.read("doc.json"), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}");
    struct stat st;
    ASSERT_EQ(::stat((dir_.path() / "doc.json").c_str(), &st), 0);
    // A newly created file would not get 0604 under the usual masks, so this fails if a rewrite
    // does not carry the mode over.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // Even with create_dirs set, a missing source file is an error and is not taken as an empty
    // document.
    EXPECT_EQ(outcome(call("json_patch", R"({"path":"nope.json","patch":[],"create_dirs":true})")),
              "error: file was not found: " + dir_.path().string() + "/nope.json");
    // Forty doublings of a small file would ask for terabytes: refused by
    // the memory they would hold, long before their text's bound, the file kept.
    std::string doublings = R"({"path":"doc.json","patch":[)";
    // Each step copies the root under a new name, c0 to c39, so nothing is replaced and the
    // content doubles every time. The limit in the message, 1073741824, is 2^30 bytes.
    for (int i = 0; i < 40; ++i)
        doublings += std::string(i ? "," : "") + R"({"op":"copy","from":"","path":"/c)" + std::to_string(i) + "\"}";
    const std::string before = dir_.read("doc.json");
    EXPECT_EQ(outcome(call("json_patch", doublings + "]}")),
              "error: the patched document would take more than the 1073741824 bytes of memory a tool holds while it "
              "builds one");
    EXPECT_EQ(dir_.read("doc.json"), before);
    dir_.write("bom.json", "\xEF\xBB\xBF{}");
    // A byte-order mark is dropped from a web reply but is a parse error in a file, reported at
    // the very first column.
    EXPECT_EQ(outcome(call("json_patch", R"({"path":"bom.json","patch":[]})")),
              "error: failed to parse JSON in " + dir_.path().string() + "/bom.json: expected value at line 1 column 1");
}

}  // namespace
}  // namespace json_patch_test
