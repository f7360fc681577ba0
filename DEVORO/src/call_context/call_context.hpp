#pragma once
// The innermost function call around an editor position and the argument the
// position is on, read from the SQL text alone (for signature help).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/token.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::call_context {

inline constexpr std::size_t kMaxDocumentBytes = 262144;
inline constexpr std::size_t kMaxStatementBytes = 65536;

struct CallContext {
    // Upper-cased ordinary name, or the unquoted text of a delimited name.
    std::string name;
    // The name token's range (one line).
    TextRange name_range;
    // Commas seen at the call's own depth before the position.
    std::uint64_t argument_index = 0;
    // The name is written as a delimited identifier.
    bool delimited = false;
    // A "." or "/" stands before the name (SCHEMA.F( or LIB/F().
    bool qualified = false;

    friend bool operator==(const CallContext&, const CallContext&) = default;
};

// The call around the position, none where the parentheses do not hold an
// ordinary argument list, or DocumentLimit, StatementLimit, InvalidPosition,
// TokenLimit or NestingLimit.
std::expected<std::optional<CallContext>, SqlTextError> find_call_context(
    std::string_view text, std::uint32_t line, std::uint32_t character, const tokenizer::DocumentStatements* statements = nullptr);

// A Word that starts an expression: SELECT VALUES RETURN DISTINCT ALL WHERE ON
// HAVING BY AND OR NOT WHEN THEN ELSE CASE CONCAT BETWEEN LIKE.
bool is_call_boundary_keyword(const SqlToken& token, std::string_view text);

// 1 to 512 bytes, at most 128 characters, no NUL, LF or CR.
bool is_bounded_name(std::string_view name);

}  // namespace devoro::call_context
