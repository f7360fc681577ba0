// The SQL client with its host connection cut at many points of
// multi-request work: an autocommitted INSERT, an UPDATE committed, an
// INSERT, an UPDATE and a DELETE committed as one unit and a DELETE rolled
// back under manual commitment, a query read in pages, a
// CALL's result sets walked, a CALL that changes the host, and LOB values
// read by locator. Each round cuts one request of the operation on its way
// in ("cut-request", "cut-bytes"), loses its reply ("close") or cuts the
// reply short ("truncate"), then compares what the client reported with
// what host-sim holds, read through a fresh session: nothing reported done
// that the host does not hold, no page handed out with rows that are not
// the result's, no end of the result before its last row, nothing
// committed that was reported rolled back or never committed, and the cut
// session fails its next operation.
//
// The cut points come from a round without a cut, which counts the
// requests the operation makes at every reply point, and a seeded choice
// among them (QV_SQL_CUT_SEED another seed, QV_SQL_CUT_ROUNDS more rounds
// per operation).

#include "DEVORO/database/src/sql/exchange/close.hpp"
#include "DEVORO/database/src/sql/query/call.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/src/sql/receipt/receipt.hpp"
#include "DEVORO/database/tests/support/host_session.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"
#include "host-sim/testing/cuts.hpp"

#include "base/async/clock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace devoro::sql::cut_host_test {
namespace {

using hostsim::testing::HostSim;
using zezuz::testing::run;
using Kind = SqlValue::Kind;
using Rows = std::vector<std::vector<SqlValue>>;
using namespace std::chrono_literals;

const query::SqlQueryLimits kLimits{.rows = 1000, .bytes = 1'000'000, .lifetime = 600s};
constexpr int kTableRows = 300;
constexpr int kDocuments = 4;
constexpr int kResultSets = 4;

// A number the environment sets, or `fallback`.
unsigned long setting(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text ? std::strtoul(text, nullptr, 10) : fallback;
}
unsigned seed_of_run() { return static_cast<unsigned>(setting("QV_SQL_CUT_SEED", 20261221u)); }
std::size_t rounds_per_operation() { return std::max<std::size_t>(1, setting("QV_SQL_CUT_ROUNDS", 10)); }

using hostsim::testing::Cut;

// Reply points of every session's start, not of an operation.
bool is_start_point(std::string_view point) {
    return point == "exchange-seeds" || point == "start-server" || point == "set-attributes";
}

// What the client reported of an operation.
struct Reported {
    bool done = false;       // every step reported success
    std::string failed;      // the step that failed and its error
    bool definite = false;   // the client said the host refused the work or it was never sent
    bool uncertain = false;  // the client said the outcome is unknown
    Rows rows;               // the rows of the pages it handed out, in order
    std::vector<Rows> sets;  // of a CALL: the rows of each result set handed out
    bool end = false;        // a page was handed out as the end of the result
    std::size_t sets_ended = 0;  // of a CALL: the result sets read to their end
};

SqlValue integer(std::int64_t n) { return SqlValue::of_integer(Kind::Int32, n); }

// The text of document `k`: a run of one letter, a different one and length each.
std::string document(int k) { return std::string(static_cast<std::size_t>(3000 + 2500 * k), static_cast<char>('a' + k)); }

// Whether `got` is the start of `want`.
bool is_prefix(const Rows& got, const Rows& want) {
    return got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin());
}

class SqlCut;

// An operation of the client: the host's state before it, the operation on
// a session of its own, and the host's state against the report (empty
// when they agree, else why not).
struct Operation {
    const char* name;
    std::uint16_t commitment = 0;
    std::function<void(SqlCut&)> prepare;
    std::function<Reported(SqlCut&, SqlSession&)> run;
    std::function<std::string(SqlCut&, const Reported&)> check;
};

class SqlCut : public ::testing::Test {
public:
    void SetUp() override {
        sim = host_test::start_host();
        ASSERT_TRUE(sim);
        ASSERT_TRUE(admin("CREATE TABLE QGPL.CUTS (ID INTEGER NOT NULL, QTY INTEGER NOT NULL)"));
        ASSERT_TRUE(admin("CREATE TABLE QGPL.DOCS (ID INTEGER NOT NULL, DOC CLOB(1M))"));
        for (int k = 1; k <= kDocuments; ++k) {
            ASSERT_TRUE(admin(fmt::format("INSERT INTO QGPL.DOCS VALUES ({}, REPLACE(HEX(ZEROBLOB({})), '00', '{}'))", k,
                                          document(k).size(), document(k).front())));
        }
    }

    std::optional<SqlSession> open(std::uint16_t commitment) { return host_test::open_session(*sim, clock, commitment); }

    // Runs non-queries on a session of their own, closed after them.
    bool admin(const std::string& text) {
        auto session = open(0);
        if (!session) return false;
        const bool done = nonquery(*session, text).has_value();
        run(close_session(std::move(*session)));
        return done;
    }

    static Result<query::SqlNonQueryOutcome> nonquery(SqlSession& session, std::string_view text,
                                                      std::vector<SqlValue> values = {}) {
        auto handle =
            run(query::prepare(session, text, SqlStatementClass::NonQuery, query::SqlPrepareRoute::Auto, kLimits));
        EXPECT_TRUE(handle) << text << ": " << handle.error().display();
        if (!handle) return std::unexpected(handle.error());
        auto done = run(query::execute_nonquery(session, *handle, std::move(values)));
        run(query::release_statement(session));
        return done;
    }

    // The rows of a query as a fresh session reads them.
    std::optional<Rows> read(std::string_view text) {
        auto session = open(0);
        if (!session) return std::nullopt;
        Rows rows;
        auto handle =
            run(query::prepare(*session, text, SqlStatementClass::Query, query::SqlPrepareRoute::Auto, kLimits));
        EXPECT_TRUE(handle) << text << ": " << handle.error().display();
        auto open = handle ? run(query::execute_query(*session, handle->identity, {}))
                           : Result<query::SqlQueryOpen>(std::unexpected(handle.error()));
        EXPECT_TRUE(open) << text << ": " << open.error().display();
        bool end = false;
        while (open && !end) {
            auto page = run(query::fetch_page(*session, open->cursor_identity, 256, 1'048'576));
            EXPECT_TRUE(page) << text << ": " << page.error().display();
            if (!page) break;
            rows.insert(rows.end(), page->rows.begin(), page->rows.end());
            end = page->endOfData;
        }
        run(close_session(std::move(*session)));
        if (!end) return std::nullopt;
        return rows;
    }

    // QGPL.CUTS as the sweep starts every round: rows 1 to 300 of quantity 0.
    void reset_table() {
        ASSERT_TRUE(admin("DELETE FROM QGPL.CUTS"));
        std::string values;
        for (int id = 1; id <= kTableRows; ++id) values += fmt::format("{}({}, 0)", id == 1 ? "" : ", ", id);
        ASSERT_TRUE(admin("INSERT INTO QGPL.CUTS VALUES " + values));
    }
    static Rows table_rows(int quantity, int first = 1) {
        Rows rows;
        for (int id = first; id <= kTableRows; ++id) rows.push_back({integer(id), integer(quantity)});
        return rows;
    }

    // Requests of every database reply point, read from host-sim.
    std::map<std::string, std::int64_t> request_counts() {
        std::map<std::string, std::int64_t> counts;
        auto answer = sim->control({{"requestCounts", true}});
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return counts;
        const auto* requests = answer->if_contains("requests");
        const auto* database = requests && requests->is_object() ? requests->as_object().if_contains("database") : nullptr;
        if (!database || !database->is_object()) return counts;
        for (const auto& counted : database->as_object()) {
            const auto& n = counted.value();
            counts[std::string(counted.key())] = n.is_int64() ? n.as_int64() : static_cast<std::int64_t>(n.as_uint64());
        }
        return counts;
    }

    // One round: the operation on a session of its own, with `cut` set
    // once the session is open; the host's state checked afterwards through
    // a fresh session. The requests the operation made by reply point.
    std::map<std::string, std::int64_t> run_round(const Operation& op, const std::optional<Cut>& cut) {
        ++rounds;
        op.prepare(*this);
        if (::testing::Test::HasFatalFailure()) return {};
        auto session = open(op.commitment);
        if (!session) return {};
        if (cut) {
            EXPECT_TRUE(sim->set_fault(
                {.name = cut->fault, .server = "database", .request = cut->point, .once = true, .value = cut->value}));
        }
        const auto before = request_counts();
        const Reported reported = op.run(*this, *session);
        const auto after = request_counts();
        EXPECT_TRUE(sim->clear_faults());
        if (!cut) {
            EXPECT_TRUE(reported.done) << op.name << ": failed without a cut: " << reported.failed;
        }
        if (!reported.done) {
            // The cut session is unusable: its next operation fails (it
            // must not hang on a connection that has gone).
            auto next = run(query::prepare(*session, "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", SqlStatementClass::Query,
                                           query::SqlPrepareRoute::Auto, kLimits));
            EXPECT_FALSE(next) << op.name << ": the session went on after " << reported.failed;
        }
        run(close_session(std::move(*session)));
        EXPECT_EQ(op.check(*this, reported), "")
            << op.name << (reported.done ? ": reported done" : ": reported failed at " + reported.failed);
        std::map<std::string, std::int64_t> made;
        for (const auto& [point, n] : after) {
            const auto it = before.find(point);
            const auto was = it == before.end() ? 0 : it->second;
            if (!is_start_point(point) && n > was) made[point] = n - was;
        }
        return made;
    }

    // The cuts of an operation: the first, the last and a seeded request of
    // every point it made, cut on the way in and with the reply lost, and
    // the first request and reply of every point cut short at a seeded
    // byte; then a seeded choice of them.
    static std::vector<Cut> cuts_for(const std::map<std::string, std::int64_t>& made, std::mt19937& random) {
        std::set<Cut> candidates;
        for (const auto& [point, count] : made) {
            for (const std::int64_t index :
                 {std::int64_t{0}, count - 1, std::uniform_int_distribution<std::int64_t>(0, count - 1)(random)}) {
                for (const char* fault : {"cut-request", "close"}) candidates.insert({point, fault, index});
            }
            candidates.insert({point, "truncate", std::uniform_int_distribution<std::int64_t>(1, 200)(random)});
            // Every request is at least its 40 bytes of header and template.
            candidates.insert({point, "cut-bytes", std::uniform_int_distribution<std::int64_t>(0, 39)(random)});
        }
        std::vector<Cut> chosen(candidates.begin(), candidates.end());
        std::shuffle(chosen.begin(), chosen.end(), random);
        chosen.resize(std::min(chosen.size(), rounds_per_operation()));
        return chosen;
    }

    void sweep(const Operation& op) {
        SCOPED_TRACE(op.name);
        std::mt19937 random(seed_of_run() + static_cast<unsigned>(std::hash<std::string>{}(op.name)));
        const auto failures = [] {
            return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        };
        const int before = failures();
        const auto made = run_round(op, std::nullopt);
        if (failures() != before) return;
        const auto cuts = cuts_for(made, random);
        EXPECT_GE(cuts.size(), std::min<std::size_t>(8, rounds_per_operation())) << op.name << ": too few points to cut";
        for (const auto& cut : cuts) {
            SCOPED_TRACE(describe(cut));
            run_round(op, cut);
        }
    }

    base::async::ManualClock clock;
    std::unique_ptr<HostSim> sim;
    int rounds = 0;  // the rounds begun, the current one's number
};

// Reads the open result of `session` page by page into `rows` until its
// end; false (with `reported.failed` set) at the first failed page.
bool read_pages(SqlSession& session, const std::string& cursor, std::uint64_t batch_rows, Rows& rows, bool& end,
                Reported& reported, std::string_view step) {
    end = false;
    while (!end) {
        auto page = run(query::fetch_page(session, cursor, batch_rows, 65'536));
        if (!page) {
            reported.failed = fmt::format("{}: {}", step, page.error().display());
            return false;
        }
        rows.insert(rows.end(), page->rows.begin(), page->rows.end());
        end = page->endOfData;
        if (!end && page->rows.empty()) {
            reported.failed = fmt::format("{}: an empty page that is not the end", step);
            return false;
        }
    }
    return true;
}

// A query prepared, opened with `values` and read in pages of `batch_rows`
// to its end.
Reported query_in_pages(SqlSession& session, std::string_view text, std::vector<SqlValue> values,
                        std::uint64_t batch_rows) {
    Reported r;
    auto handle = run(query::prepare(session, text, SqlStatementClass::Query, query::SqlPrepareRoute::Auto, kLimits));
    if (!handle) {
        r.failed = "prepare: " + handle.error().display();
        return r;
    }
    auto open = run(query::execute_query(session, handle->identity, std::move(values)));
    if (!open) {
        r.failed = "open: " + open.error().display();
        return r;
    }
    if (!read_pages(session, open->cursor_identity, batch_rows, r.rows, r.end, r, "fetch")) return r;
    run(query::release_statement(session));
    r.done = true;
    return r;
}

// A non-query step: false (with the failure recorded) when it failed.
bool nonquery_step(SqlSession& session, std::string_view text, std::vector<SqlValue> values, Reported& reported,
                   std::optional<std::uint32_t>* affected = nullptr) {
    auto handle =
        run(query::prepare(session, text, SqlStatementClass::NonQuery, query::SqlPrepareRoute::Auto, kLimits));
    if (!handle) {
        reported.failed = "prepare: " + handle.error().display();
        return false;
    }
    auto done = run(query::execute_nonquery(session, *handle, std::move(values)));
    if (!done) {
        reported.failed = "execute: " + done.error().display();
        // A refusal the host answered is definite; any other failure leaves the outcome open.
        reported.definite = done.error().category() == ErrorCategory::Data && !session.retired;
        return false;
    }
    if (affected) *affected = done->affected_rows;
    run(query::release_statement(session));
    if (session.retired || session.incomplete_exchange()) {
        reported.failed = "release";
        return false;
    }
    return true;
}

// COMMIT or ROLLBACK: true when acknowledged; the outcome recorded.
bool boundary_step(SqlSession& session, SqlTransactionKind kind, Reported& reported) {
    const auto report = run(transaction::finish_transaction(session, kind, session.operation_deadline()));
    const bool acknowledged = report.outcome == SqlRequestOutcome::ServerAcknowledged;
    if (acknowledged && report.state != SqlTransactionState::Idle) {
        reported.failed = "acknowledged, but the transaction is not idle";
        return false;
    }
    if (!acknowledged) {
        reported.failed = fmt::format("{}: {}", kind == SqlTransactionKind::Commit ? "commit" : "rollback",
                                      to_string(report.outcome));
        reported.definite = report.outcome == SqlRequestOutcome::NotSent;
        reported.uncertain = report.outcome == SqlRequestOutcome::Unknown;
    }
    return acknowledged;
}

TEST_F(SqlCut, WhatTheClientReportsTheHostHolds) {
    Rows documents;
    for (int k = 1; k <= kDocuments; ++k) documents.push_back({integer(k), SqlValue::of_text(Kind::Text, document(k))});
    const auto state_of_table = [](SqlCut& t) {
        auto held = t.read("SELECT ID, QTY FROM QGPL.CUTS ORDER BY ID");
        return held ? *held : Rows{{SqlValue::of_text(Kind::Text, "unreadable")}};
    };

    const Operation operations[] = {
        // An INSERT reported done is held once; one the host refused is not
        // held; any other failure leaves it held once or not at all.
        {"an autocommitted INSERT", 0, [](SqlCut& t) { t.reset_table(); },
         [](SqlCut&, SqlSession& s) {
             Reported r;
             std::optional<std::uint32_t> affected;
             r.done = nonquery_step(s, "INSERT INTO QGPL.CUTS VALUES (?, ?)", {integer(1000), integer(7)}, r, &affected);
             if (r.done && affected != 1u) {
                 r.done = false;
                 r.failed = "affected rows " + std::to_string(affected.value_or(0));
             }
             return r;
         },
         [&](SqlCut& t, const Reported& r) -> std::string {
             const auto held = t.read("SELECT ID, QTY FROM QGPL.CUTS WHERE ID = 1000");
             if (!held) return "unreadable";
             if (held->size() > 1) return "the row is held twice";
             if (r.done && held->size() != 1) return "reported inserted, the host does not hold the row";
             if (r.definite && !held->empty()) return "reported refused, the host holds the row";
             if (state_of_table(t).size() != static_cast<std::size_t>(kTableRows) + held->size())
                 return "other rows changed";
             return "";
         }},
        // Every row updated and committed, or none: a COMMIT never sent or
        // a failure before it leaves the old rows; only a COMMIT whose reply
        // was lost may leave either.
        {"an UPDATE committed", 2, [](SqlCut& t) { t.reset_table(); },
         [](SqlCut&, SqlSession& s) {
             Reported r;
             std::optional<std::uint32_t> affected;
             if (!nonquery_step(s, "UPDATE QGPL.CUTS SET QTY = QTY + 1", {}, r, &affected)) {
                 r.definite = true;
                 return r;
             }
             if (affected != static_cast<std::uint32_t>(kTableRows)) {
                 r.failed = "affected rows " + std::to_string(affected.value_or(0));
                 return r;
             }
             r.done = boundary_step(s, SqlTransactionKind::Commit, r);
             return r;
         },
         [&](SqlCut& t, const Reported& r) -> std::string {
             const auto held = state_of_table(t);
             const bool old_rows = held == table_rows(0), new_rows = held == table_rows(1);
             if (!old_rows && !new_rows) return fmt::format("the table holds neither state ({} rows)", held.size());
             if (r.done && !new_rows) return "reported committed, the host holds the old rows";
             if (!r.done && !r.uncertain && !old_rows) return "not committed, the host holds the update";
             return "";
         }},
        // An INSERT, an UPDATE and a DELETE committed as one unit: the host
        // holds all three or none, never a part; as for one statement, only
        // a COMMIT whose reply was lost may leave either.
        {"three statements committed", 2, [](SqlCut& t) { t.reset_table(); },
         [](SqlCut&, SqlSession& s) {
             Reported r;
             const struct {
                 const char* text;
                 std::vector<SqlValue> values;
                 std::uint32_t affected;
             } steps[] = {
                 {"INSERT INTO QGPL.CUTS VALUES (?, ?)", {integer(1000), integer(7)}, 1},
                 {"UPDATE QGPL.CUTS SET QTY = QTY + 1 WHERE ID <= ?", {integer(100)}, 100},
                 {"DELETE FROM QGPL.CUTS WHERE ID > ? AND ID < ?", {integer(250), integer(1000)}, 50},
             };
             for (const auto& step : steps) {
                 std::optional<std::uint32_t> affected;
                 if (!nonquery_step(s, step.text, step.values, r, &affected)) {
                     // Nothing was committed: whatever the step's outcome, the unit is not.
                     r.definite = true;
                     return r;
                 }
                 if (affected != step.affected) {
                     r.failed = fmt::format("{}: affected rows {}", step.text, affected.value_or(0));
                     return r;
                 }
             }
             r.done = boundary_step(s, SqlTransactionKind::Commit, r);
             return r;
         },
         [&](SqlCut& t, const Reported& r) -> std::string {
             Rows unit = table_rows(1);
             unit.resize(100);
             const Rows untouched = table_rows(0, 101);
             unit.insert(unit.end(), untouched.begin(), untouched.begin() + 150);
             unit.push_back({integer(1000), integer(7)});
             const auto held = state_of_table(t);
             const bool old_rows = held == table_rows(0), new_rows = held == unit;
             if (!old_rows && !new_rows) return fmt::format("the table holds neither state ({} rows)", held.size());
             if (r.done && !new_rows) return "reported committed, the host holds the old rows";
             if (!r.done && !r.uncertain && !old_rows) return "not committed, the host holds a part of the unit";
             return "";
         }},
        // A DELETE rolled back, or cut anywhere on the way: the host holds
        // every row, whatever the client reported.
        {"a DELETE rolled back", 2, [](SqlCut& t) { t.reset_table(); },
         [](SqlCut&, SqlSession& s) {
             Reported r;
             if (!nonquery_step(s, "DELETE FROM QGPL.CUTS WHERE ID <= 150", {}, r)) return r;
             r.done = boundary_step(s, SqlTransactionKind::Rollback, r);
             return r;
         },
         [&](SqlCut& t, const Reported&) -> std::string {
             const auto held = state_of_table(t);
             if (held != table_rows(0)) return fmt::format("the host holds {} rows, not the 300 never deleted", held.size());
             return "";
         }},
        // Pages of a query: the rows handed out are the result's from its
        // first row on, and the end is handed out only after its last row.
        {"a query read in pages", 0, [](SqlCut& t) { t.reset_table(); },
         [](SqlCut&, SqlSession& s) {
             return query_in_pages(s, "SELECT ID, QTY FROM QGPL.CUTS WHERE ID >= ? ORDER BY ID", {integer(5)}, 37);
         },
         [](SqlCut&, const Reported& r) -> std::string {
             const Rows result = table_rows(0, 5);
             if (!is_prefix(r.rows, result))
                 return fmt::format("{} rows handed out that are not the result's first", r.rows.size());
             if (r.end && r.rows.size() != result.size())
                 return fmt::format("the end handed out after {} of {} rows", r.rows.size(), result.size());
             if (r.done && !r.end) return "reported done before the end";
             return "";
         }},
        // The result sets of a CALL: every set handed out holds its rows and
        // no others, and a set's end comes after its last row.
        {"a CALL's result sets", 0, [](SqlCut&) {},
         [](SqlCut&, SqlSession& s) {
             Reported r;
             auto handle = run(query::prepare_call(s, "CALL HOSTSIM.RESULT_SETS(?)", kLimits));
             if (!handle) {
                 r.failed = "prepare: " + handle.error().display();
                 return r;
             }
             auto report = run(query::call::run_prepared_call(s, handle->identity, {{1, integer(kResultSets)}}));
             if (!report || report->outcome != SqlRequestOutcome::ServerAcknowledged ||
                 report->failureStage != query::call::SqlCallFailureStage::none) {
                 r.failed = report ? fmt::format("call: {}", to_string(report->outcome)) : "call: " + report.error().display();
                 return r;
             }
             if (report->resultCount != static_cast<std::uint32_t>(kResultSets)) {
                 r.failed = "call: result count " + std::to_string(report->resultCount.value_or(0));
                 return r;
             }
             for (;;) {
                 auto next = run(query::call::next_call_result(s, handle->identity));
                 if (!next) {
                     r.failed = "next result: " + next.error().display();
                     return r;
                 }
                 if (!*next) break;
                 r.sets.emplace_back();
                 bool end = false;
                 if (!read_pages(s, (*next)->cursor_identity, 2, r.sets.back(), end, r, "fetch")) return r;
                 ++r.sets_ended;
             }
             run(query::release_statement(s));
             r.done = true;
             return r;
         },
         [](SqlCut&, const Reported& r) -> std::string {
             if (r.sets.size() > static_cast<std::size_t>(kResultSets)) return "more result sets than the CALL returned";
             for (std::size_t k = 0; k < r.sets.size(); ++k) {
                 Rows set;
                 for (std::size_t n = 1; n <= k + 1; ++n)
                     set.push_back({integer(static_cast<std::int64_t>(k + 1)), integer(static_cast<std::int64_t>(n))});
                 if (!is_prefix(r.sets[k], set)) return fmt::format("result set {} holds rows not its own", k + 1);
                 if (k < r.sets_ended && r.sets[k].size() != set.size())
                     return fmt::format("result set {} ended after {} of its {} rows", k + 1, r.sets[k].size(), set.size());
             }
             if (r.done && r.sets_ended != static_cast<std::size_t>(kResultSets))
                 return fmt::format("reported done after {} result sets", r.sets_ended);
             return "";
         }},
        // A CALL that creates a library: acknowledged, the library is there;
        // refused by the host, it is not.
        {"a CALL that changes the host", 0, [](SqlCut&) {},
         [](SqlCut& t, SqlSession& s) {
             Reported r;
             auto handle = run(query::prepare_call(s, "CALL QSYS2.QCMDEXC(?)", kLimits));
             if (!handle) {
                 r.failed = "prepare: " + handle.error().display();
                 return r;
             }
             const std::string command = fmt::format("QSYS/CRTLIB LIB(CUT{:04})", t.rounds);
             auto report = run(query::call::run_prepared_call(s, handle->identity,
                                                              {{1, SqlValue::of_text(Kind::Text, command)}}));
             if (!report) {
                 // Refused before the CALL was sent, or its marker format failed.
                 r.failed = "call: " + report.error().display();
                 r.definite = true;
                 return r;
             }
             if (report->outcome != SqlRequestOutcome::ServerAcknowledged ||
                 report->failureStage != query::call::SqlCallFailureStage::none) {
                 r.failed = fmt::format("call: {}", to_string(report->outcome));
                 r.definite = report->outcome == SqlRequestOutcome::ServerRejected;
                 r.uncertain = report->outcome == SqlRequestOutcome::Unknown;
                 return r;
             }
             run(query::release_statement(s));
             r.done = true;
             return r;
         },
         [](SqlCut& t, const Reported& r) -> std::string {
             const auto held = t.read(
                 fmt::format("SELECT SCHEMA_NAME FROM QSYS2.SYSSCHEMAS WHERE SCHEMA_NAME = 'CUT{:04}'", t.rounds));
             if (!held) return "unreadable";
             if (r.done && held->size() != 1) return "reported done, the host has no library";
             if (r.definite && !held->empty()) return "reported refused, the host has the library";
             return "";
         }},
        // LOB values read by locator, a row a page: every value handed out
        // is its document's, whole.
        {"LOB values read by locator", 0, [](SqlCut&) {},
         [](SqlCut&, SqlSession& s) { return query_in_pages(s, "SELECT ID, DOC FROM QGPL.DOCS ORDER BY ID", {}, 4); },
         [&](SqlCut&, const Reported& r) -> std::string {
             if (!is_prefix(r.rows, documents))
                 return fmt::format("{} rows handed out that are not the documents", r.rows.size());
             if ((r.end || r.done) && r.rows.size() != documents.size())
                 return fmt::format("the end handed out after {} of {} documents", r.rows.size(), documents.size());
             return "";
         }},
    };
    for (const auto& op : operations) sweep(op);
}

}  // namespace
}  // namespace devoro::sql::cut_host_test
