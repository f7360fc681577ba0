// The editor's record readers on any text: a request, a completion snapshot,
// a run's statement record and the version probe; the completion snapshot
// checks and the refusal answers built from a snapshot text. A request that reads keeps
// its parameter values as tagged objects, and its raw snapshot as text that
// reads again as one value.

#include "DEVORO/src/text/json_cursor.hpp"
#include "DEVORO/editor/src/editor/controller/controller.hpp"
#include "DEVORO/editor/src/editor/records.hpp"
#include "DEVORO/editor/src/editor/session/refusals.hpp"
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
    // A snapshot that passes the checks is one a refusal can stamp.
    if (auto checked = devoro::editor::read_completion_snapshot(text)) {
        FUZZ_CHECK(checked->version >= 1 && checked->version <= 4, "a checked snapshot has another version");
        FUZZ_CHECK(devoro::editor::stamp_in_bounds(checked->stamp), "a checked snapshot's stamp is out of bounds");
    }
    const std::optional<std::string> owned(text);
    const auto refused = devoro::editor::session::refused_complete_answer(owned, devoro::editor::LspStatus::busy);
    FUZZ_CHECK(refused.at("completion").is_object(), "a refused completion has no completion response");
    const auto run = devoro::editor::session::refused_run_answer(owned, devoro::editor::LspStatus::busy);
    const auto version = run.at("executionVersion").to_number<std::int64_t>();
    FUZZ_CHECK(version >= 1 && version <= 5, "a refused run's version is out of range");
    return 0;
}
