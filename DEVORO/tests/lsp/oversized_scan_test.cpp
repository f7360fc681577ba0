// The scan of a dropped body: the method, id and document it names, found
// in any member order and across any cut into pieces, and nothing taken from
// places that only look alike.

#include "DEVORO/src/lsp/server/oversized.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace devoro::lsp {
namespace {

std::string told(const OversizedMessage& m) {
    return m.method.value_or("-") + " " + (m.id ? boost::json::serialize(*m.id) : "-") + " " + m.uri.value_or("-");
}

TEST(OversizedMessageScan, FindsWhatTheMessageNames) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///a.sql","text":"x"}}})",
         "textDocument/didOpen - file:///a.sql"},
        {R"({"params":{"textDocument":{"text":"[{\"uri\":1}]","uri":"file:\/\/\/b\u00e9.sql"}},"method":"m"})",
         "m - file:///b\xC3\xA9.sql"},
        {R"( { "id" : 42 , "method" : "textDocument/hover" , "params" : { "x" : [ { "uri" : "no" } ] } } )",
         "textDocument/hover 42 -"},
        {R"({"id":"r-7","params":{"contentChanges":[{"textDocument":{"uri":"no"}}],"textDocument":{"uri":"u"}}})",
         "- \"r-7\" u"},
        {R"({"params":{"uri":"no","textDocument":{"version":2}},"method":"m"})", "m - -"},
        {R"({"method":")" + std::string(300, 'm') + R"(","id":-3})", "- -3 -"},
        {R"(not json {"method":"m"})", "- - -"},
        {R"({"method":"m","id":"\ud800"})", "m - -"},
    };
    for (const auto& [body, expected] : cases) {
        OversizedMessageScan whole;
        whole.feed(body);
        EXPECT_EQ(told(whole.finish(body.size())), expected) << body;
        OversizedMessageScan bytes;
        for (const char c : body) bytes.feed(std::string_view(&c, 1));
        const auto found = bytes.finish(body.size());
        EXPECT_EQ(told(found), expected) << body;
        EXPECT_EQ(found.length, body.size());
        // A scan starts afresh after finishing.
        bytes.feed(R"({"method":"again"})");
        EXPECT_EQ(told(bytes.finish(1)), "again - -");
    }
}

}  // namespace
}  // namespace devoro::lsp
