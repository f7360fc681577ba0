/*
 * Turns requested settings into statement texts and judges the rows and statuses that come back.
 * normalize_settings comes first: it folds library names to upper case, and both the text builders
 * and the final comparison rely on that form. The read-back checks turn raw rows into a schema
 * name and typed library entries, or refuse them with a Data error. check_settings_readback then
 * compares these with the settings byte for byte.
 */
#include "DEVORO/database/src/sql/environment/readback.hpp"

#include "DEVORO/src/scope/scope.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace devoro::sql {

bool is_bounded_name(std::string_view text) {
    return scope::is_usable_name(text) && !tokenizer::is_white_space_only(text);
}

// Keeps a quote inside the text from ending the literal or identifier around it: with an
// apostrophe as `quote`, A'B becomes A''B. The caller adds the outer quotes.
std::string double_quotes(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        out.push_back(c);
        if (c == quote) out.push_back(c);
    }
    return out;
}

}  // namespace devoro::sql

namespace devoro::sql::environment {
namespace {

ZezuzError data_error(std::string_view text) { return new_zezuz_error(ErrorCategory::Data, std::string(text)); }

// Matches exactly, upper case only; any other text gives none, which the row check refuses.
std::optional<LibraryListPart> part_of(std::string_view text) {
    if (text == "SYSTEM") return LibraryListPart::System;
    if (text == "PRODUCT") return LibraryListPart::Product;
    if (text == "CURRENT") return LibraryListPart::Current;
    if (text == "USER") return LibraryListPart::User;
    return std::nullopt;
}

bool is_text(const SqlValue& v) { return v.kind == SqlValue::Kind::Text; }

}  // namespace

std::string_view to_string(LibraryListPart part) {
    switch (part) {
        case LibraryListPart::System:
            return "SYSTEM";
        case LibraryListPart::Product:
            return "PRODUCT";
        case LibraryListPart::Current:
            return "CURRENT";
        // USER is returned after the switch, so every path returns a value.
        case LibraryListPart::User:
            break;
    }
    return "USER";
}

Result<std::string> job_library_name(std::string_view text) {
    const auto invalid = [] {
        return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput, "invalid unquoted SQL job library name"));
    };
    // Counts bytes, which equal characters here: only ASCII passes the tests below.
    if (text.empty() || text.size() > 10) return invalid();
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Tested after folding to upper case. Digits, '_' and '.' count only from the second
        // character on: "my_lib1" gives "MY_LIB1", while "1LIB" is refused.
        const bool first = (c >= 'A' && c <= 'Z') || c == '#' || c == '$' || c == '@';
        const bool later = first || (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!(i == 0 ? first : later)) return invalid();
        out.push_back(c);
    }
    return out;
}

Result<SqlEnvironmentSettings> normalize_settings(const SqlEnvironmentSettings& requested) {
    SqlEnvironmentSettings out;
    if (requested.current_library) {
        std::string upper = *requested.current_library;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Recognised before the name check, which would refuse the leading '*'.
        if (upper == "*CRTDFT") {
            out.current_library = upper;
        } else {
            auto name = job_library_name(*requested.current_library);
            if (!name) return std::unexpected(std::move(name.error()));
            out.current_library = std::move(*name);
        }
    }
    if (requested.library_list) {
        if (requested.library_list->size() > kMaxUserLibraries)
            return std::unexpected(
                new_zezuz_error(ErrorCategory::InvalidInput, "SQL USER library list exceeds 250 entries"));
        std::vector<std::string> names;
        for (const auto& entry : *requested.library_list) {
            auto name = job_library_name(entry);
            if (!name) return std::unexpected(std::move(name.error()));
            // Compares the folded names, so "lib" and "LIB" are duplicates.
            if (std::find(names.begin(), names.end(), *name) != names.end())
                return std::unexpected(
                    new_zezuz_error(ErrorCategory::InvalidInput, "duplicate SQL USER library-list entry"));
            names.push_back(std::move(*name));
        }
        // An empty request stays a present but empty list, which library_list_spec treats
        // differently from no list at all.
        out.library_list = std::move(names);
    }
    if (requested.default_schema) {
        if (!is_bounded_name(*requested.default_schema))
            return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput, "invalid exact SQL default schema"));
        // Not folded, because the schema is sent as a delimited identifier, where case counts.
        out.default_schema = requested.default_schema;
    }
    return out;
}

// The names go in bare, separated by blanks, so they must come from normalize_settings, which
// admits no blank or parenthesis. A list of A and B without a current library gives "QSYS/CHGLIBL
// LIBL(A B) CURLIB(*SAME)".
std::optional<std::string> library_list_spec(const SqlEnvironmentSettings& settings) {
    if (!settings.current_library && !settings.library_list) return std::nullopt;
    // *SAME leaves the part that was not asked for as it is; *NONE below empties the user part.
    std::string libl = "*SAME";
    if (settings.library_list)
        libl = settings.library_list->empty() ? "*NONE" : fmt::format("{}", fmt::join(*settings.library_list, " "));
    return fmt::format("QSYS/CHGLIBL LIBL({}) CURLIB({})", libl, settings.current_library.value_or("*SAME"));
}

std::string qcmdexc_statement(std::string_view command) {
    return "CALL QSYS2.QCMDEXC('" + double_quotes(command, '\'') + "')";
}

std::string set_schema_statement(std::string_view schema) {
    return "SET CURRENT SCHEMA = \"" + double_quotes(schema, '"') + "\"";
}

Result<void> check_setting_status(const SqlDiagnostic& d) {
    // Must come first: SQLCODE 0 with a SQLSTATE such as "01000" would otherwise end as an
    // ordinary refusal below. As a Protocol error it makes the environment step retire the
    // session.
    if (d.sqlcode && *d.sqlcode == 0 && d.sqlstate && *d.sqlstate != "00000")
        return std::unexpected(
            new_zezuz_error(ErrorCategory::Protocol, "contradictory SQL environment setting receipt"));
    if (d.error_class != 0 || d.return_code != 0)
        return std::unexpected(new_diagnostic_error(ErrorCategory::Data, SqlDiagnosticError(d)));
    // Warnings are refused too: SQLCODE 100 with a zero error class and return code ends here. A
    // code or state that is absent counts as no objection.
    if ((d.sqlcode && *d.sqlcode != 0) || (d.sqlstate && *d.sqlstate != "00000"))
        return std::unexpected(new_diagnostic_error(ErrorCategory::Unsupported, SqlDiagnosticError(d)));
    return {};
}

Result<void> check_setting_status(const wire::SqlReply& reply) {
    return check_setting_status(wire::diagnostic_of(reply));
}

// Reads the columns in the order kLibraryListReadback selects them: ordinal, system name, SQL
// name, part.
Result<std::vector<SqlLibraryListEntry>> check_library_list_readback(const std::vector<std::vector<SqlValue>>& rows) {
    std::vector<SqlLibraryListEntry> entries;
    entries.reserve(rows.size());
    std::int64_t previous = 0;
    bool current_seen = false;
    for (const auto& row : rows) {
        if (row.size() != 4 || row[0].kind != SqlValue::Kind::Int32 || !is_text(row[1]) || !is_text(row[3]))
            return std::unexpected(data_error("invalid library-list readback row"));
        const std::int64_t ordinal = row[0].integer();
        // Keeps the later cast to 16 bits from losing anything.
        if (ordinal < 0 || ordinal > 0xFFFF) return std::unexpected(data_error("invalid library-list ordinal"));
        const std::string& system = row[1].text();
        // Ordinals must rise strictly from at least 1, as `previous` starts at 0, but gaps are
        // allowed: 1, 2, 5 passes, 1, 1 does not. The name has two limits: ten characters take at
        // most 40 bytes in UTF-8.
        if (ordinal <= previous || !is_bounded_name(system) || system.size() > 40 ||
            scope::character_count(system) > 10)
            return std::unexpected(data_error("invalid library-list order/name"));
        const auto part = part_of(row[3].text());
        // Allows one CURRENT entry at most, so later searches can stop at the first.
        if (!part || (*part == LibraryListPart::Current && current_seen))
            return std::unexpected(data_error("invalid library-list part"));
        current_seen = current_seen || *part == LibraryListPart::Current;
        std::optional<std::string> sql_name;
        // This is the one column that may be null; the entry then has no SQL name.
        if (row[2].kind != SqlValue::Kind::Null) {
            if (!is_text(row[2]) || !is_bounded_name(row[2].text()))
                return std::unexpected(data_error("invalid nullable SQL library mapping"));
            sql_name = row[2].text();
        }
        previous = ordinal;
        entries.push_back({system, std::move(sql_name), static_cast<std::uint16_t>(ordinal), *part});
    }
    if (entries.empty()) return std::unexpected(data_error("empty full library-list readback"));
    return entries;
}

Result<std::string> check_schema_readback(const std::vector<std::vector<SqlValue>>& rows) {
    // Refuses no rows as well as several, so front() below has a row to read.
    if (rows.size() != 1) return std::unexpected(data_error("SQL schema readback cardinality mismatch"));
    const auto& row = rows.front();
    if (row.size() != 1 || !is_text(row[0]) || !is_bounded_name(row[0].text()))
        return std::unexpected(data_error("invalid SQL schema readback"));
    return row[0].text();
}

Result<void> check_settings_readback(const SqlEnvironmentSettings& settings, std::string_view current_schema,
                                     const std::vector<SqlLibraryListEntry>& libraries) {
    const auto differs = [] {
        return std::unexpected(data_error("SQL environment readback differs from requested settings"));
    };
    // Only the settings that were asked for are compared; the others may have any value.
    if (settings.library_list) {
        std::size_t next = 0;
        for (const auto& entry : libraries) {
            if (entry.part != LibraryListPart::User) continue;
            // `next` is both the index into the request and the count of matches, so order
            // matters. For a request of A, B, reading back B, A fails at the first entry.
            if (next >= settings.library_list->size() || (*settings.library_list)[next] != entry.system_name)
                return differs();
            ++next;
        }
        // Catches a read-back that is too short: if only A came back for A, B, `next` is 1 and not
        // 2.
        if (next != settings.library_list->size()) return differs();
    }
    if (settings.current_library) {
        const SqlLibraryListEntry* current = nullptr;
        for (const auto& entry : libraries) {
            if (entry.part == LibraryListPart::Current) {
                current = &entry;
                break;
            }
        }
        // "*CRTDFT" is confirmed by the absence of a CURRENT entry; a library name needs an entry
        // with that exact name.
        if (*settings.current_library == "*CRTDFT" ? current != nullptr
                                                   : !current || current->system_name != *settings.current_library)
            return differs();
    }
    if (settings.default_schema && *settings.default_schema != current_schema) return differs();
    return {};
}

}  // namespace devoro::sql::environment
