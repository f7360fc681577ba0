/*
 * Turns failures into status words through fixed lookup tables. An editor failure becomes a status
 * either by its kind alone or by using its sub-kind as a table index, and a status number picks
 * its word. Each index that comes from a caller is bounds-checked and has a fallback, so an
 * unexpected number still gives an answer.
 */
#include "DEVORO/src/lsp/status/status.hpp"

#include <array>

namespace devoro::lsp {

namespace {

// Indexed by the number of an LspStatus value, so the order here must follow that enum.
constexpr std::array<std::string_view, kStatusCount> kWords = {
    "invalidRequest", "unsupportedVersion", "requestLimit", "invalidPosition", "analysisLimit",
    "contextChanged", "busy",               "superseded",   "unsupported",     "closing",
    "unavailable",    "timeout",            "internal",     "responseLimit"};

using S = LspStatus;

// Analysis input refusals 0-6.
constexpr std::array<S, 7> kInputStatus = {S::requestLimit,    S::analysisLimit,  S::analysisLimit, S::analysisLimit,
                                           S::invalidPosition, S::invalidRequest, S::invalidRequest};

// Statement selection refusals 0-15.
constexpr std::array<S, 16> kStatementStatus = {
    S::requestLimit,   S::analysisLimit,  S::analysisLimit,  S::analysisLimit,  S::analysisLimit, S::invalidPosition,
    S::invalidRequest, S::invalidRequest, S::invalidRequest, S::invalidRequest, S::invalidRequest, S::invalidRequest,
    S::invalidRequest, S::unsupported,    S::unsupported,    S::unsupported};

}  // namespace

std::string_view to_string(LspStatus status) { return status_word(static_cast<std::uint8_t>(status)); }

// Index 13 gives "responseLimit", while 14 and above fall back to entry 12, "internal".
std::string_view status_word(std::uint8_t index) { return index < kStatusCount ? kWords[index] : kWords[12]; }

LspStatus editor_failure_status(EditorFailureKind kind, std::uint8_t sub_kind) {
    switch (kind) {
        case EditorFailureKind::RequestLimit:
        case EditorFailureKind::ValueLimit:
            return S::requestLimit;
        case EditorFailureKind::InvalidJson:
            return S::invalidRequest;
        case EditorFailureKind::UnsupportedVersion:
            return S::unsupportedVersion;
        case EditorFailureKind::InvalidInput:
            // Sub-kind 4 gives invalidPosition; 7 is past the seven entries and gives
            // invalidRequest.
            return sub_kind < kInputStatus.size() ? kInputStatus[sub_kind] : S::invalidRequest;
        case EditorFailureKind::InvalidStatement:
            return sub_kind < kStatementStatus.size() ? kStatementStatus[sub_kind] : S::invalidRequest;
        case EditorFailureKind::ContextMismatch:
        case EditorFailureKind::ContextStale:
            return S::contextChanged;
        case EditorFailureKind::InvalidResult:
            return S::internal;
        case EditorFailureKind::ResponseLimit:
            return S::responseLimit;
    }
    // Reached only when kind holds a number that no enumerator has, such as 10 after a cast.
    return S::requestLimit;
}

}  // namespace devoro::lsp
