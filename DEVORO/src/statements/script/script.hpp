#pragma once
// Script splitting with terminator directives (--#SET TERMINATOR x).

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "DEVORO/src/statements/statements.hpp"
#include "DEVORO/src/tokenizer/token.hpp"

namespace devoro::statements::script {

// Longest comment token accepted as a directive.
inline constexpr std::size_t kMaxDirectiveBytes = 128;

// Splits a script into spans. `terminator` is the terminator in force at the
// start; `line_prefix` is the text before `text` on its first line; `pending`
// says a statement began before `text` and is not terminated. With `stop_at` the
// scan ends after the first terminator or directive at or after that offset and
// the list is returned incomplete.
std::expected<SpanList, SqlStatementError> split_script(std::string_view text, char32_t terminator,
                                                        std::string_view line_prefix, bool pending,
                                                        std::optional<std::uint64_t> stop_at);

// For one token: none when it is not a terminator directive, the new terminator,
// or UnsupportedTerminator for a malformed directive.
std::expected<std::optional<char32_t>, SqlStatementError> parse_terminator_directive(std::string_view text,
                                                                                     const SqlToken& token,
                                                                                     std::string_view line_prefix);

// The character of a terminator word that is exactly one of ! ; @ ^ ~.
std::optional<char32_t> terminator_character(std::string_view word);

}  // namespace devoro::statements::script
