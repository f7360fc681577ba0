#pragma once
// The errors of the SQL client: categorised errors with a fixed text, the
// error that carries a server diagnostic, and the record of where opening a
// CALL result failed. Every error is a ZezuzError whose category the code that
// saw the failure decided.

#include "ZEZUZ/src/error/error.hpp"

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace devoro::sql {

using zezuz::ErrorCategory;
using zezuz::ZezuzError;
template <class T>
using Result = zezuz::Result<T>;

// A ZezuzError of `category` whose text is `message` (an I/O error of kind
// Other as its source; conflicts classified from the text).
ZezuzError new_zezuz_error(ErrorCategory category, std::string message);

// What the server reported about a request: the reply's function, status words
// and texts.
struct SqlDiagnostic {
    std::uint16_t function = 0;
    std::optional<std::int32_t> syntax_position;
    std::optional<std::string> message_text;
    std::uint16_t error_class = 0;
    std::int32_t return_code = 0;
    std::optional<std::int32_t> sqlcode;
    std::optional<std::string> sqlstate;
    std::optional<std::string> message_id;
    friend bool operator==(const SqlDiagnostic&, const SqlDiagnostic&) = default;
};

// The diagnostic only says that no more data follows: class 2 with return
// code 700 or 701, or class 1 with return code 100; and neither SQLCODE nor
// SQLSTATE, or SQLCODE 100 with "02000", or SQLCODE 0 with "00000".
bool reply_marks_end_of_data(const SqlDiagnostic& diagnostic);

// The error source that carries a server diagnostic. Its text names the
// function, the status words and the codes; the message texts are not part of it.
class SqlDiagnosticError final : public base::Error {
public:
    explicit SqlDiagnosticError(SqlDiagnostic diagnostic) : diagnostic_(std::move(diagnostic)) {}
    const SqlDiagnostic& diagnostic() const { return diagnostic_; }
    std::string display() const override;
    std::string debug() const override;

private:
    SqlDiagnostic diagnostic_;
};

// A ZezuzError of the caller's category whose source is the diagnostic.
ZezuzError new_diagnostic_error(ErrorCategory category, SqlDiagnosticError diagnostic);

// Where opening a result of a CALL failed.
enum class CallResultOpenStage : std::uint8_t {
    replyHeader,
    replyTemplate,
    replySections,
    replySqlca,
    replyMessageId,
    descriptorRepresentation,
    descriptorHeader,
    descriptorLength,
    columnDescriptor,
    columnName,
    rowWidth,
    missingDescriptor,
    unexpectedRows,
};
std::string_view to_string(CallResultOpenStage stage);

// The error of a failed CALL result open: the error it wraps, the stage, the
// server diagnostic when one was read and the descriptor-length detail when
// the descriptor reader gave one.
class SqlCallOpenFailure final : public base::Error {
public:
    SqlCallOpenFailure(ZezuzError error, CallResultOpenStage stage, std::optional<SqlDiagnostic> diagnostic,
                       base::BoxedError detail)
        : error_(std::move(error)), stage_(stage), diagnostic_(std::move(diagnostic)), detail_(std::move(detail)) {}
    CallResultOpenStage stage() const { return stage_; }
    const std::optional<SqlDiagnostic>& diagnostic() const { return diagnostic_; }
    const base::BoxedError& detail() const { return detail_; }
    std::string display() const override;
    std::string debug() const override;
    const base::Error* source() const override { return &error_; }

private:
    ZezuzError error_;
    CallResultOpenStage stage_;
    std::optional<SqlDiagnostic> diagnostic_;
    base::BoxedError detail_;
};

// With a stage and a Protocol error: the error wrapped in a SqlCallOpenFailure
// (category Protocol). Otherwise the error unchanged.
ZezuzError attach_sql_diagnostic(ZezuzError error, std::optional<CallResultOpenStage> stage,
                                 std::optional<SqlDiagnostic> diagnostic = std::nullopt,
                                 base::BoxedError detail = nullptr);

// A Protocol error with `message`, and the one for a field beyond the end.
ZezuzError protocol_error(std::string message);
ZezuzError truncated_field_error();

// Fixed texts that several operations share.
inline constexpr std::string_view kRetiredSession = "SQL session is retired after an uncertain operation; close it";
inline constexpr std::string_view kDeadlineExpired = "SQL operation deadline expired; no request was replayed";
inline constexpr std::string_view kTruncatedField = "truncated SQL field";

}  // namespace devoro::sql
