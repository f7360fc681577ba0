/*
 * Scans the text once, skipping whitespace and comments and collecting at most two upper-cased
 * words, then compares those words with the accepted forms. Syntax is refused during the scan and
 * the wording after it, so a recognised first word alone is not enough.
 */
#include "DEVORO/database/src/sql/transaction/classify.hpp"

#include <array>
#include <string>

namespace devoro::sql::transaction {
namespace {

constexpr std::size_t kMaxCommentDepth = 32;

ZezuzError unsupported_form() {
    return new_zezuz_error(ErrorCategory::Unsupported, "unsupported transaction SQL form");
}

bool is_separator_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<SqlTransactionKind> classify_transaction_sql(std::string_view text) {
    if (text.size() > kMaxTransactionSql)
        return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput, "transaction SQL exceeds bound"));
    // Two slots are enough for the longest accepted form, such as COMMIT WORK.
    std::array<std::string, 2> words;
    std::size_t count = 0;
    bool semicolon = false;
    std::size_t i = 0;
    // Every branch advances `i` or returns, so the scan ends. Near the end substr yields a single
    // character, which matches no two-character mark.
    while (i < text.size()) {
        const char c = text[i];
        if (is_separator_space(c)) {
            ++i;
        } else if (text.substr(i, 2) == "--") {
            while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
        } else if (text.substr(i, 2) == "/*") {
            std::size_t depth = 1;
            i += 2;
            while (depth > 0) {
                // The text ended inside an open comment.
                if (i >= text.size())
                    return std::unexpected(
                        new_zezuz_error(ErrorCategory::InvalidInput, "invalid transaction SQL comment"));
                if (text.substr(i, 2) == "/*") {
                    // The 33rd open level is refused.
                    if (++depth > kMaxCommentDepth)
                        return std::unexpected(
                            new_zezuz_error(ErrorCategory::InvalidInput, "invalid transaction SQL comment"));
                    i += 2;
                } else if (text.substr(i, 2) == "*/") {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
        } else if (c == ';' && !semicolon) {
            semicolon = true;
            ++i;
        } else {
            // Refuses a word or second semicolon after the first semicolon, a third word, and a
            // word starting with a non-letter. The count test also keeps the index below within
            // the array.
            if (semicolon || count == words.size() || !is_letter(c)) return std::unexpected(unsupported_form());
            std::string& word = words[count++];
            while (i < text.size() && is_letter(text[i])) {
                const char l = text[i++];
                word.push_back(l >= 'a' && l <= 'z' ? static_cast<char>(l - 'a' + 'A') : l);
            }
        }
    }
    // A count of zero means the text was empty or held only whitespace, comments or a semicolon.
    if (count == 0 || (count == 2 && words[1] != "WORK")) return std::unexpected(unsupported_form());
    if (words[0] == "COMMIT") return SqlTransactionKind::Commit;
    if (words[0] == "ROLLBACK") return SqlTransactionKind::Rollback;
    return std::unexpected(unsupported_form());
}

}  // namespace devoro::sql::transaction
