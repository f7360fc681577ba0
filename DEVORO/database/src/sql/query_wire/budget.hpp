#pragma once
// The budget refusals of a result: one LOB value too long, a page that needs
// more than the bytes left for it, too many locator columns. The error that
// carries one names the refusal and its numbers.

#include "DEVORO/database/src/sql/error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace devoro::sql {

namespace budget {
struct ValueBytes {
    std::uint64_t actual_byte_length = 0;
    std::uint64_t max_bytes = 0;
    std::uint64_t column_ordinal = 0;
    std::uint16_t native_type = 0;
    friend bool operator==(const ValueBytes&, const ValueBytes&) = default;
};
struct RowBudget {
    std::uint64_t required_at_least = 0;
    std::uint64_t available_budget = 0;
    friend bool operator==(const RowBudget&, const RowBudget&) = default;
};
struct LocatorColumns {
    std::uint64_t actual = 0;
    std::uint64_t maximum = 0;
    friend bool operator==(const LocatorColumns&, const LocatorColumns&) = default;
};
}  // namespace budget

using SqlBudgetDetail = std::variant<budget::ValueBytes, budget::RowBudget, budget::LocatorColumns>;

// The error source of a budget refusal; its text is the fixed sentence
// followed by the detail's debug form.
class SqlBudgetError final : public base::Error {
public:
    explicit SqlBudgetError(SqlBudgetDetail detail) : detail_(detail) {}
    const SqlBudgetDetail& detail() const { return detail_; }
    std::string display() const override;
    std::string debug() const override;

private:
    SqlBudgetDetail detail_;
};

// The variant name and its fields in braces, e.g. "RowBudget { required_at_least: 9, available_budget: 4 }".
std::string budget_debug_form(const SqlBudgetDetail& detail);

}  // namespace devoro::sql

namespace devoro::sql::query_wire {

// "LOB result exceeds the bounded SQL profile: " and the detail, of the given category.
ZezuzError lob_outside_profile_error(SqlBudgetDetail detail, ErrorCategory category = ErrorCategory::Data);
// The budget refusal an error carries, if any.
const SqlBudgetError* budget_error_of(const ZezuzError& error);

}  // namespace devoro::sql::query_wire
