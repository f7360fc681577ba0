#pragma once
// What the environment set-up sends and what it accepts: the CL command that
// sets the library list, the check of each setting statement's receipt, the
// reader of the library-list read-back rows and the comparison of the read-back
// with what was asked. Pure functions.

#include "DEVORO/database/src/sql/error.hpp"
#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/src/sql/types/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::sql {

// 1-512 bytes, at most 128 characters, not only white space, no NUL, LF or CR.
bool is_bounded_name(std::string_view text);

// `text` with every `quote` written twice.
std::string double_quotes(std::string_view text, char quote);

}  // namespace devoro::sql

namespace devoro::sql::environment {

// The environment a session is asked to have. The caller normalises the
// names; an empty library list asks for an empty user part.
struct SqlEnvironmentSettings {
    std::optional<std::string> current_library;
    std::optional<std::vector<std::string>> library_list;
    std::optional<std::string> default_schema;
    friend bool operator==(const SqlEnvironmentSettings&, const SqlEnvironmentSettings&) = default;
};

inline constexpr std::string_view kSchemaReadback =
    "SELECT CAST(CURRENT_SCHEMA AS VARCHAR(512) CCSID 1208) FROM SYSIBM.SYSDUMMY1";
inline constexpr std::string_view kLibraryListReadback =
    "SELECT ORDINAL_POSITION, CAST(SYSTEM_SCHEMA_NAME AS VARCHAR(40) CCSID 1208), CAST(SCHEMA_NAME AS VARCHAR(512) "
    "CCSID 1208), CAST(TYPE AS VARCHAR(15) CCSID 1208) FROM QSYS2.LIBRARY_LIST_INFO ORDER BY ORDINAL_POSITION";

std::string_view to_string(LibraryListPart part);

inline constexpr std::size_t kMaxUserLibraries = 250;

// An unquoted job library name (1-10 bytes: a letter, '#', '$' or '@', then
// letters, digits, '#', '$', '@', '_' or '.') in ASCII upper case.
Result<std::string> job_library_name(std::string_view text);
// The requested settings checked and normalised: "*CRTDFT" in any case or a
// library name as current library, at most 250 distinct library names, and a
// bounded default schema kept byte for byte.
Result<SqlEnvironmentSettings> normalize_settings(const SqlEnvironmentSettings& requested);

// "QSYS/CHGLIBL LIBL(...) CURLIB(...)", or none when neither the library list
// nor the current library was asked for.
std::optional<std::string> library_list_spec(const SqlEnvironmentSettings& settings);
// The statement that runs a CL command.
std::string qcmdexc_statement(std::string_view command);
// SET CURRENT SCHEMA to the schema as a delimited identifier.
std::string set_schema_statement(std::string_view schema);

// The server status of a setting statement's reply.
Result<void> check_setting_status(const wire::SqlReply& reply);
// The same decision over a diagnostic alone (its error class and return code
// stand for the reply's own error test).
Result<void> check_setting_status(const SqlDiagnostic& diagnostic);

Result<std::vector<SqlLibraryListEntry>> check_library_list_readback(const std::vector<std::vector<SqlValue>>& rows);
// The one row of the schema read-back.
Result<std::string> check_schema_readback(const std::vector<std::vector<SqlValue>>& rows);
Result<void> check_settings_readback(const SqlEnvironmentSettings& settings, std::string_view current_schema,
                                     const std::vector<SqlLibraryListEntry>& libraries);

}  // namespace devoro::sql::environment
