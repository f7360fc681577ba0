// The object-name rule, the metadata field readers and the launch interface
// of a PGMI0100 record, with its revision checked against sha256sum.

#include "zoredidaruv/tests/interface/fixtures.hpp"

#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include <filesystem>
#include <fstream>

namespace launch_interface_test {
namespace {

namespace json = boost::json;
using namespace zoredidaruv::debugger::dap::interface;
using namespace interface_fixtures;

// Checks both sides of the name rule. An empty `folded` marks a name that must be refused, and
// every refusal has to carry the same message and category, whichever part of the rule was broken.
TEST(ObjectName, AcceptsTheRuleAndFoldsToUpperCase) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> folded;
    };
    // Ten characters pass and eleven do not. A digit or underscore is refused in first place,
    // though "#A_1" shows both are allowed later, and "$@#" shows that a name needs no letter at
    // all. The name with \xC3\x84 starts with a UTF-8 letter outside ASCII, which is refused
    // rather than folded.
    const Case cases[] = {
        {"mylib", "MYLIB"},   {"#A_1", "#A_1"},     {"$@#", "$@#"},       {"ABCDEFGHIJ", "ABCDEFGHIJ"},
        {"", {}},             {"ABCDEFGHIJK", {}},  {"1ABC", {}},         {"_ABC", {}},
        {"MY.LIB", {}},       {"MY LIB", {}},       {"\xC3\x84LIB", {}},  {"LIB'", {}},
    };
    for (const auto& c : cases) {
        auto result = validate_object_name(c.text);
        if (c.folded) {
            ASSERT_TRUE(result) << c.text;
            EXPECT_EQ(*result, *c.folded);
        } else {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.error().display(), "invalid explicit debugger program/library name");
            EXPECT_EQ(result.error().category(), zezuz::ErrorCategory::InvalidInput);
        }
    }
}

// The buffer is exactly 12 bytes, which puts the reads at offset 9 one byte past its end: four
// bytes from 9 would need 13. The two numbers sit on either side of the sign bit, since a value
// with that bit set is reported as negative instead of being returned as a large unsigned one.
TEST(MetadataFields, ReadersCheckTheirRange) {
    Bytes b(12, 0);
    put_u32(b, 0, 0x7FFFFFFF);
    put_u32(b, 4, 0x80000000);
    put_text(b, 8, "AB", 4);
    EXPECT_EQ(read_metadata_u32(b, 0).value(), 0x7FFFFFFFu);
    EXPECT_EQ(read_metadata_u32(b, 4).error().display(), "negative interface metadata offset/count");
    EXPECT_EQ(read_metadata_u32(b, 9).error().display(), "truncated interface metadata");
    // The two padding blanks are not part of the result.
    EXPECT_EQ(read_metadata_text(b, 8, 4, 37).value(), "AB");
    EXPECT_EQ(read_metadata_text(b, 9, 4, 37).error().display(), "truncated interface metadata name");
    // The range is valid here, so this refusal comes from the CCSID and has its own message.
    EXPECT_EQ(read_metadata_text(b, 8, 4, 4242).error().display(), "invalid interface metadata text");
}

std::string text_of(const json::value& v) { return json_text(v); }

// The type decides first: a blank gives OPM, which is unsupported whatever the counts. For type B
// the counts decide between knownZero, a missing entry count and missing parameter definitions.
TEST(LaunchInterface, ClassifiesByModelAndCounts) {
    // All bits set is accepted as a count and appears as null in the JSON, although ordinary
    // counts above 65535 are refused.
    constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
    struct Case {
        char type;
        std::uint32_t minimum;
        std::uint32_t maximum;
        std::string_view state;
        std::string_view issues;
        std::string_view minimum_json;
        std::string_view maximum_json;
    };
    // Zero is known only when both counts are 0. A maximum of 3 with a minimum of 0 or unknown
    // adds the range issue, while 2 to 5 does not. An unknown maximum, or a maximum of 0 with an
    // unknown minimum, leaves the entry count unavailable. Issue codes are compared as text, so
    // their order matters too.
    const Case cases[] = {
        {' ', 0, 0, "unsupported", R"(["opm_debug_launch_unsupported"])", "0", "0"},
        {' ', 2, 5, "unsupported", R"(["opm_debug_launch_unsupported"])", "2", "5"},
        {'B', 2, 5, "unavailable", R"(["typed_parameter_definitions_unavailable"])", "2", "5"},
        {'B', 0, 0, "knownZero", "[]", "0", "0"},
        {'B', 0, 3, "unavailable", R"(["parameter_range_not_signature","typed_parameter_definitions_unavailable"])",
         "0", "3"},
        {'B', kUnknown, 3, "unavailable",
         R"(["parameter_range_not_signature","typed_parameter_definitions_unavailable"])", "null", "3"},
        {'B', 0, kUnknown, "unavailable", R"(["entry_parameter_count_unavailable"])", "0", "null"},
        {'B', kUnknown, kUnknown, "unavailable", R"(["entry_parameter_count_unavailable"])", "null", "null"},
        {'B', kUnknown, 0, "unavailable", R"(["entry_parameter_count_unavailable"])", "null", "0"},
    };
    for (const auto& c : cases) {
        auto launch = build_launch_interface(pgmi({.type = c.type, .minimum = c.minimum, .maximum = c.maximum}), 37,
                                             "MYLIB", "PAYROLL");
        ASSERT_TRUE(launch) << c.type << c.minimum << c.maximum;
        const auto& o = launch->interface;
        EXPECT_EQ(o.at("state"), json::value(json::string(c.state)));
        EXPECT_EQ(text_of(o.at("issueCodes")), c.issues);
        EXPECT_EQ(text_of(o.at("minimumParameters")), c.minimum_json);
        EXPECT_EQ(text_of(o.at("maximumParameters")), c.maximum_json);
        EXPECT_EQ(o.at("programModel"), json::value(c.type == 'B' ? "ILE" : "OPM"));
        EXPECT_EQ(launch->ile, c.type == 'B');
        EXPECT_FALSE(launch->preview_unverified);
    }
}

TEST(LaunchInterface, WritesTheWholeObject) {
    auto launch = build_launch_interface(pgmi({.attribute = "CLLE", .minimum = 1, .maximum = 2}), 37, "MYLIB",
                                         "PAYROLL");
    ASSERT_TRUE(launch);
    auto object = launch->interface;
    // The revision depends on every returned byte of the record, so it is taken out of a copy here
    // and checked against a separate digest in its own test.
    object.erase("snapshotRevision");
    EXPECT_EQ(text_of(object),
              R"({"contractVersion":1,"issueCodes":["typed_parameter_definitions_unavailable"],)"
              R"("maximumParameters":2,"minimumParameters":1,"parameters":[],"program":{"kind":"PGM",)"
              R"("library":"MYLIB","name":"PAYROLL"},"programAttribute":"CLLE","programModel":"ILE",)"
              R"("provenance":"programInfo","state":"unavailable","supportedParameterTypes":[]})");
    EXPECT_EQ(launch->attribute, "CLLE");
}

// Each record departs from the accepted defaults in one respect, so a refusal points to one check.
// All of them must end in the same Protocol error.
TEST(LaunchInterface, RefusesMalformedRecords) {
    struct Case {
        std::string_view what;
        Pgmi record;
    };
    // 367 is one byte short of the smallest record accepted below. The 1025 case has a 1100-byte
    // buffer, so the buffer is not what refuses it; the 600 in 500 case tests the buffer itself.
    // The 70000 case sets both counts, because raising the minimum alone would also put the
    // maximum below it.
    const Case cases[] = {
        {"returned 367", {.returned = 367, .available = 367}},
        {"returned 1025", {.returned = 1025, .available = 1025, .length = 1100}},
        {"returned beyond the receiver", {.returned = 600, .available = 600, .length = 500}},
        {"returned above available", {.returned = 600, .available = 500}},
        {"another program", {.program = "OTHER"}},
        {"another library", {.library = "QGPL"}},
        {"minimum above 65535", {.minimum = 70000, .maximum = 70000}},
        {"maximum below minimum", {.minimum = 2, .maximum = 1}},
        {"type A", {.type = 'A'}},
        {"control character in the attribute", {.attribute = "RPG\x05"}},
    };
    for (const auto& c : cases) {
        auto launch = build_launch_interface(pgmi(c.record), 37, "MYLIB", "PAYROLL");
        ASSERT_FALSE(launch) << c.what;
        EXPECT_EQ(launch.error().display(), "invalid PGMI0100 debug interface metadata") << c.what;
        EXPECT_EQ(launch.error().category(), zezuz::ErrorCategory::Protocol);
    }
    // Seven bytes cannot hold even the two leading four-byte counts.
    EXPECT_FALSE(build_launch_interface(Bytes(7, 0), 37, "MYLIB", "PAYROLL"));
    // The smallest record; bytes available may exceed bytes returned; an attribute of blanks is empty.
    auto smallest = build_launch_interface(pgmi({.attribute = "", .returned = 368, .available = 4000}), 37, "MYLIB",
                                           "PAYROLL");
    ASSERT_TRUE(smallest);
    EXPECT_EQ(smallest->attribute, "");
}

// The digest sha256sum computes over the library, a zero byte, the program,
// a zero byte and the returned bytes of the record.
std::optional<std::string> sha256sum_of(const Bytes& record, std::string_view library, std::string_view program) {
    const auto path = std::filesystem::temp_directory_path() / ("revision-" + std::to_string(::getpid()));
    {
        // The inner block closes the stream, so the file is complete before sha256sum reads it.
        // The zero bytes keep the names apart: without them "AB" and "C" would hash like "A" and
        // "BC".
        std::ofstream out(path, std::ios::binary);
        out << library << '\0' << program << '\0';
        out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    }
    auto output = command_output("sha256sum " + path.string() + " 2>/dev/null");
    std::filesystem::remove(path);
    if (!output || output->size() < 64) return std::nullopt;
    // The tool prints the file name after the digest; the first 64 characters are the hexadecimal
    // digits of the 32-byte hash.
    return output->substr(0, 64);
}

// The record has 1024 bytes but states 400 returned, so the digest must stop at byte 400 and
// ignore the rest of the buffer.
TEST(LaunchInterface, RevisionIsTheDigestOfNamesAndReturnedBytes) {
    auto record = pgmi({.returned = 400, .available = 900});
    auto expected = sha256sum_of(Bytes(record.begin(), record.begin() + 400), "MYLIB", "PAYROLL");
    if (!expected) GTEST_SKIP() << "sha256sum is not available";
    auto launch = build_launch_interface(record, 37, "MYLIB", "PAYROLL");
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->interface.at("snapshotRevision"), json::value(json::string(*expected)));
    // Bytes past bytes returned do not count; a changed returned byte does.
    auto same = record;
    // 700 lies past the 400 returned bytes.
    same[700] = 0x55;
    EXPECT_EQ(build_launch_interface(same, 37, "MYLIB", "PAYROLL")->interface.at("snapshotRevision"),
              launch->interface.at("snapshotRevision"));
    auto changed = record;
    // 300 lies inside the returned bytes but between the fields that pgmi fills (the maximum ends
    // at 228, the module name starts at 348), so the record still parses and only the revision
    // changes.
    changed[300] = 0x55;
    EXPECT_NE(build_launch_interface(changed, 37, "MYLIB", "PAYROLL")->interface.at("snapshotRevision"),
              launch->interface.at("snapshotRevision"));
}

// With no revision present the digest covers the new bytes alone. With one present, its text is
// hashed ahead of them, so the result depends on the earlier value as well.
TEST(SnapshotRevision, ChainsOverThePreviousValue) {
    json::object object;
    const Bytes b = {'B'};
    renew_snapshot_revision(object, b);
    const std::uint8_t raw[] = {'B'};
    EXPECT_EQ(object.at("snapshotRevision"), json::value(json::string(sha256_hex(std::array{ByteSpan(raw)}))));
    // Replaces the first digest with a short known text, so the expected input is simply the four
    // bytes "abcB".
    object["snapshotRevision"] = "abc";
    renew_snapshot_revision(object, b);
    const std::uint8_t chained[] = {'a', 'b', 'c', 'B'};
    EXPECT_EQ(object.at("snapshotRevision"), json::value(json::string(sha256_hex(std::array{ByteSpan(chained)}))));
}

// The objects are written as JSON literals so that a missing key, a null and a number of the wrong
// kind can each be tried.
TEST(Discovery, ConsistencyOfZeroArgumentInterfaces) {
    struct Case {
        std::string_view object;
        bool consistent;
    };
    // A null count is accepted when the state is unavailable, but a minimum of 1 with no maximum
    // is not, and 65535 is the largest maximum. knownZero needs a maximum of 0 unless the
    // provenance is pcml or source, and its parameter list must be empty. 0.0 fails because it
    // parses as a double, and an absent minimum fails as well.
    const Case cases[] = {
        {R"({"state":"unavailable","minimumParameters":null,"maximumParameters":65535,"parameters":[]})", true},
        {R"({"state":"unavailable","minimumParameters":null,"maximumParameters":65536,"parameters":[]})", false},
        {R"({"state":"unavailable","minimumParameters":0,"maximumParameters":null,"parameters":[]})", true},
        {R"({"state":"unavailable","minimumParameters":1,"maximumParameters":null,"parameters":[]})", false},
        {R"({"state":"knownZero","minimumParameters":0,"maximumParameters":0,"parameters":[]})", true},
        {R"({"state":"knownZero","minimumParameters":0,"maximumParameters":3,"parameters":[]})", false},
        {R"({"state":"knownZero","minimumParameters":0,"maximumParameters":3,"parameters":[],"provenance":"pcml"})",
         true},
        {R"({"state":"knownZero","minimumParameters":0,"maximumParameters":3,"parameters":[],"provenance":"source"})",
         true},
        {R"({"state":"knownZero","minimumParameters":0,"maximumParameters":0,"parameters":[{}]})", false},
        {R"({"state":"knownZero","minimumParameters":0.0,"maximumParameters":0,"parameters":[]})", false},
        {R"({"state":"knownZero","maximumParameters":0,"parameters":[]})", false},
        {R"({"state":"knownParameters","minimumParameters":0,"maximumParameters":0,"parameters":[]})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_consistent_discovery(parse_json(c.object).as_object()), c.consistent)
            << c.object;
}

}  // namespace
}  // namespace launch_interface_test
