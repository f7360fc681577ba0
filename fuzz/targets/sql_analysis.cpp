// Completion analysis (DEVORO) of the statement under a cursor, at the end of
// the text and after several tokens, in every mode: a result or a text error,
// and a result's replace range lies in the document.

#include "DEVORO/src/analysis/analysis.hpp"
#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "fuzz/support/check.hpp"

using namespace devoro;

namespace {

constexpr std::size_t kCursorsPerInput = 8;

void analyze_at(std::string_view text, std::uint64_t offset, std::uint8_t mode) {
    auto cursor = text::offset_to_position(text, offset);
    if (!cursor) return;
    analysis::SqlAnalysisRequest request;
    request.document_id = "doc";
    request.document_revision = "1";
    request.request_id = "req";
    request.context_id = "ctx";
    request.context_revision = "1";
    request.cursor = *cursor;
    request.text = std::string(text);
    request.schema_path = {"SALES", "QSYS2"};
    request.default_schema = "SALES";
    request.offer_schemas = mode % 2 == 0;
    request.system_naming = mode == 1;
    analysis::ColumnTarget target;
    auto result = analysis::analyze_statement(request, mode, mode >= 2 ? &target : nullptr, mode == 3);
    if (!result) return;
    FUZZ_CHECK(text::position_to_offset(text, result->replace_range.start).has_value() &&
                   text::position_to_offset(text, result->replace_range.end).has_value(),
               "replace range outside the document");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (size > analysis::kMaxDocumentBytes) return 0;
    analyze_at(text, size, static_cast<std::uint8_t>(size % 4));
    auto tokens = tokenizer::tokenize_bounded(text);
    if (!tokens || tokens->empty()) return 0;
    const std::size_t step = (tokens->size() + kCursorsPerInput - 1) / kCursorsPerInput;
    for (std::size_t i = 0; i < tokens->size(); i += step) {
        analyze_at(text, (*tokens)[i].end, static_cast<std::uint8_t>(i % 4));
    }
    return 0;
}
