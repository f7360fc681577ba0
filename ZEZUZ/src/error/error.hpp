#pragma once
// The error value of the host-server client and of everything built on it.
// A ZezuzError wraps the error that occurred and adds what callers decide on:
// a category, for conflicts a conflict kind, and the OS error code when known.
// Where the system makes an error from a code the host reported (a server's
// return code, a host message id), it decides the category from that code and
// keeps the code in the error, so later code asks the value, not its wording.
// Errors that arrive as text (host message texts, transport texts) are
// classified from their wording, I/O kind and OS code, so that they land in
// the same buckets.

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// A return code one of the host servers answered with (sign-on 0xE009, file
// server 0xE002, ...).
struct HostReturnCode {
    std::uint16_t server_id = 0;
    std::uint32_t value = 0;
    friend bool operator==(const HostReturnCode&, const HostReturnCode&) = default;
};

// The id of a host message (CPF..., CPFA..., SQL...).
struct HostMessageId {
    std::string id;
    friend bool operator==(const HostMessageId&, const HostMessageId&) = default;
};

// The code behind an error the host reported.
using HostCode = std::variant<HostReturnCode, HostMessageId>;

// "ReturnCode { server: E002, value: 1 }", "MessageId(\"CPFA09E\")".
std::string debug_text(const HostCode& code);

class ZezuzError final : public base::Error {
public:
    ZezuzError(ErrorCategory category, std::optional<ConflictKind> conflict_kind, std::optional<std::int32_t> os_code,
               base::BoxedError source, std::optional<HostCode> host_code = std::nullopt);

    ErrorCategory category() const { return category_; }
    std::optional<ConflictKind> conflict_kind() const { return conflict_kind_; }
    std::optional<std::int32_t> os_code() const { return os_code_; }
    const base::BoxedError& boxed_source() const { return source_; }
    // The host's code when the error was made from one.
    const std::optional<HostCode>& host_code() const { return host_code_; }

    // Exactly the source's display text.
    std::string display() const override;
    std::string debug() const override;
    const base::Error* source() const override { return source_.get(); }

private:
    ErrorCategory category_;
    std::optional<ConflictKind> conflict_kind_;
    std::optional<std::int32_t> os_code_;
    base::BoxedError source_;
    std::optional<HostCode> host_code_;
};

// The display text of an error: its source's display text, unchanged (the
// text warnings and combined failure texts quote).
std::string display_zezuz_error(const ZezuzError& error);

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

// An error the host reported with `code`: the category and conflict kind the
// caller decided from the code, `text` as what people read.
ZezuzError from_host_code(HostCode code, ErrorCategory category, std::optional<ConflictKind> conflict_kind,
                          std::string text);
// An error the host reported as message `id`; category and conflict kind come
// from the id (message_id_category), `source` says what happened.
ZezuzError from_message_id(std::string id, base::BoxedError source);
// Category and conflict kind of a host message id (Unknown for ids this
// client does not decide on).
ErrorCategory message_id_category(std::string_view id);
std::optional<ConflictKind> message_id_conflict_kind(std::string_view id);
// The first host code in the error's source chain.
const HostCode* find_host_code(const base::Error& error);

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
