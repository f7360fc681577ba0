#pragma once
// The LSP SignatureHelp value of a documented built-in function call, shaped by
// what the client declared it supports.

#include <expected>

#include <boost/json/object.hpp>

#include "DEVORO/src/lsp/answer_failure.hpp"
#include "DEVORO/src/lsp/documentation_site.hpp"
#include "DEVORO/src/lsp/signature_help/function_signature.hpp"

namespace devoro::lsp::signature_help {

inline constexpr std::size_t kMaxLabelBytes = 1024;
inline constexpr std::size_t kMaxParameters = 16;
inline constexpr std::size_t kMaxAnswerBytes = 4096;

// {"signatures": [one signature], "activeSignature": 0, "activeParameter": n}.
// Parameter labels are [start, end] offsets with label-offset support, else the
// label's text. Internal for an unusable signature record; ResponseLimit above
// 4096 bytes of JSON.
std::expected<boost::json::object, AnswerFailure> signature_help(const SignatureAtPosition& at,
                                                                 bool label_offset_support,
                                                                 bool active_parameter_support,
                                                                 const DocumentationSite& site = {});

}  // namespace devoro::lsp::signature_help
