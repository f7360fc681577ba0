// Values-only launches: the discovered-values confirmation, the probe, the
// supplied values against a fresh interface, and the job CCSID check.

#include "zoredidaruv/tests/interface/fixtures.hpp"

#include "zoredidaruv/src/debugger/dap/arguments/discovered.hpp"
#include "zoredidaruv/src/debugger/dap/interface/metadata_records.hpp"
#include "zoredidaruv/src/debugger/dap/interface/pcml.hpp"

#include <gtest/gtest.h>

namespace discovered_test {
namespace {

namespace json = boost::json;
using namespace zoredidaruv::debugger::dap;
using namespace zoredidaruv::debugger::dap::arguments;
using namespace interface_fixtures;

std::string values_error(std::string_view confirmation) {
    // Only the values are parsed here; no types are known yet, so the checks concern positions,
    // strings and total size.
    auto parsed = discovered::parse_discovered_values(parse_json(confirmation));
    return parsed ? "accepted" : parsed.error().display();
}

TEST(DiscoveredValues, TheConfirmation) {
    struct Case {
        std::string confirmation;
        std::string_view outcome;
    };
    // Two of these make 32768 characters, which is accepted; the case with one more x behind the
    // second is refused. The budget is therefore for the values together, not for one of them.
    const std::string half(16384, 'x');
    // Positions must run on from 1 without a gap, so 1 and 3 are refused. A newline passes at this
    // stage, since the parser does not yet know whether the value will be a character argument,
    // but a NUL is refused at once.
    const Case cases[] = {
        {R"({"mode":"discovered","values":[{"position":1,"value":"a\nb"}]})", "accepted"},
        {R"({"mode":"discovered","values":[{"position":1,"value":"a"},{"position":3,"value":"b"}]})",
         "discovered values must have ordered positions"},
        {R"({"mode":"discovered","values":[{"position":1,"value":"a\u0000"}]})", "discovered values cannot contain NUL"},
        {R"({"mode":"discovered","values":[{"position":1,"value":")" + half + R"("},{"position":2,"value":")" + half +
             R"("}]})",
         "accepted"},
        {R"({"mode":"discovered","values":[{"position":1,"value":")" + half + R"("},{"position":2,"value":")" + half +
             R"(x"}]})",
         "discovered values exceed text budget"},
        {R"({"mode":"discovered","values":[],"x":1})", "discovered mode accepts ordered values only"},
        {R"({"mode":"discovered","values":{}})", "ordered discovered values required"},
        {R"({"mode":"discovered","values":[]})", "invalid discovered value count"},
        {R"({"mode":"discovered","values":[5]})", "invalid discovered value"},
        {R"({"mode":"discovered","values":[{"position":1,"value":1}]})", "discovered parameter values must be strings"},
    };
    for (const auto& c : cases) EXPECT_EQ(values_error(c.confirmation), c.outcome) << c.confirmation;
    auto parsed = discovered::parse_discovered_values(parse_json(R"({"mode":"discovered","values":[{"position":1,"value":"v"}]})"));
    ASSERT_TRUE(parsed);
    // The result is marked as discovered until apply_supplied_values has met it with an interface.
    // declared is 1 although no type is known yet.
    EXPECT_TRUE(parsed->discovered());
    EXPECT_EQ(parsed->declared, 1);
}

// The interface the discovery makes of a PCML entry.
json::object pcml_interface(std::string_view data) {
    // Two layers are unwrapped: the parse itself must succeed, and it must also have produced
    // definitions. data is inserted as raw PCML, so the cases write complete data elements.
    auto definitions =
        interface::discovery::parse_pcml("<pcml><program name=\"P\">" + std::string(data) + "</program></pcml>", "L", "P")
            .value()
            .value();
    interface::LaunchInterface launch;
    launch.ile = true;
    // The sizes are read before definitions is moved from below; afterwards they could no longer
    // be relied on. Minimum and maximum are equal, so the count is exact.
    launch.interface["minimumParameters"] = definitions.size();
    launch.interface["maximumParameters"] = definitions.size();
    // EXPECT rather than ASSERT, because the function returns a value and a fatal assertion can be
    // used only in a void function.
    EXPECT_TRUE(interface::discovery::classify_entry_parameters(launch, std::move(definitions), "pcml"));
    return launch.interface;
}

TEST(DiscoveredValues, AnInterfaceTheDiscoveryMadeCanBeLaunchedWithValuesAlone) {
    struct Case {
        std::string_view data;
        bool value_only;
    };
    // What rules an entry out is its shape: an output parameter or an array of three cannot be
    // filled from one supplied text. A missing name or CCSID does not, since the CCSID can come
    // from the job.
    const Case cases[] = {
        {R"(<data name="N" type="int" length="4" usage="input"/>)", true},
        {R"(<data name="C" type="char" length="10" ccsid="37" usage="input"/>)", true},
        {R"(<data type="char" length="10" usage="input"/>)", true},  // no name, the job's CCSID
        {R"(<data name="D" type="packed" length="7" precision="2" usage="input"/>)"
         R"(<data name="V" type="varchar" length="20" ccsid="273" usage="input"/>)",
         true},
        {R"(<data name="O" type="char" length="10" ccsid="37" usage="output"/>)", false},
        {R"(<data name="A" type="char" length="10" ccsid="37" count="3" usage="input"/>)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discovered::probe_discovered_arguments(pcml_interface(c.data)), c.value_only) << c.data;
    // An interface without parameters has no values to ask for, so it does not qualify.
    EXPECT_FALSE(discovered::probe_discovered_arguments(parse_json(
        R"({"state":"knownZero","minimumParameters":0,"maximumParameters":0,"parameters":[]})").as_object()));
    // Names, counts and issue codes are absent here, which shows that the probe does not depend on
    // them.
    EXPECT_TRUE(discovered::probe_discovered_arguments(parse_json(
        R"({"state":"knownParameters","parameters":[{"position":1,"type":"int32","byteLength":4,"scale":0,)"
        R"("passing":"reference","usage":"input"}]})").as_object()));
}

LaunchParameters supplied(std::vector<std::string_view> values) {
    std::string list;
    // Positions start at 1 and are numbered in the order given. The list must not be empty,
    // because parse_discovered_values refuses that and value() would then fail.
    for (std::size_t i = 0; i < values.size(); ++i)
        list += (i ? "," : "") + std::string(R"({"position":)") + std::to_string(i + 1) +
                R"(,"value":)" + json_text(json::value(values[i])) + "}";
    return discovered::parse_discovered_values(parse_json(R"({"mode":"discovered","values":[)" + list + "]}")).value();
}

TEST(DiscoveredValues, SuppliedValuesMeetTheFreshInterface) {
    // The integer of length 2 can be encoded at once, while the character field names no CCSID and
    // has to wait for the job. The test needs one parameter of either kind.
    const auto interface = pcml_interface(R"(<data name="N" type="int" length="2" usage="input"/>)"
                                          R"(<data name="C" type="char" length="4" usage="input"/>)");
    auto parameters = supplied({"-2", "AB"});
    ASSERT_TRUE(discovered::apply_supplied_values(parameters, interface));
    // Applying the values turns the object into an ordinary set of encoded and deferred
    // parameters, so it no longer counts as discovered.
    EXPECT_FALSE(parameters.discovered());
    ASSERT_EQ(parameters.encoded.size(), 2u);
    EXPECT_EQ(parameters.encoded[0].size(), 2u);
    // -2 in two big-endian bytes is FF FE, so the high byte comes first.
    EXPECT_EQ(parameters.encoded[0][0], 0xFF);
    ASSERT_TRUE(parameters.deferred[1]);
    EXPECT_EQ(parameters.deferred[1]->text.view(), "AB");
    // The job's CCSID decides the deferred character.
    EXPECT_TRUE(check_argument_ccsid(parameters, 37));
    auto euro = supplied({"1", "€"});
    // The euro sign passes here because representability cannot be judged without a CCSID. The
    // check against the job decides it: 37 has no euro sign, 1140 has one.
    ASSERT_TRUE(discovered::apply_supplied_values(euro, interface));
    EXPECT_EQ(check_argument_ccsid(euro, 37).error().display(),
              "fixed character argument is not representable in its CCSID");
    EXPECT_TRUE(check_argument_ccsid(euro, 1140));
    // The deferred text that passed for 37 is refused for this value, and the message blames the
    // job, not the argument.
    EXPECT_EQ(check_argument_ccsid(parameters, 65535).error().display(), "actual target job CCSID is unsupported");

    // Three values against two parameters: refused, the supplied values kept.
    auto three = supplied({"1", "A", "B"});
    EXPECT_EQ(discovered::apply_supplied_values(three, interface).error().display(),
              "supplied values do not match the fresh discovered parameter count");
    // A refused call must leave the object as it was, still discovered and with its three values,
    // so that a caller can go on using it.
    EXPECT_TRUE(three.discovered());
    EXPECT_EQ(three.supplied->size(), 3u);
    // Manual parameters pass unchanged.
    auto none = parse_launch_parameters(parse_json(R"({"mode":"confirmedNone"})"), false).value();
    // Without supplied values there is nothing to apply, so the mismatch with the two-parameter
    // interface is not an error here.
    EXPECT_TRUE(discovered::apply_supplied_values(none, interface));
}

TEST(DiscoveredValues, ExplicitCharacterCcsidMustBeTheJobs) {
    auto manual = parse_launch_parameters(
        parse_json(R"({"mode":"manual","definitions":[{"position":1,"passing":"reference","usage":"input",)"
                   R"("type":"char","byteLength":4,"scale":null,"ccsid":37}],"values":[{"position":1,"value":"A"}]})"),
        false);
    ASSERT_TRUE(manual);
    EXPECT_TRUE(check_argument_ccsid(*manual, 37));
    // A stated CCSID is not converted to that of the job. The refusal holds although A is the byte
    // C1 in both code pages, so the comparison is of the numbers and not of the bytes.
    EXPECT_EQ(check_argument_ccsid(*manual, 273).error().display(),
              "explicit character argument CCSID must match actual target job CCSID 273");
}

TEST(DiscoveredValues, ValidationAgainstTheInterface) {
    // One int32 parameter serves the whole table; the interface is what varies.
    auto one_int = parse_launch_parameters(
        parse_json(R"({"mode":"manual","definitions":[{"position":1,"passing":"reference","usage":"input",)"
                   R"("type":"int32","byteLength":4,"scale":0}],"values":[{"position":1,"value":"1"}]})"),
        false).value();
    struct Case {
        std::string_view interface;
        std::string_view outcome;
    };
    // The interfaces are deliberately partial: a member that is absent is not checked, so each
    // case can state just the one that matters. An unavailable interface accepts the manual
    // definition. A null type with the unresolved issue code is accepted as open, but a stated
    // type with the same code is contradictory and refused. A differing name is no reason to
    // refuse.
    const Case cases[] = {
        {R"({"issueCodes":["opm_debug_launch_unsupported"]})", "typed OPM launch is unsupported"},
        {R"({"maximumParameters":0})", "argument count contradicts native program metadata"},
        {R"({"minimumParameters":2})", "argument count contradicts native program metadata"},
        {R"({"state":"knownZero"})", "parameters contradict zero-argument interface"},
        {R"({"state":"unsupported"})", "discovered parameter ABI is unsupported"},
        {R"({"state":"unavailable","parameters":[]})", "accepted"},
        {R"({"parameters":[{},{}]})", "parameter count contradicts discovered entry"},
        {R"({"parameters":[{"type":"int16"}]})", "parameter definition contradicts discovered entry interface"},
        {R"({"parameters":[{"type":"int32","name":"OTHER","ccsid":null}]})", "accepted"},
        {R"({"parameters":[{"type":null,"issueCodes":["parameter_type_unresolved"]}]})", "accepted"},
        {R"({"parameters":[{"type":"int32","issueCodes":["parameter_type_unresolved"]}]})",
         "discovered parameter shape is unsupported"},
    };
    for (const auto& c : cases) {
        auto valid = validate_discovered_parameters(one_int, parse_json(c.interface).as_object());
        // The explicit std::string gives both branches of the conditional one type.
        EXPECT_EQ(valid ? std::string("accepted") : valid.error().display(), c.outcome) << c.interface;
    }
    // A length the discovery left open accepts any length the definition gives.
    auto char9 = parse_launch_parameters(
        parse_json(R"({"mode":"manual","definitions":[{"position":1,"passing":"reference","usage":"input",)"
                   R"("type":"char","byteLength":9,"scale":null,"ccsid":37}],"values":[{"position":1,"value":"A"}]})"),
        false).value();
    // The null byteLength comes with its matching issue code, while type and CCSID are stated and
    // agree with the definition.
    EXPECT_TRUE(validate_discovered_parameters(
        char9, parse_json(R"({"parameters":[{"position":1,"type":"char","byteLength":null,"ccsid":37,)"
                          R"("issueCodes":["parameter_byte_length_unresolved"]}]})").as_object()));
    // Zero arguments need a consistent zero-argument interface.
    auto none = parse_launch_parameters(parse_json(R"({"mode":"confirmedNone"})"), false).value();
    // Stricter than for a manual parameter, which an unavailable interface lets through: a claim
    // of no arguments has to be confirmed by the metadata.
    EXPECT_EQ(validate_discovered_parameters(none, parse_json(R"({"state":"unavailable"})").as_object()).error().display(),
              "zero confirmation contradicts program metadata");
    EXPECT_TRUE(validate_discovered_parameters(
        none, parse_json(R"({"state":"knownZero","minimumParameters":0,"maximumParameters":0,"parameters":[]})")
                  .as_object()));
}

}  // namespace
}  // namespace discovered_test
