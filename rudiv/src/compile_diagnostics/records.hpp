#pragma once
// What every reader of compiler diagnostics produces: one located or
// unlocated message, the report of one compile, the severity names, and the
// digest that identifies the exact source text that was compiled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::compile_diagnostics {

inline constexpr std::size_t kMaxDiagnostics = 2048;

struct CompileDiagnostic {
    bool located = false;  // `line` is a proved physical line of `source_identity`
    std::uint64_t line = 0;
    std::string code;
    std::string message;
    std::optional<std::string> source_identity;
    std::string severity;  // "information", "warning" or "error"
    friend bool operator==(const CompileDiagnostic&, const CompileDiagnostic&) = default;
};

// The diagnostics of one compile of the selected member, in reported order.
struct CompileDiagnosticReport {
    std::string identity;  // the selected member's display name
    std::string digest;    // the caller's digest of the locked source
    std::vector<CompileDiagnostic> records;
    friend bool operator==(const CompileDiagnosticReport&, const CompileDiagnosticReport&) = default;
};

// 0 "information", 1-19 "warning", 20 and above "error".
std::string_view severity_name(std::uint64_t severity);

// SHA-256 in 64 lower-case hex digits of the text with CR LF and lone CR made LF.
std::string normalized_source_digest(std::string_view source);

}  // namespace rudiv::compile_diagnostics
