#pragma once
// Value rules of the params records, checked right after reading and before
// any work is admitted: bounds that cap what one request can bring in, and
// the trigger classes of completion and signature-help contexts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "DEVORO/src/lsp/params/params.hpp"

namespace devoro::lsp {

// Absent, a string of 1-256 bytes without NUL, or an integer in the signed 32-bit range.
bool progress_token_is_valid(const std::optional<boost::json::value>& token);
// Each kind at most 128 bytes without NUL (empty allowed).
bool code_action_kinds_are_valid(const std::vector<std::string>& kinds);
// Depth at most 8, keys at most 256 bytes, strings at most 4,096 bytes; each
// value takes one from `remaining`.
bool diagnostic_value_is_bounded(const boost::json::value& value, std::size_t depth, std::size_t& remaining);
bool code_action_params_are_valid(const CodeActionParams& params);
bool signature_context_is_valid(const SignatureContext& context);

enum class TriggerClass : std::uint8_t { Invoked = 0, Space = 1, Dot = 2 };
// The class of a valid completion context (invoked without one), or none.
std::optional<TriggerClass> completion_trigger_class(const std::optional<Context>& context);

enum class NavigationKind : std::uint8_t {
    Definition = 0,
    References = 1,
    DocumentSymbol = 2,
    Formatting = 3,
    RangeFormatting = 4,
};

// The navigation method of a method text, compared byte for byte.
std::optional<NavigationKind> classify_navigation_method(std::string_view method);

// The members each method must and must not carry, the URI rule, tabSize 1-16
// and the progress tokens.
bool navigation_params_fit(const Params& params, NavigationKind kind);

}  // namespace devoro::lsp
