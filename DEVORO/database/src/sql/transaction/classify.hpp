#pragma once
// Recognises COMMIT and ROLLBACK typed as statement text, so that an editor
// ends the unit of work through the explicit transaction request instead of
// preparing the text on the server. Pure function.

#include "DEVORO/database/src/sql/exchange/close.hpp"

#include <string_view>

namespace devoro::sql::transaction {

inline constexpr std::size_t kMaxTransactionSql = 16'384;

// COMMIT or ROLLBACK, optionally WORK and one semicolon, with whitespace and
// (nested) comments around and between the words; anything else is refused.
Result<SqlTransactionKind> classify_transaction_sql(std::string_view text);

}  // namespace devoro::sql::transaction
