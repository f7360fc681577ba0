/*
 * Reads the opening of a CL source, the PGM statement and the declarations after it, and yields
 * either parameter definitions or the names of declared variables. prepare_header_text splits the
 * text into lines, StatementReader joins them into statements on demand, and lex_statement with
 * command_parameters takes apart those that matter. Reading stops at the first statement past the
 * declarations, so the program body has little influence. Whatever falls outside the accepted
 * subset becomes Refused inside and one fixed error text at the two public functions.
 */
#include "zoredidaruv/src/debugger/dap/interface/cl_header.hpp"

#include "zoredidaruv/src/debugger/dap/interface/definitions.hpp"
#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

namespace zoredidaruv::debugger::dap::interface::cl_header {

namespace json = boost::json;

namespace {

// Bounds the whole text before it is split. kMaxLines and kMaxHeaderBytes count only what
// StatementReader has consumed, so a long program body after the declarations does not use them
// up.
constexpr std::size_t kMaxTextBytes = 1048576;
constexpr std::size_t kMaxLines = 512;
constexpr std::size_t kMaxHeaderBytes = 32768;
constexpr std::size_t kMaxContinuations = 128;
constexpr std::size_t kMaxItems = 4096;
constexpr std::size_t kMaxWordBytes = 128;
constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxParameters = 16;
constexpr std::size_t kMaxHeaderDeclarations = 63;
constexpr std::size_t kMaxDeclarationStatements = 64;

// A refusal of the profile; each operation reports it with its own text.
struct Refused {};
template <class T>
using Checked = std::expected<T, Refused>;

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The leading & of a variable and * of a special value belong to the word. A character missing
// here, such as / or +, makes lex_statement refuse the statement unless it stands inside quotes.
bool is_word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '&' ||
           c == '@' || c == '#' || c == '$' || c == '*';
}

// Plain ASCII mapping that does not depend on the locale; other bytes pass unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper(c);
    return out;
}

bool all_separators(std::string_view text) { return std::all_of(text.begin(), text.end(), is_separator); }

std::string_view trim_trailing_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The length of the line end is kept so that the reader's byte count covers the source as it was,
// not just the visible text.
struct Line {
    std::string_view text;
    std::size_t end_length = 0;
};

// The checks of the whole text, then its lines (ends LF, CR or CR LF).
Checked<std::vector<Line>> prepare_header_text(std::string_view text) {
    // Refusing NUL also lets StatementReader use '\0' to mean that no character follows on the
    // line.
    if (text.size() > kMaxTextBytes || text.find('\0') != std::string_view::npos) return std::unexpected(Refused{});
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        std::size_t ending = 0;
        // CR LF counts as one end of two bytes: "A\r\nB" gives "A" with 2 and "B" with 0. A line
        // end that closes the text adds no empty line after it.
        if (end < text.size()) ending = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1;
        lines.push_back({text.substr(start, end - start), ending});
        start = end + ending;
    }
    return lines;
}

// Returns the statements of a CL source one by one, with comments replaced by
// blanks and continuations joined.
class StatementReader {
public:
    explicit StatementReader(std::vector<Line> lines) : lines_(std::move(lines)) {}

    // The next statement; none at the end of the input.
    Checked<std::optional<std::string>> next() {
        // These states belong to one statement and start afresh with each call, while the
        // position, the limits and an open comment live in the members.
        std::string statement;
        bool in_quote = false;
        bool pending = false;
        bool skip_leading = false;
        while (index_ < lines_.size()) {
            const Line line = lines_[index_++];
            ++lines_read_;
            bytes_read_ += line.text.size() + line.end_length;
            if (lines_read_ > kMaxLines || bytes_read_ > kMaxHeaderBytes) return std::unexpected(Refused{});
            std::string_view text = line.text;
            // After a + continuation the next line loses its leading blanks; inside a comment they
            // are dropped with the rest anyway.
            if (skip_leading && !in_comment_)
                while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
            // Marks where this line's contribution begins, so that a blank line after a
            // continuation can be told from one that adds text.
            const std::size_t appended_from = statement.size();
            for (std::size_t i = 0; i < text.size();) {
                const char c = text[i];
                const char following = i + 1 < text.size() ? text[i + 1] : '\0';
                if (in_comment_) {
                    // Comments do not nest; a second opening inside one is refused.
                    if (c == '/' && following == '*') return std::unexpected(Refused{});
                    if (c == '*' && following == '/') {
                        in_comment_ = false;
                        statement += ' ';
                        i += 2;
                    } else {
                        ++i;
                    }
                    continue;
                }
                if (in_quote) {
                    if (c == '\'' && following == '\'') {
                        // A doubled quote is a quote character within the literal. Both are kept,
                        // because lex_statement has to recognise the pair again.
                        statement += "''";
                        i += 2;
                        continue;
                    }
                    if (c == '\'') in_quote = false;
                    statement += c;
                    ++i;
                    continue;
                }
                if (c == '/' && following == '*') {
                    const auto so_far = trim_trailing_blanks(statement);
                    if (!so_far.empty() && (so_far.back() == '+' || so_far.back() == '-'))
                        return std::unexpected(Refused{});
                    statement += ' ';
                    in_comment_ = true;
                    i += 2;
                    continue;
                }
                if (c == ';') return std::unexpected(Refused{});
                if (c == '\'') in_quote = true;
                statement += c;
                ++i;
            }
            // An open comment carries the statement over to the next line without a continuation
            // mark.
            if (in_comment_) continue;
            // Blank lines and lines holding nothing but a comment do not satisfy a continuation;
            // the reader goes on waiting for text.
            if (pending && all_separators(std::string_view(statement).substr(appended_from))) continue;
            pending = false;
            skip_leading = false;
            const auto trimmed = trim_trailing_blanks(statement);
            // With "AB+" followed by "  CD" the statement becomes "ABCD"; with "AB-" it becomes
            // "AB  CD". Blanks before the mark stay in both cases, and this works inside a quoted
            // literal too.
            if (!trimmed.empty() && (trimmed.back() == '+' || trimmed.back() == '-')) {
                // Copied first because `trimmed` is a view into `statement`, and the resize below
                // overwrites the mark's position.
                const char mark = trimmed.back();
                statement.resize(trimmed.size() - 1);
                if (++continuations_ > kMaxContinuations) return std::unexpected(Refused{});
                pending = true;
                skip_leading = mark == '+';
                continue;
            }
            // A literal may cross a line end only through a continuation, which has already been
            // dealt with above.
            if (in_quote) return std::unexpected(Refused{});
            // Empty statements are skipped, so callers receive one with text or the end of the
            // input.
            if (all_separators(statement)) {
                statement.clear();
                continue;
            }
            return std::optional<std::string>(std::move(statement));
        }
        // The text ran out inside a comment, a literal or a continuation, which is a refusal and
        // not a normal end.
        if (in_comment_ || in_quote || pending) return std::unexpected(Refused{});
        return std::optional<std::string>();
    }

private:
    // The lines are views into the caller's text, which must outlive the reader.
    std::vector<Line> lines_;
    std::size_t index_ = 0;
    std::size_t lines_read_ = 0;
    std::size_t bytes_read_ = 0;
    std::size_t continuations_ = 0;
    // A comment may run on past the end of a statement's last line.
    bool in_comment_ = false;
};

// Only words carry text. Parentheses and literals are told by their kind, so the content of a
// literal does not reach the later steps.
struct Item {
    enum class Kind { Word, Open, Close, Quoted };
    Kind kind = Kind::Word;
    std::string text;
};

bool is_word(const Item& item) { return item.kind == Item::Kind::Word; }

// The items of one statement; `count` runs over the whole call.
Checked<std::vector<Item>> lex_statement(std::string_view statement, std::size_t& count) {
    // Splits on blanks and checks balance as it goes: depth may neither drop below zero nor exceed
    // its limit, and has to be zero at the end. The later steps rely on that balance.
    std::vector<Item> items;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < statement.size();) {
        const char c = statement[i];
        if (is_separator(c)) {
            ++i;
            continue;
        }
        Item item;
        if (c == '(') {
            if (++depth > kMaxDepth) return std::unexpected(Refused{});
            item.kind = Item::Kind::Open;
            ++i;
        } else if (c == ')') {
            if (depth == 0) return std::unexpected(Refused{});
            --depth;
            item.kind = Item::Kind::Close;
            ++i;
        } else if (c == '\'') {
            std::size_t j = i + 1;
            for (;;) {
                // Looks for the closing quote and steps over doubled ones, so 'it''s' is a single
                // item.
                if (j >= statement.size()) return std::unexpected(Refused{});
                if (statement[j] == '\'') {
                    if (j + 1 < statement.size() && statement[j + 1] == '\'') {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            item.kind = Item::Kind::Quoted;
            i = j + 1;
        } else if (is_word_char(c)) {
            std::size_t j = i;
            while (j < statement.size() && is_word_char(statement[j])) ++j;
            if (j - i > kMaxWordBytes) return std::unexpected(Refused{});
            // Words are folded to upper case here, which lets all later comparisons use upper-case
            // names directly.
            item.text = upper(statement.substr(i, j - i));
            i = j;
        } else {
            return std::unexpected(Refused{});
        }
        // The counter belongs to the caller, so read_header limits the items of all its statements
        // together.
        if (++count > kMaxItems) return std::unexpected(Refused{});
        items.push_back(std::move(item));
    }
    if (depth != 0) return std::unexpected(Refused{});
    return items;
}

// Works on the raw text instead of items, so a first body statement with an operator such as + can
// be recognised as the end of the header without being refused.
std::string command_word(std::string_view statement) {
    std::size_t i = 0;
    while (i < statement.size() && is_separator(statement[i])) ++i;
    std::size_t j = i;
    while (j < statement.size() && !is_separator(statement[j]) && statement[j] != '(') ++j;
    return upper(statement.substr(i, j - i));
}

// No keyword means the parameter was given by position; `values` holds the items between its
// parentheses, or the single bare item.
struct Parameter {
    std::optional<std::string> keyword;
    std::vector<Item> values;
};

// The parameters after the command word (items[0]).
Checked<std::vector<Parameter>> command_parameters(const std::vector<Item>& items) {
    std::vector<Parameter> parameters;
    bool keyword_seen = false;
    // The items up to the close matching the open at `open`.
    const auto group = [&](std::size_t open, std::size_t& after) -> Checked<std::vector<Item>> {
        // Counts nested pairs, so from "((A) B)" the result is "(A) B": the outer pair is dropped,
        // inner ones are kept.
        std::size_t depth = 0;
        for (std::size_t k = open; k < items.size(); ++k) {
            if (items[k].kind == Item::Kind::Open) ++depth;
            else if (items[k].kind == Item::Kind::Close && --depth == 0) {
                after = k + 1;
                return std::vector<Item>(items.begin() + static_cast<std::ptrdiff_t>(open) + 1,
                                         items.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        return std::unexpected(Refused{});
    };
    for (std::size_t i = 1; i < items.size();) {
        const Item& item = items[i];
        // A word is a keyword only if a parenthesis comes next. In "&A *CHAR (10)" the * rules
        // *CHAR out, which leaves three positional parameters. Blanks are gone by now, so "LEN
        // (10)" reads like "LEN(10)".
        const bool keyword = is_word(item) && !item.text.starts_with('&') && !item.text.starts_with('*') &&
                             i + 1 < items.size() && items[i + 1].kind == Item::Kind::Open;
        Parameter parameter;
        if (keyword) {
            // A keyword given twice is refused, since neither value could be preferred.
            for (const auto& p : parameters)
                if (p.keyword == item.text) return std::unexpected(Refused{});
            parameter.keyword = item.text;
            // `i` goes in as the opening position and comes back just past the matching close,
            // which moves the loop on.
            auto values = group(i + 1, i);
            if (!values) return std::unexpected(values.error());
            parameter.values = std::move(*values);
            keyword_seen = true;
        } else {
            // Positional parameters must come before the first keyword, otherwise their index
            // would no longer tell which one is meant.
            if (keyword_seen || item.kind == Item::Kind::Close) return std::unexpected(Refused{});
            if (item.kind == Item::Kind::Open) {
                auto values = group(i, i);
                if (!values) return std::unexpected(values.error());
                parameter.values = std::move(*values);
            } else {
                parameter.values.push_back(item);
                ++i;
            }
        }
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

// The name rules apply to the part after the ampersand, so a lone & is left to
// validate_object_name with an empty name.
bool is_cl_variable(std::string_view word) { return word.starts_with('&') && validate_object_name(word.substr(1)); }

// The one CL variable a value list holds.
Checked<std::string> cl_variable(const std::vector<Item>& values) {
    if (values.size() != 1 || !is_word(values[0]) || !is_cl_variable(values[0].text))
        return std::unexpected(Refused{});
    return values[0].text;
}

// The variable a DCL statement declares: VAR(...) or its first word.
Checked<std::string> declared_variable(std::string_view statement) {
    // Finds the name without lexing the statement, so a declaration may use syntax that
    // lex_statement refuses. Both "DCL VAR(&X) TYPE(*DEC)" and "DCL &X *DEC" give &X.
    std::size_t i = 0;
    while (i < statement.size() && is_separator(statement[i])) ++i;
    while (i < statement.size() && !is_separator(statement[i]) && statement[i] != '(') ++i;
    while (i < statement.size() && is_separator(statement[i])) ++i;
    std::string_view rest = statement.substr(i);
    std::string name;
    // A bare variable begins with &, so a rest that begins with VAR can only be the keyword form
    // and must go on to a parenthesis.
    if (rest.size() >= 3 && upper(rest.substr(0, 3)) == "VAR") {
        std::size_t j = 3;
        while (j < rest.size() && is_separator(rest[j])) ++j;
        if (j >= rest.size() || rest[j] != '(') return std::unexpected(Refused{});
        const auto close = rest.find(')', j);
        if (close == std::string_view::npos) return std::unexpected(Refused{});
        std::string_view inside = rest.substr(j + 1, close - j - 1);
        while (!inside.empty() && is_separator(inside.front())) inside.remove_prefix(1);
        while (!inside.empty() && is_separator(inside.back())) inside.remove_suffix(1);
        name = upper(inside);
    } else {
        std::size_t j = 0;
        while (j < rest.size() && !is_separator(rest[j])) ++j;
        name = upper(rest.substr(0, j));
    }
    if (!is_cl_variable(name)) return std::unexpected(Refused{});
    return name;
}

// Accepts one word made of digits alone. A sign, a second item as in LEN(10 2), or a number too
// large for 64 bits gives no value.
std::optional<std::uint64_t> decimal_word(const std::vector<Item>& values) {
    if (values.size() != 1 || !is_word(values[0])) return std::nullopt;
    const auto& text = values[0].text;
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The default state means that no usable character type and length are known; read_header refuses
// a parameter left in it.
struct Declaration {
    bool character = false;
    std::uint64_t length = 0;
};

// The declaration of a parameter: VAR, TYPE, LEN and VALUE only.
Checked<std::pair<std::string, Declaration>> parameter_declaration(const std::vector<Item>& items) {
    // Serves as the list of allowed keywords and as the positional order: "DCL &A *CHAR 10" fills
    // VAR, TYPE and LEN.
    static constexpr std::array<std::string_view, 4> kOrder = {"VAR", "TYPE", "LEN", "VALUE"};
    auto parameters = command_parameters(items);
    if (!parameters) return std::unexpected(parameters.error());
    std::map<std::string, std::vector<Item>, std::less<>> by_keyword;
    for (std::size_t i = 0; i < parameters->size(); ++i) {
        auto& p = (*parameters)[i];
        std::string keyword;
        if (p.keyword) {
            if (std::find(kOrder.begin(), kOrder.end(), *p.keyword) == kOrder.end()) return std::unexpected(Refused{});
            keyword = *p.keyword;
        } else {
            if (i >= kOrder.size()) return std::unexpected(Refused{});
            keyword = kOrder[i];
        }
        // Catches a parameter given both ways, such as "DCL &A VAR(&B)", where position and
        // keyword both name VAR.
        if (!by_keyword.emplace(keyword, std::move(p.values)).second) return std::unexpected(Refused{});
    }
    const auto var = by_keyword.find("VAR");
    if (var == by_keyword.end()) return std::unexpected(Refused{});
    auto name = cl_variable(var->second);
    if (!name) return std::unexpected(name.error());
    Declaration declaration;
    const auto type = by_keyword.find("TYPE");
    // TYPE may be left out here, but when present it has to be the single word *CHAR.
    if (type != by_keyword.end() &&
        (type->second.size() != 1 || !is_word(type->second[0]) || type->second[0].text != "*CHAR"))
        return std::unexpected(Refused{});
    std::optional<std::uint64_t> length;
    if (const auto len = by_keyword.find("LEN"); len != by_keyword.end()) {
        length = decimal_word(len->second);
        if (!length || *length < 1 || *length > 4096) return std::unexpected(Refused{});
    }
    // Both TYPE and LEN must be present. "DCL &A *CHAR" without a length passes this function as
    // not character and is refused at the end of read_header.
    if (type != by_keyword.end() && length) declaration = {true, *length};
    return std::pair{std::move(*name), declaration};
}

// Reads PGM for the order of the parameters, then the DCL statements for their types, and finally
// joins the two by name. One parameter without a usable declaration refuses the whole header.
Checked<std::vector<HeaderParameter>> read_header(std::string_view text) {
    auto lines = prepare_header_text(text);
    if (!lines) return std::unexpected(lines.error());
    StatementReader reader(std::move(*lines));
    std::size_t items_counted = 0;
    auto first = reader.next();
    if (!first || !*first) return std::unexpected(Refused{});
    auto items = lex_statement(**first, items_counted);
    if (!items || items->empty() || !is_word(items->front()) || items->front().text != "PGM")
        return std::unexpected(Refused{});
    auto pgm = command_parameters(*items);
    // PGM takes at most the one PARM list; without it the program has no parameters and the result
    // is an empty list.
    if (!pgm || pgm->size() > 1) return std::unexpected(Refused{});
    std::vector<std::string> variables;
    if (pgm->size() == 1) {
        const auto& p = pgm->front();
        if (p.keyword && *p.keyword != "PARM") return std::unexpected(Refused{});
        for (const auto& value : p.values) {
            // A name listed twice is refused because the later lookup by name could not tell the
            // two positions apart.
            if (!is_word(value) || !is_cl_variable(value.text) ||
                std::find(variables.begin(), variables.end(), value.text) != variables.end())
                return std::unexpected(Refused{});
            variables.push_back(value.text);
        }
        if (variables.size() > kMaxParameters) return std::unexpected(Refused{});
    }
    std::map<std::string, Declaration, std::less<>> declared;
    std::size_t declarations = 0;
    for (;;) {
        auto statement = reader.next();
        if (!statement) return std::unexpected(statement.error());
        if (!*statement) break;
        const std::string word = command_word(**statement);
        // These words are refused instead of ending the header: a second PGM, or DCLF and its
        // like, would otherwise be taken for the start of the body.
        if (word == "PGM" || word == "INCLUDE" || word == "COPYRIGHT" || (word.starts_with("DCL") && word != "DCL"))
            return std::unexpected(Refused{});
        // The first other statement ends the declarations, and nothing after it is read.
        if (word != "DCL") break;
        if (++declarations > kMaxHeaderDeclarations) return std::unexpected(Refused{});
        auto variable = declared_variable(**statement);
        if (!variable) return std::unexpected(variable.error());
        // Variables that are not parameters are noted by name only, so "DCL &N *DEC (15 5)" does
        // not refuse the header although parameter_declaration would.
        const bool parameter = std::find(variables.begin(), variables.end(), *variable) != variables.end();
        if (!parameter) {
            declared.emplace(*variable, Declaration{});
            continue;
        }
        auto statement_items = lex_statement(**statement, items_counted);
        if (!statement_items) return std::unexpected(statement_items.error());
        auto declaration = parameter_declaration(*statement_items);
        if (!declaration) return std::unexpected(declaration.error());
        auto& [name, record] = *declaration;
        // The name now comes from the full parse, so it is tested again before its record is
        // trusted as that of a parameter.
        const bool is_parameter = std::find(variables.begin(), variables.end(), name) != variables.end();
        if (is_parameter) {
            // A parameter may be declared once; a second DCL for it is refused even if it says the
            // same.
            if (declared.contains(name)) return std::unexpected(Refused{});
            declared.emplace(name, record);
        } else {
            declared.emplace(name, Declaration{});
        }
    }
    std::vector<HeaderParameter> parameters;
    // The result follows the PARM list, not the order of the declarations: PARM(&B &A) gives &B
    // first however they are declared.
    for (const auto& variable : variables) {
        const auto found = declared.find(variable);
        if (found == declared.end() || !found->second.character) return std::unexpected(Refused{});
        parameters.push_back({variable, found->second.length});
    }
    return parameters;
}

}  // namespace

// Positions start at 1, and every parameter is described as a character input passed by reference.
std::vector<json::object> header_definitions(const std::vector<HeaderParameter>& parameters) {
    std::vector<json::object> definitions;
    for (std::size_t i = 0; i < parameters.size(); ++i)
        definitions.push_back(build_parameter_definition(i + 1, parameters[i].name, std::string("char"),
                                                         parameters[i].length, std::string("reference"),
                                                         std::string("input"), std::nullopt));
    return definitions;
}

// The bounds are inclusive and an absent one is not checked: with minimum 2 and maximum 3, one
// parameter is an error and three are accepted.
Result<std::vector<json::object>> parse_cl_header(std::string_view text, std::optional<std::uint32_t> minimum,
                                                  std::optional<std::uint32_t> maximum) {
    auto parameters = read_header(text);
    if (!parameters) return std::unexpected(protocol_error(kOutsideProfile));
    if ((minimum && parameters->size() < *minimum) || (maximum && parameters->size() > *maximum))
        return std::unexpected(protocol_error(kContradictsCounts));
    return header_definitions(*parameters);
}

// Looser than read_header: PGM is optional, declarations are not taken apart, and types do not
// matter. The names come back upper-cased in order of first appearance; a text without
// declarations gives an empty list, not an error.
Result<std::vector<std::string>> cl_declarations(std::string_view text) {
    const auto refuse = [] { return std::unexpected(protocol_error(kDeclarationsUnavailable)); };
    auto lines = prepare_header_text(text);
    if (!lines) return refuse();
    StatementReader reader(std::move(*lines));
    std::vector<std::string> names;
    std::size_t statements = 0;
    for (;;) {
        auto statement = reader.next();
        if (!statement) return refuse();
        if (!*statement) break;
        // Counts each statement read, including PGM, skipped ones and the one that ends the loop.
        if (++statements > kMaxDeclarationStatements) return refuse();
        const std::string word = command_word(**statement);
        if (word == "PGM") {
            // PGM is accepted only as the very first statement.
            if (statements != 1) return refuse();
            continue;
        }
        if (word == "DCL") {
            auto variable = declared_variable(**statement);
            if (!variable) return refuse();
            if (std::find(names.begin(), names.end(), *variable) == names.end()) names.push_back(std::move(*variable));
            continue;
        }
        // Skipped here, whereas read_header refuses all three.
        if (word == "DCLF" || word == "DCLPRCOPT" || word == "COPYRIGHT") continue;
        // Included text is not read here, so the list of names could be incomplete.
        if (word == "INCLUDE") return refuse();
        break;
    }
    return names;
}

}  // namespace zoredidaruv::debugger::dap::interface::cl_header
