#pragma once
// The answers of refused editor requests that carry a snapshot: a completion
// refusal in the completion error response's form for the snapshot's version,
// a run refusal with the statement's stamp; and the version probe both use.

#include "DEVORO/editor/src/editor/admission.hpp"
#include "DEVORO/editor/src/editor/records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devoro::editor {

// The `version` of a snapshot text of at most 1 MiB that begins with `{`
// after white space; none when any step fails.
std::optional<std::uint32_t> probe_version(std::string_view snapshot_text);

// {"version", "status": "error", "stamp", "error": {"code"}} in that key order;
// none when the stamp breaks the stamp bounds.
std::optional<std::string> write_completion_error(const std::optional<StampDto>& stamp, LspStatus status,
                                                  std::uint8_t version_index);
// The stamp record: documentId, documentRevision, requestId, contextId,
// contextRevision, cursor {line, character}.
boost::json::object stamp_to_json(const StampDto& stamp);
// Each of the five texts 1 to 256 bytes without NUL.
bool stamp_in_bounds(const StampDto& stamp);

namespace session {
// {ok: false, code, completion: the completion error response, native}.
boost::json::object completion_answer(const std::optional<StampDto>& stamp, LspStatus status,
                                      boost::json::value native, std::uint8_t version_index);
// The answer of a refused `complete`: the snapshot's stamp when it reads.
boost::json::object refused_complete_answer(const std::optional<std::string>& snapshot_text, LspStatus status);
// {ok: false, code, executionVersion, stamp or null, results: []}.
boost::json::object refused_run_answer(const std::optional<std::string>& snapshot_text, LspStatus status);
}  // namespace session

}  // namespace devoro::editor
