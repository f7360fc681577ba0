#pragma once
// Shape checks of syntax-derived completion candidates before they are written:
// a function or operator candidate that does not look as its vocabulary produces
// it is never sent to an editor.

#include <cstdint>
#include <optional>
#include <string_view>

namespace devoro::lsp::convert {

bool is_builtin_function_candidate(std::string_view name, std::string_view label, std::string_view insert_text,
                                   std::optional<std::string_view> detail);
bool is_json_function_candidate(std::uint8_t context, std::string_view name, std::string_view label,
                                std::string_view insert_text);
bool is_operator_candidate(std::string_view label, std::string_view insert_text, std::uint8_t mode);

}  // namespace devoro::lsp::convert
