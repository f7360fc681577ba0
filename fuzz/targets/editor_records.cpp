// The editor's record readers on any text: a request, a completion snapshot,
// a run's statement record and the version probe. A request that reads keeps
// its parameter values as tagged objects, and its raw snapshot as text that
// reads again as one value.

#include "DEVORO/src/text/json_cursor.hpp"
#include "DEVORO/editor/src/editor/records.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (auto request = devoro::editor::read_request(text)) {
        if (request->inputs) {
            for (const auto& input : *request->inputs) FUZZ_CHECK(input.value.front() == '{', "an input value is no object");
        }
        if (request->snapshot) {
            devoro::text::JsonCursor again(*request->snapshot);
            const auto whole = again.skip_value();
            FUZZ_CHECK(whole && again.finished() && whole->size() == request->snapshot->size(),
                       "a raw snapshot does not read again as one value");
        }
    }
    (void)devoro::editor::read_snapshot_dto(text);
    (void)devoro::editor::read_statement_dto(text);
    (void)devoro::editor::read_version_probe(text);
    return 0;
}
