/*
 * Decides from its first keyword whether a statement may be prepared automatically, and makes the
 * identity texts of a session. The first identity draws 128 random bits for a prefix that the
 * session keeps; a counter then makes each later text of that session different.
 */
#include "DEVORO/database/src/sql/query/identity.hpp"

#include "DEVORO/database/src/sql/general/route.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace devoro::sql::query {
namespace {

// Folds ASCII letters of word only, so keyword must be given in upper case.
bool equals_folded(std::string_view word, std::string_view keyword) {
    if (word.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != keyword[i]) return false;
    }
    return true;
}

Result<std::uint64_t> random_word() {
    std::array<std::uint8_t, 8> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on at
        // got until all eight are filled.
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
        got += static_cast<std::size_t>(n);
    }
    std::uint64_t v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    return v;
}

}  // namespace

Result<void> prepare_auto_statement(std::string_view text) {
    auto lead = general::skip_lead(text, {"SQL auto preparation has an unfinished leading comment"});
    if (!lead) return std::unexpected(std::move(lead.error()));
    const std::string_view word = text.substr(*lead, general::word_length(text, *lead));
    for (std::string_view k : {"SELECT", "VALUES", "WITH", "INSERT", "UPDATE", "DELETE", "MERGE"})
        if (equals_folded(word, k)) return {};
    return std::unexpected(new_zezuz_error(ErrorCategory::Unsupported,
                                           "SQL auto preparation supports SELECT, VALUES, WITH, INSERT, UPDATE, "
                                           "DELETE and MERGE"));
}

Result<std::string> next_sql_identity(SqlSession& session, char kind) {
    if (!session.identity_prefix) {
        auto first = random_word();
        if (!first) return std::unexpected(std::move(first.error()));
        auto second = random_word();
        if (!second) return std::unexpected(std::move(second.error()));
        session.identity_prefix = fmt::format("{:016X}{:016X}", *first, *second);
    }
    // Refused at the maximum, because one more increment would wrap to 0 and repeat earlier
    // identities.
    if (session.identity_counter == UINT64_MAX)
        return std::unexpected(new_zezuz_error(ErrorCategory::Conflict, "SQL identity generation exhausted"));
    ++session.identity_counter;
    // The first statement of a session gets the prefix followed by S0000000000000001, 49
    // characters in all.
    return fmt::format("{}{}{:016X}", *session.identity_prefix, kind, session.identity_counter);
}

}  // namespace devoro::sql::query
