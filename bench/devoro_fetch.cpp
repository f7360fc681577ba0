// Fetching 100,000 rows of mixed columns (DECIMAL, VARCHAR in CCSID 37,
// TIMESTAMP, INTEGER) from host-sim through the SQL client: prepare, open and
// pages of up to 256 rows within a 1 MiB page budget until the end of data.
// Beside it, on the same rows: host-sim encoding them with no client (the
// server's ceiling) and a raw loopback transfer of the same number of bytes
// in reply-sized writes (the transport's ceiling). Counters: rows/s and
// bytes/s (wire bytes of the fetch replies), host-sim's CPU as "hostsim_cpu".
// The client fetch also reports the client's and host-sim's CPU per row
// ("client_us_per_row", "hostsim_us_per_row": the server's side is where
// its row encoding shows) and its bytes/s as a share of a raw loopback
// transfer of the same bytes measured in the same run ("of_raw_loopback").
// Argument 1 reads every page into the same page object (fetch_page_into),
// 0 takes a new page object per page (fetch_page).

#include "DEVORO/database/src/sql/query/query.hpp"

#include "bench/bench_run.hpp"
#include "bench/database_encode.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <time.h>

#include <chrono>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace sql = devoro::sql;
using namespace std::chrono_literals;

zezuz::SignedOnContext signed_on() {
    auto state = std::make_shared<zezuz::connection::SignOnState>();
    state->user_profile = "TESTUSER";
    state->password = base::SecureString(std::string_view("Secret1"));
    state->password_level = 2;
    return zezuz::SignedOnContext{std::make_shared<const std::string>("localhost"), state, nullptr};
}

constexpr std::uint64_t kPageRows = 256;

struct Fetched {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::string error;
};

// One whole query: prepare, open, every page, release.
asio::awaitable<Fetched> fetch_all(sql::SqlSession& session, bool reuse) {
    Fetched out;
    auto handle = co_await sql::query::prepare(session, bench::kEncodedRowsQuery, sql::SqlStatementClass::Query,
                                               sql::query::SqlPrepareRoute::Auto,
                                               {.rows = 100'000, .bytes = 67'108'864, .lifetime = 600s});
    if (!handle) co_return Fetched{.error = handle.error().display()};
    auto open = co_await sql::query::execute_query(session, handle->identity, {});
    if (!open) co_return Fetched{.error = open.error().display()};
    sql::SqlResultPage reused;
    for (bool end = false; !end;) {
        if (reuse) {
            auto fetched =
                co_await sql::query::fetch_page_into(session, open->cursor_identity, kPageRows, 1'048'576, reused);
            if (!fetched) co_return Fetched{.error = fetched.error().display()};
        } else {
            auto page = co_await sql::query::fetch_page(session, open->cursor_identity, kPageRows, 1'048'576);
            if (!page) co_return Fetched{.error = page.error().display()};
            reused = std::move(*page);
        }
        out.rows += reused.rows.size();
        out.bytes += session.reply_bytes;
        end = reused.endOfData || reused.limitReached != sql::PageLimit::None;
    }
    co_await sql::query::release_statement(session);
    co_return out;
}

// The bytes of the server's encoding of the same rows, and the number of
// 256-row fetches that carry them.
std::optional<std::pair<std::uint64_t, std::uint64_t>> encoded_size() {
    auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    if (!sim) return std::nullopt;
    auto r = (*sim)->control(boost::json::object{{"encodeRows", boost::json::object{{"rows", bench::kEncodedRows}}}});
    if (!r) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(r->at("bytes").to_number<double>()),
                     (bench::kEncodedRows + kPageRows - 1) / kPageRows};
}

// A loopback TCP connection moving `total` bytes in `replies` reply-sized
// writes and reads, each read before the next write as the client's fetch
// waits for each reply.
class RawLoopback {
public:
    RawLoopback(std::uint64_t total, std::uint64_t replies)
        : total_(total),
          chunk_(static_cast<std::size_t>((total + replies - 1) / replies)),
          acceptor_(bench_support::io(), {asio::ip::make_address("127.0.0.1"), 0}),
          writer_(bench_support::io()),
          reader_(bench_support::io()),
          out_(chunk_, 0x5A),
          in_(chunk_) {
        writer_.connect(acceptor_.local_endpoint());
        acceptor_.accept(reader_);
        writer_.set_option(asio::ip::tcp::no_delay(true));
    }

    void transfer() {
        bench_support::run([&]() -> asio::awaitable<int> {
            for (std::uint64_t sent = 0; sent < total_; sent += chunk_) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, total_ - sent));
                co_await asio::async_write(writer_, asio::buffer(out_.data(), n), asio::use_awaitable);
                co_await asio::async_read(reader_, asio::buffer(in_.data(), n), asio::use_awaitable);
            }
            co_return 0;
        }());
    }

    std::uint64_t total() const { return total_; }

private:
    std::uint64_t total_;
    std::size_t chunk_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::socket writer_, reader_;
    std::vector<std::uint8_t> out_, in_;
};

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_ClientFetch(benchmark::State& state) {
    const bool reuse = state.range(0) != 0;
    auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
    if (!sim) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    auto session =
        bench_support::run(sql::connect_session(sql::SqlConnectRequest{.host = "127.0.0.1",
                                                                       .port = (*sim)->port("database"),
                                                                       .timeout = 120s,
                                                                       .target = {.server_name = "localhost"},
                                                                       .context = signed_on()}));
    if (!session) {
        state.SkipWithError(session.error().display().c_str());
        return;
    }
    const bench::HostSimCpu cpu(**sim);
    const double client_start = process_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    double rows = 0, bytes = 0;
    for (auto _ : state) {
        auto fetched = bench_support::run(fetch_all(*session, reuse));
        if (!fetched.error.empty() || fetched.rows != bench::kEncodedRows) {
            state.SkipWithError(fetched.error.empty() ? "short result" : fetched.error.c_str());
            return;
        }
        rows += static_cast<double>(fetched.rows);
        bytes += static_cast<double>(fetched.bytes);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double client_cpu = process_cpu_seconds() - client_start;
    state.counters["rows_per_s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
    state.counters["bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    state.counters["client_us_per_row"] = client_cpu / rows * 1e6;
    if (auto sim_cpu = cpu.seconds()) state.counters["hostsim_us_per_row"] = *sim_cpu / rows * 1e6;
    cpu.report(state);
    // The same bytes over a bare loopback connection, a few rounds.
    if (const auto size = encoded_size(); size && size->second != 0) {
        RawLoopback raw(static_cast<std::uint64_t>(bytes / static_cast<double>(state.iterations())), size->second);
        const auto raw_start = std::chrono::steady_clock::now();
        constexpr int kRounds = 5;
        for (int i = 0; i < kRounds; ++i) raw.transfer();
        const double raw_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - raw_start).count();
        const double raw_rate = static_cast<double>(raw.total()) * kRounds / raw_wall;
        state.counters["of_raw_loopback"] = bytes / wall / raw_rate;
    }
}
BENCHMARK(BM_ClientFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostSimEncodeRows(benchmark::State& state) { bench::HostSimEncodeRows(state); }
BENCHMARK(BM_HostSimEncodeRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLoopback(benchmark::State& state) {
    const auto size = encoded_size();
    if (!size || size->second == 0) {
        state.SkipWithError("host-sim did not encode the rows");
        return;
    }
    RawLoopback raw(size->first, size->second);
    double bytes = 0;
    for (auto _ : state) {
        raw.transfer();
        bytes += static_cast<double>(raw.total());
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(bench::kEncodedRows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_RawLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
