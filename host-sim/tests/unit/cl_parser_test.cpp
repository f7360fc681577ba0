/*
 * Feeds command text to the parser and compares the result with the expected library, name and
 * parameters, or with the message id of the refusal. A successful parse gives names in upper case
 * and parameters in the order they were written. Every case parses its own text, so the tests
 * share no state and can run in any order.
 */
#include "host-sim/src/cl/parser.hpp"

#include <gtest/gtest.h>

namespace {
using hostsim::cl::parse;
using hostsim::cl::Value;

TEST(HostSimClParser, ReadsKeywordsPositionalsStringsAndNesting) {
    auto cmd = parse("  qsys/crtsrcpf file(mylib/qclsrc) 112 TEXT('It''s (quoted)') POSITION(*AFTER (LIB1))");
    ASSERT_TRUE(cmd) << cmd.error().text;
    EXPECT_EQ(cmd->library, "QSYS");
    EXPECT_EQ(cmd->name, "CRTSRCPF");
    ASSERT_EQ(cmd->parameters.size(), 4u);
    EXPECT_EQ(cmd->parameters[0].keyword, "FILE");
    EXPECT_EQ(hostsim::cl::value_text(cmd->parameters[0].value), "MYLIB/QCLSRC");
    // A parameter written without a keyword keeps its place in the list, here index 1, with an
    // empty keyword.
    EXPECT_EQ(cmd->parameters[1].keyword, "");
    EXPECT_EQ(cmd->parameters[1].value.text, "112");
    EXPECT_EQ(hostsim::cl::value_text(cmd->parameters[2].value), "It's (quoted)");
    const auto& pos = cmd->parameters[3].value;
    // The inner parentheses stay a list even around the single element LIB1.
    ASSERT_EQ(pos.items.size(), 2u);
    EXPECT_EQ(pos.items[0].text, "*AFTER");
    ASSERT_EQ(pos.items[1].kind, Value::Kind::List);
    EXPECT_EQ(pos.items[1].items[0].text, "LIB1");
}

TEST(HostSimClParser, AcceptsLabelAndEmptyParameterList) {
    auto cmd = parse("START: chgcurlib");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->name, "CHGCURLIB");
    EXPECT_TRUE(cmd->parameters.empty());
}

TEST(HostSimClParser, RefusesMalformedText) {
    struct Case {
        const char* text;
        const char* id;
    } cases[] = {
        {"", "CPD0004"},
        {"CRTLIB LIB(X", "CPD0008"},
        {"SNDPGMMSG MSG('open", "CPD0012"},
        {"CRTLIB LIB(X))", "CPD0020"},
        {"CRTLIB X:Y", "CPD0020"},
        {"ABCDEFGHIJK", "CPD0004"},
    };
    for (const auto& c : cases) {
        auto cmd = parse(c.text);
        ASSERT_FALSE(cmd) << c.text;
        EXPECT_EQ(cmd.error().message_id, c.id) << c.text;
    }
    // The 100 opening parentheses all have their closing ones, so a missing partner cannot be the
    // reason for this refusal.
    std::string deep = "CMD P" + std::string(100, '(') + std::string(100, ')');
    EXPECT_FALSE(parse(deep));
    EXPECT_FALSE(parse(std::string(hostsim::cl::kMaxCommandLength + 1, 'A')));
}

}  // namespace
