/*
 * Turns a refused result size into an error and reads it back. The detail becomes readable text
 * through one overload per variant alternative, is boxed as the error's source, and can later be
 * recovered from that source with its numbers intact.
 */
#include "DEVORO/database/src/sql/query_wire/budget.hpp"

#include <fmt/format.h>

namespace devoro::sql {

std::string budget_debug_form(const SqlBudgetDetail& detail) {
    // A new alternative in the variant needs an overload here, otherwise the visit fails to
    // compile.
    struct Form {
        std::string operator()(const budget::ValueBytes& v) const {
            return fmt::format(
                "ValueBytes {{ actual_byte_length: {}, max_bytes: {}, column_ordinal: {}, native_type: {} }}",
                v.actual_byte_length, v.max_bytes, v.column_ordinal, v.native_type);
        }
        std::string operator()(const budget::RowBudget& v) const {
            return fmt::format("RowBudget {{ required_at_least: {}, available_budget: {} }}", v.required_at_least,
                               v.available_budget);
        }
        std::string operator()(const budget::LocatorColumns& v) const {
            return fmt::format("LocatorColumns {{ actual: {}, maximum: {} }}", v.actual, v.maximum);
        }
    };
    return std::visit(Form{}, detail);
}

std::string SqlBudgetError::display() const {
    return "LOB result exceeds the bounded SQL profile: " + budget_debug_form(detail_);
}

std::string SqlBudgetError::debug() const { return "SqlBudgetError(" + budget_debug_form(detail_) + ")"; }

}  // namespace devoro::sql

namespace devoro::sql::query_wire {

ZezuzError lob_outside_profile_error(SqlBudgetDetail detail, ErrorCategory category) {
    auto source = base::box<SqlBudgetError>(detail);
    // The conflict kind is read from the source first, because the source is moved into the error
    // afterwards.
    auto conflict = zezuz::error::conflict_kind_of(*source, category);
    return ZezuzError(category, conflict, std::nullopt, std::move(source));
}

// The pointer refers into the error's source, so it must not outlive the error.
const SqlBudgetError* budget_error_of(const ZezuzError& error) {
    return error.source() ? error.source()->as<SqlBudgetError>() : nullptr;
}

}  // namespace devoro::sql::query_wire
