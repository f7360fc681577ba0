/*
 * Checks that the revision of a catalogue bound to an environment changes with their content and
 * stays put when the same content is merely spelled another way. The digest checks go through
 * revision_of, which parses both texts, binds them and hands back the revision. One test looks at
 * the environment's JSON text directly, since that text is part of what gets hashed. The last one
 * writes the inputs to a temporary folder, has a Python script build and hash the same bytes, and
 * compares the two digests, which pins the exact byte format.
 */
#include "mount/src/commands_config/commands_config.hpp"

#include "base/testing/python.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace voduzo::commands_config {
namespace {

// A text that doesn't parse is recorded as a failure without ending the test, and the caller goes
// on with an empty catalogue.
CommandsConfig loaded(const std::string& text) {
    auto catalogue = parse_catalogue(text);
    EXPECT_TRUE(catalogue.has_value()) << (catalogue ? "" : catalogue.error()->display());
    return catalogue ? std::move(*catalogue) : CommandsConfig{};
}

CommandEnvironment environment(const std::string& text) {
    auto parsed = parse_command_environment(text);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error()->display());
    return parsed ? std::move(*parsed) : CommandEnvironment{};
}

// Returns an empty string when binding fails. Two failed calls would therefore compare equal,
// which is why the tests also check for a length of 64.
std::string revision_of(const std::string& catalogue_text, const std::string& environment_text = "{}") {
    auto bound = loaded(catalogue_text).with_environment(environment(environment_text));
    EXPECT_TRUE(bound.has_value());
    return bound ? bound->revision : std::string();
}

// Leaves out prompt, compile and attribute on both commands, so a case below can write their
// defaults out and expect the same revision.
constexpr const char* kBase =
    R"({"version":1,"commands":[{"id":"A","type":"cmd","title":"T","objectType":"*ALL","cmd":"X"},)"
    R"({"id":"B","type":"cmd","title":"U","objectType":"*FILE","cmd":"Y P1"}]})";

TEST(CatalogueRevision, ChangesWithWhatItCoversOnly) {
    const std::string base = revision_of(kBase);
    // A SHA-256 digest is 32 bytes, so 64 lowercase hex digits. Going on with an empty base would
    // let cases compare one failure with another.
    ASSERT_EQ(base.size(), 64u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Command order and blanks in a title count. Member order, the array form and written-out
    // defaults don't, because the revision is taken from the parsed commands, not from the text.
    // An empty library list differs from an absent one, while null equals absent.
    const struct {
        const char* name;
        std::string catalogue;
        std::string environment;
        bool same;
    } cases[] = {
        {"commands reordered",
         R"({"version":1,"commands":[{"id":"B","type":"cmd","title":"U","objectType":"*FILE","cmd":"Y P1"},)"
         R"({"id":"A","type":"cmd","title":"T","objectType":"*ALL","cmd":"X"}]})",
         "{}", false},
        {"trailing blank in a title",
         R"({"version":1,"commands":[{"id":"A","type":"cmd","title":"T ","objectType":"*ALL","cmd":"X"},)"
         R"({"id":"B","type":"cmd","title":"U","objectType":"*FILE","cmd":"Y P1"}]})",
         "{}", false},
        {"an attribute entry added",
         R"({"version":1,"commands":[{"id":"A","type":"cmd","title":"T","objectType":"*ALL","cmd":"X","attribute":["PF"]},)"
         R"({"id":"B","type":"cmd","title":"U","objectType":"*FILE","cmd":"Y P1"}]})",
         "{}", false},
        {"compile false, an empty attribute list and prompt true written out",
         R"({"version":1,"commands":[{"id":"A","type":"cmd","title":"T","objectType":"*ALL","cmd":"X","compile":false,"attribute":[],"prompt":true},)"
         R"({"id":"B","type":"cmd","title":"U","objectType":"*FILE","cmd":"Y P1"}]})",
         "{}", true},
        {"members in another order and the array form",
         R"([1,[["A","cmd","T",true,false,"*ALL",[],"X"],{"cmd":"Y P1","objectType":"*FILE","title":"U","type":"cmd","id":"B"}]])",
         "{}", true},
        {"an environment variable", kBase, R"({"variables":{"V":"1"}})", false},
        {"a title in the environment", kBase, R"({"title":"t"})", false},
        {"a schema in the environment", kBase, R"({"sqlDefaultSchema":"S"})", false},
        {"an empty library list against none", kBase, R"({"libraryList":[]})", false},
        {"nulls for absent members", kBase, R"({"title":null,"currentLibrary":null,"libraryList":null})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the equality with the flag lets one line check both directions: a revision
        // that should move and one that should not.
        EXPECT_EQ(revision_of(c.catalogue, c.environment) == base, c.same);
    }
    // Variable names are upper-cased and sorted before hashing, so vb=2, va=1 gives the same text
    // as VA=1, VB=2.
    EXPECT_EQ(revision_of(kBase, R"({"variables":{"VA":"1","VB":"2"}})"),
              revision_of(kBase, R"({"variables":{"vb":"2","va":"1"}})"));
    EXPECT_NE(revision_of(kBase, R"({"variables":{"VA":"1"}})"), revision_of(kBase, R"({"variables":{"VA":"2"}})"));
}

TEST(CatalogueRevision, TheEnvironmentTextWritesOnlyWhatIsThere) {
    // Absent members are not treated alike: the two library members are written as null and the
    // variables as an empty object, while title and sqlDefaultSchema are left out.
    EXPECT_EQ(environment_revision_json(CommandEnvironment{}), R"({"currentLibrary":null,"libraryList":null,"variables":{}})");
    // The input is deliberately out of order. The output has its own fixed member order, sorted
    // upper-case variable names and the quote in VB's value escaped again.
    EXPECT_EQ(environment_revision_json(environment(
                  R"({"sqlDefaultSchema":"S","variables":{"vb":"\"","va":"x"},"libraryList":["L"],"title":"T","currentLibrary":"C"})")),
              R"({"title":"T","currentLibrary":"C","libraryList":["L"],"sqlDefaultSchema":"S","variables":{"VA":"x","VB":"\""}})");
}

// The revision recomputed by an independent writer: Python's json module
// with the key order the revision fixes, over the same file and environment.
TEST(CatalogueRevision, PythonComputesTheSameDigest) {
    if (std::system((base::testing::python3() + " -c pass >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3 is not available";
    // mkdtemp overwrites the six X's in place, so the string has to be mutable and holds the real
    // folder name afterwards.
    std::string folder = (std::filesystem::temp_directory_path() / "revision-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    // Mixes the object and array forms with characters on which JSON writers tend to differ:
    // quotes, a backslash, a tab, U+2028 and a character beyond the 16-bit range. The J delimiter
    // is needed because the command text itself contains a parenthesis followed by a quote.
    const std::string catalogue_text =
        R"J({"commands":[{"cmd":"CRTBNDRPG PGM(&L/&N) TEXT('It''s \"q\" \\ é 𝄞')","title":" Build\u00a0x ",)J"
        R"("objectType":"*MBR","id":"build","type":"cmd","prompt":false,"compile":true,"attribute":[" rpgle ","*ALL"]},)"
        R"J(["show","cmd","Show ~\u2028",true,false,"*ALL",[],"DSPOBJD\tOBJ(&LIB/&OBJ) TEXT('é')"]],"version":1})J";
    const std::string environment_text =
        R"({"variables":{"zeta":"1","Alpha":"ä\u2028"},"libraryList":["QGPL","Ö"],"currentLibrary":null,"title":"Dev"})";
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before Python opens them.
    std::ofstream(folder + "/c.json") << catalogue_text;
    std::ofstream(folder + "/e.json") << environment_text;
    // The hashed bytes are a fixed prefix ending in a zero byte, then the compact catalogue JSON,
    // then the environment JSON. Changing the prefix, the key order or a default in the revision
    // means changing this script too.
    std::ofstream(folder + "/r.py") << R"PY(
import hashlib, json, sys
folder = sys.argv[1]
cat = json.load(open(folder + "/c.json", encoding="utf-8"))
env = json.load(open(folder + "/e.json", encoding="utf-8"))
keys = ["id", "type", "title", "prompt", "compile", "objectType", "attribute", "cmd"]
def command(c):
    if isinstance(c, list):
        c = dict(zip(keys, c))
    out = {"id": c["id"], "type": "cmd", "title": c["title"], "prompt": c.get("prompt", True)}
    if c.get("compile", False):
        out["compile"] = True
    out["objectType"] = c["objectType"]
    if c.get("attribute"):
        out["attribute"] = c["attribute"]
    out["cmd"] = c["cmd"]
    return out
catalogue = {"version": cat["version"], "commands": [command(c) for c in cat["commands"]]}
environment = {}
if env.get("title") is not None:
    environment["title"] = env["title"]
environment["currentLibrary"] = env.get("currentLibrary")
environment["libraryList"] = env.get("libraryList")
if env.get("sqlDefaultSchema") is not None:
    environment["sqlDefaultSchema"] = env["sqlDefaultSchema"]
environment["variables"] = dict(sorted((k.upper(), v) for k, v in env.get("variables", {}).items()))
dump = lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
data = b"VODUZO command fields v7 flat reserved variables\0" + dump(catalogue) + dump(environment)
print(hashlib.sha256(data).hexdigest())
)PY";
    FILE* python = ::popen((base::testing::python3() + " " + folder + "/r.py " + folder).c_str(), "r");
    ASSERT_NE(python, nullptr);
    std::array<char, 128> line{};
    std::string expected;
    while (std::fgets(line.data(), line.size(), python) != nullptr) expected += line.data();
    // The status is checked after the folder is removed, so a failing script doesn't leave its
    // files behind.
    const int status = ::pclose(python);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    ASSERT_EQ(status, 0);
    // Python's print ends the digest with a newline that the revision doesn't have.
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(revision_of(catalogue_text, environment_text), expected);
    EXPECT_EQ(expected.size(), 64u);
}

}  // namespace
}  // namespace voduzo::commands_config
