/*
 * Builds position and range objects, each with room reserved for two members that are inserted in
 * alphabetical order, which Boost.JSON keeps; range_to_json nests two position_to_json results.
 */
#include "DEVORO/src/lsp/response/range_json.hpp"

namespace devoro::lsp {

boost::json::object position_to_json(const TextPosition& position) {
    boost::json::object out;
    out.reserve(2);
    out["character"] = static_cast<std::uint64_t>(position.character);
    out["line"] = static_cast<std::uint64_t>(position.line);
    return out;
}

boost::json::object range_to_json(const TextRange& range) {
    boost::json::object out;
    out.reserve(2);
    out["end"] = position_to_json(range.end);
    out["start"] = position_to_json(range.start);
    return out;
}

}  // namespace devoro::lsp
