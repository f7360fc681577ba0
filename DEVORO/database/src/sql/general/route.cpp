/*
 * Reads at most four leading words of a statement, past white space and comments, and either lets
 * the text run on the general path or refuses it with an error that names the route it needs.
 * check_statement_route drives the work: skip_lead and word_length take turns to cut the words,
 * classify maps them to a route, and the builders at the end wrap the refusal. The text after
 * those words plays no part in the decision.
 */
#include "DEVORO/database/src/sql/general/route.hpp"

#include <array>
#include <string>
#include <vector>

namespace devoro::sql::general {
namespace {

// The outermost comment counts as depth 1, so 32 open levels pass and the opening of a 33rd is
// refused. The message below spells the number out and has to change with it.
constexpr std::size_t kMaxCommentDepth = 32;
constexpr std::string_view kNestingTooDeep = "SQL leading comment nesting exceeds 32";

bool lead_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Every byte from 0x80 up belongs to a word, so a multi-byte UTF-8 character is never split. A
// digit may also start a word; quotes, parentheses and semicolons end one.
bool word_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '#' || b == '$' ||
           b == '_' || b == '@' || b >= 0x80;
}

// Folds ASCII letters only and ignores the locale; bytes of other characters pass unchanged.
std::string upper(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

enum class Route : std::uint8_t { General, Savepoint, Call, Transaction, Connection };

// Expects upper-case words. The order of the tests matters: RELEASE SAVEPOINT and ROLLBACK TO
// SAVEPOINT must match before the bare RELEASE and ROLLBACK tests, which would send them to
// Connection and Transaction.
Route classify(const std::vector<std::string>& w) {
    // A missing word reads as empty text, which equals no keyword, so short statements need no
    // length checks.
    const auto at = [&](std::size_t i) -> std::string_view { return i < w.size() ? std::string_view(w[i]) : ""; };
    if (at(0) == "SAVEPOINT") return Route::Savepoint;
    if (at(0) == "RELEASE" && at(1) == "SAVEPOINT") return Route::Savepoint;
    if (at(0) == "ROLLBACK" && at(1) == "TO" && at(2) == "SAVEPOINT") return Route::Savepoint;
    if (at(0) == "ROLLBACK" && at(1) == "WORK" && at(2) == "TO" && at(3) == "SAVEPOINT") return Route::Savepoint;
    if (at(0) == "CALL") return Route::Call;
    if (at(0) == "COMMIT" || at(0) == "ROLLBACK") return Route::Transaction;
    if (at(0) == "SET" && at(1) == "TRANSACTION") return Route::Transaction;
    if (at(0) == "SET" && at(1) == "CURRENT" && at(2) == "ISOLATION") return Route::Transaction;
    if (at(0) == "CONNECT" || at(0) == "DISCONNECT" || at(0) == "RELEASE") return Route::Connection;
    if (at(0) == "SET" && at(1) == "CONNECTION") return Route::Connection;
    if (at(0) == "SET" && at(1) == "SESSION" && at(2) == "AUTHORIZATION") return Route::Connection;
    return Route::General;
}

}  // namespace

Result<std::size_t> skip_lead(std::string_view text, LeadMessages messages) {
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && lead_space(text[i])) ++i;
        // A comment opener takes two bytes, so nothing more can be skipped when fewer remain. This
        // also keeps the reads of text[i + 1] in range.
        if (text.size() - i < 2) return i;
        // A line comment stops at its line end, which the white-space loop then takes. One that
        // runs to the end of the text is no error, unlike a block comment.
        if (text[i] == '-' && text[i + 1] == '-') {
            while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
            continue;
        }
        if (text[i] != '/' || text[i + 1] != '*') return i;
        std::size_t depth = 1;
        i += 2;
        while (depth > 0) {
            if (i >= text.size())
                return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput, std::string(messages.unfinished)));
            if (i + 1 < text.size() && text[i] == '/' && text[i + 1] == '*') {
                if (depth == kMaxCommentDepth)
                    return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput, std::string(kNestingTooDeep)));
                ++depth;
                i += 2;
            } else if (i + 1 < text.size() && text[i] == '*' && text[i + 1] == '/') {
                --depth;
                i += 2;
            } else {
                ++i;
            }
        }
    }
}

std::size_t word_length(std::string_view text, std::size_t at) {
    std::size_t n = 0;
    while (at + n < text.size() && word_byte(text[at + n])) ++n;
    return n;
}

Result<void> check_statement_route(std::string_view text, bool manual_mode) {
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        auto lead = skip_lead(text.substr(at), {"unfinished leading SQL comment"});
        if (!lead) return std::unexpected(std::move(lead.error()));
        // The lead is measured from the substring, so it is added to the absolute offset.
        at += *lead;
        const std::size_t n = word_length(text, at);
        // Text that is empty or goes on with a byte outside words, such as an opening parenthesis,
        // ends the collection; with no word at all the statement is let through.
        if (n == 0) break;
        words.push_back(upper(text.substr(at, n)));
        at += n;
        // ROLLBACK WORK TO is the one three-word start that needs a fourth word to be told apart.
        // Other statements stop at three, so a comment after their third word is not scanned here.
        const bool rollback_to = words.size() == 3 && words[0] == "ROLLBACK" && words[1] == "WORK" && words[2] == "TO";
        if (words.size() == 4 || (words.size() == 3 && !rollback_to)) break;
    }
    if (words.empty()) return {};
    switch (classify(words)) {
        case Route::General:
            return {};
        case Route::Savepoint:
            if (manual_mode) return {};
            return std::unexpected(savepoint_requires_manual_error(ErrorCategory::Conflict));
        case Route::Call:
            return std::unexpected(general_boundary_error(ErrorCategory::Unsupported, SqlGeneralExecutionFamily::Call));
        case Route::Transaction:
            return std::unexpected(
                general_boundary_error(ErrorCategory::Unsupported, SqlGeneralExecutionFamily::Transaction));
        case Route::Connection:
            return std::unexpected(
                general_boundary_error(ErrorCategory::Unsupported, SqlGeneralExecutionFamily::Connection));
    }
    return {};
}

std::string_view to_string(SqlGeneralExecutionFamily family) {
    switch (family) {
        case SqlGeneralExecutionFamily::Call:
            return "call";
        case SqlGeneralExecutionFamily::Transaction:
            return "transaction";
        case SqlGeneralExecutionFamily::Connection:
            return "connection";
    }
    return "call";
}

std::string SqlGeneralExecutionBoundary::display() const {
    // The CALL wording is the default, and the two other families replace it.
    std::string_view route = "CALL result and output-parameter";
    if (family_ == SqlGeneralExecutionFamily::Transaction) route = "transaction";
    if (family_ == SqlGeneralExecutionFamily::Connection) route = "connection";
    return "general SQL requires the distinct " + std::string(route) + " execution route";
}

std::string SqlGeneralExecutionBoundary::debug() const {
    // Indexed by the value of the family, so the names must keep the order of the enumerators.
    static constexpr std::string_view names[] = {"Call", "Transaction", "Connection"};
    return "SqlGeneralExecutionBoundary { family: " + std::string(names[static_cast<int>(family_)]) + " }";
}

ZezuzError savepoint_requires_manual_error(ErrorCategory category) {
    return zezuz::error::with_category(category, SqlSavepointModeRequired{});
}

ZezuzError general_boundary_error(ErrorCategory category, SqlGeneralExecutionFamily family) {
    return zezuz::error::with_category(category, SqlGeneralExecutionBoundary{family});
}

}  // namespace devoro::sql::general
