#include "expand-env-vars/expand_env_vars.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using expand_env_vars::Lookup;

Lookup table() {
    static const std::map<std::string, std::string, std::less<>> vars = {
        {"HOME", "/home/u"}, {"A", "1"}, {"B", "two"}, {"EMPTY", ""}, {"BAD", "\xff"}};
    return [](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ExpandEnvVars, PercentPass) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%HOME%/x", "/home/u/x"}, {"%NOPE%/x", "/x"}, {"100%", "100%"},     {"%%x", "x"},
        {"%A%B%", "1B%"},          {"%BAD%y", "y"},    {"%A=B%z", "z"},       {"a%A%", "a1"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_env_vars::expand_percent_references(c.in, table()), c.out) << c.in;
}

TEST(ExpandEnvVars, ShellPassAndChoiceByFirstCharacter) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: fails
        const char* error;
    } cases[] = {
        {"$A/x", "1/x", nullptr},
        {"${B}x", "twox", nullptr},
        {"${NOPE:-/d}/a", "/d/a", nullptr},
        {"$$A", "$A", nullptr},
        {"a$", "a$", nullptr},
        {"a$-", "a$-", nullptr},
        {"${A", "${A", nullptr},
        {"~/a", "/home/u/a", nullptr},
        {"~", "/home/u", nullptr},
        {"~user/a", "~user/a", nullptr},
        {"x~/a", "x~/a", nullptr},
        {"C:/%A%/a", "C:/%A%/a", nullptr},  // percent only at the start
        {"%A%$B", "1$B", nullptr},          // shell forms not in a percent text
        {"$NOPE/a", nullptr,
         "failed to expand shell path $NOPE/a: error looking key 'NOPE' up: environment variable not found"},
        {"$BAD", nullptr,
         "failed to expand shell path $BAD: error looking key 'BAD' up: environment variable was not valid unicode: "
         "\"\xff\""},
    };
    for (const auto& c : cases) {
        auto r = expand_env_vars::expand_env_vars(c.in, table());
        if (c.out) {
            ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
            EXPECT_EQ(*r, c.out) << c.in;
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
