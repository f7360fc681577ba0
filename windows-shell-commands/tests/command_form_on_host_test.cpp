// The command form's render read back by host-sim's CL reader, the reader
// the host's command server runs: a rendered command holds the parameters
// its template shows, each value as the form holds it, whatever blanks,
// apostrophes or slashes the typed values carry.

#include "windows-shell-common/command_form.hpp"

#include "host-sim/src/cl/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace command_form_on_host_test {
namespace {

struct Case {
    std::string cmd;
    command_form::Values arguments;
    // What the host reads: each parameter's keyword ("" positional) and
    // its one value's text.
    std::vector<std::pair<std::string, std::string>> parameters;
};

TEST(CommandFormOnHost, TheHostReadsTheParametersTheTemplateShows) {
    const std::vector<Case> cases = {
        {"DSPOBJD &LIB/&OBJ", {{"LIB", "MY LIB"}, {"OBJ", "X"}}, {{"", "MY LIB/X"}}},
        {"DSPOBJD &LIB/&OBJ", {{"LIB", "MYLIB"}, {"OBJ", "X"}}, {{"", "MYLIB/X"}}},
        {"DSPOBJD OBJ(*LIBL/&OBJ) OBJTYPE(&T)", {{"OBJ", "O'B"}, {"T", "*PGM"}},
         {{"OBJTYPE", "*PGM"}, {"OBJ", "*LIBL/O'B"}}},
        {"CRTLIB LIB(&NAME) TEXT('Made by &WHO')", {{"NAME", "MYLIB"}, {"WHO", "O'Neil & co"}},
         {{"LIB", "MYLIB"}, {"TEXT", "Made by O'Neil & co"}}},
        {"CHGVAR &A&B", {{"A", "x y"}, {"B", "z"}}, {{"", "x yz"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        auto rendered = command_form::render_command(c.cmd, {}, c.arguments);
        ASSERT_TRUE(rendered) << rendered.error();
        auto read = hostsim::cl::parse(*rendered);
        ASSERT_TRUE(read) << *rendered << ": " << read.error().text;
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& p : read->parameters) {
            const auto& v = p.value;
            got.emplace_back(p.keyword, v.kind == hostsim::cl::Value::Kind::Word ? v.as_written
                                                                                 : hostsim::cl::value_text(v));
        }
        std::sort(got.begin(), got.end());
        auto want = c.parameters;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << *rendered;
    }
}

}  // namespace
}  // namespace command_form_on_host_test
