#include "product-mcp/src/tools/sql/sql_guard.hpp"

#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "base/json/writer.hpp"
#include "product-mcp/src/json/text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace quovanta_mcp::tools::sql {

namespace tk = devoro::tokenizer;

namespace {

constexpr std::string_view kStatementRefusal =
    "SQL command must be either a SELECT statement or a CREATE OR REPLACE PROCEDURE statement.";

struct Tokens {
    std::string_view text;
    std::vector<devoro::SqlToken> all;
    std::vector<const devoro::SqlToken*> significant;

    bool word(std::size_t i, std::string_view keyword) const {
        return i < significant.size() && tk::is_keyword(*significant[i], text, keyword);
    }
    bool character(std::size_t i, char32_t c) const {
        return i < significant.size() && significant[i]->is_character(c);
    }
};

constexpr std::array<std::string_view, 13> kChangingWords = {"INSERT", "UPDATE", "DELETE", "MERGE", "TRUNCATE",
                                                             "DROP",   "ALTER",  "CREATE", "GRANT", "REVOKE",
                                                             "CALL",   "RENAME", "REFRESH"};

// A query: nothing that changes data, one statement.
std::string check_query(const Tokens& t) {
    int depth = 0;
    for (std::size_t i = 0; i < t.significant.size(); ++i) {
        const auto& tok = *t.significant[i];
        if (tok.is_character('(')) ++depth;
        if (tok.is_character(')') && depth > 0) --depth;
        if (tok.is_character(';')) {
            if (i + 1 < t.significant.size()) return "SQL command must be a single statement.";
            continue;
        }
        if ((t.word(i, "FINAL") || t.word(i, "NEW") || t.word(i, "OLD")) && t.word(i + 1, "TABLE"))
            return "SQL command must not change data: a data-change table reference (" +
                   tk::identifier_name(tok, t.text).value_or("") + " TABLE) is not allowed.";
        for (auto w : kChangingWords)
            if (t.word(i, w)) return "SQL command must not change data: " + std::string(w) + " is not allowed in a query.";
    }
    return {};
}

// A procedure definition: one statement (semicolons only inside its body).
std::string check_procedure(const Tokens& t) {
    int begin_depth = 0, case_depth = 0;
    for (std::size_t i = 0; i < t.significant.size(); ++i) {
        if (t.word(i, "BEGIN")) ++begin_depth;
        if (t.word(i, "CASE") && !(i > 0 && t.word(i - 1, "END"))) ++case_depth;
        if (t.word(i, "END")) {
            if (t.word(i + 1, "CASE")) {
                if (case_depth > 0) --case_depth;
            } else if (t.word(i + 1, "IF") || t.word(i + 1, "LOOP") || t.word(i + 1, "WHILE") ||
                       t.word(i + 1, "FOR") || t.word(i + 1, "REPEAT")) {
            } else if (case_depth > 0) {
                --case_depth;
            } else if (--begin_depth < 0) {
                return "SQL command must be a single statement.";
            }
        }
        if (t.character(i, ';') && begin_depth == 0 && i + 1 < t.significant.size())
            return "SQL command must be a single statement.";
    }
    // A body the text never closes (no END, or an END the tokenizer reads
    // as part of another word) would take every statement after it along.
    if (begin_depth != 0) return "SQL command must be a single statement: the procedure body's BEGIN has no END.";
    return {};
}

}  // namespace

Classification classify_statement(std::string_view command) {
    Tokens t{command, {}, {}};
    auto tokens = tk::tokenize_bounded(command);
    if (!tokens) return {SqlStatementKind::Rejected, "SQL command could not be read: " + std::string(devoro::to_string(tokens.error()))};
    t.all = std::move(*tokens);
    for (const auto& tok : t.all) {
        // A line comment has no closing delimiter; a block comment left open
        // hides from this check what the host may read as statements.
        const bool line_comment = tok.is_comment() && !tok.text(command).starts_with("/*");
        if (!tok.closed && !line_comment) return {SqlStatementKind::Rejected, "SQL command has an unclosed string, name or comment."};
    }
    t.significant = tk::significant_tokens(t.all);
    if (t.significant.empty()) return {SqlStatementKind::Rejected, std::string(kStatementRefusal)};
    if (t.word(0, "SELECT")) {
        auto refusal = check_query(t);
        if (!refusal.empty()) return {SqlStatementKind::Rejected, refusal};
        return {SqlStatementKind::Select, {}};
    }
    if (t.word(0, "WITH")) {
        // The main statement decides: the first SELECT, INSERT, UPDATE, DELETE
        // or MERGE outside parentheses.
        int depth = 0;
        for (std::size_t i = 1; i < t.significant.size(); ++i) {
            if (t.character(i, '(')) ++depth;
            if (t.character(i, ')') && depth > 0) --depth;
            if (depth != 0) continue;
            if (t.word(i, "SELECT")) {
                auto refusal = check_query(t);
                if (!refusal.empty()) return {SqlStatementKind::Rejected, refusal};
                return {SqlStatementKind::Select, {}};
            }
            if (t.word(i, "INSERT") || t.word(i, "UPDATE") || t.word(i, "DELETE") || t.word(i, "MERGE")) break;
        }
        return {SqlStatementKind::Rejected, std::string(kStatementRefusal)};
    }
    if (t.word(0, "CREATE") && t.word(1, "OR") && t.word(2, "REPLACE") && t.word(3, "PROCEDURE")) {
        auto refusal = check_procedure(t);
        if (!refusal.empty()) return {SqlStatementKind::Rejected, refusal};
        return {SqlStatementKind::Procedure, {}};
    }
    return {SqlStatementKind::Rejected, std::string(kStatementRefusal)};
}

std::vector<std::string> find_disallowed_schemas(std::string_view command, const std::vector<std::string>& schemas) {
    std::vector<std::string> candidates;
    // Plain scan: a word ended by "." or "/" (also inside string literals).
    std::string word;
    for (char c : command) {
        const bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (part) {
            word.push_back(c);
            continue;
        }
        if (!word.empty() && (c == '.' || c == '/')) candidates.push_back(mcp::ascii_upper(word));
        word.clear();
    }
    // Token scan: a name (delimited names unquoted) before "." or "/", blanks
    // and comments allowed around the qualifier's dot.
    if (auto tokens = tk::tokenize_bounded(command)) {
        auto significant = tk::significant_tokens(*tokens);
        for (std::size_t i = 0; i + 1 < significant.size(); ++i) {
            if (!(significant[i + 1]->is_character('.') || significant[i + 1]->is_character('/'))) continue;
            if (auto name = tk::identifier_name(*significant[i], command)) candidates.push_back(mcp::ascii_upper(*name));
        }
    }
    std::vector<std::string> found;
    for (const auto& entry : schemas) {
        const std::string upper = mcp::ascii_upper(entry);
        if (std::find(candidates.begin(), candidates.end(), upper) != candidates.end() &&
            std::find(found.begin(), found.end(), entry) == found.end())
            found.push_back(entry);
    }
    return found;
}

std::vector<std::string> schema_list_from_env(const char* variable) {
    std::vector<std::string> out;
    const char* raw = std::getenv(variable);
    if (!raw || !base::json::is_valid_utf8(raw)) return out;
    std::string_view v(raw);
    std::size_t pos = 0;
    while (pos < v.size()) {
        auto end = v.find_first_of(" \t\n\f\r", pos);
        std::string_view piece = v.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        piece = mcp::trim_unicode(piece);
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return out;
}

std::string procedure_command_line(std::string_view command) {
    std::string literal = "'";
    for (char c : command) {
        literal.push_back(c);
        if (c == '\'') literal.push_back('\'');
    }
    literal.push_back('\'');
    const std::string cl = "call QSYS/QZDFMDB2 " + literal;
    std::string quoted;
    for (char c : cl) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return "system \"" + quoted + "\"";
}

}  // namespace quovanta_mcp::tools::sql
