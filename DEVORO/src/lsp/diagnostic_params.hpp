#pragma once
// The parameters of a pull-diagnostic request (textDocument/diagnostic), as read
// from the request's JSON.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace devoro::lsp {

struct DocumentId {
    std::string uri;
};

struct DiagnosticParams {
    DocumentId textDocument;
    std::optional<std::string> identifier;
    std::optional<std::string> previousResultId;
    // Progress tokens: a string or an integer when valid.
    std::optional<boost::json::value> workDoneToken;
    std::optional<boost::json::value> partialResultToken;
};

}  // namespace devoro::lsp
