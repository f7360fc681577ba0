#pragma once
// The gates that read the first words of SQL text before it reaches the
// server: which statements the editor may prepare by itself, and which must
// take a route of their own (CALL, transactions, connections, savepoints)
// instead of the general execution path.

#include "DEVORO/database/src/sql/error.hpp"

#include <cstddef>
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

// Succeeds when `text` may run on the general execution path.
Result<void> check_statement_route(std::string_view text, bool manual_mode);

}  // namespace devoro::sql::general
