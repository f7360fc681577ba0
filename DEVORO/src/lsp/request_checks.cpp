/*
 * Applies size and character rules to decoded diagnostic parameters, reads what the client
 * declared about signature help, and builds the hover object of a documentation card.
 * diagnostic_params_are_valid joins the URI, identity and token rules and stops at the first
 * failure. The hover path writes the card text first, measures it, and then wraps it with its
 * range. No state is kept between calls, so the functions can be used in any order.
 */
#include "DEVORO/src/lsp/request_checks.hpp"

#include <limits>

#include <boost/json/array.hpp>

#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::lsp {
namespace {

bool is_identity_text(std::string_view text) {
    return !text.empty() && text.size() <= kMaxIdentityBytes && text.find('\0') == std::string_view::npos;
}

// Boost.JSON keeps insertion order, so line is written before character here, the reverse of
// position_to_json.
boost::json::object position_json(const TextPosition& position) {
    boost::json::object out;
    out["line"] = position.line;
    out["character"] = position.character;
    return out;
}

}  // namespace

bool document_uri_is_valid(std::string_view uri) {
    if (uri.empty() || uri.size() > kMaxDocumentUriBytes) return false;
    for (std::size_t offset = 0; offset < uri.size();) {
        // Control characters are tested on code points, not bytes, because 0x80 to 0x9F also occur
        // as UTF-8 continuation bytes. U+00C0 is stored as C3 80 and passes, while U+0085, stored
        // as C2 85, is refused.
        const auto c = tokenizer::decode_utf8(uri, offset);
        if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F)) return false;
        offset += c.length;
    }
    return true;
}

bool progress_token_is_valid(const boost::json::value& token) {
    if (const auto* text = token.if_string()) return is_identity_text(*text);
    // Boost.JSON holds integers as signed or unsigned, so both forms are tested: 2147483647 passes
    // and 2147483648 does not. A floating-point number matches neither and is refused.
    if (const auto* number = token.if_int64()) {
        return *number >= std::numeric_limits<std::int32_t>::min() &&
               *number <= std::numeric_limits<std::int32_t>::max();
    }
    if (const auto* number = token.if_uint64()) return *number <= std::numeric_limits<std::int32_t>::max();
    return false;
}

bool diagnostic_params_are_valid(const DiagnosticParams& params) {
    if (!document_uri_is_valid(params.textDocument.uri)) return false;
    if (params.identifier && !is_identity_text(*params.identifier)) return false;
    if (params.previousResultId && !is_identity_text(*params.previousResultId)) return false;
    if (params.workDoneToken && !progress_token_is_valid(*params.workDoneToken)) return false;
    if (params.partialResultToken && !progress_token_is_valid(*params.partialResultToken)) return false;
    return true;
}

SignatureHelpCapabilities signature_help_capabilities(const boost::json::value& initialize_params) {
    using Support = SignatureHelpCapabilities::Support;
    std::error_code ignored;
    const boost::json::value* help =
        initialize_params.find_pointer("/capabilities/textDocument/signatureHelp", ignored);
    // A missing step anywhere on the path means the client did not declare the feature, which is
    // kept apart from a declaration of the wrong type.
    if (help == nullptr) return {Support::NotUsable};
    if (!help->is_object()) return {Support::Invalid};

    if (const auto* formats = help->find_pointer("/signatureInformation/documentationFormat", ignored)) {
        const auto* list = formats->if_array();
        // An empty list passes this bound but leaves plain_text false, so it ends as NotUsable.
        if (list == nullptr || list->size() > 8) return {Support::Invalid};
        bool plain_text = false;
        for (const auto& format : *list) {
            const auto* name = format.if_string();
            if (name == nullptr) return {Support::Invalid};
            // The loop goes on after a match so that later entries are still type-checked:
            // "plaintext" followed by 5 is Invalid.
            if (*name == "plaintext") plain_text = true;
        }
        // This server writes plain text only.
        if (!plain_text) return {Support::NotUsable};
    }

    SignatureHelpCapabilities out{Support::Usable};
    // Each JSON pointer is paired with the address of the field it fills. An absent member keeps
    // the default false, and a value that is not a boolean makes the whole result Invalid.
    for (const auto& [pointer, flag] :
         {std::pair{"/signatureInformation/parameterInformation/labelOffsetSupport", &out.label_offset_support},
          std::pair{"/signatureInformation/activeParameterSupport", &out.active_parameter_support}}) {
        if (const auto* value = help->find_pointer(pointer, ignored)) {
            const auto* boolean = value->if_bool();
            if (boolean == nullptr) return {Support::Invalid};
            *flag = *boolean;
        }
    }
    return out;
}

std::string documentation_hover_text(const keyword_hover::KeywordDoc& doc, const DocumentationSite& site) {
    std::string text;
    text.append(doc.name);
    text.append(" \u2014 ZID i SQL\n");
    text.append(doc.description);
    text.append("\n\nSyntax (simplified):\n");
    text.append(doc.syntax);
    text.append("\n\nExample (illustrative):\n");
    text.append(doc.example);
    text.append("\n\nZID i 7.5 documentation:\n");
    text.append(site.link(doc.topic));
    return text;
}

std::expected<boost::json::object, AnswerFailure> catalog_object_hover(const keyword_hover::KeywordHover& hover,
                                                                       const DocumentationSite& site) {
    if (hover.doc == nullptr) return std::unexpected(AnswerFailure::Internal);
    std::string text = documentation_hover_text(*hover.doc, site);
    // The limit covers the whole card, headings and link included: 4096 bytes pass and 4097 do
    // not.
    if (text.size() > kMaxHoverTextBytes) return std::unexpected(AnswerFailure::ResponseLimit);

    boost::json::object contents;
    contents["kind"] = "plaintext";
    contents["value"] = std::move(text);
    boost::json::object range;
    range["start"] = position_json(hover.range.start);
    range["end"] = position_json(hover.range.end);
    boost::json::object out;
    out["contents"] = std::move(contents);
    out["range"] = std::move(range);
    return out;
}

}  // namespace devoro::lsp
