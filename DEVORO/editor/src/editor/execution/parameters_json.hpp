#pragma once
// The entry of one CALL marker in a "parametersRequired" event.

#include "DEVORO/database/src/sql/query/call.hpp"

#include <boost/json/object.hpp>

#include <optional>

namespace devoro::editor::execution {

// None for an out parameter; else {ordinal, direction "in" or "inOut",
// column} and, for an array marker, array {maximumCardinality}.
std::optional<boost::json::object> parameter_to_json(const sql::query::call::SqlCallParameter& parameter);

}  // namespace devoro::editor::execution
