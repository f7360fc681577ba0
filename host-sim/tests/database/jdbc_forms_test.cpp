// The database server as a JDBC application's driver meets it, in frames this
// test builds from the driver's own wire forms: a request parameter block
// (RPB, template bytes 14-15) and marker descriptor per statement, marker rows
// whose VARCHARs travel at their actual length (0x381F flag 0x80000000 at
// offset 12), 1 MiB BLOB and CLOB values written through locators (bytes
// 17-20 of the SuperExtended field record) in one write request and read
// back with the current length after its width in 0x3810, and the values a
// column cannot hold refused before anything is written.

#include "db_session.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace jdbc_forms {
using namespace dbtest;
using hostsim::testing::HostSim;

using Rows = std::vector<std::vector<std::string>>;

// Appends in place. x must be a different vector from b, because inserting a vector's own range
// into itself is undefined.
inline void add_bytes(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }

// Members are destroyed in reverse order, so the client goes before the simulator whose port it is
// connected to. Keep sim declared first. Both pointers are null when the simulator did not start.
struct Open {
    std::unique_ptr<HostSim> sim;
    std::unique_ptr<Client> client;
};

Open open_connection(std::uint16_t commitment = 0, bool manual_clock = false) {
    Open o;
    boost::json::object extra;
    if (manual_clock) extra["manualClock"] = true;
    extra["libraries"] = boost::json::array{boost::json::object{{"name", "APP"}, {"text", "Application data"}}};
    auto sim = HostSim::start({.extra = extra});
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // simulator that started.
    EXPECT_TRUE(sim) << sim.error();
    if (!sim) return o;
    o.sim = std::move(*sim);
    o.client = std::make_unique<Client>(o.sim->port("database"));
    EXPECT_EQ(o.client->open(2, "TESTUSER", "Secret1", 0, commitment).error_class, 0);
    return o;
}

// The cast keeps the two's complement bits, so -1 travels as FF FF FF FF.
Bytes integer(std::int32_t v) { return u32p(static_cast<std::uint32_t>(v)); }

// The header of Extended marker data (0x381F): consistency token, rows,
// fields, indicator size (2), flags, row size.
Bytes marker_header(std::uint32_t rows, std::uint16_t fields, std::uint32_t flags, std::uint32_t row_size) {
    // The parts add up to 20 bytes: 4 + 4 + 2 + 2 puts the flags at offset 12 and the row size at
    // 16. The callers append the indicators straight after it, at offset 20. The row size they
    // pass counts the field data and leaves the indicators out.
    Bytes b = u32p(1);
    for (const auto& part : {u32p(rows), u16p(fields), u16p(2), u32p(flags), u32p(row_size)})
        b.insert(b.end(), part.begin(), part.end());
    return b;
}

// A reply without item 0x3807 reads as 0, so 0 here does not prove success by itself. Errors that
// come with a return code and no SQLCODE have to be checked through error_class or return_code.
std::int32_t sqlcode_of(const Reply& r) { return r.has(0x3807) ? r.sqlcode() : 0; }

// The second argument of Session is the handle that tells the statements apart on one connection.
// The setup statements run under handle 9, so that they never replace what the handles under test
// have prepared.
TEST(DatabaseJdbcForms, EachStatementKeepsItsOwnRequestParameterBlock) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session setup(*o.client, 9);
    ASSERT_EQ(setup.create_rpb().error_class, 0);
    for (auto sql : {"CREATE TABLE APP.W_A (ID INTEGER)", "CREATE TABLE APP.W_B (ID INTEGER)",
                     "INSERT INTO APP.W_B VALUES (5), (6), (7)", "INSERT INTO APP.W_A VALUES (1), (2)"})
        ASSERT_EQ(setup.run(sql).error_class, 0) << sql;

    // Both statements are prepared before either one runs. A server that kept a single current
    // statement for the connection would run the DELETE when the INSERT is executed.
    Session insert(*o.client, 1), remove(*o.client, 2);
    ASSERT_EQ(insert.create_rpb().error_class, 0);
    ASSERT_EQ(remove.create_rpb().error_class, 0);
    ASSERT_EQ(insert.prepare("INSERT INTO APP.W_A VALUES (?)", 1).error_class, 0);
    ASSERT_EQ(remove.prepare("DELETE FROM APP.W_B WHERE ID = ?", 1).error_class, 0);
    // The INSERT runs the INSERT, whatever was prepared after it.
    auto e = insert.execute({integer(5)});
    ASSERT_EQ(e.error_class, 0) << sqlcode_of(e);
    EXPECT_EQ(setup.query("SELECT ID FROM APP.W_A ORDER BY ID"), (Rows{{"1"}, {"2"}, {"5"}}));
    // The marker value 5 is also an ID in W_B, so a DELETE run by mistake would have taken that
    // row away. All three rows still being there shows which statement ran.
    EXPECT_EQ(setup.query("SELECT ID FROM APP.W_B ORDER BY ID"), (Rows{{"5"}, {"6"}, {"7"}}));
    ASSERT_EQ(remove.execute({integer(6)}).error_class, 0);
    EXPECT_EQ(setup.query("SELECT ID FROM APP.W_B ORDER BY ID"), (Rows{{"5"}, {"7"}}));

    // Two cursors open side by side, each reading its own rows.
    Session a(*o.client, 3), b(*o.client, 4);
    ASSERT_EQ(a.create_rpb().error_class, 0);
    ASSERT_EQ(b.create_rpb().error_class, 0);
    ASSERT_EQ(a.prepare("SELECT ID FROM APP.W_A ORDER BY ID", 2).error_class, 0);
    // Both tables hold a 5. Multiplying by 10 turns W_B's rows 5 and 7 into 50 and 70, so a row
    // delivered to the wrong cursor cannot pass unnoticed.
    ASSERT_EQ(b.prepare("SELECT ID * 10 FROM APP.W_B ORDER BY ID", 2).error_class, 0);
    ASSERT_EQ(a.open().error_class, 0);
    ASSERT_EQ(b.open().error_class, 0);
    Rows from_a, from_b;
    // One row is taken from each cursor in turn, so each must keep its place while the other
    // moves. W_B has two rows left, so b's third fetch has no row to give and is skipped by the
    // error_class test.
    for (int i = 0; i < 3; ++i) {
        auto fa = a.fetch(1);
        if (fa.error_class == 0) for (auto& r : rows_of(fa, a.columns())) from_a.push_back(r);
        auto fb = b.fetch(1);
        if (fb.error_class == 0) for (auto& r : rows_of(fb, b.columns())) from_b.push_back(r);
    }
    EXPECT_EQ(from_a, (Rows{{"1"}, {"2"}, {"5"}}));
    EXPECT_EQ(from_b, (Rows{{"50"}, {"70"}}));

    // Handles that hold nothing get the host's errors; a deleted RPB holds nothing.
    Session none(*o.client, 12);
    // Fetch and execute fail in different ways on a handle that was never created: the fetch with
    // class 1 and an SQLCODE, the execute with class 3 and a return code.
    auto fetched = none.fetch(1);
    EXPECT_EQ(fetched.error_class, 1);
    EXPECT_EQ(sqlcode_of(fetched), -501);
    auto executed = none.execute();
    EXPECT_EQ(executed.error_class, 3);
    EXPECT_EQ(executed.return_code, -406);
    // Deletes handle 1, the one insert uses. The insert object on this side does not know it, so
    // its next execute names a block the server no longer has and gets the same -406 as a handle
    // that never existed.
    ASSERT_EQ(o.client->request(0x1D02, 0xC2000000, {}, 1).error_class, 0);
    EXPECT_EQ(insert.execute({integer(8)}).return_code, -406);
    // The other statements are untouched by it.
    ASSERT_EQ(remove.execute({integer(7)}).error_class, 0);
    // W_B began as 5, 6 and 7. The two deletes took 6 and 7, the second of them after handle 1 was
    // gone.
    EXPECT_EQ(setup.query("SELECT ID FROM APP.W_B"), (Rows{{"5"}}));
}

// The refused INSERTs use K 1 and the accepted ones K 2 and 3, so a row with K 1 in the final
// SELECT would show that a refused statement wrote something.
TEST(DatabaseJdbcForms, ValuesAColumnCannotHoldAreRefusedBeforeAnythingIsWritten) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    // Each column is just narrow enough for one kind of refusal: D holds up to 999, P up to
    // 999.99, N up to 32767, and the date column has to tell 2024-02-29 from 2023-02-29.
    ASSERT_EQ(s.run("CREATE TABLE APP.V (K INTEGER, S VARCHAR(5), C CHAR(3), D DECIMAL(3, 0), N SMALLINT, "
                    "T DATE, P DECIMAL(5, 2))")
                  .error_class,
              0);
    struct Case {
        std::string sql;
        std::int32_t sqlcode;
        std::string sqlstate;
    } cases[] = {
        {"INSERT INTO APP.V (K, S) VALUES (1, 'toolongvalue')", -404, "22001"},
        {"INSERT INTO APP.V (K, C) VALUES (1, 'abcdef')", -404, "22001"},
        {"INSERT INTO APP.V (K, D) VALUES (1, 1000)", -406, "22003"},
        {"INSERT INTO APP.V (K, N) VALUES (1, 70000)", -406, "22003"},
        {"INSERT INTO APP.V (K, T) VALUES (1, '2024-02-30')", -181, "22007"},
        {"INSERT INTO APP.V (K, P) VALUES (1, 1000.5)", -406, "22003"},
        // Several rows: the bad one refuses the whole statement.
        {"INSERT INTO APP.V (K, S) VALUES (1, 'ok'), (1, 'far too long')", -404, "22001"},
        // Values that fit, some as the host cuts them.
        {"INSERT INTO APP.V VALUES (2, 'abcde  ', 'ab', 1.5, -32768, '2024-02-29', 12.349)", 0, ""},
        {"INSERT INTO APP.V (K, D, N) VALUES (3, -999, 32767)", 0, ""},
        {"UPDATE APP.V SET S = 'toolongvalue' WHERE K = 2", -404, "22001"},
        {"UPDATE APP.V SET T = '2023-02-29' WHERE K = 2", -181, "22007"},
        {"UPDATE APP.V SET D = 9.99 WHERE K = 3", 0, ""},
    };
    // The cases run in order against one table, and the UPDATEs work on the rows that the accepted
    // INSERTs before them left.
    for (const auto& k : cases) {
        auto r = s.run(k.sql);
        EXPECT_EQ(sqlcode_of(r), k.sqlcode) << k.sql;
        if (k.sqlcode != 0) {
            EXPECT_EQ(r.sqlstate(), k.sqlstate) << k.sql;
        }
    }
    // Blanks past the width of S are cut, so 'abcde  ' is stored as 'abcde', while CHAR(3) pads
    // 'ab' to 'ab '. Decimals are cut and not rounded: 1.5 becomes 1, 12.349 becomes 12.34 and the
    // updated 9.99 becomes 9. S and T of row 2 keep their first values because both UPDATEs of
    // them were refused.
    EXPECT_EQ(s.query("SELECT K, S, C, D, N, T, P FROM APP.V ORDER BY K"),
              (Rows{{"2", "abcde", "ab ", "1", "-32768", "2024-02-29", "12.34"},
                    {"3", "NULL", "NULL", "9", "32767", "NULL", "NULL"}}));
    // RUNSQL stores through the same rules.
    auto runsql = s.run("CALL QSYS2.QCMDEXC('RUNSQL SQL(''INSERT INTO APP.V (K, S) VALUES (4, ''''toolongvalue'''')'') "
                        "COMMIT(*NONE)')");
    // The caller of QCMDEXC sees -443 for the failed command, not the -404 that the same INSERT
    // gets when sent directly. The count after it shows that nothing was stored.
    EXPECT_EQ(sqlcode_of(runsql), -443);
    EXPECT_EQ(s.query("SELECT COUNT(*) FROM APP.V"), (Rows{{"2"}}));

    // A marker value sent in a wider type of the client's own than the
    // marker's: SQL0302.
    ASSERT_EQ(s.prepare("INSERT INTO APP.V (K, S) VALUES (5, ?)", 1).error_class, 0);
    // The Extended format: token, count, 0, row size; a 64-byte record of
    // length, type, width, scale, precision and CCSID.
    Bytes format;
    // The width 22 is a 2-byte length and up to 20 characters. That is wider than the VARCHAR(5)
    // the marker stands for, so the client's format admits a value the column cannot take.
    for (const auto& part : {u32p(1), u32p(1), u32p(0), u32p(22), u16p(64), u16p(449), u32p(22), u16p(0), u16p(0),
                             u16p(37)})
        add_bytes(format, part);
    // The header takes 16 bytes and the record fields written so far 14. The rest of the 64-byte
    // record is filled with zeros, 80 bytes in all.
    format.resize(16 + 64, 0);
    // Stores the format under the handles 1 and 1, the same pair the execute below passes, so that
    // its marker data is read by this format.
    ASSERT_EQ(o.client->request(0x1E00, 0xC2000000, {{0x381E, format}}, 1, 1).error_class, 0);
    Bytes values = marker_header(1, 1, 0, 22);
    add_bytes(values, u16p(0));
    // 'toolongvalue' is 12 characters, 14 bytes with its length. The flags in the header are 0, so
    // the value must be padded to the full 22 bytes of the row size.
    auto text = varchar_value("toolongvalue");
    text.resize(22, 0);
    add_bytes(values, text);
    auto marker = o.client->request(0x1805, 0xC2000000, {{0x3812, u16p(1)}, {0x381F, values}}, 1, 1);
    // The literal form of the same value got -404 earlier. Through a marker the SQLCODE is -302,
    // with the same SQLSTATE 22001.
    EXPECT_EQ(sqlcode_of(marker), -302);
    EXPECT_EQ(marker.sqlstate(), "22001");
    EXPECT_EQ(s.query("SELECT COUNT(*) FROM APP.V"), (Rows{{"2"}}));
}

// Marker rows as a JDBC batch sends them: 0x80000000 at offset 12 of the
// Extended header, each VARCHAR at its actual length.
Bytes compact_rows(const std::vector<std::pair<std::int32_t, std::optional<std::string>>>& rows,
                   std::uint32_t row_size) {
    // row_size stays the declared maximum even though the rows are shorter. For INTEGER and
    // VARCHAR(20) it is 4 + 2 + 20 = 26, whatever the texts hold.
    Bytes b = marker_header(static_cast<std::uint32_t>(rows.size()), 2, 0x80000000, row_size);
    // The indicators of all rows come first, two per row, and the data follows as one block.
    // 0xFFFF is -1 as a signed 16-bit value and marks a null.
    for (const auto& [id, text] : rows) {
        add_bytes(b, u16p(0));
        add_bytes(b, u16p(text ? 0 : 0xFFFF));
    }
    for (const auto& [id, text] : rows) {
        add_bytes(b, integer(id));
        // A null still sends an empty VARCHAR of two length bytes. Without it the server would
        // read the start of the next row as this field, since rows have no fixed stride here.
        add_bytes(b, varchar_value(text.value_or("")));
    }
    return b;
}

TEST(DatabaseJdbcForms, BatchesCarryVarcharsAtTheirActualLength) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.B (ID INTEGER, S VARCHAR(20))").error_class, 0);
    ASSERT_EQ(s.prepare("INSERT INTO APP.B VALUES (?, ?)", 1).error_class, 0);
    // After 16 bytes of indicators the four rows take 7, 17, 6 and 6 bytes, 36 in place of the 104
    // that padded rows would need. Rows 3 and 4 carry the same empty text and differ in their ID
    // and indicator, so null and '' must come out apart.
    auto batch = o.client->request(
        0x1805, 0xC2000000,
        {{0x3812, u16p(1)}, {0x381F, compact_rows({{1, "a"}, {2, "hello world"}, {3, std::nullopt}, {4, ""}}, 26)}},
        1, 1);
    ASSERT_EQ(batch.error_class, 0) << sqlcode_of(batch);
    // errd(3) carries the number of rows the statement changed, for a batch the total over its
    // rows.
    EXPECT_EQ(batch.errd(3), 4);
    EXPECT_EQ(s.query("SELECT ID, S FROM APP.B ORDER BY ID"),
              (Rows{{"1", "a"}, {"2", "hello world"}, {"3", "NULL"}, {"4", ""}}));
    ASSERT_EQ(s.prepare("INSERT INTO APP.B VALUES (?, ?)", 1).error_class, 0);
    // A VARCHAR longer than its field, and rows that end before the data does.
    auto too_long = o.client->request(
        0x1805, 0xC2000000, {{0x3812, u16p(1)}, {0x381F, compact_rows({{5, std::string(21, 'x')}}, 26)}}, 1, 1);
    // 21 characters in a field declared for 20. The length sent with the value must be checked
    // against the declared width, because nothing else in a compact row limits it.
    EXPECT_EQ(sqlcode_of(too_long), -302);
    // The one row is complete and valid, but a byte is left after it. The server must notice that
    // the rows do not use up the data, and it answers -313.
    auto extra = compact_rows({{6, "y"}}, 26);
    extra.push_back(0);
    EXPECT_EQ(sqlcode_of(o.client->request(0x1805, 0xC2000000, {{0x3812, u16p(1)}, {0x381F, extra}}, 1, 1)), -313);
    // The four rows are those of the first batch, so neither refused request wrote anything.
    EXPECT_EQ(s.query("SELECT COUNT(*) FROM APP.B"), (Rows{{"4"}}));
}

// In compact rows only the character fields come at their actual length: a
// VARBINARY after a VARCHAR keeps its declared slot (length, data, padding).
TEST(DatabaseJdbcForms, CompactBatchesKeepVarbinarySlots) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.VB (S VARCHAR(10), B VARBINARY(8), N INTEGER)").error_class, 0);
    ASSERT_EQ(s.prepare("INSERT INTO APP.VB VALUES (?, ?, ?)", 1).error_class, 0);
    // The binary values are shorter than the slot, empty, and exactly 8 bytes long, so the padding
    // is 5, 8 and 0 bytes.
    const std::vector<std::pair<std::string, Bytes>> rows = {
        {"ab", {1, 2, 3}}, {"longer one", {}}, {"", {9, 8, 7, 6, 5, 4, 3, 2}}};
    // The declared row is 2 + 10 for the VARCHAR, 2 + 8 for the VARBINARY and 4 for the INTEGER.
    Bytes b = marker_header(static_cast<std::uint32_t>(rows.size()), 3, 0x80000000, 12 + 10 + 4);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int field = 0; field < 3; ++field) add_bytes(b, u16p(0));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        add_bytes(b, varchar_value(rows[i].first));
        Bytes slot = u16p(static_cast<std::uint16_t>(rows[i].second.size()));
        add_bytes(slot, rows[i].second);
        // The slot is 10 bytes whatever the value's length. The first row therefore takes 4 + 10 +
        // 4 = 18 bytes; a server that skipped by the actual length would start reading N inside
        // the padding.
        slot.resize(2 + 8, 0);
        add_bytes(b, slot);
        // N is the row's index. It gives the SELECT a fixed order, and being the last field it
        // goes wrong if either field before it is measured wrongly.
        add_bytes(b, integer(static_cast<std::int32_t>(i)));
    }
    auto batch = o.client->request(0x1805, 0xC2000000, {{0x3812, u16p(1)}, {0x381F, b}}, 1, 1);
    ASSERT_EQ(batch.error_class, 0) << sqlcode_of(batch);
    EXPECT_EQ(batch.errd(3), 3);
    EXPECT_EQ(s.query("SELECT S, HEX(B), N FROM APP.VB ORDER BY N"),
              (Rows{{"ab", "010203", "0"}, {"longer one", "", "1"}, {"", "0908070605040302", "2"}}));
}

TEST(DatabaseJdbcForms, OneMebibyteLobsRoundTripThroughLocators) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.L (ID INTEGER, B BLOB(2M), C CLOB(2M))").error_class, 0);
    // This prepare is sent by hand because the locators are read from the raw marker format in its
    // reply.
    auto p = o.client->request(0x1803, 0xCA800000,
                               {{0x3807, textp("INSERT INTO APP.L VALUES (1, ?, ?)", 1200)}, {0x3812, u16p(1)}}, 1);
    ASSERT_TRUE(p.has(0x3813)) << "SuperExtended marker format expected";
    const auto& record = p.at(0x3813);
    // Field records start after a 16-byte header and are 48 bytes each, so the locators are at
    // offsets 33 and 81. The ID is a literal in the statement, which makes the BLOB the first
    // marker.
    const std::uint32_t blob = be32(record, 16 + 17), clob = be32(record, 16 + 48 + 17);
    // The declared size of the column, 2M = 2,097,152, is at offset 26 of the field record.
    EXPECT_EQ(be32(record, 16 + 26), 2u * 1024 * 1024);
    ASSERT_NE(blob, 0u);
    ASSERT_NE(clob, 0u);

    constexpr std::uint32_t kSize = 1024 * 1024;
    Bytes blob_value(kSize), clob_value(kSize);
    for (std::uint32_t i = 0; i < kSize; ++i) {
        // The byte changes with each position and repeats after 256, so data that is shifted by a
        // few bytes fails the comparison.
        blob_value[i] = static_cast<std::uint8_t>(i * 7 + 3);
        // The letters are encoded to CCSID 37 here because the value is sent and read back as raw
        // column bytes, with no conversion expected on the way.
        clob_value[i] = hostsim::wire::encode(std::string(1, static_cast<char>('a' + i % 26)), 37).value()[0];
    }
    // One write request per value, as the driver sends it; CLOB data in
    // CCSID 65535 (the bytes as the column holds them).
    auto write = [&](std::uint32_t locator, const Bytes& value, std::uint16_t ccsid) {
        // The item is a 2-byte CCSID, a 4-byte length and then the data, the same 6-byte prefix
        // that retrieved values have.
        Bytes data = u16p(ccsid);
        add_bytes(data, u32p(static_cast<std::uint32_t>(value.size())));
        add_bytes(data, value);
        // The frame is encoded and sent in separate steps so that its total size can be checked
        // before it goes out.
        Bytes frame = Client::encode(0x1817, 0xC2000000, 1, 0,
                                     {{0x3818, u32p(locator)},
                                      {0x3819, u32p(static_cast<std::uint32_t>(value.size()))},
                                      {0x381A, u32p(0)},
                                      {0x381D, data},
                                      {0x3822, u8p(0xF0)}},
                                     77);
        EXPECT_GT(frame.size(), kSize);  // more than a mebibyte in one request
        o.client->send(frame);
        return Client::parse(o.client->frame());
    };
    auto wb = write(blob, blob_value, 65535);
    ASSERT_EQ(wb.error_class, 0) << sqlcode_of(wb);
    auto wc = write(clob, clob_value, 65535);
    ASSERT_EQ(wc.error_class, 0) << sqlcode_of(wc);
    // The row holds locators instead of the values: two of 4 bytes make the row size 8, after two
    // 2-byte indicators that are written as one zero word. The values must have been written to
    // the locators before this execute.
    Bytes values = marker_header(1, 2, 0, 8);
    add_bytes(values, u32p(0));
    add_bytes(values, u32p(blob));
    add_bytes(values, u32p(clob));
    auto e = o.client->request(0x1805, 0xC2000000, {{0x3812, u16p(1)}, {0x381F, values}}, 1, 1);
    ASSERT_EQ(e.error_class, 0) << sqlcode_of(e);

    ASSERT_EQ(s.prepare("SELECT B, C FROM APP.L", 2).error_class, 0);
    auto opened = s.open();
    ASSERT_EQ(opened.error_class, 0);
    auto row = s.fetch(1);
    ASSERT_EQ(row.error_class, 0);
    const auto& cols = s.columns();
    ASSERT_EQ(cols.size(), 2u);
    const auto& data = row.at(0x380E);
    // The row data has a 20-byte header and then one 2-byte indicator per column, so with two
    // columns the first locator is at 24 and the second at 28.
    const std::uint32_t read_blob = be32(data, 20 + 4), read_clob = be32(data, 20 + 4 + 4);
    // The expected values are passed by pointer, which avoids copying a mebibyte for each pair.
    for (auto [locator, expected] : {std::pair{read_blob, &blob_value}, std::pair{read_clob, &clob_value}}) {
        auto r = o.client->request(0x1816, 0x86000000,
                                   {{0x3818, u32p(locator)}, {0x3819, u32p(kSize)}, {0x381A, u32p(0)}, {0x3821, u8p(0xF1)}});
        ASSERT_EQ(r.error_class, 0) << sqlcode_of(r);
        EXPECT_EQ(r.at(0x3810), (Bytes{0, 4, 0x00, 0x10, 0, 0}));  // the width, then the length
        // Six bytes of CCSID and length come before the data, so the comparison after it starts at
        // offset 6.
        ASSERT_EQ(r.at(0x380F).size(), 6u + kSize);
        EXPECT_TRUE(std::equal(expected->begin(), expected->end(), r.at(0x380F).begin() + 6));
    }

    // A request over the server's limit is answered, and the connection goes on.
    Bytes huge = Client::encode(0x1817, 0xC2000000, 1, 0,
                                {{0x3818, u32p(blob)}, {0x3819, u32p(0)}, {0x381D, Bytes(17 * 1024 * 1024, 0)}}, 78);
    // The frame holds 17 MiB of data. The client sends all of it and then waits for one reply.
    o.client->send(huge);
    auto refused = Client::parse(o.client->frame());
    EXPECT_EQ(sqlcode_of(refused), -904);
    // This query uses the same connection. If part of the refused frame were still waiting to be
    // read, it would be taken for the start of this request. The single row shows the refused
    // write left the table as it was.
    EXPECT_EQ(s.query("SELECT COUNT(*) FROM APP.L"), (Rows{{"1"}}));
}

// A driver asks a locator's length with a retrieve of 0 characters and reads
// 0x3810 as an item of 12 bytes: the width (00 04), then the 4-byte length;
// then it reads the value with a retrieve of that many characters.
TEST(DatabaseJdbcForms, LobLengthsComeAfterTheirWidth) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.LL (N INTEGER, B BLOB(2M), C CLOB(2M))").error_class, 0);
    // 0 covers the empty value, and 65,536 is the first length that no longer fits in 16 bits.
    const std::uint32_t sizes[] = {0, 1'000, 65'536, 1024 * 1024};
    // HEX of n zero bytes is 2n characters of '0', and each pair becomes one 'q', so the CLOB has
    // exactly n characters. With n = 3 it is '000000' and then 'qqq'. N holds the size and serves
    // as the key for the SELECT below.
    for (auto n : sizes)
        ASSERT_EQ(s.run(fmt::format("INSERT INTO APP.LL VALUES ({0}, ZEROBLOB({0}), "
                                    "REPLACE(HEX(ZEROBLOB({0})), '00', 'q'))",
                                    n))
                      .error_class,
                  0);
    // The CLOB's bytes come back in CCSID 37, so the expected byte is the encoded letter and not
    // its ASCII value.
    const auto q = hostsim::wire::encode("q", 37).value()[0];
    for (auto n : sizes) {
        SCOPED_TRACE(n);
        ASSERT_EQ(s.prepare(fmt::format("SELECT B, C FROM APP.LL WHERE N = {}", n), 2).error_class, 0);
        ASSERT_EQ(s.open().error_class, 0);
        auto row = s.fetch(1);
        ASSERT_EQ(row.error_class, 0);
        const auto& data = row.at(0x380E);
        for (std::uint32_t column : {1u, 2u}) {
            // Two indicators take 4 bytes after the 20-byte header, so column 1 has its locator at
            // 24 and column 2 at 28.
            const auto locator = be32(data, 20 + 4 + 4 * (column - 1));
            auto retrieve = [&](std::uint32_t size) {
                return o.client->request(0x1816, 0x86000000,
                                         {{0x3818, u32p(locator)},
                                          {0x3819, u32p(size)},
                                          {0x381A, u32p(0)},
                                          {0x381B, u8p(0xF0)},
                                          {0x3821, u8p(0xF1)},
                                          {0x3828, u32p(column)}});
            };
            // No data is asked for, yet the reply must still give the full current length. The
            // length is that of the value, not of the piece retrieved, and it must be the same in
            // both replies.
            auto probe = retrieve(0);
            ASSERT_EQ(probe.error_class, 0) << sqlcode_of(probe);
            Bytes length = {0, 4};
            add_bytes(length, u32p(n));
            EXPECT_EQ(probe.at(0x3810), length);  // LL 12
            auto whole = retrieve(n);
            ASSERT_EQ(whole.error_class, 0) << sqlcode_of(whole);
            EXPECT_EQ(whole.at(0x3810), length);
            const auto& value = whole.at(0x380F);
            ASSERT_EQ(value.size(), 6u + n);
            // The length in front of the data starts at offset 2, after the CCSID.
            EXPECT_EQ(be32(value, 2), n);
            const auto expected = column == 1 ? std::uint8_t{0} : q;
            // For the empty value the range is empty and all_of is true, so there it is the size
            // check above that does the work.
            EXPECT_TRUE(std::all_of(value.begin() + 6, value.end(), [&](auto b) { return b == expected; }));
        }
        // The next size prepares and opens on the same session, so the cursor is closed first.
        s.close();
    }
}

// A LOB over 1,000,000 bytes as a driver streams it: pieces of at most
// 1,000,000 bytes, each write carrying the driver's whole buffer, whose
// 4-byte length counts only the piece's data.
TEST(DatabaseJdbcForms, StreamedLobPiecesCarryTheirWholeBuffer) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.S (B BLOB(3M))").error_class, 0);
    // Prepared by hand to get the locator out of the raw marker format: the first record starts at
    // 16 and its locator is 17 bytes in.
    auto p = o.client->request(0x1803, 0xCA800000,
                               {{0x3807, textp("INSERT INTO APP.S VALUES (?)", 1200)}, {0x3812, u16p(1)}}, 1);
    ASSERT_TRUE(p.has(0x3813));
    const std::uint32_t locator = be32(p.at(0x3813), 16 + 17);
    // The value goes out in three writes, of 1,000,000, 1,000,000 and 500,000 bytes.
    constexpr std::uint32_t kSize = 2'500'000, kPiece = 1'000'000;
    Bytes value(kSize);
    // The i / 251 term keeps the pattern from repeating every 256 bytes, so a piece stored at the
    // wrong offset does not match by chance.
    for (std::uint32_t i = 0; i < kSize; ++i) value[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    for (std::uint32_t at = 0; at < kSize; at += kPiece) {
        const std::uint32_t n = std::min(kPiece, kSize - at);
        Bytes data = u16p(65535);
        add_bytes(data, u32p(n));
        data.insert(data.end(), value.begin() + at, value.begin() + at + n);
        // The item is always 1,000,006 bytes long. In the last write half of the buffer is filler;
        // a server that stored it would end up with 3,000,000 bytes, which BLOB(3M) can hold, so
        // the mistake would show in the size check at the end and not as an error here.
        data.resize(6 + kPiece, 0xEE);  // the rest of the buffer
        // The offset goes in 0x381A and the length of the piece's own data in 0x3819. 0x3822 is
        // 0xF0 on the write that reaches the end of the value (2,000,000 + 500,000) and 0xF1 on
        // those before it.
        auto w = o.client->request(0x1817, 0xC2000000,
                                   {{0x3818, u32p(locator)},
                                    {0x3819, u32p(n)},
                                    {0x381A, u32p(at)},
                                    {0x381D, data},
                                    {0x3822, u8p(at + n == kSize ? 0xF0 : 0xF1)}});
        ASSERT_EQ(w.error_class, 0) << at << ": " << sqlcode_of(w);
    }
    // A length past what the item holds is still refused.
    Bytes short_item = u16p(65535);
    // The length says 10 and 9 bytes follow, the opposite of a buffer with filler after its data.
    add_bytes(short_item, u32p(10));
    add_bytes(short_item, Bytes(9, 1));
    auto refused = o.client->request(
        0x1817, 0xC2000000, {{0x3818, u32p(locator)}, {0x3819, u32p(10)}, {0x381A, u32p(0)}, {0x381D, short_item}});
    // This write aimed at offset 0 of the locator that already holds the value. Its bytes differ
    // from the value's first ones, so a partial write would be found by the final comparison.
    EXPECT_EQ(refused.return_code, -407);
    Bytes values = marker_header(1, 1, 0, 4);
    add_bytes(values, u16p(0));
    add_bytes(values, u32p(locator));
    auto e = o.client->request(0x1805, 0xC2000000, {{0x3812, u16p(1)}, {0x381F, values}}, 1, 1);
    ASSERT_EQ(e.error_class, 0) << sqlcode_of(e);

    ASSERT_EQ(s.prepare("SELECT B FROM APP.S", 2).error_class, 0);
    ASSERT_EQ(s.open().error_class, 0);
    auto row = s.fetch(1);
    ASSERT_EQ(row.error_class, 0);
    // With one column there is one 2-byte indicator, so the locator is at 22.
    const std::uint32_t read = be32(row.at(0x380E), 20 + 2);
    Bytes back;
    // Each read asks for a full piece. The third starts at 2,000,000 and must return just the
    // 500,000 bytes that are left, because everything after the prefix is appended.
    for (std::uint32_t at = 0; at < kSize; at += kPiece) {
        auto r =
            o.client->request(0x1816, 0x86000000,
                              {{0x3818, u32p(read)}, {0x3819, u32p(kPiece)}, {0x381A, u32p(at)}, {0x3821, u8p(0xF1)}});
        ASSERT_EQ(r.error_class, 0) << sqlcode_of(r);
        back.insert(back.end(), r.at(0x380F).begin() + 6, r.at(0x380F).end());
    }
    EXPECT_EQ(back.size(), value.size());
    // Compared as a plain condition, so a mismatch does not print two vectors of 2,500,000 bytes.
    EXPECT_TRUE(back == value);
}

// Opened with commitment 2, unlike the other tests, because the rollbacks need changes that stay
// uncommitted until a COMMIT.
TEST(DatabaseJdbcForms, SavepointsUndoTheUnitOfWorkToTheirMark) {
    auto o = open_connection(2);
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    // What a JDBC client sends for setSavepoint, rollback(savepoint) and
    // releaseSavepoint, beside the statements of the unit of work.
    struct Step {
        // Each step depends on the rows and savepoints that the steps before it left, so their
        // order cannot be changed.
        std::string sql;
        std::int32_t sqlcode;
    } steps[] = {
        {"CREATE TABLE APP.S (N INTEGER)", 0},
        {"COMMIT", 0},
        {"INSERT INTO APP.S VALUES (1)", 0},
        {"SAVEPOINT A ON ROLLBACK RETAIN CURSORS", 0},
        {"INSERT INTO APP.S VALUES (2)", 0},
        {"SAVEPOINT B ON ROLLBACK RETAIN CURSORS ON ROLLBACK RETAIN LOCKS", 0},
        {"INSERT INTO APP.S VALUES (3)", 0},
        {"ROLLBACK TO SAVEPOINT B", 0},
        {"INSERT INTO APP.S VALUES (4)", 0},
        {"ROLLBACK WORK TO SAVEPOINT A", 0},
        // B went with the rollback to A before it.
        {"ROLLBACK TO SAVEPOINT B", -880},
        {"INSERT INTO APP.S VALUES (5)", 0},
        {"RELEASE SAVEPOINT A", 0},
        {"ROLLBACK TO SAVEPOINT A", -880},
        {"SAVEPOINT C UNIQUE ON ROLLBACK RETAIN CURSORS", 0},
        {"SAVEPOINT C ON ROLLBACK RETAIN CURSORS", -881},
        {"RELEASE TO SAVEPOINT C", 0},
        {"SAVEPOINT D", -104},
        {"COMMIT", 0},
        // The commit ends the savepoints with the unit of work.
        {"ROLLBACK TO SAVEPOINT C", -880},
    };
    // The rows go 1, then 1 2, then 1 2 3; rolling back to B leaves 1 2, adding 4 gives 1 2 4, and
    // rolling back to A leaves 1. Row 5 is added after that and kept, since releasing A undoes
    // nothing. Reusing C fails because it was declared UNIQUE, and SAVEPOINT D fails because it
    // has no ON ROLLBACK RETAIN CURSORS clause.
    for (const auto& k : steps) EXPECT_EQ(sqlcode_of(s.run(k.sql)), k.sqlcode) << k.sql;
    EXPECT_EQ(s.query("SELECT N FROM APP.S ORDER BY N"), (Rows{{"1"}, {"5"}}));
    // A plain ROLLBACK still ends the whole unit of work.
    ASSERT_EQ(sqlcode_of(s.run("INSERT INTO APP.S VALUES (6)")), 0);
    // Row 6 was inserted before this savepoint. The plain ROLLBACK must take it away as well,
    // where a rollback to E would have kept it.
    ASSERT_EQ(sqlcode_of(s.run("SAVEPOINT E ON ROLLBACK RETAIN CURSORS")), 0);
    ASSERT_EQ(sqlcode_of(s.run("ROLLBACK")), 0);
    EXPECT_EQ(s.query("SELECT N FROM APP.S ORDER BY N"), (Rows{{"1"}, {"5"}}));
}

TEST(DatabaseJdbcForms, GeneratedKeysAndCursorIntents) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.G (ID INTEGER GENERATED ALWAYS AS IDENTITY, NAME VARCHAR(10))").error_class, 0);
    // getGeneratedKeys: the keys of the row the INSERT wrote, through a marker.
    ASSERT_EQ(s.prepare("SELECT *SQLGENCOLUMNS FROM NEW TABLE (INSERT INTO APP.G (NAME) VALUES (?))", 2).error_class, 0);
    // The marker is inside the nested INSERT, yet the statement prepared as a query must describe
    // it.
    ASSERT_EQ(s.markers().size(), 1u);
    // The INSERT runs at each open, so opening the same prepared statement twice writes two rows
    // and returns the keys 1 and 2.
    for (std::string expected : {"1", "2"}) {
        auto opened = s.open({varchar_value("x")});
        ASSERT_EQ(opened.error_class, 0);
        EXPECT_EQ(opened.errd(3), 1);  // the update count of executeUpdate
        ASSERT_EQ(s.columns().size(), 1u);
        // *SQLGENCOLUMNS stands for the generated columns alone, so NAME is not among the results.
        EXPECT_EQ(s.columns()[0].name, "ID");
        EXPECT_EQ(rows_of(s.fetch(10), s.columns()), (Rows{{expected}}));
        s.close();
    }
    // The column-name form, over several rows.
    EXPECT_EQ(s.query("SELECT ID, NAME FROM NEW TABLE (INSERT INTO APP.G (NAME) VALUES ('y'), ('z'))"),
              (Rows{{"3", "y"}, {"4", "z"}}));
    // After an INSERT of several rows this is the key of the last one: 3 went to 'y' and 4 to 'z'.
    EXPECT_EQ(s.query("SELECT IDENTITY_VAL_LOCAL() FROM SYSIBM.SYSDUMMY1"), (Rows{{"4"}}));
    // A value too long for its column fails the INSERT: no key, no row.
    ASSERT_EQ(s.prepare("SELECT *SQLGENCOLUMNS FROM NEW TABLE (INSERT INTO APP.G (NAME) VALUES ('far too long'))", 2)
                  .error_class,
              0);
    // The prepare succeeds and the error comes from the open, because that is when the nested
    // INSERT runs.
    EXPECT_EQ(sqlcode_of(s.open()), -404);
    EXPECT_EQ(s.query("SELECT COUNT(*) FROM APP.G"), (Rows{{"4"}}));
    // Another job has generated nothing.
    Client other(o.sim->port("database"));
    // A second connection has a job of its own, so the 4 that the first one sees as its last key
    // must not appear here.
    ASSERT_EQ(other.open(2, "TESTUSER", "Secret1").error_class, 0);
    Session t(other);
    ASSERT_EQ(t.create_rpb().error_class, 0);
    EXPECT_EQ(t.query("SELECT IDENTITY_VAL_LOCAL() FROM SYSIBM.SYSDUMMY1"), (Rows{{"NULL"}}));
    // A cursor's intent at the end of a query.
    for (auto sql : {"SELECT NAME FROM APP.G WHERE ID IN (1, 3) FOR UPDATE", "SELECT NAME FROM APP.G WHERE ID IN (1, 3) "
                                                                            "FOR UPDATE OF NAME",
                     "SELECT NAME FROM APP.G WHERE ID IN (1, 3) FOR READ ONLY",
                     "SELECT NAME FROM APP.G WHERE ID IN (1, 3) FOR FETCH ONLY"})
        EXPECT_EQ(s.query(sql), (Rows{{"x"}, {"y"}})) << sql;
}

// The simulator runs on a manual clock that the test moves, so the time-out is reached at an exact
// millisecond and does not depend on the speed of the machine.
TEST(DatabaseJdbcForms, AQueryEndsAtItsRpbsTimeOut) {
    auto o = open_connection(0, true);
    ASSERT_TRUE(o.client);
    Session s(*o.client, 1), untimed(*o.client, 2);
    // setQueryTimeout(2): CP 0x3817 of the RPB's create request.
    ASSERT_EQ(o.client->request(0x1D00, 0xC2000000,
                                {{0x3806, textp("S1", 37)}, {0x380B, textp("C1", 37)}, {0x3817, u32p(2)}}, 1)
                  .error_class,
              0);
    ASSERT_EQ(untimed.create_rpb().error_class, 0);
    // The recursion has no condition that stops it, and COUNT(*) cannot give its row before the
    // recursion ends, so nothing but the time-out finishes this query.
    const std::string endless =
        "WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R) SELECT COUNT(*) FROM R";
    ASSERT_EQ(s.prepare(endless, 2).error_class, 0);
    // open() blocks until the reply comes, so it runs on a thread of its own. The session and its
    // client belong to that thread until running.get() returns; the main thread uses only the
    // simulator's control calls in the meantime.
    auto running = std::async(std::launch::async, [&] { return s.open(); });
    // True when exactly one job is inside a request. A failed control call counts as false.
    auto in_request = [&] {
        auto jobs = o.sim->control({{"databaseJobsInRequest", true}});
        return jobs && jobs->at("jobs").as_array().size() == 1;
    };
    // The clock must not move before the server has taken the request, or the two seconds would be
    // counted from a later start. The loop waits for that in steps of 1 ms and gives up after
    // 20,000 tries.
    for (int i = 0; i < 20000 && !in_request(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(in_request());
    // One millisecond short of the limit, so the query must still be running at the check that
    // follows.
    ASSERT_TRUE(o.sim->control({{"advanceClock", 1999}}));
    EXPECT_TRUE(in_request());
    ASSERT_TRUE(o.sim->control({{"advanceClock", 1}}));
    // Waits for the reply and ends the other thread's use of the session, which the queries below
    // need.
    auto ended = running.get();
    EXPECT_EQ(ended.error_class, 1);
    EXPECT_EQ(sqlcode_of(ended), -952);
    EXPECT_EQ(ended.sqlstate(), "57014");
    // The RPB and the job go on; the other RPB has no time-out.
    EXPECT_EQ(s.query("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1"), (Rows{{"Y"}}));
    EXPECT_EQ(untimed.query("SELECT COUNT(*) FROM SYSIBM.SYSDUMMY1"), (Rows{{"1"}}));
    // A request held by the host (the slow-statement knob) ends at it too.
    ASSERT_TRUE(o.sim->set_fault({.name = "sql-slow", .server = "database", .request = "open", .once = true}));
    ASSERT_EQ(s.prepare("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2).error_class, 0);
    running = std::async(std::launch::async, [&] { return s.open(); });
    // The wait is the same as before. The held request has to be inside the server before the
    // clock is moved by the full 2000 ms.
    for (int i = 0; i < 20000 && !in_request(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(o.sim->control({{"advanceClock", 2000}}));
    EXPECT_EQ(running.get().sqlstate(), "57014");
}

// The one result column of `sql` as described, and its rows (no column
// when the statement fails).
std::pair<std::optional<Field>, Rows> one_column(Session& s, const std::string& sql) {
    // The conditions are tried in order, so the open is not sent after a failed prepare, nor the
    // columns read after a failed open. Any failure gives an empty optional, which callers check
    // before they look at the type.
    if (s.prepare(sql, 2).error_class != 0 || s.open().error_class != 0 || s.columns().size() != 1) return {};
    // At most 10 rows are fetched, so the queries given to this helper must return no more than
    // that.
    auto rows = rows_of(s.fetch(10), s.columns());
    s.close();
    return {s.columns()[0], rows};
}

TEST(DatabaseJdbcForms, ExpressionsAreDescribedWithTheHostsResultTypes) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.E (AMT DECIMAL(7, 2), Q INTEGER, S SMALLINT, F DOUBLE)").error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.E VALUES (12.25, 3, 2, 0.5), (0.75, 4, 1, 1.5)").error_class, 0);
    struct Case {
        std::string expression;
        std::uint16_t type;  // without the nullable bit
        // The host counts an INTEGER as DECIMAL(11, 0) and a SMALLINT as DECIMAL(5, 0). AMT * 2 is
        // therefore 7 + 11 = 18 digits with scale 2. AMT + Q has 11 whole digits, one for the
        // carry and 2 decimals, 14 in all. A division has 31 digits and scale 31 - p + s - s2: 31
        // - 7 + 2 - 0 = 26 for AMT / 5.
        std::uint16_t precision, scale;
        Rows rows;
    } cases[] = {
        {"AMT * 2", 484, 18, 2, {{"24.50"}, {"1.50"}}},
        {"AMT + Q", 484, 14, 2, {{"15.25"}, {"4.75"}}},
        {"AMT - 0.125", 484, 9, 3, {{"12.125"}, {"0.625"}}},
        {"AMT / 5", 484, 31, 26, {{"2.45000000000000000000000000"}, {"0.15000000000000000000000000"}}},
        {"CAST(7 AS DECIMAL(11, 2)) / 2", 484, 31, 22, {{"3.5000000000000000000000"}, {"3.5000000000000000000000"}}},
        {"(AMT + 1) * S", 484, 19, 2, {{"26.50"}, {"1.75"}}},
        {"Q * S", 496, 0, 0, {{"6"}, {"4"}}},
        {"S + S", 496, 0, 0, {{"4"}, {"2"}}},
        {"F * Q", 480, 0, 0, {}},
        {"YEAR(CAST('2026-05-04' AS DATE))", 496, 0, 0, {{"2026"}, {"2026"}}},
        {"MONTH(CAST('2026-05-04' AS DATE))", 496, 0, 0, {{"5"}, {"5"}}},
        {"DAY(CAST('2026-05-04' AS DATE))", 496, 0, 0, {{"4"}, {"4"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.expression);
        // Ordering by Q fixes the row order: the row with 12.25 (Q 3) comes before the one with
        // 0.75 (Q 4).
        auto [c, rows] = one_column(s, "SELECT " + k.expression + " FROM APP.E ORDER BY Q");
        ASSERT_TRUE(c);
        // The lowest bit of the type says that the column can be null, so 485 and 484 are both a
        // DECIMAL.
        EXPECT_EQ(c->type & 0xFFFE, k.type);
        if (k.type == 484) {
            EXPECT_EQ(std::pair(c->precision, c->scale), std::pair(k.precision, k.scale));
        }
        // F * Q gives no rows, so for the floating-point result just the type is checked.
        if (!k.rows.empty()) {
            EXPECT_EQ(rows, k.rows);
        }
    }
    // A decimal that holds a whole number divides as a decimal.
    ASSERT_EQ(s.run("CREATE TABLE APP.E2 (AMT DECIMAL(7, 2))").error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.E2 VALUES (12.00)").error_class, 0);
    // If 12.00 were taken for the integer 12, the division would give 2 and lose the .40.
    EXPECT_EQ(s.query("SELECT AMT / 5, AMT FROM APP.E2"), (Rows{{"2.40000000000000000000000000", "12.00"}}));
    // SUM and AVG of a decimal keep its scale (AVG: 31 - p + s), COUNT is an INTEGER.
    ASSERT_EQ(s.prepare("SELECT SUM(AMT), AVG(AMT), COUNT(*), SUM(Q) FROM APP.E", 2).error_class, 0);
    ASSERT_EQ(s.open().error_class, 0);
    const auto& cols = s.columns();
    ASSERT_EQ(cols.size(), 4u);
    EXPECT_EQ(std::vector<int>({cols[0].type & 0xFFFE, cols[0].precision, cols[0].scale}),
              std::vector<int>({484, 31, 2}));
    EXPECT_EQ(std::vector<int>({cols[1].type & 0xFFFE, cols[1].precision, cols[1].scale}),
              std::vector<int>({484, 31, 26}));
    EXPECT_EQ(cols[2].type & 0xFFFE, 496);
    EXPECT_EQ(cols[3].type & 0xFFFE, 496);
    // 12.25 + 0.75 is 13.00, half of it is 6.5 spelled with 26 decimals, and 3 + 4 is 7.
    EXPECT_EQ(rows_of(s.fetch(10), cols), (Rows{{"13.00", "6.50000000000000000000000000", "2", "7"}}));
    s.close();
}

TEST(DatabaseJdbcForms, LabeledDurationsAndDatesAreTheHostsArithmetic) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.T (TS TIMESTAMP, D DATE, N INTEGER)").error_class, 0);
    // The last day of January in a leap year, half an hour before midnight: 45 minutes are enough
    // to change the day and the month, and adding one month has to stop at February 29.
    ASSERT_EQ(s.run("INSERT INTO APP.T VALUES ('2024-01-31-23.30.00.000000', '2024-01-31', 2)").error_class, 0);
    struct Case {
        std::string expression;
        std::uint16_t type;  // without the nullable bit
        std::string value;
    } cases[] = {
        {"TS + 1 DAY", 392, "2024-02-01-23.30.00.000000"},
        {"TS + 45 MINUTES", 392, "2024-02-01-00.15.00.000000"},
        {"TS - 2 HOURS + 1 SECOND", 392, "2024-01-31-21.30.01.000000"},
        {"D + 1 MONTH", 384, "2024-02-29"},
        {"D + N MONTHS", 384, "2024-03-31"},
        {"D - 1 YEAR", 384, "2023-01-31"},
        {"(D + 1 DAY) + 12 MONTHS", 384, "2025-02-01"},
        {"TS + 1500000 MICROSECONDS", 392, "2024-01-31-23.30.01.500000"},
        {"DATE(TS)", 384, "2024-01-31"},
        {"DATE('2024-02-29')", 384, "2024-02-29"},
    };
    // D + N MONTHS adds both months at once and keeps day 31, giving 2024-03-31; going by way of
    // February would give the 29th. In (D + 1 DAY) + 12 MONTHS the day is added first, so it is
    // 2024-02-01 that moves a year on.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.expression);
        auto [c, rows] = one_column(s, "SELECT " + k.expression + " FROM APP.T");
        ASSERT_TRUE(c);
        EXPECT_EQ(c->type & 0xFFFE, k.type);
        EXPECT_EQ(rows, (Rows{{k.value}}));
    }
    // A date that does not exist is refused, not rolled over.
    ASSERT_EQ(s.prepare("SELECT DATE('2024-02-30') FROM APP.T", 2).error_class, 0);
    // The prepare accepts the literal, and the bad date is reported when the query is opened.
    auto refused = s.open();
    EXPECT_EQ(sqlcode_of(refused), -181);
    EXPECT_EQ(refused.sqlstate(), "22007");
}

TEST(DatabaseJdbcForms, AHundredThousandRowFetchCarriesEveryDecimal) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    constexpr int kRows = 100'000;
    ASSERT_EQ(s.run("CREATE TABLE APP.BIG (ID INTEGER, AMT DECIMAL(11, 2), NAME VARCHAR(12))").error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.D (N INTEGER)").error_class, 0);
    // The ten digits are joined with themselves five times below. That gives 10 x 10 x 10 x 10 x
    // 10 combinations, and with the + 1 each number from 1 to 100,000 comes up once.
    ASSERT_EQ(s.run("INSERT INTO APP.D VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)").error_class, 0);
    auto filled = s.run(
        "INSERT INTO APP.BIG SELECT N, (MOD(N * 7919, 10000000) - 5000000) / 100.0, 'ROW' || N FROM (SELECT A.N * 10000 + "
        "B.N * 1000 + C.N * 100 + D.N * 10 + E.N + 1 AS N FROM APP.D A, APP.D B, APP.D C, APP.D D, APP.D E) X");
    ASSERT_EQ(filled.error_class, 0) << sqlcode_of(filled);
    EXPECT_EQ(filled.errd(3), kRows);
    // The value of row n, spelled from its cents as the host would give it.
    auto amount = [](long long n) {
        const long long cents = (n * 7919) % 10000000 - 5000000;
        const long long magnitude = cents < 0 ? -cents : cents;
        // The sign is written separately because a C++ remainder takes the sign of the dividend.
        // Row 1 has 7919 - 5,000,000 = -4,992,081 cents and reads -49920.81.
        return fmt::format("{}{}.{:02}", cents < 0 ? "-" : "", magnitude / 100, magnitude % 100);
    };
    ASSERT_EQ(s.prepare("SELECT ID, AMT, NAME, AMT * 3 FROM APP.BIG ORDER BY ID", 2).error_class, 0);
    ASSERT_EQ(s.open().error_class, 0);
    ASSERT_EQ(s.columns().size(), 4u);
    EXPECT_EQ(s.columns()[3].scale, 2);
    long long next = 1, wrong = 0;
    // next is the ID expected in the following row. The guard ends the loop after 1000 fetches
    // even if the server keeps answering without rows; at 4000 rows a fetch, 25 would be enough.
    for (int guard = 0; guard < 1000 && next <= kRows; ++guard) {
        auto f = s.fetch(4000);
        // Class 2 marks the end of the rows, but such a reply can still carry the last block. The
        // loop stops here if there is no row data; otherwise the rows are read below.
        if (f.error_class == 2 && !f.has(0x380E)) break;
        ASSERT_TRUE(f.error_class == 0 || f.error_class == 2) << sqlcode_of(f);
        for (const auto& row : rows_of(f, s.columns())) {
            const long long cents = (next * 7919) % 10000000 - 5000000;
            // Tripled in whole cents, so no floating point enters the expected value: 3 x
            // 4,992,081 = 14,976,243, or -149762.43 for row 1.
            const long long tripled = 3 * (cents < 0 ? -cents : cents);
            const auto times3 = fmt::format("{}{}.{:02}", cents < 0 ? "-" : "", tripled / 100, tripled % 100);
            if (row != std::vector<std::string>{std::to_string(next), amount(next), fmt::format("ROW{}", next), times3}) {
                // The first four wrong rows are printed and the others just counted, since a
                // systematic error could touch all 100,000.
                if (++wrong < 5) ADD_FAILURE() << "row " << next << ": " << row[0] << " " << row[1] << " " << row[3];
            }
            ++next;
        }
    }
    // Reached only if as many rows came as were inserted. A lost row also shifts the comparison of
    // all the rows after it.
    EXPECT_EQ(next, kRows + 1);
    EXPECT_EQ(wrong, 0);
    s.close();
}

}  // namespace jdbc_forms

namespace jdbc_forms {

// The reply that ends a query early: the open's or the first fetch's error
// (an empty reply when every row came).
Reply query_failure(Session& s, const std::string& sql) {
    // An error may be reported by the prepare, the open or the fetch. The first reply that shows
    // one is returned, so callers need not know which step it was.
    auto p = s.prepare(sql, 2);
    if (p.error_class != 0) return p;
    auto o = s.open();
    if (o.error_class != 0) return o;
    auto f = s.fetch(10);
    s.close();
    // Class 2 without item 0x3807 is the normal end of the rows and becomes an empty reply, for
    // which sqlcode_of gives 0.
    return f.error_class == 2 && !f.has(0x3807) ? Reply{} : f;
}

// An expression's one result column, a DECIMAL of its precision and scale.
struct DecimalResult {
    std::string expression;
    // Both are compared exactly. L * 3 with L DECIMAL(19, 2) is 19 + 11 = 30 digits with scale 2,
    // and C / 3 with C DECIMAL(5, 2) has scale 31 - 5 + 2 = 28.
    std::uint16_t precision, scale;
    Rows rows;
};

// Each expression selected alone `from` (the rest of the query after the
// expression) is described and computed as the case says.
void expect_decimal_results(Session& s, const std::string& from, const std::vector<DecimalResult>& cases) {
    for (const auto& k : cases) {
        SCOPED_TRACE(k.expression);
        // from is joined on as it is, so it must begin with a space.
        auto [c, rows] = one_column(s, "SELECT " + k.expression + from);
        // An ASSERT leaves this helper and not the test that called it: the remaining expressions
        // are skipped, and the test goes on with a failure recorded.
        ASSERT_TRUE(c);
        EXPECT_EQ(c->type & 0xFFFE, 484);
        EXPECT_EQ(std::pair(c->precision, c->scale), std::pair(k.precision, k.scale));
        EXPECT_EQ(rows, k.rows);
    }
}

TEST(DatabaseJdbcForms, DecimalsAreComputedAndKeptExactly) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    // A already has the largest precision, 31, so sums with it cannot grow. L has 19 digits, more
    // than a double can keep.
    ASSERT_EQ(s.run("CREATE TABLE APP.X (K INTEGER, A DECIMAL(31, 1), B DECIMAL(5, 1), L DECIMAL(19, 2), "
                    "C DECIMAL(5, 2), W DECIMAL(5, 0))")
                  .error_class,
              0);
    // Row 3 is null in all but K and W, so it shows that a null operand gives a null result, and
    // that aggregates pass over it.
    auto filled = s.run("INSERT INTO APP.X VALUES (1, 0.1, 0.2, 12345678901234567.89, 1.00, 1), "
                        "(2, 1234567890123456789012345678.9, 0.3, -0.01, 2.00, 2), (3, NULL, NULL, NULL, NULL, 2)");
    ASSERT_EQ(filled.error_class, 0) << sqlcode_of(filled);
    // (rows of K 1, 2 and 3)
    expect_decimal_results(s, " FROM APP.X ORDER BY K", {
        // A double gives 0.30000000000000004 and 37037036703703704.
        {"A + B", 31, 1, {{"0.3"}, {"1234567890123456789012345679.2"}, {"NULL"}}},
        {"L * 3", 30, 2, {{"37037036703703703.67"}, {"-0.03"}, {"NULL"}}},
        {"12345678901234567.89 * 3", 30, 2, {{"37037036703703703.67"}, {"37037036703703703.67"}, {"37037036703703703.67"}}},
        {"L - 0.01", 20, 2, {{"12345678901234567.88"}, {"-0.02"}, {"NULL"}}},
        // Digits past the result scale are cut, not rounded, either sign.
        {"C / 3", 31, 28, {{"0.3333333333333333333333333333"}, {"0.6666666666666666666666666666"}, {"NULL"}}},
        {"L / 3", 31, 14, {{"4115226300411522.63000000000000"}, {"-0.00333333333333"}, {"NULL"}}},
        {"L / -3", 31, 14, {{"-4115226300411522.63000000000000"}, {"0.00333333333333"}, {"NULL"}}},
        {"-L * 2", 30, 2, {{"-24691357802469135.78"}, {"0.02"}, {"NULL"}}},
        {"CAST(1.999 AS DECIMAL(5, 2))", 5, 2, {{"1.99"}, {"1.99"}, {"1.99"}}},
        {"CAST(L AS DECIMAL(31, 1))", 31, 1, {{"12345678901234567.8"}, {"0.0"}, {"NULL"}}},
        {"A", 31, 1, {{"0.1"}, {"1234567890123456789012345678.9"}, {"NULL"}}},
    });
    // The DECIMAL function is the cast: cut, not rounded.
    EXPECT_EQ(s.query("SELECT DECIMAL(1.999, 5, 2), DECIMAL(L, 31, 1), DECIMAL(-2.5) FROM APP.X WHERE K = 1"),
              (Rows{{"1.99", "12345678901234567.8", "-2"}}));
    // RUNSQL keeps the same digits.
    auto runsql = s.run("CALL QSYS2.QCMDEXC('RUNSQL SQL(''INSERT INTO APP.X (K, A, L) VALUES (4, 0.7, "
                        "98765432109876543.21)'') COMMIT(*NONE)')");
    ASSERT_EQ(sqlcode_of(runsql), 0);
    EXPECT_EQ(s.query("SELECT A, L, L + A FROM APP.X WHERE K = 4"),
              (Rows{{"0.7", "98765432109876543.21", "98765432109876543.91"}}));
    // The rows added for one check are deleted again, because the aggregates further down expect
    // just the rows with K 1, 2 and 3.
    ASSERT_EQ(s.run("DELETE FROM APP.X WHERE K = 4").error_class, 0);
    // A change stores what it computes exactly (a double: 12345678901234568).
    ASSERT_EQ(s.run("INSERT INTO APP.X (K, L, A) SELECT 5, L + 0.01, A * 2 FROM APP.X WHERE K = 1").error_class, 0);
    // Row 5 starts with L ending in .90 and A 0.2. L - 0.02 ends in .88, and (0.2 + 0.01) * 10 is
    // 2.1. Cutting the inner sum to A's one decimal first would have given 2.0.
    ASSERT_EQ(s.run("UPDATE APP.X SET L = L - 0.02, A = (A + 0.01) * 10 WHERE K = 5").error_class, 0);
    EXPECT_EQ(s.query("SELECT L, A FROM APP.X WHERE K = 5"), (Rows{{"12345678901234567.88", "2.1"}}));
    // Ten times L has 18 whole digits, while DECIMAL(19, 2) has room for 17.
    auto wide = s.run("UPDATE APP.X SET L = L * 10 WHERE K = 5");
    EXPECT_EQ(sqlcode_of(wide), -406);
    EXPECT_EQ(wide.sqlstate(), "22003");
    ASSERT_EQ(s.run("DELETE FROM APP.X WHERE K = 5").error_class, 0);
    // Decimals kept as digits compare and order by value.
    EXPECT_EQ(s.query("SELECT K FROM APP.X WHERE L = -0.010"), (Rows{{"2"}}));
    // The bound is one cent below row 1's L. As doubles the two would be the same number and row 1
    // would be left out; row 2 qualifies with -0.01.
    EXPECT_EQ(s.query("SELECT K FROM APP.X WHERE L < 1 OR L > 12345678901234567.88 ORDER BY L DESC"),
              (Rows{{"1"}, {"2"}}));
    EXPECT_EQ(s.query("SELECT K FROM APP.X WHERE A IS NOT NULL ORDER BY A + B DESC"), (Rows{{"2"}, {"1"}}));

    // SUM of a thousand cents is 10.00; AVG keeps 31 - p + s digits, cut.
    ASSERT_EQ(s.run("CREATE TABLE APP.CENTS (V DECIMAL(5, 2))").error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.DIGIT (N INTEGER)").error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.DIGIT VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)").error_class, 0);
    // Three copies of the ten digits give 10 x 10 x 10 = 1000 rows, each of one cent.
    auto cents = s.run("INSERT INTO APP.CENTS SELECT 0.01 FROM APP.DIGIT A, APP.DIGIT B, APP.DIGIT C");
    ASSERT_EQ(cents.errd(3), 1000);
    EXPECT_EQ(s.query("SELECT SUM(V), AVG(V), COUNT(*) FROM APP.CENTS"),
              (Rows{{"10.00", "0.0100000000000000000000000000", "1000"}}));
    // W is 1, 2 and 2, so the sum is 5 and the average 5 / 3, cut after 31 - 5 + 0 = 26 decimals.
    // SUM(L) skips the null and adds -0.01 to row 1's value.
    EXPECT_EQ(s.query("SELECT SUM(W), AVG(W), SUM(L) FROM APP.X"),
              (Rows{{"5", "1.66666666666666666666666666", "12345678901234567.88"}}));
    EXPECT_EQ(s.query("SELECT SUM(V) FROM APP.CENTS WHERE V > 1"), (Rows{{"NULL"}}));

    // Conditions, groups and orderings compare decimals by their exact
    // value (doubles would see 0.30000000000000004, 0.1 = 0.10000000000000001,
    // a thousand cents as 9.999999999999831, 28-digit fractions as one).
    ASSERT_EQ(s.run("CREATE TABLE APP.P (K INTEGER, AMT DECIMAL(5, 1), D DECIMAL(31, 28), G DECIMAL(5, 2))")
                  .error_class,
              0);
    // The values of D differ in the 28th decimal alone and sort as K 2, 3, 1, unlike K itself. G
    // is written as 1.0 and 1.00 in two rows, which must fall into one group.
    ASSERT_EQ(s.run("INSERT INTO APP.P VALUES (1, 0.1, 0.1234567890123456789012345673, 1.0), "
                    "(2, 0.2, 0.1234567890123456789012345671, 1.00), (3, 0.3, 0.1234567890123456789012345672, 2)")
                  .error_class,
              0);
    struct Selection {
        std::string sql;
        Rows rows;
    } selections[] = {
        {"SELECT K FROM APP.P WHERE AMT * 3 = 0.3", {{"1"}}},
        {"SELECT K FROM APP.P WHERE (AMT + 0.2 = 0.3 OR K = 3) AND NOT AMT * 2 = 0.4 ORDER BY K", {{"1"}, {"3"}}},
        {"SELECT K FROM APP.P WHERE AMT > 0.10000000000000001 ORDER BY K", {{"2"}, {"3"}}},
        {"SELECT K FROM APP.P WHERE AMT = 0.10000000000000001", {}},
        {"SELECT K FROM APP.P WHERE 0.1 = AMT", {{"1"}}},
        {"SELECT K FROM APP.P WHERE D * 2 > 0.2469135780246913578024691343 ORDER BY K", {{"1"}, {"3"}}},
        {"SELECT K FROM APP.P ORDER BY D * 2", {{"2"}, {"3"}, {"1"}}},
        {"SELECT K FROM APP.P ORDER BY D + 0 DESC, K", {{"1"}, {"3"}, {"2"}}},
        {"SELECT COUNT(*) FROM APP.P GROUP BY G ORDER BY 1", {{"1"}, {"2"}}},
        {"SELECT COUNT(*) FROM APP.P GROUP BY D * 0 + G ORDER BY 1", {{"1"}, {"2"}}},
        {"SELECT SUM(DISTINCT G), AVG(DISTINCT G), SUM(ALL G) FROM APP.P",
         {{"3.00", "1.5000000000000000000000000000", "4.00"}}},
        {"SELECT COUNT(*) FROM APP.CENTS HAVING SUM(V) = 10.00", {{"1000"}}},
        {"SELECT SUM(DISTINCT V) FROM APP.CENTS", {{"0.01"}}},
    };
    // D * 2 ends in 1346, 1342 and 1344 for K 1, 2 and 3, so the bound ending in 1343 keeps K 1
    // and 3. Grouping by G gives one group of two rows and one of a single row, and SUM(DISTINCT
    // G) adds 1.00 and 2.00 once each.
    for (const auto& k : selections) EXPECT_EQ(s.query(k.sql), k.rows) << k.sql;
    // A change's WHERE compares the same way.
    ASSERT_EQ(s.run("UPDATE APP.P SET K = K + 10 WHERE AMT * 3 = 0.3").errd(3), 1);
    ASSERT_EQ(s.run("DELETE FROM APP.P WHERE AMT * 3 = 0.9").errd(3), 1);
    // K 1 matched AMT * 3 = 0.3 and became 11, and K 3 matched 0.9 and was deleted.
    EXPECT_EQ(s.query("SELECT K FROM APP.P ORDER BY K"), (Rows{{"2"}, {"11"}}));

    // What no result can hold is refused, and so is a division by zero.
    struct Refusal {
        std::string sql;
        std::int32_t sqlcode;
        std::string sqlstate;
    } refusals[] = {
        {"SELECT CAST(9999999999999999999999999999999 AS DECIMAL(31, 0)) + 1 FROM APP.X", -802, "22003"},
        {"SELECT A * A FROM APP.X", -802, "22003"},
        {"SELECT CAST(1000 AS DECIMAL(3, 0)) FROM APP.X", -406, "22003"},
        {"SELECT CAST(L AS DECIMAL(17, 2)) FROM APP.X", -406, "22003"},
        {"SELECT C / (W - 1) FROM APP.X", -802, "22012"},
    };
    // Arithmetic that leaves the 31 digits, or divides by zero, is -802; a CAST to a type too
    // narrow for the value is -406. W - 1 is 0 in row 1, and L needs 17 whole digits where
    // DECIMAL(17, 2) has 15.
    for (const auto& r : refusals) {
        auto reply = query_failure(s, r.sql);
        EXPECT_EQ(sqlcode_of(reply), r.sqlcode) << r.sql;
        if (r.sqlcode != 0) {
            EXPECT_EQ(reply.sqlstate(), r.sqlstate) << r.sql;
        }
    }
}

}  // namespace jdbc_forms

namespace jdbc_forms {

// BETWEEN, IN (lists and subqueries), EXISTS, scalar subqueries and CASE
// compare and compute decimals exactly too, through the database server and
// through RUNSQL. Doubles would find 0.1 + 0.2 apart from 0.3 and the two L
// values equal (both 12345678901234568).
TEST(DatabaseJdbcForms, EveryFormOfConditionComparesDecimalsExactly) {
    auto o = open_connection();
    ASSERT_TRUE(o.client);
    Session s(*o.client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.Q (K INTEGER, A DECIMAL(5, 1), B DECIMAL(5, 1), L DECIMAL(19, 2))").error_class,
              0);
    // A + B is 0.3 in row 1, 0.6 in row 2 and null in row 3. The two L values are one cent apart,
    // and 12345678901234567.885 lies between them.
    ASSERT_EQ(s.run("INSERT INTO APP.Q VALUES (1, 0.1, 0.2, 12345678901234567.89), "
                    "(2, 0.3, 0.3, 12345678901234567.88), (3, NULL, 0.5, NULL)")
                  .error_class,
              0);
    struct Selection {
        std::string where;
        Rows keys;
    } selections[] = {
        {"A + B BETWEEN 0.3 AND 0.3", {{"1"}}},
        {"L BETWEEN 12345678901234567.885 AND 12345678901234567.89", {{"1"}}},
        {"L NOT BETWEEN 12345678901234567.885 AND 12345678901234567.89 AND K > 0", {{"2"}}},
        {"A + B IN (0.3, 0.7)", {{"1"}}},
        {"L IN (12345678901234567.88)", {{"2"}}},
        {"L NOT IN (12345678901234567.88, 1)", {{"1"}}},
        {"A + B IN (SELECT B FROM APP.Q WHERE K = 2)", {{"1"}}},
        {"L IN (SELECT L - 0.01 AS LOWER FROM APP.Q WHERE K = 1)", {{"2"}}},
        // (a null among the subquery's values leaves NOT IN unknown)
        {"L NOT IN (SELECT L FROM APP.Q)", {}},
        {"L = (SELECT MAX(L) FROM APP.Q)", {{"1"}}},
        {"A + B = (SELECT B FROM APP.Q WHERE K = 2)", {{"1"}}},
        {"EXISTS (SELECT 1 FROM APP.Q WHERE A + B = 0.3)", {{"1"}, {"2"}, {"3"}}},
        {"NOT EXISTS (SELECT 1 FROM APP.Q WHERE L = 12345678901234567.885)", {{"1"}, {"2"}, {"3"}}},
        {"CASE WHEN A + B = 0.3 THEN 1 ELSE 0 END = 1", {{"1"}}},
        {"CASE L WHEN 12345678901234567.88 THEN 'Y' ELSE 'N' END = 'Y'", {{"2"}}},
        {"CASE WHEN K = 1 THEN A + B ELSE B END = 0.3", {{"1"}, {"2"}}},
    };
    // Row 3's L is null, so neither BETWEEN nor NOT BETWEEN is true for it and it is missing from
    // both results. The EXISTS subqueries do not refer to the outer row, so they select either all
    // rows or none.
    for (const auto& k : selections)
        EXPECT_EQ(s.query("SELECT K FROM APP.Q WHERE " + k.where + " ORDER BY K"), k.keys) << k.where;
    // (so do a join's condition and each select of a set operation)
    EXPECT_EQ(s.query("SELECT Q1.K FROM APP.Q Q1 JOIN APP.Q Q2 ON Q1.A + Q1.B = Q2.B WHERE Q2.K = 2"), (Rows{{"1"}}));
    // The first select gives row 3 and the second row 1, the one whose sum is exactly 0.3.
    EXPECT_EQ(s.query("SELECT K FROM APP.Q WHERE K = 3 UNION SELECT K FROM APP.Q WHERE A + B = 0.3 ORDER BY 1"),
              (Rows{{"1"}, {"3"}}));

    // A CASE is described with the host's result type of its results and
    // computes them so.
    expect_decimal_results(s, " FROM APP.Q",
                           {
                               {"CASE WHEN COUNT(*) > 0 THEN SUM(L) ELSE SUM(A) END", 31, 2, {{"24691357802469135.77"}}},
                               {"CASE WHEN MAX(K) = 3 THEN SUM(A + B) END", 31, 1, {{"0.9"}}},
                           });
    // The 0 of the ELSE takes the type of the whole CASE, which has one decimal, and so comes back
    // as 0.0.
    EXPECT_EQ(s.query("SELECT CASE WHEN K = 1 THEN A + B ELSE 0 END FROM APP.Q ORDER BY K"),
              (Rows{{"0.3"}, {"0.0"}, {"0.0"}}));

    // RUNSQL's changes find and compute the same rows and values.
    const auto runsql = [&](const std::string& statement) {
        // The statement ends up inside two levels of quoted text, so it must contain no apostrophe
        // itself; one would have to be written four times.
        auto r = s.run("CALL QSYS2.QCMDEXC('RUNSQL SQL(''" + statement + "'') COMMIT(*NONE)')");
        return sqlcode_of(r);
    };
    // Row 1 is the only one whose sum is 0.3, so it becomes K 11, the key the next statements look
    // for.
    ASSERT_EQ(runsql("UPDATE APP.Q SET K = K + 10 WHERE A + B BETWEEN 0.3 AND 0.3"), 0);
    ASSERT_EQ(runsql("INSERT INTO APP.Q (K, L) SELECT 20, L + 0.01 FROM APP.Q WHERE K = 11"), 0);
    // 12345678901234567.89 - 0.01 is exactly row 2's L, so that row goes. The new row 20, with
    // .90, and row 3, with a null, stay.
    ASSERT_EQ(runsql("DELETE FROM APP.Q WHERE L IN (SELECT L - 0.01 FROM APP.Q WHERE K = 11)"), 0);
    ASSERT_EQ(runsql("UPDATE APP.Q SET B = CASE WHEN L = 12345678901234567.89 THEN 1 ELSE 2 END WHERE K > 10"), 0);
    // Row 3 keeps its B of 0.5 because the last UPDATE is limited to K above 10. Rows 11 and 20
    // get 1.0 and 2.0, which needs their L values, one cent apart, to be told from each other.
    EXPECT_EQ(s.query("SELECT K, B, L FROM APP.Q ORDER BY K"),
              (Rows{{"3", "0.5", "NULL"}, {"11", "1.0", "12345678901234567.89"}, {"20", "2.0", "12345678901234567.90"}}));
}

}  // namespace jdbc_forms
