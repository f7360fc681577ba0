#pragma once
// The display of a CALL in a run's answer: the call's outcome and output
// parameters, the result sets it opened with their rows, and how far each
// got. Every step that adds to it works on a copy and keeps the copy only
// while the whole display, as compact JSON, stays within the byte limit.

#include "DEVORO/database/src/sql/query/call.hpp"
#include "DEVORO/database/src/sql/query_wire/rows.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace devoro::editor::session::run::call {

using sql::query::call::SqlCallExecution;
using sql::query::call::SqlCallParameter;

inline constexpr std::size_t kMaxCallParameters = 128;
inline constexpr std::size_t kMaxDisplayResultSets = 16;
inline constexpr std::uint64_t kOutputMargin = 32'768;

boost::json::object new_call_display();
// None for an input parameter; else its output-parameter object (value
// null), adding its share to the size estimate.
std::optional<boost::json::object> call_parameter_to_json(const SqlCallParameter& parameter, std::uint64_t& estimate);
bool output_parameters_fit(const std::vector<SqlCallParameter>& parameters, std::uint64_t byte_limit);
bool add_result_set(boost::json::object& display, std::uint64_t index,
                    const std::vector<sql::SqlColumnDescriptor>& columns, std::uint64_t byte_limit);
bool append_result_page(boost::json::object& display, std::size_t position, const sql::SqlResultPage& page,
                        std::uint64_t row_limit, std::uint64_t byte_limit);
void complete_call_display(boost::json::object& display, const std::vector<SqlCallParameter>& parameters,
                           const SqlCallExecution& result, std::uint64_t byte_limit, std::uint32_t execution_version);
void mark_limited(boost::json::object& display, std::string_view reason);
std::uint64_t display_json_len(const boost::json::object& display);

}  // namespace devoro::editor::session::run::call
