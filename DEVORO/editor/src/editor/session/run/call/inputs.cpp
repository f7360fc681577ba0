/*
 * Turns entered parameter texts into SQL values and tests such values against a prepared CALL. The
 * two steps are separate: reading needs no session, while binding first looks at the session's
 * state and then leaves the judgement of the values to execute_call.
 */
#include "DEVORO/editor/src/editor/session/run/call/inputs.hpp"

#include "DEVORO/database/src/sql/query/call.hpp"
#include "DEVORO/database/src/sql/types/value_json.hpp"

#include "base/json/reader.hpp"

namespace devoro::editor::session::run::call {

// Ordinals and order are carried over without a check for range or repeats. An empty list gives an
// empty vector, which differs from the none of a failed read.
std::optional<std::vector<sql::query_wire::SqlCallInput>> read_call_inputs(const std::vector<Input>& inputs) {
    std::vector<sql::query_wire::SqlCallInput> values;
    values.reserve(inputs.size());
    for (const auto& input : inputs) {
        // The value text came within a bounded request line.
        auto json = base::json::read(input.value, {.max_bytes = input.value.size(), .max_depth = 128});
        if (!json) return std::nullopt;
        auto value = sql::types::value_from_json(*json);
        if (!value) return std::nullopt;
        values.push_back({input.ordinal, std::move(*value)});
    }
    return values;
}

sql::Result<void> bind_run_call(sql::SqlSession& session, std::string_view identity,
                                const std::vector<sql::query_wire::SqlCallInput>& inputs) {
    using sql::ErrorCategory;
    const auto refused = [](ErrorCategory category, std::string_view text) {
        return std::unexpected(sql::new_zezuz_error(category, std::string(text)));
    };
    // The retired test comes first, so a retired session is reported as such even if its
    // transaction state is unknown too.
    if (session.retired) return refused(ErrorCategory::Connection, sql::kRetiredSession);
    // An incomplete exchange refuses the binding at this point only under manual commitment.
    if (session.manual_commitment && session.incomplete_exchange()) {
        return refused(ErrorCategory::Connection, "SQL transaction state is unknown; close the session");
    }
    if (session.transaction_state == sql::SqlTransactionState::NeedsRollback) {
        return refused(ErrorCategory::Conflict, "SQL transaction needs rollback; close its statement first");
    }
    if (session.transaction_state == sql::SqlTransactionState::Unknown) {
        return refused(ErrorCategory::Connection, "SQL transaction state is unknown; close the session");
    }
    // Only success or the error matters to the caller.
    auto request = sql::query::call::execute_call(session, identity, inputs);
    if (!request) return std::unexpected(std::move(request.error()));
    // The request's parameter buffers wipe themselves when it goes.
    return {};
}

}  // namespace devoro::editor::session::run::call
