/*
 * Turns a completion result into JSON in two forms: a response text written piece by piece, and a
 * list object for the language server. The convert functions first check the whole result against
 * the rules of its version and context, and one bad candidate refuses it all. Only then is the
 * text written, under a byte limit, and the list is built after that text succeeded. The version
 * used throughout is the result's mode plus one.
 */
#include "DEVORO/src/lsp/convert/completion_json.hpp"

#include <array>
#include <string_view>

#include "base/json/writer.hpp"

#include "DEVORO/src/analysis/completion_issue.hpp"
#include "DEVORO/src/lsp/convert/candidate_checks.hpp"
#include "DEVORO/src/lsp/response/range_json.hpp"
#include "DEVORO/src/syntax/builtins/builtins.hpp"
#include "DEVORO/src/syntax/candidate_text.hpp"

namespace devoro::editor {

namespace {
// Indexed by the numeric value of the candidate's kind, so the entries must stay in the enum's
// order.
constexpr std::array<std::int64_t, 5> kItemKinds = {9, 7, 5, 14, 24};
}

boost::json::object completion_item_to_json(const completion::CompletionCandidate& candidate) {
    boost::json::object item;
    item.reserve(7);  // sized once: no table growth for each of the 128 items
    // The key is left out when there is no detail, so an item has six or seven members.
    if (candidate.detail) item["detail"] = *candidate.detail;
    item["filterText"] = candidate.filterText;
    item["insertTextFormat"] = 1;
    const auto kind = static_cast<std::size_t>(candidate.kind);
    // A kind beyond the table falls back to 14 instead of reading past the array.
    item["kind"] = kind < kItemKinds.size() ? kItemKinds[kind] : 14;
    item["label"] = candidate.label;
    item["sortText"] = candidate.sortText;
    boost::json::object edit;
    edit.reserve(2);
    edit["newText"] = candidate.newText;
    edit["range"] = lsp::range_to_json(candidate.range);
    item["textEdit"] = std::move(edit);
    return item;
}

}  // namespace devoro::editor

namespace devoro::lsp::convert {

namespace {

using analysis::AnalysisContext;
using completion::CandidateKind;
using completion::CandidateOrigin;
using completion::CompletionCandidate;
using completion::CompletionResult;

constexpr std::size_t kMaxIdentityText = 256;
constexpr std::size_t kMaxIssues = 32;
constexpr std::size_t kMaxBuiltinExtra = 32;
constexpr std::size_t kCandidateLimit = 128;
// Replaces the limit of 128 for one case, a version 4 tables list.
constexpr std::size_t kTableLimit = 8'192;

// Indexed by the context's numeric value. result_fits also uses the length of this array as the
// bound on valid contexts, so a new context needs its word here.
constexpr std::array<std::string_view, 6> kContextWords = {"tables",    "columns",    "keywords",
                                                           "operators", "suppressed", "unsupported"};

bool identity_ok(std::string_view text) {
    return !text.empty() && text.size() <= kMaxIdentityText && text.find('\0') == std::string_view::npos;
}

// The length 3 is given because the literal starts with a NUL; without it the view would be empty
// and the search would find nothing.
bool has_line_or_nul(std::string_view text) { return text.find_first_of(std::string_view("\0\n\r", 3)) != text.npos; }

// UTF-8 characters of a text already bounded in bytes: the bytes that do not continue a sequence.
std::size_t character_count(std::string_view text) {
    // Continuation bytes have the top bits 10. For the two bytes C3 A9, C3 masks to C0 and counts,
    // A9 masks to 80 and does not, so the result is one character.
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool is_builtin(const CompletionCandidate& c) {
    return c.kind == CandidateKind::Keyword && syntax::builtins::find_builtin_function(c.label);
}

// A built-in function candidate in the shape version 4 columns completion gives it.
bool is_allowance_function(const CompletionCandidate& c) {
    return is_builtin(c) && c.origin == CandidateOrigin::Syntax && c.filterText == c.label && c.newText == c.label &&
           c.detail && *c.detail == syntax::builtins::kScalarFunctionLabel;
}

// Decides for keywords that are not built-in functions. Version 1 has none; versions 2 and 3
// accept them in the keywords context only; version 4 adds NOT and JSON functions in columns, and
// LATERAL and JSON functions in tables.
bool keyword_fits(const CompletionCandidate& c, std::uint32_t version, AnalysisContext context) {
    if (version < 2 || c.origin != CandidateOrigin::Syntax) return false;
    // The syntax tables count from the mode, one below the version.
    const auto index = static_cast<std::uint8_t>(version - 1);
    // A JSON function must also filter by its own label; for other keywords the filter text is not
    // compared here.
    if (context == AnalysisContext::Keywords && syntax::is_keyword_candidate_text(c.label, c.newText, index) &&
        (!syntax::builtins::is_json_function(c.label) || c.filterText == c.label)) {
        return true;
    }
    if (version != 4) return false;
    if (context == AnalysisContext::Columns && c.label == "NOT" && c.filterText == "NOT" && c.newText == "NOT ") {
        return true;
    }
    // The label is passed as both name and label, so what this call really compares is the
    // inserted text. The context goes in as its number, which selects the list of function names.
    if (c.filterText == c.label &&
        is_json_function_candidate(static_cast<std::uint8_t>(context), c.label, c.label, c.newText)) {
        return true;
    }
    return context == AnalysisContext::Tables && c.label == "LATERAL" && c.filterText == "LATERAL" &&
           c.newText == "LATERAL ";
}

// Checks one candidate and updates the two running arguments, so a result's candidates must be
// passed in list order, with an empty label list and a false flag at the start. The labels are
// views into the result, which must outlive them.
bool candidate_fits(const CompletionCandidate& c, const CompletionResult& result, std::uint32_t version,
                    AnalysisContext context, std::vector<std::string_view>& builtin_labels, bool& builtins_seen) {
    const bool builtin = is_builtin(c);
    switch (c.kind) {
        case CandidateKind::Keyword:
            if (builtin) {
                if (version != 4 || (context != AnalysisContext::Columns && context != AnalysisContext::Keywords) ||
                    !is_allowance_function(c)) {
                    return false;
                }
                for (const auto label : builtin_labels) {
                    // A second function with the same label refuses the whole result. The scan is
                    // linear over the functions accepted so far.
                    if (label == c.label) return false;
                }
                // Each function must replace the same range as the first candidate. The list
                // cannot be empty here, because the candidate being checked belongs to it.
                if (c.range != result.candidates.front().range) return false;
                builtin_labels.push_back(c.label);
            } else if (!keyword_fits(c, version, context)) {
                return false;
            }
            break;
        case CandidateKind::Operator:
            if (context != AnalysisContext::Operators || version < 3 || c.origin != CandidateOrigin::Syntax ||
                !is_operator_candidate(c.label, c.newText, static_cast<std::uint8_t>(version - 1))) {
                return false;
            }
            break;
        case CandidateKind::Schema:
        case CandidateKind::Table:
        case CandidateKind::Column:
            // Names of schemas, tables and columns must come from somewhere other than syntax, the
            // reverse of the rule for keywords and operators.
            if (context == AnalysisContext::Keywords || context == AnalysisContext::Operators ||
                c.origin == CandidateOrigin::Syntax) {
                return false;
            }
            break;
        default:
            return false;
    }
    if (static_cast<std::uint8_t>(c.origin) > 3) return false;
    // The functions close a version 4 columns list.
    if (version == 4 && context == AnalysisContext::Columns) {
        // The flag stays set once a function has been seen: column, function, function passes,
        // while column, function, column fails at the last one.
        if (builtins_seen && !builtin) return false;
        builtins_seen = builtins_seen || builtin;
    }
    // The byte bound comes first, so characters are counted only in short labels. The two bounds
    // agree for the longest UTF-8 form: 128 characters of four bytes make 512.
    if (c.label.empty() || c.label.size() > 512 || character_count(c.label) > 128 || has_line_or_nul(c.label)) {
        return false;
    }
    if (c.filterText.empty() || c.filterText.size() > 2'056 || has_line_or_nul(c.filterText)) return false;
    if (c.sortText.size() > 64 || has_line_or_nul(c.sortText)) return false;
    // The detail may contain line breaks, unlike the label, filter, sort and inserted texts; only
    // NUL is barred.
    if (c.detail && (c.detail->size() > 1'024 || c.detail->find('\0') != std::string::npos)) return false;
    if (c.newText.size() > 2'056 || has_line_or_nul(c.newText)) return false;
    const auto cursor = result.cursor;
    // Both ends are inclusive: with the cursor at character 5, a range from 2 to 5 fits and one
    // from 6 to 8 does not. The writer relies on the line test when it takes the line of both ends
    // from the cursor.
    return c.range.start.line == cursor.line && c.range.end.line == cursor.line &&
           c.range.start.character <= cursor.character && cursor.character <= c.range.end.character;
}

// Runs the checks on the whole result before the loop over candidates, so counts and contexts are
// settled before any candidate is examined.
bool result_fits(const CompletionResult& result) {
    if (!identity_ok(result.document_id) || !identity_ok(result.document_revision) ||
        !identity_ok(result.request_id) || !identity_ok(result.context_id) || !identity_ok(result.context_revision)) {
        return false;
    }
    // The context is bounded here because the writer uses it as an index into the word table.
    if (result.mode > 4 || static_cast<std::size_t>(result.context) >= kContextWords.size()) return false;
    const std::uint32_t version = result.mode + 1u;
    const auto context = result.context;
    const auto count = result.candidates.size();
    if (version == 4 && context == AnalysisContext::Columns) {
        std::size_t functions = 0;
        for (const auto& c : result.candidates) functions += is_allowance_function(c);
        // Functions come on top of the ordinary limit: 128 columns and 12 functions pass as 140
        // entries, while 129 columns and 12 functions are 141 against a limit of 140 and fail.
        if (functions > kMaxBuiltinExtra || count > kCandidateLimit + functions) return false;
    } else {
        const auto limit = version == 4 && context == AnalysisContext::Tables ? kTableLimit : kCandidateLimit;
        if (count > limit) return false;
    }
    if (result.issues.size() > kMaxIssues) return false;
    // One slot for each value of an 8-bit code, so the lookup stays inside the array and a
    // repeated issue is found in one pass.
    std::array<bool, 256> seen{};
    for (const auto issue : result.issues) {
        const auto code = static_cast<std::uint8_t>(issue);
        if (code >= analysis::kCompletionIssueCount || seen[code]) return false;
        seen[code] = true;
    }
    if ((context == AnalysisContext::Suppressed || context == AnalysisContext::Unsupported) && count != 0) {
        return false;
    }
    if (context == AnalysisContext::Keywords && version < 2) return false;
    if (context == AnalysisContext::Operators && version < 3) return false;
    std::vector<std::string_view> builtin_labels;
    bool builtins_seen = false;
    for (const auto& c : result.candidates) {
        if (!candidate_fits(c, result, version, context, builtin_labels, builtins_seen)) return false;
    }
    return true;
}

// Appends while the text stays within the bound; false once it would not.
struct BoundedText {
    std::string out;
    bool overflowed = false;
    bool invalid = false;

    void raw(std::string_view s) {
        if (overflowed) return;
        // A piece is added whole or not at all, and a text of exactly the limit still fits. After
        // the first refusal later pieces are dropped too, even short ones, so the text never
        // continues past a gap.
        if (out.size() + s.size() > editor::kCompletionJsonLimit) {
            overflowed = true;
            return;
        }
        out.append(s);
    }
    void string(std::string_view s) {
        if (overflowed || invalid) return;
        // The escaped form is built aside so that its real length is what counts against the
        // limit, and a string that cannot be written leaves the output untouched.
        std::string piece;
        if (!base::json::append_string(piece, s)) {
            invalid = true;
            return;
        }
        raw(piece);
    }
    void number(std::uint64_t n) { raw(std::to_string(n)); }
    void position(std::uint32_t line, std::uint32_t character) {
        raw("{\"line\":");
        number(line);
        raw(",\"character\":");
        number(character);
        raw("}");
    }
};

}  // namespace

}  // namespace devoro::lsp::convert

namespace devoro::editor {

// Does not check the result itself: the context must have an entry in the word table, and
// candidate ranges are taken to lie on the cursor's line. completion_result_to_json makes sure of
// both before it calls this.
std::expected<std::string, lsp::AnswerFailure> write_completion_response(const completion::CompletionResult& result) {
    using lsp::AnswerFailure;
    using lsp::convert::BoundedText;
    using lsp::convert::kContextWords;
    BoundedText w;
    // A starting size estimated from the candidate count to avoid repeated growth; the limit is
    // enforced by the appends and not by this.
    w.out.reserve(256 + result.candidates.size() * 160);
    w.raw("{\"version\":");
    w.number(result.mode + 1u);
    w.raw(",\"status\":\"ok\",\"stamp\":{\"documentId\":");
    w.string(result.document_id);
    w.raw(",\"documentRevision\":");
    w.string(result.document_revision);
    w.raw(",\"requestId\":");
    w.string(result.request_id);
    w.raw(",\"contextId\":");
    w.string(result.context_id);
    w.raw(",\"contextRevision\":");
    w.string(result.context_revision);
    w.raw(",\"cursor\":");
    w.position(result.cursor.line, result.cursor.character);
    w.raw("},\"context\":");
    w.string(kContextWords[static_cast<std::size_t>(result.context)]);
    // The incomplete flag is not stored in the result: it is true exactly when there is at least
    // one issue.
    w.raw(result.issues.empty() ? ",\"incomplete\":false,\"issues\":[" : ",\"incomplete\":true,\"issues\":[");
    for (std::size_t i = 0; i < result.issues.size(); ++i) {
        if (i) w.raw(",");
        w.string(analysis::issue_word(result.issues[i]));
    }
    w.raw("],\"candidates\":[");
    // The flags are tested on each round so that a list of thousands of candidates stops soon
    // after the first failure.
    for (std::size_t i = 0; i < result.candidates.size() && !w.overflowed && !w.invalid; ++i) {
        const auto& c = result.candidates[i];
        if (i) w.raw(",");
        w.raw("{\"kind\":");
        w.string(completion::kind_word(c.kind));
        w.raw(",\"origin\":");
        w.string(completion::origin_word(c.origin));
        w.raw(",\"label\":");
        w.string(c.label);
        w.raw(",\"detail\":");
        if (c.detail) {
            w.string(*c.detail);
        } else {
            // A missing detail is written as null here, whereas the list item leaves the key out.
            w.raw("null");
        }
        w.raw(",\"filterText\":");
        w.string(c.filterText);
        w.raw(",\"sortText\":");
        w.string(c.sortText);
        w.raw(",\"edit\":{\"range\":{\"start\":");
        w.position(result.cursor.line, c.range.start.character);
        w.raw(",\"end\":");
        w.position(result.cursor.line, c.range.end.character);
        w.raw("},\"newText\":");
        w.string(c.newText);
        w.raw("}}");
    }
    w.raw("]}");
    // Overflow is looked at first, so a text with both flags set is reported as too large.
    if (w.overflowed) return std::unexpected(AnswerFailure::ResponseLimit);
    if (w.invalid) return std::unexpected(AnswerFailure::Internal);
    return std::move(w.out);
}

}  // namespace devoro::editor

namespace devoro::lsp::convert {

std::expected<std::string, AnswerFailure> completion_result_to_json(const CompletionResult& result) {
    if (!result_fits(result)) return std::unexpected(AnswerFailure::Internal);
    return editor::write_completion_response(result);
}

// Returns the object and not its text. The response text is produced first for its checks alone
// and then dropped, so a result it refuses gives the same failure here.
std::expected<boost::json::object, AnswerFailure> completion_list_to_json(const CompletionResult& result) {
    auto text = completion_result_to_json(result);
    if (!text) return std::unexpected(text.error());
    boost::json::object list;
    list["isIncomplete"] = !result.issues.empty();
    boost::json::array items;
    items.reserve(result.candidates.size());
    for (const auto& c : result.candidates) items.push_back(editor::completion_item_to_json(c));
    list["items"] = std::move(items);
    // The list has a different shape and length from the response text, so it is written out once
    // to measure it against the same limit.
    const auto written = base::json::write_sorted(list);
    if (!written) return std::unexpected(AnswerFailure::Internal);
    if (written->size() > editor::kCompletionJsonLimit) return std::unexpected(AnswerFailure::ResponseLimit);
    return list;
}

}  // namespace devoro::lsp::convert
