/*
 * Records how a statement step ended and renders that record as JSON. An error is first searched
 * for a server diagnostic and a descriptor failure; the outcome is then derived from the
 * acknowledgement, the session's correlation number and the recorded diagnostic. For a failed step
 * the error therefore has to be recorded before the outcome. The JSON functions write absent parts
 * as null, so the set of keys does not depend on what happened.
 */
#include "DEVORO/database/src/sql/receipt/receipt.hpp"

#include "DEVORO/database/src/sql/general/json_forms.hpp"

#include <algorithm>
#include <vector>

namespace devoro::sql {

std::string_view to_string(SqlRequestOutcome outcome) {
    switch (outcome) {
        case SqlRequestOutcome::NotSent:
            return "notSent";
        case SqlRequestOutcome::ServerAcknowledged:
            return "serverAcknowledged";
        case SqlRequestOutcome::ServerRejected:
            return "serverRejected";
        case SqlRequestOutcome::Unknown:
            // Leaves the switch for the shared return, which also covers a number outside the
            // enumeration.
            break;
    }
    return "unknown";
}

std::string_view to_string(SqlCleanupState state) {
    switch (state) {
        case SqlCleanupState::NotRequired:
            return "notRequired";
        case SqlCleanupState::Transmitted:
            return "transmitted";
        case SqlCleanupState::Acknowledged:
            return "acknowledged";
        case SqlCleanupState::Unknown:
            break;
    }
    return "unknown";
}

// Walks from the outermost error down its chain of sources and stops at the first diagnostic, so
// an outer one hides those beneath it. An open failure without a diagnostic does not end the
// search. The result is null when the chain has none.
const SqlDiagnostic* diagnostic_of(const base::Error& error) {
    for (const base::Error* e = &error; e; e = e->source()) {
        if (const auto* d = e->as<SqlDiagnosticError>()) return &d->diagnostic();
        if (const auto* open = e->as<SqlCallOpenFailure>(); open && open->diagnostic()) return &*open->diagnostic();
    }
    return nullptr;
}

// The category is overwritten each time, while the diagnostic and the descriptor failure change
// just when the error carries one; otherwise what the receipt already held stays.
void record_step_error(SqlStepReceipt& receipt, const ZezuzError& error) {
    receipt.error_category = error.category();
    if (const auto* d = diagnostic_of(error)) receipt.diagnostic = *d;
    if (const auto* f = query_wire::descriptor_failure_of(error)) receipt.descriptor_failure = f->detail();
}

// The correlation number must be taken from the session before the step starts, as the comparison
// with its present value shows whether a request went out.
void record_step_outcome(SqlStepReceipt& receipt, const SqlSession& session, std::uint32_t correlation_at_start,
                         bool acknowledged) {
    receipt.outcome = acknowledged ? SqlRequestOutcome::ServerAcknowledged
                                   : unacknowledged_outcome(session, correlation_at_start, receipt.diagnostic);
}

// Keys are assigned in alphabetical order. Other members already in the object stay; those with
// the same names are replaced.
void receipt_fields_to_json(const SqlStepReceipt& receipt, boost::json::object& o) {
    o["cleanup"] = cleanup_to_json(receipt.cleanup);
    o["diagnostic"] = diagnostic_to_json(receipt.diagnostic);
    o["errorCategory"] = category_to_json(receipt.error_category);
    o["outcome"] = to_string(receipt.outcome);
    o["stage"] = receipt.stage;
    o["unsupportedDescriptor"] = unsupported_descriptor_to_json(receipt.descriptor_failure);
}

SqlRequestOutcome unacknowledged_outcome(const SqlSession& session, std::uint32_t correlation_at_start,
                                         const std::optional<SqlDiagnostic>& diagnostic) {
    // Comes first, so a diagnostic cannot turn a step that sent nothing into a rejection. An
    // incomplete exchange counts as possibly sent even when the number has not moved.
    if (session.correlation_id == correlation_at_start && !session.incomplete_exchange())
        return SqlRequestOutcome::NotSent;
    // A negative return code or SQLCODE shows that the server refused the request: -204 gives a
    // rejection. With SQLCODE 100 and return code 0 the outcome stays unknown, because neither is
    // negative.
    if (diagnostic && (diagnostic->return_code < 0 || (diagnostic->sqlcode && *diagnostic->sqlcode < 0)))
        return SqlRequestOutcome::ServerRejected;
    return SqlRequestOutcome::Unknown;
}

// True when the session is not retired, no exchange is half done and no statement, descriptor,
// pending cursor close or operation is left over. Any one of these makes it false.
bool aligned_and_idle(const SqlSession& session) {
    return !session.retired && !session.incomplete_exchange() && !session.statement && !session.cursor_close_pending &&
           !session.statement_created && !session.parameter_descriptor_created && !session.operation;
}

SqlStatementClose session_cleanup_states(const SqlSession& session) {
    // The values are matched by position and all three are cleanup states, so a swapped pair would
    // compile and report the wrong step.
    return {session.cursor_close, session.parameter_release, session.statement_release};
}

// Sorts pointers to the members by key and copies them in that order, leaving the source object as
// it was. Just the top level is sorted; nested objects keep their own order.
boost::json::object sorted_members(const boost::json::object& o) {
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& m : o) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    boost::json::object out;
    for (const auto* m : members) out[m->key()] = m->value();
    return out;
}

// The return code is not written, although it takes part in choosing the outcome. Missing optional
// fields become null and keep their keys.
boost::json::value diagnostic_to_json(const std::optional<SqlDiagnostic>& diagnostic) {
    if (!diagnostic) return nullptr;
    boost::json::object o;
    o["function"] = diagnostic->function;
    o["messageId"] = diagnostic->message_id ? boost::json::value(*diagnostic->message_id) : boost::json::value(nullptr);
    o["sqlcode"] = diagnostic->sqlcode ? boost::json::value(*diagnostic->sqlcode) : boost::json::value(nullptr);
    o["sqlstate"] = diagnostic->sqlstate ? boost::json::value(*diagnostic->sqlstate) : boost::json::value(nullptr);
    return o;
}

boost::json::object cleanup_to_json(const SqlStatementClose& cleanup) {
    boost::json::object o;
    o["cursorClose"] = to_string(cleanup.cursor_close);
    o["parameterRelease"] = to_string(cleanup.parameter_release);
    o["statementRelease"] = to_string(cleanup.statement_release);
    return o;
}

boost::json::value unsupported_descriptor_to_json(const std::optional<query_wire::DescriptorFailureDetail>& failure) {
    if (!failure) return nullptr;
    // Failure details of another kind also give null, so null here does not mean that the
    // descriptors decoded without error.
    const auto* d = std::get_if<query_wire::SqlUnsupportedDescriptor>(&*failure);
    if (!d) return nullptr;
    return descriptor_to_json(*d);
}

boost::json::value category_to_json(const std::optional<ErrorCategory>& category) {
    if (!category) return nullptr;
    return boost::json::value(zezuz::error::to_string(*category));
}

}  // namespace devoro::sql
