#pragma once
// The parameter inputs of a CALL run: read into values, then proved against
// the prepared CALL by building its complete binding without sending it.

#include "DEVORO/editor/src/editor/records.hpp"

#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/src/sql/query_wire/markers.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace devoro::editor::session::run::call {

// Each input's value text read as JSON (nesting at most 128) and turned into
// a value; none when any input fails (the failure itself is not kept).
std::optional<std::vector<sql::query_wire::SqlCallInput>> read_call_inputs(const std::vector<Input>& inputs);

// A trial binding of the prepared CALL `identity`: refuses an uncertain
// session or transaction, then builds the execute request and drops it
// (its buffers are wiped). Nothing is sent.
sql::Result<void> bind_run_call(sql::SqlSession& session, std::string_view identity,
                                const std::vector<sql::query_wire::SqlCallInput>& inputs);

}  // namespace devoro::editor::session::run::call
