#pragma once
// The auto-preparation gate and the identity texts of a session's statements,
// cursors and operations: a 32-digit random prefix per session, a kind
// letter and the 16 hexadecimal digits of one counter shared by all kinds.

#include "DEVORO/database/src/sql/exchange/session.hpp"

#include <string>
#include <string_view>

namespace devoro::sql::query {

// Kind letters of identities.
inline constexpr char kStatementKind = 'S';
inline constexpr char kCursorKind = 'C';
inline constexpr char kOperationKind = 'O';
inline constexpr char kMetadataKind = 'M';
inline constexpr char kEnvironmentKind = 'E';

// Succeeds when the editor may prepare `text` by itself (SELECT, VALUES,
// WITH, INSERT, UPDATE, DELETE, MERGE).
Result<void> prepare_auto_statement(std::string_view text);

// The next identity of `kind` on the session.
Result<std::string> next_sql_identity(SqlSession& session, char kind);

}  // namespace devoro::sql::query
