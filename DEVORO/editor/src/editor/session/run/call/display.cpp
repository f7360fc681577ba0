/*
 * Builds the JSON answer of a CALL in stages: an empty display, then the execute's facts and
 * output parameters, then an entry for each opened result set and its pages of rows. The functions
 * keep no state between calls; the display passed in carries it, and its serialized length is
 * measured again at each growth step, so later steps pay for what earlier ones stored.
 * output_parameters_fit tries the size with null values before anything is executed, while
 * complete_call_display measures again with the real ones. Result sets have to be added in order,
 * and a page can only go to a set already added.
 */
#include "DEVORO/editor/src/editor/session/run/call/display.hpp"

#include "DEVORO/editor/src/editor/columns.hpp"

#include "DEVORO/database/src/sql/general/json_forms.hpp"
#include "DEVORO/database/src/sql/receipt/receipt.hpp"

#include "base/json/writer.hpp"

#include <cassert>
#include <limits>
#include <set>
#include <string>

namespace devoro::editor::session::run::call {
namespace json = boost::json;
using sql::query_wire::SqlParameterDirection;

namespace {

// The position of a word is the numeric value of its SqlCallFailureStage, so the order must follow
// that enum. A reordering would still compile and report the wrong word.
constexpr std::string_view kMetadataWords[] = {
    "missingResultCount", "resultCountLimit", "resultDescriptor", "unexpectedResultDescriptor", "markerDescriptor",
    "markerLayout",       "unexpectedOutputRow", "outputRow",     "outputLimit"};

json::value metadata_failure_word(sql::query::call::SqlCallFailureStage stage) {
    const auto n = static_cast<std::size_t>(stage);
    // The nine words cover stages 0 to 8; a stage of 9 or more gives JSON null instead of a read
    // past the table.
    if (n >= std::size(kMetadataWords)) return nullptr;
    return json::value(kMetadataWords[n]);
}

bool is_array(const SqlCallParameter& p) { return p.shape.array; }

json::object output_object(const SqlCallParameter& p) {
    json::object o;
    o["ordinal"] = p.ordinal;
    // Any direction but output is written as "inOut", so input parameters must be kept out by the
    // callers. Both do so before they get here.
    o["direction"] = p.direction == SqlParameterDirection::output ? "out" : "inOut";
    o["column"] = column_to_json(p.descriptor);
    o["value"] = nullptr;
    if (is_array(p)) {
        o["array"] = json::object{{"maximumCardinality", p.shape.cardinality ? json::value(*p.shape.cardinality)
                                                                             : json::value(nullptr)}};
    }
    return o;
}

// Non-negative integers become their decimal text.
void stringify_counts(json::object& o) {
    // Only these two keys are touched, so 7 becomes "7"; a negative number or a value of another
    // kind stays as it is.
    for (const char* key : {"actual", "expected"}) {
        auto* v = o.if_contains(key);
        if (v == nullptr) continue;
        if (v->is_uint64()) *v = std::to_string(v->get_uint64());
        else if (v->is_int64() && v->get_int64() >= 0) *v = std::to_string(v->get_int64());
    }
}

}  // namespace

// A failed write counts as the largest possible length, so add_result_set and append_result_page
// see it as too big and leave the display alone.
std::uint64_t display_json_len(const json::object& display) {
    const auto text = base::json::write(display, {.sort_keys = true, .invalid_utf8 = base::json::InvalidUtf8::Replace});
    assert(text && "bounded CALL display JSON");
    return text ? text->size() : std::numeric_limits<std::uint64_t>::max();
}

// The status starts as "completed" and later steps only move it away from that, so run_call can
// test for this word to learn whether to go on. The outcome stays "notSent" until an execute
// reports another.
json::object new_call_display() {
    json::object d;
    d["status"] = "completed";
    d["kind"] = "call";
    d["outcome"] = "notSent";
    d["columns"] = json::array{};
    d["rows"] = json::array{};
    d["endOfData"] = false;
    d["call"] = json::object{{"resultCount", nullptr}, {"outputParameters", json::array{}}};
    d["resultSets"] = json::array{};
    return d;
}

std::optional<json::object> call_parameter_to_json(const SqlCallParameter& p, std::uint64_t& estimate) {
    if (p.direction == SqlParameterDirection::input) return std::nullopt;
    if (!is_array(p)) {
        // A byteLength of 100 adds 6 * 100 + 64 = 664. The length is widened to 64 bits before the
        // multiplication, and the sum stops at the maximum instead of wrapping to a small number
        // that would pass. Array parameters add nothing here and count only through the skeleton's
        // length.
        const std::uint64_t share = 6 * std::uint64_t{p.descriptor.byteLength} + 64;
        estimate = share > std::numeric_limits<std::uint64_t>::max() - estimate ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : estimate + share;
    }
    return output_object(p);
}

// Applies two tests against half the byte limit: the estimate stands for scalar values still to
// come, the skeleton for the names and descriptors around them.
bool output_parameters_fit(const std::vector<SqlCallParameter>& parameters, std::uint64_t byte_limit) {
    if (parameters.size() > kMaxCallParameters) return false;
    std::uint64_t estimate = 2;
    auto skeleton = new_call_display();
    auto& call = skeleton["call"].as_object();
    auto& outputs = call["outputParameters"].as_array();
    bool any_array = false;
    for (const auto& p : parameters) {
        any_array = any_array || is_array(p);
        // The call is made for input parameters too; they return none and leave the estimate
        // unchanged.
        if (auto o = call_parameter_to_json(p, estimate)) outputs.push_back(std::move(*o));
    }
    if (any_array) call["parameterVersion"] = 2;
    // With a limit of 1,000,000 the estimate may reach 500,000, and the skeleton 500,000 - 32,768
    // = 467,232.
    const std::uint64_t half = byte_limit / 2;
    if (estimate > half) return false;
    return display_json_len(skeleton) + kOutputMargin <= half;
}

bool add_result_set(json::object& display, std::uint64_t index, const std::vector<sql::SqlColumnDescriptor>& columns,
                    std::uint64_t byte_limit) {
    const auto* sets = display.if_contains("resultSets");
    assert(sets != nullptr && sets->is_array());
    // The assert vanishes in builds with NDEBUG, so the same condition is tested again before the
    // array is used.
    if (sets == nullptr || !sets->is_array()) return false;
    const auto count = sets->get_array().size();
    // The index counts from one and must be the next free one: with two sets held, only 3 is
    // accepted. This keeps index - 1 equal to the array position that append_result_page takes.
    if (count >= kMaxDisplayResultSets || index != count + 1) return false;
    json::object copy = display;
    json::array column_objects;
    for (const auto& c : columns) column_objects.push_back(column_to_json(c));
    copy["resultSets"].as_array().push_back(json::object{{"index", index},
                                                         {"status", "completed"},
                                                         {"columns", std::move(column_objects)},
                                                         {"rows", json::array{}},
                                                         {"endOfData", false}});
    if (display_json_len(copy) > byte_limit) return false;
    display = std::move(copy);
    return true;
}

bool append_result_page(json::object& display, std::size_t position, const sql::SqlResultPage& page,
                        std::uint64_t row_limit, std::uint64_t byte_limit) {
    const auto& sets = display.at("resultSets").as_array();
    if (position >= sets.size()) return false;
    // The row limit is shared by all sets. With a limit of 100 and sets holding 60 and 30 rows, a
    // page of 10 fits and a page of 11 is refused whole.
    std::uint64_t rows = page.rows.size();
    for (const auto& set : sets) rows += set.at("rows").as_array().size();
    if (rows > row_limit) return false;
    json::object copy = display;
    auto& set = copy["resultSets"].as_array()[position].as_object();
    auto& target = set["rows"].as_array();
    for (auto& row : sql::types::rows_to_json(page.rows)) target.push_back(std::move(row));
    set["endOfData"] = page.endOfData;
    // Only the set's entry is marked here; the caller marks the display itself through
    // mark_limited.
    if (page.limitReached != sql::PageLimit::None) {
        set["status"] = "limited";
        set["limitReached"] = page.limitReached == sql::PageLimit::Rows ? "rows" : "bytes";
    }
    if (display_json_len(copy) > byte_limit) return false;
    display = std::move(copy);
    return true;
}

void mark_limited(json::object& display, std::string_view reason) {
    display["status"] = "limited";
    display["limitReached"] = reason;
}

// Writes the execution facts straight into the display, so they remain whichever way the later
// checks go. Output parameters are added last, and only as a complete group.
void complete_call_display(json::object& display, const std::vector<SqlCallParameter>& parameters,
                           const SqlCallExecution& result, std::uint64_t byte_limit, std::uint32_t execution_version) {
    const json::value affected =
        result.affectedRows ? json::value(std::to_string(*result.affectedRows)) : json::value(nullptr);
    display["outcome"] = sql::to_string(result.outcome);
    display["affectedRows"] = affected;
    sql::SqlExecutionReport report{.outcome = result.outcome,
                                   .affected_rows = result.affectedRows,
                                   .error_category = result.failureCategory,
                                   .diagnostic = result.diagnostic};
    json::object execution = sql::execution_report_to_json(report);
    execution["affectedRows"] = affected;
    execution["metadataFailure"] = metadata_failure_word(result.failureStage);
    if (execution_version == 5 && result.descriptorFailure) {
        auto detail = sql::descriptor_failure_to_json(*result.descriptorFailure);
        stringify_counts(detail);
        execution["metadataDetail"] = std::move(detail);
    }
    // Copied out first, because the execution object is moved into the display on the next line
    // and the error below needs the diagnostic too.
    const json::value diagnostic = execution.at("diagnostic");
    display["execution"] = std::move(execution);
    display["call"].as_object()["resultCount"] =
        result.resultCount ? json::value(*result.resultCount) : json::value(nullptr);

    const bool acknowledged = result.outcome == sql::SqlRequestOutcome::ServerAcknowledged;
    if (result.failureCategory || !acknowledged) {
        display["status"] = "failed";
        display["error"] = json::object{
            {"category", result.failureCategory ? json::value(zezuz::error::to_string(*result.failureCategory))
                                                : json::value(nullptr)},
            {"diagnostic", diagnostic}};
        // The code is added only when the host acknowledged the request and a failure category was
        // still set.
        if (acknowledged) display["code"] = "executionMetadataUnverified";
        return;
    }

    std::size_t expected = 0;
    bool any_array = false;
    for (const auto& p : parameters) {
        if (p.direction != SqlParameterDirection::input) ++expected;
        any_array = any_array || is_array(p);
    }
    json::array outputs;
    std::set<std::uint16_t> seen;
    bool failed = false;
    for (const auto& output : result.outputParameters) {
        const SqlCallParameter* match = nullptr;
        for (const auto& p : parameters) {
            if (p.ordinal == output.ordinal) {
                match = &p;
                break;
            }
        }
        // The insert comes last, so it runs only for a known, non-input ordinal in range, and it
        // fails on a repeat. With outputs 2 and 3 declared, an answer of 2, 2 stops at the second.
        if (match == nullptr || match->direction == SqlParameterDirection::input || output.ordinal == 0 ||
            output.ordinal > kMaxCallParameters || !seen.insert(output.ordinal).second) {
            failed = true;
            break;
        }
        auto o = output_object(*match);
        o["value"] = sql::types::value_to_json(output.value);
        outputs.push_back(std::move(o));
    }
    // A short answer is caught by the count: one output against two expected is refused, as is a
    // missing result count or one above 16.
    const bool accepted = !failed && result.outputParameters.size() == expected && result.resultCount &&
                          *result.resultCount <= kMaxDisplayResultSets;
    if (!accepted) {
        display["status"] = "failed";
        display["code"] = "callOutputMetadataUnverified";
        return;
    }
    json::object copy = display;
    auto& call = copy["call"].as_object();
    call["outputParameters"] = std::move(outputs);
    if (any_array) call["parameterVersion"] = 2;
    // With a limit of 100,000 the display may take 67,232 bytes. Beyond that the outputs are
    // dropped and the status becomes "limited", which also keeps run_call from reading result
    // sets.
    if (display_json_len(copy) + kOutputMargin > byte_limit) {
        mark_limited(display, "bytes");
        return;
    }
    display = std::move(copy);
}

}  // namespace devoro::editor::session::run::call
