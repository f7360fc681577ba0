#pragma once
// The native read of one window of an array's elements: the request's
// identity, and the checks that a received node is that window and holds
// exactly its elements. Also the one-line test on breakpoint lists that the
// mounted breakpoints use.

#include "zoredidaruv/src/debugger/mod.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include "base/secure_buffer.hpp"

#include <boost/json/array.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace zoredidaruv::debugger::dap::native::runtime::locals {

struct ArrayWindowRequest {
    protocol::VariableNode node;
    std::int32_t first = 0;
    std::int32_t last = 0;
    // 1 for the reads of the variables requests.
    std::int32_t marker = 1;
};

// The native payload that asks for the window: marker, 0, 1, the node's
// descriptor text and number, name, expression, type code, value, the range
// "first..last" and 0 (numbers big-endian 32-bit, texts as request strings).
// Fails with the request-string encoder's error.
Result<base::SecureBuffer> encode_window_request(const ArrayWindowRequest& request);

// "low..high" (white space around it allowed) as two signed 32-bit
// decimals with optional signs, high - low from 0 to 2,147,483,646; none
// for any other text.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_index_range(std::string_view text);

// The node is the window that was asked for: the same variable (descriptor
// text and number, name, expression, type code) with bounds first..last.
bool window_identity_matches(const ArrayWindowRequest& request, const protocol::VariableNode& node);

// Its children are exactly the window's elements: last - first + 1 of them,
// no two with the same name and expression.
bool window_elements_complete(const ArrayWindowRequest& request, const protocol::VariableNode& node);

// A receipt with packed elements (protocol::PackedLeaves) that is the
// window asked for, told without its nodes: no message, numbers 1 and 0,
// the same variable and bounds, and exactly its elements named by their
// indexes in order. False for anything else, which the nodes then decide
// (window_identity_matches, window_elements_complete) as for any receipt.
bool packed_window_accepted(const ArrayWindowRequest& request, const protocol::VariablesEvent& event);

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints {

// True when one of the breakpoints has a `column` member.
bool any_breakpoint_has_column(const boost::json::array* breakpoints);

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints
