#pragma once
// The documented built-in function call around an editor position, with the
// parameter the position is on (the first half of signature help).

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "DEVORO/src/lsp/signature_help/function_signature.hpp"
#include "DEVORO/src/tokenizer/token.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::lsp::keyword_hover {

// None when the position is in no call, the call's name is delimited, qualified
// or not one of the documented functions, or the argument lies past the last
// parameter of a fixed-arity function (a variadic one stays on its last
// parameter). The call context's errors are returned as they are.
std::expected<std::optional<signature_help::SignatureAtPosition>, SqlTextError> function_documentation(
    std::string_view text, std::uint32_t line, std::uint32_t character, const tokenizer::DocumentStatements* statements = nullptr);

}  // namespace devoro::lsp::keyword_hover
