// The host programs the debugger's preparation calls over the remote-command
// server, against the host-sim process: program and interface information,
// bound modules, job information, command checks, the CL variable dump and
// RUNSQL's job checks.

#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/debugger/model_fixture.hpp"
#include "host-sim/tests/process/raw_client.hpp"
#include "host-sim/tests/programs/call_wire.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

namespace hostsim_test::debug {
namespace {

using hostsim::testing::HostSim;
using hostsim_call_test::field;
using hostsim_call_test::input;
using hostsim_call_test::outputs;
using Param = CommandClient::Param;

// Byte strings joined, for qualified names and parameter lists.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::unique_ptr<HostSim> programs_host() {
    auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::None, .extra = model_extra()});
    EXPECT_TRUE(sim) << sim.error();
    return sim ? std::move(*sim) : nullptr;
}

Bytes be32(std::uint32_t v) {
    Bytes b;
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}
std::uint32_t at32(const Bytes& b, std::size_t at) { return u32(b, at); }
std::string text_at(const Bytes& b, std::size_t at, std::size_t n) {
    auto t = hostsim::wire::decode(hostsim::wire::ByteView(b).subspan(at, n), 37).value_or("?");
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}
Param output(std::uint32_t n) { return Param{{}, n, 22}; }
Param error_code() { return Param{Bytes(4, 0), 8, 33}; }

// The host messages of a reply, in the lengths form (code point 0x1106)
// or the detailed form (0x1107).
struct Msg {
    std::string id;
    std::uint16_t type = 0, severity = 0;
    std::string text;
};
std::vector<Msg> messages(const Bytes& reply) {
    std::vector<Msg> out;
    auto items = hostsim::wire::parse_items(reply, 24);
    if (!items) return out;
    for (const auto& it : *items) {
        Bytes d(it.data.begin(), it.data.end());
        std::size_t at = 0;
        auto lp = [&]() {
            if (at + 4 > d.size()) return Bytes{};
            auto n = std::min<std::size_t>(at32(d, at), d.size() - at - 4);
            Bytes v(d.begin() + static_cast<std::ptrdiff_t>(at + 4), d.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
            at += 4 + n;
            return v;
        };
        Msg m;
        if (it.cp == 0x1106 && d.size() >= 16) {
            m.severity = static_cast<std::uint16_t>(d[8] << 8 | d[9]);
            m.type = static_cast<std::uint16_t>(d[14] << 8 | d[15]);
            at = 16;
            m.id = hostsim::wire::decode(lp(), 37).value_or("?");
            lp();
            lp();
            m.text = hostsim::wire::decode(lp(), 37).value_or("?");
        } else if (it.cp == 0x1107) {
            auto sev = lp();
            m.severity = sev.size() == 4 ? static_cast<std::uint16_t>(at32(sev, 0)) : 0;
            m.id = hostsim::wire::decode(lp(), 37).value_or("?");
            m.type = static_cast<std::uint16_t>(std::stoi(hostsim::wire::decode(lp(), 37).value_or("0")));
            for (int i = 4; i <= 24; ++i) lp();
            m.text = hostsim::wire::decode(lp(), 37).value_or("?");
        } else {
            continue;
        }
        out.push_back(m);
    }
    return out;
}
std::vector<std::string> ids(const Bytes& reply) {
    std::vector<std::string> out;
    for (const auto& m : messages(reply)) out.push_back(m.id);
    return out;
}
std::uint16_t return_code(const Bytes& reply) { return u16(reply, 20); }

Bytes pgmi(CommandClient& c, const std::string& library, const std::string& program) {
    return c.call("QSYS", "QCLRPGMI",
                  {output(1024), input(be32(1024)), input(field("PGMI0100", 8)),
                   input(field(program, 10) + field(library, 10)), error_code()});
}

TEST(DebugPrograms, ProgramInformationOfIleAndOpmPrograms) {
    auto sim = programs_host();
    ASSERT_TRUE(sim);
    CommandClient c(sim->port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(c.start_rc, 0u);
    struct Case {
        const char* program;
        const char* attribute;
        const char* type;
        std::uint32_t min, max;
        const char* module;
    };
    for (const auto& k : {Case{"ORDERS", "RPGLE", "B", 2, 2, "ORDERS"}, Case{"CLPGM", "CLP", "", 1, 1, ""}}) {
        SCOPED_TRACE(k.program);
        auto reply = pgmi(c, "DBGLIB", k.program);
        ASSERT_EQ(return_code(reply), 0) << testing::PrintToString(ids(reply));
        auto r = outputs(reply).at(0);
        ASSERT_EQ(r.size(), 1024u);
        const auto returned = at32(r, 0);
        EXPECT_GE(returned, 368u);
        EXPECT_LE(returned, at32(r, 4));
        EXPECT_EQ(text_at(r, 8, 10), k.program);
        EXPECT_EQ(text_at(r, 18, 10), "DBGLIB");
        EXPECT_EQ(text_at(r, 38, 10), k.attribute);
        EXPECT_EQ(text_at(r, 160, 1), k.type);
        EXPECT_EQ(at32(r, 220), k.min);
        EXPECT_EQ(at32(r, 224), k.max);
        EXPECT_EQ(text_at(r, 348, 10), k.module);
        EXPECT_EQ(text_at(r, 358, 10), std::string(k.module).empty() ? "" : "DBGLIB");
    }
    for (const auto* missing : {"NOPGM", "TOOLS"}) {
        auto reply = pgmi(c, "DBGLIB", missing);
        EXPECT_NE(return_code(reply), 0);
        EXPECT_EQ(ids(reply), std::vector<std::string>{"CPF9811"}) << missing;
    }
}

TEST(DebugPrograms, InterfaceInformationCarriesTheModulesPcml) {
    auto sim = programs_host();
    ASSERT_TRUE(sim);
    CommandClient c(sim->port("command"), 2, "TESTUSER", "Secret1");
    auto rpii = [&](std::uint32_t length) {
        return c.call("QSYS", "QBNRPII",
                      {output(length), input(be32(length)), input(field("RPII0100", 8)),
                       input(field("ORDERS", 10) + field("DBGLIB", 10)), input(field("*PGM", 10)),
                       input(field("*ALLBNDMOD", 10) + field("", 10)), error_code()});
    };
    auto reply = rpii(65536);
    ASSERT_EQ(return_code(reply), 0) << testing::PrintToString(ids(reply));
    auto r = outputs(reply).at(0);
    const auto returned = at32(r, 0);
    EXPECT_EQ(returned, at32(r, 4));
    EXPECT_EQ(text_at(r, 8, 10), "ORDERS");
    EXPECT_EQ(text_at(r, 18, 10), "DBGLIB");
    EXPECT_EQ(text_at(r, 28, 10), "*PGM");
    ASSERT_EQ(at32(r, 44), 1u);
    const auto e = at32(r, 40);
    ASSERT_EQ(e, 48u);
    EXPECT_EQ(at32(r, e), 0u) << "the last entry";
    EXPECT_EQ(text_at(r, e + 4, 10), "ORDERS");
    EXPECT_EQ(text_at(r, e + 14, 10), "DBGLIB");
    EXPECT_EQ(at32(r, e + 24), 1208u);
    EXPECT_EQ(at32(r, e + 28), 1u);
    const auto data = at32(r, e + 32), length = at32(r, e + 36);
    EXPECT_EQ(length, at32(r, e + 40));
    EXPECT_EQ(data + length, returned);
    std::string pcml(r.begin() + data, r.begin() + data + length);
    EXPECT_TRUE(pcml.starts_with("<pcml version=\"6.0\">")) << pcml;
    // A receiver too small for it: what fits, and the size it needs.
    auto small = outputs(rpii(64)).at(0);
    EXPECT_EQ(at32(small, 0), 64u);
    EXPECT_EQ(at32(small, 4), returned);
    ASSERT_TRUE(sim->set_fault({.name = "rpii-available", .server = "command", .request = "QBNRPII", .once = true, .value = 70000}));
    EXPECT_EQ(at32(outputs(rpii(65536)).at(0), 4), 70000u);
}

TEST(DebugPrograms, BoundModuleListGoesIntoTheUserSpace) {
    auto sim = programs_host();
    ASSERT_TRUE(sim);
    CommandClient c(sim->port("command"), 2, "TESTUSER", "Secret1");
    const auto space = field("REZOZEVE", 10) + field("QTEMP", 10);
    auto created = c.call("QSYS", "QUSCRTUS",
                          {input(space), input(field("ZEZUZ", 10)), input(be32(16000000)), input(Bytes{0}),
                           input(field("*CHANGE", 10)), input(field("ZEZUZ QUSLMBR WORK SPACE", 50)),
                           input(field("*YES", 10)), error_code()});
    ASSERT_EQ(return_code(created), 0) << testing::PrintToString(ids(created));
    auto listed = c.call("QSYS", "QBNLPGMI",
                         {input(space), input(field("PGML0100", 8)), input(field("ORDERS", 10) + field("DBGLIB", 10)),
                          error_code()});
    ASSERT_EQ(return_code(listed), 0) << testing::PrintToString(ids(listed));
    auto retrieve = [&](std::uint32_t n) {
        return outputs(c.call("QSYS", "QUSRTVUS",
                              {input(space), input(be32(1)), input(be32(n)), output(n), error_code()}))
            .at(0);
    };
    auto header = retrieve(192);
    EXPECT_EQ(text_at(header, 103, 1), "C");
    const auto used = at32(header, 104), offset = at32(header, 124), count = at32(header, 132),
               size = at32(header, 136);
    EXPECT_EQ(count, 1u);
    EXPECT_GE(size, 154u);
    EXPECT_LE(offset + count * size, used);
    auto all = retrieve(used);
    EXPECT_EQ(text_at(all, offset, 10), "ORDERS");
    EXPECT_EQ(text_at(all, offset + 10, 10), "DBGLIB");
    EXPECT_EQ(text_at(all, offset + 20, 10), "ORDERS");
    EXPECT_EQ(text_at(all, offset + 30, 10), "DBGLIB");
    EXPECT_EQ(text_at(all, offset + 40, 10), "QRPGLESRC");
    EXPECT_EQ(text_at(all, offset + 50, 10), "DBGLIB");
    EXPECT_EQ(text_at(all, offset + 60, 10), "ORDERS");
}

TEST(DebugPrograms, JobInformationOfModelAndServerJobs) {
    auto sim = programs_host();
    ASSERT_TRUE(sim);
    CommandClient c(sim->port("command"), 2, "TESTUSER", "Secret1");
    auto jobi = [&](const std::string& name, const std::string& user, const std::string& number) {
        return c.call("QSYS", "QUSRJOBI",
                      {output(512), input(be32(512)), input(field("JOBI0400", 8)),
                       input(field(name, 10) + field(user, 10) + field(number, 6)), input(Bytes(16, 0x40)),
                       error_code()});
    };
    struct Case {
        const char* name;
        const char* number;
        const char* status;
    };
    for (const auto& k : {Case{"LOOPJOB", "123456", "*ACTIVE"}, Case{"OLDJOB", "123457", "*OUTQ"}}) {
        SCOPED_TRACE(k.name);
        auto reply = jobi(k.name, "TESTUSER", k.number);
        ASSERT_EQ(return_code(reply), 0) << testing::PrintToString(ids(reply));
        auto r = outputs(reply).at(0);
        EXPECT_GE(at32(r, 0), 304u);
        EXPECT_LE(at32(r, 0), 512u);
        EXPECT_EQ(text_at(r, 8, 10), k.name);
        EXPECT_EQ(text_at(r, 18, 10), "TESTUSER");
        EXPECT_EQ(text_at(r, 28, 6), k.number);
        EXPECT_EQ(text_at(r, 50, 10), k.status);
        EXPECT_EQ(at32(r, 300), 37u);
    }
    auto own = outputs(jobi("*", "", "")).at(0);
    EXPECT_EQ(text_at(own, 8, 10), "QZRCSRVS");
    auto missing = jobi("NOJOB", "TESTUSER", "000001");
    EXPECT_NE(return_code(missing), 0);
    EXPECT_EQ(ids(missing), std::vector<std::string>{"CPF1070"});
}

TEST(DebugPrograms, CommandCheckOfTypedCalls) {
    auto sim = programs_host();
    ASSERT_TRUE(sim);
    CommandClient c(sim->port("command"), 2, "TESTUSER", "Secret1");
    auto check = [&](const std::string& command, std::optional<std::size_t> declared = std::nullopt) {
        auto text = *hostsim::wire::encode(command, 37);
        const auto n = declared.value_or(text.size());
        // The length as packed decimal (15, 5).
        auto digits = fmt::format("{:015}", n * 100000) + "F";
        Bytes packed;
        for (std::size_t i = 0; i < 16; i += 2) {
            packed.push_back(static_cast<std::uint8_t>(((digits[i] - '0') << 4) |
                                                       (digits[i + 1] == 'F' ? 0xF : digits[i + 1] - '0')));
        }
        return c.call("QSYS", "QCMDCHK", {Param{text, static_cast<std::uint32_t>(text.size()), 33}, input(packed)});
    };
    struct Case {
        const char* command;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"QSYS/CALL PGM(DBGLIB/ORDERS) PARM(X'C1C2' X'0012345F')", {}},
        {"QSYS/CALL PGM(DBGLIB/ORDERS) PARM(('AB' (*CHAR 10)) 12)", {}},
        {"QSYS/CALL PGM(DBGLIB/ORDERS)", {}},
        {"QSYS/CALL PGM(DBGLIB/ORDERS) PARM(X'0')", {"CPD0084", "CPF0006"}},
        {"QSYS/CALL PGM(DBGLIB/ORDERS) PARM(('AB' (*CHAR 1)))", {"CPD0084", "CPF0006"}},
        {"QSYS/CALL PGX(DBGLIB/ORDERS)", {"CPD0043", "CPF0006"}},
        {"QSYS/NOSUCHCMD", {"CPD0030", "CPF0006"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.command);
        auto reply = check(k.command);
        EXPECT_EQ(return_code(reply) == 0, k.messages.empty());
        EXPECT_EQ(ids(reply), k.messages);
    }
    EXPECT_EQ(ids(check("QSYS/CALL PGM(DBGLIB/ORDERS)", 40000)), std::vector<std::string>{"CPF0005"});
}

// The names a CL module declares, page by page, as QteDumpModuleVariables
// dumps them through QZRUCLSP.
TEST(DebugPrograms, ClVariableNamesPageByPage) {
    auto sim = programs_host();
    ASSERT_TRUE(sim);
    CommandClient c(sim->port("command"), 2, "TESTUSER", "Secret1");
    auto dump = [&](const std::string& module, const Bytes& handle) {
        Bytes formats;
        for (int i = 0; i < 9; ++i) formats = formats + be32(2);
        Bytes error16 = be32(16) + Bytes(12, 0);
        auto name = *hostsim::wire::encode("QteDumpModuleVariables", 37);
        name.push_back(0);
        return c.call("QSYS", "QZRUCLSP",
                      {input(field("QTEDMPV", 10) + field("QSYS", 10)), input(name), input(Bytes(4, 0)), input(formats),
                       input(be32(9)), Param{error16, 16, 33}, output(4), output(65536), input(be32(65536)),
                       input(field("DMPV0100", 8)), input(field("CLPGM", 10) + field("DBGLIB", 10)),
                       input(field("*PGM", 10)), input(field(module, 10)), input(be32(0)), input(handle),
                       Param{error16, 16, 33}});
    };
    // One page's names, its handle, and the procedure's error id.
    auto page = [&](const Bytes& reply, Bytes& handle, std::string& error) {
        std::vector<std::string> names;
        auto out = outputs(reply);
        EXPECT_EQ(out.size(), 4u);
        if (out.size() != 4) return names;
        error = at32(out[3], 4) ? text_at(out[3], 8, 7) : std::string();
        const auto& r = out[2];
        const auto returned = at32(r, 0), sections = at32(r, 8);
        EXPECT_EQ(text_at(r, 12, 10), error.empty() ? "DBGLIB" : text_at(r, 12, 10));
        handle.assign(r.begin() + 32, r.begin() + 48);
        std::size_t t = 48;
        for (std::uint32_t i = 0; i < sections; ++i) {
            EXPECT_EQ(t % 16, 0u);
            EXPECT_EQ(at32(r, t + 8), 0u);
            const auto o = at32(r, t + 28), n = at32(r, t + 32);
            EXPECT_GE(o, t + 56);
            EXPECT_EQ(at32(r, t + 36), 0u);
            names.push_back(text_at(r, o, n));
            const auto next = at32(r, t + 4);
            if (i + 1 == sections) {
                EXPECT_EQ(next, 0u);
                EXPECT_LE(returned - (t + at32(r, t)), 16u);
            }
            t = next;
        }
        return names;
    };
    Bytes handle(16, 0x40);
    std::string error;
    EXPECT_EQ(page(dump("CLPGM", handle), handle, error), (std::vector<std::string>{"&NAME", "&COUNT"}));
    EXPECT_EQ(error, "");
    EXPECT_EQ(handle, Bytes(16, 0x40)) << "one page holds them all";
    ASSERT_TRUE(sim->set_fault({.name = "dmpv-page-size", .server = "command", .request = "QZRUCLSP", .value = 1}));
    Bytes h(16, 0x40);
    EXPECT_EQ(page(dump("CLPGM", h), h, error), std::vector<std::string>{"&NAME"});
    EXPECT_NE(h, Bytes(16, 0x40));
    EXPECT_EQ(page(dump("CLPGM", h), h, error), std::vector<std::string>{"&COUNT"});
    EXPECT_EQ(h, Bytes(16, 0x40));
    // A continued page that hands its own continuation back: a loop.
    ASSERT_TRUE(sim->set_fault({.name = "dmpv-repeat-handle", .server = "command", .request = "QZRUCLSP", .once = true}));
    Bytes first(16, 0x40);
    page(dump("CLPGM", first), first, error);
    const auto continuation = first;
    page(dump("CLPGM", first), first, error);
    EXPECT_EQ(first, continuation);
    ASSERT_TRUE(sim->clear_faults());
    Bytes bad = *hostsim::wire::encode("NOTAHANDLE000000", 37);
    page(dump("CLPGM", bad), bad, error);
    EXPECT_EQ(error, "CPF3C1D");
    Bytes blank(16, 0x40);
    page(dump("NOMOD", blank), blank, error);
    EXPECT_EQ(error, "CPF9812");
}

TEST(DebugPrograms, RunsqlJobChecksSignalTheirMarkerOnlyWhenTheCountHolds) {
    auto sim = programs_host();
    ASSERT_TRUE(sim);
    CommandClient c(sim->port("command"), 2, "TESTUSER", "Secret1");
    auto doubled = [](std::string s) {
        std::string out;
        for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
        return out;
    };
    auto attach_sql = [&](const std::string& job, const std::string& marker) {
        auto name = job.substr(job.rfind('/') + 1);
        return fmt::format(
            "BEGIN DECLARE N INTEGER; DECLARE EXIT HANDLER FOR SQLWARNING SIGNAL SQLSTATE '75000' SET "
            "MESSAGE_TEXT='ATTACH_WARNING'; SET N=(SELECT COUNT(*) FROM TABLE(QSYS2.ACTIVE_JOB_INFO(JOB_NAME_FILTER=>'{}'"
            ",DETAILED_INFO=>'NONE')) J WHERE JOB_NAME='{}'); IF N<>1 THEN SIGNAL SQLSTATE '75000' SET "
            "MESSAGE_TEXT='ATTACH_JOB_NOT_FOUND'; END IF; SIGNAL SQLSTATE '75000' SET MESSAGE_TEXT='{}'; END",
            doubled(name), doubled(job), doubled(marker));
    };
    auto target_sql = [&](const std::string& job, const std::string& marker) {
        auto name = job.substr(job.rfind('/') + 1);
        return "BEGIN DECLARE N INTEGER; DECLARE EXIT HANDLER FOR SQLWARNING SIGNAL SQLSTATE '75000' SET "
               "MESSAGE_TEXT='TARGET_WARNING'; SET N=(SELECT COUNT(*) FROM TABLE(QSYS2.ACTIVE_JOB_INFO(JOB_NAME_FILTER=>'" +
               doubled(name) + "',DETAILED_INFO=>'NONE')) J WHERE JOB_NAME='" + doubled(job) +
               "'); IF N<>0 THEN SIGNAL SQLSTATE '75000' SET MESSAGE_TEXT='TARGET_STILL_ACTIVE'; END IF; SIGNAL SQLSTATE "
               "'75000' SET MESSAGE_TEXT='" + doubled(marker) + "'; END";
    };
    auto runsql = [&](const std::string& sql) { return c.run("RUNSQL SQL('" + doubled(sql) + "') COMMIT(*NONE)"); };
    const std::string marker = "ZEZUZ_ATTACH_0123456789ABCDEF_DONE";
    struct Case {
        const char* what;
        std::string sql;
        std::string signalled;
    };
    const std::vector<Case> cases = {
        {"the one active job", attach_sql("123456/TESTUSER/LOOPJOB", marker), marker},
        {"a job that ended", attach_sql("123457/TESTUSER/OLDJOB", marker), "ATTACH_JOB_NOT_FOUND"},
        {"no such job", attach_sql("999999/TESTUSER/NOJOB", marker), "ATTACH_JOB_NOT_FOUND"},
        {"an ended target", target_sql("123457/TESTUSER/OLDJOB", marker), marker},
        {"a target still active", target_sql("123456/TESTUSER/LOOPJOB", marker), "TARGET_STILL_ACTIVE"},
    };
    bool first = true;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto reply = runsql(k.sql);
        EXPECT_EQ(return_code(reply), 0x0400);
        auto m = messages(reply);
        // The compound statement's source stays in QTEMP: later ones say so.
        std::vector<std::string> want = {"SQL0438", "SQL9010"};
        if (!first) want.insert(want.begin(), {"CPF5813", "CPF5812"});
        first = false;
        EXPECT_EQ(ids(reply), want);
        const auto& signal = m.at(m.size() - 2);
        EXPECT_EQ(signal.text, "Message " + k.signalled + " returned from SIGNAL, RESIGNAL, or RAISE_ERROR.");
        EXPECT_EQ(signal.severity, 30);
        EXPECT_EQ(signal.type, 2);
        EXPECT_EQ(m.back().severity, 30);
        EXPECT_EQ(m.back().type, 15);
    }
    ASSERT_TRUE(sim->set_fault({.name = "runsql-warning", .server = "command", .request = "RUNSQL", .once = true}));
    auto warned = messages(runsql(attach_sql("123456/TESTUSER/LOOPJOB", marker)));
    EXPECT_EQ(warned.at(warned.size() - 2).text, "Message ATTACH_WARNING returned from SIGNAL, RESIGNAL, or RAISE_ERROR.");
    auto other = runsql("BEGIN SIGNAL SQLSTATE '75000' SET MESSAGE_TEXT='X'; END");
    EXPECT_EQ(ids(other), (std::vector<std::string>{"SQL0104", "SQL9010"}));
}

TEST(DebugPrograms, ObjectDescriptionRecordsTheSourceOfAProgram) {
    auto sim = programs_host();
    ASSERT_TRUE(sim);
    CommandClient c(sim->port("command"), 2, "TESTUSER", "Secret1");
    auto objd = [&](const std::string& name, const std::string& type) {
        return c.call("QSYS", "QUSROBJD",
                      {output(180), input(be32(180)), input(field("OBJD0200", 8)),
                       input(field(name, 10) + field("DBGLIB", 10)), input(field(type, 10)), error_code()});
    };
    auto r = outputs(objd("CLPGM", "*PGM")).at(0);
    EXPECT_EQ(text_at(r, 90, 10), "CLP");
    EXPECT_EQ(text_at(r, 150, 10), "QCLSRC");
    EXPECT_EQ(text_at(r, 160, 10), "DBGLIB");
    EXPECT_EQ(text_at(r, 170, 10), "CLPGM");
    auto s = outputs(objd("TOOLS", "*SRVPGM")).at(0);
    EXPECT_EQ(text_at(s, 28, 10), "*SRVPGM");
    EXPECT_EQ(text_at(s, 150, 30), "");
}

}  // namespace
}  // namespace hostsim_test::debug
