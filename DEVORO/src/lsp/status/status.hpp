#pragma once
// The status words of completion replies and editor refusals, shared by the
// SQL editor session and the language server, and the one table that turns an
// editor failure (its kind and sub-kind) into a word.

#include <cstdint>
#include <string_view>

namespace devoro::lsp {

// The failure words, numbered as the editor's failure replies carry them.
// "ok" is the success word and not part of this table.
enum class LspStatus : std::uint8_t {
    invalidRequest = 0,
    unsupportedVersion = 1,
    requestLimit = 2,
    invalidPosition = 3,
    analysisLimit = 4,
    contextChanged = 5,
    busy = 6,
    superseded = 7,
    unsupported = 8,
    closing = 9,
    unavailable = 10,
    timeout = 11,
    internal = 12,
    responseLimit = 13,
};

inline constexpr std::string_view kOkStatus = "ok";
inline constexpr std::uint8_t kStatusCount = 14;

std::string_view to_string(LspStatus status);
// The word of a failure index 0-13; "internal" for an index outside the table.
std::string_view status_word(std::uint8_t index);

// The editor's request failures, by number (kind), with the sub-kinds that two
// of them carry: InvalidInput the analysis input refusal (0-6), InvalidStatement
// the statement selection refusal (0-15).
enum class EditorFailureKind : std::uint8_t {
    RequestLimit = 0,
    ValueLimit = 1,
    InvalidJson = 2,
    UnsupportedVersion = 3,
    InvalidInput = 4,
    InvalidStatement = 5,
    ContextMismatch = 6,
    ContextStale = 7,
    InvalidResult = 8,
    ResponseLimit = 9,
};

// The word of an editor failure. InvalidInput: DocumentLimit requestLimit;
// Statement/Token/NestingLimit analysisLimit; InvalidPosition invalidPosition;
// InvalidIdentity and InvalidContext invalidRequest. InvalidStatement:
// DocumentLimit requestLimit; the four limits analysisLimit; InvalidPosition
// invalidPosition; unclosed or malformed text invalidRequest; unsupported
// compound, delimiter or terminator unsupported; a sub-kind past the table
// invalidRequest. The two converter failures (8, 9) give internal and
// responseLimit; an unknown kind requestLimit.
LspStatus editor_failure_status(EditorFailureKind kind, std::uint8_t sub_kind = 0);

}  // namespace devoro::lsp
