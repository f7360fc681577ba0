/*
 * Reads the entry parameters of an RPG program out of its source text, without compiling it. The
 * text is cut into lines, fixed-form margins are dropped, and a tokenizer turns the rest into
 * lower-case words, single symbols and literal markers. The entry is then found by following
 * main(name) to the one dcl-proc of that name and its dcl-pi. Each declaration there becomes a
 * definition. Where the source leaves the choice of entry open, the result is none and not an
 * error.
 */
#include "zoredidaruv/src/debugger/dap/interface/source.hpp"

#include "zoredidaruv/src/debugger/dap/interface/definitions.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

namespace zoredidaruv::debugger::dap::interface::source {

namespace json = boost::json;

namespace {

// Replaces a whole quoted literal, so words inside quotes cannot be taken for keywords.
constexpr std::string_view kLiteral = "#literal";

struct Decoded {
    char32_t value;
    std::size_t length;
};

// Needs an offset inside the text. Malformed bytes decode as U+FFFD and still advance by at least
// one byte, so loops that add `length` make progress.
Decoded decode_at(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t i = static_cast<std::int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
    if (c < 0) c = 0xFFFD;
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - offset};
}

bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// The hyphen belongs to words, which keeps "dcl-proc" as one token. The asterisk does not, so "*n"
// becomes two tokens; the rules further down count on both.
bool is_word_char(char32_t c) {
    if (c == '_' || c == '-' || c == '@' || c == '$' || c == '#') return true;
    const auto uc = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(uc);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Tests the beginning of the text, so "**freely" passes too. A caller that wants the marker alone
// must also check for a length of 6.
bool equals_free_marker(std::string_view text) {
    constexpr std::string_view marker = "**free";
    if (text.size() < marker.size()) return false;
    for (std::size_t i = 0; i < marker.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != marker[i]) return false;
    }
    return true;
}

std::string_view trim_white(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = decode_at(text, begin);
        if (!is_white(d.value)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    // Trailing white space: scan forward, remembering the end of the last non-white character.
    std::size_t last = begin;
    // Going forward keeps decoding on character boundaries, which stepping back through multi-byte
    // text would not. For "  **FREE " the start is 2 and the end 8, leaving 6 bytes; blank text
    // gives an empty view.
    for (std::size_t i = begin; i < end;) {
        auto d = decode_at(text, i);
        i += d.length;
        if (!is_white(d.value)) last = i;
    }
    return text.substr(begin, last - begin);
}

// Decides the form of the whole text from its start. Byte order marks, white space and blank lines
// may come before the marker.
bool starts_free(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto d = decode_at(text, i);
        if (d.value != 0xFEFF) break;
        i += d.length;
    }
    while (i < text.size()) {
        auto d = decode_at(text, i);
        if (!is_white(d.value)) break;
        i += d.length;
    }
    return equals_free_marker(text.substr(i));
}

// Feed it the lines in order with line(), then call finish() once, which moves the tokens out. An
// open literal carries over to the next line, while a word ends with its line.
class Tokenizer {
public:
    Result<void> line(std::string_view code) {
        std::string word;
        std::size_t i = 0;
        while (i < code.size()) {
            auto d = decode_at(code, i);
            // Comes before all other tests, so comment slashes, symbols and white space inside a
            // literal have no effect.
            if (in_literal_) {
                i += d.length;
                if (d.value != '\'') continue;
                // A doubled quote stands for a quote within the literal: 'it''s' yields one token,
                // not two.
                if (i < code.size() && code[i] == '\'') {
                    ++i;
                    continue;
                }
                in_literal_ = false;
                if (auto r = push(std::string(kLiteral)); !r) return r;
                continue;
            }
            if (is_word_char(d.value)) {
                if (d.value < 0x80) {
                    char c = static_cast<char>(d.value);
                    // Lowers ASCII letters so that later comparisons can ignore case; other
                    // characters keep their bytes.
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                    word += c;
                } else {
                    word.append(code.substr(i, d.length));
                }
                i += d.length;
                if (auto r = check(); !r) return r;
                continue;
            }
            // The pending word is pushed before the character that ended it, which keeps the
            // tokens in source order.
            if (!word.empty())
                if (auto r = push(std::exchange(word, {})); !r) return r;
            if (is_white(d.value)) {
                i += d.length;
                if (auto r = check(); !r) return r;
                continue;
            }
            if (d.value == '\'') {
                in_literal_ = true;
                i += d.length;
                continue;
            }
            // The rest of the line is a comment. "x int(10); // note" gives x, int, (, 10, ), and
            // the semicolon.
            if (d.value == '/' && i + 1 < code.size() && code[i + 1] == '/') break;
            // Any other character is a token of its own, so the directive "/if" arrives as "/" and
            // "if".
            if (auto r = push(std::string(code.substr(i, d.length))); !r) return r;
            i += d.length;
        }
        if (!word.empty()) return push(std::move(word));
        return {};
    }

    Result<std::vector<std::string>> finish() {
        // Can be judged only after the last line, since a literal may run across lines.
        if (in_literal_) return std::unexpected(protocol_error("unterminated source literal"));
        return std::move(tokens_);
    }

private:
    Result<void> push(std::string token) {
        // The budget is tested after adding, so the list is at most one token over it when the
        // error is returned.
        tokens_.push_back(std::move(token));
        return check();
    }
    Result<void> check() const {
        if (tokens_.size() > kMaxSourceTokens) return std::unexpected(protocol_error("source token budget exceeded"));
        return {};
    }

    std::vector<std::string> tokens_;
    bool in_literal_ = false;
};

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::optional<std::uint64_t> unsigned_number(const std::string& token) {
    if (token.empty()) return std::nullopt;
    for (char c : token)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    // Digits that exceed 64 bits give none, the same as an empty or non-numeric token.
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

using Tokens = std::vector<std::string>;

// Positions i where tokens i and i+1 are `first` and `second`.
std::vector<std::size_t> pairs(const Tokens& tokens, std::size_t begin, std::size_t end, std::string_view first,
                               std::string_view second) {
    std::vector<std::size_t> found;
    for (std::size_t i = begin; i + 1 < end; ++i)
        if (tokens[i] == first && tokens[i + 1] == second) found.push_back(i);
    return found;
}

// A parenthesised length after the type keyword: (L) gives first L and
// second 0, (A:B) gives A and B; anything else first absent and second 0.
struct Shape {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> second = 0;
    // Tells (L) apart from a missing length: `second` is 0 in both cases.
    bool length_given = false;
};

// Expects the name, the keyword, then the parenthesis. "amt packed(7:2)" has seven tokens, giving
// first 7 and second 2, with length_given still false.
Shape declaration_shape(const std::vector<std::string>& d) {
    Shape shape;
    if (d.size() < 5 || d[2] != "(") return shape;
    if (d[4] == ")") {
        shape.first = unsigned_number(d[3]);
        shape.length_given = shape.first.has_value();
    } else if (d[4] == ":" && d.size() >= 7 && d[6] == ")") {
        shape.first = unsigned_number(d[3]);
        shape.second = unsigned_number(d[5]);
    }
    return shape;
}

bool contains(const Tokens& tokens, std::string_view word) {
    for (const auto& t : tokens)
        if (t == word) return true;
    return false;
}

// The declaration must hold at least one token, which the caller's flush ensures. The definition
// is built in full even when a keyword is not understood, and marked unsupported afterwards.
json::object declaration_definition(const Tokens& d, std::uint64_t position) {
    const std::string& name = d[0];
    const std::optional<std::string> keyword = d.size() > 1 ? std::optional<std::string>(d[1]) : std::nullopt;
    const Shape shape = declaration_shape(d);
    // The keywords follow the first ')' or, without one, the type keyword.
    std::size_t from = std::min<std::size_t>(2, d.size());
    // For "a char(10) const" the first ")" is token 4, so the keywords are just "const".
    for (std::size_t i = 0; i < d.size(); ++i)
        if (d[i] == ")") {
            from = i + 1;
            break;
        }
    const Tokens keywords(d.begin() + static_cast<std::ptrdiff_t>(from), d.end());

    bool supported = true;
    bool ccsid_clause = false;
    std::optional<std::uint16_t> ccsid;
    const bool character = keyword == "char" || keyword == "varchar";
    // Ends at the first keyword it does not recognise, since falling through to the bottom clears
    // `supported`.
    for (std::size_t i = 0; i < keywords.size() && supported;) {
        const auto& k = keywords[i];
        if (k == "const" || k == "value") {
            ++i;
            continue;
        }
        // A second ccsid clause is not accepted. The numeric form takes four tokens, as in
        // ccsid(37), and the named form five, as in ccsid(*utf8), because the asterisk stands
        // alone.
        if (character && !ccsid_clause && k == "ccsid" && i + 3 < keywords.size() && keywords[i + 1] == "(") {
            if (keywords[i + 3] == ")") {
                if (auto c = unsigned_number(keywords[i + 2]); c && *c <= 65535) {
                    ccsid = static_cast<std::uint16_t>(*c);
                    ccsid_clause = true;
                    i += 4;
                    continue;
                }
            } else if (keywords[i + 2] == "*" && i + 4 < keywords.size() && keywords[i + 4] == ")") {
                const auto& w = keywords[i + 3];
                // The two job values are accepted but leave the CCSID unset, as the source does
                // not tell its number.
                if (w == "hex" || w == "utf8" || w == "jobrun" || w == "jobrunmix") {
                    if (w == "hex") ccsid = 65535;
                    else if (w == "utf8") ccsid = 1208;
                    ccsid_clause = true;
                    i += 5;
                    continue;
                }
            }
        }
        supported = false;
    }

    OptionalText type;
    std::optional<std::uint64_t> length;
    // Leaves out the (A:B) form, so int(10:0) does not match the integer cases below.
    const auto l = shape.length_given ? shape.first : std::nullopt;
    // The source gives digits and the definition bytes: int(5) is 2 bytes, int(10) is 4 and
    // int(20) is 8. Other sizes fall through and keep the keyword as the type.
    if (keyword == "int" && l == 5u) {
        type = "int16";
        length = 2;
    } else if (keyword == "int" && l == 10u) {
        type = "int32";
        length = 4;
    } else if (keyword == "int" && l == 20u) {
        type = "int64";
        length = 8;
    } else if (keyword == "uns" && l == 10u) {
        type = "uint32";
        length = 4;
    } else if (keyword == "char") {
        type = "char";
        length = l;
    } else if (keyword == "packed") {
        type = "packedDecimal";
    } else if (keyword == "zoned") {
        type = "zonedDecimal";
    } else if (keyword == "likeds" || keyword == "likerec") {
        // The layout is declared elsewhere, so no length is set. "like" matches no case and leaves
        // the type empty.
        type = "struct";
    } else if (keyword && *keyword != "like") {
        type = *keyword;
    }
    const OptionalText passing = std::string(contains(keywords, "value") ? "value" : "reference");
    const OptionalText usage = std::string(contains(keywords, "const") ? "input" : "inputoutput");
    json::object definition;
    if (type == "varchar") {
        // varchar(L) has a 2-byte prefix, varchar(A:B) a B-byte prefix.
        const auto prefix = shape.length_given ? std::optional<std::uint64_t>(2) : shape.second;
        const auto capacity = shape.first;
        definition = build_varchar_definition(position, name, capacity, prefix, passing, usage, ccsid);
    } else if (type == "packedDecimal" || type == "zonedDecimal") {
        // Here the default `second` of 0 is what is wanted: packed(7) has no decimal places and
        // packed(7:2) has two.
        definition = build_decimal_definition(position, name, *type, shape.first, shape.second, passing, usage);
    } else {
        definition = build_parameter_definition(position, name, type, length, passing, usage, ccsid);
    }
    if (!supported) {
        mark_unsupported(definition, kDeclarationUnsupported);
        // "a char(10) dim(5)" describes five elements, so the type of a single one would mislead.
        if (contains(keywords, "dim")) definition["type"] = "array";
    }
    return definition;
}

using Found = std::optional<std::vector<json::object>>;

// Three outcomes must be kept apart: none when the entry cannot be singled out, an empty list when
// it has no parameters, and an error for too many of them.
Result<Found> entry_interface(const Tokens& tokens) {
    // A second main( anywhere in the text leaves the entry undecided. The name must be the single
    // token between the parentheses.
    const auto mains = pairs(tokens, 0, tokens.size(), "main", "(");
    if (mains.size() != 1) return Found();
    const std::size_t i = mains.front();
    if (i + 3 >= tokens.size() || tokens[i + 3] != ")") return Found();
    const std::string& procedure = tokens[i + 2];
    const auto procs = pairs(tokens, 0, tokens.size(), "dcl-proc", procedure);
    if (procs.size() != 1) return Found();
    const std::size_t j = procs.front();
    std::size_t body_end = j;
    while (body_end < tokens.size() && tokens[body_end] != "end-proc") ++body_end;
    if (body_end == tokens.size()) return Found();
    // Conditional directives ahead of the procedure may change which code is compiled, so their
    // presence gives none. Other directives there are let through.
    for (std::size_t k = 0; k + 1 < j; ++k) {
        if (tokens[k] != "/") continue;
        const auto& next = tokens[k + 1];
        if (next == "if" || next == "else" || next == "elseif" || next == "define" || next == "undefine")
            return Found();
    }
    std::size_t interfaces = 0;
    std::size_t pi = 0;
    for (std::size_t k = j; k < body_end; ++k) {
        // Inside the procedure any slash outside comments and literals gives none, whether it
        // begins a directive or divides two numbers.
        if (tokens[k] == "/") return Found();
        if (tokens[k] == "dcl-pi") ++interfaces, pi = k;
    }
    // A procedure without an interface takes no parameters, hence the empty list.
    if (interfaces == 0) return Found(std::vector<json::object>());
    if (interfaces > 1) return Found();
    std::size_t header_end = pi + 1;
    while (header_end < body_end && tokens[header_end] != ";") ++header_end;
    if (header_end == body_end) return Found();
    // Tokens between "dcl-pi" and its semicolon. They must be the procedure's name or "*n", so an
    // interface with a return type or further keywords gives none.
    const std::size_t header_size = header_end - pi - 1;
    const bool named = header_size == 1 && tokens[pi + 1] == procedure;
    const bool unnamed = header_size == 2 && tokens[pi + 1] == "*" && tokens[pi + 2] == "n";
    if (!named && !unnamed) return Found();
    std::size_t list_end = header_end + 1;
    while (list_end < body_end && tokens[list_end] != "end-pi") ++list_end;
    if (list_end == body_end) return Found();

    std::vector<json::object> definitions;
    Tokens declaration;
    const auto flush = [&]() -> Result<void> {
        // Stray semicolons leave nothing collected and add no parameter.
        if (declaration.empty()) return {};
        if (definitions.size() == kMaxSourceParameters)
            return std::unexpected(protocol_error("source parameter limit exceeded"));
        // Positions count from 1 in source order.
        definitions.push_back(declaration_definition(declaration, definitions.size() + 1));
        declaration.clear();
        return {};
    };
    for (std::size_t k = header_end + 1; k < list_end; ++k) {
        if (tokens[k] == ";") {
            if (auto r = flush(); !r) return std::unexpected(r.error());
        } else {
            declaration.push_back(tokens[k]);
        }
    }
    // Takes in a last declaration that has no semicolon before "end-pi".
    if (auto r = flush(); !r) return std::unexpected(r.error());
    return Found(std::move(definitions));
}

}  // namespace

Result<std::vector<std::string>> source_tokens(std::string_view text) {
    if (text.size() > kMaxSourceBytes) return std::unexpected(protocol_error("source interface exceeds budget"));
    // Settled once for the whole text: it decides whether the margin of each line is cut.
    const bool free = starts_free(text);
    Tokenizer tokenizer;
    std::size_t start = 0;
    while (start < text.size()) {
        auto newline = text.find('\n', start);
        std::string_view line = text.substr(start, newline == std::string_view::npos ? text.size() - start
                                                                                      : newline - start);
        start = newline == std::string_view::npos ? text.size() : newline + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The marker is no code, so its line is dropped wherever it stands.
        if (equals_free_marker(trim_white(line)) && trim_white(line).size() == 6) continue;
        std::string_view code = line;
        if (!free) {
            // Fixed form keeps columns 1 to 6 for other uses. Shorter lines hold no code, and a
            // line of exactly six must not be indexed at 6 below.
            if (line.size() < 6) continue;
            if (line.size() == 6) {
                code = {};
            } else {
                // An asterisk in column 7 makes the line a comment. A continuation byte there
                // means that the cut would split a character, so the line is skipped.
                if (line[6] == '*' || is_continuation_byte(line[6])) continue;
                code = line.substr(6);
            }
        }
        if (auto r = tokenizer.line(code); !r) return std::unexpected(r.error());
    }
    return tokenizer.finish();
}

// Token errors are passed on as they are; a text that was read but names no clear entry gives
// none.
Result<std::optional<std::vector<json::object>>> discover_source_parameters(std::string_view text) {
    auto tokens = source_tokens(text);
    if (!tokens) return std::unexpected(tokens.error());
    return entry_interface(*tokens);
}

}  // namespace zoredidaruv::debugger::dap::interface::source
