// The RPII0100 and bound-module readers against records laid out as the host
// writes them, and the classification of the definitions found.

#include "zoredidaruv/tests/interface/fixtures.hpp"

#include "zoredidaruv/src/debugger/dap/interface/byte_ranges.hpp"
#include "zoredidaruv/src/debugger/dap/interface/definitions.hpp"
#include "zoredidaruv/src/debugger/dap/interface/metadata_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

namespace records_test {
namespace {

namespace json = boost::json;
using namespace zoredidaruv::debugger::dap::interface;
using namespace zoredidaruv::debugger::dap::interface::discovery;
using namespace interface_fixtures;
using zoredidaruv::debugger::Result;

// The entry module is picked by module and library together, while the program identifies the
// record as a whole: a record for another program is refused, an entry for another module is
// passed over.
const ExpectedProgram kExpected{.library = "MYLIB", .program = "PAYROLL", .module = "PAYROLL",
                                .module_library = "MYLIB"};

std::string outcome(const Result<std::vector<std::string>>& r) {
    if (!r) return r.error().display();
    std::string out;
    for (const auto& t : *r) out += "[" + t + "]";
    return out;
}

TEST(Rpii, ReturnsTheEntryModulesTexts) {
    // The third entry has the right module name in another library, and its text must not be
    // returned. A record with no entries is a success with an empty list.
    auto record = rpii("MYLIB", "PAYROLL",
                       {{"OTHER", "MYLIB", "<pcml>other</pcml>"},
                        {"PAYROLL", "MYLIB", "<pcml>entry</pcml>"},
                        {"PAYROLL", "QGPL", "<pcml>foreign library</pcml>", 37}});
    EXPECT_EQ(outcome(parse_interface_metadata(record, 37, kExpected)), "[<pcml>entry</pcml>]");
    EXPECT_EQ(outcome(parse_interface_metadata(rpii("MYLIB", "PAYROLL", {}), 37, kExpected)), "");
}

TEST(Rpii, RefusesMalformedRecords) {
    // PAYROLL sits in the second entry. A change to the first entry therefore hits a module that
    // is not wanted, which shows the checks that cover the whole chain apart from those made for
    // the entry module alone.
    const auto base = rpii("MYLIB", "PAYROLL", {{"A", "MYLIB", "<a/>"}, {"PAYROLL", "MYLIB", "<b/>"}});
    // The first entry is at 48 (its data at 92), the second after it.
    const std::size_t first = 48;
    // An entry header takes 44 bytes and "<a/>" takes 4, so the second entry starts at 96 and its
    // data at 140.
    const std::size_t second = 48 + 44 + 4;
    struct Case {
        std::string_view what;
        std::function<void(Bytes&)> change;
        std::string_view error;
    };
    // Several cases change two fields so that the intended check is the one that fails. 47 is
    // written to both sizes, or their mismatch would be enough; 900 goes into both data lengths,
    // so it is the range that overruns the record; the count becomes 3 so that the link back to 48
    // is followed. CCSID 4242 is within the 65535 bound and fails at decoding instead. 0x80000000
    // has the sign bit set and is reported as negative.
    const Case cases[] = {
        {"bytes available above returned", [](Bytes& b) { put_u32(b, 4, 9999); },
         "incomplete or foreign RPII0100 metadata"},
        {"returned below 48", [](Bytes& b) { put_u32(b, 0, 47), put_u32(b, 4, 47); },
         "incomplete or foreign RPII0100 metadata"},
        {"another program", [](Bytes& b) { put_text(b, 8, "OTHER", 10); }, "incomplete or foreign RPII0100 metadata"},
        {"another object type", [](Bytes& b) { put_text(b, 28, "*SRVPGM", 10); },
         "incomplete or foreign RPII0100 metadata"},
        {"entries without a first offset", [](Bytes& b) { put_u32(b, 40, 0); }, "invalid PCML entry list"},
        {"1025 entries", [](Bytes& b) { put_u32(b, 44, 1025); }, "invalid PCML entry list"},
        {"a first offset inside the header", [](Bytes& b) { put_u32(b, 40, 40); }, "invalid PCML entry range"},
        {"a chain back to the first entry", [&](Bytes& b) { put_u32(b, second, first), put_u32(b, 44, 3); },
         "invalid PCML entry range"},
        {"a PCML CCSID above 65535", [&](Bytes& b) { put_u32(b, first + 24, 70000); }, "invalid PCML CCSID"},
        {"data past the record", [&](Bytes& b) { put_u32(b, first + 36, 900), put_u32(b, first + 40, 900); },
         "incomplete PCML data"},
        {"length returned below available", [&](Bytes& b) { put_u32(b, first + 40, 5); }, "incomplete PCML data"},
        {"data shared by two entries", [&](Bytes& b) { put_u32(b, second + 32, first + 44); },
         "overlapping PCML metadata ranges"},
        {"the entry module's interface type 2", [&](Bytes& b) { put_u32(b, second + 28, 2); },
         "unknown program-interface encoding"},
        {"an early last entry", [&](Bytes& b) { put_u32(b, first, 0); }, "invalid PCML entry termination"},
        {"the entry module's text in no CCSID", [&](Bytes& b) { put_u32(b, second + 24, 4242); },
         "cannot decode PCML CCSID"},
        {"a negative offset", [](Bytes& b) { put_u32(b, 40, 0x80000000); }, "negative interface metadata offset/count"},
    };
    for (const auto& c : cases) {
        auto record = base;
        c.change(record);
        EXPECT_EQ(outcome(parse_interface_metadata(record, 37, kExpected)), c.error) << c.what;
    }
    // Another module's interface type and a data range right behind its entry header are fine.
    auto record = base;
    put_u32(record, first + 28, 2);
    EXPECT_EQ(outcome(parse_interface_metadata(record, 37, kExpected)), "[<b/>]");
    // Another module's CCSID above 65535 still fails the whole record (above).
}

// Here "none" is a successful read that found no usable source for the entry module; a malformed
// list gives the error text instead.
std::string outcome(const Result<std::optional<EntryModuleSource>>& r) {
    if (!r) return r.error().display();
    if (!*r) return "none";
    return (*r)->library + "/" + (*r)->file + "/" + (*r)->member;
}

// The ordered set of taken ranges answers as comparing a new range with
// every range taken before it would, empty ranges included.
TEST(TakenRanges, AgreeWithThePairwiseComparison) {
    // The fixed seed makes the sequence of ranges the same in each run, so the round named in a
    // failure message can be reproduced.
    std::mt19937 random(20261219);
    for (int round = 0; round < 200; ++round) {
        TakenRanges taken;
        std::vector<ByteRange> pairwise;
        for (int i = 0; i < 60; ++i) {
            const std::uint64_t begin = random() % 200;
            // Ranges are half-open. Every third one has length 0 or 1, the others 0 to 11, so
            // empty ranges come up among the filled ones.
            const ByteRange range{begin, begin + random() % (i % 3 == 0 ? 2 : 12)};
            bool free = true;
            for (const auto& r : pairwise) free = free && !ranges_overlap(r, range);
            // The call to occupy both answers and records the range, so it is made once per range,
            // and the comparison list grows exactly when it returned true. A refused range must
            // leave the set unchanged, or the two would drift apart in later steps.
            ASSERT_EQ(taken.occupy(range), free) << "round " << round << " range " << range.begin << ".." << range.end;
            if (free) pairwise.push_back(range);
        }
    }
    TakenRanges taken;
    EXPECT_TRUE(taken.occupy({10, 20}));
    EXPECT_TRUE(taken.occupy({20, 20}));   // at an end: outside
    EXPECT_FALSE(taken.occupy({15, 15}));  // inside
    EXPECT_TRUE(taken.occupy({20, 20}));   // empty ranges never meet
    EXPECT_FALSE(taken.occupy({19, 30}));
    // The end lies before the beginning; such a range is refused although nothing has been taken
    // at 29 or 30.
    EXPECT_FALSE(taken.occupy({30, 29}));
}

TEST(BoundModules, FindTheEntryModulesSource) {
    // The fixture's defaults describe the entry module's own source, MYLIB/QRPGLESRC/PAYROLL; the
    // variants below change one or two fields of it.
    BoundModule entry;
    BoundModule other{.module = "HELPER", .member = "HELPER"};
    EXPECT_EQ(outcome(parse_bound_modules(bound_modules({other, entry}), 37, kExpected)), "MYLIB/QRPGLESRC/PAYROLL");
    EXPECT_EQ(outcome(parse_bound_modules(bound_modules({other}), 37, kExpected)), "none");
    BoundModule blank = entry;
    blank.member = "";
    BoundModule foreign{.program = "OTHER"};
    // A blank member settles the answer as "none", and the entry of the other program behind it
    // raises no error. The same foreign entry behind a usable one, in the next check, fails the
    // list.
    EXPECT_EQ(outcome(parse_bound_modules(bound_modules({blank, foreign}), 37, kExpected)), "none");
    EXPECT_EQ(outcome(parse_bound_modules(bound_modules({entry, foreign}), 37, kExpected)),
              "foreign bound-module entry");
    // Two entries for the entry module are ambiguous even when they name the same source.
    EXPECT_EQ(outcome(parse_bound_modules(bound_modules({entry, entry}), 37, kExpected)),
              "ambiguous entry module source");
    BoundModule odd = entry;
    odd.source_library = "1LIB";
    EXPECT_EQ(outcome(parse_bound_modules(bound_modules({odd}), 37, kExpected)),
              "invalid explicit debugger program/library name");
    // The list's own CCSID decodes the entries; none given (all ones) keeps the caller's.
    EXPECT_EQ(outcome(parse_bound_modules(bound_modules({entry}, 154, 'C', 0xFFFFFFFF), 37, kExpected)),
              "MYLIB/QRPGLESRC/PAYROLL");
    EXPECT_EQ(outcome(parse_bound_modules(bound_modules({entry}, 154, 'C', 273), 37, kExpected)),
              "MYLIB/QRPGLESRC/PAYROLL");
    // 70000 is beyond the 16-bit range of CCSIDs. The all-ones value above is larger still, so it
    // has to be recognised as "none given" before the range is checked.
    EXPECT_EQ(outcome(parse_bound_modules(bound_modules({entry}, 154, 'C', 70000), 37, kExpected)),
              "invalid bound-module CCSID");
}

TEST(BoundModules, RefusesBadListHeaders) {
    const auto list = bound_modules({BoundModule{}});
    struct Case {
        std::string_view what;
        std::function<void(Bytes&)> change;
        std::string_view error;
    };
    // A short or partial list is "incomplete"; wrong offsets, sizes and counts share the bounds
    // message. A count of 2 is enough to fail, as the list holds one entry. A count with the sign
    // bit set is the exception: 0x80000001 is reported as negative and not as above the limit.
    const Case cases[] = {
        {"short", [](Bytes& b) { b.resize(191); }, "incomplete bound-module metadata"},
        {"partial", [](Bytes& b) { put_text(b, 103, "P", 1); }, "incomplete bound-module metadata"},
        {"list inside the header", [](Bytes& b) { put_u32(b, 124, 100); }, "invalid bound-module list bounds"},
        {"used size past the bytes", [](Bytes& b) { put_u32(b, 104, 5000); }, "invalid bound-module list bounds"},
        {"entries past the used size", [](Bytes& b) { put_u32(b, 132, 2); }, "invalid bound-module list bounds"},
        {"entries too small", [](Bytes& b) { put_u32(b, 136, 153); }, "invalid bound-module list bounds"},
        {"1025 entries", [](Bytes& b) { put_u32(b, 132, 1025); }, "invalid bound-module list bounds"},
        {"a negative count", [](Bytes& b) { put_u32(b, 132, 0x80000001); }, "negative interface metadata offset/count"},
    };
    for (const auto& c : cases) {
        auto b = list;
        c.change(b);
        EXPECT_EQ(outcome(parse_bound_modules(b, 37, kExpected)), c.error) << c.what;
    }
}

// The counts come in as JSON text, so that a case can hand in null, a number, a string or a
// fraction.
LaunchInterface interface_with(bool ile, std::string_view minimum, std::string_view maximum,
                               std::string attribute = "RPGLE") {
    LaunchInterface launch;
    launch.ile = ile;
    launch.attribute = std::move(attribute);
    launch.interface["minimumParameters"] = parse_json(minimum);
    launch.interface["maximumParameters"] = parse_json(maximum);
    return launch;
}

// Starts from a real int32 parameter and overwrites its verdict, so the classification can be
// tested with issue codes that this type would not produce by itself. With no codes, the builder's
// own verdict stands.
json::object definition(std::vector<std::string_view> codes) {
    json::object d = build_parameter_definition(1, std::string("P"), std::string("int32"), 4, std::string("reference"),
                                                std::string("input"), std::nullopt);
    if (codes.empty()) return d;
    json::array list;
    for (auto c : codes) list.emplace_back(json::string(c));
    d["issueCodes"] = std::move(list);
    d["supported"] = false;
    return d;
}

TEST(Classification, StateFollowsTheDefinitions) {
    struct Case {
        std::string_view what;
        bool ile;
        // One inner list per definition, holding its issue codes: {{}, {}} is two supported
        // parameters, {} is no parameter.
        std::vector<std::vector<std::string_view>> definitions;
        std::string_view provenance;
        std::string_view state;
        std::string_view issues;
    };
    // One unsupported code among good definitions decides the state, while unresolved codes alone
    // give "unavailable". Without ILE the state is unsupported even for two good definitions.
    // Where both issues apply, the advisory one comes first, and the text comparison depends on
    // that order.
    const Case cases[] = {
        {"none", true, {}, "pcml", "knownZero", "[]"},
        {"supported", true, {{}, {}}, "pcml", "knownParameters", "[]"},
        {"unresolved only", true, {{"parameter_encoding_unresolved"}}, "pcml", "unavailable", "[]"},
        {"an unsupported one", true, {{}, {"parameter_abi_unsupported"}}, "pcml", "unsupported", "[]"},
        {"from source", true, {{}}, "source", "knownParameters", R"(["source_interface_is_advisory"])"},
        {"OPM", false, {{}, {}}, "pcml", "unsupported", R"(["opm_debug_launch_unsupported"])"},
        {"OPM from source", false, {{}}, "source", "unsupported",
         R"(["source_interface_is_advisory","opm_debug_launch_unsupported"])"},
    };
    for (const auto& c : cases) {
        auto launch = interface_with(c.ile, "null", "null");
        std::vector<json::object> found;
        for (const auto& codes : c.definitions) found.push_back(definition(codes));
        ASSERT_TRUE(classify_entry_parameters(launch, std::move(found), c.provenance)) << c.what;
        EXPECT_EQ(launch.interface.at("state"), json::value(json::string(c.state))) << c.what;
        EXPECT_EQ(json_text(launch.interface.at("issueCodes")), c.issues) << c.what;
        // The parameters stay listed in the unsupported and unavailable states too.
        EXPECT_EQ(launch.interface.at("parameters").as_array().size(), c.definitions.size());
        EXPECT_EQ(launch.interface.at("provenance"), json::value(json::string(c.provenance)));
    }
    // An OPM CL program the preview marked keeps its state.
    auto preview = interface_with(false, "null", "null", "CLP");
    // The flag and the CLP attribute set this launch apart from the OPM cases of the table, which
    // end as unsupported.
    preview.preview_unverified = true;
    ASSERT_TRUE(classify_entry_parameters(preview, {definition({})}, "source"));
    EXPECT_EQ(preview.interface.at("state"), json::value("knownParameters"));
}

TEST(Classification, CountsMustAdmitTheDefinitions) {
    auto three = [] { return std::vector<json::object>{definition({}), definition({}), definition({})}; };
    // Three definitions meet a maximum of 2 here and a minimum of 4 below: either bound can
    // contradict them.
    auto too_many = interface_with(true, "null", "2");
    EXPECT_EQ(classify_entry_parameters(too_many, three(), "pcml").error().display(),
              "discovered entry contradicts native parameter count");
    auto too_few = interface_with(true, "4", "9");
    EXPECT_FALSE(classify_entry_parameters(too_few, three(), "pcml"));
    // A string and a fraction are not usable counts and set no limit; taken as a number, 1.5 would
    // have refused the three definitions.
    auto unknown = interface_with(true, "\"x\"", "1.5");
    EXPECT_TRUE(classify_entry_parameters(unknown, three(), "pcml"));
}

}  // namespace
}  // namespace records_test
