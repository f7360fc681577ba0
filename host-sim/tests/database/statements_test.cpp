// Statement requests of the database server against host-sim as a process:
// each native type written into rows (read back by the test's own decoding),
// markers, the sections the ORS bitmap asks for, the status convention,
// commitment control, LOBs inline and by locator, CALL outputs and result
// sets, descriptor forms, the cancel of a running statement and the
// slow-statement knob.

#include "db_session.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {
using namespace dbtest;
using hostsim::testing::HostSim;

// Takes the settings by value, so the caller's object stays as it was; a "libraries" entry already
// in them is replaced.
boost::json::object with_library(boost::json::object extra = {}) {
    extra["libraries"] = boost::json::array{boost::json::object{{"name", "APP"}, {"text", "Application data"}}};
    return extra;
}

// Members are destroyed in reverse order: the session before the client it was built on, the
// client before the host it is connected to. Since they are held by pointer, moving an Open leaves
// the client at the address the session was given.
struct Open {
    std::unique_ptr<HostSim> sim;
    std::unique_ptr<Client> client;
    std::unique_ptr<Session> s;
};

// Starts a host, signs on and creates the request parameter block that statements run under. It
// returns a value, so it can use EXPECT but not ASSERT; if the host does not start, the pointers
// in the result are null.
Open open_session(boost::json::object extra = with_library(), std::uint16_t naming = 0, std::uint16_t commitment = 0,
                  bool extended = true) {
    Open o;
    auto sim = HostSim::start({.extra = std::move(extra)});
    EXPECT_TRUE(sim) << sim.error();
    if (!sim) return o;
    o.sim = std::move(*sim);
    o.client = std::make_unique<Client>(o.sim->port("database"));
    auto a = o.client->open(2, "TESTUSER", "Secret1", naming, commitment, extended);
    EXPECT_EQ(a.error_class, 0);
    o.s = std::make_unique<Session>(*o.client);
    EXPECT_EQ(o.s->create_rpb().error_class, 0);
    return o;
}

// Values go in as SQL literals and are read back in the host's form: the timestamp's blank and
// colons become a hyphen and periods, and 'ab' in CHAR(5) gains three blanks.
TEST(DatabaseStatements, EveryNativeTypeIsWrittenAsTheHostEncodesIt) {
    auto o = open_session();
    auto& s = *o.s;
    ASSERT_EQ(s.run("CREATE TABLE APP.KINDS (I INTEGER, SI SMALLINT, BI BIGINT, P DECIMAL(7,2), Z NUMERIC(5,1), "
                    "V VARCHAR(20), C CHAR(5), TS TIMESTAMP, DT DATE, TM TIME, G VARGRAPHIC(10))")
                  .error_class,
              0);
    auto ins = s.run(
        "INSERT INTO APP.KINDS VALUES (-7, 300, 9000000000, -12345.67, 1234.5, 'Grüße', 'ab', "
        "'2024-05-01 12:30:45.123456', '2024-02-29', '23:59:58', 'Ωmega')");
    ASSERT_EQ(ins.error_class, 0);
    // The third SQLERRD field counts the rows the statement changed.
    EXPECT_EQ(ins.errd(3), 1);
    auto rows = s.query("SELECT I, SI, BI, P, Z, V, C, TS, DT, TM, G FROM APP.KINDS");
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> expected = {"-7",         "300",      "9000000000", "-12345.67",
                                         "1234.5",     "Grüße",    "ab   ",      "2024-05-01-12.30.45.123456",
                                         "2024-02-29", "23.59.58", "Ωmega"};
    EXPECT_EQ(rows[0], expected);
    // Declared types describe the columns: packed 484 and zoned 488 with
    // their precision, VARCHAR in the job CCSID, TIMESTAMP(6) of 26 bytes.
    const auto& cols = s.columns();
    ASSERT_EQ(cols.size(), 11u);
    // The low bit of an SQL type code says whether the column is nullable, so it is masked off:
    // 485 and 484 are both packed decimal.
    EXPECT_EQ(cols[3].type & 0xFFFE, 484);
    // Packed decimal takes half a byte for a digit and for the sign: 7 + 1 = 8 halves, 4 bytes.
    EXPECT_EQ(cols[3].width, 4u);
    EXPECT_EQ(cols[3].precision, 7);
    EXPECT_EQ(cols[4].type & 0xFFFE, 488);
    EXPECT_EQ(cols[5].ccsid, 37);
    EXPECT_EQ(cols[7].width, 26u);
    EXPECT_EQ(cols[10].ccsid, 1200);
    EXPECT_EQ(cols[0].name, "I");
}

TEST(DatabaseStatements, MarkersBindTheClientsValues) {
    auto o = open_session();
    auto& s = *o.s;
    ASSERT_EQ(s.run("CREATE TABLE APP.T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(10), AMOUNT DECIMAL(5,2))")
                  .error_class,
              0);
    auto p = s.prepare("INSERT INTO APP.T (ID, NAME, AMOUNT) VALUES (?, ?, ?)", 1);
    ASSERT_EQ(p.error_class, 0);
    // The statement gives no types, so the host must describe the markers from the columns they
    // are inserted into: INTEGER, VARCHAR and DECIMAL.
    ASSERT_EQ(s.markers().size(), 3u);
    EXPECT_EQ(s.markers()[0].type & 0xFFFE, 496);
    EXPECT_EQ(s.markers()[1].type & 0xFFFE, 448);
    EXPECT_EQ(s.markers()[2].type & 0xFFFE, 484);
    // 12.30 packed in DECIMAL(5,2): 01 23 0F.
    EXPECT_EQ(s.execute({u32p(1), varchar_value("one"), Bytes{0x01, 0x23, 0x0F}}).error_class, 0);
    // The empty entry binds NULL. In 00 00 5D the digits are 00005 and the sign D is negative,
    // which at scale 2 gives -0.05.
    EXPECT_EQ(s.execute({u32p(2), {}, Bytes{0x00, 0x00, 0x5D}}).error_class, 0);
    // ID 2 is taken, so the primary key refuses this row; the query below then finds two rows, and
    // row 2 still holds its first values.
    auto dup = s.execute({u32p(2), varchar_value("again"), Bytes{0x00, 0x00, 0x0F}});
    EXPECT_EQ(dup.error_class, 1);
    EXPECT_EQ(dup.sqlcode(), -803);
    auto rows = s.query("SELECT ID, NAME, AMOUNT FROM APP.T WHERE ID >= ? ORDER BY ID", {u32p(1)});
    std::vector<std::vector<std::string>> expected = {{"1", "one", "12.30"}, {"2", "NULL", "-0.05"}};
    EXPECT_EQ(rows, expected);
}

TEST(DatabaseStatements, RepliesCarryOnlyTheSectionsAsked) {
    auto o = open_session();
    auto& c = *o.client;
    struct Case {
        // The cases tie 0x02000000 to the 0x3807 section and 0x08000000 to 0x3812. 0x40000000
        // brings neither, and 0x3801 stays away from a statement that succeeds even where that bit
        // is set, as in the first case.
        std::uint32_t ors;
        std::vector<std::uint16_t> present, absent;
    } cases[] = {
        {0xCA800000, {0x3807, 0x3812}, {0x3801}},
        {0x82000000, {0x3807}, {0x3801, 0x3812, 0x380C}},
        {0x88000000, {0x3812}, {0x3807, 0x3801}},
        {0xC0000000, {}, {0x3807, 0x3812}},
    };
    for (const auto& k : cases) {
        auto r =
            c.request(0x1803, k.ors,
                      {{0x3807, textp("SELECT 1 FROM SYSIBM.SYSDUMMY1", 1200)}, {0x3812, u16p(2)}, {0x3808, u8p(0)}});
        EXPECT_EQ(r.correlation, c.correlation());
        EXPECT_EQ(r.function, 0x1803);
        for (auto cp : k.present) EXPECT_TRUE(r.has(cp)) << std::hex << k.ors << " " << cp;
        for (auto cp : k.absent) EXPECT_FALSE(r.has(cp)) << std::hex << k.ors << " " << cp;
    }
    // Without the reply bit there is no reply: the next request's answer comes first.
    c.send(Client::encode(0x1803, 0x0A000000, 1, 0, {{0x3807, textp("SELECT 1 FROM SYSIBM.SYSDUMMY1", 1200)}}, 77));
    auto next = c.request(0x1D02, 0x82000000, {});
    EXPECT_EQ(next.function, 0x1D02);
}

// Class 0 is success and class 1 an SQL error whose return code repeats the SQLCODE. Class 2 is
// the end of data, where the two differ: return code 700 beside SQLCODE 100.
TEST(DatabaseStatements, StatusFollowsOneConvention) {
    auto o = open_session();
    auto& s = *o.s;
    struct Case {
        const char* sql;
        std::uint16_t error_class;
        std::int32_t sqlcode;
        const char* sqlstate;
    } cases[] = {
        {"SELECT * FROM APP.MISSING", 1, -204, "42704"},         {"SELEC 1 FROM SYSIBM.SYSDUMMY1", 1, -104, "42601"},
        {"SELECT [x] FROM SYSIBM.SYSDUMMY1", 1, -104, "42601"},  {"GRANT ALL ON APP.T TO PUBLIC", 1, -84, "42612"},
        {"SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 0, 0, "00000"},
    };
    for (const auto& k : cases) {
        // The errors must come from the prepare itself, the missing table included; nothing in
        // this loop is opened.
        auto r = s.prepare(k.sql, 2);
        EXPECT_EQ(r.error_class, k.error_class) << k.sql;
        EXPECT_EQ(r.return_code, k.sqlcode) << k.sql;
        EXPECT_EQ(r.sqlcode(), k.sqlcode) << k.sql;
        EXPECT_EQ(r.sqlstate(), k.sqlstate) << k.sql;
        // For a syntax error the fifth SQLERRD field gives the position in the statement.
        if (k.sqlcode == -104) {
            EXPECT_GT(r.errd(5), 0) << k.sql;
        }
    }
    // A statement that fails as it runs: a column named twice.
    auto twice = s.run("CREATE TABLE QGPL.DUPCOL (A INTEGER, A INTEGER)");
    EXPECT_EQ(twice.sqlcode(), -612);
    EXPECT_EQ(twice.sqlstate(), "42711");
    s.prepare("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2);
    s.open();
    // Ten rows are asked for and one exists: the short block is still a success, and the end is
    // reported by the next fetch, which carries no data section.
    auto first = s.fetch(10);
    EXPECT_EQ(first.error_class, 0);
    EXPECT_EQ(rows_of(first, s.columns()).size(), 1u);
    auto end = s.fetch(10);
    EXPECT_EQ(end.error_class, 2);
    EXPECT_EQ(end.return_code, 700);
    EXPECT_EQ(end.sqlcode(), 100);
    EXPECT_EQ(end.sqlstate(), "02000");
    EXPECT_FALSE(end.has(0x380E));
}

// Row 1 is undone by the rollback request, row 2 kept by the commit request and row 3 undone by
// ROLLBACK sent as a statement, so both ways of ending a unit are covered and 2 alone is left.
TEST(DatabaseStatements, CommitAndRollbackEndTheUnitOfWork) {
    auto o = open_session(with_library(), 0, 2);
    auto& s = *o.s;
    auto& c = *o.client;
    ASSERT_EQ(s.run("CREATE TABLE APP.U (X INTEGER)").error_class, 0);
    // Commits the CREATE TABLE as a unit of its own, so the rollback below concerns row 1 and not
    // the table.
    ASSERT_EQ(c.request(0x1807, 0x82000000, {{0x380F, u8p(0)}}, 0).error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.U VALUES (1)").error_class, 0);
    ASSERT_EQ(c.request(0x1808, 0x82000000, {{0x380F, u8p(0)}}, 0).error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.U VALUES (2)").error_class, 0);
    ASSERT_EQ(c.request(0x1807, 0x82000000, {{0x380F, u8p(0)}}, 0).error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.U VALUES (3)").error_class, 0);
    ASSERT_EQ(s.run("ROLLBACK").error_class, 0);
    EXPECT_EQ(s.query("SELECT X FROM APP.U"), (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST(DatabaseStatements, LobsTravelInlineOrByLocator) {
    auto o = open_session();
    auto& s = *o.s;
    auto& c = *o.client;
    ASSERT_EQ(s.run("CREATE TABLE APP.DOCS (SMALL CLOB(100), BIG CLOB(1M), BYTES BLOB(2M))").error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.DOCS VALUES ('short text', 'a longer text', X'0102')").error_class, 0);
    s.prepare("SELECT SMALL, BIG, BYTES FROM APP.DOCS", 2);
    s.open();
    const auto& cols = s.columns();
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[0].type & 0xFFFE, 408);
    // An inline LOB has a 4-byte length before its data: 4 + 100 = 104. The 1M and 2M columns are
    // described as locators instead.
    EXPECT_EQ(cols[0].width, 104u);
    EXPECT_EQ(cols[1].type & 0xFFFE, 964);
    EXPECT_EQ(cols[2].type & 0xFFFE, 960);
    auto f = s.fetch(1);
    auto rows = rows_of(f, cols);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "short text");
    // For a locator column rows_of gives a text whose number starts at the ninth character; stoul
    // throws if no number is there.
    auto locator = static_cast<std::uint32_t>(std::stoul(rows[0][1].substr(8)));
    auto retrieve = [&](std::uint32_t loc, std::uint32_t size) {
        return c.request(0x1816, 0x84000000,
                         {{0x3818, u32p(loc)},
                          {0x3819, u32p(size)},
                          {0x381A, u32p(0)},
                          {0x381B, u8p(0xF0)},
                          {0x3821, u8p(0xF1)},
                          {0x3828, u32p(2)}});
    };
    // With size 0 the reply tells the length without the data: 0x3810 holds a 2-byte size of 4 and
    // then 13, the length of 'a longer text'. That number is the size asked for next.
    auto probe = retrieve(locator, 0);
    ASSERT_TRUE(probe.has(0x3810));
    EXPECT_EQ(probe.at(0x3810), (Bytes{0, 4, 0, 0, 0, 13}));
    auto data = retrieve(locator, 13);
    ASSERT_TRUE(data.has(0x380F));
    const auto& d = data.at(0x380F);
    // The data section starts with a 2-byte CCSID and a 4-byte length, so the 13 bytes of text
    // begin at offset 6.
    ASSERT_EQ(d.size(), 6u + 13);
    EXPECT_EQ(be32(d, 2), 13u);
    EXPECT_EQ(hostsim::wire::decode(ByteView(d).subspan(6), 37).value(), "a longer text");
    auto blob = static_cast<std::uint32_t>(std::stoul(rows[0][2].substr(8)));
    auto bytes = retrieve(blob, 2);
    // Binary data carries CCSID 65535, hence FF FF, then the length 2 and the two bytes of X'0102'
    // unconverted.
    EXPECT_EQ(bytes.at(0x380F), (Bytes{0xFF, 0xFF, 0, 0, 0, 2, 1, 2}));
    auto free = [&](std::uint32_t loc) { return c.request(0x1819, 0x82000000, {{0x3818, u32p(loc)}}); };
    EXPECT_EQ(free(locator).error_class, 0);
    // The first free ended the locator, so the same number now has to be refused and not quietly
    // accepted.
    auto again = free(locator);
    EXPECT_EQ(again.sqlcode(), -423);
}

TEST(DatabaseStatements, CallReturnsOutputsAndResultSets) {
    auto o = open_session();
    auto& s = *o.s;
    ASSERT_EQ(s.prepare("CALL HOSTSIM.ECHO(?, ?, ?)", 3).error_class, 0);
    const auto& m = s.markers();
    ASSERT_EQ(m.size(), 3u);
    // 0xF0 marks an input parameter, 0xF1 an output and 0xF2 one that is both.
    EXPECT_EQ(m[0].direction, 0xF0);
    EXPECT_EQ(m[1].direction, 0xF1);
    EXPECT_EQ(m[2].direction, 0xF2);
    // The output parameter is bound with an empty entry. 0x04000000 in the mask asks for the
    // values the procedure gives back.
    auto r = s.execute({u32p(21), {}, varchar_value("hi")}, 3, 0xC6000000);
    ASSERT_EQ(r.error_class, 0);
    ASSERT_TRUE(r.has(0x380E));
    // The returned row is laid out by the markers, input included, so the outputs are read at 1
    // and 2: 21 doubled is 42, and "hi" comes back as "hi!".
    std::vector<Field> fields(m.begin(), m.end());
    auto out = rows_of(r, fields);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][1], "42");
    EXPECT_EQ(out[0][2], "hi!");

    // 17 result sets, each opened and read in turn; then none is left.
    ASSERT_EQ(s.prepare("CALL HOSTSIM.RESULT_SETS(17)", 3).error_class, 0);
    auto call = s.execute({}, 3);
    // SQLCODE 466 is positive, a warning that result sets are waiting, yet the class is 1 as for
    // an error. The second SQLERRD field says how many there are.
    ASSERT_EQ(call.error_class, 1);
    EXPECT_EQ(call.sqlcode(), 466);
    EXPECT_EQ(call.errd(2), 17);
    // An open after the call moves on to the next result set. Set k has k rows and ends with the
    // row (k, k): the third has three rows, the last being 3, 3. This shows that the sets come in
    // order and none is skipped.
    for (int k = 1; k <= 17; ++k) {
        auto open = s.open({}, 3);
        ASSERT_EQ(open.error_class, 0) << k;
        auto f = s.fetch(100);
        auto rows = rows_of(f, s.columns());
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(k));
        EXPECT_EQ(rows.back(), (std::vector<std::string>{std::to_string(k), std::to_string(k)}));
    }
    // The eighteenth open finds no set left and reports it as the end of data does, with class 2.
    EXPECT_EQ(s.open({}, 3).error_class, 2);
}

TEST(DatabaseStatements, ArrayMarkersBindAndReturnAsVariableOutput) {
    auto o = open_session();
    auto& s = *o.s;
    ASSERT_EQ(s.prepare("CALL HOSTSIM.ARRAY_SUM(?, ?, ?)", 3).error_class, 0);
    ASSERT_EQ(s.markers().size(), 3u);
    // entries: one array of 3 INTEGER elements (1, null, 3)
    Bytes block = u32p(1);
    auto add = [&](const Bytes& b) { block.insert(block.end(), b.begin(), b.end()); };
    add(u16p(1));
    add(u16p(0x9911));
    add(u16p(496));
    add(u32p(4));
    add(u32p(3));
    // One 2-byte indicator for each element comes first, then the values. The null element keeps
    // its 4-byte slot, filled with 0, so the third value stays at its place.
    add(u16p(0));
    add(u16p(0xFFFF));
    add(u16p(0));
    add(u32p(1));
    add(u32p(0));
    add(u32p(3));
    // Just the array is sent, though the call has three markers: the other two are outputs.
    auto r = o.client->request(0x1805, 0xC6000000, {{0x3812, u16p(3)}, {0x3814, u16p(0)}, {0x382F, block}}, 1, 1);
    ASSERT_EQ(r.error_class, 0);
    ASSERT_TRUE(r.has(0x3901));
    const auto& v = r.at(0x3901);
    EXPECT_EQ(be16(v, 4), 2);        // TOTAL and DOUBLED
    EXPECT_EQ(be16(v, 6), 0x9912);   // TOTAL: scalar INTEGER
    EXPECT_EQ(be16(v, 14), 0x9911);  // DOUBLED: array of 3
    // The array's descriptor is a kind, a type, a width and a count in 2 + 2 + 4 + 4 bytes: from
    // 14 the count is at 22 and the indicators begin at 26.
    EXPECT_EQ(be32(v, 22), 3u);
    // There are four indicators, one for TOTAL and three for DOUBLED, so the data starts at 26 + 8
    // = 34. In both areas TOTAL comes first: the second element's indicator is at ind + 4, and the
    // third element's value, 2 * 3 = 6, at data + 12 because the null one before it still takes 4
    // bytes.
    std::size_t ind = 26, data = ind + 2 * 4;
    EXPECT_EQ(be16(v, ind + 4), 0xFFFF);  // the null element stays null
    EXPECT_EQ(be32(v, data), 4u);         // 1 + 3
    EXPECT_EQ(be32(v, data + 4), 2u);
    EXPECT_EQ(be32(v, data + 12), 6u);
}

TEST(DatabaseStatements, DescriptorFormsFollowTheConfiguration) {
    struct Case {
        const char* form;
        // Under "auto" this flag decides the form: 0x3812 with it, 0x380C without. The fixed forms
        // are tried with it on, so "original" and "extended" show that the setting outweighs what
        // the client can take.
        bool extended_profile;
        std::uint16_t format_cp, data_cp;
    } cases[] = {
        {"auto", true, 0x3812, 0x380E},     {"auto", false, 0x380C, 0x380E},         {"original", true, 0x3805, 0x3806},
        {"extended", true, 0x380C, 0x380E}, {"superExtended", true, 0x3812, 0x380E},
    };
    for (const auto& k : cases) {
        auto extra = with_library();
        extra["databaseServer"] = boost::json::object{{"descriptorForm", k.form}};
        auto o = open_session(extra, 0, 0, k.extended_profile);
        auto& s = *o.s;
        // CCSID 1208 is not the job's, so the check below shows that the column's own CCSID is
        // carried in each form.
        auto p = s.prepare("SELECT CAST('x' AS VARCHAR(4) CCSID 1208) AS A FROM SYSIBM.SYSDUMMY1", 2);
        EXPECT_TRUE(p.has(k.format_cp)) << k.form;
        s.open();
        ASSERT_EQ(s.columns().size(), 1u) << k.form;
        EXPECT_EQ(s.columns()[0].ccsid, 1208) << k.form;
        EXPECT_EQ(s.columns()[0].name, "A") << k.form;
        auto f = s.fetch(1);
        EXPECT_TRUE(f.has(k.data_cp)) << k.form;
        EXPECT_EQ(rows_of(f, s.columns()), (std::vector<std::vector<std::string>>{{"x"}})) << k.form;
    }
}

TEST(DatabaseStatements, CancelFromASecondConnectionInterruptsTheRunningStatement) {
    auto o = open_session();
    // The statement runs on a connection of its own, whose job identifier is read from the sign-on
    // attributes; the cancel names its target by it.
    Client first(o.sim->port("database"));
    auto attr = first.open(2, "TESTUSER", "Secret1");
    auto job = hostsim::wire::decode(ByteView(attr.at(0x3804)).subspan(2 + 88, 26), 37).value();
    Session s(first);
    s.create_rpb();
    // The recursion has no condition that stops it and COUNT(*) needs the whole of it, so this
    // statement cannot finish by itself and a reply to the open must come from the cancel.
    ASSERT_EQ(s.prepare("WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R) "
                        "SELECT COUNT(*) FROM R",
                        2)
                  .error_class,
              0);
    // The control connection signs on before the statement runs, as a
    // client that can cancel does.
    Client control(o.sim->port("database"));
    control.open(2, "TESTUSER", "Secret1", 0, 0, false);
    // The open blocks until its reply comes, so it gets a thread. Until running.get() returns,
    // that thread alone may use s and its connection.
    auto running = std::async(std::launch::async, [&] { return s.open(); });
    Reply cancel;
    // The first cancels may come before the open has begun to run. The host answers those with
    // -409 and the loop tries again; a different error fails the test at once.
    for (int attempt = 0; attempt < 20000; ++attempt) {
        cancel = control.request(0x1818, 0x80000000, {{0x3826, textp(job, 37)}}, 0);
        if (cancel.error_class == 0) break;
        ASSERT_EQ(cancel.return_code, -409) << job;
    }
    EXPECT_EQ(cancel.error_class, 0);
    auto r = running.get();
    EXPECT_EQ(r.error_class, 1);
    EXPECT_EQ(r.sqlcode(), -952);
    EXPECT_EQ(r.sqlstate(), "57014");
    // The job goes on: the next statement runs.
    EXPECT_EQ(s.query("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1"), (std::vector<std::vector<std::string>>{{"Y"}}));
}

// The manual clock moves when the test advances it, so the wait is checked to the last unit
// without depending on real time.
TEST(DatabaseStatements, ASlowStatementWaitsOnTheHostsClockOrUntilItIsCancelled) {
    auto extra = with_library();
    extra["manualClock"] = true;
    auto o = open_session(extra);
    ASSERT_TRUE(o.s);
    auto& s = *o.s;
    // The number of requests now waiting in the slow-statement fault. A failed control call gives
    // -1, which matches neither of the counts compared below.
    auto held = [&] {
        auto answer = o.sim->control({{"slowRequests", true}});
        return answer ? answer->at("count").to_number<int>() : -1;
    };
    // The open is sent from another thread, so the test polls until the host reports it as
    // waiting. Advancing the clock earlier could move it before the wait had begun, and the
    // statement would then be held longer than expected.
    auto until_held = [&] {
        for (int i = 0; i < 20000 && held() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return held() == 1;
    };
    // With a duration: the statement runs once the host's clock has moved
    // on by it, not before.
    ASSERT_TRUE(o.sim->set_fault({.name = "sql-slow", .server = "database", .request = "open", .once = true,
                                  .value = 60000}));
    ASSERT_EQ(s.prepare("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2).error_class, 0);
    auto running = std::async(std::launch::async, [&] { return s.open(); });
    ASSERT_TRUE(until_held());
    // 59999 of 60000 leaves the statement held; the single unit added next completes the duration
    // and releases it.
    ASSERT_TRUE(o.sim->control({{"advanceClock", 59999}}));
    EXPECT_EQ(held(), 1);
    ASSERT_TRUE(o.sim->control({{"advanceClock", 1}}));
    EXPECT_EQ(running.get().error_class, 0);
    EXPECT_EQ(rows_of(s.fetch(10), s.columns()), (std::vector<std::vector<std::string>>{{"Y"}}));
    s.close();
    // Without one: it waits until a cancel from another connection ends it,
    // and the job goes on.
    Client control(o.sim->port("database"));
    control.open(2, "TESTUSER", "Secret1", 0, 0, false);
    // No value is given, so there is no duration for the clock to complete.
    ASSERT_TRUE(o.sim->set_fault({.name = "sql-slow", .server = "database", .request = "open", .once = true}));
    ASSERT_EQ(s.prepare("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2).error_class, 0);
    // The future can be used again because get() above has already taken its result.
    running = std::async(std::launch::async, [&] { return s.open(); });
    ASSERT_TRUE(until_held());
    // The job is learned from the host this time. The control connection is signed on but idle, so
    // the held open is the one job listed.
    auto jobs = o.sim->control({{"databaseJobsInRequest", true}});
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->at("jobs").as_array().size(), 1u);
    const std::string job(jobs->at("jobs").as_array()[0].as_string());
    // One cancel is enough here, with no loop as in the test before: until_held has shown that the
    // statement is already waiting.
    EXPECT_EQ(control.request(0x1818, 0x80000000, {{0x3826, textp(job, 37)}}, 0).error_class, 0);
    auto cancelled = running.get();
    EXPECT_EQ(cancelled.error_class, 1);
    EXPECT_EQ(cancelled.sqlcode(), -952);
    EXPECT_EQ(cancelled.sqlstate(), "57014");
    // The cancelled statement must also leave the count of waiting requests.
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(s.query("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1"), (std::vector<std::vector<std::string>>{{"Y"}}));
}

}  // namespace
