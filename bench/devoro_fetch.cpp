// Fetching 100,000 rows of mixed columns (DECIMAL, VARCHAR in CCSID 37,
// TIMESTAMP, INTEGER) from host-sim through the SQL client: prepare, open and
// pages of up to 256 rows within a 1 MiB page budget until the end of data.
// Beside it, on the same rows: host-sim encoding them with no client (the
// server's ceiling) and a raw loopback transfer of the same number of bytes
// in reply-sized writes (the transport's ceiling). Counters: rows/s and
// bytes/s (wire bytes of the fetch replies), host-sim's CPU as "hostsim_cpu".

#include "DEVORO/database/src/sql/query/query.hpp"

#include "bench/bench_run.hpp"
#include "bench/database_encode.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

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
asio::awaitable<Fetched> fetch_all(sql::SqlSession& session) {
    Fetched out;
    auto handle = co_await sql::query::prepare(session, bench::kEncodedRowsQuery, sql::SqlStatementClass::Query,
                                               sql::query::SqlPrepareRoute::Auto,
                                               {.rows = 100'000, .bytes = 67'108'864, .lifetime = 600s});
    if (!handle) co_return Fetched{.error = handle.error().display()};
    auto open = co_await sql::query::execute_query(session, handle->identity, {});
    if (!open) co_return Fetched{.error = open.error().display()};
    for (bool end = false; !end;) {
        auto page = co_await sql::query::fetch_page(session, open->cursor_identity, kPageRows, 1'048'576);
        if (!page) co_return Fetched{.error = page.error().display()};
        out.rows += page->rows.size();
        out.bytes += session.reply_bytes;
        end = page->endOfData || page->limitReached != sql::PageLimit::None;
    }
    co_await sql::query::release_statement(session);
    co_return out;
}

void BM_ClientFetch(benchmark::State& state) {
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
    double rows = 0, bytes = 0;
    for (auto _ : state) {
        auto fetched = bench_support::run(fetch_all(*session));
        if (!fetched.error.empty() || fetched.rows != bench::kEncodedRows) {
            state.SkipWithError(fetched.error.empty() ? "short result" : fetched.error.c_str());
            return;
        }
        rows += static_cast<double>(fetched.rows);
        bytes += static_cast<double>(fetched.bytes);
    }
    state.counters["rows_per_s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
    state.counters["bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    cpu.report(state);
}
BENCHMARK(BM_ClientFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostSimEncodeRows(benchmark::State& state) { bench::HostSimEncodeRows(state); }
BENCHMARK(BM_HostSimEncodeRows)->Unit(benchmark::kMillisecond)->UseRealTime();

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

void BM_RawLoopback(benchmark::State& state) {
    const auto size = encoded_size();
    if (!size || size->second == 0) {
        state.SkipWithError("host-sim did not encode the rows");
        return;
    }
    const auto [total, replies] = *size;
    const std::size_t chunk = static_cast<std::size_t>((total + replies - 1) / replies);
    asio::io_context& io = bench_support::io();
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket writer(io), reader(io);
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    writer.set_option(asio::ip::tcp::no_delay(true));
    std::vector<std::uint8_t> out(chunk, 0x5A), in(chunk);
    double bytes = 0;
    for (auto _ : state) {
        bench_support::run([&]() -> asio::awaitable<int> {
            // One page-sized write and read per fetch the client makes.
            for (std::uint64_t sent = 0; sent < total; sent += chunk) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
                co_await asio::async_write(writer, asio::buffer(out.data(), n), asio::use_awaitable);
                co_await asio::async_read(reader, asio::buffer(in.data(), n), asio::use_awaitable);
            }
            co_return 0;
        }());
        bytes += static_cast<double>(total);
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(bench::kEncodedRows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_RawLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
