// The requests and parameters a real host's database server serves, sent to
// host-sim as a process in frames this test encodes itself: statement text
// in 0x3831 and CCSID 13488, execute immediate, retrieve message, the
// native-database library list (server 0xE005), the end-job request and
// compressed requests. Each behaviour is a table of requests and the
// replies expected.

#include "db_session.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

namespace wire_requests {
using namespace dbtest;
using hostsim::testing::HostSim;

// Both ids go into bytes 6-7 of a request header. The tests send either one over the same
// connection to the "database" port, so the server has to tell them apart by this field and not by
// the port.
constexpr std::uint16_t kDatabase = 0xE004;
constexpr std::uint16_t kNativeDatabase = 0xE005;

void append(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }

// A statement request of any server id: header, 20-byte template, items.
Bytes frame(std::uint16_t server, std::uint16_t id, std::uint32_t ors, const std::vector<Param>& params,
            std::uint16_t rpb = 1, std::uint32_t correlation = 7) {
    // A placeholder for the frame's total length, written over at the end because the length is
    // known only once the parameters are appended. The bytes that follow put the server id at
    // offset 6, the correlation at 12, the template length at 16 and the request id at 18. The
    // template starts at 20 and the parameters at 40.
    Bytes b = u32p(0);
    append(b, u16p(0));
    append(b, u16p(server));
    append(b, u32p(0));
    append(b, u32p(correlation));
    // The template's length: 4 bytes of ORS, 4 of zeros, five 16-bit numbers and the 16-bit
    // parameter count, so 4 + 4 + 10 + 2 = 20. It must change with any field added to the
    // template.
    append(b, u16p(20));
    append(b, u16p(id));
    append(b, u32p(ors));
    append(b, u32p(0));
    // The RPB number goes into the first, second and fourth slot, with zeros in the third and
    // fifth. The zeros are spelled as std::uint16_t because a braced list in a range-for must have
    // one element type.
    for (std::uint16_t v : {rpb, rpb, std::uint16_t{0}, rpb, std::uint16_t{0}}) append(b, u16p(v));
    append(b, u16p(static_cast<std::uint16_t>(params.size())));
    for (const auto& p : params) {
        // The item length counts itself and the code point as well as the data: a parameter made
        // by u16p has 2 data bytes and so length 8.
        append(b, u32p(static_cast<std::uint32_t>(6 + p.data.size())));
        append(b, u16p(p.cp));
        append(b, p.data);
    }
    // The length covers the whole frame including these 4 bytes: 40 for a request without
    // parameters, 48 for one with a single 16-bit parameter.
    auto len = u32p(static_cast<std::uint32_t>(b.size()));
    std::copy(len.begin(), len.end(), b.begin());
    return b;
}

// Statement text of 0x3831: CCSID, 4-byte length, text.
Bytes long_text(const std::string& text, std::uint16_t ccsid) {
    // The text is encoded as 1200 when 13488 is asked, while the CCSID written in front stays
    // 13488. Both use the same two bytes for the characters of the basic plane, so the text passed
    // here must keep to those. For 1208 the bytes are copied as they are, which requires `text` to
    // be UTF-8 already.
    std::uint16_t icu = ccsid == 13488 ? 1200 : ccsid;
    Bytes enc = icu == 1208 ? Bytes(text.begin(), text.end()) : hostsim::wire::encode(text, icu).value();
    Bytes out = u16p(ccsid);
    // The length counts encoded bytes, not characters: "SELECT" gives 12 in CCSID 1200 and 6 in
    // 37.
    append(out, u32p(static_cast<std::uint32_t>(enc.size())));
    append(out, enc);
    return out;
}

// The parameters of a request as LL/CP items (what a compressed request
// carries once expanded).
Bytes items(const std::vector<Param>& params) {
    // The item layout must stay the same as the one `frame` writes, since a compressed request is
    // expected to act like the plain one. There is no count here; the count in the template of a
    // compressed request is that of its outer parameters.
    Bytes b;
    for (const auto& p : params) {
        append(b, u32p(static_cast<std::uint32_t>(6 + p.data.size())));
        append(b, u16p(p.cp));
        append(b, p.data);
    }
    return b;
}

// Run-length encoding: 0x1B escapes, 0x1B 0x1B a literal 0x1B, 0x1B p q
// count repeats the pair p q.
Bytes rle(const Bytes& d) {
    // A greedy encoder that looks for a repeated pair at each position and otherwise copies one
    // byte. Because it advances by a single byte after a literal, it finds a run at an odd or an
    // even offset. In UTF-16, 2,000 letters 'a' are the pair 00 61 repeated, which becomes the
    // five bytes 1B 00 61 07 D0.
    Bytes out;
    std::size_t i = 0;
    while (i < d.size()) {
        // A pair starting with 0x1B is not run-length encoded, because 1B 1B would be read as a
        // literal 0x1B. The last byte has no partner and also falls through to the literal branch.
        if (i + 1 < d.size() && d[i] != 0x1B) {
            // Counts the pairs equal to the one at `i`, itself included. The loop stops at 0xFFFF
            // because the count is sent in 16 bits, and its bounds check covers both bytes of the
            // next pair.
            std::size_t n = 1;
            while (n < 0xFFFF && i + 2 * n + 1 < d.size() && d[i + 2 * n] == d[i] && d[i + 2 * n + 1] == d[i + 1]) ++n;
            // An escaped run takes 5 bytes. Three pairs are 6 bytes and gain by it, two pairs are
            // 4 and would grow.
            if (n >= 3) {
                append(out, {0x1B, d[i], d[i + 1]});
                append(out, u16p(static_cast<std::uint16_t>(n)));
                i += 2 * n;
                continue;
            }
        }
        // A literal 0x1B is doubled here, and the line after it writes the byte itself for both
        // kinds of literal.
        if (d[i] == 0x1B) out.push_back(0x1B);
        out.push_back(d[i++]);
    }
    return out;
}

// The expanded length comes from the caller and is not derived from `encoded`, so that a test can
// announce a length that does not match what the bytes expand to.
Bytes compressed(std::uint32_t expanded_length, const Bytes& encoded) {
    Bytes out = u32p(expanded_length);
    out.reserve(out.size() + encoded.size());  // g++ 12 at link time warns of the insert's growth path otherwise
    append(out, encoded);
    return out;
}

// One signed-on connection together with the simulator process behind it. Members are destroyed in
// reverse order, so the session goes first, then the client it was built on, then the simulator.
// The client is held by pointer so that its address stays the same when the Conversation is moved.
struct Conversation {
    std::unique_ptr<HostSim> sim;
    std::unique_ptr<Client> client;
    std::unique_ptr<Session> session;

    // Sends one request and blocks for one frame in answer. A request that gets no reply, such as
    // the end of the job, must be sent through `client` directly.
    Reply send(std::uint16_t server, std::uint16_t id, std::uint32_t ors, const std::vector<Param>& params,
               std::uint16_t rpb = 1) {
        client->send(frame(server, id, ors, params, rpb));
        return Client::parse(client->frame());
    }
    // The same for the ordinary database server. RPB 1 is the default, so requests sent here and
    // the session's calls meet on the same prepared statement and cursor.
    Reply db(std::uint16_t id, std::uint32_t ors, const std::vector<Param>& params, std::uint16_t rpb = 1) {
        return send(kDatabase, id, ors, params, rpb);
    }
};

// Starts a simulator with the libraries APP and APP2, signs on, sets the client's CCSID and
// creates the RPB. If the simulator does not start, the result has a null `client`, which is why
// each caller asserts on it before anything else. The checks here are EXPECT because ASSERT can
// only be used in functions that return void.
Conversation start(std::uint16_t client_ccsid = 1200) {
    Conversation c;
    boost::json::object extra;
    extra["libraries"] = boost::json::array{boost::json::object{{"name", "APP"}, {"text", "Application"}},
                                            boost::json::object{{"name", "APP2"}, {"text", "Second"}}};
    auto sim = HostSim::start({.extra = extra});
    EXPECT_TRUE(sim) << sim.error();
    if (!sim) return c;
    c.sim = std::move(*sim);
    c.client = std::make_unique<Client>(c.sim->port("database"));
    EXPECT_EQ(c.client->sign_on(2, "TESTUSER", "Secret1"), 0u);
    // The attributes belong to the connection and not to a statement, so the request goes out
    // under RPB 0, before any RPB has been created.
    auto a = c.db(0x1F80, 0xC3000000, {{0x3801, u16p(client_ccsid)}, {0x380C, u16p(0)}, {0x380E, u16p(0)}}, 0);
    EXPECT_EQ(a.error_class, 0);
    // The session shares the client with `send` and `db`. A test can therefore prepare with a
    // hand-made frame and fetch through the session, or the other way round, within one job.
    c.session = std::make_unique<Session>(*c.client);
    EXPECT_EQ(c.session->create_rpb().error_class, 0);
    return c;
}

// The top bit asks for a reply and 0x02000000 for the SQLCA, code point 0x3807, from which the
// SQLCODE, SQLSTATE and SQLERRD values are checked. Requests that also need column or marker
// formats use wider masks.
constexpr std::uint32_t kStatus = 0x82000000;  // reply with SQLCA

TEST(DatabaseWireRequests, StatementTextIn3831AndEveryCcsid) {
    auto c = start(13488);
    ASSERT_TRUE(c.client);
    ASSERT_EQ(c.session->run("CREATE TABLE APP.T (ID INTEGER, NAME VARGRAPHIC(40))").error_class, 0);
    // Each case holds a name made of characters its CCSID can encode, so the case for 37 stays
    // with plain letters. The name is both part of the statement and the value read back at the
    // end.
    struct Case {
        std::uint16_t request;  // prepare + execute, or execute immediate
        std::uint16_t cp;
        std::uint16_t ccsid;
        std::string name;
    } cases[] = {
        {0x1803, 0x3831, 13488, "Grüße 13488"}, {0x1803, 0x3831, 1200, "Ωmega 1200"},
        {0x1803, 0x3831, 1208, "日本語 1208"},  {0x1803, 0x3831, 37, "plain 37"},
        {0x1806, 0x3831, 13488, "€ immediate"}, {0x1806, 0x3807, 1200, "old form"},
    };
    int id = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto sql = fmt::format("INSERT INTO APP.T VALUES ({}, '{}')", ++id, k.name);
        // The two code points have different layouts: 0x3831 takes the 4-byte length that
        // `long_text` writes, while 0x3807 goes through `textp`.
        Bytes text = k.cp == 0x3831 ? long_text(sql, k.ccsid) : textp(sql, k.ccsid);
        Reply r;
        // A prepare only carries the text; the row appears with the execute that follows. `r` is
        // left holding the reply of whichever request inserted the row, so the checks below fit
        // both ways.
        if (k.request == 0x1803) {
            auto p = c.db(0x1803, kStatus, {{k.cp, text}, {0x3812, u16p(1)}});
            ASSERT_EQ(p.error_class, 0) << p.sqlcode();
            r = c.db(0x1805, kStatus, {{0x3812, u16p(1)}});
        } else {
            r = c.db(0x1806, kStatus, {{k.cp, text}});
        }
        EXPECT_EQ(r.function, k.request == 0x1803 ? 0x1805 : 0x1806);
        EXPECT_EQ(r.error_class, 0) << r.sqlcode();
        // SQLERRD(3) is the count of rows changed, one for each INSERT here.
        EXPECT_EQ(r.errd(3), 1);
    }
    // The ids count up from 1 in table order, so ordering by ID lines each row up with its case.
    // Equal names show that the server decoded the text by the CCSID sent with it, and not by the
    // 13488 the connection was opened with.
    auto rows = c.session->query("SELECT NAME FROM APP.T ORDER BY ID");
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], cases[i].name);
}

TEST(DatabaseWireRequests, ExecuteImmediateRunsWhatHasNoResult) {
    auto c = start();
    ASSERT_TRUE(c.client);
    // The cases run in order on one table. The INSERT gives 1, 2, 3, and the UPDATE raises the two
    // rows above 1, leaving 1, 3, 4. A query, a parameter marker and an unknown table are refused
    // with negative codes. The CALL runs but reports +466 with error class 1, so that class alone
    // does not mean failure. It comes last because the open after the loop reads its result sets.
    struct Case {
        std::string sql;
        std::uint16_t error_class;
        std::int32_t sqlcode;
        std::int32_t rows;
    } cases[] = {
        {"CREATE TABLE APP.E (N INTEGER)", 0, 0, 0},
        {"INSERT INTO APP.E VALUES (1), (2), (3)", 0, 0, 3},
        {"UPDATE APP.E SET N = N + 1 WHERE N > 1", 0, 0, 2},
        {"SELECT * FROM APP.E", 1, -84, 0},
        {"DELETE FROM APP.E WHERE N = ?", 1, -418, 0},
        {"INSERT INTO APP.NOPE VALUES (1)", 1, -204, 0},
        {"CALL HOSTSIM.RESULT_SETS(2)", 1, 466, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        auto r = c.db(0x1806, kStatus, {{0x3831, long_text(k.sql, 1200)}});
        EXPECT_EQ(r.error_class, k.error_class);
        // Without the SQLCA in the reply the two checks below would have nothing to read, so its
        // absence ends the test here.
        ASSERT_TRUE(r.has(0x3807));
        EXPECT_EQ(r.sqlcode(), k.sqlcode);
        EXPECT_EQ(r.errd(3), k.rows);
    }
    // The CALL's result sets open after it.
    auto o = c.session->open({}, 3);
    EXPECT_EQ(o.error_class, 0);
    // Text that is no statement text is refused and the job serves on.
    auto bad = c.db(0x1806, kStatus, {{0x3831, Bytes{0x04, 0xB0, 0, 0, 0, 9, 0x00}}});
    EXPECT_EQ(bad.error_class, 3);
    // The rows are still those the UPDATE left, so none of the refused requests changed the table
    // and the connection still answers.
    EXPECT_EQ(c.session->query("SELECT N FROM APP.E ORDER BY N"),
              (std::vector<std::vector<std::string>>{{"1"}, {"3"}, {"4"}}));
}

TEST(DatabaseWireRequests, ClientCcsidIsOneTheHostKnows) {
    // Known CCSIDs are accepted with class 0. The number 4242 is not one of them and must be
    // refused with return code -189 instead of being replaced by a default.
    struct Case {
        std::uint16_t ccsid;
        std::uint16_t error_class;
    } cases[] = {{13488, 0}, {1200, 0}, {1208, 0}, {37, 0}, {4242, 3}};
    auto sim = HostSim::start({});
    ASSERT_TRUE(sim) << sim.error();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ccsid);
        // Each case signs on over its own connection, so a CCSID accepted in one case cannot
        // influence the next. The simulator is shared.
        Client client((*sim)->port("database"));
        ASSERT_EQ(client.sign_on(2, "TESTUSER", "Secret1"), 0u);
        auto r = client.request(0x1F80, 0xC3000000, {{0x3801, u16p(k.ccsid)}}, 0);
        EXPECT_EQ(r.error_class, k.error_class);
        if (k.error_class) {
            EXPECT_EQ(r.return_code, -189);
        }
    }
}

TEST(DatabaseWireRequests, RetrieveMessageAnswersTheRpbsLastFailure) {
    auto c = start();
    ASSERT_TRUE(c.client);
    // One bit for each part: 0x80 the reply, 0x40 the message id (0x3801), 0x20 the first-level
    // text (0x3802), 0x10 the second-level text (0x3803) and 0x02 the SQLCA (0x3807). Added up in
    // the top byte they give 0xF2.
    constexpr std::uint32_t kAll = 0xF2000000;  // reply, id, first and second level, SQLCA
    struct Case {
        std::string sql;
        std::uint16_t request;
        std::string message_id;
        std::int32_t sqlcode;
        std::string sqlstate;
    } cases[] = {
        {"SELECT * FROM APP.MISSING", 0x1803, "SQL0204", -204, "42704"},
        {"CALL HOSTSIM.RESULT_SETS(1)", 0x1806, "SQL0466", 466, "0100C"},
        {"SELEC 1", 0x1803, "SQL0104", -104, "42601"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        // The failure must happen under the same RPB that the message is then asked of. Both
        // requests rely on the default RPB 1 of `db`.
        auto failed = c.db(k.request, 0xC2000000, {{0x3831, long_text(k.sql, 13488)}, {0x3812, u16p(2)}});
        // The check is for a nonzero code and not a negative one, because the CALL reports +466
        // and its message can be retrieved too.
        ASSERT_NE(failed.return_code, 0);
        auto m = c.db(0x1F00, kAll, {});
        EXPECT_EQ(m.function, 0x1F00);
        EXPECT_EQ(m.error_class, 0);
        // The retrieve request itself succeeds with return code 0, while the SQLCA in the same
        // reply describes the earlier failure. The two codes must not be mixed up.
        EXPECT_EQ(m.return_code, 0);
        ASSERT_TRUE(m.has(0x3801) && m.has(0x3802) && m.has(0x3803) && m.has(0x3807));
        // The message id starts with its own 2-byte CCSID, which is used to decode the rest.
        EXPECT_EQ(hostsim::wire::decode(ByteView(m.at(0x3801)).subspan(2), be16(m.at(0x3801), 0)).value(),
                  k.message_id);
        // The first-level text has 4 bytes in front of it, so what is left after them must not be
        // empty. The second-level parameter is then expected to be the longer of the two.
        EXPECT_FALSE(ByteView(m.at(0x3802)).subspan(4).empty());
        EXPECT_GT(m.at(0x3803).size(), m.at(0x3802).size());
        EXPECT_EQ(m.sqlcode(), k.sqlcode);
        EXPECT_EQ(m.sqlstate(), k.sqlstate);
        // Only what the ORS bitmap asks for.
        auto idonly = c.db(0x1F00, 0xC0000000, {});
        EXPECT_TRUE(idonly.has(0x3801));
        EXPECT_FALSE(idonly.has(0x3802) || idonly.has(0x3803) || idonly.has(0x3807));
    }
    // Another RPB has no failure to tell.
    auto other = c.db(0x1F00, kAll, {}, 2);
    EXPECT_EQ(other.error_class, 0);
    EXPECT_FALSE(other.has(0x3801));
    EXPECT_EQ(other.sqlcode(), 0);
}

// 0x3813 of the native-database server as a JDBC client sends its
// `libraries` property: the CCSID of the names (00 25), the count, then
// indicator, length and name in that CCSID.
Bytes library_list(const std::vector<std::pair<char, std::string>>& entries, std::uint16_t ccsid = 37) {
    // The single entry {'L', "APP"} with the default CCSID becomes 00 25, 00 01, D3, 00 03, C1 D7
    // D7: CCSID 37, one entry, the indicator L, three bytes of name, then APP in EBCDIC.
    Bytes b = u16p(ccsid);
    append(b, u16p(static_cast<std::uint16_t>(entries.size())));
    // A CCSID of 0 is sent as 0, but the names must still be encoded in something. They use 37,
    // which the server is expected to assume for this job.
    const std::uint16_t names = ccsid ? ccsid : 37;  // the job's
    for (const auto& [indicator, name] : entries) {
        append(b, hostsim::wire::encode(std::string(1, indicator), names).value());
        auto n = hostsim::wire::encode(name, names).value();
        // The name's length is that of its encoded bytes and is always two bytes wide, while the
        // indicator before it has no length of its own.
        append(b, u16p(static_cast<std::uint16_t>(n.size())));
        append(b, n);
    }
    return b;
}

TEST(DatabaseWireRequests, NativeDatabaseLibraryListSetsTheJobsList) {
    auto c = start();
    ASSERT_TRUE(c.client);
    // The cases build on one another, since each one starts from the list the case before it left.
    // An entry 'C' sets the current library and 'L' adds to the user part. A list without 'C'
    // keeps the current library, so APP stays current after the first case. An unknown library
    // gives -204, yet the libraries that exist are still set. A malformed list gives -401 and
    // leaves the earlier list in place, such as the one that announces two entries and a 3-byte
    // name and then ends.
    struct Case {
        Bytes list;
        std::uint16_t error_class;
        std::int32_t return_code;
        std::vector<std::vector<std::string>> user_part;  // after the request
    } cases[] = {
        {library_list({{'C', "APP"}, {'L', "APP2"}, {'L', "app"}}), 0, 0, {{"CURRENT", "APP"}, {"USER", "APP2"}, {"USER", "APP"}}},
        {library_list({{'L', "APP"}, {'L', "NOSUCH"}}), 1, -204, {{"CURRENT", "APP"}, {"USER", "APP"}}},
        {library_list({{'X', "APP2"}}), 3, -401, {{"CURRENT", "APP"}, {"USER", "APP"}}},
        {Bytes{0x00, 0x25, 0x00, 0x02, 0xD3, 0x00, 0x03}, 3, -401, {{"CURRENT", "APP"}, {"USER", "APP"}}},
        // The form that reads the CCSID as the count is refused, nothing set.
        {Bytes{0x00, 0x01, 0xD3, 0x00, 0x03, 0xC1, 0xD7, 0xD7}, 3, -401, {{"CURRENT", "APP"}, {"USER", "APP"}}},
        {library_list({{'L', "APP2"}}), 0, 0, {{"CURRENT", "APP"}, {"USER", "APP2"}}},
        // Names in another CCSID than the job's (0: the job's).
        {library_list({{'L', "APP"}, {'L', "APP2"}}, 1208), 0, 0, {{"CURRENT", "APP"}, {"USER", "APP"}, {"USER", "APP2"}}},
        {library_list({{'L', "APP2"}}, 0), 0, 0, {{"CURRENT", "APP"}, {"USER", "APP2"}}},
    };
    for (const auto& k : cases) {
        auto r = c.send(kNativeDatabase, 0x180C, 0xC2000000, {{0x3813, k.list}});
        // The reply must carry the id of the server that was asked, although the connection also
        // serves the ordinary database requests.
        EXPECT_EQ(be16(r.frame, 6), kNativeDatabase);
        EXPECT_EQ(r.function, 0x180C);
        EXPECT_EQ(r.error_class, k.error_class);
        EXPECT_EQ(r.return_code, k.return_code);
        // The list is read back through the ordinary database server, which shows that both server
        // ids act on the same job. System libraries are filtered out because the requests do not
        // set them.
        auto rows = c.session->query(
            "SELECT TYPE, SCHEMA_NAME FROM QSYS2.LIBRARY_LIST_INFO WHERE TYPE <> 'SYSTEM' ORDER BY ORDINAL_POSITION");
        EXPECT_EQ(rows, k.user_part);
    }
    // Unqualified names now resolve through the list.
    EXPECT_EQ(c.db(0x1806, kStatus, {{0x3831, long_text("CREATE TABLE APP2.L (N INTEGER)", 1200)}}).error_class, 0);
    EXPECT_EQ(c.db(0x1806, kStatus, {{0x3831, long_text("INSERT INTO L VALUES (5)", 1200)}}).error_class, 0);
    // A native-database request host-sim has no use for is refused, not dropped.
    auto other = c.send(kNativeDatabase, 0x1801, kStatus, {});
    EXPECT_EQ(other.error_class, 3);
    EXPECT_EQ(other.return_code, -403);
    // The query has two purposes: the job still answers after the refusal, and the row went into
    // the table that the library list leads to.
    EXPECT_EQ(c.session->query("SELECT N FROM L"), (std::vector<std::vector<std::string>>{{"5"}}));
}

TEST(DatabaseWireRequests, EndJobEndsTheJobWithoutReply) {
    auto c = start();
    ASSERT_TRUE(c.client);
    auto before = c.sim->jobs();
    ASSERT_TRUE(before);
    auto is_database_job = [](const std::string& j) { return j.find("QZDASOINIT") != std::string::npos; };
    // The connection made by `start` has exactly one database server job, so the count of 0
    // further down means that this very job has ended.
    ASSERT_EQ(std::ranges::count_if(*before, is_database_job), 1);
    // The frame is written by hand because `frame` always adds a 20-byte template. This one is a
    // bare 20-byte header with template length 0, server 0xE004, correlation 9 and request 0x7006.
    Bytes end = u32p(20);
    append(end, {0, 0, 0xE0, 0x04, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0x70, 0x06});
    c.client->send(end);
    // An empty frame is how the client shows that the connection was closed. A reply of any kind
    // would make it non-empty.
    EXPECT_TRUE(c.client->frame().empty());  // closed without a reply
    auto after = c.sim->jobs();
    ASSERT_TRUE(after);
    EXPECT_EQ(std::ranges::count_if(*after, is_database_job), 0);
    // The server goes on serving new connections.
    Client again(c.sim->port("database"));
    EXPECT_EQ(again.sign_on(2, "TESTUSER", "Secret1"), 0u);
    // The sign-on server takes the same farewell.
    Client signon(c.sim->port("signon"));
    Bytes signon_end = end;
    // Byte 7 is the low byte of the server id, so this turns 0xE004 into 0xE009. The rest of the
    // header is the same for both servers. The connection has not signed on before it is ended.
    signon_end[7] = 0x09;
    signon.send(signon_end);
    EXPECT_TRUE(signon.frame().empty());
}

TEST(DatabaseWireRequests, CompressedRequestsAreExpandedWithinBounds) {
    auto c = start();
    ASSERT_TRUE(c.client);
    ASSERT_EQ(c.session->run("CREATE TABLE APP.Z (S VARCHAR(3000))").error_class, 0);
    // A statement whose text compresses well.
    auto text = "INSERT INTO APP.Z VALUES ('" + std::string(2000, 'a') + "')";
    // Only the parameter items are compressed. The header and template that `db` puts around them
    // stay plain.
    auto plain = items({{0x3831, long_text(text, 1200)}});
    auto encoded = rle(plain);
    // The statement has 2,029 characters, so 4,058 bytes in UTF-16 and 4,070 with the 12 bytes in
    // front. The run of 'a' takes up 4,000 of them and shrinks to 5 bytes, which leaves about 75.
    // The check makes sure that the case really exercises a run.
    ASSERT_LT(encoded.size(), plain.size() / 10);
    // Only the first case inserts a row. The expanded length must match exactly, so one byte less
    // or more is refused. Two literal bytes cannot expand to 0x00FFFFFF bytes, a 2-byte parameter
    // has no room for its 4-byte length, and an escape byte needs at least one more byte after it.
    struct Case {
        std::string name;
        Bytes parameter;
        std::uint16_t error_class;
    } cases[] = {
        {"expands", compressed(static_cast<std::uint32_t>(plain.size()), encoded), 0},
        {"expanded length short", compressed(static_cast<std::uint32_t>(plain.size() - 1), encoded), 3},
        {"expanded length long", compressed(static_cast<std::uint32_t>(plain.size() + 1), encoded), 3},
        {"more than the bytes can give", compressed(0x00FFFFFF, Bytes{0x41, 0x42}), 3},
        {"over the server's bound", compressed(0x7FFFFFFF, Bytes(20000, 0x41)), 3},
        {"no length", Bytes{0x00, 0x01}, 3},
        {"escape at the end", compressed(1, Bytes{0x1B}), 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = c.db(0x1806, kStatus, {{0x3832, k.parameter}});
        EXPECT_EQ(r.error_class, k.error_class);
        if (k.error_class == 3) {
            // The refusals share one return code, so a length that is wrong is not told apart from
            // an encoding that is broken.
            EXPECT_EQ(r.return_code, -401);
        }
    }
    // Compressed parameters stand alone.
    auto mixed = c.db(0x1806, kStatus, {{0x3832, compressed(static_cast<std::uint32_t>(plain.size()), encoded)},
                                        {0x3812, u16p(1)}});
    EXPECT_EQ(mixed.error_class, 3);
    // One row of 2,000 letters means that the valid case ran once and that the refused ones
    // inserted nothing.
    EXPECT_EQ(c.session->query("SELECT LENGTH(S) FROM APP.Z"), (std::vector<std::vector<std::string>>{{"2000"}}));
}

// The rows of a reply's result data as texts, with the columns of `format`.
std::vector<std::string> first_column(const Reply& r, const std::vector<Field>& columns) {
    // The rows are decoded in full and only the first column is kept, so `columns` must describe
    // the whole row and not just that column. Replies at the end of data are compared with an
    // empty list.
    std::vector<std::string> out;
    for (const auto& row : rows_of(r, columns)) out.push_back(row.at(0));
    return out;
}

// An INSERT of the rows 1 to `to` into `table`, each the values of `select` over N.
std::string insert_numbers(std::string_view table, int to, std::string_view select = "N") {
    // The recursion starts from a single row holding 1 and adds N + 1 while N is below `to`, so 3
    // gives 1, 2, 3. The starting row is always there: a `to` of 0 would still insert one row. The
    // parts are pasted in as text, so `select` may hold several expressions, such as "N, 'x'" for
    // a table of two columns.
    return fmt::format(
        "INSERT INTO {} WITH RECURSIVE S(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 "
        "FROM S WHERE N < {}) SELECT {} FROM S",
        table, to, select);
}

// Both ends are included, and the result is empty if `from` is greater than `to`. The numbers are
// texts because decoded rows are compared as texts.
std::vector<std::string> numbers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
}

TEST(DatabaseWireRequests, OpenDescribeFetchAnswersTheFirstBlock) {
    auto c = start();
    ASSERT_TRUE(c.client);
    ASSERT_EQ(c.session->run("CREATE TABLE APP.R (N INTEGER, PAD CHAR(200))").error_class, 0);
    ASSERT_EQ(c.session->run(insert_numbers("APP.R", 25, "N, 'x'")).error_class, 0);
    // One request opens the cursor, describes the columns and returns the first rows. With 100
    // rows asked and 25 present, the end is reached at once and the class is 2. With 10 asked, the
    // class is 0 and a later fetch continues at row 11. In the 1 KB case, four rows of 206 bytes
    // take 824 bytes and a fifth would make 1,030, over 1,024.
    struct Case {
        std::string name;
        std::string sql;
        std::vector<Param> params;
        std::uint16_t error_class;
        std::vector<std::string> rows;       // of the open's reply
        std::vector<std::string> next_rows;  // of a fetch of 100 after it
    } cases[] = {
        {"every row asked fits", "SELECT N, PAD FROM APP.R ORDER BY N", {{0x380C, u32p(100)}}, 2, numbers(1, 25), {}},
        {"fetch count",
         "SELECT N, PAD FROM APP.R ORDER BY N",
         {{0x380C, u32p(10)}},
         0,
         numbers(1, 10),
         numbers(11, 25)},
        // 206-byte rows in a 1 KB block: 4 rows (with their indicators).
        {"block size",
         "SELECT N, PAD FROM APP.R ORDER BY N",
         {{0x380C, u32p(100)}, {0x3834, u32p(1)}},
         0,
         numbers(1, 4),
         numbers(5, 25)},
        // A block size without a count, or a count of 0, asks no block.
        {"no fetch count", "SELECT N, PAD FROM APP.R ORDER BY N", {{0x3834, u32p(32)}}, 0, {"1"}, numbers(2, 25)},
        {"fetch count 0", "SELECT N, PAD FROM APP.R ORDER BY N", {{0x380C, u32p(0)}}, 0, {"1"}, numbers(2, 25)},
        {"empty result", "SELECT N, PAD FROM APP.R WHERE N > 99", {{0x380C, u32p(10)}}, 2, {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto p = c.db(0x1803, 0xCA800000, {{0x3831, long_text(k.sql, 1200)}, {0x3812, u16p(2)}});
        ASSERT_EQ(p.error_class, 0);
        // The case is const, so its parameters are copied before the one that every open here
        // carries is added.
        auto params = k.params;
        params.push_back({0x3809, u8p(0x80)});
        auto o = c.db(0x180E, 0xCE000000, params);
        EXPECT_EQ(o.function, 0x180E);
        EXPECT_EQ(o.error_class, k.error_class);
        // `false` asks for the column format of the result set; the LOB test passes `true` to get
        // the format of the markers.
        auto columns = format_of(o, false);
        ASSERT_TRUE(columns);
        ASSERT_EQ(columns->size(), 2u);
        // SQLERRD(3) counts the rows in this reply, not those of the whole result.
        EXPECT_EQ(o.errd(3), static_cast<std::int32_t>(k.rows.size()));
        EXPECT_EQ(first_column(o, *columns), k.rows);
        // The fetch asks for more than the table holds and must return exactly what the open left.
        // A row skipped or sent twice between the two replies would show up here.
        auto f = c.session->fetch(100);
        EXPECT_EQ(first_column(f, *columns), k.next_rows);
        // A fetch that returns some rows has class 0 even if it got fewer than the 100 it asked
        // for; only one without rows has class 2. The open differs: it already reports class 2
        // together with the last rows.
        EXPECT_EQ(f.error_class, k.next_rows.empty() ? 2 : 0);
        // The cases share RPB 1 and its cursor, so the cursor has to be closed before the next
        // case prepares and opens again.
        c.session->close();
    }
    // Without a statement there is nothing to open.
    c.db(0x1D02, 0x80000000, {});
    c.session->create_rpb();
    EXPECT_EQ(c.db(0x180E, 0xCE000000, {}).return_code, -406);
}

// 0x380E: the orientation, with a distance for relative and absolute.
Bytes orientation(std::uint16_t o) { return u16p(o); }
// The distance makes the parameter 6 bytes long instead of 2, and a negative one is sent in two's
// complement, so -2 becomes FF FF FF FE. The codes used below are 0 next, 1 prior, 2 first, 3
// last, 4 before first, 5 after last, 6 current, 7 relative and 8 absolute.
Bytes orientation(std::uint16_t o, std::int32_t distance) {
    Bytes b = u16p(o);
    append(b, u32p(static_cast<std::uint32_t>(distance)));
    return b;
}

// One fetch of a scrolling cursor over the first column: its orientation,
// count (0: none sent) and the rows it answers (none: end of data, SQLCODE
// +100).
struct ScrollStep {
    std::string name;
    Bytes scroll;
    std::uint32_t rows;
    std::vector<std::string> expected;
};

// How the cursor is opened: with 0x1804, or with open, describe and fetch
// (0x180E) carrying `params` and answering the first rows `rows`.
struct ScrollOpen {
    // Left empty, the plain open is used. An empty list of parameters is not the same thing: it
    // still selects the combined request.
    std::optional<std::vector<Param>> params;
    std::vector<std::string> rows;
};

// The steps' fetches, in order, on a cursor over `query` opened for them.
void scroll_through(Conversation& c, const std::string& query, const std::vector<ScrollStep>& steps,
                    const ScrollOpen& opening = {}) {
    // Each step counts from the position the step before it left, so the order of the steps
    // matters. The cursor is still open on return, and the caller closes it. A failed ASSERT
    // leaves only this helper and not the test that called it.
    ASSERT_EQ(c.session->prepare(query, 2).error_class, 0);
    std::vector<Field> columns;
    if (opening.params) {
        auto params = *opening.params;
        params.push_back({0x3809, u8p(0x80)});
        auto o = c.db(0x180E, 0xCE000000, params);
        EXPECT_EQ(o.error_class, 0);
        // A missing format becomes an empty list, which the next line rejects before any row is
        // decoded with it.
        columns = format_of(o, false).value_or(std::vector<Field>{});
        ASSERT_FALSE(columns.empty());
        EXPECT_EQ(first_column(o, columns), opening.rows);
    } else {
        ASSERT_EQ(c.session->open().error_class, 0);
        columns = c.session->columns();
    }
    for (const auto& k : steps) {
        SCOPED_TRACE(k.name);
        std::vector<Param> params = {{0x380E, k.scroll}};
        // A count of 0 leaves the parameter out altogether, which is not the same request as one
        // that sends the number 0.
        if (k.rows) params.push_back({0x380C, u32p(k.rows)});
        auto f = c.db(0x180B, 0xC6000000, params);
        // A block cut short by the end of the result still has class 0. Class 2 is expected only
        // when no row came back.
        EXPECT_EQ(f.error_class, k.expected.empty() ? 2 : 0);
        if (k.expected.empty()) {
            // The SQLCA may be missing at the end of data, and then the check passes by itself. If
            // it is there, it must say +100.
            EXPECT_EQ(f.has(0x3807) ? f.sqlcode() : 100, 100);
        }
        EXPECT_EQ(first_column(f, columns), k.expected);
    }
}

TEST(DatabaseWireRequests, ScrollingFetchMovesTheCursor) {
    auto c = start();
    ASSERT_TRUE(c.client);
    ASSERT_EQ(c.session->run("CREATE TABLE APP.S (N INTEGER)").error_class, 0);
    ASSERT_EQ(c.session->run("INSERT INTO APP.S VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10)").error_class,
              0);
    // Prior moves one row back and then reads forwards, so prior with a count of 2 from after the
    // last row gives only row 10. Absolute 11 of 10 rows finds nothing but leaves the cursor after
    // the last row, which counts as position 11, so relative -3 from there is row 8.
    scroll_through(c, "SELECT N FROM APP.S ORDER BY N",
                   {
                       {"next", orientation(0), 1, {"1"}},
                       {"next", orientation(0), 1, {"2"}},
                       {"last", orientation(3), 1, {"10"}},
                       {"prior", orientation(1), 1, {"9"}},
                       {"first", orientation(2), 1, {"1"}},
                       {"absolute 5", orientation(8, 5), 1, {"5"}},
                       {"relative +3", orientation(7, 3), 1, {"8"}},
                       {"relative -2", orientation(7, -2), 1, {"6"}},
                       {"current", orientation(6), 1, {"6"}},
                       {"next block", orientation(0), 3, {"7", "8", "9"}},
                       {"absolute -1", orientation(8, -1), 1, {"10"}},
                       {"next past the end", orientation(0), 1, {}},
                       {"prior from after the end", orientation(1), 1, {"10"}},
                       {"before first", orientation(4), 1, {}},
                       {"next from before the first", orientation(0), 1, {"1"}},
                       {"after last", orientation(5), 1, {}},
                       {"prior from after last", orientation(1), 2, {"10"}},
                       {"absolute beyond", orientation(8, 11), 1, {}},
                       {"relative back into the rows", orientation(7, -3), 1, {"8"}},
                       {"relative before the first", orientation(7, -20), 1, {}},
                       {"absolute 0", orientation(8, 0), 1, {}},
                   });
    // An orientation that does not exist, or a distance where none belongs.
    for (const auto& bad : {orientation(9), orientation(7), orientation(0, 1)}) {
        auto f = c.db(0x180B, 0xC6000000, {{0x380E, bad}, {0x380C, u32p(1)}});
        EXPECT_EQ(f.error_class, 3);
        EXPECT_EQ(f.return_code, -401);
    }
}

// After each fetch the server reads the next block ahead; whatever comes
// next (another count, another orientation, a count that moves the cursor to
// the end, a commit, a close) gets the rows a fetch without that block gets.
TEST(DatabaseWireRequests, RowsReadAheadFollowTheCursor) {
    auto c = start();
    ASSERT_TRUE(c.client);
    ASSERT_EQ(c.session->run("CREATE TABLE APP.B (N INTEGER)").error_class, 0);
    ASSERT_EQ(c.session->run(insert_numbers("APP.B", 20)).error_class, 0);
    // The same table of steps runs twice, and each step continues from where the one before it
    // stopped. After rows 13 to 17, prior with a count of 2 gives 16 and 17, and relative +3 then
    // counts from 17 to 20. Absolute -7 of 20 rows is row 14. The commit between two fetches must
    // not close the cursor: the fetch after it goes on with row 13.
    struct Step {
        std::string name;
        std::uint16_t request;  // 0x180B fetch, else a request without parameters
        Bytes scroll;
        std::uint32_t rows;
        std::vector<std::string> expected;  // of a fetch; empty: end of data
    } steps[] = {
        {"next 3", 0x180B, orientation(0), 3, numbers(1, 3)},
        {"next 3 again", 0x180B, orientation(0), 3, numbers(4, 6)},
        {"next 1 inside the block", 0x180B, orientation(0), 1, {"7"}},
        {"current inside the block", 0x180B, orientation(6), 1, {"7"}},
        {"next 5 across the block's end", 0x180B, orientation(0), 5, numbers(8, 12)},
        {"commit between fetches", 0x1807, {}, 0, {}},
        {"next 5 after the commit", 0x180B, orientation(0), 5, numbers(13, 17)},
        {"prior before the block", 0x180B, orientation(1), 2, numbers(16, 17)},
        {"relative past the block", 0x180B, orientation(7, 3), 1, {"20"}},
        {"next at the end", 0x180B, orientation(0), 3, {}},
        {"first", 0x180B, orientation(2), 2, numbers(1, 2)},
        {"next 2", 0x180B, orientation(0), 2, numbers(3, 4)},
        {"absolute inside the block", 0x180B, orientation(8, 6), 4, numbers(6, 9)},
        {"next 4", 0x180B, orientation(0), 4, numbers(10, 13)},
        // Counting the rows moves the statement to the end, behind the block
        // of rows 14 to 17: the fetch reads past the block from row 14 again.
        {"absolute from the end into the block", 0x180B, orientation(8, -7), 6, numbers(14, 19)},
        {"next 3 to the end", 0x180B, orientation(0), 3, {"20"}},
        {"next 3 again", 0x180B, orientation(0), 3, {}},
    };
    // The second pass first fetches four rows, closes the cursor and opens it again. If rows read
    // ahead outlived the close, the first step would get 5 to 7 instead of 1 to 3.
    for (bool close_at_block : {false, true}) {
        ASSERT_EQ(c.session->prepare("SELECT N FROM APP.B ORDER BY N", 2).error_class, 0);
        ASSERT_EQ(c.session->open().error_class, 0);
        // The columns are copied, so the copy stays usable when the cursor is closed and opened
        // again further down.
        const auto columns = c.session->columns();
        if (close_at_block) {
            // A block read ahead and the cursor closed: the new cursor starts at row 1.
            EXPECT_EQ(first_column(c.session->fetch(4), columns), numbers(1, 4));
            c.session->close();
            ASSERT_EQ(c.session->open().error_class, 0);
        }
        for (const auto& k : steps) {
            SCOPED_TRACE(k.name);
            // A request that is no fetch has no rows to compare, so only its success is checked
            // before the next step.
            if (k.request != 0x180B) {
                EXPECT_EQ(c.db(k.request, kStatus, {}).error_class, 0);
                continue;
            }
            auto f = c.db(0x180B, 0xC6000000, {{0x380E, k.scroll}, {0x380C, u32p(k.rows)}});
            EXPECT_EQ(f.error_class, k.expected.empty() ? 2 : 0);
            EXPECT_EQ(first_column(f, columns), k.expected);
        }
        c.session->close();
    }
}

// A row that cannot be written into its column (500 in DECIMAL(2,0)), read
// ahead, fails the fetch that reaches that row, as a fetch reading it itself
// does; the rows before it arrive.
TEST(DatabaseWireRequests, FailureReadAheadReachesTheFetchOfItsRow) {
    auto c = start();
    ASSERT_TRUE(c.client);
    // T is a VARCHAR so that '500' can be stored at all. It only fails when the query casts it to
    // DECIMAL(2,0), whose greatest value is 99, and so not before that row is read.
    ASSERT_EQ(c.session->run("CREATE TABLE APP.F (N INTEGER, T VARCHAR(10))").error_class, 0);
    ASSERT_EQ(c.session->run("INSERT INTO APP.F VALUES (1, '1'), (2, '2'), (3, '3'), (4, '4'), (5, '500'), (6, '6')")
                  .error_class,
              0);
    // Row 5 is the first row of its fetch with either count: after 1-2 and 3-4, or after four
    // single rows. That is why both passes must see exactly rows 1 to 4 before the failure.
    for (std::uint32_t rows : {2u, 1u}) {
        SCOPED_TRACE(rows);
        ASSERT_EQ(c.session->prepare("SELECT N, CAST(T AS DECIMAL(2, 0)) FROM APP.F ORDER BY N", 2).error_class, 0);
        ASSERT_EQ(c.session->open().error_class, 0);
        const auto columns = c.session->columns();
        std::vector<std::string> seen;
        Reply f;
        // The failure comes with the third or the fifth fetch. The limit keeps the loop finite if
        // the failure does not come, and the checks after it then fail.
        for (int guard = 0; guard < 6; ++guard) {
            f = c.session->fetch(rows);
            // Leaves before decoding, so `f` still holds the failing reply for the checks below.
            if (f.error_class != 0) break;
            auto r = first_column(f, columns);
            seen.insert(seen.end(), r.begin(), r.end());
        }
        EXPECT_EQ(seen, numbers(1, 4));
        EXPECT_EQ(f.error_class, 1);
        EXPECT_EQ(f.sqlcode(), -406);
        c.session->close();
    }
}

// Extended marker data of `rows` rows of one INTEGER and one VARCHAR(20).
Bytes batch(const std::vector<std::pair<std::int32_t, std::string>>& rows) {
    // A 20-byte header comes first: 1, the row count, the column count 2, the indicator size 2,
    // zeros and the length of one row. Then come the indicators of all rows together, and after
    // them the rows themselves.
    Bytes b = u32p(1);
    append(b, u32p(static_cast<std::uint32_t>(rows.size())));
    append(b, u16p(2));
    append(b, u16p(2));
    append(b, u32p(0));
    // 4 bytes for the INTEGER, and 22 for the VARCHAR(20), which is a 2-byte length and room for
    // 20 bytes.
    append(b, u32p(4 + 22));
    // Two columns with 2-byte indicators make 4 bytes a row. They are zero because no value in
    // these batches is null.
    for (std::size_t i = 0; i < rows.size(); ++i) append(b, Bytes(4, 0));
    for (const auto& [n, text] : rows) {
        append(b, u32p(static_cast<std::uint32_t>(n)));
        Bytes v = varchar_value(text);
        // Rows have a fixed length, so a short text is padded to the full width. A text of more
        // than 20 bytes would be cut while its length still counted the rest, so callers must keep
        // to 20.
        v.resize(22, 0);
        append(b, v);
    }
    return b;
}

TEST(DatabaseWireRequests, BatchesExecuteEveryRow) {
    auto c = start();
    ASSERT_TRUE(c.client);
    ASSERT_EQ(c.session->run("CREATE TABLE APP.B (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))").error_class, 0);
    std::vector<std::pair<std::int32_t, std::string>> thousand;
    for (int i = 1; i <= 1000; ++i) thousand.emplace_back(i, fmt::format("row {}", i));
    auto insert = long_text("INSERT INTO APP.B (ID, NAME) VALUES (?, ?)", 1200);
    // The order of the cases matters. The second batch fails at its third row because key 5 was
    // inserted by the first batch. Rows 1001 and 1002 stay, SQLERRD(3) is 2 and row 1003 is not
    // tried. The third batch sends the same kind of data compressed.
    struct Case {
        std::string name;
        Bytes markers;
        bool compress;
        std::uint16_t error_class;
        std::int32_t sqlcode;
        std::int32_t rows;  // SQLERRD(3)
    } cases[] = {
        {"1,000 rows", batch(thousand), false, 0, 0, 1000},
        {"a failing row ends the batch", batch({{1001, "a"}, {1002, "b"}, {5, "dup"}, {1003, "c"}}), false, 1, -803, 2},
        {"compressed", batch({{2001, "x"}, {2002, "y"}, {2003, "z"}}), true, 0, 0, 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto p = c.db(0x1803, 0xCA800000, {{0x3831, insert}, {0x3812, u16p(1)}});
        ASSERT_EQ(p.error_class, 0);
        std::vector<Param> params = {{0x3812, u16p(1)}, {0x3814, u16p(0)}, {0x381F, k.markers}};
        if (k.compress) {
            // The whole parameter list goes into the compressed one and nothing is left beside it,
            // because the server refuses a mixture.
            auto plain = items(params);
            params = {{0x3832, compressed(static_cast<std::uint32_t>(plain.size()), rle(plain))}};
        }
        auto r = c.db(0x1805, kStatus, params);
        EXPECT_EQ(r.error_class, k.error_class);
        EXPECT_EQ(r.sqlcode(), k.sqlcode);
        EXPECT_EQ(r.errd(3), k.rows);
    }
    // Exactly 1,000 rows up to id 1000 means that the row with the duplicate key 5 was not added.
    // The query after it shows that 1003 is missing too.
    EXPECT_EQ(c.session->query("SELECT COUNT(*) FROM APP.B WHERE ID <= 1000"),
              (std::vector<std::vector<std::string>>{{"1000"}}));
    EXPECT_EQ(c.session->query("SELECT ID, NAME FROM APP.B WHERE ID > 999 ORDER BY ID"),
              (std::vector<std::vector<std::string>>{{"1000", "row 1000"},
                                                     {"1001", "a"},
                                                     {"1002", "b"},
                                                     {"2001", "x"},
                                                     {"2002", "y"},
                                                     {"2003", "z"}}));
}

// The locator of marker `i` of an Extended marker format (bytes 20-23 of
// its field record) and the LOB's maximum length beside it.
std::uint32_t marker_locator(const Reply& r, std::size_t i) { return be32(r.at(0x380D), 16 + 64 * i + 20); }
// The records follow a 16-byte header and are 64 bytes each, so marker 1 starts at offset 80 and
// its LOB length is at 104. `i` counts from 0.
std::uint32_t marker_lob_length(const Reply& r, std::size_t i) { return be32(r.at(0x380D), 16 + 64 * i + 24); }

// 0x381D: CCSID, 4-byte length, bytes.
Bytes lob_data(const Bytes& bytes, std::uint16_t ccsid) {
    // This length counts bytes, while the length and offset that go with a write count characters.
    // "Ωx" in CCSID 1200 is 4 bytes here but has a length of 2 there.
    Bytes out = u16p(ccsid);
    append(out, u32p(static_cast<std::uint32_t>(bytes.size())));
    append(out, bytes);
    return out;
}

TEST(DatabaseWireRequests, LobMarkersAreWrittenThroughTheirLocators) {
    auto c = start();
    ASSERT_TRUE(c.client);
    ASSERT_EQ(c.session->run("CREATE TABLE APP.L (ID INTEGER, B BLOB(100), C CLOB(1M), D DBCLOB(50))").error_class, 0);
    auto p = c.db(0x1803, 0xCA800000,
                  {{0x3831, long_text("INSERT INTO APP.L VALUES (?, ?, ?, ?)", 1200)}, {0x3812, u16p(1)}});
    ASSERT_EQ(p.error_class, 0);
    auto markers = format_of(p, true);
    ASSERT_TRUE(markers && markers->size() == 4u);
    // The three LOB markers follow the INTEGER, so entry i describes marker i + 1. BLOB, CLOB and
    // DBCLOB are each described as a locator type, with the column's own CCSID and maximum length.
    // 1M is 1,048,576, and the 50 of the DBCLOB counts characters.
    struct Described {
        std::uint16_t type, ccsid;
        std::uint32_t length;
    } described[] = {{961, 65535, 100}, {965, 37, 1024 * 1024}, {969, 1200, 50}};
    std::uint32_t locators[3];
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*markers)[i + 1].type, described[i].type);
        // The marker is 4 bytes wide whatever the size of the LOB, because the execute sends only
        // the locator.
        EXPECT_EQ((*markers)[i + 1].width, 4u);
        EXPECT_EQ((*markers)[i + 1].ccsid, described[i].ccsid);
        EXPECT_EQ(marker_lob_length(p, i + 1), described[i].length);
        locators[i] = marker_locator(p, i + 1);
        EXPECT_NE(locators[i], 0u);
    }
    const auto ebcdic = [](const std::string& s) { return hostsim::wire::encode(s, 37).value(); };
    const auto utf16 = [](const std::string& s) { return hostsim::wire::encode(s, 1200).value(); };
    // The writes add up. The BLOB goes from 010203 to 010203041B and then 010903041B. "héllo"
    // becomes "Jéllo" with indicator 0xF1, which keeps the rest, and then "Ji" with 0xF0, which
    // cuts the value where the write ends. The empty write at 1 cuts "Ωx" to "Ω". The refused
    // writes must change nothing, such as the one at offset 9 of a 5-byte value.
    struct Write {
        std::string name;
        std::uint32_t locator;
        std::uint32_t offset, length;  // characters
        Bytes data;                    // 0x381D
        std::uint16_t error_class;
        std::int32_t return_code;
        std::optional<Bytes> truncation = std::nullopt;  // 0x3822
    } writes[] = {
        {"blob first part", locators[0], 0, 3, lob_data({1, 2, 3}, 65535), 0, 0},
        {"blob second part", locators[0], 3, 2, lob_data({4, 0x1B}, 65535), 0, 0},
        {"blob over a part", locators[0], 1, 1, lob_data({9}, 65535), 0, 0},
        {"clob", locators[1], 0, 5, lob_data(ebcdic("héllo"), 37), 0, 0},
        {"dbclob in characters", locators[2], 0, 2, lob_data(utf16("Ωx"), 1200), 0, 0},
        {"unknown locator", 999999, 0, 1, lob_data({1}, 65535), 1, -423},
        {"length and data disagree", locators[0], 0, 2, lob_data({1}, 65535), 3, -407},
        {"start past the end", locators[0], 9, 1, lob_data({1}, 65535), 3, -407},
        {"longer than the LOB", locators[0], 0, 101, lob_data(Bytes(101, 7), 65535), 1, -302},
        {"text in another CCSID", locators[1], 0, 1, lob_data(ebcdic("a"), 500), 1, -332},
        {"clob start kept past the write", locators[1], 0, 1, lob_data(ebcdic("J"), 37), 0, 0, u8p(0xF1)},
        {"clob truncated where the write ends", locators[1], 1, 1, lob_data(ebcdic("i"), 37), 0, 0, u8p(0xF0)},
        {"dbclob truncated by an empty write", locators[2], 1, 0, lob_data({}, 1200), 0, 0, u8p(0xF0)},
        {"blob truncated at its end", locators[0], 5, 0, lob_data({}, 65535), 0, 0, u8p(0xF0)},
        {"truncation indicator not valid", locators[0], 0, 1, lob_data({7}, 65535), 3, -401, u8p(0x00)},
        {"truncation indicator too long", locators[0], 0, 1, lob_data({7}, 65535), 3, -401, u16p(0xF0F0)},
    };
    for (const auto& k : writes) {
        SCOPED_TRACE(k.name);
        std::vector<Param> params{{0x3818, u32p(k.locator)}, {0x3819, u32p(k.length)},
                                  {0x381A, u32p(k.offset)},  {0x381B, u8p(0xF0)},
                                  {0x381D, k.data}};
        // An absent indicator is its own case: the parameter is then not sent, and the writes
        // without it are expected to keep what lies after them.
        if (k.truncation) params.push_back({0x3822, *k.truncation});
        auto r = c.db(0x1817, kStatus, params);
        EXPECT_EQ(r.function, 0x1817);
        EXPECT_EQ(r.error_class, k.error_class);
        EXPECT_EQ(r.return_code, k.return_code);
    }
    // The same layout as in `batch`, for one row of four columns: 8 bytes of indicators, then a
    // 16-byte row holding the id 42 and the three locators.
    Bytes values = u32p(1);
    append(values, u32p(1));
    append(values, u16p(4));
    append(values, u16p(2));
    append(values, u32p(0));
    append(values, u32p(16));
    append(values, Bytes(8, 0));
    append(values, u32p(42));
    for (auto l : locators) append(values, u32p(l));
    // The row takes over what was written through the locators, so the execute has to come after
    // the writes.
    auto e = c.db(0x1805, kStatus, {{0x3812, u16p(1)}, {0x3814, u16p(0)}, {0x381F, values}}, 1);
    ASSERT_EQ(e.error_class, 0) << e.sqlcode();
    EXPECT_EQ(e.errd(3), 1);
    // The SuperExtended form (the extended profile) carries the locator in
    // bytes 17-20 of the field record and the LOB's length in 26-29.
    ASSERT_EQ(c.db(0x1F80, 0xC3000000, {{0x3821, u8p(0xF2)}}, 0).error_class, 0);
    auto super = c.db(0x1803, 0xCA800000,
                      {{0x3831, long_text("INSERT INTO APP.L (ID, C) VALUES (?, ?)", 1200)}, {0x3812, u16p(1)}});
    ASSERT_TRUE(super.has(0x3813));
    const auto& record = super.at(0x3813);
    // A field record is 48 bytes long here, after a 16-byte header. Marker 1 therefore starts at
    // offset 64, and its type is at 66.
    EXPECT_EQ(be16(record, 16 + 48 + 2), 965);
    EXPECT_EQ(record[16 + 48 + 16], 0);
    EXPECT_NE(be32(record, 16 + 48 + 17), 0u);
    EXPECT_EQ(be32(record, 16 + 48 + 26), 1024u * 1024u);
    EXPECT_EQ(be32(record, 16 + 16), 0u);  // the INTEGER marker has none
    ASSERT_EQ(c.db(0x1F80, 0xC3000000, {{0x3821, u8p(0xF1)}}, 0).error_class, 0);
    ASSERT_EQ(c.db(0x1803, 0xCA800000,
                   {{0x3831, long_text("INSERT INTO APP.L VALUES (?, ?, ?, ?)", 1200)}, {0x3812, u16p(1)}})
                  .error_class,
              0);
    // A locator nobody handed out is refused at the execute.
    auto unknown = values;
    // The last 12 bytes of the row are the three locators, so this replaces the first of them, the
    // BLOB's, and leaves the id and the other two alone.
    std::ranges::copy(u32p(424242), unknown.end() - 12);
    auto u = c.db(0x1805, kStatus, {{0x3812, u16p(1)}, {0x3814, u16p(0)}, {0x381F, unknown}}, 1);
    EXPECT_EQ(u.sqlcode(), -423);
    // The single row is the one from the accepted execute, and its values are the end state of the
    // writes above. The execute that was refused added none.
    EXPECT_EQ(c.session->query("SELECT HEX(B), CAST(C AS VARCHAR(20)), CAST(D AS VARGRAPHIC(10)) FROM APP.L"),
              (std::vector<std::vector<std::string>>{{"010903041B", "Ji", "Ω"}}));
}

// A catalog procedure prepared as a CALL (statement type 3), executed with
// its arguments and its one result set read; the columns `keep` of each row.
std::vector<std::vector<std::string>> catalog_call(Conversation& c, const std::string& sql,
                                                   const std::vector<std::optional<std::string>>& arguments,
                                                   const std::vector<std::size_t>& keep) {
    auto& s = *c.session;
    auto p = s.prepare(sql, 3);
    EXPECT_EQ(p.error_class, 0) << sql;
    std::vector<Bytes> values;
    // A missing argument becomes an empty byte string, while an empty text goes through
    // `varchar_value`. The cases below use both, as null and "".
    for (const auto& a : arguments) values.push_back(a ? varchar_value(*a) : Bytes{});
    auto e = s.execute(values, 3, kStatus);
    // +466 says that the procedure has returned result sets, and SQLERRD(2) gives their number,
    // which must be 1.
    EXPECT_EQ(e.sqlcode(), 466) << sql;
    EXPECT_EQ(e.errd(2), 1) << sql;
    auto o = s.open({}, 3);
    EXPECT_EQ(o.error_class, 0) << sql;
    std::vector<std::vector<std::string>> rows;
    // A block with rows has class 0 and the end has class 2, so the loop needs one more fetch
    // after the last rows. A fetch that fails also ends it and shows up as missing rows in the
    // caller's comparison.
    for (int guard = 0; guard < 100; ++guard) {
        auto f = s.fetch(100);
        if (f.error_class != 0) break;
        for (auto& row : rows_of(f, s.columns())) {
            std::vector<std::string> kept;
            // Values are kept in the order of `keep`, not in column order. A position outside the
            // row throws instead of being skipped.
            for (auto k : keep) kept.push_back(row.at(k));
            rows.push_back(std::move(kept));
        }
    }
    s.close();
    return rows;
}

TEST(DatabaseWireRequests, CatalogProceduresAnswerOneResultSetEach) {
    auto c = start();
    ASSERT_TRUE(c.client);
    for (const auto* ddl : {"CREATE TABLE APP.PARENT (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
                            "CREATE TABLE APP.CHILD (CID INTEGER NOT NULL PRIMARY KEY, PID INTEGER REFERENCES "
                            "APP.PARENT (ID), AMOUNT DECIMAL(7, 2))",
                            "CREATE TABLE APP2.OTHER (X INTEGER)"})
        ASSERT_EQ(c.session->run(ddl).error_class, 0) << ddl;
    using Rows = std::vector<std::vector<std::string>>;
    const std::optional<std::string> null;
    // The positions in `keep` count from 0, so 4 is the fifth column. Names are patterns: "AP_"
    // matches APP but not APP2, and "APP%" matches both. They are compared with their case, so
    // "hostsim" finds no procedure, while the option getschemas=1 also works in lower case. A
    // catalog other than ZIDSIM gives no rows.
    struct Case {
        std::string sql;
        std::vector<std::optional<std::string>> arguments;
        std::vector<std::size_t> keep;
        Rows expected;
    } cases[] = {
        {"CALL SYSIBM.SQLTABLES(?, ?, ?, ?, ?)",
         {null, "APP", "%", null, null},
         {0, 1, 2, 3},
         {{"ZIDSIM", "APP", "CHILD", "TABLE"}, {"ZIDSIM", "APP", "PARENT", "TABLE"}}},
        {"CALL SYSIBM.SQLTABLES(?, ?, ?, ?, ?)",
         {"ZIDSIM", "AP_", "P%", "'TABLE', 'VIEW'", ""},
         {1, 2},
         {{"APP", "PARENT"}}},
        {"CALL SYSIBM.SQLTABLES(?, ?, ?, ?, ?)", {"ELSEWHERE", "APP", null, null, null}, {2}, {}},
        {"CALL SYSIBM.SQLTABLES(?, ?, ?, ?, ?)", {null, "APP", null, "VIEW", null}, {2}, {}},
        {"CALL SYSIBM.SQLTABLES('', 'APP2', '%', '', '')", {}, {1, 2, 3}, {{"APP2", "OTHER", "TABLE"}}},
        // A JDBC client's getSchemas: catalog '%', the schemas alone.
        {"CALL SYSIBM.SQLTABLES(?, ?, ?, ?, ?)",
         {"%", "APP%", "", "", "GETSCHEMAS=1"},
         {0, 1},
         {{"APP", "ZIDSIM"}, {"APP2", "ZIDSIM"}}},
        {"CALL SYSIBM.SQLTABLES('ZIDSIM', 'APP2', '', '', 'getschemas=1')", {}, {0, 1}, {{"APP2", "ZIDSIM"}}},
        {"CALL SYSIBM.SQLTABLES(?, ?, ?, ?, ?)", {"ELSE%", "%", "", "", "GETSCHEMAS=1"}, {0}, {}},
        // getSchemas with a schema pattern, getCatalogs.
        {"CALL SYSIBM.SQLTABLES(?, ?, ?, ?, ?)",
         {null, "APP%", "%", "%", "DATATYPE='JDBC';GETSCHEMAS=2;CURSORHOLD=1"},
         {0, 1},
         {{"APP", "ZIDSIM"}, {"APP2", "ZIDSIM"}}},
        {"CALL SYSIBM.SQLTABLES(?, ?, ?, ?, ?)", {"", "", "", "", "DATATYPE='JDBC';GETCATALOGS=1"}, {0}, {{"ZIDSIM"}}},
        {"CALL SYSIBM.SQLCOLUMNS(?, ?, ?, ?, ?)",
         {null, "APP", "CHILD", null, null},
         {3, 4, 5, 8, 10, 16, 17},
         {{"CID", "4", "INTEGER", "0", "0", "1", "NO"},
          {"PID", "4", "INTEGER", "0", "1", "2", "YES"},
          {"AMOUNT", "3", "DECIMAL", "2", "1", "3", "YES"}}},
        {"CALL SYSIBM.SQLCOLUMNS(?, ?, ?, ?, ?)", {null, "APP", "CHILD", "AMOUNT", null}, {6, 9}, {{"7", "10"}}},
        // COLUMN_SIZE of binary integers: their decimal digits.
        {"CALL SYSIBM.SQLCOLUMNS(?, ?, ?, ?, ?)", {null, "APP", "CHILD", "CID", null}, {6, 9}, {{"10", "10"}}},
        {"CALL SYSIBM.SQLSTATISTICS('', 'APP', 'PARENT', 0, 1, '')",
         {},
         {2, 3, 5, 6, 7, 8, 9},
         {{"PARENT", "0", "PARENT_PK", "3", "1", "ID", "A"}}},
        {"CALL SYSIBM.SQLSTATISTICS('', 'APP2', 'OTHER', 1, 1, '')", {}, {2}, {}},
        {"CALL SYSIBM.SQLPROCEDURECOLS(?, ?, ?, ?, ?)",
         {null, "HOSTSIM", "ECHO", "%", null},
         {3, 4, 5, 6, 7, 17},
         {{"A", "1", "4", "INTEGER", "10", "1"},
          {"B", "4", "4", "INTEGER", "10", "2"},
          {"C", "2", "12", "VARCHAR", "40", "3"}}},
        {"CALL SYSIBM.SQLPROCEDURECOLS(?, ?, ?, ?, ?)", {null, "HOSTSIM", "ECHO", "C", null}, {3}, {{"C"}}},
        {"CALL SYSIBM.SQLGETTYPEINFO(4, '')", {}, {0, 1, 2}, {{"INTEGER", "4", "10"}}},
        {"CALL SYSIBM.SQLGETTYPEINFO(12, '')", {}, {0, 1, 3, 4, 5}, {{"VARCHAR", "12", "'", "'", "length"}}},
        {"CALL SYSIBM.SQLPRIMARYKEYS(?, ?, ?, ?)",
         {null, "APP", "PARENT", null},
         {1, 2, 3, 4, 5},
         {{"APP", "PARENT", "ID", "1", "PARENT_PK"}}},
        {"CALL SYSIBM.SQLFOREIGNKEYS(?, ?, ?, ?, ?, ?, ?)",
         {null, "APP", "PARENT", null, null, null, null},
         {1, 2, 3, 5, 6, 7, 8, 11},
         {{"APP", "PARENT", "ID", "APP", "CHILD", "PID", "1", "CHILD_FK1"}}},
        {"CALL SYSIBM.SQLFOREIGNKEYS(?, ?, ?, ?, ?, ?, ?)",
         {null, null, null, null, "APP", "CHILD", null},
         {2, 6, 11},
         {{"PARENT", "CHILD", "CHILD_FK1"}}},
        {"CALL SYSIBM.SQLFOREIGNKEYS(?, ?, ?, ?, ?, ?, ?)", {null, "APP2", "OTHER", null, null, null, null}, {2}, {}},
        {"CALL SYSIBM.SQLPROCEDURES(?, ?, ?, ?)",
         {null, "SYSIBM", "SQL%", null},
         {2},
         {{"SQLCOLUMNS"},
          {"SQLFOREIGNKEYS"},
          {"SQLGETTYPEINFO"},
          {"SQLPRIMARYKEYS"},
          {"SQLPROCEDURECOLS"},
          {"SQLPROCEDURES"},
          {"SQLSTATISTICS"},
          {"SQLTABLES"}}},
        {"CALL SYSIBM.SQLPROCEDURES(?, ?, ?, ?)",
         {null, "HOSTSIM", "ECHO", null},
         {1, 2, 3, 4, 5},
         {{"HOSTSIM", "ECHO", "2", "2", "0"}}},
        {"CALL SYSIBM.SQLPROCEDURES(?, ?, ?, ?)", {null, "hostsim", "%", null}, {2}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        EXPECT_EQ(catalog_call(c, k.sql, k.arguments, k.keep), k.expected);
    }
    // The result set is described by the metadata types: DATA_TYPE and
    // NULLABLE of SQLCOLUMNS are SMALLINT.
    auto& s = *c.session;
    // The loop only compares values as texts, so the column types need a call of their own. It is
    // left open until the columns have been checked.
    ASSERT_EQ(s.prepare("CALL SYSIBM.SQLCOLUMNS('', 'APP', 'PARENT', '', '')", 3).error_class, 0);
    ASSERT_EQ(s.execute({}, 3, kStatus).sqlcode(), 466);
    ASSERT_EQ(s.open({}, 3).error_class, 0);
    ASSERT_EQ(s.columns().size(), 24u);
    EXPECT_EQ(s.columns()[4].name, "DATA_TYPE");
    // The lowest bit of the type says whether the column can be null. Masking it out accepts both
    // 500 and 501, the two forms of SMALLINT.
    EXPECT_EQ(s.columns()[4].type & 0xFFFE, 500);
    EXPECT_EQ(s.columns()[10].type & 0xFFFE, 500);
    s.close();
}

// Moves out of the result from a block's rows: a relative move counts from
// the last row of the block sent before it, whatever the server read ahead;
// a move before the first row leaves the cursor before it, one past the last
// row after it, each answered with end of data, never wrapping to the other
// end; the next move counts from there.
TEST(DatabaseWireRequests, MovesOutOfTheRowsEndBeforeTheFirstOrAfterTheLast) {
    auto c = start();
    ASSERT_TRUE(c.client);
    ASSERT_EQ(c.session->run("CREATE TABLE APP.M (N INTEGER)").error_class, 0);
    // 1,000 rows leave plenty of room behind a block of 10, so rows can be read ahead in most of
    // the steps.
    ASSERT_EQ(c.session->run(insert_numbers("APP.M", 1000)).error_class, 0);
    // The single-row moves as numbers: 20 - 15 is row 5, and 5 - 10 is before the first row. The
    // cursor then counts as being at position 0, so next gives row 1.
    const std::vector<ScrollStep> one_row = {
        {"absolute 20", orientation(8, 20), 1, {"20"}},
        {"relative -15", orientation(7, -15), 1, {"5"}},
        {"relative -10 before the first", orientation(7, -10), 1, {}},
        {"next from before the first", orientation(0), 1, {"1"}},
    };
    // Relative moves count from the block's last row: after 20 to 29, a move of -24 lands on 5,
    // and from 14 the same move is before the first row. Before the first row is position 0, so +3
    // gives row 3. After the last is 1001, so -5 gives 996. Absolute -1000 is row 1, and -1001 is
    // one before it. The two extreme distances check that the sum does not wrap round.
    const std::vector<ScrollStep> blocks = {
        {"absolute 20", orientation(8, 20), 10, numbers(20, 29)},
        {"relative from the block's end to before it", orientation(7, -24), 10, numbers(5, 14)},
        {"relative before the first", orientation(7, -24), 10, {}},
        {"prior from before the first", orientation(1), 10, {}},
        {"relative from before the first", orientation(7, 3), 10, numbers(3, 12)},
        {"relative to row 0", orientation(7, -12), 10, {}},
        {"absolute 980", orientation(8, 980), 10, numbers(980, 989)},
        {"relative into the rows read ahead", orientation(7, 1), 10, numbers(990, 999)},
        {"relative from the end of a block read ahead to before the first", orientation(7, -1000), 10, {}},
        {"next from before the first", orientation(0), 10, numbers(1, 10)},
        {"absolute 995, the rows up to the last", orientation(8, 995), 10, numbers(995, 1000)},
        {"relative past the last", orientation(7, 1), 10, {}},
        {"next from after the last", orientation(0), 10, {}},
        {"relative from after the last", orientation(7, -5), 10, numbers(996, 1000)},
        {"relative from the last to row 0", orientation(7, -1000), 10, {}},
        {"relative far past the last", orientation(7, 2000), 10, {}},
        {"prior from after the last", orientation(1), 1, {"1000"}},
        {"relative by the most negative distance", orientation(7, INT32_MIN), 10, {}},
        {"relative by the greatest distance", orientation(7, INT32_MAX), 10, {}},
        {"absolute from the end before the first", orientation(8, -1001), 10, {}},
        {"absolute from the end to the first", orientation(8, -1000), 2, {"1", "2"}},
        {"absolute past the last", orientation(8, 1001), 10, {}},
        {"last", orientation(3), 10, {"1000"}},
        {"next past the last", orientation(0), 10, {}},
        {"first", orientation(2), 10, numbers(1, 10)},
        {"before first", orientation(4), 10, {}},
        {"current before the first", orientation(6), 10, {}},
        {"after last", orientation(5), 10, {}},
        {"current after the last", orientation(6), 10, {}},
    };
    // Each list gets a cursor of its own, so the second starts again from before the first row.
    for (const auto* steps : {&one_row, &blocks}) {
        scroll_through(c, "SELECT N FROM APP.M ORDER BY N", *steps);
        c.session->close();
    }
    // A client that asks no block (its block size, no fetch count) gets one
    // row a reply and sends each relative move from the row it is on.
    const std::vector<ScrollStep> unblocked = {
        {"relative -10 from the first row to before it", orientation(7, -10), 0, {}},
        {"absolute 20", orientation(8, 20), 0, {"20"}},
        {"relative -15", orientation(7, -15), 0, {"5"}},
        {"relative -10 before the first", orientation(7, -10), 0, {}},
        {"next from before the first", orientation(0), 0, {"1"}},
    };
    scroll_through(c, "SELECT N FROM APP.M ORDER BY N", unblocked, {std::vector<Param>{{0x3834, u32p(32)}}, {"1"}});
    c.session->close();
}

// CREATE [UNIQUE] INDEX makes an index object beside the table: its name
// is taken in its library, its keys hold for the table's changes, the
// index statistics list it beside the key constraints, and it goes with
// DROP INDEX or with its table.
TEST(DatabaseWireRequests, CreateIndexMakesAnIndexOfTheTable) {
    auto c = start();
    ASSERT_TRUE(c.client);
    ASSERT_EQ(
        c.session->run("CREATE TABLE APP.IX (ID INTEGER NOT NULL PRIMARY KEY, A INTEGER, B VARCHAR(10))").error_class,
        0);
    // Both rows have 10 in A and differ in B. That is what makes a unique index on A fail and one
    // on B and A succeed.
    ASSERT_EQ(c.session->run("INSERT INTO APP.IX VALUES (1, 10, 'x'), (2, 10, 'y')").error_class, 0);
    // The steps build on one another. An index name may not be that of another index or of a table
    // in the library, and a table may not take the name of an index. IXB is given without a
    // library and still ends up in APP. Its keys then refuse ('x', 10) a second time but allow
    // ('z', 11). DROP INDEX of APP.IX gives -204 because that name belongs to a table.
    struct Step {
        std::string sql;
        std::int32_t sqlcode;
        std::string sqlstate;
    } steps[] = {
        {"CREATE INDEX APP.IXA ON APP.IX (A)", 0, "00000"},
        {"CREATE UNIQUE INDEX IXB ON APP.IX (B DESC, A ASC)", 0, "00000"},
        {"CREATE INDEX APP.IXA ON APP.IX (B)", -601, "42710"},
        {"CREATE INDEX APP.IX ON APP.IX (B)", -601, "42710"},
        {"CREATE TABLE APP.IXA (X INTEGER)", -601, "42710"},
        {"CREATE INDEX APP.IXC ON APP.NOSUCH (A)", -204, "42704"},
        {"CREATE INDEX APP.IXC ON APP.IX (NOSUCH)", -205, "42703"},
        {"CREATE UNIQUE INDEX APP.IXC ON APP.IX (A)", -603, "23515"},
        {"CREATE INDEX APP.IXC ON APP.IX A", -104, "42601"},
        {"INSERT INTO APP.IX VALUES (3, 10, 'x')", -803, "23505"},
        {"INSERT INTO APP.IX VALUES (3, 11, 'z')", 0, "00000"},
        {"DROP INDEX APP.NOSUCH", -204, "42704"},
        {"DROP INDEX APP.IX", -204, "42704"},
    };
    for (const auto& k : steps) {
        SCOPED_TRACE(k.sql);
        auto r = c.session->run(k.sql);
        // A reply without an SQLCA is counted as success, with SQLCODE 0 and state 00000, so an
        // expected failure still has to bring its SQLCA.
        EXPECT_EQ(r.has(0x3807) ? r.sqlcode() : 0, k.sqlcode);
        EXPECT_EQ(r.has(0x3807) ? r.sqlstate() : "00000", k.sqlstate);
    }
    using Rows = std::vector<std::vector<std::string>>;
    const auto statistics = "CALL SYSIBM.SQLSTATISTICS('', 'APP', 'IX', 1, 1, '')";
    // One row for each key column of an index. Unique indexes come first, then the order is by
    // name and key position, which is why IXA is last. D and A at the end are the descending and
    // ascending keys of IXB.
    EXPECT_EQ(catalog_call(c, statistics, {}, {3, 4, 5, 7, 8, 9}), (Rows{{"0", "APP", "IXB", "1", "B", "D"},
                                                                         {"0", "APP", "IXB", "2", "A", "A"},
                                                                         {"0", "APP", "IX_PK", "1", "ID", "A"},
                                                                         {"1", "APP", "IXA", "1", "A", "A"}}));
    // With 0 instead of 1 as the fourth argument only unique indexes are listed. IXB appears twice
    // because it has two key columns.
    EXPECT_EQ(catalog_call(c, "CALL SYSIBM.SQLSTATISTICS('', 'APP', 'IX', 0, 1, '')", {}, {5}),
              (Rows{{"IXB"}, {"IXB"}, {"IX_PK"}}));
    // An index is no table.
    EXPECT_EQ(catalog_call(c, "CALL SYSIBM.SQLTABLES('', 'APP', 'IX%', '', '')", {}, {2}), (Rows{{"IX"}}));
    EXPECT_EQ(c.session->run("DROP INDEX APP.IXB").error_class, 0);
    // The pair ('x', 10) is already in the table, and IXB refused it before. It is accepted now
    // because the index no longer exists.
    EXPECT_EQ(c.session->run("INSERT INTO APP.IX VALUES (4, 10, 'x')").error_class, 0);
    // The name can be used again once the index is dropped. This time the index is not unique, so
    // the two rows with 'x' do not stand in its way.
    EXPECT_EQ(c.session->run("CREATE INDEX APP.IXB ON APP.IX (B)").error_class, 0);
    // The table's indexes go with it: their names are free again.
    ASSERT_EQ(c.session->run("DROP TABLE APP.IX").error_class, 0);
    ASSERT_EQ(c.session->run("CREATE TABLE APP.IX (A INTEGER)").error_class, 0);
    for (const auto* again : {"CREATE INDEX APP.IXA ON APP.IX (A)", "CREATE INDEX APP.IXB ON APP.IX (A)"})
        EXPECT_EQ(c.session->run(again).error_class, 0) << again;
    // Only the two new indexes are listed. Neither the primary key of the old table nor its
    // earlier indexes have carried over to the new table of the same name.
    EXPECT_EQ(catalog_call(c, statistics, {}, {5}), (Rows{{"IXA"}, {"IXB"}}));
}

}  // namespace wire_requests
