#pragma once
// Checks between the language server's JSON and the SQL analysis: the pull-
// diagnostic parameters, the client's signature-help capabilities, and the hover
// object of a keyword or function documentation card.

#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "DEVORO/src/lsp/answer_failure.hpp"
#include "DEVORO/src/lsp/diagnostic_params.hpp"
#include "DEVORO/src/lsp/documentation_site.hpp"
#include "DEVORO/src/lsp/keyword_hover/keyword_hover.hpp"

namespace devoro::lsp {

inline constexpr std::size_t kMaxDocumentUriBytes = 4096;
inline constexpr std::size_t kMaxIdentityBytes = 256;
inline constexpr std::size_t kMaxHoverTextBytes = 4096;

// 1 to 4096 bytes without control characters (below U+0020, U+007F to U+009F).
bool document_uri_is_valid(std::string_view uri);
// A JSON string of 1 to 256 bytes without NUL, or an integer in the signed 32-bit range.
bool progress_token_is_valid(const boost::json::value& token);

// The URI passes the document-URI rule; identifier and previousResultId, when
// present, are 1 to 256 bytes without NUL; the progress tokens, when present, are valid.
bool diagnostic_params_are_valid(const DiagnosticParams& params);

struct SignatureHelpCapabilities {
    enum class Support : std::uint8_t { Invalid, NotUsable, Usable };
    Support support = Support::NotUsable;
    // Meaningful when usable.
    bool label_offset_support = false;
    bool active_parameter_support = false;

    friend bool operator==(const SignatureHelpCapabilities&, const SignatureHelpCapabilities&) = default;
};

// Reads capabilities.textDocument.signatureHelp of the initialize parameters.
SignatureHelpCapabilities signature_help_capabilities(const boost::json::value& initialize_params);

// The text of a documentation card: name, description, syntax, example and link
// under their fixed headings.
std::string documentation_hover_text(const keyword_hover::KeywordDoc& doc, const DocumentationSite& site = {});

// {"contents": {"kind": "plaintext", "value": text}, "range": {"start", "end"}};
// ResponseLimit when the text exceeds 4096 bytes, Internal without an entry.
std::expected<boost::json::object, AnswerFailure> catalog_object_hover(const keyword_hover::KeywordHover& hover,
                                                                       const DocumentationSite& site = {});

}  // namespace devoro::lsp
