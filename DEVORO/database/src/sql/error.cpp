/*
 * Builds the errors of the SQL client and reads a server diagnostic for the end-of-data case. The
 * builders box a source error first, derive the conflict kind and, where a diagnostic or a failed
 * CALL open is the source, an OS code from it, and then move the box into the ZezuzError. The
 * fallback for the OS code reads the source's display text, so the wording of these texts is also
 * an input to classification.
 */
#include "DEVORO/database/src/sql/error.hpp"

#include <fmt/format.h>

namespace devoro::sql {
namespace {

std::optional<std::int32_t> first_os_code(const base::Error& error) {
    if (const auto* io = base::find_io_error(error)) return io->os_code();
    return std::nullopt;
}

// Gives "None" for an empty optional, "Some(-204)" for a number, and quotes a string inside the
// brackets. The choice has to be `if constexpr`: std::to_string takes no std::string, so the other
// branch must not be instantiated for one.
template <class T>
std::string debug_option(const std::optional<T>& value) {
    if (!value) return "None";
    if constexpr (std::is_same_v<T, std::string>) return "Some(" + base::debug_quote(*value) + ")";
    else return "Some(" + std::to_string(*value) + ")";
}

}  // namespace

// The conflict kind is looked up for category Conflict alone and stays empty otherwise; no OS code
// is ever set here. The lookup reads `*source`, so it must come before the box is moved into the
// result.
ZezuzError new_zezuz_error(ErrorCategory category, std::string message) {
    auto source = base::box<base::IoError>(base::IoErrorKind::Other, std::move(message));
    std::optional<zezuz::ConflictKind> conflict;
    if (category == ErrorCategory::Conflict) conflict = zezuz::error::conflict_kind_of(*source, category);
    return ZezuzError(category, conflict, std::nullopt, std::move(source));
}

ZezuzError protocol_error(std::string message) { return new_zezuz_error(ErrorCategory::Protocol, std::move(message)); }
ZezuzError truncated_field_error() { return protocol_error(std::string(kTruncatedField)); }

std::string SqlDiagnosticError::display() const {
    const auto& d = diagnostic_;
    return fmt::format(
        "database function 0x{:04X}, error class {}, return code {}, SQLCODE {}, SQLSTATE {}, message {}, "
        "syntax position {}",
        d.function, d.error_class, d.return_code, debug_option(d.sqlcode), debug_option(d.sqlstate),
        debug_option(d.message_id), debug_option(d.syntax_position));
}

std::string SqlDiagnosticError::debug() const { return "SqlDiagnosticError(" + display() + ")"; }

// Unlike new_zezuz_error, this asks for a conflict kind whatever the category is. An OS code found
// through an I/O error wins; the display text is searched only when there is none.
ZezuzError new_diagnostic_error(ErrorCategory category, SqlDiagnosticError diagnostic) {
    auto source = base::box<SqlDiagnosticError>(std::move(diagnostic));
    auto conflict = zezuz::error::conflict_kind_of(*source, category);
    auto os_code = first_os_code(*source);
    if (!os_code) os_code = zezuz::error::os_code_from_message(source->display());
    return ZezuzError(category, conflict, os_code, std::move(source));
}

std::string_view to_string(CallResultOpenStage stage) {
    switch (stage) {
        case CallResultOpenStage::replyHeader:
            return "replyHeader";
        case CallResultOpenStage::replyTemplate:
            return "replyTemplate";
        case CallResultOpenStage::replySections:
            return "replySections";
        case CallResultOpenStage::replySqlca:
            return "replySqlca";
        case CallResultOpenStage::replyMessageId:
            return "replyMessageId";
        case CallResultOpenStage::descriptorRepresentation:
            return "descriptorRepresentation";
        case CallResultOpenStage::descriptorHeader:
            return "descriptorHeader";
        case CallResultOpenStage::descriptorLength:
            return "descriptorLength";
        case CallResultOpenStage::columnDescriptor:
            return "columnDescriptor";
        case CallResultOpenStage::columnName:
            return "columnName";
        case CallResultOpenStage::rowWidth:
            return "rowWidth";
        case CallResultOpenStage::missingDescriptor:
            return "missingDescriptor";
        case CallResultOpenStage::unexpectedRows:
            return "unexpectedRows";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

std::string SqlCallOpenFailure::display() const {
    return fmt::format("CALL result open failed at {}", to_string(stage_));
}

std::string SqlCallOpenFailure::debug() const {
    return fmt::format("SqlCallOpenFailure {{ stage: {}, error: {} }}", to_string(stage_), error_.debug());
}

ZezuzError attach_sql_diagnostic(ZezuzError error, std::optional<CallResultOpenStage> stage,
                                 std::optional<SqlDiagnostic> diagnostic, base::BoxedError detail) {
    // An error that is not wrapped keeps its own conflict kind and OS code, and `diagnostic` and
    // `detail` are dropped. This test also guards the dereference of `stage` below.
    if (!stage || error.category() != ErrorCategory::Protocol) return error;
    auto source = base::box<SqlCallOpenFailure>(std::move(error), *stage, std::move(diagnostic), std::move(detail));
    auto conflict = zezuz::error::conflict_kind_of(*source, ErrorCategory::Protocol);
    auto os_code = first_os_code(*source);
    if (!os_code) os_code = zezuz::error::os_code_from_message(source->display());
    return ZezuzError(ErrorCategory::Protocol, conflict, os_code, std::move(source));
}

bool reply_marks_end_of_data(const SqlDiagnostic& d) {
    const bool end_class =
        (d.error_class == 1 && d.return_code == 100) || (d.error_class == 2 && (d.return_code == 700 || d.return_code == 701));
    if (!end_class) return false;
    // Without an SQLSTATE, a lone SQLCODE is enough to refuse: class 2 with code 700 and no codes
    // passes, the same with SQLCODE 100 does not. An SQLSTATE without SQLCODE fails as well,
    // because an empty optional equals neither 100 nor 0.
    if (!d.sqlstate) return !d.sqlcode;
    return (d.sqlcode == 100 && *d.sqlstate == "02000") || (d.sqlcode == 0 && *d.sqlstate == "00000");
}

}  // namespace devoro::sql
