// The sql tool's guard over any text: it classifies without failing, and
// what it lets through holds the promises the host relies on: every string,
// name and block comment closed, at most one statement (a semicolon only at
// the end of a query), and a procedure's BEGINs all closed.

#include "fuzz/support/check.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "product-mcp/src/tools/sql/sql_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (text.size() > (1 << 16)) return 0;
    namespace sql = quovanta_mcp::tools::sql;
    const auto verdict = sql::classify_statement(text);
    if (verdict.kind == sql::SqlStatementKind::Rejected) {
        FUZZ_CHECK(!verdict.refusal.empty(), "a refusal without a reason");
        return 0;
    }
    auto tokens = devoro::tokenizer::tokenize_bounded(text);
    FUZZ_CHECK(tokens.has_value(), "accepted text the tokenizer refuses");
    for (const auto& t : *tokens) {
        const bool line_comment = t.is_comment() && !t.text(text).starts_with("/*");
        FUZZ_CHECK(t.closed || line_comment, "accepted with an unclosed token: " + std::string(text));
    }
    const auto significant = devoro::tokenizer::significant_tokens(*tokens);
    if (verdict.kind == sql::SqlStatementKind::Select) {
        for (std::size_t i = 0; i + 1 < significant.size(); ++i)
            FUZZ_CHECK(!significant[i]->is_character(';'), "a query with a statement after it: " + std::string(text));
    } else {
        long depth = 0;
        for (std::size_t i = 0; i < significant.size(); ++i)
            if (devoro::tokenizer::is_keyword(*significant[i], text, "BEGIN")) ++depth;
        FUZZ_CHECK(depth == 0 || [&] {
            long ends = 0;
            for (const auto* t : significant)
                if (devoro::tokenizer::is_keyword(*t, text, "END")) ++ends;
            return ends >= depth;
        }(), "a procedure whose BEGIN has no END: " + std::string(text));
    }
    return 0;
}
