// The editor's request records read from their JSON text: complete records,
// the strict member rules (undeclared, repeated, missing, null, wrong width or
// word), raw members kept as written, selections, the version probe, and the
// shape checks of parameter inputs with their fixed texts.

#include "DEVORO/editor/src/editor/records.hpp"

#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace devoro::editor {
namespace {

// Feeds JSON text to read_request, read_snapshot_dto, read_statement_dto and read_version_probe
// and compares the records or the refusals that come back. Request tests turn each result into one
// string through outcome, so accepted and refused frames can share a table. The snapshot and
// statement tests splice this stamp into larger texts, and its spelling matters because one test
// edits it by searching for exact substrings.
const std::string kStamp =
    R"({"documentId":"d","documentRevision":"3","requestId":"r1","contextId":"c","contextRevision":"9","cursor":{"line":2,"character":5}})";

// Folds success and failure into one comparable string; the angle brackets keep the success mark
// distinct from the messages expected in these tests.
std::string outcome(std::string_view frame) {
    auto r = read_request(frame);
    return r ? std::string("<ok>") : r.error().message;
}

TEST(RequestRecord, ReadsEveryMemberAndKeepsRawTextAsWritten) {
    auto ping = read_request(R"({"version":1,"seq":1,"type":"ping"})");
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->type, RequestType::ping);
    // Members missing from the frame must stay empty rather than take a default such as 0.
    EXPECT_FALSE(ping->snapshot || ping->runId || ping->runSeq || ping->index || ping->challengeId || ping->inputs ||
                 ping->mode || ping->valueProfile);

    // Numbers sit at the top of their ranges: seq at the 32-bit signed maximum, index at the
    // 64-bit unsigned maximum and ordinal at 65535. White space before and after the object must
    // be tolerated.
    auto full = read_request(
        " \t{\"type\":\"parameters\",\"seq\":2147483647,\"version\":1,\"snapshot\": [1, {\"a\" : \"\\u00e9\"}] ,"
        R"("runId":"run\n1","runSeq":1,"index":18446744073709551615,"challengeId":"0123456789ABCDEF0123456789ABCDEF",)"
        R"("inputs":[{"ordinal":65535,"value":{ "type" : "int32","value":7}}],"mode":"manual","valueProfile":5}
)");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->seq, 2147483647);
    EXPECT_EQ(full->snapshot, R"([1, {"a" : "\u00e9"}])");
    // Unlike the raw snapshot, runId is decoded, so the JSON escape becomes a real newline.
    EXPECT_EQ(full->runId, "run\n1");
    EXPECT_EQ(full->index, UINT64_MAX);
    ASSERT_EQ(full->inputs->size(), 1u);
    EXPECT_EQ((*full->inputs)[0], (Input{65535, R"({ "type" : "int32","value":7})"}));
    EXPECT_EQ(full->mode, Mode::manual);
    EXPECT_EQ(full->valueProfile, 5u);

    // For these three members null reads the same as absence; valueProfile is stricter, and its
    // null is refused in the next test.
    auto nulls = read_request(R"({"version":1,"seq":0,"type":"open","runId":null,"snapshot":null,"mode":null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->runId || nulls->snapshot || nulls->mode);
    // A string snapshot keeps its quotes, since it is stored as JSON text. The negative seq is
    // accepted too.
    EXPECT_EQ(read_request(R"({"version":1,"seq":-5,"type":"run","snapshot":"text"})")->snapshot, R"("text")");
    auto empty_inputs = read_request(R"({"version":1,"seq":3,"type":"parameters","inputs":[]})");
    ASSERT_TRUE(empty_inputs.has_value());
    // An empty list is present but has no elements, which differs from a missing inputs member.
    EXPECT_TRUE(empty_inputs->inputs->empty());
}

TEST(RequestRecord, StrictMemberRulesFailTheWholeRequest) {
    // Several numbers are one past their range, such as 2147483648 for seq and 4294967296 for
    // version, and 1.0 is refused although it equals an integer. Raw members are kept unparsed but
    // still checked: a missing value, a lone surrogate and broken UTF-8 inside snapshot each fail
    // the frame.
    const std::string bad[] = {
        R"({"version":1,"seq":1,"type":"Ping"})",
        R"({"version":1,"seq":1,"type":"pong"})",
        R"({"version":1,"seq":1,"type":"ping","extra":1})",
        R"({"version":1,"seq":1,"seq":2,"type":"ping"})",
        R"({"version":1,"type":"ping"})",
        R"({"version":null,"seq":1,"type":"ping"})",
        R"({"version":1,"seq":2147483648,"type":"ping"})",
        R"({"version":1,"seq":1.0,"type":"ping"})",
        R"({"version":-1,"seq":1,"type":"ping"})",
        R"({"version":4294967296,"seq":1,"type":"ping"})",
        R"({"version":1,"seq":1,"type":"ping","index":-1})",
        R"({"version":1,"seq":1,"type":"ping","index":1.5})",
        R"({"version":1,"seq":1,"type":"ping","index":18446744073709551616})",
        R"({"version":1,"seq":1,"type":"open","valueProfile":null})",
        R"({"version":1,"seq":1,"type":"open","mode":"Manual"})",
        R"({"version":1,"seq":1,"type":"ping","runId":7})",
        R"({"version":1,"seq":1,"type":"ping","snapshot":{"a":}})",
        R"({"version":1,"seq":1,"type":"ping","snapshot":"\ud800"})",
        "{\"version\":1,\"seq\":1,\"type\":\"ping\",\"snapshot\":\"\xC3\x28\"}",
        R"({"version":1,"seq":1,"type":"ping"} x)",
        R"({"version":1,"seq":1,"type":"ping"},)",
        R"({"version":1,"seq":1,"type":"ping",})",
        R"([1,1,"ping"])",
        R"({"version":01,"seq":1,"type":"ping"})",
        R"({"version":1,"seq":1,"type":"ping")",
        "",
    };
    for (const auto& frame : bad) EXPECT_EQ(outcome(frame), "invalid request") << frame;
}

TEST(RequestRecord, DeeplyNestedRawValuesPassWithoutRecursion) {
    // Deep enough that a reader using one call frame per level would risk exhausting the stack.
    const std::size_t depth = 200'000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    auto r = read_request(R"({"version":1,"seq":1,"type":"run","snapshot":)" + nested + "}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->snapshot->size(), 2 * depth);
    // Dropping the first bracket leaves 199,999 openings for 200,000 closings, so skipping a raw
    // value must still balance its brackets.
    EXPECT_EQ(outcome(R"({"version":1,"seq":1,"type":"run","snapshot":)" + nested.substr(1) + "}"), "invalid request");
}

TEST(ParameterInput, ShapeChecksCarryTheirTexts) {
    // The argument goes between the list brackets, so a case can pass several inputs separated by
    // commas.
    const auto with_inputs = [](std::string_view inputs) {
        return R"({"version":1,"seq":2,"type":"parameters","inputs":[)" + std::string(inputs) + "]}";
    };
    std::string many = "[";
    // The 257 elements are bare numbers, which would also fail the tagged-object check; expecting
    // "too many array elements" fixes that the count is judged first.
    for (int i = 0; i < 257; ++i) many += (i ? "," : "") + std::string("5");
    many += "]";
    std::string full = "[";
    // Exactly 256 well-formed elements, the largest count that passes.
    for (int i = 0; i < 256; ++i) full += (i ? "," : "") + std::string(R"({"type":"int16","value":1})");
    full += "]";
    // The checks concern shape, not meaning: a numeric type tag passes, and so does a null type
    // without a value. An array needs its elements, and null counts as missing there. In the last
    // case the first input is valid, yet the second one's fault decides the whole request.
    const std::pair<std::string, std::string_view> cases[] = {
        {R"({"ordinal":1,"value":{"type":"null"}})", "<ok>"},
        {R"({"ordinal":1,"value":{"type":5,"value":null,"encoding":"x"}})", "<ok>"},
        {R"({"ordinal":1,"value":{"type":"array","value":)" + full + "}}", "<ok>"},
        {R"({"ordinal":1,"value":{"type":"array","value":[]}})", "<ok>"},
        {R"([1])", "parameter input must be an object"},
        {R"({"ordinal":1,"value":{"type":"null"},"x":1})", "invalid parameter input fields"},
        {R"({"ordinal":65536,"value":{"type":"null"}})", "invalid parameter input fields"},
        {R"({"value":{"type":"null"}})", "invalid parameter input fields"},
        {R"({"ordinal":1,"value":"text"})", "parameter value must be a tagged object"},
        {R"({"ordinal":1,"value":{"value":1}})", "invalid parameter value fields"},
        {R"({"ordinal":1,"value":{"type":"int32","other":1}})", "invalid parameter value fields"},
        {R"({"ordinal":1,"value":{"type":"array"}})", "missing array elements"},
        {R"({"ordinal":1,"value":{"type":"array","value":null}})", "missing array elements"},
        {R"({"ordinal":1,"value":{"type":"array","value":{}}})", "invalid array elements"},
        {R"({"ordinal":1,"value":{"type":"array","value":)" + many + "}}", "too many array elements"},
        {R"({"ordinal":1,"value":{"type":"array","value":[5]}})", "array elements must be tagged objects"},
        {R"({"ordinal":1,"value":{"type":"array","value":[{"x":1}]}})", "invalid array element fields"},
        {R"({"ordinal":1,"value":{"type":"array","value":[{"type":"array","value":[]}]}})",
         "nested arrays are unsupported"},
        {R"({"ordinal":1,"value":{"type":"int32","value":1}},{"ordinal":2,"value":7})",
         "parameter value must be a tagged object"},
    };
    for (const auto& [inputs, expected] : cases) EXPECT_EQ(outcome(with_inputs(inputs)), expected) << inputs;
}

TEST(SnapshotRecords, SnapshotStatementAndProbe) {
    // Members are deliberately out of the usual order, with version after text, because order must
    // not matter.
    const std::string snapshot = R"({"trigger":"dot","text":"SELECT * FROM T.","version":4,"stamp":)" + kStamp + "}";
    auto s = read_snapshot_dto(snapshot);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->version, 4u);
    EXPECT_EQ(s->trigger, Trigger::dot);
    EXPECT_EQ(s->stamp.cursor, (PositionDto{2, 5}));
    EXPECT_EQ(s->stamp.contextRevision, "9");
    // The reader from a JSON value gives the same record.
    auto value = base::json::read(snapshot, {.max_bytes = 1 << 16, .max_depth = 16});
    ASSERT_TRUE(value.has_value());
    auto from_value = read_snapshot_dto(*value);
    ASSERT_TRUE(from_value.has_value());
    // Whole-record equality ties the two readers together, so a member handled by just one of them
    // shows up here.
    EXPECT_EQ(*from_value, *s);

    std::string no_cursor = kStamp;
    // The erased piece includes the leading comma, so the remaining stamp is valid JSON and is
    // refused for the missing cursor, not for syntax.
    no_cursor.erase(no_cursor.find(R"(,"cursor")"), std::string(R"(,"cursor":{"line":2,"character":5})").size());
    std::string number_stamp = kStamp;
    // The search finds the value of documentId, since the quoted key continues after its d; the
    // three characters become the number 5.
    number_stamp.replace(number_stamp.find(R"("d")"), 3, "5");
    for (const std::string& stamp : {no_cursor, number_stamp}) {
        const std::string text = R"({"version":1,"text":"","trigger":"manual","stamp":)" + stamp + "}";
        EXPECT_FALSE(read_snapshot_dto(text).has_value()) << text;
        EXPECT_FALSE(read_snapshot_dto(*base::json::read(text, {.max_bytes = 1 << 16, .max_depth = 16})).has_value());
    }
    // The value form must also tell 1.0 from 1, as the text form does for requests.
    EXPECT_FALSE(read_snapshot_dto(*base::json::read(R"({"version":1.0,"text":"","trigger":"manual","stamp":)" + kStamp + "}",
                                                     {.max_bytes = 1 << 16, .max_depth = 16}))
                     .has_value());

    const auto statement = [&](std::string_view selection) {
        return read_statement_dto(R"({"version":5,"stamp":)" + kStamp + R"(,"text":"SELECT 1","selection":)" +
                                  std::string(selection) + "}");
    };
    ASSERT_TRUE(statement("null").has_value());
    // An explicit null means no selection, but the member itself must be written: leaving it out
    // is refused further down.
    EXPECT_FALSE(statement("null")->selection.has_value());
    auto ranged = statement(R"({"end":{"line":0,"character":8},"start":{"character":0,"line":0}})");
    ASSERT_TRUE(ranged.has_value());
    // Start and end are matched by name, although the text gives end first.
    EXPECT_EQ(ranged->selection, (RangeDto{{0, 0}, {0, 8}}));
    for (std::string_view bad : {"{}", R"({"start":{"line":0,"character":0}})",
                                 R"({"start":{"line":0,"character":-1},"end":{"line":0,"character":1}})",
                                 R"({"start":{"line":0,"character":0},"end":{"line":0,"character":1.5}})", "[]", "1"}) {
        EXPECT_FALSE(statement(bad).has_value()) << bad;
    }
    EXPECT_FALSE(read_statement_dto(R"({"version":5,"stamp":)" + kStamp + R"(,"text":"SELECT 1"})").has_value());

    EXPECT_EQ(read_version_probe(R"({"other":[1,{"x":null}],"version":3,"more":"x"})"), 3u);
    EXPECT_FALSE(read_version_probe(R"({"other":1})").has_value());
    // Members the probe passes over must still be well formed, so the broken array ahead of
    // version spoils the answer.
    EXPECT_FALSE(read_version_probe(R"({"other":[1,},"version":3})").has_value());
}

}  // namespace
}  // namespace devoro::editor
