#pragma once
// Calling quovanta_mcp's tools in process, as tools/call does.

#include "product-mcp/src/tools/registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mcp_test {

struct ToolAnswer {
    bool call_failed = false;  // the call's own error text (JSON-RPC -32602)
    bool is_error = false;
    std::string text;
};

inline ToolAnswer call(const std::string& name, const std::string& arguments_json) {
    auto args = mcp::json::read(arguments_json);
    EXPECT_TRUE(args.has_value()) << arguments_json;
    if (!args) return {true, true, "bad test arguments"};
    auto outcome = mcp::tools::call_tool(quovanta_mcp::tools::all_tools, name, std::move(*args));
    if (!outcome) return {true, true, outcome.error()};
    const auto& item = std::get<mcp::tools::TextContent>(outcome->content.at(0));
    return {false, outcome->is_error, item.text};
}

// "ok: <text>", "error: <text>" or "call: <text>".
inline std::string outcome(const ToolAnswer& a) {
    return std::string(a.call_failed ? "call: " : a.is_error ? "error: " : "ok: ") + a.text;
}

}  // namespace mcp_test
