// Tool arguments checked against the schema the tool advertises, and the
// diagnostic sink that never waits on standard error.
#include "product-mcp/src/tools/shared/schema_check.hpp"
#include "product-mcp/src/json/text.hpp"
#include "product-mcp/src/tools/registry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace schema_check_test {
namespace {

using mcp::tools::shared::check_against_schema;
using mcp::tools::shared::unknown_keyword;

TEST(SchemaCheck, ArgumentsAgainstTheSchema) {
    const std::string schema = R"({"type":"object","additionalProperties":false,"required":["node"],"properties":{
        "node":{"oneOf":[{"type":"string"},{"type":"integer"}]},
        "limit":{"type":"integer","minimum":0,"maximum":10},
        "kind":{"type":"string","enum":["a","b"]},
        "token":{"type":["integer","null"]},
        "rows":{"type":"array","items":{"type":"object","required":["id"],"properties":{"id":{"type":"integer"}}}}}})";
    struct Case {
        std::string value;
        std::string error;  // empty: accepted
    } cases[] = {
        {R"({"node":"root"})", ""},
        {R"({"node":17,"limit":10,"kind":"b","token":null,"rows":[{"id":1},{"id":2.0,"extra":true}]})", ""},
        {R"({})", "missing field `node`"},
        {R"({"node":"root","zz":1})", "unknown field `zz`"},
        {R"({"node":null})", "invalid type: null, expected string at `node`"},
        {R"({"node":1.5})", "invalid type: floating point `1.5`, expected string at `node`"},
        {R"({"node":"r","limit":-1})", "invalid value: integer `-1`, expected at least 0 at `limit`"},
        {R"({"node":"r","limit":11})", "invalid value: integer `11`, expected at most 10 at `limit`"},
        {R"({"node":"r","kind":"c"})", "unknown variant string \"c\" at `kind`"},
        {R"({"node":"r","token":"1"})", "invalid type: string \"1\", expected integer or null at `token`"},
        {R"({"node":"r","rows":[{"id":1},{}]})", "missing field `rows[1].id`"},
        {R"(["root"])", "invalid type: sequence, expected object"},
    };
    const auto parsed = mcp::json::read(schema);
    ASSERT_TRUE(parsed) << parsed.error();
    for (const auto& c : cases) {
        const auto value = mcp::json::read(c.value);
        ASSERT_TRUE(value) << c.value;
        EXPECT_EQ(check_against_schema(*parsed, *value).value_or(""), c.error) << c.value;
    }
}

// Every keyword of every schema the server advertises is one the check reads.
TEST(SchemaCheck, EveryToolSchemaIsChecked) {
    for (const auto& d : mcp::tools::list_definitions(quovanta_mcp::tools::all_tools))
        EXPECT_EQ(unknown_keyword(d.input_schema).value_or(""), "") << d.name;
}

// A pipe nobody reads: lines are dropped and counted, never waited for; once
// there is room again the next line says how many were dropped.
TEST(LineSink, NeverWaitsOnAFullPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    mcp::LineSink sink(fds[1]);
    const std::string line(200, 'x');
    for (int i = 0; i < 5000; ++i) sink.write(line);
    const auto dropped = sink.dropped();
    EXPECT_GT(dropped, 0u);
    // Drained, the next line goes out after its note.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    std::string buffer(1 << 16, '\0');
    std::string first;
    while (::read(fds[0], buffer.data(), buffer.size()) > 0) {
        if (first.empty()) first = buffer.substr(0, line.size() + 1);
    }
    EXPECT_EQ(first, line + "\n");
    sink.write("after");
    const auto n = ::read(fds[0], buffer.data(), buffer.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(
        buffer.substr(0, static_cast<std::size_t>(n)),
        "mcp server: " + std::to_string(dropped) + " diagnostic lines dropped while standard error was full\nafter\n");
    EXPECT_EQ(sink.dropped(), 0u);
    // A line is cut to its bound.
    sink.write(std::string(5000, 'y'));
    const auto cut = ::read(fds[0], buffer.data(), buffer.size());
    EXPECT_EQ(cut, static_cast<ssize_t>(mcp::LineSink::kMaxLineBytes + 4));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace schema_check_test
