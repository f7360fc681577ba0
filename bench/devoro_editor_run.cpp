// The SQL editor's runs against host-sim.
// - BM_EditorRun16: one run request of 16 statements (8 queries, 8 changes)
//   through the editor's run code, on a clock that lets the 200 ms pause
//   before each statement pass at once; beside it BM_BareClient16, the SQL
//   client doing the same prepare, execute or open, fetch and release for the
//   same statements. The difference is the editor's own cost. Counters:
//   "us_per_statement" (wall time) and "host_requests_per_statement"
//   (host-sim's count of database requests).
// - BM_RunListsBookkeeping / BM_RunAnswerSerialize: the size of the lists
//   of a 512 KiB run answer measured as the run measures them before each of
//   16 statements, next to one serialisation of the final answer.
// - BM_CallDisplayBookkeeping / BM_CallDisplaySerialize: a CALL display
//   built with 16 result sets of one page each (each step measures a copy),
//   next to one serialisation of the finished display.
// - BM_IdleSessionsWaiting: 64 editor sessions, each waiting on a statement
//   the host answers only after 3 s (the wait wakes every 10 ms); counter
//   "cpu_percent": the process's CPU time over the wall time of a second of
//   waiting.

#include "DEVORO/editor/src/editor/controller/state.hpp"
#include "DEVORO/editor/src/editor/execution/slot.hpp"
#include "DEVORO/editor/src/editor/session/context.hpp"
#include "DEVORO/editor/src/editor/session/run/call/display.hpp"
#include "DEVORO/editor/src/editor/session/run/outcome.hpp"
#include "DEVORO/editor/src/editor/session/run/run.hpp"
#include "DEVORO/editor/src/editor/session/run/statement.hpp"

#include "DEVORO/database/src/sql/environment/environment.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"

#include "bench/bench_run.hpp"
#include "bench/pause_skipping_clock.hpp"
#include "bench/hostsim_requests.hpp"

#include "base/async/channel.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace sql = devoro::sql;
namespace editor = devoro::editor;
using namespace std::chrono_literals;

using bench::PauseSkippingClock;

// Outcome of the one-time setup that the benchmarks share. signed_on is filled last, from a
// sign-on that runs against sim, and error takes the display text of the step that failed, ready
// to be passed to SkipWithError.
struct Host {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    std::optional<zezuz::SignedOnContext> signed_on;
    std::string error;
};

// The local static is built by the lambda on the first call and then kept until the program ends,
// so the simulator start and the sign-on happen once and stay out of the timed loops. The
// reference is to shared, mutable state: tables made by one benchmark and a fault set through sim
// are there for the others too.
Host& host() {
    static Host h = [] {
        Host out;
        auto started = hostsim::testing::HostSim::start();
        if (!started) {
            out.error = started.error();
            return out;
        }
        out.sim = std::move(*started);
        auto context = bench_support::sign_on(bench_support::io(), *out.sim);
        if (!context) {
            out.error = context.error().display();
            return out;
        }
        out.signed_on = std::move(*context);
        return out;
    }();
    return h;
}

// Opens a new database session on the shared simulator. It dereferences both sim and signed_on, so
// the host must have started and signed on before this is called. The clock may be null, as
// create_table and the bare client pass it. A clock that is given must outlive the session.
sql::Result<sql::SqlSession> connect(base::async::Clock* clock, std::uint16_t commitment = 0) {
    auto& h = host();
    return bench_support::run(sql::connect_session(sql::SqlConnectRequest{.host = "127.0.0.1",
                                                                          .port = h.sim->port("database"),
                                                                          .timeout = 20s,
                                                                          .target = {.server_name = "localhost"},
                                                                          .context = *h.signed_on,
                                                                          .commitment = commitment,
                                                                          .clock = clock}));
}

// An editor session's state around a database session, as the controller
// sets it up after an open: environment published, context derived, an
// execution slot with an event queue nobody needs to read (large enough).
struct EditorSession {
    // Used when the constructor gets no clock. It is declared before state, so it is destroyed
    // after it; state holds its address in settings.clock. For the same reason an EditorSession
    // must stay where it was built, not be moved.
    PauseSkippingClock clock;
    editor::SqlEditorState state;
    // Stays empty until the constructor's last steps, so drain() may be called only on a session
    // whose setup ran to its end.
    std::optional<base::async::Receiver<json::value>> events;
    // Empty after a complete setup. A constructor cannot return a result, so callers have to check
    // this before they use state, slot or events.
    std::string error;

    // Each step works on what the one before it produced, and the first failure stores its text
    // and returns, leaving the later members unset. The chosen clock goes to the connection, the
    // settings and the slot alike, so that they share one notion of time. A clock passed in
    // belongs to the caller and must outlive this object.
    explicit EditorSession(base::async::Clock* session_clock = nullptr) {
        base::async::Clock* used = session_clock ? session_clock : &clock;
        auto opened = connect(used);
        if (!opened) {
            error = opened.error().display();
            return;
        }
        state.database.emplace(std::move(*opened));
        auto published =
            bench_support::run(sql::environment::apply_environment(*state.database, std::nullopt));
        if (!published) {
            error = published.error().display();
            return;
        }
        auto context = editor::session::environment_key(*state.database);
        if (!context) {
            error = "no SQL context";
            return;
        }
        state.context = std::move(*context);
        state.opened = true;
        state.settings.clock = used;
        state.settings.context = *host().signed_on;
        state.slot = std::make_shared<editor::execution::ExecutionSlot>(*used);
        // The receiving end is kept in events, because nothing reads during a run; the queue has
        // to hold what a run sends until drain() empties it.
        auto [sender, receiver] = base::async::channel<json::value>(4096);
        events.emplace(std::move(receiver));
        editor::execution::attach_notifier(*state.slot, std::move(sender), {"zizir", "instance", "owner"});
    }

    // Takes events until try_recv has none left, without waiting for more. It is called after each
    // run, so that events do not add up in the bounded queue over many iterations.
    void drain() {
        while (events->try_recv()) {
        }
    }
};

// Alternates a change and a query, which gives 8 of each. For i = 0 the pair is an UPDATE of ID 0
// and a SELECT of ID <= 8, which is 9 rows of the table made by create_table; for i = 7 the SELECT
// asks for ID <= 36 and gets 37 rows. Each result is therefore below the 100 rows the bare client
// fetches per page.
std::vector<std::string> sixteen_statements(std::string_view table) {
    std::vector<std::string> out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(std::string("UPDATE ") + std::string(table) + " SET N = N + 1 WHERE ID = " + std::to_string(i));
        out.push_back(std::string("SELECT ID, N, NAME FROM ") + std::string(table) + " WHERE ID <= " +
                      std::to_string(8 + i * 4) + " ORDER BY ID");
    }
    return out;
}

// The benchmark library calls each benchmark more than once (a first
// estimating run, then the measured one): the table is made on the first call.
bool create_table(std::string_view table, std::string& error) {
    // The transparent comparator std::less<> lets contains() look up a string_view without
    // building a string. The set lasts as long as the program, as does the simulator that holds
    // the tables.
    static std::set<std::string, std::less<>> created;
    if (created.contains(table)) return true;
    auto session = connect(nullptr);
    if (!session) {
        error = session.error().display();
        return false;
    }
    // Builds one VALUES list for 64 rows, with IDs 0 to 63 and N = 0: "(0, 0, 'row 0'), (1, 0,
    // 'row 1')" and so on. The idle benchmark relies on the 64 rows, since each of its 64 sessions
    // changes the row with its own index.
    std::string rows;
    for (int i = 0; i < 64; ++i)
        rows += (i ? ", (" : "(") + std::to_string(i) + ", 0, 'row " + std::to_string(i) + "')";
    // The order matters: the INSERT is prepared only after the CREATE has been executed, as it
    // names the new table.
    for (const std::string& text : {"CREATE TABLE " + std::string(table) + " (ID INTEGER, N INTEGER, NAME VARCHAR(40))",
                                   "INSERT INTO " + std::string(table) + " VALUES " + rows}) {
        auto prepared = bench_support::run(sql::query::prepare(*session, text, sql::SqlStatementClass::NonQuery,
                                                               sql::query::SqlPrepareRoute::General,
                                                               {.rows = 1, .bytes = 1'000'000, .lifetime = 60s}));
        if (!prepared) {
            error = prepared.error().display();
            return false;
        }
        auto done = bench_support::run(sql::query::execute_nonquery(*session, *prepared, {}));
        if (!done) {
            error = done.error().display();
            return false;
        }
        // The release names only the session, not a statement, so it is done before the next
        // prepare on the same session.
        bench_support::run(sql::query::release_statement(*session));
    }
    // The name is recorded only after both statements have gone through; a failed attempt returns
    // earlier and is not taken for a finished table.
    created.emplace(table);
    return true;
}

// Builds the request text that run_statement takes. It dereferences state.context, so the session
// must have been set up without an error.
std::string run_snapshot(const editor::SqlEditorState& state, const std::vector<std::string>& statements) {
    std::string text;
    for (const auto& s : statements) text += s + ";\n";
    json::object stamp{{"documentId", "doc"},
                       {"documentRevision", "1"},
                       {"requestId", "bench"},
                       {"contextId", state.context->contextId},
                       {"contextRevision", state.context->contextRevision},
                       {"cursor", json::object{{"line", 0}, {"character", 0}}}};
    json::object range{{"start", json::object{{"line", 0}, {"character", 0}}},
                       {"end", json::object{{"line", statements.size()}, {"character", 0}}}};
    return json::serialize(
        json::object{{"version", 2}, {"stamp", stamp}, {"text", text}, {"selection", std::move(range)}});
}

void BM_EditorRun16(benchmark::State& state) {
    auto& h = host();
    if (!h.sim) return state.SkipWithError(h.error.c_str());
    std::string error;
    if (!create_table("QGPL.BENCH_RUN", error)) return state.SkipWithError(error.c_str());
    EditorSession session;
    if (!session.error.empty()) return state.SkipWithError(session.error.c_str());
    const auto statements = sixteen_statements("QGPL.BENCH_RUN");
    // Summed over the iterations of this call, which is why the counter at the end divides by the
    // iteration count as well as by 16.
    double requests = 0;
    for (auto _ : state) {
        // The context moves on with each run's changes: the snapshot names the current one.
        state.PauseTiming();
        // The slot still carries the state of the previous iteration's run, so it is reset before
        // it is claimed again. Both steps happen while the timing is paused.
        editor::execution::reset_slot(*session.state.slot);
        editor::execution::claim_for_run(*session.state.slot, "bench", 1);
        const std::string snapshot = run_snapshot(session.state, statements);
        // The simulator's total keeps growing, with requests from setup and earlier benchmarks in
        // it, so only the difference around the run counts. Both readings are taken with the
        // timing paused.
        const double before = bench::host_request_total(*h.sim, {"database"});
        state.ResumeTiming();
        auto answer = bench_support::run(editor::session::run::run_statement(snapshot, session.state));
        state.PauseTiming();
        requests += bench::host_request_total(*h.sim, {"database"}) - before;
        session.drain();
        // A run that did not complete would make the figures meaningless, so a missing or
        // different status ends the benchmark. The first 400 characters of the answer become the
        // message, which keeps a large answer out of the report.
        const auto* status = answer.if_contains("status");
        if (status == nullptr || *status != "completed") {
            const std::string text = json::serialize(answer).substr(0, 400);
            state.ResumeTiming();
            return state.SkipWithError(text.c_str());
        }
        state.ResumeTiming();
    }
    state.counters["us_per_statement"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 16, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["host_requests_per_statement"] = requests / (16.0 * static_cast<double>(state.iterations()));
}
// Much of a run is spent waiting for the host's replies. UseRealTime makes wall time, not the
// benchmark thread's CPU time, decide the number of iterations and the base of the rate counter.
BENCHMARK(BM_EditorRun16)->UseRealTime()->Unit(benchmark::kMillisecond);

// Returns an empty string on success and otherwise the error's display text. The coroutine keeps
// references to the session and the text, so both must live until it ends; the caller runs it to
// its end before going on. An error returns before the release, and the caller then stops using
// the session.
asio::awaitable<std::string> bare_statement(sql::SqlSession& session, const std::string& text) {
    const bool query = text.starts_with("SELECT");
    auto prepared = co_await sql::query::prepare(
        session, text, query ? sql::SqlStatementClass::Query : sql::SqlStatementClass::NonQuery,
        sql::query::SqlPrepareRoute::Auto, {.rows = 100, .bytes = 524'288, .lifetime = 120s});
    if (!prepared) co_return prepared.error().display();
    if (query) {
        auto open = co_await sql::query::execute_query(session, prepared->identity, {});
        if (!open) co_return open.error().display();
        // Reads on until the data ends or a page was cut short by its row or byte limit. With the
        // statements from sixteen_statements the largest result has 37 rows, well under the limit
        // of 100.
        for (bool end = false; !end;) {
            auto page = co_await sql::query::fetch_page(session, open->cursor_identity, 100, 524'288);
            if (!page) co_return page.error().display();
            end = page->endOfData || page->limitReached != sql::PageLimit::None;
        }
    } else {
        auto done = co_await sql::query::execute_nonquery(session, *prepared, {});
        if (!done) co_return done.error().display();
    }
    co_await sql::query::release_statement(session);
    co_return std::string();
}

void BM_BareClient16(benchmark::State& state) {
    auto& h = host();
    if (!h.sim) return state.SkipWithError(h.error.c_str());
    std::string error;
    // Uses a table of its own, so its changes and those of the editor benchmark do not meet in the
    // same rows.
    if (!create_table("QGPL.BENCH_BARE", error)) return state.SkipWithError(error.c_str());
    auto session = connect(nullptr);
    if (!session) return state.SkipWithError(session.error().display().c_str());
    const auto statements = sixteen_statements("QGPL.BENCH_BARE");
    double requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = bench::host_request_total(*h.sim, {"database"});
        state.ResumeTiming();
        // One session serves all statements in turn. Each is prepared, run and released before the
        // next one starts.
        for (const auto& text : statements) {
            auto failed = bench_support::run(bare_statement(*session, text));
            if (!failed.empty()) return state.SkipWithError(failed.c_str());
        }
        state.PauseTiming();
        requests += bench::host_request_total(*h.sim, {"database"}) - before;
        state.ResumeTiming();
    }
    state.counters["us_per_statement"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 16, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["host_requests_per_statement"] = requests / (16.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BareClient16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The {native, results} lists of a run answer of 16 query results, 512 KiB
// as compact JSON in all.
json::object run_lists() {
    json::array native, results;
    for (int s = 0; s < 16; ++s) {
        json::array rows;
        for (int r = 0; r < 100; ++r) {
            // The text has a fixed length and differs between results only in its letter, 'a' for
            // the first and 'p' for the sixteenth, so the results are almost equal in size and the
            // lists grow evenly from stage to stage.
            rows.push_back(json::array{json::object{{"type", "int32"}, {"value", r}},
                                       json::object{{"type", "text"}, {"value", std::string(280, 'a' + s)}}});
        }
        results.push_back(json::object{{"index", s},
                                       {"kind", "query"},
                                       {"status", "completed"},
                                       {"elapsedMs", 3},
                                       {"rows", std::move(rows)}});
        native.push_back(json::object{{"index", s}, {"outcome", "serverAcknowledged"}, {"error", nullptr}});
    }
    return json::object{{"native", std::move(native)}, {"results", std::move(results)}};
}

void BM_RunListsBookkeeping(benchmark::State& state) {
    const json::object lists = run_lists();
    // The lists as they stand before each statement: the first s results.
    std::vector<json::object> stages;
    // Stage 0 has empty lists and stage 15 the first 15 entries, so one timed iteration measures 0
    // + 1 + ... + 15 = 120 results, 7.5 times the 16 of the full answer. The stages are copied
    // here, ahead of the loop, so that copying is not timed.
    for (std::size_t s = 0; s < 16; ++s) {
        json::object stage{{"native", json::array(lists.at("native").as_array().begin(),
                                                  lists.at("native").as_array().begin() + static_cast<std::ptrdiff_t>(s))},
                           {"results", json::array(lists.at("results").as_array().begin(),
                                                   lists.at("results").as_array().begin() + static_cast<std::ptrdiff_t>(s))}};
        stages.push_back(std::move(stage));
    }
    std::uint64_t size = 0;
    for (auto _ : state) {
        for (const auto& stage : stages) size = editor::session::run::compact_json_size(stage);
        benchmark::DoNotOptimize(size);
    }
    // Taken from the full lists, which no stage holds, so that the counter describes the same
    // answer as the one in BM_RunAnswerSerialize.
    state.counters["answer_bytes"] = static_cast<double>(editor::session::run::compact_json_size(lists));
}
BENCHMARK(BM_RunListsBookkeeping)->Unit(benchmark::kMicrosecond);

void BM_RunAnswerSerialize(benchmark::State& state) {
    const json::object lists = run_lists();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = json::serialize(lists);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RunAnswerSerialize)->Unit(benchmark::kMicrosecond);

// The order of the columns is the order of the values in each row of call_page: first the number,
// then the text. A change to one needs the same change in the other.
std::vector<sql::SqlColumnDescriptor> call_columns() {
    sql::SqlColumnDescriptor number{.name = "SET_NUMBER", .byteLength = 4, .nativeType = 496, .dataType = sql::SqlType::int32};
    sql::SqlColumnDescriptor text{.name = "TEXT",
                                  .byteLength = 200,
                                  .nativeType = 448,
                                  .ccsid = 37,
                                  .encodingCcsid = 37,
                                  .dataType = sql::SqlType::varchar};
    return {number, text};
}

// Six rows that carry the set's number and 120 characters of text, which fits the 200 bytes
// declared for the column.
sql::SqlResultPage call_page(int set) {
    sql::SqlResultPage page;
    for (int r = 0; r < 6; ++r)
        page.rows.push_back({sql::SqlValue::of_integer(sql::SqlValue::Kind::Int32, set),
                             sql::SqlValue::of_text(sql::SqlValue::Kind::Text, std::string(120, 'c'))});
    // Marks the page as the whole result set, so one append per set is enough.
    page.endOfData = true;
    return page;
}

// Builds the display from nothing on each call and reports through ok whether every step was
// accepted. Because of the short-circuiting &&, nothing more is added after the first refusal, and
// the display returned is then incomplete.
json::object call_display(bool& ok) {
    // The budget is 524,288 - 32,768 = 491,520 bytes, and it is handed to every step.
    constexpr std::uint64_t kBudget = 524'288 - 32'768;
    json::object display = editor::session::run::call::new_call_display();
    const auto columns = call_columns();
    ok = true;
    for (int set = 1; set <= 16; ++set) {
        // Sets are numbered from 1 here, while the append below takes a position from 0: set 1
        // goes to position 0 and set 16 to position 15.
        ok = ok && editor::session::run::call::add_result_set(display, static_cast<std::uint64_t>(set), columns, kBudget);
        ok = ok && editor::session::run::call::append_result_page(display, static_cast<std::size_t>(set - 1),
                                                                  call_page(set), 100, kBudget);
    }
    return display;
}

void BM_CallDisplayBookkeeping(benchmark::State& state) {
    bool ok = true;
    std::uint64_t size = 0;
    for (auto _ : state) {
        // The build itself is what is timed, including the making of columns and pages. Each call
        // overwrites ok, but the input is the same every time, so checking it once after the loop
        // is enough.
        auto display = call_display(ok);
        size = editor::session::run::call::display_json_len(display);
        benchmark::DoNotOptimize(size);
    }
    if (!ok) return state.SkipWithError("the display refused a result set");
    state.counters["display_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CallDisplayBookkeeping)->Unit(benchmark::kMicrosecond);

void BM_CallDisplaySerialize(benchmark::State& state) {
    bool ok = true;
    // Built once before the loop, so only the serialisation is timed; ok is checked first, so that
    // no incomplete display is measured.
    const json::object display = call_display(ok);
    if (!ok) return state.SkipWithError("the display refused a result set");
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = json::serialize(display);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["display_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CallDisplaySerialize)->Unit(benchmark::kMicrosecond);

// This clock adds up the CPU time of all threads in the process. That is needed here because the
// waiting sessions run on a separate thread, while the benchmark's own thread sleeps.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_IdleSessionsWaiting(benchmark::State& state) {
    auto& h = host();
    if (!h.sim) return state.SkipWithError(h.error.c_str());
    std::string error;
    if (!create_table("QGPL.BENCH_IDLE", error)) return state.SkipWithError(error.c_str());
    constexpr int kSessions = 64;
    std::vector<std::unique_ptr<EditorSession>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        // Uses the steady clock in place of the session's own pause-skipping one, so that waits
        // take real time. The unique_ptr keeps each session at a fixed address while the vector
        // grows.
        sessions.push_back(std::make_unique<EditorSession>(&base::async::steady_clock()));
        if (!sessions.back()->error.empty()) return state.SkipWithError(sessions.back()->error.c_str());
    }
    double cpu_share = 0;
    for (auto _ : state) {
        // Every change waits 3 s for its reply while the fault stands.
        auto set = h.sim->set_fault({.name = "sql-delay", .server = "database", .request = "execute", .value = 3'000});
        if (!set) return state.SkipWithError(set.error().c_str());
        // The sessions' connections belong to the benchmark's I/O context.
        asio::io_context& context = bench_support::io();
        // An io_context that has run out of work stays stopped, and run() would then return at
        // once without running the new coroutines.
        context.restart();
        // Incremented on the runner thread and read on this one after the join. It counts
        // statements that came back, whatever their result.
        std::atomic<int> done{0};
        for (int i = 0; i < kSessions; ++i) {
            auto& s = *sessions[static_cast<std::size_t>(i)];
            editor::execution::reset_slot(*s.state.slot);
            // run_one_statement is called directly here, not through run_statement, so the
            // benchmark claims the slot and begins the execution itself.
            editor::execution::claim_for_run(*s.state.slot, "bench", 1);
            json::object stamp{{"requestId", "bench"}};
            editor::execution::begin_execution(*s.state.slot, stamp, 0, nullptr, 2);
            asio::co_spawn(
                context,
                [&s, &done, i]() -> asio::awaitable<void> {
                    // The index is captured by value, since the loop variable moves on before the
                    // coroutine runs; the session and the counter are captured by reference and
                    // stay valid because the runner is joined within the same iteration. Each
                    // session changes a different row, IDs 0 to 63.
                    co_await editor::session::run::run_one_statement(
                        s.state, "UPDATE QGPL.BENCH_IDLE SET N = N + 1 WHERE ID = " + std::to_string(i), 100, 262'144,
                        2);
                    ++done;
                },
                asio::detached);
        }
        // The spawned coroutines make progress only while a thread is in run(), so this single
        // thread carries all 64 sessions and leaves the benchmark's thread free to measure.
        std::thread runner([&context] { context.run(); });
        // Let every statement reach its wait, then measure a second of waiting.
        std::this_thread::sleep_for(1s);
        // The measured window lies about 1 s to 2 s after the start, inside the 3 s delay, so the
        // statements' replies are still outstanding.
        const double cpu_before = process_cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        const double cpu = process_cpu_seconds() - cpu_before;
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
        // CPU seconds per wall second, summed over the iterations and averaged at the end. Shares
        // of 0.02 and 0.04 in two iterations give 100 * 0.06 / 2 = 3 percent.
        cpu_share += cpu / wall.count();
        (void)h.sim->clear_faults();
        // run() returns once the last coroutine has ended. Only after the join is done final and
        // are the event queues free to be drained from this thread.
        runner.join();
        for (auto& s : sessions) s->drain();
        if (done.load() != kSessions) return state.SkipWithError("not every statement ended");
    }
    state.counters["cpu_percent"] = 100.0 * cpu_share / static_cast<double>(state.iterations());
}
// The count is fixed because an iteration sleeps for at least 2 s, which leaves no use for the
// library's search for a suitable number. The time reported is mostly those sleeps; the result to
// read is cpu_percent.
BENCHMARK(BM_IdleSessionsWaiting)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
