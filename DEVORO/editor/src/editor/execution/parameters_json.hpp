#pragma once
// The entry of one CALL marker in a "parametersRequired" event.

#include "DEVORO/database/src/sql/query/call.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <vector>

namespace devoro::editor::execution {

// None for an out parameter; else {ordinal, direction "in" or "inOut",
// column} and, for an array marker, array {maximumCardinality}.
std::optional<boost::json::object> parameter_to_json(const sql::query::call::SqlCallParameter& parameter);

// The `parameters` of a "parametersRequired" event: the entries of the in and
// in-out markers, in marker order.
boost::json::array describe_parameters(const std::vector<sql::query::call::SqlCallParameter>& markers);

}  // namespace devoro::editor::execution
