#pragma once
// The statement checks of the sql tool, on the SQL tokenizer's tokens: which
// kind a statement is, which disallowed schemas it names (delimited names
// unquoted, blanks around qualifiers allowed), and the refusals of queries
// that change data (data-change table references, second statements).
// These checks keep an agent from mistakes; the host's authorities are what
// actually limits what a statement may do.

#include <string>
#include <string_view>
#include <vector>

namespace quovanta_mcp::tools::sql {

enum class SqlStatementKind { Select, Procedure, Rejected };

struct Classification {
    SqlStatementKind kind;
    std::string refusal;  // for Rejected
};

Classification classify_statement(std::string_view command);

// Entries of the list that the command names as a qualifier, in list order.
std::vector<std::string> find_disallowed_schemas(std::string_view command, const std::vector<std::string>& schemas);

std::vector<std::string> schema_list_from_env(const char* variable);

std::string procedure_command_line(std::string_view command);

}  // namespace quovanta_mcp::tools::sql
