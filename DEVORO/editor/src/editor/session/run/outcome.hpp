#pragma once
// The JSON records of a run's statement outcomes: the error object of a failed
// step, the stamp the answer echoes, the fields an execution report, a
// statement close and a cancellation add to an outcome, the bounded list of
// server messages, and the test whether every statement ended cleanly. They
// only build JSON; nothing here talks to the host or repeats a request.

#include "DEVORO/editor/src/editor/records.hpp"

#include "DEVORO/database/src/sql/cancel/operation_state.hpp"
#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/src/sql/general/json_forms.hpp"
#include "DEVORO/database/src/sql/receipt/receipt.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace devoro::editor::session::run {

using sql::ZezuzError;

// The server-message list of one answer, as compact JSON, stays within this.
inline constexpr std::size_t kServerMessageBudget = 8'192;

// {category, diagnostic, unsupportedDescriptor, lobLimit,
// deferredExecutionFamily} always, and the keys of the error's source record.
boost::json::object run_error_to_json(const ZezuzError& error);
// The same, with code "unsupportedStatementKind" for the refusal of the
// automatic preparation.
boost::json::object unsupported_statement_error(const ZezuzError& error);

boost::json::object stamp_to_json(const StampDto& stamp);

// The length of `value` as compact JSON with sorted keys (text that is not
// UTF-8 counted as replaced); the largest number when it cannot be written.
std::uint64_t compact_json_size(const boost::json::value& value);

// outcome, affectedRows (a decimal string), execution, and status/code.
void apply_execution_report(boost::json::object& outcome, const sql::SqlExecutionReport& report);

boost::json::object statement_close_to_json(const sql::SqlStatementClose& close);

// Appends the cancellation report; true when it retired the session.
bool record_cancellation(boost::json::object& outcome, const sql::cancel::SqlCancelReport& report, bool set_outcome);

// Whether the run ended with every statement settled on the server.
bool statements_settled(std::string_view run_status, std::size_t planned, const boost::json::array& outcomes,
                        bool allowed);

struct ServerMessages {
    boost::json::array messages;
    bool truncated = false;
};
// Empties the session's collected messages and stops collecting.
ServerMessages take_server_messages(sql::SqlSession& session);

}  // namespace devoro::editor::session::run
