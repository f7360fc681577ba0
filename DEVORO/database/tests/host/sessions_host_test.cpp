// Owned operations, cancellation, transactions and LOBs against host-sim as
// its own process: LOBs inline and by locator with their locators freed and
// the LOB budget enforced, binary and accented LOB values of the largest
// size read byte for byte and LOB markers refused, COMMIT and ROLLBACK under
// manual commitment, the cancel of a slow statement over the second
// connection and the server functional level it needs, every owned kind
// run to completion, a cancel that comes after the operation ended, a
// deadline on an injected clock while a request is on the wire, and a runner
// that ends without answering.

#include "DEVORO/database/src/sql/cancel/owned_kinds.hpp"
#include "DEVORO/database/src/sql/lob/lob.hpp"
#include "DEVORO/database/src/sql/query_wire/requests.hpp"
#include "DEVORO/database/src/sql/transaction/classify.hpp"
#include "DEVORO/database/tests/support/host_session.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"

#include "base/async/core.hpp"

#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>

namespace devoro::sql::sessions_host {
namespace {

namespace asio = boost::asio;
using cancel::SqlCancelReceipt;
using cancel::SqlMainOutcome;
using hostsim::testing::HostSim;
using Kind = SqlValue::Kind;

using testing::signed_on;

// Opens a session and gives it an empty statement, which the wire helpers below need because
// `fetch_row` records locators in it. Tests that go through the `query` operations or enable
// cancellation drop that statement first. A null `clock` selects the steady clock, and a failed
// open gives nullopt.
std::optional<SqlSession> open_session(const HostSim& sim, std::uint16_t commitment, Clock* clock = nullptr,
                                       std::string host = "127.0.0.1") {
    auto session =
        host_test::open_session(sim, clock ? *clock : base::async::steady_clock(), commitment, 0, std::move(host));
    if (session) session->statement.emplace();
    return session;
}

// Turns a result into comparable text, so one EXPECT_EQ can check a failure's exact message. An
// unexpected success then shows as "<ok>" instead of reading an error that is not there.
template <class R>
std::string outcome_text(const R& r) {
    return r ? std::string("<ok>") : r.error().display();
}

// One request whose reply carries no diagnostic (or only marks the end of data).
asio::awaitable<Result<wire::SqlReply>> clean_exchange(SqlSession& session, wire::SqlRequest request) {
    // Failures come from two places: the exchange itself, and a diagnostic inside a reply that
    // arrived intact. Both become the error of the result, so callers have one check to make.
    auto reply = co_await exchange_request(session, std::move(request), session.operation_deadline());
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The end-of-data mark is let through because a fetch that reaches the last row reports it
    // alongside usable data.
    if (auto diagnostic = wire::reply_diagnostic(*reply); diagnostic && !sql::reply_marks_end_of_data(wire::diagnostic_of(*reply)))
        co_return std::unexpected(std::move(*diagnostic));
    co_return std::move(*reply);
}

// Takes the request as a result so that a failure to build it is reported under `what`, like a
// failure to exchange it. Returns nullopt after recording the failure, since ASSERT cannot be used
// in a function with a return value.
std::optional<wire::SqlReply> clean_now(SqlSession& session, Result<wire::SqlRequest> request, std::string_view what) {
    EXPECT_TRUE(request) << what;
    if (!request) return std::nullopt;
    auto reply = zezuz::testing::run(clean_exchange(session, std::move(*request)));
    EXPECT_TRUE(reply) << what << ": " << outcome_text(reply);
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

// Prepares and then executes under the same statement type. The execute does not repeat the text
// but acts on what was just prepared, so it is skipped when the prepare fails.
bool run_statement(SqlSession& session, std::string_view text) {
    if (!clean_now(session, query_wire::prepare_request(text, query_wire::kOtherStatement), text)) return false;
    return clean_now(session, query_wire::execute_request(nullptr, std::nullopt, query_wire::kOtherStatement), text)
        .has_value();
}

// Prepares and opens a query; its result columns.
std::optional<query_wire::SqlDescriptorSet> open_query(SqlSession& session, std::string_view text) {
    if (!clean_now(session, query_wire::prepare_request(text, query_wire::kQueryStatement), text)) return std::nullopt;
    auto open = clean_now(
        session, query_wire::push_statement_type_and_markers(nullptr, std::nullopt, query_wire::kQueryStatement), text);
    if (!open) return std::nullopt;
    // The wire helpers bypass the statement operations, so the session is told by hand that a
    // cursor is now open and still has to be closed.
    session.cursor_close_pending = true;
    auto set = query_wire::decode_result_descriptors(*open, session.attributes.ccsid);
    // The decode has two levels: it can fail, or it can succeed without descriptors. An opened
    // query must have them, so both cases count as failure.
    EXPECT_TRUE(set && *set) << text;
    if (!set || !*set) return std::nullopt;
    return std::move(**set);
}

// Ends the cursor that `open_query` left open. The tests call it before they open another query on
// the same session.
void close_cursor(SqlSession& session) {
    EXPECT_TRUE(zezuz::testing::run(send_cursor_close(session, session.operation_deadline(), std::nullopt)));
}

// The first fetched row of an open query, its locators recorded with the statement.
std::optional<SqlRow> fetch_row(SqlSession& session, const query_wire::SqlDescriptorSet& set) {
    auto fetched = clean_now(session, query_wire::fetch_request(1), "fetch");
    if (!fetched) return std::nullopt;
    // The decode adds the locators it meets to the session's statement, so the statement must be
    // present. `release_pending_locators` later works from that record.
    auto rows = query_wire::decode_result_data(set, *fetched, 1, session.statement->locators);
    // The request asks for one row, so zero rows is a failure too. With a wrong count the message
    // reads "<ok>", because the decode itself succeeded.
    EXPECT_TRUE(rows && rows->size() == 1) << outcome_text(rows);
    if (!rows || rows->size() != 1) return std::nullopt;
    return std::move(rows->front());
}

std::string repeated(std::size_t count, char c) { return std::string(count, c); }

// A text of `count` copies of `c` made by the server.
std::string server_repeat(std::size_t count, char c) {
    // ZEROBLOB(n) gives n zero bytes and HEX writes each as "00", so replacing each pair leaves n
    // characters. For 3 and x, "000000" becomes "xxx"; for 0 the text is empty. Large values are
    // thus made without sending them in the statement.
    return "REPLACE(HEX(ZEROBLOB(" + std::to_string(count) + ")), '00', '" + std::string(1, c) + "')";
}

// Row 1 holds values that fit the 16,384-byte budget, one exactly at it, and row 2 holds values
// just past it. The wire helpers read both rows step by step, with each locator in view, and the
// statement operations then read row 1 again.
TEST(SessionsHost, LobsInlineAndByLocatorAreReadAndFreed) {
    auto sim = HostSim::start();
    ASSERT_TRUE(sim) << sim.error();
    auto session = open_session(**sim, 0);
    ASSERT_TRUE(session);
    // Sent once on each session that the wire helpers drive, before its first prepare. Sessions
    // driven through the `query` operations do not send it here.
    ASSERT_TRUE(clean_now(*session, wire::statement_names_request(), "statement names"));
    ASSERT_TRUE(run_statement(*session,
                              "CREATE TABLE QGPL.DOCS (ID INTEGER, SMALL CLOB(100), BIG CLOB(1M), WIDE DBCLOB(1M), "
                              "BYTES BLOB(2M), EMPTYTEXT CLOB(1M))"));
    ASSERT_TRUE(run_statement(*session, "INSERT INTO QGPL.DOCS VALUES (1, 'short', " + server_repeat(16'384, 'x') +
                                            ", 'wide', X'0102', '')"));
    // BIG gets 16,385 one-byte characters. WIDE gets 8,193 characters at two bytes each, 16,386
    // bytes, so it passes the budget although its character count is about half of it.
    ASSERT_TRUE(run_statement(*session, "INSERT INTO QGPL.DOCS VALUES (2, NULL, " + server_repeat(16'385, 'x') + ", " +
                                            server_repeat(8'193, 'y') + ", X'', '')"));

    auto set = open_query(*session, "SELECT SMALL, BIG, WIDE, BYTES, EMPTYTEXT FROM QGPL.DOCS WHERE ID = 1");
    ASSERT_TRUE(set);
    std::vector<SqlType> classes;
    for (const auto& c : set->columns) classes.push_back(c.dataType);
    EXPECT_EQ(classes,
              (std::vector<SqlType>{SqlType::clob, SqlType::clob, SqlType::dbclob, SqlType::blob, SqlType::clob}));
    auto profile = lob::admit_lob_result(*set, false);
    ASSERT_TRUE(profile) << outcome_text(profile);
    // SMALL, column 0, comes inline. The other four columns come by locator, EMPTYTEXT included
    // although its value is empty, so the count is 4 and the first locator column has index 1.
    EXPECT_EQ(*profile, 4u);
    EXPECT_EQ(lob::first_locator_column(*set), 1u);
    // The same result under a manual unit of work is refused.
    EXPECT_EQ(outcome_text(lob::admit_lob_result(*set, true)), "LOB results require NoCommitment");

    auto row = fetch_row(*session, *set);
    ASSERT_TRUE(row);
    ASSERT_EQ(session->statement->locators.entries.size(), 4u);
    // The locator is copied out before the row is moved away, because it is needed again after the
    // release to ask the server for a value that should be gone.
    const std::uint32_t first_locator = std::get<PendingLocator>(row->at(1)).locator;
    std::vector<SqlRow> rows{std::move(*row)};
    // Replaces the locators in the fetched rows with the values they stand for, over further
    // exchanges on the session. The inline value passes through, so the result has the same five
    // columns in order.
    auto values =
        zezuz::testing::run(lob::materialize_rows(*session, std::move(rows), *set, session->operation_deadline()));
    ASSERT_TRUE(values) << outcome_text(values);
    ASSERT_EQ(values->size(), 1u);
    EXPECT_EQ((*values)[0], (std::vector<SqlValue>{
                                SqlValue::of_text(Kind::Text, "short"),
                                SqlValue::of_text(Kind::Text, repeated(16'384, 'x')),
                                SqlValue::of_text(Kind::Text, "wide"),
                                SqlValue::of_bytes({1, 2}),
                                SqlValue::of_text(Kind::Text, ""),
                            }));

    // Freeing is a step of its own: it works from the locators recorded by the fetch, tells the
    // server, and leaves the record empty.
    auto released = zezuz::testing::run(lob::release_pending_locators(*session, session->operation_deadline()));
    ASSERT_TRUE(released) << outcome_text(released);
    EXPECT_TRUE(session->statement->locators.entries.empty());
    // The server no longer knows a freed locator.
    auto stale = zezuz::testing::run(
        exchange_request(*session, lob::retrieve_lob_request(first_locator, 2, 0), session->operation_deadline()));
    // The exchange succeeds even for a locator that is gone; the server's refusal is the
    // diagnostic in the reply. Checking the exchange alone would miss it.
    ASSERT_TRUE(stale) << outcome_text(stale);
    EXPECT_TRUE(wire::reply_diagnostic(*stale)) << "a freed locator was still readable";
    close_cursor(*session);

    // Over the LOB budget: 16,385 characters of CLOB, 8,193 of DBCLOB (16,386 bytes).
    struct Over {
        std::string query;
        std::uint64_t bytes;
    };
    const Over overs[] = {{"SELECT BIG FROM QGPL.DOCS WHERE ID = 2", 16'385},
                          {"SELECT WIDE FROM QGPL.DOCS WHERE ID = 2", 16'386}};
    // Each round opens, fetches, fails to materialize, releases and closes. The last two steps
    // matter after the refusal as well, since the cursor and the locator are still held for the
    // next round.
    for (const auto& over : overs) {
        auto big = open_query(*session, over.query);
        ASSERT_TRUE(big) << over.query;
        auto big_row = fetch_row(*session, *big);
        ASSERT_TRUE(big_row) << over.query;
        std::vector<SqlRow> big_rows{std::move(*big_row)};
        auto refused = zezuz::testing::run(
            lob::materialize_rows(*session, std::move(big_rows), *big, session->operation_deadline()));
        ASSERT_FALSE(refused) << over.query;
        EXPECT_EQ(refused.error().category(), ErrorCategory::Data);
        // The refusal is a general Data error that carries a budget error inside. That inner
        // detail holds the numbers, so the test compares them and not the message.
        const auto* budget = query_wire::budget_error_of(refused.error());
        ASSERT_NE(budget, nullptr) << refused.error().display();
        // The detail gives the real size next to the limit: 16,385 against 16,384 for BIG, 16,386
        // against 16,384 for WIDE. The native type comes from the column's own descriptor.
        EXPECT_EQ(budget->detail(),
                  SqlBudgetDetail(budget::ValueBytes{over.bytes, 16'384, 1, big->columns[0].nativeType}))
            << over.query;
        // The refused value's locator is still pending and is freed once.
        EXPECT_EQ(session->statement->locators.entries.size(), 1u);
        EXPECT_TRUE(zezuz::testing::run(lob::release_pending_locators(*session, session->operation_deadline())));
        close_cursor(*session);
    }

    // The same values through the statement operations' fetch, on a session of its own.
    auto reader = open_session(**sim, 0);
    ASSERT_TRUE(reader);
    // The statement operations install a statement of their own, so the empty one that
    // `open_session` put in place is removed first.
    reader->statement.reset();
    auto prepared = zezuz::testing::run(
        query::prepare_query(*reader, "SELECT BIG, BYTES FROM QGPL.DOCS WHERE ID = 1",
                             {.rows = 10, .bytes = 1'048'576, .lifetime = std::chrono::seconds(60)}));
    ASSERT_TRUE(prepared) << outcome_text(prepared);
    // The three steps are chained by identities: the prepare gives the one that the execute takes,
    // and the execute gives the cursor identity that the fetch takes.
    auto opened = zezuz::testing::run(query::execute_query(*reader, prepared->identity, {}));
    ASSERT_TRUE(opened) << outcome_text(opened);
    auto page = zezuz::testing::run(query::fetch_page(*reader, opened->cursor_identity, 10, 1'048'576));
    ASSERT_TRUE(page) << outcome_text(page);
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->rows[0], (std::vector<SqlValue>{SqlValue::of_text(Kind::Text, repeated(16'384, 'x')),
                                                    SqlValue::of_bytes({1, 2})}));
    // No release was called on this session, so an empty record here shows that `fetch_page` frees
    // the locators of its page by itself.
    ASSERT_TRUE(reader->statement);
    EXPECT_TRUE(reader->statement->locators.entries.empty()) << "the page's locators were not freed";
}

// Every byte value in turn, `count` bytes.
std::vector<std::uint8_t> every_byte(std::size_t count) {
    // The narrowing cast wraps at 256, so index 256 holds 0 again and each block of 256 bytes
    // repeats 0 to 255. Doubling the first block on the server therefore gives the same bytes as a
    // longer call here.
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

// Writes the bytes as an SQL hexadecimal literal: the bytes 1 and 2 become X'0102', and an empty
// span gives X''. The two-digit padding keeps small bytes from shifting the digits after them.
std::string hex_literal(std::span<const std::uint8_t> bytes) {
    std::string text = "X'";
    for (const auto b : bytes) text += fmt::format("{:02X}", b);
    return text + "'";
}

// 64 characters of the job's CCSID (87 bytes of UTF-8), 23 of them outside ASCII.
constexpr std::string_view kAccented = "Grüße aus Köln, señor Æsøp: ¿½ ¢ «µ» ±¬ àéîõü ÄÖÜ ÿ 0123456789!.";
// Fails the build if the source is saved in another encoding. In UTF-8 the 41 ASCII characters
// take one byte and the other 23 take two, 41 + 46 = 87.
static_assert(kAccented.size() == 87);

// The first page of `query` through the statement operations.
Result<SqlResultPage> fetch_first_page(SqlSession& session, std::string_view query) {
    // Runs prepare, execute and fetch, and returns the first error among them. The statement stays
    // on the session whatever the outcome, so the caller releases it, which also frees a locator
    // that a refused value left behind.
    auto prepared = zezuz::testing::run(
        query::prepare_query(session, query, {.rows = 10, .bytes = 1'048'576, .lifetime = std::chrono::seconds(60)}));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto opened = zezuz::testing::run(query::execute_query(session, prepared->identity, {}));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return zezuz::testing::run(query::fetch_page(session, opened->cursor_identity, 10, 1'048'576));
}

// A LOB's length read from the host's current-length item at each size: the
// value itself up to the client's bound, the exact size past it.
TEST(SessionsHost, LobLengthsAreReadAtEverySize) {
    auto sim = HostSim::start();
    ASSERT_TRUE(sim) << sim.error();
    // The writer runs without commitment, so its rows are visible to the second session without a
    // commit.
    auto writer = open_session(**sim, 0);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(clean_now(*writer, wire::statement_names_request(), "statement names"));
    ASSERT_TRUE(run_statement(*writer, "CREATE TABLE QGPL.SIZES (N INTEGER, BYTES BLOB(2M), TEXT CLOB(2M))"));
    // With a bound of 16,384 bytes, 0 and 1,000 must come back as values, while 65,536 and
    // 1,048,576 must be refused.
    const std::size_t sizes[] = {0, 1'000, 65'536, 1'048'576};
    // The size is also stored in N, which then serves as the key of the row when the reader
    // selects it.
    for (const auto n : sizes)
        ASSERT_TRUE(run_statement(
            *writer, fmt::format("INSERT INTO QGPL.SIZES VALUES ({0}, ZEROBLOB({0}), {1})", n, server_repeat(n, 'z'))));
    auto reader = open_session(**sim, 0);
    ASSERT_TRUE(reader);
    for (const auto n : sizes) {
        for (const std::string column : {"BYTES", "TEXT"}) {
            SCOPED_TRACE(fmt::format("{} of {} bytes", column, n));
            reader->statement.reset();
            auto page = fetch_first_page(*reader, fmt::format("SELECT {} FROM QGPL.SIZES WHERE N = {}", column, n));
            if (n <= lob::kMaxMaterializedLob) {
                ASSERT_TRUE(page) << outcome_text(page);
                ASSERT_EQ(page->rows.size(), 1u);
                // BYTES holds zero bytes and TEXT holds the letter z, so the same size is checked
                // for a binary and for a text value.
                const auto expected = column == "BYTES" ? SqlValue::of_bytes(std::vector<std::uint8_t>(n, 0))
                                                        : SqlValue::of_text(Kind::Text, repeated(n, 'z'));
                EXPECT_EQ(page->rows[0], std::vector<SqlValue>{expected});
            } else {
                ASSERT_FALSE(page);
                const auto* budget = query_wire::budget_error_of(page.error());
                ASSERT_NE(budget, nullptr) << page.error().display();
                const auto* value = std::get_if<budget::ValueBytes>(&budget->detail());
                ASSERT_NE(value, nullptr) << page.error().display();
                // The refusal names the full length of the value and not the bound, so the client
                // learned the size without returning the value.
                EXPECT_EQ(value->actual_byte_length, n);
            }
            // Runs after refusals too: a refused value keeps its cursor and locator until the
            // statement is released, and the next round prepares on the same session.
            zezuz::testing::run(query::release_statement(*reader));
        }
    }
}

// LOB values of the largest size the client reads, binary and accented text,
// come back with every byte; one byte more is refused by its length alone,
// and a LOB marker is refused before the statement runs.
TEST(SessionsHost, LobValuesAtTheBoundKeepEveryByte) {
    auto sim = HostSim::start();
    ASSERT_TRUE(sim) << sim.error();
    auto writer = open_session(**sim, 0);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(clean_now(*writer, wire::statement_names_request(), "statement names"));
    ASSERT_TRUE(run_statement(*writer, "CREATE TABLE QGPL.BOUND (ID INTEGER, BYTES BLOB(1M), TEXT CLOB(1M))"));
    // 16,384 bytes: 256 bytes doubled six times on the server.
    const auto bytes = every_byte(lob::kMaxMaterializedLob);
    // Just the first 256 bytes travel in the statement. The text is built from 256 zero bytes,
    // each turned into one copy of the 64-character sample, which makes 16,384 characters.
    ASSERT_TRUE(run_statement(*writer, "INSERT INTO QGPL.BOUND VALUES (1, " + hex_literal(std::span(bytes).first(256)) +
                                           ", REPLACE(HEX(ZEROBLOB(256)), '00', '" + std::string(kAccented) + "'))"));
    // Each update doubles the column, from 256 to 512 and on to 16,384 bytes after the sixth. A
    // change of the bound needs a matching number of rounds.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(run_statement(*writer, "UPDATE QGPL.BOUND SET BYTES = BYTES || BYTES WHERE ID = 1"));
    // One byte and one character over.
    ASSERT_TRUE(run_statement(*writer, "INSERT INTO QGPL.BOUND SELECT 2, BYTES || X'AB', TEXT || 'ß' FROM QGPL.BOUND"));

    // The expected text has 16,384 characters but 256 x 87 = 22,272 bytes of UTF-8. It is still
    // within the bound, because the limit applies to the value in the job's one-byte CCSID and not
    // to its converted form.
    std::string text;
    for (int i = 0; i < 256; ++i) text += kAccented;

    auto reader = open_session(**sim, 0);
    ASSERT_TRUE(reader);
    reader->statement.reset();
    auto page = fetch_first_page(*reader, "SELECT BYTES, TEXT FROM QGPL.BOUND WHERE ID = 1");
    ASSERT_TRUE(page) << outcome_text(page);
    ASSERT_EQ(page->rows.size(), 1u);
    ASSERT_EQ(page->rows[0].size(), 2u);
    const auto& blob = page->rows[0][0];
    ASSERT_EQ(blob.kind, Kind::Binary);
    ASSERT_EQ(blob.bytes().size(), bytes.size());
    // Finds the first difference, so a failure names an offset instead of printing 16,384 bytes.
    // The sizes were asserted equal above, so reaching the end means that the contents are equal.
    const auto differs = std::ranges::mismatch(blob.bytes(), bytes);
    EXPECT_EQ(differs.in1, blob.bytes().end()) << "first differing byte at " << (differs.in1 - blob.bytes().begin());
    ASSERT_EQ(page->rows[0][1].kind, Kind::Text);
    EXPECT_EQ(page->rows[0][1].text(), text);
    ASSERT_TRUE(reader->statement);
    EXPECT_TRUE(reader->statement->locators.entries.empty()) << "the page's locators were not freed";
    zezuz::testing::run(query::release_statement(*reader));

    struct Over {
        std::string column;
        std::uint16_t locator_type;
    };
    // Both columns of row 2 are one unit past the bound, so each is selected alone; the refusal
    // can then be tied to one column and its locator.
    for (const auto& over : {Over{"BYTES", 960}, Over{"TEXT", 964}}) {
        reader->statement.reset();
        auto refused = fetch_first_page(*reader, "SELECT " + over.column + " FROM QGPL.BOUND WHERE ID = 2");
        ASSERT_FALSE(refused) << over.column;
        EXPECT_EQ(refused.error().category(), ErrorCategory::Data) << over.column;
        EXPECT_TRUE(refused.error().display().starts_with("LOB result exceeds the bounded SQL profile: "))
            << refused.error().display();
        const auto* budget = query_wire::budget_error_of(refused.error());
        ASSERT_NE(budget, nullptr) << refused.error().display();
        const auto* value = std::get_if<budget::ValueBytes>(&budget->detail());
        ASSERT_NE(value, nullptr) << refused.error().display();
        // The size is 16,385 for TEXT as well: the added ß is one byte in the server's CCSID
        // although it takes two in UTF-8.
        EXPECT_EQ(value->actual_byte_length, lob::kMaxMaterializedLob + 1) << over.column;
        EXPECT_EQ(value->max_bytes, lob::kMaxMaterializedLob) << over.column;
        // Db2 type codes use the low bit to mark a nullable column, so 960 and 961 are the same
        // type. Masking that bit lets the check hold for either form.
        EXPECT_EQ(value->native_type & 0xFFFE, over.locator_type) << over.column;
        // The refused value's locator waits for the statement's release,
        // which frees it on the server.
        ASSERT_TRUE(reader->statement);
        ASSERT_EQ(reader->statement->locators.entries.size(), 1u) << over.column;
        // The locator is read out before the release, which works on the statement that holds it,
        // and is then used to ask the server for the value again.
        const std::uint32_t locator = reader->statement->locators.entries[0].locator;
        zezuz::testing::run(query::release_statement(*reader));
        auto stale = zezuz::testing::run(
            exchange_request(*reader, lob::retrieve_lob_request(locator, 1, 0), reader->operation_deadline()));
        ASSERT_TRUE(stale) << outcome_text(stale);
        EXPECT_TRUE(wire::reply_diagnostic(*stale)) << over.column << ": a refused value's locator was not freed";
    }

    // A value for a LOB column goes in no marker: the statement is refused
    // when it is described, and nothing reaches the table.
    auto marker = open_session(**sim, 0);
    ASSERT_TRUE(marker);
    marker->statement.reset();
    for (const auto* insert :
         {"INSERT INTO QGPL.BOUND (ID, BYTES) VALUES (3, ?)", "INSERT INTO QGPL.BOUND (ID, TEXT) VALUES (3, ?)"}) {
        // The text is valid SQL and the table exists, so the refusal comes from the client's rule
        // on LOB markers. It arises in the prepare, before there is a value to bind or a statement
        // to execute.
        auto prepared = zezuz::testing::run(
            query::prepare(*marker, insert, SqlStatementClass::NonQuery, query::SqlPrepareRoute::General,
                           {.rows = 10, .bytes = 65'536, .lifetime = std::chrono::seconds(60)}));
        ASSERT_FALSE(prepared) << insert;
        EXPECT_EQ(prepared.error().category(), ErrorCategory::Unsupported) << insert;
        EXPECT_NE(prepared.error().display().find("LOB parameters are outside the result-only profile"),
                  std::string::npos)
            << prepared.error().display();
        // The failed prepare is cleaned up like a successful one, and the statement is then
        // cleared so that the second insert starts from the same state.
        zezuz::testing::run(query::release_statement(*marker));
        marker->statement.reset();
    }
    reader->statement.reset();
    auto ids = fetch_first_page(*reader, "SELECT ID FROM QGPL.BOUND ORDER BY ID");
    ASSERT_TRUE(ids) << outcome_text(ids);
    // Rows 1 and 2 were written above, and both refused inserts use ID 3, so a third row would
    // mean that one of them had run.
    ASSERT_EQ(ids->rows.size(), 2u) << "a refused statement wrote a row";
}

TEST(SessionsHost, CommitAndRollbackUnderManualCommitment) {
    auto sim = HostSim::start();
    ASSERT_TRUE(sim) << sim.error();
    // Commitment 2 opens the session in manual commitment, where changes stay pending until
    // `finish` ends the unit of work.
    auto session = open_session(**sim, 2);
    ASSERT_TRUE(session);
    ASSERT_TRUE(clean_now(*session, wire::statement_names_request(), "statement names"));
    ASSERT_TRUE(run_statement(*session, "CREATE TABLE QGPL.LEDGER (N INTEGER)"));
    // Takes the path of a user's statement: the text is classified as COMMIT or ROLLBACK, and the
    // kind found drives the transaction operation. If the text is not recognised, the failure is
    // recorded and the test goes on with a rollback.
    const auto finish = [&](std::string_view text) {
        auto kind = transaction::classify_transaction_sql(text);
        EXPECT_TRUE(kind) << text << ": " << outcome_text(kind);
        return zezuz::testing::run(transaction::finish_transaction(
            *session, kind.value_or(SqlTransactionKind::Rollback), session->operation_deadline()));
    };
    // A clean end means more than the right outcome: the state is back at Idle and the report has
    // neither an error category nor a diagnostic.
    const auto acknowledged = [](const SqlTransactionReport& report, SqlTransactionKind action) {
        EXPECT_EQ(report.action, action);
        EXPECT_EQ(report.outcome, SqlRequestOutcome::ServerAcknowledged);
        EXPECT_EQ(report.state, SqlTransactionState::Idle);
        EXPECT_FALSE(report.error_category);
        EXPECT_FALSE(report.diagnostic);
    };
    // Commits the new table before rows are written, so the rollback further down undoes an insert
    // and not the table itself.
    acknowledged(finish("COMMIT"), SqlTransactionKind::Commit);

    ASSERT_TRUE(run_statement(*session, "INSERT INTO QGPL.LEDGER VALUES (1)"));
    // The state turns Active through the statement's own exchange, not through a call by the test;
    // ending the transaction brings it back to Idle.
    EXPECT_EQ(session->transaction_state, SqlTransactionState::Active);
    acknowledged(finish("commit work;"), SqlTransactionKind::Commit);

    ASSERT_TRUE(run_statement(*session, "INSERT INTO QGPL.LEDGER VALUES (2)"));
    EXPECT_EQ(session->transaction_state, SqlTransactionState::Active);
    // The spellings differ on purpose: lower case, a trailing semicolon, the word WORK and a
    // leading comment all have to be recognised by the classifier.
    acknowledged(finish("/* undo */ ROLLBACK"), SqlTransactionKind::Rollback);

    auto set = open_query(*session, "SELECT N FROM QGPL.LEDGER ORDER BY N");
    ASSERT_TRUE(set);
    auto fetched = clean_now(*session, query_wire::fetch_request(10), "fetch");
    ASSERT_TRUE(fetched);
    // The one column is an INTEGER, so the variant of the decode that expects no locators fits,
    // and up to 10 rows are allowed so that a surviving second row would be seen.
    auto rows = query_wire::decode_rows_without_locators(*set, *fetched, 10);
    ASSERT_TRUE(rows) << outcome_text(rows);
    ASSERT_EQ(rows->size(), 1u) << "the rolled-back row is gone, the committed one stays";
    EXPECT_EQ(std::get<SqlValue>(rows->at(0).at(0)).integer(), 1);
    // The cursor is closed before the last rollback, so the transaction ends with no query open on
    // the session.
    close_cursor(*session);
    acknowledged(finish("ROLLBACK WORK"), SqlTransactionKind::Rollback);
}

// Counts through two thousand million recursion steps, so it is still running when the cancel
// arrives and does not finish first by chance.
constexpr std::string_view kSlowQuery =
    "WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R WHERE N < 2000000000) "
    "SELECT COUNT(*) FROM R";

// The owned operation of these tests: the open of the prepared query.
struct OpenPrepared {
    asio::awaitable<Result<int>> operator()(SqlSession& session, TimePoint deadline) const {
        return open_prepared(session, deadline);
    }
    static asio::awaitable<Result<int>> open_prepared(SqlSession& session, TimePoint deadline) {
        auto reply = co_await exchange_request(
            session, query_wire::push_statement_type_and_markers(nullptr, std::nullopt, query_wire::kQueryStatement),
            deadline);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        // A cancelled or refused open arrives as a diagnostic in a normal reply, and is turned
        // into the error of the operation.
        if (auto diagnostic = wire::reply_diagnostic(*reply)) co_return std::unexpected(std::move(*diagnostic));
        session.cursor_close_pending = true;
        // The value has no meaning beyond success; a test can tell it from the 2 that a following
        // operation returns.
        co_return 1;
    }
};

// Waits until host-sim's job `job` runs a request.
bool wait_job_in_request(HostSim& sim, const std::string& job) {
    boost::json::object request;
    request["databaseJobsInRequest"] = true;
    for (int attempt = 0; attempt < 100'000; ++attempt) {
        auto answer = sim.control(request);
        if (!answer) return false;
        const auto& jobs = answer->at("jobs").as_array();
        if (std::ranges::any_of(jobs, [&](const auto& j) { return j.as_string() == job; })) return true;
    }
    return false;
}

// A session with a prepared query and cancellation enabled.
std::optional<SqlSession> prepared_with_cancel(HostSim& sim, std::string_view query, Clock* clock = nullptr) {
    auto session = open_session(sim, 0, clock);
    if (!session) return std::nullopt;
    // Cancellation is enabled on the idle session, before its statement.
    session->statement.reset();
    auto enabled = zezuz::testing::run(enable_cancellation(*session, signed_on()));
    EXPECT_TRUE(enabled) << outcome_text(enabled);
    if (!enabled) return std::nullopt;
    EXPECT_NE(session->control_connection, nullptr);
    // Enabling needed a session without a statement; the wire helpers that follow need one, so an
    // empty statement is put back.
    session->statement.emplace();
    if (!clean_now(*session, wire::statement_names_request(), "statement names")) return std::nullopt;
    if (!clean_now(*session, query_wire::prepare_request(query, query_wire::kQueryStatement), query))
        return std::nullopt;
    return session;
}

// The cancel's connection goes to the address the session reached, an IPv6
// one too.
TEST(SessionsHost, CancelInterruptsASlowQueryFromTheSecondConnection) {
    // The simulator listens on the address under test, and the session's peer must show that same
    // address, since the cancel connects to it a second time.
    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        boost::json::object extra;
        extra["listenAddress"] = address;
        auto sim = HostSim::start({.extra = extra});
        ASSERT_TRUE(sim) << sim.error();
        auto session = open_session(**sim, 0, nullptr, address);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->peer.ipv6, address == "::1");
        EXPECT_EQ(session->peer.address, address);
        session->statement.reset();
        auto enabled = zezuz::testing::run(enable_cancellation(*session, signed_on()));
        ASSERT_TRUE(enabled) << outcome_text(enabled);
        // Once is enough: a session that has its control connection is not enabled again.
        auto again = zezuz::testing::run(enable_cancellation(*session, signed_on()));
        // The second call is refused with the busy text, and the session stays usable: the prepare
        // that follows runs on it.
        EXPECT_EQ(outcome_text(again), kCancelSessionBusy);
        auto prepared = zezuz::testing::run(query::prepare_query(
            *session, kSlowQuery, {.rows = 10, .bytes = 65'536, .lifetime = std::chrono::seconds(60)}));
        ASSERT_TRUE(prepared) << outcome_text(prepared);
        // Copied before the session is moved into the operation, because the wait below needs the
        // job's identifier while the operation owns the session.
        const std::string job = session->attributes.job_identifier;

        // The coroutine uses the lambda's captures after it is first suspended, so the lambda is a
        // named local that outlives the run.
        auto run = [&]() -> asio::awaitable<std::optional<SqlSession>> {
            auto started =
                start_owned_query(std::move(*session), co_await asio::this_coro::executor, prepared->identity, {});
            EXPECT_TRUE(started);
            if (!started) co_return std::nullopt;
            const auto state = started->state();
            const std::string identity = started->operation_identity();
            // Without this wait the cancel could reach the server before the query does and would
            // find nothing to interrupt.
            EXPECT_TRUE(wait_job_in_request(**sim, job));
            auto receipt = co_await cancel::cancel_operation(state, identity);
            EXPECT_TRUE(receipt) << outcome_text(receipt);
            if (receipt) {
                EXPECT_EQ(*receipt, SqlCancelReceipt::acknowledged);
            }
            // One attempt per operation.
            auto again = co_await cancel::cancel_operation(state, identity);
            EXPECT_EQ(outcome_text(again), "SQL cancellation is not active or was already attempted");

            // The receipt tells just that the server took the cancel. How the query itself ended
            // is learned from its own connection, so the result is still awaited.
            auto delivery = co_await await_owned_result(std::move(*started));
            EXPECT_TRUE(delivery) << outcome_text(delivery);
            if (!delivery) co_return std::nullopt;
            // There are two levels: the delivery succeeds and brings the session back, while the
            // operation's result inside it is the interruption.
            EXPECT_FALSE(delivery->result);
            if (!delivery->result) {
                EXPECT_TRUE(cancel::is_interrupted(delivery->result.error())) << delivery->result.error().display();
            }
            // Comparing the whole report also checks the members left at their defaults, so an
            // unexpected retirement or diagnostic fails here too.
            EXPECT_EQ(delivery->report, (cancel::SqlCancelReport{.control_socket_shutdown = true,
                                                                 .receipt = SqlCancelReceipt::acknowledged,
                                                                 .main = SqlMainOutcome::interrupted}));
            // The control connection served its one attempt.
            EXPECT_EQ(delivery->session.control_connection, nullptr);
            co_return std::move(delivery->session);
        };
        auto back = zezuz::testing::run(run());
        ASSERT_TRUE(back);
        EXPECT_FALSE(back->retired);
        // Aligned: the job goes on with the next statement once this one is released.
        zezuz::testing::run(query::release_statement(*back));
        auto next = zezuz::testing::run(
            query::prepare_query(*back, "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1",
                                 {.rows = 10, .bytes = 65'536, .lifetime = std::chrono::seconds(60)}));
        ASSERT_TRUE(next) << outcome_text(next);
        auto opened = zezuz::testing::run(query::execute_query(*back, next->identity, {}));
        ASSERT_TRUE(opened) << outcome_text(opened);
        auto page = zezuz::testing::run(query::fetch_page(*back, opened->cursor_identity, 10, 65'536));
        ASSERT_TRUE(page) << outcome_text(page);
        ASSERT_EQ(page->rows.size(), 1u);
        EXPECT_EQ(page->rows[0][0], SqlValue::of_text(Kind::Text, "Y"));
    }
}

// Waits for an owned operation; the session comes back into `session` with
// its control connection, and the operation's value when it completed.
// `main` is notStarted for an operation that sent no request starting server
// work (an execute outside the explicit routes, a close without reply).
template <class T>
asio::awaitable<std::optional<T>> finish_owned(SqlSession& session, OwnedStart<T> started,
                                               SqlMainOutcome main = SqlMainOutcome::completed) {
    // A start that fails hands the session back inside its error, so it is put into `session` here
    // as well and the caller's object is filled again.
    if (!started) {
        ADD_FAILURE() << started.error().error.display();
        session = std::move(started.error().session);
        co_return std::nullopt;
    }
    auto delivery = co_await await_owned_result(std::move(*started));
    EXPECT_TRUE(delivery) << outcome_text(delivery);
    // When the delivery itself fails, no session comes back, and `session` keeps the moved-from
    // object.
    if (!delivery) co_return std::nullopt;
    session = std::move(delivery->session);
    EXPECT_EQ(delivery->report, (cancel::SqlCancelReport{.main = main}));
    // An operation that was not cancelled returns the control connection unused, which lets one
    // enabled session run a whole series of owned operations.
    EXPECT_NE(session.control_connection, nullptr);
    EXPECT_TRUE(delivery->result) << outcome_text(delivery->result);
    if (!delivery->result) co_return std::nullopt;
    co_return std::move(*delivery->result);
}

// The order matters: the insert needs the table that the first statement creates.
constexpr std::array<std::string_view, 2> kOwnedNonQueries = {"CREATE TABLE QGPL.OWNED (ID INTEGER NOT NULL)",
                                                              "INSERT INTO QGPL.OWNED VALUES (?)"};

TEST(SessionsHost, EveryOwnedKindRunsToCompletion) {
    auto sim = HostSim::start();
    ASSERT_TRUE(sim) << sim.error();
    auto opened = open_session(**sim, 0);
    ASSERT_TRUE(opened);
    opened->statement.reset();
    auto enabled = zezuz::testing::run(enable_cancellation(*opened, signed_on()));
    ASSERT_TRUE(enabled) << outcome_text(enabled);
    const query::SqlQueryLimits limits{.rows = 100, .bytes = 1'000'000, .lifetime = std::chrono::seconds(600)};

    // The session `s` is moved into each owned operation and refilled by `finish_owned`. Between
    // those two points the operation owns it, so nothing else may use it until the await is over.
    auto body = [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        SqlSession s = std::move(*opened);
        for (const std::string_view text : kOwnedNonQueries) {
            const bool insert = text.starts_with("INSERT");
            auto handle =
                co_await query::prepare(s, text, SqlStatementClass::NonQuery, query::SqlPrepareRoute::Auto, limits);
            EXPECT_TRUE(handle) << text << ": " << outcome_text(handle);
            if (!handle) co_return;
            std::vector<SqlValue> values;
            if (insert) values.push_back(SqlValue::of_integer(Kind::Int32, 7));
            // `s` appears twice: once as the reference to fill and once as the session to move
            // out. Binding the reference does not read it, so the order in which the arguments are
            // evaluated does not matter.
            auto done = co_await finish_owned(s, start_owned_execute(std::move(s), ex, *handle, std::move(values)),
                                              SqlMainOutcome::notStarted);
            EXPECT_TRUE(done) << text;
            if (!done) co_return;
            if (insert) {
                EXPECT_EQ(done->affected_rows, 1u);
            }
            // Releases the finished statement before the loop prepares the next one on the same
            // session.
            co_await query::release_statement(s);
        }

        auto select = co_await query::prepare(s, "SELECT ID FROM QGPL.OWNED", SqlStatementClass::Query,
                                              query::SqlPrepareRoute::Auto, limits);
        EXPECT_TRUE(select) << outcome_text(select);
        if (!select) co_return;
        auto open = co_await finish_owned(s, start_owned_query(std::move(s), ex, select->identity, {}));
        if (!open) co_return;
        auto page = co_await finish_owned(s, start_owned_fetch(std::move(s), ex, open->cursor_identity, 10, 4096));
        if (!page) co_return;
        EXPECT_EQ(page->rows.size(), 1u);
        // EXPECT does not stop the coroutine, so the sizes are tested again before the value is
        // read.
        if (page->rows.size() == 1 && page->rows[0].size() == 1) {
            EXPECT_EQ(page->rows[0][0], SqlValue::of_integer(Kind::Int32, 7));
        }
        co_await query::release_statement(s);

        auto call = co_await query::prepare_call(s, "CALL HOSTSIM.RESULT_SETS(?)", limits);
        EXPECT_TRUE(call) << outcome_text(call);
        if (!call) co_return;
        std::vector<query_wire::SqlCallInput> inputs(1);
        inputs[0].ordinal = 1;
        // The argument 2 asks the procedure for two result sets; `resultCount` confirms that
        // number before they are read.
        inputs[0].value = SqlValue::of_integer(Kind::Int32, 2);
        auto executed = co_await finish_owned(s, start_owned_call(std::move(s), ex, call->identity, std::move(inputs)));
        if (!executed) co_return;
        EXPECT_EQ(executed->outcome, SqlRequestOutcome::ServerAcknowledged);
        EXPECT_EQ(executed->resultCount, 2u);
        for (std::size_t set = 1; set <= 2; ++set) {
            // Each call moves on to the next result set and gives a cursor identity for the
            // ordinary fetch. The first set has one row and the second has two, so the row count
            // also shows that the sets come in order.
            auto result = co_await finish_owned(s, start_owned_call_result(std::move(s), ex, call->identity));
            EXPECT_TRUE(result && *result) << set;
            if (!result || !*result) co_return;
            auto rows =
                co_await finish_owned(s, start_owned_fetch(std::move(s), ex, (*result)->cursor_identity, 10, 4096));
            if (!rows) co_return;
            EXPECT_EQ(rows->rows.size(), set);
        }
        // After the second set a third call succeeds with an empty value. It sends no request that
        // starts server work, hence notStarted.
        auto last = co_await finish_owned(s, start_owned_call_result(std::move(s), ex, call->identity),
                                          SqlMainOutcome::notStarted);
        EXPECT_TRUE(last && !*last);
        // The release reports how each part of the cleanup went; the server must have acknowledged
        // it, and the session must not have been retired.
        auto states = co_await query::release_statement(s);
        EXPECT_EQ(states.statement_release, SqlCleanupState::Acknowledged);
        EXPECT_FALSE(s.retired);
    };
    zezuz::testing::run(body());
}

TEST(SessionsHost, CancellationNeedsFunctionalLevelFive) {
    // Levels 4 and 5 sit on either side of the limit. Levels 0 and 16 show that it is a lower
    // bound and not a match for one level.
    const std::pair<int, bool> cases[] = {{4, false}, {5, true}, {0, false}, {16, true}};
    for (const auto& [level, enables] : cases) {
        auto sim = HostSim::start({.extra = boost::json::object{{"databaseServer", {{"functionalLevel", level}}}}});
        ASSERT_TRUE(sim) << sim.error();
        auto session = open_session(**sim, 0);
        ASSERT_TRUE(session) << level;
        session->statement.reset();
        auto enabled = zezuz::testing::run(enable_cancellation(*session, signed_on()));
        EXPECT_EQ(outcome_text(enabled),
                  enables ? "<ok>" : "SQL server functional level does not support verified native cancellation")
            << level;
        if (!enabled) {
            EXPECT_EQ(enabled.error().category(), ErrorCategory::Unsupported) << level;
        }
        // A refusal must leave no control connection behind, so the session is not taken for one
        // that can cancel.
        EXPECT_EQ(session->control_connection != nullptr, enables) << level;
    }
}

TEST(SessionsHost, CancelAfterTheOperationEndedIsRefused) {
    auto sim = HostSim::start();
    ASSERT_TRUE(sim) << sim.error();
    auto session = prepared_with_cancel(**sim, "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1");
    ASSERT_TRUE(session);
    auto run = [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto started = start_owned_operation<int>(std::move(*session), ex, OpenPrepared{}, completed_outcome<int>);
        EXPECT_TRUE(started);
        if (!started) co_return;
        // The state and the identity are taken before the handle is moved into the await, so the
        // cancel can still be tried after the operation has ended.
        const auto state = started->state();
        const std::string identity = started->operation_identity();
        auto delivery = co_await await_owned_result(std::move(*started));
        EXPECT_TRUE(delivery && delivery->result) << outcome_text(delivery);
        if (!delivery) co_return;
        EXPECT_EQ(static_cast<int>(delivery->report.main), static_cast<int>(SqlMainOutcome::completed));
        // No cancel had been sent when this report was made, so the receipt still has its zero
        // value.
        EXPECT_EQ(static_cast<int>(delivery->report.receipt), 0);
        EXPECT_FALSE(delivery->report.retired);
        EXPECT_FALSE(delivery->report.diagnostic.has_value());
        // An ended operation is refused with the same text as a second attempt, and the refusal is
        // a Conflict. It does not harm the session, which runs another operation below.
        auto late = co_await cancel::cancel_operation(state, identity);
        EXPECT_EQ(outcome_text(late), "SQL cancellation is not active or was already attempted");
        if (!late) {
            EXPECT_EQ(late.error().category(), ErrorCategory::Conflict);
        }
        // The control connection came back: the next owned operation starts at once.
        SqlSession back = std::move(delivery->session);
        EXPECT_NE(back.control_connection, nullptr);
        // Fetches from the cursor that the first operation opened, so it also shows that the
        // server side of the statement survived the handover between the two operations.
        auto next = start_owned_operation<int>(
            std::move(back), ex,
            [](SqlSession& s, TimePoint deadline) -> asio::awaitable<Result<int>> {
                auto reply = co_await clean_exchange(s, query_wire::fetch_request(1));
                (void)deadline;
                if (!reply) co_return std::unexpected(std::move(reply.error()));
                co_return 2;
            },
            completed_outcome<int>);
        EXPECT_TRUE(next);
        if (!next) co_return;
        auto second = co_await await_owned_result(std::move(*next));
        EXPECT_TRUE(second && second->result && *second->result == 2) << outcome_text(second);
    };
    zezuz::testing::run(run());
}

TEST(SessionsHost, DeadlineOnAnInjectedClockWhileTheRequestIsOnTheWire) {
    auto sim = HostSim::start();
    ASSERT_TRUE(sim) << sim.error();
    // Declared before the session so that it is destroyed after it. Time on this clock moves just
    // when the test advances it, so the deadline does not depend on the speed of the machine.
    base::async::ManualClock clock;
    auto session = prepared_with_cancel(**sim, "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", &clock);
    ASSERT_TRUE(session);
    // The delay is set after the prepare and applies to the open request, so the session gets
    // ready normally and the owned operation then waits for its reply.
    ASSERT_TRUE((*sim)->set_fault({.name = "sql-delay", .server = "database", .request = "open", .value = 600'000}));
    auto run = [&]() -> asio::awaitable<void> {
        // Read before the session is moved into the operation; it is the amount by which the clock
        // must advance to reach the deadline.
        const Duration timeout = session->timeout;
        auto started = start_owned_operation<int>(std::move(*session), co_await asio::this_coro::executor,
                                                  OpenPrepared{}, completed_outcome<int>);
        EXPECT_TRUE(started);
        if (!started) co_return;
        for (;;) {
            {
                std::lock_guard lock(started->state()->mutex);
                // Both conditions are needed: the operation must be running, and something must
                // already sleep on the clock. Advancing earlier could pass the deadline before
                // anyone waits for it.
                if (started->state()->main_state == cancel::MainState::running && clock.sleepers() > 0) break;
            }
            // The yield lets the runner make progress. The lock has its own scope so that it is
            // released before the coroutine is suspended, as the runner may need the same mutex.
            co_await base::async::yield_now();
        }
        clock.advance(timeout);
        auto delivery = co_await await_owned_result(std::move(*started));
        EXPECT_TRUE(delivery);
        if (!delivery) co_return;
        EXPECT_EQ(outcome_text(delivery->result), kDeadlineExpired);
        // The request was already sent, so the client cannot tell whether the server opened the
        // query. The outcome is unknown, and the session is retired because a late reply could be
        // taken for the answer to a later request.
        EXPECT_EQ(delivery->report.main, SqlMainOutcome::unknown);
        EXPECT_TRUE(delivery->report.retired);
        // The delivery still contains the session, but a retired one refuses a new exchange. It
        // can still be closed, and that close reports no rollback.
        auto refused = co_await exchange_request(delivery->session, query_wire::fetch_request(1),
                                                 delivery->session.operation_deadline());
        EXPECT_EQ(outcome_text(refused), kRetiredSession);
        auto closed = co_await close_session(std::move(delivery->session));
        EXPECT_FALSE(closed.rollback);
    };
    zezuz::testing::run(run());
}

TEST(SessionsHost, RunnerThatEndsWithoutAnswerLosesTheSession) {
    auto sim = HostSim::start();
    ASSERT_TRUE(sim) << sim.error();
    ASSERT_TRUE((*sim)->set_fault({.name = "sql-delay", .server = "database", .request = "open", .value = 600'000}));
    // The session lives on a runtime of its own, shut down while the runner
    // waits for the reply.
    auto runtime = std::make_unique<asio::io_context>();
    // Held outside the runtime, so the handle survives the shutdown and can be awaited afterwards.
    std::optional<SqlOwnedOperation<int>> handle;
    const std::uint16_t port = (*sim)->port("database");
    // The connect is written out here because `open_session` would run it on the test helper's own
    // runtime, while this session's input and output must belong to `runtime`.
    auto start = [&handle, port]() -> asio::awaitable<void> {
        SqlConnectRequest request{.host = "127.0.0.1",
                                  .port = port,
                                  .timeout = std::chrono::seconds(20),
                                  .target = {.server_name = "localhost"},
                                  .context = signed_on()};
        auto session = co_await connect_session(std::move(request));
        EXPECT_TRUE(session) << outcome_text(session);
        if (!session) co_return;
        session->statement.emplace();
        auto names = wire::statement_names_request();
        if (!names || !co_await clean_exchange(*session, std::move(*names))) co_return;
        auto prepare = query_wire::prepare_request("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", query_wire::kQueryStatement);
        if (!prepare || !co_await clean_exchange(*session, std::move(*prepare))) co_return;
        // An unconnected session fills the control slot. That is enough in this test, since no
        // cancel is sent over it.
        session->control_connection = std::make_unique<SqlSession>();
        auto started = start_owned_operation<int>(std::move(*session), co_await asio::this_coro::executor,
                                                  OpenPrepared{}, completed_outcome<int>);
        EXPECT_TRUE(started);
        if (started) handle.emplace(std::move(*started));
    };
    // Queues the coroutine without running it; the work happens in the `run_one` calls below.
    asio::co_spawn(*runtime, start(), asio::detached);
    const auto running = [&] {
        // The handle is empty until the operation has started, and stays empty if a step before it
        // failed, so it is checked before the state is locked.
        if (!handle) return false;
        std::lock_guard lock(handle->state()->mutex);
        return handle->state()->main_state == cancel::MainState::running;
    };
    // Runs one handler at a time, so the loop stops as soon as the operation is running. A return
    // of 0 means that no work is left, which ends the loop when the start failed, and the
    // assertion after it reports that.
    while (!running() && runtime->run_one() != 0) {
    }
    ASSERT_TRUE(running());
    // Destroying the io_context destroys the suspended runner with it, so the runner ends without
    // storing a result.
    runtime.reset();
    // Awaited on another runtime. The wait must end with an error instead of hanging, although
    // nobody is left to deliver.
    auto lost = zezuz::testing::run(await_owned_result(std::move(*handle)));
    handle.reset();
    // The delivery itself fails here, unlike after an expired deadline, where a retired session
    // and a report still come back.
    EXPECT_EQ(outcome_text(lost), "SQL owned runner ended unexpectedly; operation and cleanup outcomes are unknown");
}

}  // namespace
}  // namespace devoro::sql::sessions_host
