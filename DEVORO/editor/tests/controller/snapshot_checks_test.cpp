// The completion snapshot checks in their order, as the refusal word each
// failure is answered with: text and value forms alike.

#include "DEVORO/editor/src/editor/controller/controller.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace devoro::editor::controller {
namespace {

namespace json = boost::json;

// Builds one valid completion snapshot as a JSON object, so that a test case can spoil a single
// field and leave the rest acceptable. The table test serializes these objects, gives the text to
// read_completion_snapshot, then parses the same text and gives the value to write_snapshot_json,
// expecting both to agree. The budget test skips the text and adds an oversized member straight to
// the object.
json::object snapshot(std::string text, std::int64_t line = 0, std::int64_t character = 0, std::int64_t version = 2,
                      std::string request_id = "r") {
    return {{"version", version},
            {"stamp",
             {{"documentId", "d"},
              {"documentRevision", "1"},
              {"requestId", std::move(request_id)},
              {"contextId", "c"},
              {"contextRevision", "1"},
              {"cursor", {{"line", line}, {"character", character}}}}},
            {"text", std::move(text)},
            {"trigger", "manual"}};
}

TEST(CompletionSnapshotChecks, RefusalWords) {
    struct Case {
        const char* name;
        // Owned text, because most cases are temporaries returned by json::serialize.
        std::string text;
        // An empty optional means the snapshot must be accepted.
        std::optional<LspStatus> expected;
    };
    // Cursor characters count UTF-16 units here: "SELECT '" fills units 0 to 7 and the four-byte
    // character takes 8 and 9, so cursor 9 falls between its halves and 10 just after it.
    const std::string astral = "SELECT '\xF0\x9D\x84\x9E' FROM T";
    // Limits are tested on both sides. The 200,000 control characters are below the 262,144-byte
    // text limit, but each is written as a six-byte escape, giving about 1,200,000 bytes of JSON.
    // The run of blanks is no JSON at all, yet it must be answered with the limit, so size is
    // judged before syntax.
    const Case cases[] = {
        {"plain", json::serialize(snapshot("SELECT 1", 0, 8)), std::nullopt},
        {"white space before", "  \n" + json::serialize(snapshot("SELECT")), std::nullopt},
        {"cursor on the next line", json::serialize(snapshot("A\r\nB", 1, 1)), std::nullopt},
        {"cursor past the line", json::serialize(snapshot("A\nB", 0, 2)), LspStatus::invalidPosition},
        {"cursor on a missing line", json::serialize(snapshot("A\nB", 2, 0)), LspStatus::invalidPosition},
        {"cursor inside a surrogate pair", json::serialize(snapshot(astral, 0, 9)), LspStatus::invalidPosition},
        {"cursor after a surrogate pair", json::serialize(snapshot(astral, 0, 10)), std::nullopt},
        {"array form", "[1]", LspStatus::invalidRequest},
        {"trailing text", json::serialize(snapshot("A")) + " x", LspStatus::invalidRequest},
        {"version 5", json::serialize(snapshot("A", 0, 0, 5)), LspStatus::unsupportedVersion},
        {"version 0", json::serialize(snapshot("A", 0, 0, 0)), LspStatus::unsupportedVersion},
        {"text of 262,144 bytes", json::serialize(snapshot(std::string(262'144, 'A'))), std::nullopt},
        {"text of 262,145 bytes", json::serialize(snapshot(std::string(262'145, 'A'))), LspStatus::requestLimit},
        {"stamp text of 256 bytes", json::serialize(snapshot("A", 0, 0, 2, std::string(256, 'r'))), std::nullopt},
        {"stamp text of 257 bytes", json::serialize(snapshot("A", 0, 0, 2, std::string(257, 'r'))),
         LspStatus::invalidRequest},
        {"empty stamp text", json::serialize(snapshot("A", 0, 0, 2, "")), LspStatus::invalidRequest},
        {"escapes past 1 MiB", json::serialize(snapshot(std::string(200'000, '\x01'))), LspStatus::requestLimit},
        {"over 1 MiB", std::string(1'048'577, ' '), LspStatus::requestLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_completion_snapshot(c.text);
        if (c.expected) {
            // An assertion, not an expectation, because error() on the next line needs a failed
            // read.
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.expected);
        } else {
            // The streamed error() is evaluated only when the expectation fails, that is, when an
            // error exists.
            EXPECT_TRUE(read) << to_string(read.error());
        }
        // The value form gives the same answer for every readable object.
        if (c.text.size() <= 1'048'576 && !c.text.ends_with(" x") && c.text.front() != '[') {
            // json::parse throws on malformed text, so the condition above must keep the
            // trailing-text and blank cases away from it.
            auto value = write_snapshot_json(json::parse(c.text));
            EXPECT_EQ(value.has_value(), read.has_value());
            if (!value && !read) {
                EXPECT_EQ(value.error(), read.error());
            }
        }
    }
}

TEST(CompletionSnapshotChecks, ValueBudget) {
    auto deep = snapshot("A");
    json::value nested = 1;
    // Each pass wraps the previous value in one more array, leaving the 1 inside eight arrays,
    // with the snapshot object around them.
    for (int i = 0; i < 8; ++i) nested = json::array{nested};
    deep["extra"] = nested;
    EXPECT_EQ(write_snapshot_json(deep).error(), LspStatus::requestLimit);
    auto wide = snapshot("A");
    // The parentheses matter: they make 260 elements equal to 1, while braces would make an array
    // of two numbers.
    wide["extra"] = json::array(260, 1);
    EXPECT_EQ(write_snapshot_json(wide).error(), LspStatus::requestLimit);
}

}  // namespace
}  // namespace devoro::editor::controller
