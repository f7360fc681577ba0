// Statement splitting (DEVORO): the spans of a script lie in order inside it,
// and the statements picked for a cursor or a selection are pieces of the
// document.

#include "DEVORO/src/statements/script/script.hpp"
#include "DEVORO/src/statements/statements.hpp"
#include "DEVORO/src/text/text.hpp"
#include "fuzz/support/check.hpp"

using namespace devoro;

namespace {

void check_selection(std::string_view document, const std::expected<StatementSelection, SqlStatementError>& selection) {
    if (!selection) return;
    for (const auto& statement : selection->statements) {
        auto start = text::position_to_offset(document, statement.start);
        auto end = text::position_to_offset(document, statement.end);
        FUZZ_CHECK(start && end && *start <= *end, "a selected statement's range is not in the document");
        FUZZ_CHECK(document.substr(*start, *end - *start) == statement.text,
                   "a selected statement's text differs from its range");
    }
    if (selection->next_statement) {
        FUZZ_CHECK(text::position_to_offset(document, selection->next_statement->start).has_value() &&
                       text::position_to_offset(document, selection->next_statement->end).has_value(),
                   "the next statement's range is not in the document");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document = fuzz::as_text(data, size);
    auto spans = statements::script::split_script(document, U';', "", false, std::nullopt);
    if (spans) {
        std::uint64_t previous = 0;
        for (const auto& span : spans->spans) {
            FUZZ_CHECK(span.start >= previous && span.start <= span.end && span.end <= span.terminator_end &&
                           span.terminator_end <= size,
                       "spans out of order or outside the script");
            previous = span.terminator_end;
        }
    }

    // The statement at the start, at the end, and every statement of the whole
    // document as one selection.
    auto end = text::offset_to_position(document, size);
    if (!end) return 0;
    check_selection(document, statements::split_statements(document, 0, 0, std::nullopt));
    check_selection(document, statements::split_statements(document, end->line, end->character, std::nullopt));
    check_selection(document, statements::split_statements(document, end->line, end->character,
                                                           TextRange{TextPosition{0, 0}, *end}));
    return 0;
}
