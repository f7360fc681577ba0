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

constexpr std::uint16_t kDatabase = 0xE004;
constexpr std::uint16_t kNativeDatabase = 0xE005;

void append(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }

// A statement request of any server id: header, 20-byte template, items.
Bytes frame(std::uint16_t server, std::uint16_t id, std::uint32_t ors, const std::vector<Param>& params,
            std::uint16_t rpb = 1, std::uint32_t correlation = 7) {
    Bytes b = u32p(0);
    append(b, u16p(0));
    append(b, u16p(server));
    append(b, u32p(0));
    append(b, u32p(correlation));
    append(b, u16p(20));
    append(b, u16p(id));
    append(b, u32p(ors));
    append(b, u32p(0));
    for (std::uint16_t v : {rpb, rpb, std::uint16_t{0}, rpb, std::uint16_t{0}}) append(b, u16p(v));
    append(b, u16p(static_cast<std::uint16_t>(params.size())));
    for (const auto& p : params) {
        append(b, u32p(static_cast<std::uint32_t>(6 + p.data.size())));
        append(b, u16p(p.cp));
        append(b, p.data);
    }
    auto len = u32p(static_cast<std::uint32_t>(b.size()));
    std::copy(len.begin(), len.end(), b.begin());
    return b;
}

// Statement text of 0x3831: CCSID, 4-byte length, text.
Bytes long_text(const std::string& text, std::uint16_t ccsid) {
    std::uint16_t icu = ccsid == 13488 ? 1200 : ccsid;
    Bytes enc = icu == 1208 ? Bytes(text.begin(), text.end()) : hostsim::wire::encode(text, icu).value();
    Bytes out = u16p(ccsid);
    append(out, u32p(static_cast<std::uint32_t>(enc.size())));
    append(out, enc);
    return out;
}

// The parameters of a request as LL/CP items (what a compressed request
// carries once expanded).
Bytes items(const std::vector<Param>& params) {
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
    Bytes out;
    std::size_t i = 0;
    while (i < d.size()) {
        if (i + 1 < d.size() && d[i] != 0x1B) {
            std::size_t n = 1;
            while (n < 0xFFFF && i + 2 * n + 1 < d.size() && d[i + 2 * n] == d[i] && d[i + 2 * n + 1] == d[i + 1]) ++n;
            if (n >= 3) {
                append(out, {0x1B, d[i], d[i + 1]});
                append(out, u16p(static_cast<std::uint16_t>(n)));
                i += 2 * n;
                continue;
            }
        }
        if (d[i] == 0x1B) out.push_back(0x1B);
        out.push_back(d[i++]);
    }
    return out;
}

Bytes compressed(std::uint32_t expanded_length, const Bytes& encoded) {
    Bytes out = u32p(expanded_length);
    append(out, encoded);
    return out;
}

struct Conversation {
    std::unique_ptr<HostSim> sim;
    std::unique_ptr<Client> client;
    std::unique_ptr<Session> session;

    Reply send(std::uint16_t server, std::uint16_t id, std::uint32_t ors, const std::vector<Param>& params,
               std::uint16_t rpb = 1) {
        client->send(frame(server, id, ors, params, rpb));
        return Client::parse(client->frame());
    }
    Reply db(std::uint16_t id, std::uint32_t ors, const std::vector<Param>& params, std::uint16_t rpb = 1) {
        return send(kDatabase, id, ors, params, rpb);
    }
};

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
    auto a = c.db(0x1F80, 0xC3000000, {{0x3801, u16p(client_ccsid)}, {0x380C, u16p(0)}, {0x380E, u16p(0)}}, 0);
    EXPECT_EQ(a.error_class, 0);
    c.session = std::make_unique<Session>(*c.client);
    EXPECT_EQ(c.session->create_rpb().error_class, 0);
    return c;
}

constexpr std::uint32_t kStatus = 0x82000000;  // reply with SQLCA

TEST(DatabaseWireRequests, StatementTextIn3831AndEveryCcsid) {
    auto c = start(13488);
    ASSERT_TRUE(c.client);
    ASSERT_EQ(c.session->run("CREATE TABLE APP.T (ID INTEGER, NAME VARGRAPHIC(40))").error_class, 0);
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
        Bytes text = k.cp == 0x3831 ? long_text(sql, k.ccsid) : textp(sql, k.ccsid);
        Reply r;
        if (k.request == 0x1803) {
            auto p = c.db(0x1803, kStatus, {{k.cp, text}, {0x3812, u16p(1)}});
            ASSERT_EQ(p.error_class, 0) << p.sqlcode();
            r = c.db(0x1805, kStatus, {{0x3812, u16p(1)}});
        } else {
            r = c.db(0x1806, kStatus, {{k.cp, text}});
        }
        EXPECT_EQ(r.function, k.request == 0x1803 ? 0x1805 : 0x1806);
        EXPECT_EQ(r.error_class, 0) << r.sqlcode();
        EXPECT_EQ(r.errd(3), 1);
    }
    auto rows = c.session->query("SELECT NAME FROM APP.T ORDER BY ID");
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], cases[i].name);
}

TEST(DatabaseWireRequests, ExecuteImmediateRunsWhatHasNoResult) {
    auto c = start();
    ASSERT_TRUE(c.client);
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
    EXPECT_EQ(c.session->query("SELECT N FROM APP.E ORDER BY N"),
              (std::vector<std::vector<std::string>>{{"1"}, {"3"}, {"4"}}));
}

TEST(DatabaseWireRequests, ClientCcsidIsOneTheHostKnows) {
    struct Case {
        std::uint16_t ccsid;
        std::uint16_t error_class;
    } cases[] = {{13488, 0}, {1200, 0}, {1208, 0}, {37, 0}, {4242, 3}};
    auto sim = HostSim::start({});
    ASSERT_TRUE(sim) << sim.error();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ccsid);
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
        auto failed = c.db(k.request, 0xC2000000, {{0x3831, long_text(k.sql, 13488)}, {0x3812, u16p(2)}});
        ASSERT_NE(failed.return_code, 0);
        auto m = c.db(0x1F00, kAll, {});
        EXPECT_EQ(m.function, 0x1F00);
        EXPECT_EQ(m.error_class, 0);
        EXPECT_EQ(m.return_code, 0);
        ASSERT_TRUE(m.has(0x3801) && m.has(0x3802) && m.has(0x3803) && m.has(0x3807));
        EXPECT_EQ(hostsim::wire::decode(ByteView(m.at(0x3801)).subspan(2), be16(m.at(0x3801), 0)).value(),
                  k.message_id);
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

// 0x3813 of the native-database server: count, then indicator, length, name.
Bytes library_list(const std::vector<std::pair<char, std::string>>& entries) {
    Bytes b = u16p(static_cast<std::uint16_t>(entries.size()));
    for (const auto& [indicator, name] : entries) {
        append(b, hostsim::wire::encode(std::string(1, indicator), 37).value());
        auto n = hostsim::wire::encode(name, 37).value();
        append(b, u16p(static_cast<std::uint16_t>(n.size())));
        append(b, n);
    }
    return b;
}

TEST(DatabaseWireRequests, NativeDatabaseLibraryListSetsTheJobsList) {
    auto c = start();
    ASSERT_TRUE(c.client);
    struct Case {
        Bytes list;
        std::uint16_t error_class;
        std::int32_t return_code;
        std::vector<std::vector<std::string>> user_part;  // after the request
    } cases[] = {
        {library_list({{'C', "APP"}, {'L', "APP2"}, {'L', "app"}}), 0, 0, {{"CURRENT", "APP"}, {"USER", "APP2"}, {"USER", "APP"}}},
        {library_list({{'L', "APP"}, {'L', "NOSUCH"}}), 1, -204, {{"CURRENT", "APP"}, {"USER", "APP"}}},
        {library_list({{'X', "APP2"}}), 3, -401, {{"CURRENT", "APP"}, {"USER", "APP"}}},
        {Bytes{0x00, 0x02, 0xD3, 0x00, 0x03}, 3, -401, {{"CURRENT", "APP"}, {"USER", "APP"}}},
        {library_list({{'L', "APP2"}}), 0, 0, {{"CURRENT", "APP"}, {"USER", "APP2"}}},
    };
    for (const auto& k : cases) {
        auto r = c.send(kNativeDatabase, 0x180C, 0xC2000000, {{0x3813, k.list}});
        EXPECT_EQ(be16(r.frame, 6), kNativeDatabase);
        EXPECT_EQ(r.function, 0x180C);
        EXPECT_EQ(r.error_class, k.error_class);
        EXPECT_EQ(r.return_code, k.return_code);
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
    EXPECT_EQ(c.session->query("SELECT N FROM L"), (std::vector<std::vector<std::string>>{{"5"}}));
}

TEST(DatabaseWireRequests, EndJobEndsTheJobWithoutReply) {
    auto c = start();
    ASSERT_TRUE(c.client);
    auto before = c.sim->jobs();
    ASSERT_TRUE(before);
    auto is_database_job = [](const std::string& j) { return j.find("QZDASOINIT") != std::string::npos; };
    ASSERT_EQ(std::ranges::count_if(*before, is_database_job), 1);
    Bytes end = u32p(20);
    append(end, {0, 0, 0xE0, 0x04, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0x70, 0x06});
    c.client->send(end);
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
    auto plain = items({{0x3831, long_text(text, 1200)}});
    auto encoded = rle(plain);
    ASSERT_LT(encoded.size(), plain.size() / 10);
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
            EXPECT_EQ(r.return_code, -401);
        }
    }
    // Compressed parameters stand alone.
    auto mixed = c.db(0x1806, kStatus, {{0x3832, compressed(static_cast<std::uint32_t>(plain.size()), encoded)},
                                        {0x3812, u16p(1)}});
    EXPECT_EQ(mixed.error_class, 3);
    EXPECT_EQ(c.session->query("SELECT LENGTH(S) FROM APP.Z"), (std::vector<std::vector<std::string>>{{"2000"}}));
}

}  // namespace wire_requests
