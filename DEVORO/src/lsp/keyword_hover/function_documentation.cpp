/*
 * Turns an editor position into the signature of the built-in function call around it and the
 * index of the parameter being typed. The call context supplies the name and argument index, the
 * signature table supplies the parameters, and the last step fits the index to the parameter list.
 * Errors come back as unexpected values, while a position with nothing to show gives an empty
 * optional inside a successful result.
 */
#include "DEVORO/src/lsp/keyword_hover/function_documentation.hpp"

#include <algorithm>

#include "DEVORO/src/call_context/call_context.hpp"

namespace devoro::lsp::keyword_hover {

std::expected<std::optional<signature_help::SignatureAtPosition>, SqlTextError> function_documentation(
    std::string_view text, std::uint32_t line, std::uint32_t character, const tokenizer::DocumentStatements* statements) {
    // Two layers have to be unpacked in order: the expected holds either an error or an optional,
    // and the optional is empty when the position is in no call. Reading **call is valid only
    // after both tests.
    const auto call = call_context::find_call_context(text, line, character, statements);
    if (!call) return std::unexpected(call.error());
    if (!*call) return std::nullopt;
    const call_context::CallContext& context = **call;
    // A delimited or qualified name can refer to a user's own function, so it is not matched
    // against the built-in signatures.
    if (context.delimited || context.qualified) return std::nullopt;
    const signature_help::FunctionSignature* signature = signature_help::find_signature(context.name);
    // The test for an empty parameter list also protects the subtraction below: size() - 1 on zero
    // would wrap to a huge unsigned index.
    if (signature == nullptr || signature->parameters.empty()) return std::nullopt;

    const std::uint64_t last = signature->parameters.size() - 1;
    std::uint64_t active = context.argument_index;
    if (signature->variadic) {
        // With two parameters last is 1, so argument index 4 of a variadic function becomes 1, and
        // the repeated last parameter stays marked.
        active = std::min(active, last);
    } else if (active > last) {
        // With two parameters and a fixed arity, index 2 is a third argument that matches nothing,
        // so no signature is given rather than a wrong parameter.
        return std::nullopt;
    }
    // The range is that of the name as written in the document, while the name itself comes from
    // the signature. The index is at most last here, so narrowing it to 32 bits loses nothing for
    // a real parameter list.
    return signature_help::SignatureAtPosition{signature->name, context.name_range, signature,
                                               static_cast<std::uint32_t>(active)};
}

}  // namespace devoro::lsp::keyword_hover
