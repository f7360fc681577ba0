// Starts the host-sim binary and talks to it over loopback.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/rmtcmd/rle.hpp"
#include "host-sim/src/wire/ccsid.hpp"
#include "host-sim/src/wire/datastream.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <set>

namespace {

using hostsim::testing::HostSim;
using hostsim::wire::Bytes;
using namespace hostsim_test;

Bytes attributes_request(const hostsim::auth::Seed& seed) {
    hostsim::wire::Writer w;
    w.u32(52);
    w.u16(0);
    w.u16(0xE009);
    w.u32(0);
    w.u32(0);
    w.u16(0);
    w.u16(0x7003);
    w.u32(10);
    w.u16(0x1101);
    w.u32(1);
    w.u32(8);
    w.u16(0x1102);
    w.u16(10);
    w.u32(14);
    w.u16(0x1103);
    w.bytes(seed);
    return w.take();
}

Bytes signon_request(const Bytes& substitute, const std::string& user) {
    hostsim::wire::Writer w;
    auto uid = hostsim::auth::user_id_field(user);
    w.u32(0);
    w.u16(0);
    w.u16(0xE009);
    w.u32(0);
    w.u32(0);
    w.u16(1);
    w.u16(0x7004);
    w.u8(substitute.size() == 8 ? 1 : 3);
    w.u32(10);
    w.u16(0x1113);
    w.u32(1200);
    w.u32(static_cast<std::uint32_t>(substitute.size() + 6));
    w.u16(0x1105);
    w.bytes(substitute);
    w.u32(16);
    w.u16(0x1104);
    w.bytes(uid);
    w.u32(7);
    w.u16(0x1128);
    w.u8(1);
    w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
    return w.take();
}

struct SignOnReplies {
    Bytes attributes;
    Bytes info;  // empty when the attribute exchange failed
};

// Runs both sign-on exchanges; returns both replies.
SignOnReplies sign_on_replies(std::uint16_t port, int level, const std::string& user, const std::string& password) {
    RawClient c(port);
    EXPECT_TRUE(c.connected());
    hostsim::auth::Seed client_seed{1, 2, 3, 4, 5, 6, 7, 8};
    c.send(attributes_request(client_seed));
    auto attrs = c.frame();
    EXPECT_GE(attrs.size(), 42u);
    if (attrs.size() < 42) return {attrs, {}};
    EXPECT_EQ(u16(attrs, 18), 0xF003);
    EXPECT_EQ(u32(attrs, 20), 0u);
    EXPECT_EQ(u16(attrs, 40), 10);
    auto items = hostsim::wire::parse_items(attrs, 24);
    EXPECT_TRUE(items.has_value());
    hostsim::auth::Seed server_seed{};
    for (const auto& it : *items) {
        if (it.cp == 0x1103) std::copy(it.data.begin(), it.data.end(), server_seed.begin());
        if (it.cp == 0x1119) {
            EXPECT_EQ(it.data[0], level);
        }
    }
    auto sub = hostsim::auth::expected_substitute(level, user, password, client_seed, server_seed);
    EXPECT_TRUE(sub.has_value());
    c.send(signon_request(*sub, user));
    return {attrs, c.frame()};
}

// Runs both sign-on exchanges; returns the sign-on return code.
std::uint32_t sign_on(std::uint16_t port, int level, const std::string& user, const std::string& password) {
    auto reply = sign_on_replies(port, level, user, password).info;
    EXPECT_GE(reply.size(), 24u);
    if (reply.size() < 24) return 0xFFFFFFFF;
    EXPECT_EQ(u16(reply, 18), 0xF004);
    return u32(reply, 20);
}

// The data of the first item `cp` of a reply whose items start at `first`.
std::optional<Bytes> item_data(const Bytes& reply, std::size_t first, std::uint16_t cp) {
    auto items = hostsim::wire::parse_items(reply, first);
    if (!items) return std::nullopt;
    for (const auto& it : *items) {
        if (it.cp == cp) return Bytes(it.data.begin(), it.data.end());
    }
    return std::nullopt;
}

TEST(HostSimProcess, StartsSignsOnAndStops) {
    for (int level : {0, 2}) {
        auto sim =
            HostSim::start({.password_level = level, .users = {{"TESTUSER", "Secret1"}, {"OLDUSER", "x", "revoked"}}});
        ASSERT_TRUE(sim) << sim.error();
        auto& s = **sim;
        ASSERT_NE(s.port("signon"), 0);
        ASSERT_NE(s.tls_port("signon"), 0);
        EXPECT_EQ(sign_on(s.port("signon"), level, "TESTUSER", "Secret1"), 0u);
        EXPECT_EQ(sign_on(s.port("signon"), level, "TESTUSER", level == 0 ? "WRONG" : "secret1"), 0x0003000Bu);
        EXPECT_EQ(sign_on(s.port("signon"), level, "NOBODY", "x"), 0x00020001u);
        EXPECT_EQ(sign_on(s.port("signon"), level, "OLDUSER", "x"), 0x00020002u);
        auto pid = s.pid();
        s.stop();
        EXPECT_NE(::kill(pid, 0), 0);
    }
}

TEST(HostSimProcess, SignOnNamesItsJobAndAnswersWithTheUsersCcsid) {
    hostsim::testing::Options o;
    o.tls = hostsim::testing::TlsIdentity::None;
    o.extra["users"] = boost::json::parse(R"([{"name": "TESTUSER", "password": "Secret1"},
        {"name": "DANISH", "password": "Secret2", "jobCcsid": 277}])");
    auto sim = HostSim::start(o);
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    struct Case {
        const char* user;
        const char* password;
        std::uint32_t rc;
        std::uint32_t ccsid;
    };
    std::vector<std::string> job_names;
    for (const auto& c : {Case{"TESTUSER", "Secret1", 0, 37}, Case{"DANISH", "Secret2", 0, 277},
                          Case{"DANISH", "wrong", 0x0003000B, 277}}) {
        auto replies = sign_on_replies(s.port("signon"), 2, c.user, c.password);
        auto job = item_data(replies.attributes, 42, 0x111F);
        ASSERT_TRUE(job) << c.user;
        ASSERT_GT(job->size(), 4u);
        EXPECT_EQ(u32(*job, 0), 37u);
        auto name = *hostsim::wire::decode(wire_slice(*job, 4, job->size() - 4), 37);
        EXPECT_EQ(name.size(), 21u) << name;
        EXPECT_TRUE(name.ends_with("/QUSER/QZSOSIGN")) << name;
        EXPECT_NE(name.substr(0, 6), "000000");
        job_names.push_back(name);
        ASSERT_GE(replies.info.size(), 24u);
        EXPECT_EQ(u32(replies.info, 20), c.rc) << c.user;
        auto ccsid = item_data(replies.info, 24, 0x1114);
        ASSERT_TRUE(ccsid) << c.user;
        EXPECT_EQ(u32(*ccsid, 0), c.ccsid) << c.user;
    }
    // Every connection is its own server job.
    EXPECT_EQ(std::set<std::string>(job_names.begin(), job_names.end()).size(), job_names.size());
}

// A date item of the sign-on reply (year, month, day, hour, minute,
// second) in local time, as seconds since the epoch.
std::optional<std::time_t> signon_date(const Bytes& reply, std::uint16_t cp) {
    auto d = item_data(reply, 24, cp);
    if (!d || d->size() != 8) return std::nullopt;
    std::tm tm{};
    tm.tm_year = u16(*d, 0) - 1900;
    tm.tm_mon = (*d)[2] - 1;
    tm.tm_mday = (*d)[3];
    tm.tm_hour = (*d)[4];
    tm.tm_min = (*d)[5];
    tm.tm_sec = (*d)[6];
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST(HostSimProcess, SignOnInformationCarriesTheProfilesDates) {
    auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    const auto before = std::time(nullptr);
    const auto first = sign_on_replies(s.port("signon"), 2, "TESTUSER", "Secret1").info;
    const auto between = std::time(nullptr);
    const auto second = sign_on_replies(s.port("signon"), 2, "TESTUSER", "Secret1").info;
    const auto refused = sign_on_replies(s.port("signon"), 2, "TESTUSER", "wrong").info;

    const auto current = signon_date(first, 0x1106);
    ASSERT_TRUE(current);
    EXPECT_GE(*current, before);
    EXPECT_LE(*current, between);
    // The profile's first sign-on has no earlier one: its own date stands.
    EXPECT_EQ(signon_date(first, 0x1107), current);
    // The next sign-on names this one as its previous.
    EXPECT_EQ(item_data(second, 24, 0x1107), item_data(first, 24, 0x1106));
    EXPECT_GE(signon_date(second, 0x1106), current);
    // The password expires with the profile, not with the sign-on.
    const auto expires = signon_date(first, 0x1108);
    ASSERT_TRUE(expires);
    EXPECT_GT(*expires, *current + 89 * 86400);
    EXPECT_EQ(item_data(second, 24, 0x1108), item_data(first, 24, 0x1108));
    // A refused sign-on carries no dates and does not count.
    EXPECT_FALSE(item_data(refused, 24, 0x1106));
    EXPECT_EQ(item_data(sign_on_replies(s.port("signon"), 2, "TESTUSER", "Secret1").info, 24, 0x1107),
              item_data(second, 24, 0x1106));
}

TEST(HostSimProcess, RuntimeFaultsApplyAndClear) {
    auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    ASSERT_TRUE(s.set_fault({.name = "hang", .server = "signon", .once = true}));
    {
        RawClient c(s.port("signon"));
        c.send(attributes_request({}));
        EXPECT_TRUE(c.silent_for_a_moment());
    }
    ASSERT_TRUE(
        s.set_fault({.name = "return-code", .server = "signon", .request = "signon-info", .value = 0x0003000C}));
    EXPECT_EQ(sign_on(s.port("signon"), 2, "TESTUSER", "Secret1"), 0x0003000Cu);
    ASSERT_TRUE(s.clear_faults());
    EXPECT_EQ(sign_on(s.port("signon"), 2, "TESTUSER", "Secret1"), 0u);
    EXPECT_FALSE(s.set_fault({.name = "no-such-fault"}));
}

// The message ids of a run-command or failed call reply (detailed form).
std::vector<std::string> message_ids(const Bytes& reply) {
    std::vector<std::string> ids;
    auto items = hostsim::wire::parse_items(reply, 24);
    if (!items) return ids;
    for (const auto& it : *items) {
        // Detailed form: severity field, then the id field.
        std::size_t at = 4 + 4;
        std::uint32_t n = (it.data[at] << 24) | (it.data[at + 1] << 16) | (it.data[at + 2] << 8) | it.data[at + 3];
        ids.push_back(*hostsim::wire::decode(it.data.subspan(at + 4, n), 37));
    }
    return ids;
}

TEST(HostSimProcess, RunsCommandsAndProgramsInOneJobPerConnection) {
    auto sim = HostSim::start({.password_level = 3, .tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    {
        CommandClient bad(s.port("command"), 3, "TESTUSER", "nope");
        EXPECT_EQ(bad.start_rc, 0x0003000Bu);
    }
    CommandClient c(s.port("command"), 3, "TESTUSER", "Secret1");
    ASSERT_EQ(c.start_rc, 0u);
    EXPECT_EQ(c.ccsid, 37u);
    EXPECT_EQ(s.jobs()->size(), 1u);

    auto ok = c.run("CRTLIB LIB(DEMO) TEXT('Demo library')");
    EXPECT_EQ(u16(ok, 20), 0);
    EXPECT_EQ(message_ids(ok), std::vector<std::string>{"CPC2102"});
    auto again = c.run("crtlib demo");
    EXPECT_NE(u16(again, 20), 0);
    EXPECT_EQ(message_ids(again), std::vector<std::string>{"CPF2111"});
    auto missing = c.run("NOSUCHCMD X");
    EXPECT_EQ(message_ids(missing), (std::vector<std::string>{"CPD0030", "CPF0006"}));
    EXPECT_EQ(u16(c.run("CRTSRCPF FILE(DEMO/QCLSRC) RCDLEN(92)"), 20), 0);
    EXPECT_EQ(u16(c.run("ADDPFM FILE(DEMO/QCLSRC) MBR(HELLO) SRCTYPE(CLP)"), 20), 0);
    EXPECT_EQ(u16(c.run("CHKOBJ OBJ(DEMO/QCLSRC) OBJTYPE(*FILE) MBR(HELLO)"), 20), 0);
    EXPECT_EQ(message_ids(c.run("CHKOBJ OBJ(QCLSRC) OBJTYPE(*FILE)")), std::vector<std::string>{"CPF9801"});
    EXPECT_EQ(u16(c.run("ADDLIBLE DEMO"), 20), 0);
    EXPECT_EQ(u16(c.run("CHKOBJ OBJ(QSYS/QCMDEXC) OBJTYPE(*PGM)"), 20), 0);
    EXPECT_EQ(u16(c.run("CHKOBJ OBJ(QCLSRC) OBJTYPE(*FILE) MBR(HELLO)"), 20), 0);

    // QCMDEXC: the command text and its length as packed decimal (15,5).
    auto text = *hostsim::wire::encode("RMVM FILE(DEMO/QCLSRC) MBR(HELLO)", 37);
    Bytes length = {0x00, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x0F};
    auto called = c.call(
        "QSYS", "QCMDEXC",
        {CommandClient::Param{text, static_cast<std::uint32_t>(text.size()), 11}, CommandClient::Param{length, 8, 11}});
    EXPECT_EQ(u16(called, 18), 0x8003);
    EXPECT_EQ(u16(called, 20), 0);
    EXPECT_EQ(message_ids(c.run("CHKOBJ OBJ(QCLSRC) OBJTYPE(*FILE) MBR(HELLO)")), std::vector<std::string>{"CPF9815"});
    // QUSROBJD: the receiver comes back RLE-compressed (usage 22), the error
    // code (in/out, all zero) plain with its trailing zeros dropped (usage 13).
    auto describe =
        c.call("QSYS", "QUSROBJD",
               {CommandClient::Param{{}, 180, 22}, CommandClient::Param{{0, 0, 0, 180}, 4, 11},
                CommandClient::Param{*hostsim::wire::encode("OBJD0200", 37), 8, 11},
                CommandClient::Param{hostsim::wire::name_field("DEMO      QSYS", 20), 20, 11},
                CommandClient::Param{hostsim::wire::name_field("*LIB", 10), 10, 11}, CommandClient::Param{{}, 8, 33}});
    ASSERT_EQ(u16(describe, 20), 0) << ::testing::PrintToString(message_ids(describe));
    EXPECT_EQ(u16(describe, 22), 2);
    auto outputs = hostsim::wire::parse_items(describe, 24);
    ASSERT_TRUE(outputs);
    ASSERT_EQ(outputs->size(), 2u);
    const auto& receiver = (*outputs)[0];
    EXPECT_EQ(u32(Bytes(receiver.data.begin(), receiver.data.end()), 0), 180u);
    EXPECT_EQ(receiver.data[4] << 8 | receiver.data[5], 22);
    auto expanded = hostsim::rmtcmd::rle_expand(receiver.data.subspan(6), 180);
    ASSERT_TRUE(expanded) << expanded.error();
    EXPECT_EQ(*hostsim::wire::decode(wire_slice(*expanded, 8, 10), 37), "DEMO      ");
    EXPECT_EQ(*hostsim::wire::decode(wire_slice(*expanded, 18, 10), 37), "QSYS      ");
    EXPECT_EQ(*hostsim::wire::decode(wire_slice(*expanded, 100, 12), 37), "Demo library");
    const auto& error_code = (*outputs)[1];
    EXPECT_EQ(error_code.data.size(), 6u);
    EXPECT_EQ(error_code.data[5], 13);

    auto unknown = c.call("QSYS", "NOPGM", {CommandClient::Param{{}, 10, 22}});
    EXPECT_NE(u16(unknown, 20), 0);
    EXPECT_EQ(message_ids(unknown), std::vector<std::string>{"CPF9811"});

    c.end_job();
    EXPECT_TRUE(s.jobs()->empty());
    {
        CommandClient dropped(s.port("command"), 3, "TESTUSER", "Secret1");
        EXPECT_EQ(s.jobs()->size(), 1u);
    }
    // The disconnect ends the job; poll the control endpoint until it is gone.
    for (int i = 0; i < 6000 && !s.jobs()->empty(); ++i) ::usleep(5000);  // up to 30 s on a loaded machine
    EXPECT_TRUE(s.jobs()->empty());
}

// Faults that name a CL command hit only its runs: a failing command does not
// run at all, a lost reply comes after the command ran, a lost job before.
TEST(HostSimProcess, CommandFaultsNameTheCommandTheyHit) {
    auto sim = HostSim::start({.password_level = 2, .tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    CommandClient c(s.port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(c.start_rc, 0u);
    ASSERT_TRUE(s.set_fault({.name = "fail-command", .server = "command", .request = "RMVENVVAR", .once = true}));
    EXPECT_EQ(message_ids(c.run("ADDENVVAR ENVVAR(ZVAR) VALUE('x') LEVEL(*JOB)")), std::vector<std::string>{"CPCA980"});
    auto failed = c.run("RMVENVVAR ENVVAR(ZVAR) LEVEL(*JOB)");
    EXPECT_EQ(u16(failed, 20), 0x0400);
    EXPECT_EQ(message_ids(failed), std::vector<std::string>{"CPF9898"});
    // It did not run: the variable is still there, and the fault is used up.
    EXPECT_EQ(message_ids(c.run("RMVENVVAR ENVVAR(ZVAR) LEVEL(*JOB)")), std::vector<std::string>{"CPCA981"});
    EXPECT_EQ(message_ids(c.run("RMVENVVAR ENVVAR(ZVAR) LEVEL(*JOB)")), std::vector<std::string>{"CPFA981"});

    // The reply of the named command is lost; other commands are answered.
    ASSERT_TRUE(s.set_fault({.name = "close", .server = "command", .request = "CRTLIB", .once = true}));
    EXPECT_EQ(u16(c.run("CHKOBJ OBJ(QSYS/QCMDEXC) OBJTYPE(*PGM)"), 20), 0);
    EXPECT_TRUE(c.run("CRTLIB LIB(LOSTREPLY)").empty());
    CommandClient next(s.port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(next.start_rc, 0u);
    EXPECT_EQ(message_ids(next.run("CRTLIB LIB(LOSTREPLY)")), std::vector<std::string>{"CPF2111"});
    auto counts = s.control({{"requestCounts", true}});
    ASSERT_TRUE(counts) << counts.error();
    const auto& command = counts->at("requests").at("command").as_object();
    EXPECT_FALSE(command.contains("CRTLIB")) << boost::json::serialize(command);
    EXPECT_EQ(command.at("run-command").to_number<int>(), 7) << boost::json::serialize(command);
    // Counted by CL command too, run or failed (the fault's failure included).
    const auto& commands = counts->at("commands").as_object();
    EXPECT_EQ(commands.at("RMVENVVAR").to_number<int>(), 3) << boost::json::serialize(commands);
    EXPECT_EQ(commands.at("CRTLIB").to_number<int>(), 2) << boost::json::serialize(commands);

    // The job is lost as the named command arrives: no reply, and the
    // command never ran (a later CRTLIB of the same library succeeds).
    ASSERT_TRUE(s.set_fault({.name = "job-lost", .server = "command", .request = "CRTLIB", .once = true}));
    EXPECT_EQ(u16(next.run("CHKOBJ OBJ(QSYS/QCMDEXC) OBJTYPE(*PGM)"), 20), 0);
    EXPECT_TRUE(next.run("CRTLIB LIB(NEVERRAN)").empty());
    CommandClient third(s.port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(third.start_rc, 0u);
    auto created = third.run("CRTLIB LIB(NEVERRAN)");
    EXPECT_EQ(u16(created, 20), 0) << ::testing::PrintToString(message_ids(created));
}

// A request frame of the remote-command server with `template_length` bytes
// of template and items after the header.
Bytes command_request(std::uint16_t id, const Bytes& body, std::uint16_t template_length) {
    hostsim::wire::Writer w;
    w.u32(static_cast<std::uint32_t>(20 + body.size()));
    w.u16(0);
    w.u16(0xE008);
    w.u32(0);
    w.u32(0);
    w.u16(template_length);
    w.u16(id);
    w.bytes(body);
    return w.take();
}

TEST(HostSimProcess, CommandAttributeExchangeIsRequest1001) {
    auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    // The conversation exchanges attributes with 0x1001 and learns the job CCSID.
    CommandClient c((*sim)->port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(c.start_rc, 0u);
    EXPECT_EQ(c.ccsid, 37u);
    const Bytes attributes = {0, 0, 0x04, 0xB0, 0xF2, 0xF9, 0xF2, 0xF4, 0, 0, 0, 1, 0, 0};
    auto again = c.exchange(command_request(0x1001, attributes, 14));
    ASSERT_EQ(again.size(), 36u);
    EXPECT_EQ(u16(again, 18), 0x8001);
    // 0x1101 is the sign-on server's client-version code point, not a request
    // of this server: the host drops the connection.
    EXPECT_TRUE(c.exchange(command_request(0x1101, attributes, 14)).empty());
}

TEST(HostSimProcess, RunCommandTextInCcsidZeroIsInTheJobCcsid) {
    auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    CommandClient c((*sim)->port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(c.start_rc, 0u);
    ASSERT_EQ(c.ccsid, 37u);
    struct Case {
        std::uint32_t ccsid;
        std::string text;
        std::uint16_t rc;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {0, "CRTLIB LIB(ZERO)", 0, {"CPC2102"}},
        {37, "CRTLIB LIB(ZERO)", 0x0400, {"CPF2111"}},
        {1200, "CRTLIB LIB(ZERO2)", 0, {"CPC2102"}},
    };
    for (const auto& k : cases) {
        auto encoded = *hostsim::wire::encode(k.text, k.ccsid == 0 ? 37 : k.ccsid);
        hostsim::wire::Writer w;
        w.u8(6);
        w.u32(static_cast<std::uint32_t>(encoded.size() + 10));
        w.u16(0x1104);
        w.u32(k.ccsid);
        w.bytes(encoded);
        auto reply = c.exchange(command_request(0x1002, w.take(), 1));
        ASSERT_GE(reply.size(), 24u) << k.ccsid;
        EXPECT_EQ(u16(reply, 20), k.rc) << k.ccsid;
        EXPECT_EQ(message_ids(reply), k.ids) << k.ccsid;
    }
}

TEST(HostSimProcess, FramesBeforeSignOnAreBoundedToTheHandshake) {
    auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    struct Case {
        const char* server;
        std::uint16_t id;
        std::uint16_t request;
    };
    // Only the header of a 2 MiB request: the server refuses the length at
    // once instead of waiting for (and allocating) the rest.
    for (const auto& c :
         {Case{"signon", 0xE009, 0x7003}, Case{"command", 0xE008, 0x7001}, Case{"file", 0xE002, 0x7001}}) {
        RawClient raw(s.port(c.server));
        ASSERT_TRUE(raw.connected());
        hostsim::wire::Writer w;
        w.u32(2 * 1024 * 1024);
        w.u16(0);
        w.u16(c.id);
        w.u32(0);
        w.u32(0);
        w.u16(8);
        w.u16(c.request);
        raw.send(w.take());
        EXPECT_TRUE(raw.closed()) << c.server;
    }
    // Once a job runs, requests may be as long as any datastream.
    CommandClient c(s.port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(c.start_rc, 0u);
    auto long_command = c.run("SNDPGMMSG MSG('" + std::string(3000, 'x') + "')");
    ASSERT_GE(long_command.size(), 24u);
    EXPECT_EQ(u16(long_command, 18), 0x8002);
}

TEST(HostSimProcess, RefusesInvalidConfiguration) {
    hostsim::testing::Options o;
    o.tls = hostsim::testing::TlsIdentity::None;
    o.extra["passwordLevel"] = 7;
    auto sim = HostSim::start(o);
    ASSERT_FALSE(sim);
    EXPECT_NE(sim.error().find("passwordLevel"), std::string::npos) << sim.error();
}

}  // namespace

namespace {

// Users from --user-file sign on like users of the configuration, and their
// passwords never appear in the process's command line.
TEST(HostSimProcess, UsersFromAUserFile) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("user-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "users";
    {
        std::ofstream out(path, std::ios::binary);
        out << "FILEUSER:Pw4File\r\n\nsecond:Other9\n";
    }
    auto sim = HostSim::start({.users = {}, .tls = hostsim::testing::TlsIdentity::None,
                               .arguments = {"--user-file", path.string()}});
    ASSERT_TRUE(sim) << sim.error();
    EXPECT_EQ(sign_on((*sim)->port("signon"), 2, "FILEUSER", "Pw4File"), 0u);
    EXPECT_EQ(sign_on((*sim)->port("signon"), 2, "SECOND", "Other9"), 0u);
    EXPECT_EQ(sign_on((*sim)->port("signon"), 2, "FILEUSER", "Other9"), 0x0003000Bu);
    std::ifstream cmdline("/proc/" + std::to_string((*sim)->pid()) + "/cmdline", std::ios::binary);
    const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(arguments.find("--user-file"), std::string::npos);
    EXPECT_EQ(arguments.find("Pw4File"), std::string::npos);
    sim->reset();

    // A line without a colon is refused before the host starts.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "NOPASSWORD\n";
    }
    auto refused = HostSim::start({.users = {}, .tls = hostsim::testing::TlsIdentity::None,
                                   .arguments = {"--user-file", path.string()}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("NAME:PASSWORD"), std::string::npos) << refused.error();
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

std::int64_t control_number(HostSim& sim, const boost::json::object& request, const char* key) {
    auto answer = sim.control(request);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer || !answer->contains(key)) return -1;
    return answer->at(key).to_number<std::int64_t>();
}

// Waits (bounded) until the control answer's number reaches `wanted`.
bool wait_for_number(HostSim& sim, const boost::json::object& request, const char* key, std::int64_t wanted) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (control_number(sim, request, key) != wanted) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The connection limit comes from maxConnections and from the open-file limit
// (4 descriptors a connection, 64 kept back), the soft limit raised to the hard.
TEST(HostSimLoad, TheConnectionLimitCountsDescriptors) {
    const struct {
        const char* name;
        std::int64_t max_connections;
        std::optional<std::size_t> open_files;
        std::int64_t limit;
    } cases[] = {
        {"maxConnections", 3, std::nullopt, 3},
        {"open files", 256, 100, 9},
    };
    for (const auto& c : cases) {
        hostsim::testing::Options o{.tls = hostsim::testing::TlsIdentity::None, .open_files = c.open_files};
        o.extra["maxConnections"] = c.max_connections;
        auto sim = HostSim::start(o);
        ASSERT_TRUE(sim) << c.name << ": " << sim.error();
        EXPECT_EQ(control_number(**sim, {{"connections", true}}, "limit"), c.limit) << c.name;
    }
}

// Idle peers are closed at the sign-on time limit, on the host's clock; one
// connection over the limit is closed at once; a peer that signed on in time
// stays.
TEST(HostSimLoad, IdleConnectionsEndAtTheSignOnLimitAndExtraOnesAtOnce) {
    hostsim::testing::Options o{.password_level = 2, .tls = hostsim::testing::TlsIdentity::None};
    o.extra["maxConnections"] = 3;
    o.extra["signOnTimeoutMs"] = 5000;
    auto sim = HostSim::start(o);
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    const boost::json::object sleepers{{"clockSleepers", true}};

    auto signed_on = std::make_unique<CommandClient>(s.port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(signed_on->start_rc, 0u);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<RawClient>(i == 0 ? s.port("signon") : s.port("file")));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Both idle peers wait on the clock; the signed-on one's limit has ended.
    ASSERT_TRUE(wait_for_number(s, sleepers, "sleepers", 2));
    ASSERT_TRUE(wait_for_number(s, {{"connections", true}}, "served", 3));

    RawClient extra(s.port("command"));
    ASSERT_TRUE(extra.connected());
    extra.set_receive_timeout(60);
    EXPECT_TRUE(extra.closed()) << "one connection over the limit is closed at once";

    EXPECT_EQ(control_number(s, {{"advanceClock", 4999}}, "sleepers"), 2);
    EXPECT_EQ(control_number(s, {{"advanceClock", 1}}, "sleepers"), 0);
    for (auto& peer : idle) {
        peer->set_receive_timeout(60);
        EXPECT_TRUE(peer->closed());
    }
    // The signed-on job still answers.
    EXPECT_EQ(u16(signed_on->run("CRTLIB LIB(LATE)"), 20), 0);
}

// The web port gives each request's header signOnTimeoutMs, from the accept
// or the last reply, on the host's clock: a client that sends nothing, one
// whose header stops half-way, and one that waits after its reply are closed
// alike, and a complete request is served meanwhile.
TEST(HostSimLoad, WebClientsWithoutAWholeHeaderEndAtTheHeaderLimit) {
    hostsim::testing::Options o{.password_level = 2, .tls = hostsim::testing::TlsIdentity::None};
    o.extra["signOnTimeoutMs"] = 5000;
    auto sim = HostSim::start(o);
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    const boost::json::object sleepers{{"clockSleepers", true}};
    const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
    RawClient silent(s.port("web")), half(s.port("web")), answered(s.port("web"));
    ASSERT_TRUE(silent.connected() && half.connected() && answered.connected());
    half.send(text("GET /pages/probe.html HTTP/1.1\r\nHost: x\r\n"));
    answered.send(text("GET /pages/probe.html HTTP/1.1\r\nHost: x\r\n\r\n"));
    answered.set_receive_timeout(60);
    ASSERT_TRUE(answered.received_some()) << "a whole request is served";
    // One watch per connection, each asleep until its header is due.
    ASSERT_TRUE(wait_for_number(s, sleepers, "sleepers", 3));
    EXPECT_EQ(control_number(s, {{"advanceClock", 4999}}, "sleepers"), 3);
    (void)control_number(s, {{"advanceClock", 1}}, "sleepers");
    for (auto* peer : {&silent, &half, &answered}) {
        peer->set_receive_timeout(60);
        EXPECT_TRUE(peer->reads_to_close());
    }
}

// A signed-on job whose connection waits idleTimeoutMs for its next request
// is closed, on the host's clock; a request starts the wait again.
TEST(HostSimLoad, ASignedOnConnectionWithoutRequestsEndsAtTheIdleLimit) {
    hostsim::testing::Options o{.password_level = 2, .tls = hostsim::testing::TlsIdentity::None};
    o.extra["idleTimeoutMs"] = 60000;
    auto sim = HostSim::start(o);
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    const boost::json::object sleepers{{"clockSleepers", true}};

    CommandClient idle(s.port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(idle.start_rc, 0u);
    CommandClient busy(s.port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(busy.start_rc, 0u);
    // One idle watch per signed-on connection; the sign-on limits have ended.
    ASSERT_TRUE(wait_for_number(s, sleepers, "sleepers", 2));

    EXPECT_EQ(control_number(s, {{"advanceClock", 59999}}, "sleepers"), 2);
    EXPECT_EQ(u16(busy.run("CRTLIB LIB(BUSY)"), 20), 0);
    (void)control_number(s, {{"advanceClock", 1}}, "sleepers");
    EXPECT_TRUE(idle.closed()) << "a minute without a request";
    ASSERT_TRUE(wait_for_number(s, sleepers, "sleepers", 1));
    // The other one asked a millisecond ago: its minute starts then.
    EXPECT_EQ(control_number(s, {{"advanceClock", 59998}}, "sleepers"), 1);
    EXPECT_EQ(u16(busy.run("CRTLIB LIB(STILL)"), 20), 0);
}

}  // namespace
