// The protocol checks of a request line: the frame bound and object form,
// the rules of members by request type against the last accepted seq, and
// the response envelope.

#include "DEVORO/editor/src/editor/admission.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace devoro::editor {
namespace {

// Thirty-two upper-case hexadecimal digits, the accepted form. The cases below depart from it one
// way at a time: lower-case letters, 31 digits and 33 digits.
const std::string kChallenge = "0123456789ABCDEF0123456789ABCDEF";

// Admitted after the request with seq `last`.
bool admitted(std::string_view line, std::int32_t last = 0) {
    // False can come from either step, so a refused case does not tell whether the reading or the
    // admission refused it. The line's own length is passed on because the parsed request no
    // longer shows white space around it.
    auto request = read_request_line(line);
    return request && request_admissible(*request, line.size(), last);
}

// Builds a line with seq 5 and runSeq 4, which keeps the run older than the request. The extra
// text goes between the closing bracket of the inputs and the closing brace, so it must bring its
// own leading comma.
std::string parameters_line(std::size_t inputs, std::string_view challenge = kChallenge, std::string_view extra = "") {
    std::string line = R"({"version":1,"seq":5,"type":"parameters","runId":"r","runSeq":4,"index":0,"challengeId":")" +
                       std::string(challenge) + R"(","inputs":[)";
    // The comma goes before each input except the first, so zero inputs give an empty array. Each
    // input repeats ordinal 1, and 128 of them are still admitted: these checks count inputs but
    // do not compare ordinals.
    for (std::size_t i = 0; i < inputs; ++i) line += (i ? "," : "") + std::string(R"({"ordinal":1,"value":{"type":"null"}})");
    return line + "]" + std::string(extra) + "}";
}

TEST(Admission, MembersByTypeAndTheirBounds) {
    // Limits are tested from both sides. With seq 2, a runSeq of 1 passes while 0 and 2 fail, so a
    // run must be older than the request that names it. A runId passes at 256 characters and fails
    // at 257, and inputs pass at 128 and fail at 129.
    const std::pair<std::string, bool> cases[] = {
        {R"({"version":1,"seq":1,"type":"ping"})", true},
        {"\t\r\n {\"version\":1,\"seq\":1,\"type\":\"ping\"}", true},
        // A form feed passes the object-form check but is no JSON white space.
        {"\f{\"version\":1,\"seq\":1,\"type\":\"ping\"}", false},
        {R"({"version":2,"seq":1,"type":"ping"})", false},
        {R"({"version":1,"seq":0,"type":"ping"})", false},
        {R"({"version":1,"seq":-1,"type":"ping"})", false},
        {R"({"version":1,"seq":1,"type":"open","mode":"manual","valueProfile":5})", true},
        {R"({"version":1,"seq":1,"type":"open","valueProfile":4})", false},
        {R"({"version":1,"seq":1,"type":"ping","mode":"normal"})", false},
        {R"({"version":1,"seq":1,"type":"complete","snapshot":{}})", true},
        {R"({"version":1,"seq":1,"type":"complete"})", false},
        {R"({"version":1,"seq":1,"type":"commit","snapshot":{}})", false},
        {R"({"version":1,"seq":1,"type":"complete","snapshot":{},"inputs":[]})", false},
        {R"({"version":1,"seq":2,"type":"cancel","runId":"r","runSeq":1})", true},
        {R"({"version":1,"seq":2,"type":"cancel","runId":"r"})", false},
        {R"({"version":1,"seq":2,"type":"cancel","runId":"r","runSeq":2})", false},
        {R"({"version":1,"seq":2,"type":"cancel","runId":"r","runSeq":0})", false},
        {R"({"version":1,"seq":2,"type":"cancel","runId":"","runSeq":1})", false},
        {R"({"version":1,"seq":2,"type":"cancel","runId":"a\u0000b","runSeq":1})", false},
        {R"({"version":1,"seq":2,"type":"cancel","runId":")" + std::string(256, 'x') + R"(","runSeq":1})", true},
        {R"({"version":1,"seq":2,"type":"cancel","runId":")" + std::string(257, 'x') + R"(","runSeq":1})", false},
        {parameters_line(0), true},
        {parameters_line(128), true},
        {parameters_line(129), false},
        {parameters_line(1, "0123456789abcdef0123456789abcdef"), false},
        {parameters_line(1, kChallenge.substr(1)), false},
        {parameters_line(1, kChallenge + "0"), false},
        {R"([1,1,"ping"])", false},
        {"", false},
    };
    // The message is cut to 200 characters because lines with 128 inputs run to thousands.
    for (const auto& [line, expected] : cases) EXPECT_EQ(admitted(line), expected) << line.substr(0, 200);

    // The seq has to rise: after 3, another 3 is refused and 4 is admitted.
    EXPECT_FALSE(admitted(R"({"version":1,"seq":3,"type":"ping"})", 3));
    EXPECT_TRUE(admitted(R"({"version":1,"seq":4,"type":"ping"})", 3));

    // A parameters line is bounded by its own, smaller budget: pad with white space.
    const std::string at_limit = parameters_line(1) + std::string(kMaxParametersLine - parameters_line(1).size(), ' ');
    // The two lines hold the same request and differ by one trailing space, so the refusal can
    // only come from the length.
    EXPECT_TRUE(admitted(at_limit));
    EXPECT_FALSE(admitted(at_limit + " "));
    const std::string ping = R"({"version":1,"seq":1,"type":"ping"})";
    EXPECT_TRUE(admitted(ping + std::string(kMaxRequestLine - ping.size(), ' ')));
    // Asked of read_request_line directly, which shows that the reading step refuses a line one
    // byte over the general limit.
    EXPECT_FALSE(read_request_line(ping + std::string(kMaxRequestLine - ping.size() + 1, ' ')).has_value());
}

TEST(Admission, ResponseEnvelope) {
    // The seq of -7 comes out unchanged, although a request with a negative seq is refused: the
    // envelope applies no range check. Writing with sorted members makes the comparison
    // independent of the order of insertion.
    const auto envelope =
        response_envelope({"ur", "inst", "own"}, -7, RequestType::transaction_state, boost::json::object{{"ok", true}});
    EXPECT_EQ(base::json::write_sorted(envelope).value(),
              R"({"instanceId":"inst","ownerId":"own","result":{"ok":true},"seq":-7,"type":"transaction_state",)"
              R"("version":1,"zizirUr":"ur"})");
    EXPECT_EQ(to_string(LspStatus::responseLimit), "responseLimit");
    EXPECT_EQ(to_string(LspStatus::busy), "busy");
}

}  // namespace
}  // namespace devoro::editor
