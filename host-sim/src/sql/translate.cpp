#include "host-sim/src/sql/translate.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>

namespace hostsim::sql {
namespace {

using Kind = Token::Kind;

bool word_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '#' || c == '$' || c == '@' || u >= 0x80;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Appends one piece of SQLite text. Two pieces meet with a blank between them
// unless one side is a blank or a parenthesis, comma or period, so that
// pieces never run together into another token ("-" "-" into a comment, two
// strings into one, two words into one name).
void emit(std::string& sql, std::string_view piece) {
    auto separate = [](char c) { return c != ' ' && c != '(' && c != ')' && c != ',' && c != '.'; };
    if (!sql.empty() && !piece.empty() && separate(sql.back()) && separate(piece.front())) sql.push_back(' ');
    sql.append(piece);
}

void emit_space(std::string& sql) {
    if (!sql.empty() && sql.back() != ' ') sql.push_back(' ');
}

// Punctuation of the host's dialect; anything else ("[", a backquote, ...)
// is refused rather than passed to SQLite, which might read it otherwise.
bool dialect_punctuation(std::string_view p) {
    static const std::set<std::string_view> known = {"(", ")", ",", ".",  ";",  "+",  "-",  "*",  "/",
                                                     "=", "<", ">", "||", "<>", "<=", ">=", "!=", "?"};
    return known.contains(p);
}

// Words that end a FROM list or cannot be a correlation name.
const std::set<std::string>& clause_words() {
    static const std::set<std::string> words = {"WHERE", "GROUP",  "ORDER", "HAVING", "UNION",  "EXCEPT", "INTERSECT",
                                                "FETCH", "LIMIT",  "ON",    "USING",  "JOIN",   "INNER",  "LEFT",
                                                "RIGHT", "FULL",   "CROSS", "OUTER",  "SET",    "VALUES", "WITH",
                                                "AS",    "SELECT", "FOR",   "OFFSET", "WINDOW", "NATURAL"};
    return words;
}

class Rewriter {
public:
    Rewriter(std::vector<Token> tokens, const Resolver& resolve) : t_(std::move(tokens)), resolve_(resolve) {}

    // Two passes: the first learns every table reference and correlation
    // name (a select list names them before its FROM clause), the second
    // writes the statement.
    std::expected<Translation, std::string> run() {
        if (auto rewritten = create_as(); !rewritten) return std::unexpected(rewritten.error());
        auto first = pass();
        if (!first) return first;
        return pass();
    }

private:
    std::expected<Translation, std::string> pass() {
        Translation out;
        auto first = next_word(0);
        auto second = first ? next_word(*first + 1) : std::nullopt;
        std::string w1 = first ? t_[*first].text : "";
        std::string w2 = second ? t_[*second].text : "";
        if (w1 == "SELECT" || w1 == "WITH" || w1 == "VALUES") out.kind = StatementKind::Query;
        if (w1 == "CREATE" && w2 == "TABLE") out.kind = StatementKind::CreateTable;
        if (w1 == "DROP" && w2 == "TABLE") out.kind = StatementKind::DropTable;
        // Only these statements run; anything else (PRAGMA, ATTACH, views,
        // transaction control) never reaches the database.
        bool allowed = out.kind != StatementKind::Other || w1 == "INSERT" || w1 == "UPDATE" || w1 == "DELETE";
        if (!allowed) return std::unexpected(fmt::format("statement {} {} not allowed", w1, w2));
        for (std::size_t k = 0; k < t_.size(); ++k) {
            if (t_[k].kind == Kind::Punct && t_[k].text == ";" && next_solid(k + 1)) {
                return std::unexpected("only one statement allowed");
            }
        }

        std::string sql;
        int depth = 0;
        bool expect_table = false;
        int from_depth = -1;  // paren depth of an open FROM list
        std::size_t i = 0;
        while (i < t_.size()) {
            const auto& tok = t_[i];
            if (tok.kind == Kind::Space) {
                emit_space(sql);
                ++i;
                continue;
            }
            if (tok.kind == Kind::Punct) {
                if (tok.text == ";") {
                    ++i;
                    continue;
                }
                if (tok.text == "(") ++depth;
                if (tok.text == ")") {
                    if (from_depth == depth) from_depth = -1;
                    --depth;
                }
                if (tok.text == "," && from_depth == depth) expect_table = true;
                if (tok.text == "(") expect_table = false;
                emit(sql, tok.text);
                ++i;
                continue;
            }
            if (tok.kind == Kind::String) {
                emit(sql, quote_literal(tok.text));
                ++i;
                continue;
            }
            if (tok.kind == Kind::Number) {
                emit(sql, tok.text);
                ++i;
                continue;
            }
            // A word or quoted name.
            if (expect_table) {
                expect_table = false;
                TableName name;
                std::size_t end = i + 1;
                auto dot = next_solid(i + 1);
                if (dot && t_[*dot].kind == Kind::Punct && t_[*dot].text == ".") {
                    auto n = next_solid(*dot + 1);
                    if (!n || (t_[*n].kind != Kind::Word && t_[*n].kind != Kind::Quoted)) {
                        return std::unexpected("table name expected after '.'");
                    }
                    name.schema = tok.text;
                    name.name = t_[*n].text;
                    end = *n + 1;
                } else {
                    name.name = tok.text;
                }
                if (out.kind == StatementKind::CreateTable || out.kind == StatementKind::DropTable) {
                    if (out.target.name.empty()) out.target = name;
                }
                auto resolved = resolve_(name);
                emit(sql, resolved.sql);
                tables_[name.name] = resolved;
                // An optional correlation name: [AS] word.
                auto k = next_solid(end);
                if (k && t_[*k].kind == Kind::Word && t_[*k].text == "AS") k = next_solid(*k + 1);
                if (k && t_[*k].kind == Kind::Word && !clause_words().contains(t_[*k].text)) {
                    tables_[t_[*k].text] = resolved;
                    if (w1 == "UPDATE" && !update_target_) update_target_ = t_[*k].text;
                    // SQLite does not see the correlation of an updated view
                    // in the subqueries of its WHERE clause: the view's own
                    // name stands for it there (in both passes).
                    if (w1 == "UPDATE" && depth == 0 && resolved.view && *update_target_ == t_[*k].text) {
                        update_view_name_ = resolved.sql;
                        end = *k + 1;
                    }
                }
                if (w1 == "UPDATE" && !update_view_) update_view_ = resolved.view;
                i = end;
                continue;
            }
            if (tok.kind == Kind::Quoted) {
                emit(sql, quote_identifier(tok.text));
                ++i;
                continue;
            }
            const std::string& w = tok.text;
            auto after = next_solid(i + 1);
            bool call = after && t_[*after].kind == Kind::Punct && t_[*after].text == "(";
            if (w == "FROM" || w == "JOIN" || w == "INTO" || w == "UPDATE" || w == "TABLE") {
                expect_table = true;
                if (w == "FROM") from_depth = depth;
                emit(sql, w);
                ++i;
                continue;
            }
            if (from_depth == depth && clause_words().contains(w) && w != "AS") from_depth = -1;
            if (w == "CONCAT" && !call) {
                emit(sql, "||");
                ++i;
                continue;
            }
            if (w == "CCSID" && after && t_[*after].kind == Kind::Number) {
                i = *after + 1;
                continue;
            }
            if (w == "CURRENT" && after && t_[*after].kind == Kind::Word &&
                (t_[*after].text == "DATE" || t_[*after].text == "TIME" || t_[*after].text == "TIMESTAMP")) {
                emit(sql, "CURRENT_" + t_[*after].text);
                i = *after + 1;
                continue;
            }
            if (w == "RRN" && call) {
                auto arg = next_solid(*after + 1);
                auto close = arg ? next_solid(*arg + 1) : std::nullopt;
                if (arg && close && t_[*close].text == ")" && t_[*arg].kind == Kind::Word) {
                    const auto& corr = t_[*arg].text;
                    auto it = tables_.find(corr);
                    std::string column = it == tables_.end() ? "rowid" : it->second.rrn_column;
                    emit(sql, unqualified(corr, depth) ? column : qualifier(corr) + "." + column);
                    i = *close + 1;
                    continue;
                }
            }
            if (after && t_[*after].kind == Kind::Punct && t_[*after].text == "." && unqualified(w, depth)) {
                i = *after + 1;  // S.COLUMN at the top of an UPDATE of a view: COLUMN
                continue;
            }
            if (after && t_[*after].kind == Kind::Punct && t_[*after].text == "." && qualifier(w) != w) {
                emit(sql, qualifier(w));  // S.COLUMN in a subquery of an UPDATE of a view
                ++i;
                continue;
            }
            if (w == "FETCH") {
                // FETCH FIRST [n] ROW[S] ONLY
                std::vector<std::size_t> words;
                std::size_t j = i + 1;
                while (words.size() < 4) {
                    auto k = next_solid(j);
                    if (!k) break;
                    words.push_back(*k);
                    j = *k + 1;
                }
                if (words.size() >= 3 && t_[words[0]].text == "FIRST") {
                    std::string n = "1";
                    std::size_t at = 1;
                    if (t_[words[1]].kind == Kind::Number) n = t_[words[at++]].text;
                    if (at + 1 < words.size() + 1 && at < words.size() &&
                        (t_[words[at]].text == "ROWS" || t_[words[at]].text == "ROW") && at + 1 < words.size() &&
                        t_[words[at + 1]].text == "ONLY") {
                        emit(sql, "LIMIT " + n);
                        i = words[at + 1] + 1;
                        continue;
                    }
                }
            }
            emit(sql, w);
            ++i;
        }
        if (depth != 0) return std::unexpected("unbalanced parentheses");
        while (!sql.empty() && sql.back() == ' ') sql.pop_back();
        out.sql = std::move(sql);
        return out;
    }

    std::optional<std::size_t> next_solid(std::size_t from) const {
        for (std::size_t j = from; j < t_.size(); ++j) {
            if (t_[j].kind != Kind::Space) return j;
        }
        return std::nullopt;
    }
    std::optional<std::size_t> next_word(std::size_t from) const {
        auto j = next_solid(from);
        if (j && t_[*j].kind == Kind::Word) return j;
        return std::nullopt;
    }

    // "CREATE TABLE x AS ( query ) WITH [NO] DATA" becomes "CREATE TABLE x AS
    // query", or "... AS SELECT * FROM ( query ) LIMIT 0" for NO DATA: the
    // tokens are rewritten before the statement is translated.
    std::expected<void, std::string> create_as() {
        auto first = next_word(0);
        auto second = first ? next_word(*first + 1) : std::nullopt;
        if (!second || t_[*first].text != "CREATE" || t_[*second].text != "TABLE") return {};
        // The first AS or parenthesis after the table name decides.
        std::optional<std::size_t> as;
        for (std::size_t k = *second + 1; k < t_.size(); ++k) {
            if (t_[k].kind == Kind::Punct && t_[k].text == "(") break;
            if (t_[k].kind == Kind::Word && t_[k].text == "AS") {
                as = k;
                break;
            }
        }
        auto open = as ? next_solid(*as + 1) : std::nullopt;
        if (!open || t_[*open].kind != Kind::Punct || t_[*open].text != "(") return {};
        int depth = 0;
        std::optional<std::size_t> close;
        for (std::size_t k = *open; k < t_.size() && !close; ++k) {
            if (t_[k].kind != Kind::Punct) continue;
            if (t_[k].text == "(") ++depth;
            if (t_[k].text == ")" && --depth == 0) close = k;
        }
        if (!close) return std::unexpected("unbalanced parentheses");
        std::vector<std::string> rest;
        for (std::size_t k = *close + 1; k < t_.size(); ++k) {
            if (t_[k].kind == Kind::Space || (t_[k].kind == Kind::Punct && t_[k].text == ";")) continue;
            rest.push_back(t_[k].kind == Kind::Word ? t_[k].text : std::string("?"));
        }
        bool no_data = rest == std::vector<std::string>{"WITH", "NO", "DATA"};
        if (!no_data && rest != std::vector<std::string>{"WITH", "DATA"})
            return std::unexpected("CREATE TABLE AS needs WITH DATA or WITH NO DATA");
        std::vector<Token> out(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(*open));
        auto query = [&] {
            out.insert(out.end(), t_.begin() + static_cast<std::ptrdiff_t>(*open + 1),
                       t_.begin() + static_cast<std::ptrdiff_t>(*close));
        };
        if (no_data) {
            for (auto tok : {Token{Kind::Word, "SELECT"}, Token{Kind::Space, " "}, Token{Kind::Punct, "*"},
                             Token{Kind::Space, " "}, Token{Kind::Word, "FROM"}, Token{Kind::Space, " "},
                             Token{Kind::Punct, "("}}) {
                out.push_back(std::move(tok));
            }
            query();
            for (auto tok : {Token{Kind::Punct, ")"}, Token{Kind::Space, " "}, Token{Kind::Word, "LIMIT"},
                             Token{Kind::Space, " "}, Token{Kind::Number, "0"}}) {
                out.push_back(std::move(tok));
            }
        } else {
            query();
        }
        t_ = std::move(out);
        return {};
    }

    // The correlation of the view an UPDATE changes, outside subqueries.
    bool unqualified(const std::string& corr, int depth) const {
        return update_view_ && *update_view_ && depth == 0 && update_target_ && *update_target_ == corr;
    }

    // What names the correlation `corr` in the statement SQLite runs.
    std::string qualifier(const std::string& corr) const {
        if (update_view_name_ && update_target_ && *update_target_ == corr) return *update_view_name_;
        return corr;
    }

    std::vector<Token> t_;
    const Resolver& resolve_;
    std::optional<std::string> update_view_name_;
    std::map<std::string, ResolvedTable> tables_;
    std::optional<std::string> update_target_;
    std::optional<bool> update_view_;
};

}  // namespace

std::string quote_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string quote_identifier(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view s) {
    if (s.size() > kMaxStatementBytes) return std::unexpected("statement too long");
    if (s.find('\0') != std::string_view::npos) return std::unexpected("statement holds a NUL character");
    std::vector<Token> out;
    std::size_t i = 0;
    auto space = [&] {
        if (out.empty() || out.back().kind != Kind::Space) out.push_back({Kind::Space, " "});
    };
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            space();
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
            space();
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            auto end = s.find("*/", i + 2);
            if (end == std::string_view::npos) return std::unexpected("unterminated comment");
            i = end + 2;
            space();
        } else if (c == '\'' || c == '"') {
            std::string text;
            ++i;
            for (;;) {
                if (i >= s.size())
                    return std::unexpected(c == '\'' ? "unterminated string" : "unterminated quoted name");
                if (s[i] == c) {
                    if (i + 1 < s.size() && s[i + 1] == c) {
                        text.push_back(c);
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text.push_back(s[i++]);
            }
            out.push_back({c == '\'' ? Kind::String : Kind::Quoted, std::move(text)});
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            auto start = i;
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
            out.push_back({Kind::Number, std::string(s.substr(start, i - start))});
        } else if (word_char(c)) {
            auto start = i;
            while (i < s.size() && word_char(s[i])) ++i;
            out.push_back({Kind::Word, upper(s.substr(start, i - start))});
        } else {
            std::string p(1, c);
            if (i + 1 < s.size()) {
                std::string two{c, s[i + 1]};
                if (two == "||" || two == "<>" || two == "<=" || two == ">=" || two == "!=") p = two;
            }
            if (!dialect_punctuation(p)) return std::unexpected(fmt::format("character {:?} not valid", p));
            i += p.size();
            out.push_back({Kind::Punct, std::move(p)});
        }
    }
    return out;
}

std::expected<Translation, std::string> translate(std::string_view statement, const Resolver& resolve) {
    auto tokens = tokenize(statement);
    if (!tokens) return std::unexpected(tokens.error());
    return Rewriter(std::move(*tokens), resolve).run();
}

}  // namespace hostsim::sql
