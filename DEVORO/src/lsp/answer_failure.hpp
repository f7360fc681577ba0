#pragma once
// The failures with which a language-server answer step ends, and the JSON-RPC
// error code the request worker answers each with.

#include <cstdint>
#include <string_view>

namespace devoro::lsp {

enum class AnswerFailure : std::uint8_t {
    // A result that breaks a rule, or a value that cannot be written.
    Internal = 8,
    // A reply text over its size bound.
    ResponseLimit = 9,
};

inline constexpr std::int32_t kJsonRpcInternalError = -32603;
inline constexpr std::int32_t kJsonRpcRequestLimit = -32803;

// -32803 for the result-size failure, -32603 (internal error) for every other.
constexpr std::int32_t json_rpc_error_code(AnswerFailure failure) {
    return failure == AnswerFailure::ResponseLimit ? kJsonRpcRequestLimit : kJsonRpcInternalError;
}

constexpr std::string_view to_string(AnswerFailure failure) {
    return failure == AnswerFailure::ResponseLimit ? "responseLimit" : "internal";
}

}  // namespace devoro::lsp
