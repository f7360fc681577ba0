// The host APIs through the running server: a whole user space read back in
// one RLE-compressed receiver, and list and reply knobs set over the control
// endpoint.

#include "host-sim/src/rmtcmd/rle.hpp"
#include "host-sim/src/wire/ccsid.hpp"
#include "host-sim/src/wire/datastream.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"
#include "host-sim/tests/programs/call_wire.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <algorithm>

namespace programs_test {
namespace {

using hostsim::testing::HostSim;
using hostsim::wire::Bytes;
using namespace hostsim_test;
using Param = CommandClient::Param;
using namespace hostsim_call_test;

// The steps build on each other: the space is created and read back while still untouched, then
// lists overwrite it and the header is read again.
TEST(ProgramsProcess, WholeSpacesAndListKnobsOverTheWire) {
    constexpr std::uint32_t kSize = 16000000;
    hostsim::testing::Options o;
    o.tls = hostsim::testing::TlsIdentity::None;
    // One source file with one member, which is why the list header below must count exactly 1
    // entry.
    o.extra["libraries"] = boost::json::parse(R"([{"name": "DEMO", "sourceFiles": [{"name": "QRPGLESRC",
        "members": [{"name": "ORDERS", "type": "RPGLE"}]}]}])");
    auto sim = HostSim::start(o);
    ASSERT_TRUE(sim) << sim.error();
    CommandClient c((*sim)->port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(c.start_rc, 0u);

    // A qualified name is 20 bytes: the object name padded to 10, then the library padded to 10.
    auto space = field("REZOZEVE", 10);
    auto qtemp = field("QTEMP", 10);
    space.insert(space.end(), qtemp.begin(), qtemp.end());
    // The initial value 0x40 fills the space, so the untouched space is one long run of equal
    // bytes.
    auto created = c.call(
        "QSYS", "QUSCRTUS",
        {input(space), input(field("ZEZUZ", 10)), input(be32(kSize)), input(Bytes{0x40}), input(field("*CHANGE", 10)),
         input(field("WORK SPACE", 50)), input(field("*YES", 10)), Param{{}, 8, 33}});
    ASSERT_EQ(u16(created, 20), 0);

    auto read = [&](std::uint32_t length) {
        return c.call("QSYS", "QUSRTVUS",
                      {input(space), input(be32(1)), input(be32(length)), Param{{}, length, 22}, Param{{}, 8, 33}});
    };
    auto whole = read(kSize);
    ASSERT_EQ(u16(whole, 20), 0);
    // 16,000,000 equal bytes have to arrive in a reply of under 100,000, which only holds if the
    // receiver travels compressed.
    EXPECT_LT(whole.size(), 100000u);  // compressed
    auto received = outputs(whole);
    // Only the receiver and the error code come back, in call order; the input parameters are not
    // among the outputs.
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(received[0].size(), kSize);
    // Counting the blanks checks the content of the expanded data, not just its length.
    EXPECT_EQ(std::count(received[0].begin(), received[0].end(), 0x40), kSize);

    auto file = field("QRPGLESRC", 10);
    auto demo = field("DEMO", 10);
    file.insert(file.end(), demo.begin(), demo.end());
    auto list = [&] {
        return c.call("QSYS", "QUSLMBR",
                      {input(space), input(field("MBRL0200", 8)), input(file), input(field("*ALL", 10)),
                       input(Bytes{0xF0}), Param{{}, 8, 33}});
    };
    // The list has to be made before the header is read, as it replaces the blanks at the start of
    // the space.
    ASSERT_EQ(u16(list(), 20), 0);
    auto header = outputs(read(192));
    ASSERT_EQ(header.size(), 2u);
    EXPECT_EQ(header[0][103], 0xC3);  // C
    EXPECT_EQ(u32(header[0], 132), 1u);

    // The fault changes only the status byte the list writes into the space; the call itself still
    // returns 0. With once set, it serves a single list.
    ASSERT_TRUE((*sim)->set_fault(
        {.name = "list-status", .server = "command", .request = "QUSLMBR", .once = true, .value = 'P'}));
    ASSERT_EQ(u16(list(), 20), 0);
    EXPECT_EQ(outputs(read(192))[0][103], 0xD7);  // P

    // A reply fault that names a program hits that program's calls only.
    ASSERT_TRUE((*sim)->set_fault({.name = "reply-id", .server = "command", .request = "QUSRTVUS", .once = true}));
    // This call runs while the fault for QUSRTVUS is pending and must neither be hit by it nor use
    // it up. The first read then gets 0xFFFF, and the second is back to 0x8003 because the fault
    // was spent.
    EXPECT_EQ(u16(list(), 18), 0x8003);
    EXPECT_EQ(u16(read(192), 18), 0xFFFF);
    EXPECT_EQ(u16(read(192), 18), 0x8003);
    c.end_job();
}

// The message ids of a failed call reply (detailed form: severity, then id).
std::vector<std::string> message_ids(const Bytes& reply) {
    std::vector<std::string> ids;
    auto items = hostsim::wire::parse_items(reply, 24);
    // A reply that cannot be parsed gives an empty list, so a comparison with an expected id fails
    // instead of passing unnoticed.
    if (!items) return ids;
    for (const auto& it : *items) {
        // The id's length is at offset 8 and its text starts at 12, so a shorter item cannot hold
        // one and is passed over.
        if (it.data.size() < 12) continue;
        auto n = u32(Bytes(it.data.begin(), it.data.end()), 8);
        // An id that does not decode is kept as "?", so the number of messages stays right.
        ids.push_back(hostsim::wire::decode(it.data.subspan(12, n), 37).value_or("?"));
    }
    return ids;
}

// Optional parameters may be left off, but a call with too few or too many must be refused with
// CPD0172. QUSROBJD is tried with 4 to 8 parameters, of which 5, 6 and 7 are accepted; for
// QWCRSSTS 5 and 7 are accepted, 4 and 8 refused.
TEST(ProgramsProcess, OptionalParameterGroupsOfTheApis) {
    auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    CommandClient c((*sim)->port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(c.start_rc, 0u);
    // The library must exist first, because an accepted QUSROBJD case is recognised by return code
    // 0 and so has to find its object.
    ASSERT_EQ(u16(c.run("CRTLIB LIB(OPT)"), 20), 0);
    // The length passed as the second parameter matches the receiver's size. The name literal is
    // already in 10-byte columns, OPT and seven blanks before QSYS, since a library is an object
    // of QSYS.
    const std::vector<Param> objd = {Param{{}, 90, 22}, input(be32(90)), input(field("OBJD0100", 8)),
                                     input(field("OPT       QSYS", 20)), input(field("*LIB", 10))};
    const std::vector<Param> ssts = {Param{{}, 148, 22}, input(be32(148)), input(field("SSTS0200", 8)),
                                     input(field("*NO", 10)), Param{{}, 8, 33}};
    // Takes the base list by value, so objd and ssts stay unchanged for the other cases.
    auto with = [](std::vector<Param> params, std::vector<Param> more) {
        params.insert(params.end(), more.begin(), more.end());
        return params;
    };
    struct Case {
        const char* program;
        std::vector<Param> params;
        bool accepted;
    };
    const Case cases[] = {
        {"QUSROBJD", std::vector<Param>(objd.begin(), objd.end() - 1), false},
        {"QUSROBJD", objd, true},  // without the error code
        {"QUSROBJD", with(objd, {Param{{}, 8, 33}}), true},
        {"QUSROBJD", with(objd, {Param{{}, 8, 33}, input(field("*", 10))}), true},  // ASP control
        {"QUSROBJD", with(objd, {Param{{}, 8, 33}, input(field("*", 10)), input(field("X", 1))}), false},
        {"QWCRSSTS", std::vector<Param>(ssts.begin(), ssts.end() - 1), false},
        {"QWCRSSTS", ssts, true},
        {"QWCRSSTS", with(ssts, {input(be32(0)), input(be32(0))}), true},  // pool selection and its size
        {"QWCRSSTS", with(ssts, {input(be32(0)), input(be32(0)), input(be32(0))}), false},
    };
    for (const auto& k : cases) {
        auto reply = c.call("QSYS", k.program, k.params);
        // The checks below read at fixed offsets and parse items from byte 24, so a shorter reply
        // must stop the test here.
        ASSERT_GE(reply.size(), 24u) << k.program << " " << k.params.size();
        EXPECT_EQ(u16(reply, 20) == 0, k.accepted) << k.program << " " << k.params.size();
        if (!k.accepted) {
            // Compares the whole list, so a second message beside CPD0172 fails as well.
            EXPECT_EQ(message_ids(reply), std::vector<std::string>{"CPD0172"}) << k.program << " " << k.params.size();
        }
    }
    c.end_job();
}

}  // namespace
}  // namespace programs_test
