#pragma once
// The error value of the host-server client and of everything built on it.
// A ZezuzError wraps the error that occurred and adds what callers decide on:
// a category, for conflicts a conflict kind, and the OS error code when known.
// The category is normally derived from the error's wording, I/O kind and code,
// so host messages, protocol texts and transport errors land in the same buckets.

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zezuz::error {

enum class ErrorCategory : std::uint8_t {
    Connection,
    Authentication,
    Protocol,
    RemotePath,
    Permission,
    Conflict,
    InvalidInput,
    Unsupported,
    Data,
    Unknown,
};

enum class ConflictKind : std::uint8_t {
    AlreadyExists,
    Busy,
    Other,
};

// "connection", "authentication", ... (the code text of a category).
std::string_view code_text(ErrorCategory category);
// "Connection", "Authentication", ... (the debug name).
std::string_view to_string(ErrorCategory category);
std::string_view to_string(ConflictKind kind);

class ZezuzError final : public base::Error {
public:
    ZezuzError(ErrorCategory category, std::optional<ConflictKind> conflict_kind, std::optional<std::int32_t> os_code,
               base::BoxedError source);

    ErrorCategory category() const { return category_; }
    std::optional<ConflictKind> conflict_kind() const { return conflict_kind_; }
    std::optional<std::int32_t> os_code() const { return os_code_; }
    const base::BoxedError& boxed_source() const { return source_; }

    // Exactly the source's display text.
    std::string display() const override;
    std::string debug() const override;
    const base::Error* source() const override { return source_.get(); }

private:
    ErrorCategory category_;
    std::optional<ConflictKind> conflict_kind_;
    std::optional<std::int32_t> os_code_;
    base::BoxedError source_;
};

// What a caller shows a user: the category's code text, a fixed user message
// and the error's own text.
struct ErrorReport {
    std::string code;
    std::string message;
    std::string detail;
    std::optional<std::int32_t> os_code;
    std::optional<ConflictKind> conflict_kind;
    ErrorCategory category;
};

ZezuzError from_io_error(base::IoError error);
ZezuzError with_category(ErrorCategory category, base::BoxedError error);
template <class E>
requires std::derived_from<E, base::Error> ZezuzError with_category(ErrorCategory category, E error) {
    return with_category(category, base::box<E>(std::move(error)));
}
ZezuzError from_boxed_error(base::BoxedError error);
ZezuzError from_message(std::string message);
// Same as from_message; the name the composed-message call sites use.
ZezuzError from_string(std::string message);

ErrorCategory category_of(const base::Error& error);
std::optional<ConflictKind> conflict_kind_of(const base::Error& error, ErrorCategory category);
ErrorCategory classify_category(std::string_view text, std::optional<base::IoErrorKind> kind,
                                std::optional<std::int32_t> code);
std::optional<ConflictKind> classify_conflict_kind(std::string_view text, std::optional<base::IoErrorKind> kind,
                                                   std::optional<std::int32_t> code, ErrorCategory category);
std::optional<std::int32_t> os_code_from_message(std::string_view text);
// `lower_text` must already be ASCII-lower-cased.
bool is_busy_message(std::string_view lower_text);

ErrorReport describe_error(const base::Error& error, std::optional<std::string_view> host = std::nullopt);

}  // namespace zezuz::error

namespace zezuz {
using error::ConflictKind;
using error::ErrorCategory;
using error::ErrorReport;
using error::ZezuzError;

template <class T>
using Result = std::expected<T, ZezuzError>;
}  // namespace zezuz
