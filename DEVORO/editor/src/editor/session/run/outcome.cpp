/*
 * Turns errors, reports and server warnings into the JSON of a statement's outcome, and reads that
 * JSON back to decide whether a run's statements are settled. record_cancellation has to run
 * before apply_execution_report, which looks through the cancellation list for an interrupted
 * request. statements_settled depends on the exact keys and words in the outcome, so renaming one
 * where it is written changes the answer.
 */
#include "DEVORO/editor/src/editor/session/run/outcome.hpp"

#include "DEVORO/database/src/sql/general/route.hpp"
#include "DEVORO/database/src/sql/query_wire/budget.hpp"
#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"

#include "base/json/writer.hpp"

#include <string>

namespace devoro::editor::session::run {
namespace json = boost::json;
namespace {

// Compared with an error's display text in unsupported_statement_error, so it must match that text
// to the letter.
constexpr std::string_view kAutoPreparationRefusal =
    "SQL auto preparation supports SELECT, VALUES, WITH, INSERT, UPDATE, DELETE and MERGE";

json::value optional_number(const std::optional<std::int32_t>& n) { return n ? json::value(*n) : json::value(nullptr); }
json::value optional_text(const std::optional<std::string>& s) {
    return s ? json::value(std::string_view(*s)) : json::value(nullptr);
}

json::object run_diagnostic_to_json(const sql::SqlDiagnostic& d) {
    json::object o;
    o["function"] = d.function;
    o["messageId"] = optional_text(d.message_id);
    o["sqlcode"] = optional_number(d.sqlcode);
    o["sqlstate"] = optional_text(d.sqlstate);
    o["syntaxPosition"] = optional_number(d.syntax_position);
    return o;
}

// The value at `key`, or null when absent.
const json::value& member(const json::object& o, std::string_view key) {
    static const json::value null_value;
    const auto* v = o.if_contains(key);
    return v != nullptr ? *v : null_value;
}

bool is_word(const json::value& v, std::string_view word) { return v.is_string() && v.get_string() == word; }

// A missing key reads as null through member. A missing status, outcome, cleanup or cleanup step
// therefore fails the entry, while a missing sessionRetired or cleanupError passes.
bool outcome_settled(const json::value& entry) {
    if (!entry.is_object()) return false;
    const auto& o = entry.get_object();
    const auto& status = member(o, "status");
    const auto& limit = member(o, "limitReached");
    // Stopping at the row or fetch limit counts as a regular end; limited with limitReached bytes
    // does not.
    const bool status_ok =
        is_word(status, "completed") || (is_word(status, "limited") && (is_word(limit, "rows") || is_word(limit, "fetches")));
    if (!status_ok) return false;
    if (!is_word(member(o, "outcome"), "serverAcknowledged")) return false;
    const auto& retired = member(o, "sessionRetired");
    if (!retired.is_null() && !retired.is_bool()) return false;
    if (retired.is_bool() && retired.get_bool()) return false;
    if (!member(o, "cleanupError").is_null()) return false;
    const auto& cleanup = member(o, "cleanup");
    if (!cleanup.is_object()) return false;
    const auto& c = cleanup.get_object();
    const auto& release = member(c, "statementRelease");
    // An entry of kind transaction may show notRequired for its statement; a query or nonquery
    // must show acknowledged.
    const bool transaction = is_word(member(o, "kind"), "transaction");
    if (!(is_word(release, "acknowledged") || (transaction && is_word(release, "notRequired")))) return false;
    const auto& cursor = member(c, "cursorClose");
    if (!(is_word(cursor, "notRequired") || is_word(cursor, "transmitted"))) return false;
    const auto& parameters = member(c, "parameterRelease");
    return is_word(parameters, "notRequired") || is_word(parameters, "acknowledged");
}

}  // namespace

json::object run_error_to_json(const ZezuzError& error) {
    json::object o;
    o["category"] = zezuz::error::to_string(error.category());
    // The source may be null, so each cast from it is guarded, and an error with nothing but a
    // category still gives an object with null details.
    const base::Error* source = error.source();

    std::optional<sql::SqlDiagnostic> diagnostic;
    // Used twice: its diagnostic stands in when the source is not a SqlDiagnosticError, and its
    // stage is written further down.
    const auto* call_open = source != nullptr ? source->as<sql::SqlCallOpenFailure>() : nullptr;
    if (const auto* d = source != nullptr ? source->as<sql::SqlDiagnosticError>() : nullptr) diagnostic = d->diagnostic();
    else if (call_open != nullptr) diagnostic = call_open->diagnostic();
    o["diagnostic"] = diagnostic ? json::value(run_diagnostic_to_json(*diagnostic)) : json::value(nullptr);

    const auto* unsupported = sql::query_wire::unsupported_descriptor_of(error);
    o["unsupportedDescriptor"] =
        unsupported != nullptr ? json::value(sql::descriptor_to_json(*unsupported)) : json::value(nullptr);

    const auto* budget = source != nullptr ? source->as<sql::SqlBudgetError>() : nullptr;
    o["lobLimit"] = budget != nullptr ? json::value(sql::budget_error_to_json(budget->detail())) : json::value(nullptr);

    const auto* boundary = source != nullptr ? source->as<sql::general::SqlGeneralExecutionBoundary>() : nullptr;
    o["deferredExecutionFamily"] =
        boundary != nullptr ? json::value(sql::general::to_string(boundary->family())) : json::value(nullptr);

    // Unlike the keys above, this one and those after it are left out when they do not apply.
    if (const auto* descriptor = sql::query_wire::descriptor_failure_of(error)) {
        o["descriptorFailure"] = sql::descriptor_failure_to_json(descriptor->detail());
    }
    if (source != nullptr && source->as<sql::general::SqlSavepointModeRequired>() != nullptr) {
        o["code"] = "manualModeRequired";
    }
    if (call_open != nullptr) {
        o["callOpenFailure"] = sql::to_string(call_open->stage());
        const auto* detail = call_open->detail() ? call_open->detail()->as<sql::query_wire::SqlCallDescriptorLengthDetail>()
                                                 : nullptr;
        if (detail != nullptr) {
            // Indexed by the numeric value of length.format, so the order and number of the names
            // must follow that enum.
            static constexpr std::string_view formats[] = {"original", "extended", "superExtended"};
            const auto& length = detail->length();
            o["callDescriptorLength"] = json::object{{"format", formats[static_cast<std::size_t>(length.format)]},
                                                     {"fieldCount", length.field_count},
                                                     {"actualBytes", length.actual_bytes},
                                                     {"expectedBytes", length.expected_bytes}};
        }
    }
    return o;
}

json::object unsupported_statement_error(const ZezuzError& error) {
    auto o = run_error_to_json(error);
    if (error.category() == sql::ErrorCategory::Unsupported && error.display() == kAutoPreparationRefusal) {
        o["code"] = "unsupportedStatementKind";
    }
    return o;
}

// Invalid UTF-8 is replaced so that it does not fail the write. A write that fails all the same
// counts as UINT64_MAX, which a size check must treat as too large without adding to it.
std::uint64_t compact_json_size(const json::value& value) {
    const auto text = base::json::write(value, {.sort_keys = true, .invalid_utf8 = base::json::InvalidUtf8::Replace});
    return text ? text->size() : UINT64_MAX;
}

json::object stamp_to_json(const StampDto& stamp) {
    json::object o;
    o["contextId"] = stamp.contextId;
    o["contextRevision"] = stamp.contextRevision;
    o["cursor"] = json::object{{"character", stamp.cursor.character}, {"line", stamp.cursor.line}};
    o["documentId"] = stamp.documentId;
    o["documentRevision"] = stamp.documentRevision;
    o["requestId"] = stamp.requestId;
    return o;
}

void apply_execution_report(json::object& outcome, const sql::SqlExecutionReport& report) {
    outcome["outcome"] = sql::to_string(report.outcome);
    // The count is written as a decimal string, so 5 rows become "5", and an absent count becomes
    // null.
    outcome["affectedRows"] =
        report.affected_rows ? json::value(std::to_string(*report.affected_rows)) : json::value(nullptr);
    outcome["execution"] = sql::execution_report_to_json(report);
    // An interrupted main request takes precedence: the return skips the error category, so the
    // status is cancelled and not failed.
    if (const auto* cancellation = outcome.if_contains("cancellation"); cancellation != nullptr && cancellation->is_array()) {
        for (const auto& entry : cancellation->get_array()) {
            if (entry.is_object() && is_word(member(entry.get_object(), "main"), "interrupted")) {
                outcome["status"] = "cancelled";
                return;
            }
        }
    }
    // The code tells an acknowledged request with an error category from a failure whose outcome
    // is not acknowledged. Without a category the status is left as the caller set it.
    if (report.error_category) {
        outcome["status"] = "failed";
        if (report.outcome == sql::SqlRequestOutcome::ServerAcknowledged) outcome["code"] = "executionMetadataUnverified";
    }
}

json::object statement_close_to_json(const sql::SqlStatementClose& close) {
    json::object o;
    o["cursorClose"] = sql::to_string(close.cursor_close);
    o["parameterRelease"] = sql::to_string(close.parameter_release);
    o["statementRelease"] = sql::to_string(close.statement_release);
    return o;
}

// Entries add up over repeated cancellations, and sessionRetired is set but not cleared, so a
// later report without retirement leaves it true. The return value speaks for this report alone.
bool record_cancellation(json::object& outcome, const sql::cancel::SqlCancelReport& report, bool set_outcome) {
    if (set_outcome) outcome["outcome"] = report.main == sql::cancel::SqlMainOutcome::notStarted ? "notSent" : "unknown";
    // operator[] inserts null for a missing key, which the next line turns into an array. The
    // reference must not be used past the push, as adding sessionRetired may move the object's
    // values.
    auto& list = outcome["cancellation"];
    if (!list.is_array()) list = json::array{};
    list.get_array().push_back(sql::cancel::cancel_report_to_json(report));
    if (report.retired) outcome["sessionRetired"] = true;
    return report.retired;
}

bool statements_settled(std::string_view run_status, std::size_t planned, const json::array& outcomes, bool allowed) {
    if (!allowed) return false;
    if (run_status != "completed" && run_status != "limited") return false;
    // Each planned statement must have its outcome: 3 planned with 2 outcomes is not settled, and
    // neither is an empty plan.
    if (planned == 0 || planned != outcomes.size()) return false;
    for (const auto& entry : outcomes) {
        if (!outcome_settled(entry)) return false;
    }
    return true;
}

// Empties the session's collection, so a second call returns nothing until new warnings arrive.
// The truncated flag has to be read before the reset, which would lose it.
ServerMessages take_server_messages(sql::SqlSession& session) {
    ServerMessages result;
    auto warnings = std::move(session.warnings.warnings);
    result.truncated = session.warnings.warnings_truncated;
    session.warnings = sql::wire::WarningCollection{};
    // Starts with 2 for the array's brackets, and each message adds its length plus 1 for a comma:
    // two messages of 50 bytes count 2 + 51 + 51 = 104.
    std::size_t total = 2;
    for (const auto& warning : warnings) {
        json::object m;
        m["messageId"] = optional_text(warning.message_id);
        m["sqlcode"] = optional_number(warning.sqlcode);
        m["sqlstate"] = optional_text(warning.sqlstate);
        m["text"] = optional_text(warning.message_text);
        const auto text = base::json::write(m, {.sort_keys = true, .invalid_utf8 = base::json::InvalidUtf8::Replace});
        // A message that cannot be written counts as the whole budget, so it does not fit and is
        // dropped with truncated set.
        const std::size_t length = text ? text->size() : kServerMessageBudget;
        if (total + length + 1 <= kServerMessageBudget) {
            total += length + 1;
            result.messages.push_back(std::move(m));
        } else {
            // The loop goes on after a message that does not fit, so a shorter one later can still
            // be taken.
            result.truncated = true;
        }
    }
    return result;
}

}  // namespace devoro::editor::session::run
