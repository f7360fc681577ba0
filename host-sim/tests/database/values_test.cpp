// Values as the host keeps them, against host-sim as a process with the
// test's own frames: decimal floats exact to their 16 or 34 digits (the
// expected fields are DPD encodings computed apart from host-sim), texts of
// columns in CCSIDs 1208, 1200 and 13488 with characters EBCDIC lacks, empty
// values that are not NULL, identity columns, CREATE SCHEMA, the host's
// errors where SQLite would answer otherwise, and client input that must end
// one request, never the job.

#include "db_session.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <signal.h>

// A named namespace: the suite's files are compiled as one unit.
namespace values_test {
using namespace dbtest;
using hostsim::testing::HostSim;
using Rows = std::vector<std::vector<std::string>>;

struct Fixture {
    std::unique_ptr<HostSim> sim;
    std::unique_ptr<Client> client;
    std::unique_ptr<Session> s;
};

Fixture start() {
    Fixture f;
    boost::json::object extra;
    extra["libraries"] = boost::json::array{boost::json::object{{"name", "APP"}, {"text", "Application"}}};
    auto sim = HostSim::start({.extra = extra});
    EXPECT_TRUE(sim) << sim.error();
    if (!sim) return f;
    f.sim = std::move(*sim);
    f.client = std::make_unique<Client>(f.sim->port("database"));
    EXPECT_EQ(f.client->open(2, "TESTUSER", "Secret1").error_class, 0);
    f.s = std::make_unique<Session>(*f.client);
    EXPECT_EQ(f.s->create_rpb().error_class, 0);
    return f;
}

Bytes from_hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// The first-level message text of a reply.
std::string message_text(const Reply& r) {
    if (!r.has(0x3802)) return {};
    const auto& d = r.at(0x3802);
    return hostsim::wire::decode(ByteView(d).subspan(4, be16(d, 2)), be16(d, 0)).value_or("?");
}

// Prepare (and, for a query, open) with the message text asked for; the reply
// that failed or the last one.
Reply attempt(Client& c, const std::string& sql) {
    bool query = sql.starts_with("SELECT") || sql.starts_with("VALUES");
    // (UTF-8 for statements longer than a 16-bit length holds in UTF-16)
    auto text = textp(sql, sql.size() > 30000 ? 1208 : 1200);
    auto p = c.request(0x1803, 0xE2800000, {{0x3807, text}, {0x3812, u16p(query ? 2 : 1)}, {0x3808, u8p(0)}});
    if (p.error_class != 0) return p;
    if (query) {
        auto o = c.request(0x1804, 0xE2000000, {{0x3809, u8p(0x80)}, {0x380D, u16p(0)}, {0x3812, u16p(2)}});
        if (o.error_class != 0) return o;
        // Values are written into their fields when rows are fetched.
        auto rows = c.request(0x180B, 0xE2000000, {{0x380E, u16p(0)}, {0x380C, u32p(10)}});
        c.send(Client::encode(0x180A, 0, 1, 0, {}, 0));
        return rows;
    }
    return c.request(0x1805, 0xE2000000, {{0x3812, u16p(1)}});
}

TEST(DatabaseValues, DecimalFloatsKeepTheirDigitsRoundHalfEvenAndRefuseWhatDoesNotFit) {
    auto f = start();
    auto& s = *f.s;
    ASSERT_EQ(s.run("CREATE TABLE APP.DF (ID INTEGER NOT NULL PRIMARY KEY, D34 DECFLOAT(34), D16 DECFLOAT(16))")
                  .error_class,
              0);
    // Expected fields: IEEE 754 DPD encodings of the value rounded half-even
    // to the column's digits.
    struct Case {
        const char* text;
        bool constant;  // a numeric constant, else a character one
        int digits;
        const char* field;
    } cases[] = {
        {"1.234567890123456789012345678901234", true, 34, "25FFD34B9C1E28E56F3C127177823534"},
        {"-1.000000000000000E-383", true, 16, "8400000000000000"},
        {"9.999999999999999E+384", true, 16, "77FCFF3FCFF3FCFF"},
        {"1.0000000000000000000000000000000015", true, 34, "25FFC000000000000000000000000002"},
        {"1.0000000000000000000000000000000025", false, 34, "25FFC000000000000000000000000002"},
        {"1.2345678901234565", true, 16, "25FD34B9C1E28E56"},
        {"1.2345678901234575", false, 16, "25FD34B9C1E28E58"},
        {"-0.000001", false, 34, "A2068000000000000000000000000001"},
        {"1.20", false, 16, "22300000000000A0"},
        {"-1.000000000000000E-383", false, 34, "A1A48000000000000004000000000000"},
        {"9.999999999999999E+384", false, 34, "22644000000000000024FF3FCFF3FCFF"},
        {"123456789012345678901234567890", true, 34, "220800028E56F3C127177823534B9C1E"},
    };
    int id = 0;
    for (const auto& c : cases) {
        ++id;
        std::string value = c.constant ? c.text : fmt::format("'{}'", c.text);
        std::string column = c.digits == 34 ? "D34" : "D16";
        auto ins = s.run(fmt::format("INSERT INTO APP.DF (ID, {}) VALUES ({}, {})", column, id, value));
        ASSERT_EQ(ins.error_class, 0) << c.text;
        auto rows = s.query(fmt::format("SELECT {} FROM APP.DF WHERE ID = {}", column, id));
        ASSERT_EQ(rows.size(), 1u) << c.text;
        EXPECT_EQ(rows[0][0], c.field) << c.text << " as " << value;
    }
    // A marker carries the column's format; its value comes back bit for bit
    // and reads as the host's text of a decimal float.
    ASSERT_EQ(s.prepare("INSERT INTO APP.DF (ID, D34) VALUES (?, ?)", 1).error_class, 0);
    ASSERT_EQ(s.markers().size(), 2u);
    EXPECT_EQ(s.markers()[1].type & 0xFFFE, 996);
    EXPECT_EQ(s.markers()[1].width, 16u);
    EXPECT_EQ(s.markers()[1].precision, 34);
    EXPECT_EQ(s.execute({u32p(100), from_hex("25FFD34B9C1E28E56F3C127177823534")}).error_class, 0);
    EXPECT_EQ(s.query("SELECT D34, CAST(D34 AS VARCHAR(60)) FROM APP.DF WHERE ID = 100"),
              (Rows{{"25FFD34B9C1E28E56F3C127177823534", "1.234567890123456789012345678901234"}}));

    // The column keeps the value it holds: rounded to its digits, in the
    // host's text, equal to the rounded value.
    EXPECT_EQ(s.query("SELECT CAST(D16 AS VARCHAR(40)) FROM APP.DF WHERE ID IN (2, 6, 7, 9) ORDER BY ID"),
              (Rows{{"-1.000000000000000E-383"}, {"1.234567890123456"}, {"1.234567890123458"}, {"1.20"}}));
    EXPECT_EQ(s.query("SELECT ID FROM APP.DF WHERE D16 = 1.234567890123456"), (Rows{{"6"}}));
    ASSERT_EQ(s.run("UPDATE APP.DF SET D34 = '0.12345678901234567890123456789012345' WHERE ID = 1").error_class, 0);
    EXPECT_EQ(s.query("SELECT CAST(D34 AS VARCHAR(50)) FROM APP.DF WHERE ID = 1"),
              (Rows{{"0.1234567890123456789012345678901234"}}));

    // Values compare and order as numbers, whatever their spelling.
    ASSERT_EQ(s.run("CREATE TABLE APP.ORD (ID INTEGER NOT NULL, D DECFLOAT(34))").error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.ORD VALUES (1, 10), (2, 9.5), (3, '-1E-383'), (4, 1.20), (5, '1.2E1'), "
                    "(6, 0.000001)")
                  .error_class,
              0);
    EXPECT_EQ(s.query("SELECT ID FROM APP.ORD ORDER BY D"), (Rows{{"3"}, {"6"}, {"4"}, {"2"}, {"1"}, {"5"}}));
    EXPECT_EQ(s.query("SELECT ID FROM APP.ORD WHERE D > 9 ORDER BY ID"), (Rows{{"1"}, {"2"}, {"5"}}));
    EXPECT_EQ(s.query("SELECT ID FROM APP.ORD WHERE D = 1.2"), (Rows{{"4"}}));
    EXPECT_EQ(s.query("SELECT MAX(D) FROM APP.ORD"), (Rows{{"22080000000000000000000000000012"}}));

    // Beyond the format's range (after rounding): SQL0406 / 22003.
    for (const char* sql : {"SELECT CAST('1E+385' AS DECFLOAT(16)) FROM SYSIBM.SYSDUMMY1",
                            "SELECT CAST('9.9999999999999995E+384' AS DECFLOAT(16)) FROM SYSIBM.SYSDUMMY1",
                            "SELECT CAST('1E+6145' AS DECFLOAT(34)) FROM SYSIBM.SYSDUMMY1",
                            "INSERT INTO APP.DF (ID, D16) VALUES (50, 1E+385)",
                            "INSERT INTO APP.DF (ID, D16) VALUES (51, '9.9999999999999995E+384')"}) {
        auto r = attempt(*f.client, sql);
        ASSERT_TRUE(r.has(0x3807)) << sql;
        EXPECT_EQ(r.sqlcode(), -406) << sql;
        EXPECT_EQ(r.sqlstate(), "22003") << sql;
    }
}

TEST(DatabaseValues, ColumnsKeepTheirCcsidAndEmptyIsAValue) {
    auto f = start();
    auto& s = *f.s;
    ASSERT_EQ(s.run("CREATE TABLE APP.TX (ID INTEGER NOT NULL PRIMARY KEY, U VARCHAR(40) CCSID 1208, "
                    "W VARCHAR(40) CCSID 1200, G VARGRAPHIC(20) CCSID 13488, B VARBINARY(10), F CHAR(4) FOR BIT "
                    "DATA, C VARCHAR(10))")
                  .error_class,
              0);
    ASSERT_EQ(s.prepare("INSERT INTO APP.TX VALUES (?, ?, ?, ?, ?, ?, ?)", 1).error_class, 0);
    const auto& m = s.markers();
    ASSERT_EQ(m.size(), 7u);
    // Each marker in its column's CCSID (65535 for binary), not the job's.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> described;
    for (const auto& field : m) described.emplace_back(field.type & 0xFFFE, field.ccsid);
    EXPECT_EQ(described, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{
                             {496, 0}, {448, 1208}, {448, 1200}, {464, 13488}, {908, 65535}, {452, 65535}, {448, 37}}));
    // UTF-8, UTF-16 and UCS-2 bytes written out by hand: 日本語 € 𝄞 ☃ and Ωmega.
    const Bytes utf8 = from_hex("0016E697A5E69CACE8AA9E20E282AC20F09D849E20E29883");
    const Bytes utf16 = from_hex("0006D834DD1E2603");  // 𝄞☃ in 6 bytes
    const Bytes ucs2 = from_hex("000503A9006D006500670061");
    ASSERT_EQ(s.execute({u32p(1), utf8, utf16, ucs2, from_hex("00020102"), from_hex("DEADBEEF"), varchar_value("x")})
                  .error_class,
              0);
    // Row 2: every value empty, none NULL.
    ASSERT_EQ(s.execute({u32p(2), u16p(0), u16p(0), u16p(0), u16p(0), from_hex("00000000"), u16p(0)}).error_class, 0);
    EXPECT_EQ(s.query("SELECT U, W, G, B, F, C FROM APP.TX ORDER BY ID"),
              (Rows{{"日本語 € 𝄞 ☃", "𝄞☃", "Ωmega", "000201020000000000000000", "DEADBEEF", "x"},
                    {"", "", "", "000000000000000000000000", "00000000", ""}}));
    EXPECT_EQ(s.query("SELECT COUNT(*) FROM APP.TX WHERE U IS NULL OR W IS NULL OR G IS NULL OR B IS NULL OR C IS "
                      "NULL"),
              (Rows{{"0"}}));
    EXPECT_EQ(s.query("SELECT HEX(U), LENGTH(B) FROM APP.TX WHERE ID = 1"),
              (Rows{{"E697A5E69CACE8AA9E20E282AC20F09D849E20E29883", "2"}}));
    // Markers of UPDATE and WHERE take the column's CCSID too.
    ASSERT_EQ(s.prepare("UPDATE APP.TX SET U = ? WHERE W = ? AND G = ?", 1).error_class, 0);
    described.clear();
    for (const auto& field : s.markers()) described.emplace_back(field.type & 0xFFFE, field.ccsid);
    EXPECT_EQ(described,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{448, 1208}, {448, 1200}, {464, 13488}}));
    ASSERT_EQ(s.execute({from_hex("0003E29883"), utf16, ucs2}).error_class, 0);
    EXPECT_EQ(s.query("SELECT U FROM APP.TX WHERE ID = 1"), (Rows{{"☃"}}));
}

// A column keeps every digit and character it was given, and its field
// shows them whole: decimals of more digits than a double holds, CHAR
// padded with its own CCSID's blank, a TIMESTAMP(n) given without fraction.
TEST(DatabaseValues, FieldsShowTheWholeValueTheColumnKeeps) {
    auto f = start();
    auto& s = *f.s;
    struct Case {
        const char* type;
        const char* literal;
        const char* shown;
    } cases[] = {
        {"DECIMAL(63, 0)", "'123456789012345678901234567890123456789012345678901234567890123'",
         "123456789012345678901234567890123456789012345678901234567890123"},
        {"DECIMAL(63, 0)", "-999999999999999999999999999999999999999999999999999999999999999",
         "-999999999999999999999999999999999999999999999999999999999999999"},
        {"DECIMAL(63, 63)", "'-0.123456789012345678901234567890123456789012345678901234567890123'",
         "-0.123456789012345678901234567890123456789012345678901234567890123"},
        {"DECIMAL(31, 9)", "1234567890123456789012.123456789", "1234567890123456789012.123456789"},
        {"DECIMAL(18, 18)", "0.1", "0.100000000000000000"},
        {"DECIMAL(16, 0)", "9007199254740993", "9007199254740993"},
        {"NUMERIC(63, 30)", "'-123456789012345678901234567890123.123456789012345678901234567891'",
         "-123456789012345678901234567890123.123456789012345678901234567891"},
        {"NUMERIC(40, 2)", "12345678901234567890", "12345678901234567890.00"},
        {"CHAR(6) CCSID 1200", "'ab'", "ab "},
        {"CHAR(5) CCSID 865", "'ab'", "ab   "},
        {"CHAR(4) CCSID 37", "'ab'", "ab  "},
        {"TIMESTAMP(1)", "'2024-02-29 12:30:45'", "2024-02-29-12.30.45.0"},
        {"TIMESTAMP(12)", "'2024-02-29 12:30:45'", "2024-02-29-12.30.45.000000000000"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string table = fmt::format("APP.W{}", ++n);
        ASSERT_EQ(s.run(fmt::format("CREATE TABLE {} (V {})", table, c.type)).error_class, 0) << c.type;
        ASSERT_EQ(s.run(fmt::format("INSERT INTO {} VALUES ({})", table, c.literal)).error_class, 0) << c.type;
        EXPECT_EQ(s.query("SELECT V FROM " + table), (Rows{{c.shown}})) << c.type << " " << c.literal;
    }
    // So do casts to them.
    EXPECT_EQ(s.query("SELECT CAST('-123456789012345678901234567890123456789012345678901234567890123' AS "
                      "DECIMAL(63, 0)), CAST(0.1 AS DECIMAL(31, 30)) FROM SYSIBM.SYSDUMMY1"),
              (Rows{{"-123456789012345678901234567890123456789012345678901234567890123",
                     "0.100000000000000000000000000000"}}));
    EXPECT_EQ(s.query("SELECT 1 FROM SYSIBM.SYSDUMMY1 WHERE CAST('10' AS DECIMAL(31, 2)) > 9 AND CAST('10' AS "
                      "DECIMAL(31, 2)) = 10.00"),
              (Rows{{"1"}}));
    // Long decimals compare and order by value.
    ASSERT_EQ(s.run("CREATE TABLE APP.LD (ID INTEGER, D DECIMAL(31, 9))").error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.LD VALUES (1, 10), (2, 9.5), (3, -1234567890123456789012.5), (4, 0.000000001)")
                  .error_class,
              0);
    EXPECT_EQ(s.query("SELECT ID FROM APP.LD ORDER BY D"), (Rows{{"3"}, {"4"}, {"2"}, {"1"}}));
    EXPECT_EQ(s.query("SELECT ID FROM APP.LD WHERE D > 9 ORDER BY ID"), (Rows{{"1"}, {"2"}}));
    EXPECT_EQ(s.query("SELECT ID FROM APP.LD WHERE D = 9.50"), (Rows{{"2"}}));

    // Floating values a marker binds come back bit for bit, NaNs (which
    // SQLite alone would keep as NULL) and infinities among them.
    ASSERT_EQ(s.run("CREATE TABLE APP.FL (ID INTEGER, D DOUBLE, R REAL)").error_class, 0);
    ASSERT_EQ(s.prepare("INSERT INTO APP.FL VALUES (?, ?, ?)", 1).error_class, 0);
    const std::pair<const char*, const char*> floats[] = {{"7FF8000000000000", "7FC00000"},
                                                          {"FFF8000000000001", "FFC00001"},
                                                          {"FFF0000000000000", "7F800000"},
                                                          {"0000000000000001", "80000001"}};
    for (std::uint32_t id = 0; id < std::size(floats); ++id)
        ASSERT_EQ(s.execute({u32p(id), from_hex(floats[id].first), from_hex(floats[id].second)}).error_class, 0);
    Rows expected;
    for (const auto& [d, r] : floats) expected.push_back({d, r});
    EXPECT_EQ(s.query("SELECT D, R FROM APP.FL ORDER BY ID"), expected);

    // -0.0 keeps its sign, bound or written, and equals 0 when compared or
    // ordered; a whole number stored in a float is a double.
    ASSERT_EQ(s.prepare("INSERT INTO APP.FL VALUES (?, ?, ?)", 1).error_class, 0);
    ASSERT_EQ(s.execute({u32p(10), from_hex("8000000000000000"), from_hex("80000000")}).error_class, 0);
    ASSERT_EQ(s.execute({u32p(12), from_hex("0000000000000000"), from_hex("00000000")}).error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.FL VALUES (11, -0.0, -0.0E0), (13, 5, 5)").error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.FL VALUES (14, 1, 1)").error_class, 0);
    ASSERT_EQ(s.prepare("UPDATE APP.FL SET D = ?, R = ? WHERE ID = 14", 1).error_class, 0);
    ASSERT_EQ(s.execute({from_hex("8000000000000000"), from_hex("80000000")}).error_class, 0);
    EXPECT_EQ(s.query("SELECT ID, D, R FROM APP.FL WHERE D = 0 AND R = 0 ORDER BY D, ID"),
              (Rows{{"10", "8000000000000000", "80000000"},
                    {"11", "8000000000000000", "80000000"},
                    {"12", "0000000000000000", "00000000"},
                    {"14", "8000000000000000", "80000000"}}));
    EXPECT_EQ(s.query("SELECT ID FROM APP.FL WHERE ID >= 10 AND (D < 0 OR R < 0 OR D > 0 AND D < 1)"), Rows{});
    EXPECT_EQ(s.query("SELECT D, R, D / 2 FROM APP.FL WHERE ID = 13"),
              (Rows{{"4014000000000000", "40A00000", "4004000000000000"}}));
}

TEST(DatabaseValues, IdentityColumnsAndSchemas) {
    auto f = start();
    auto& s = *f.s;
    ASSERT_EQ(s.run("CREATE TABLE APP.IDA (ID INTEGER GENERATED ALWAYS AS IDENTITY PRIMARY KEY, NAME VARCHAR(10))")
                  .error_class,
              0);
    ASSERT_EQ(s.run("CREATE TABLE APP.IDB (ID BIGINT NOT NULL GENERATED BY DEFAULT AS IDENTITY (START WITH 10 "
                    "INCREMENT BY 5), NAME VARCHAR(10))")
                  .error_class,
              0);
    for (const char* sql : {"INSERT INTO APP.IDA (NAME) VALUES ('a')", "INSERT INTO APP.IDA (NAME) VALUES ('b')",
                            "INSERT INTO APP.IDB (NAME) VALUES ('a')", "INSERT INTO APP.IDB (NAME) VALUES ('b')",
                            "INSERT INTO APP.IDB (ID, NAME) VALUES (100, 'c')", "INSERT INTO APP.IDB (NAME) VALUES ('d')"})
        ASSERT_EQ(s.run(sql).error_class, 0) << sql;
    EXPECT_EQ(s.query("SELECT ID, NAME FROM APP.IDA ORDER BY ID"), (Rows{{"1", "a"}, {"2", "b"}}));
    EXPECT_EQ(s.query("SELECT ID, NAME FROM APP.IDB ORDER BY ID"),
              (Rows{{"10", "a"}, {"15", "b"}, {"100", "c"}, {"105", "d"}}));
    // A value for a GENERATED ALWAYS column: SQL0798 / 428C9.
    for (const char* sql : {"INSERT INTO APP.IDA (ID, NAME) VALUES (7, 'x')", "UPDATE APP.IDA SET ID = 9 WHERE ID = 1"}) {
        auto r = attempt(*f.client, sql);
        ASSERT_TRUE(r.has(0x3807)) << sql;
        EXPECT_EQ(r.sqlcode(), -798) << sql;
        EXPECT_EQ(r.sqlstate(), "428C9") << sql;
        EXPECT_EQ(message_text(r), "Value cannot be specified for GENERATED ALWAYS column ID.") << sql;
    }
    // The identity column is described as not nullable.
    ASSERT_EQ(s.prepare("SELECT ID FROM APP.IDA", 2).error_class, 0);
    auto o = s.open();
    ASSERT_EQ(o.error_class, 0);
    EXPECT_EQ(s.columns().at(0).type, 496);
    s.close();

    // CREATE SCHEMA makes a library the catalog lists and tables can go into.
    ASSERT_EQ(s.run("CREATE SCHEMA NEWLIB").error_class, 0);
    EXPECT_EQ(s.query("SELECT SCHEMA_NAME FROM QSYS2.SYSSCHEMAS WHERE SCHEMA_NAME = 'NEWLIB'"), (Rows{{"NEWLIB"}}));
    ASSERT_EQ(s.run("CREATE TABLE NEWLIB.T (A CHAR(4) FOR BIT DATA)").error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO NEWLIB.T VALUES (X'00FF00FF')").error_class, 0);
    EXPECT_EQ(s.query("SELECT A FROM NEWLIB.T"), (Rows{{"00FF00FF"}}));
    auto again = attempt(*f.client, "CREATE SCHEMA NEWLIB");
    ASSERT_TRUE(again.has(0x3807));
    EXPECT_EQ(again.sqlcode(), -601);
}

TEST(DatabaseValues, TheHostsAnswersWhereSqliteWouldDiffer) {
    auto f = start();
    auto& s = *f.s;
    ASSERT_EQ(s.run("CREATE TABLE APP.PK (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(10))").error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.PK2 (ID INTEGER, NAME VARCHAR(10), PRIMARY KEY (ID))").error_class, 0);
    struct Case {
        const char* sql;
        int sqlcode;
        const char* sqlstate;
        const char* text;
    } cases[] = {
        {"INSERT INTO APP.PK (ID, NAME) VALUES (NULL, 'x')", -407, "23502",
         "Null values not allowed in column or variable ID."},
        {"INSERT INTO APP.PK2 (NAME) VALUES ('x')", -407, "23502", "Null values not allowed in column or variable ID."},
        {"SELECT 1 / 0 FROM SYSIBM.SYSDUMMY1", -802, "22012", "Data conversion or data mapping error."},
        {"SELECT 2.5 / (3 - 3) FROM SYSIBM.SYSDUMMY1", -802, "22012", "Data conversion or data mapping error."},
        {"SELECT MOD(5, 0) FROM SYSIBM.SYSDUMMY1", -802, "22012", "Data conversion or data mapping error."},
        {"SELECT NOPE FROM SYSIBM.SYSDUMMY1", -206, "42703", "Column or global variable NOPE not found."},
        {"SELECT * FROM APP.NOTHERE", -204, "42704", "NOTHERE in APP type *FILE not found."},
        {"SELECT 1 FROM SYSIBM.SYSDUMMY1 WHERE", -104, "42601", "Token <END-OF-STATEMENT> was not valid."},
        {"SELECT CAST('2024-02-30' AS DATE) FROM SYSIBM.SYSDUMMY1", -181, "22007",
         "Value in date, time, or timestamp string not valid."},
        {"SELECT CAST('25:00:00' AS TIME) FROM SYSIBM.SYSDUMMY1", -181, "22007",
         "Value in date, time, or timestamp string not valid."},
        {"SELECT CAST('abc' AS INTEGER) FROM SYSIBM.SYSDUMMY1", -420, "22018", "Value for cast argument not valid."},
        {"SELECT CAST('NaN' AS DOUBLE) FROM SYSIBM.SYSDUMMY1", -420, "22018", "Value for cast argument not valid."},
        {"SELECT CAST('1,5' AS DECIMAL(5, 2)) FROM SYSIBM.SYSDUMMY1", -420, "22018",
         "Value for cast argument not valid."},
        {"SELECT CAST(CAST('x' AS BIGINT) AS REAL) FROM SYSIBM.SYSDUMMY1", -420, "22018",
         "Value for cast argument not valid."},
        {"SELECT CAST(X'FF' AS VARCHAR(10) CCSID 1208) FROM SYSIBM.SYSDUMMY1", -330, "22021",
         "Character conversion cannot be performed."},
        {"SELECT CAST('\xF0\x9D\x84\x9E' AS VARGRAPHIC(10) CCSID 13488) FROM SYSIBM.SYSDUMMY1", -330, "22021",
         "Character conversion cannot be performed."},
        {"SELECT CAST('\xF0\x9D\x84\x9E' AS DBCLOB(1M) CCSID 13488) FROM SYSIBM.SYSDUMMY1", -330, "22021",
         "Character conversion cannot be performed."},
    };
    for (const auto& c : cases) {
        auto r = attempt(*f.client, c.sql);
        ASSERT_TRUE(r.has(0x3807)) << c.sql;
        EXPECT_EQ(r.sqlcode(), c.sqlcode) << c.sql;
        EXPECT_EQ(r.sqlstate(), c.sqlstate) << c.sql;
        EXPECT_EQ(message_text(r), c.text) << c.sql;
    }
    // A marker's NULL into the key is refused the same way.
    ASSERT_EQ(s.prepare("INSERT INTO APP.PK (ID, NAME) VALUES (?, ?)", 1).error_class, 0);
    auto null_key = s.execute({{}, varchar_value("y")}, 1, 0xC2000000);
    EXPECT_EQ(null_key.sqlcode(), -407);
    EXPECT_EQ(s.query("SELECT COUNT(*) FROM APP.PK"), (Rows{{"0"}}));
    // Divisions that are no division by zero keep their values (a decimal
    // divided gets the host's scale: 31 - 2 + 1 for DECIMAL(2,1) / INTEGER).
    EXPECT_EQ(s.query("SELECT 7 / 2, (1 + 5) / 3, 9 / -(1 + 2), 7.0 / 2 FROM SYSIBM.SYSDUMMY1"),
              (Rows{{"3", "2", "-3", "3.500000000000000000000000000000"}}));
    // Texts that spell numbers cast to them.
    EXPECT_EQ(s.query("SELECT CAST(' 12 ' AS INTEGER), CAST('-7.25' AS DECIMAL(5, 2)), CAST(CAST('1.5E1' AS "
                      "DOUBLE) AS INTEGER), CAST(NULL AS SMALLINT) FROM SYSIBM.SYSDUMMY1"),
              (Rows{{"12", "-7.25", "15", "NULL"}}));
    // Empty texts of other CCSIDs are values.
    EXPECT_EQ(s.query("SELECT CAST('' AS VARCHAR(10) CCSID 1200), CAST('' AS VARGRAPHIC(4) CCSID 1200) FROM "
                      "SYSIBM.SYSDUMMY1"),
              (Rows{{"", ""}}));
}

// Client input that cannot be carried out fails its request with the host's
// error and a log line; the same connection then runs the next statement.
TEST(DatabaseValues, HostileInputEndsOneRequestAndKeepsTheJob) {
    auto f = start();
    auto& s = *f.s;
    auto& c = *f.client;
    auto alive = [&] { return s.query("SELECT 1 FROM SYSIBM.SYSDUMMY1") == Rows{{"1"}}; };
    struct Case {
        std::string sql;
        int sqlcode;
    } cases[] = {
        {"CALL HOSTSIM.RESULT_SETS(99999999999999999999)", -406},
        {"CALL HOSTSIM.RESULT_SETS('abc')", -420},
        {"CALL HOSTSIM.RESULT_SETS(-99999999999999999999)", -406},
        {"SELECT '" + std::string(32741, 'a') + "' FROM SYSIBM.SYSDUMMY1", -102},
        {"SELECT 1." + std::string(70, '5') + " FROM SYSIBM.SYSDUMMY1", -103},
    };
    for (const auto& k : cases) {
        auto r = attempt(c, k.sql);
        ASSERT_TRUE(r.has(0x3807)) << k.sql.substr(0, 60);
        EXPECT_EQ(r.sqlcode(), k.sqlcode) << k.sql.substr(0, 60);
        ASSERT_TRUE(alive()) << k.sql.substr(0, 60);
    }
    // ECHO doubles its INTEGER input: BIGINT's largest value does not fit the parameter.
    auto echo = s.prepare("CALL HOSTSIM.ECHO(9223372036854775807, ?, ?)", 3);
    ASSERT_EQ(echo.error_class, 0);
    auto called = s.execute({{}, varchar_value("x")}, 3, 0xC2000000);
    EXPECT_EQ(called.sqlcode(), -406);
    ASSERT_TRUE(alive());

    // Changed marker formats whose fields do not fit their types are refused,
    // by the change request or by the execute that reads a value through them
    // (a width of 0 is a field without data, which no value may be read from).
    ASSERT_EQ(s.run("CREATE TABLE APP.M (A INTEGER, B DECIMAL(5,2))").error_class, 0);
    using Described = std::vector<std::array<std::uint32_t, 5>>;  // code, width, scale, precision, CCSID
    auto format = [](const Described& fields) {
        Bytes b = u32p(1);
        auto add = [&](const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); };
        add(u32p(static_cast<std::uint32_t>(fields.size())));
        add(u32p(0));
        std::uint32_t width = 0;
        for (const auto& f : fields) width += f[1];
        add(u32p(width));
        for (const auto& f : fields) {
            add(u16p(64));
            add(u16p(static_cast<std::uint16_t>(f[0])));
            add(u32p(f[1]));
            add(u16p(static_cast<std::uint16_t>(f[2])));
            add(u16p(static_cast<std::uint16_t>(f[3])));
            add(u16p(static_cast<std::uint16_t>(f[4])));
            b.resize(b.size() + 50, 0);
        }
        return b;
    };
    // Marker data laid out as the format says: no nulls, zero bytes.
    auto data = [](const Described& fields) {
        Bytes b = u32p(1);
        auto add = [&](const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); };
        add(u32p(1));
        add(u16p(static_cast<std::uint16_t>(fields.size())));
        add(u16p(2));
        add(u32p(0));
        std::uint32_t width = 0;
        for (const auto& f : fields) width += f[1];
        add(u32p(width));
        for (std::size_t i = 0; i < fields.size(); ++i) add(u16p(0));
        b.resize(b.size() + width, 0);
        return b;
    };
    struct Bad {
        const char* what;
        Described fields;
    } bad[] = {
        {"BOOLEAN of width 0", {{497, 4, 0, 0, 0}, {2437, 0, 0, 0, 0}}},
        {"DECIMAL with scale above precision", {{497, 4, 0, 0, 0}, {485, 3, 9, 5, 0}}},
        {"VARBINARY of width 1", {{497, 4, 0, 0, 0}, {909, 1, 0, 0, 65535}}},
        {"INTEGER of width 2", {{497, 2, 0, 0, 0}, {485, 3, 2, 5, 0}}},
        {"INTEGER of width 0", {{497, 0, 0, 0, 0}, {485, 3, 2, 5, 0}}},
        {"unknown type", {{497, 4, 0, 0, 0}, {1234, 3, 0, 0, 0}}},
    };
    for (const auto& b : bad) {
        ASSERT_EQ(s.prepare("INSERT INTO APP.M VALUES (?, ?)", 1).error_class, 0) << b.what;
        auto changed = c.request(0x1E00, 0xC2000000, {{0x381E, format(b.fields)}}, 1, 1);
        auto executed = c.request(0x1805, 0xC2000000, {{0x3812, u16p(1)}, {0x381F, data(b.fields)}}, 1, 1);
        EXPECT_TRUE(changed.error_class != 0 || executed.error_class != 0) << b.what;
        c.request(0x1E01, 0xC2000000, {}, 1, 1);
        EXPECT_EQ(s.execute({u32p(1), from_hex("00123F")}).error_class, 0) << b.what;
        ASSERT_TRUE(alive()) << b.what;
    }
    // An array binding whose entry is narrower than its marker's type.
    ASSERT_EQ(s.prepare("CALL HOSTSIM.ARRAY_SUM(?, ?, ?)", 3).error_class, 0);
    Bytes binding = u32p(1);
    for (const auto& x : {u16p(1), u16p(0x9911), u16p(496), u32p(0), u32p(2), u16p(0), u16p(0)})
        binding.insert(binding.end(), x.begin(), x.end());
    auto arrays = c.request(0x1805, 0xC2000000, {{0x3812, u16p(3)}, {0x382F, binding}}, 1, 1);
    EXPECT_NE(arrays.error_class, 0);
    ASSERT_TRUE(alive());
    EXPECT_EQ(::kill(f.sim->pid(), 0), 0);
}

}  // namespace values_test
