#pragma once
// The JSON form of an editor range, shared by every answer that carries one.

#include <boost/json/object.hpp>

#include "DEVORO/src/text/text.hpp"

namespace devoro::lsp {

// {"end": {"character", "line"}, "start": {"character", "line"}}, unsigned numbers.
boost::json::object range_to_json(const TextRange& range);
boost::json::object position_to_json(const TextPosition& position);

}  // namespace devoro::lsp
