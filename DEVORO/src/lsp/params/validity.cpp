/*
 * Judges the values of records that the readers in params.cpp have already filled, and sorts
 * methods and completion triggers into the kinds the server works with. The functions keep no
 * state between calls; a refusal is false or an empty optional, without a reason. For navigation
 * and formatting, classify_navigation_method comes first, and its result selects the shape that
 * navigation_params_fit compares the params with.
 */
#include "DEVORO/src/lsp/params/validity.hpp"

#include <limits>

#include "base/json/writer.hpp"

#include "DEVORO/src/lsp/request_checks.hpp"

namespace devoro::lsp {

namespace {
// Limits for one code action request: entries in the diagnostics list, JSON values in all entries
// together, bytes of the list once written out, and entries in `only`.
constexpr std::size_t kMaxDiagnostics = 64;
constexpr std::size_t kMaxDiagnosticValues = 4'096;
constexpr std::size_t kMaxDiagnosticsText = 65'536;
constexpr std::size_t kMaxKinds = 32;
}  // namespace

// A missing token is valid. A text needs 1 to 256 bytes and no zero byte; an integer must fit
// int32, so 2147483647 passes and 2147483648 does not. Other types, such as booleans and
// fractions, fail.
bool progress_token_is_valid(const std::optional<boost::json::value>& token) {
    if (!token) return true;
    if (const auto* text = token->if_string()) {
        return !text->empty() && text->size() <= 256 && std::string_view(*text).find('\0') == std::string_view::npos;
    }
    if (const auto* i = token->if_int64()) {
        return *i >= std::numeric_limits<std::int32_t>::min() && *i <= std::numeric_limits<std::int32_t>::max();
    }
    if (const auto* u = token->if_uint64()) return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return false;
}

// Unlike identity texts, an empty kind passes, as does an empty list. The 128 is in bytes.
bool code_action_kinds_are_valid(const std::vector<std::string>& kinds) {
    for (const auto& kind : kinds) {
        if (kind.size() > 128 || kind.find('\0') != std::string::npos) return false;
    }
    return true;
}

// Every value costs one from `remaining`, containers included, while keys cost nothing: {"a": [1,
// 2]} uses four. The caller passes the same counter for all entries, so they share one budget.
// Depth starts at 0 and may reach 8, which also bounds the recursion.
bool diagnostic_value_is_bounded(const boost::json::value& value, std::size_t depth, std::size_t& remaining) {
    // Testing for zero before the decrement keeps the unsigned counter from wrapping round to a
    // huge budget.
    if (depth > 8 || remaining == 0) return false;
    --remaining;
    if (const auto* object = value.if_object()) {
        for (const auto& member : *object) {
            if (member.key().size() > 256) return false;
            if (!diagnostic_value_is_bounded(member.value(), depth + 1, remaining)) return false;
        }
        return true;
    }
    if (const auto* array = value.if_array()) {
        for (const auto& element : *array) {
            if (!diagnostic_value_is_bounded(element, depth + 1, remaining)) return false;
        }
        return true;
    }
    if (const auto* text = value.if_string()) return text->size() <= 4'096;
    return true;
}

bool code_action_params_are_valid(const CodeActionParams& params) {
    if (!document_uri_is_valid(params.textDocument.uri)) return false;
    const auto& diagnostics = params.context.diagnostics;
    if (diagnostics.size() > kMaxDiagnostics) return false;
    std::size_t remaining = kMaxDiagnosticValues;
    for (const auto& entry : diagnostics) {
        if (!entry.is_object() || !diagnostic_value_is_bounded(entry, 0, remaining)) return false;
    }
    // Written out only after the count and budget checks, so the copy and the serialising work on
    // input of limited size. The measured text includes brackets, commas and keys, which the value
    // budget does not count.
    boost::json::array all(diagnostics.begin(), diagnostics.end());
    const auto text = base::json::write(all);
    if (!text || text->size() > kMaxDiagnosticsText) return false;
    if (params.context.only && (params.context.only->size() > kMaxKinds || !code_action_kinds_are_valid(*params.context.only))) {
        return false;
    }
    if (params.context.triggerKind && *params.context.triggerKind != 1 && *params.context.triggerKind != 2) {
        return false;
    }
    return progress_token_is_valid(params.workDoneToken) && progress_token_is_valid(params.partialResultToken);
}

// Kind 2 must name its character. Kinds 1 and 3 may leave it out, but if they give one it must
// still be one of the three accepted.
bool signature_context_is_valid(const SignatureContext& context) {
    if (context.triggerKind < 1 || context.triggerKind > 3) return false;
    if (context.triggerCharacter) {
        const auto& c = *context.triggerCharacter;
        if (c != "(" && c != ")" && c != ",") return false;
    } else if (context.triggerKind == 2) {
        return false;
    }
    return !context.activeSignatureHelp || context.activeSignatureHelp->is_object();
}

// No context counts as Invoked. A character is accepted only with kind 2 and as a single byte, so
// kind 1 with "." gives nothing, as does kind 2 without a character.
std::optional<TriggerClass> completion_trigger_class(const std::optional<Context>& context) {
    if (!context) return TriggerClass::Invoked;
    if (!context->triggerCharacter) {
        if (context->triggerKind == 1 || context->triggerKind == 3) return TriggerClass::Invoked;
        return std::nullopt;
    }
    const auto& c = *context->triggerCharacter;
    if (context->triggerKind != 2 || c.size() != 1) return std::nullopt;
    switch (c[0]) {
        case ' ':
            return TriggerClass::Space;
        case '.':
            return TriggerClass::Dot;
        // A slash is an accepted trigger but has no class of its own; it is handled as Invoked.
        case '/':
            return TriggerClass::Invoked;
        default:
            return std::nullopt;
    }
}

std::optional<NavigationKind> classify_navigation_method(std::string_view method) {
    if (method == "textDocument/definition") return NavigationKind::Definition;
    if (method == "textDocument/references") return NavigationKind::References;
    if (method == "textDocument/documentSymbol") return NavigationKind::DocumentSymbol;
    if (method == "textDocument/formatting") return NavigationKind::Formatting;
    if (method == "textDocument/rangeFormatting") return NavigationKind::RangeFormatting;
    return std::nullopt;
}

bool navigation_params_fit(const Params& params, NavigationKind kind) {
    struct Shape {
        bool position, range, context, options;
    };
    // Indexed by the numeric value of NavigationKind, so the rows must stay in the order of its
    // enumerators.
    static constexpr Shape kShapes[] = {
        {true, false, false, false},   // definition
        {true, false, true, false},    // references
        {false, false, false, false},  // documentSymbol
        {false, false, false, true},   // formatting
        {false, true, false, true},    // rangeFormatting
    };
    const auto& shape = kShapes[static_cast<std::size_t>(kind)];
    // Presence must match exactly in both directions: rangeFormatting needs range and options, and
    // fails if a position is sent too. A field sent as null counts as absent, because the reader
    // leaves its optional empty.
    if (params.position.has_value() != shape.position || params.range.has_value() != shape.range ||
        params.context.has_value() != shape.context || params.options.has_value() != shape.options) {
        return false;
    }
    if (!document_uri_is_valid(params.textDocument.uri)) return false;
    if (params.options && (params.options->tabSize < 1 || params.options->tabSize > 16)) return false;
    return progress_token_is_valid(params.workDoneToken) && progress_token_is_valid(params.partialResultToken);
}

}  // namespace devoro::lsp
