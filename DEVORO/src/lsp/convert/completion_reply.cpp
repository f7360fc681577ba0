/*
 * Rebuilds a completion result from the editor's JSON reply, accepting the whole reply or none of
 * it. Small readers look up members and check their JSON types; the candidate and reply readers
 * chain them and return none at the first mismatch. Values stored by then sit in a local result
 * that is discarded. Words become enum values by position, so the lists here and the enums they
 * stand for must keep the same order.
 */
#include "DEVORO/src/lsp/convert/completion_reply.hpp"

#include <limits>

#include "DEVORO/src/analysis/completion_issue.hpp"

namespace devoro::lsp::convert {

namespace {

namespace json = boost::json;

// The pointer leads into the object itself, so it holds only while that object lives and is
// unchanged. Null means the key is absent; a JSON null comes back as a non-null pointer.
const json::value* member(const json::object& o, std::string_view key) {
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

bool text(const json::object& o, std::string_view key, std::string& out) {
    const auto* v = member(o, key);
    if (!v || !v->is_string()) return false;
    out.assign(v->get_string().data(), v->get_string().size());
    return true;
}

// The JSON library keeps an integer as signed or as unsigned depending on how it was made, so both
// forms are tried. Each is range-checked before the cast: 4294967295 passes, while 4294967296, -1
// and 3.0 are refused.
bool u32(const json::value* v, std::uint32_t& out) {
    if (!v) return false;
    if (const auto* i = v->if_int64(); i && *i >= 0 && *i <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(*i);
        return true;
    }
    if (const auto* u = v->if_uint64(); u && *u <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(*u);
        return true;
    }
    return false;
}

bool position(const json::value* v, TextPosition& out) {
    const auto* o = v ? v->if_object() : nullptr;
    return o && u32(member(*o, "line"), out.line) && u32(member(*o, "character"), out.character);
}

// Tries the values 0 to N-1 and gives back the first whose word matches, so E must number its
// values from 0 without gaps and N must grow when a value is added.
template <class E, std::size_t N, class F>
std::optional<E> word_index(std::string_view word, F word_of) {
    for (std::size_t i = 0; i < N; ++i) {
        if (word_of(static_cast<E>(i)) == word) return static_cast<E>(i);
    }
    return std::nullopt;
}

std::optional<completion::CompletionCandidate> candidate(const json::value& v) {
    const auto* o = v.if_object();
    if (!o) return std::nullopt;
    completion::CompletionCandidate c;
    std::string kind;
    std::string origin;
    if (!text(*o, "kind", kind) || !text(*o, "origin", origin) || !text(*o, "label", c.label) ||
        !text(*o, "filterText", c.filterText) || !text(*o, "sortText", c.sortText)) {
        return std::nullopt;
    }
    const auto k = word_index<completion::CandidateKind, 5>(kind, completion::kind_word);
    const auto g = word_index<completion::CandidateOrigin, 4>(origin, completion::origin_word);
    if (!k || !g) return std::nullopt;
    c.kind = *k;
    c.origin = *g;
    // The key must be present: a string sets the detail, null leaves the candidate without one,
    // and a missing key or another type refuses the candidate.
    const auto* detail = member(*o, "detail");
    if (!detail) return std::nullopt;
    if (detail->is_string()) {
        c.detail = std::string(detail->get_string());
    } else if (!detail->is_null()) {
        return std::nullopt;
    }
    const auto* edit = member(*o, "edit");
    const auto* e = edit ? edit->if_object() : nullptr;
    if (!e || !text(*e, "newText", c.newText)) return std::nullopt;
    const auto* range = member(*e, "range");
    const auto* r = range ? range->if_object() : nullptr;
    if (!r || !position(member(*r, "start"), c.range.start) || !position(member(*r, "end"), c.range.end)) {
        return std::nullopt;
    }
    return c;
}

}  // namespace

std::optional<completion::CompletionResult> completion_result_from_reply(const json::object& reply) {
    completion::CompletionResult result;
    std::uint32_t version = 0;
    std::string status;
    if (!u32(member(reply, "version"), version) || version < 1 || version > 5 || !text(reply, "status", status) ||
        status != "ok") {
        return std::nullopt;
    }
    // Mode is one below the wire version: versions 1 to 5 become modes 0 to 4, and the check above
    // keeps the subtraction from wrapping at 0.
    result.mode = static_cast<std::uint8_t>(version - 1);
    const auto* stamp_value = member(reply, "stamp");
    const auto* stamp = stamp_value ? stamp_value->if_object() : nullptr;
    if (!stamp || !text(*stamp, "documentId", result.document_id) ||
        !text(*stamp, "documentRevision", result.document_revision) || !text(*stamp, "requestId", result.request_id) ||
        !text(*stamp, "contextId", result.context_id) || !text(*stamp, "contextRevision", result.context_revision) ||
        !position(member(*stamp, "cursor"), result.cursor)) {
        return std::nullopt;
    }
    std::string context;
    if (!text(reply, "context", context)) return std::nullopt;
    // The index found here is cast straight to AnalysisContext, so the words must stand in the
    // enum's order: "columns" at index 1 becomes value 1.
    static constexpr std::string_view kContexts[] = {"tables",    "columns",    "keywords",
                                                     "operators", "suppressed", "unsupported"};
    bool known = false;
    for (std::size_t i = 0; i < std::size(kContexts); ++i) {
        if (kContexts[i] == context) {
            result.context = static_cast<analysis::AnalysisContext>(i);
            known = true;
        }
    }
    if (!known) return std::nullopt;
    const auto* issues = member(reply, "issues");
    if (!issues || !issues->is_array()) return std::nullopt;
    for (const auto& issue : issues->get_array()) {
        if (!issue.is_string()) return std::nullopt;
        const auto code = word_index<analysis::CompletionIssue, analysis::kCompletionIssueCount>(
            issue.get_string(), analysis::issue_word);
        if (!code) return std::nullopt;
        result.issues.push_back(*code);
    }
    const auto* candidates = member(reply, "candidates");
    if (!candidates || !candidates->is_array()) return std::nullopt;
    result.candidates.reserve(candidates->get_array().size());
    for (const auto& c : candidates->get_array()) {
        auto read = candidate(c);
        if (!read) return std::nullopt;
        result.candidates.push_back(std::move(*read));
    }
    return result;
}

}  // namespace devoro::lsp::convert
