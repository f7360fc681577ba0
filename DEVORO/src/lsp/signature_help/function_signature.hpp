#pragma once
// The signatures of the built-in functions that signature help documents.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "DEVORO/src/lsp/documentation_site.hpp"

namespace devoro::lsp::signature_help {

struct SignatureParameter {
    // One or two sentences of plain text.
    std::string_view documentation;
    // The parameter's part of the label, in UTF-16 code units from the label's
    // start; end exclusive.
    std::uint32_t label_start = 0;
    std::uint32_t label_end = 0;
};

struct FunctionSignature {
    // Upper-case function name.
    std::string_view name;
    // The signature as shown, for example "ABS(expression)".
    std::string_view label;
    std::span<const SignatureParameter> parameters;
    // A sentence or two beginning "ZID i SQL built-in: ".
    std::string_view summary;
    // The documentation topic below the configured base address.
    std::string_view topic;
    // The last parameter stands for any number of further arguments.
    bool variadic = false;
};

// The 18 documented signatures, sorted by name.
extern const std::span<const FunctionSignature> FUNCTION_SIGNATURES;

// The signature named exactly `name` (byte for byte), or null.
const FunctionSignature* find_signature(std::string_view name);

// The signature's documentation: its summary, a line break and its link.
std::string signature_documentation(const FunctionSignature& signature, const DocumentationSite& site);

}  // namespace devoro::lsp::signature_help

#include "DEVORO/src/text/text.hpp"

namespace devoro::lsp::signature_help {

// The documented call around an editor position.
struct SignatureAtPosition {
    // The signature's name.
    std::string_view name;
    // The function name's range in the document.
    TextRange name_range;
    const FunctionSignature* signature = nullptr;
    // Zero-based.
    std::uint32_t active_parameter = 0;
};

}  // namespace devoro::lsp::signature_help
