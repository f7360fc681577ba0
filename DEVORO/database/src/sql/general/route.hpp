#pragma once
// The gates that read the first words of SQL text before it reaches the
// server: which statements the editor may prepare by itself, and which must
// take a route of their own (CALL, transactions, connections, savepoints)
// instead of the general execution path.

#include "DEVORO/database/src/sql/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace devoro::sql::general {

// The texts of the two gates when a leading block comment is unfinished.
struct LeadMessages {
    std::string_view unfinished;
};

// The offset of the first byte after leading white space and comments, or the
// InvalidInput refusal of an unfinished or too deeply nested block comment.
Result<std::size_t> skip_lead(std::string_view text, LeadMessages messages);
// The length of the word that starts at `at` (0 when none does).
std::size_t word_length(std::string_view text, std::size_t at);

// A savepoint statement outside the manual connection mode.
class SqlSavepointModeRequired final : public base::Error {
public:
    std::string display() const override { return "savepoint SQL requires Manual connection mode"; }
    std::string debug() const override { return "SqlSavepointModeRequired"; }
};

// The statement families that need an execution route of their own.
enum class SqlGeneralExecutionFamily : std::uint8_t { Call, Transaction, Connection };
// "call", "transaction", "connection".
std::string_view to_string(SqlGeneralExecutionFamily family);

// A statement of such a family sent to the general execution path.
class SqlGeneralExecutionBoundary final : public base::Error {
public:
    explicit SqlGeneralExecutionBoundary(SqlGeneralExecutionFamily family) : family_(family) {}
    SqlGeneralExecutionFamily family() const { return family_; }
    std::string display() const override;
    std::string debug() const override;

private:
    SqlGeneralExecutionFamily family_;
};

// The errors carrying these records, of the caller's category (Conflict for
// the savepoint, Unsupported for a boundary).
ZezuzError savepoint_requires_manual_error(ErrorCategory category);
ZezuzError general_boundary_error(ErrorCategory category, SqlGeneralExecutionFamily family);

// Succeeds when `text` may run on the general execution path.
Result<void> check_statement_route(std::string_view text, bool manual_mode);

}  // namespace devoro::sql::general
