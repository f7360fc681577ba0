// The debugger's persistent native channel: a request written through the
// channel and the server's answer of 1 KiB or 1 MiB taken from the
// controller (a source event whose text is converted, or a 1 MiB event
// passed on undecoded), next to a raw loopback socket exchange of the same
// shape (a small request, an answer of that size), with the 50th and 99th
// percentile of each; the same against host-sim's debug server (source pages, with
// host-sim's CPU); the budgeted pass over a 4 MiB locals reply of 65,536
// nodes next to copying it; and the CPU that 8 idle sessions use on their
// heartbeats.

#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"
#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/hub.hpp"
#include "zoredidaruv/src/debugger/protocol/locals_budget.hpp"
#include "zoredidaruv/src/debugger/server/channel.hpp"

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include "base/async/clock.hpp"
#include "base/bytes.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace dbg = zoredidaruv::debugger;
namespace ch = zoredidaruv::debugger::server::channel;
using Bytes = std::vector<std::uint8_t>;
using bench_support::run;
using Clock = std::chrono::steady_clock;

// ---- helpers -------------------------------------------------------------------------

void put_u32(Bytes& b, std::uint32_t v) { base::append_u32(b, v); }

void put_text(Bytes& b, std::u16string_view text) {
    // The prefix counts bytes, not characters, and the units follow high byte first. "VIEW" has
    // the prefix 8 and takes 12 bytes in all; an empty text is just a zero prefix.
    put_u32(b, static_cast<std::uint32_t>(2 * text.size()));
    for (char16_t c : text) {
        b.push_back(static_cast<std::uint8_t>(c >> 8));
        b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    }
}

// A source event frame of about `size` bytes in all.
Bytes source_event(std::size_t size) {
    Bytes payload;
    put_text(payload, u"VIEW");
    put_u32(payload, 1);
    // For a size of 1024 this leaves 984 bytes, or 492 units, and the finished frame has 1028
    // bytes. Callers therefore count answer.size() and not the size they asked for. A size below
    // 40 would wrap around.
    const std::size_t text_units = (size - 8 - 12 - 4 - 16) / 2;
    put_text(payload, std::u16string(text_units, u'x'));
    put_u32(payload, 0);
    put_u32(payload, 0);
    put_u32(payload, 0);
    put_u32(payload, 0);
    Bytes frame;
    put_u32(frame, 1504);
    // The length in the header covers the payload alone, without the 8 header bytes.
    // answer_requests reads frames by the same rule.
    put_u32(frame, static_cast<std::uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros, std::size_t bytes) {
    // A run that failed before its first sample has nothing to index, so it reports no counters.
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // Picks a sample by rank, without interpolation. With 200 samples p99 is the one at index 198,
    // and with a single sample both percentiles are that one.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A signed-on context filled in by hand, with no sign-on exchange. connected_pair uses the
// defaults, while host_session passes the user that host-sim is to accept.
zezuz::SignedOnContext plain_context(std::string user = "qdev", std::string password = "secret") {
    auto signon = std::make_shared<zezuz::connection::SignOnState>();
    signon->user_profile = std::move(user);
    signon->password = base::SecureString(std::string_view(password));
    signon->password_level = 2;
    zezuz::SignedOnContext ctx;
    ctx.host = std::make_shared<const std::string>("127.0.0.1");
    ctx.signon = signon;
    return ctx;
}

// The two ends of one loopback connection: the client as the transport a session is made from, the
// server as a plain socket that answer_requests drives.
struct Pair {
    zezuz::connection::HostTransport client;
    tcp::socket server;
};

asio::awaitable<Pair> connected_pair(asio::io_context& io) {
    // Port 0 lets the system pick a free port, which local_endpoint then reports. The acceptor
    // listens as soon as it is constructed.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket server(io);
    // A deferred operation does not start here but when it is invoked below. The connect completes
    // all the same, because the listening socket queues the connection until it is accepted.
    auto accepting = acceptor.async_accept(server, asio::deferred);
    auto client = co_await dbg::wire::connect_transport(plain_context(), "127.0.0.1", acceptor.local_endpoint().port());
    co_await std::move(accepting)(asio::use_awaitable);
    server.set_option(tcp::no_delay(true));  // as a debug server does
    co_return Pair{std::move(*client), std::move(server)};
}

// Builds by hand the session that hand_over yields in host_session, so the channel can be measured
// with no hub involved. Both halves come from the same transport, and reading and writing start
// out open.
dbg::hub::DebugServerSession fresh_session(zezuz::connection::HostTransport client) {
    auto [read_half, write_half] = dbg::wire::split(std::move(client));
    const std::uint64_t limit = 1024 * 1024;
    return {.read_half = std::move(read_half),
            .per_read_limit = limit,
            .read_deadline = dbg::seconds(15),
            .read_gate_open = true,
            .write_half = std::move(write_half),
            .writer = {.open = true, .byte_limit = limit, .write_deadline = dbg::seconds(15)},
            .limits = {.frame_byte_limit = limit, .deadline = dbg::seconds(15)},
            .server_data_version = 7.60001};
}

// The in-process debug server: answers every request but the start and
// heartbeats with `answer`, heartbeats with their number.
asio::awaitable<void> answer_requests(tcp::socket& server, const Bytes& answer) {
    for (;;) {
        std::array<std::uint8_t, 8> header{};
        boost::system::error_code ec;
        // Errors go into ec instead of being thrown, so closing the socket ends this coroutine
        // quietly. It holds references to the socket and the answer, so both must live until it
        // has been joined.
        co_await asio::async_read(server, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // The header is two 32-bit values, the kind at offset 0 and the payload length at offset
        // 4. The payload has to be read even when it is not used, or the next header would be
        // taken from the middle of it.
        Bytes payload(*base::load_u32_at(header, 4));
        if (!payload.empty())
            co_await asio::async_read(server, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const auto kind = *base::load_u32_at(header, 0);
        // The start gets no answer. ChannelRoundTrip does not wait for an event after it, so an
        // answer here would put every later request one event behind.
        if (kind == 501) continue;
        if (kind == 541) {
            Bytes beat;
            put_u32(beat, 1534);
            // The declared length is fixed at 4, so the echoed heartbeat payload has to be four
            // bytes for the framing to hold.
            put_u32(beat, 4);
            beat.insert(beat.end(), payload.begin(), payload.end());
            co_await asio::async_write(server, asio::buffer(beat), asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await asio::async_write(server, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
    }
}

// The smallest request, a kind with no payload. RawSocketExchange writes the same kind and an
// empty length as eight raw bytes.
ch::NativeCommand inspection() { return {ch::CommandKind::Inspection, 512, {}}; }

// ---- the channel next to a raw socket ------------------------------------------------

// An event of a kind the decoder passes on as it came, of `size` bytes in all:
// the channel's own cost without the conversion of a source text.
Bytes undecoded_event(std::size_t size) {
    Bytes frame;
    put_u32(frame, 1503);
    put_u32(frame, static_cast<std::uint32_t>(size - 8));
    // Keeps the 8 header bytes and fills up to size with 'x', so the frame has exactly the size
    // asked for. The size must be at least 8.
    frame.resize(size, 'x');
    return frame;
}

void ChannelRoundTrip(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    asio::io_context io;
    // The second benchmark argument picks the answer. Comparing the two at 1 MiB shows what
    // converting the text adds.
    const Bytes answer = state.range(1) ? source_event(size) : undecoded_event(size);
    std::vector<double> micros;
    // The coroutine reaches its captures through the lambda object. That temporary lives until the
    // full expression ends, so run must finish the coroutine before it returns.
    run(io, [&]() -> asio::awaitable<bool> {
        auto pair = co_await connected_pair(io);
        auto state_record = ch::make_channel_state();
        auto channel = ch::open_persistent_channel(io.get_executor(), fresh_session(std::move(pair.client)),
                                                   state_record, base::async::steady_clock());
        auto server = base::async::spawn(io.get_executor(), answer_requests(pair.server, answer));
        auto [cancel_tx, cancel] = dbg::cancellation_signal();
        // The start goes out before the loop, so it is in none of the samples.
        ch::NativeCommand start{ch::CommandKind::Start, 501, {}};
        (void)co_await ch::round_trip(*channel, std::move(start), cancel);
        for (auto _ : state) {
            const auto t0 = Clock::now();
            auto written = co_await ch::round_trip(*channel, inspection(), cancel);
            // round_trip reports on the written request and the answer arrives separately as a
            // controller event. A sample therefore needs both awaits.
            auto event = co_await ch::watch_controller(*channel);
            micros.push_back(since(t0));
            if (!written || !event) {
                state.SkipWithError("the channel ended");
                break;
            }
        }
        co_await ch::signal_shutdown(*channel);
        // Closing the socket ends the read pending in answer_requests, and join then waits for it
        // to return. Without the close the join would have nothing to wake it, should the
        // connection still be open.
        pair.server.close();
        co_await server.join();
        co_return true;
    }());
    report_percentiles(state, micros, answer.size());
}

void RawSocketExchange(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    asio::io_context io;
    const Bytes answer = source_event(size);
    std::vector<double> micros;
    run(io, [&]() -> asio::awaitable<bool> {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(io), server(io);
        auto accepting = acceptor.async_accept(server, asio::deferred);
        co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await std::move(accepting)(asio::use_awaitable);
        client.set_option(tcp::no_delay(true));
        server.set_option(tcp::no_delay(true));
        // Takes the socket and the answer as parameters and captures nothing, so the coroutine
        // does not depend on the lambda object staying alive.
        auto echo = [](tcp::socket& server, const Bytes& answer) -> asio::awaitable<void> {
            std::array<std::uint8_t, 8> request{};
            for (;;) {
                boost::system::error_code ec;
                co_await asio::async_read(server, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                co_await asio::async_write(server, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            }
        };
        auto serving = base::async::spawn(io.get_executor(), echo(server, answer));
        // The bytes 0, 0, 2, 0 are 2 * 256 = 512, the kind used by inspection, followed by a
        // length of zero.
        const std::array<std::uint8_t, 8> request{0, 0, 2, 0, 0, 0, 0, 0};
        // As large as the whole answer. async_read completes when the buffer is full, so a sample
        // ends with the last byte and not with the first segment.
        Bytes in(answer.size());
        for (auto _ : state) {
            const auto t0 = Clock::now();
            co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
            co_await asio::async_read(client, asio::buffer(in), asio::use_awaitable);
            micros.push_back(since(t0));
        }
        // The server side sees the end of the stream, its read fails, and the echo coroutine
        // returns so that the join can complete.
        client.close();
        co_await serving.join();
        co_return true;
    }());
    report_percentiles(state, micros, answer.size());
}

// ---- against host-sim ------------------------------------------------------------------

boost::json::object host_model() {
    // The names here are repeated elsewhere and must stay in step: host_session launches PAGES in
    // DBGLIB, and HostSimSourcePage asks for the two views by id. Malformed JSON makes parse
    // throw.
    return boost::json::parse(R"JSON({
      "logLevel": "info",
      "libraries": [{"name": "DBGLIB"}],
      "programs": [{"library": "DBGLIB", "name": "PAGES", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
        "modules": [{"name": "PAGES",
          "views": [{"id": "WIDE.SRC", "kind": "SOURCE", "generate": {"lines": 512, "width": 1000}},
                    {"id": "NARROW.SRC", "kind": "LISTING", "generate": {"lines": 512, "width": 500}}],
          "procedures": [{"name": "PAGES", "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]}]
    })JSON")
        .as_object();
}

// What a benchmark needs to talk to host-sim: the open channel and both ends of its cancellation
// signal. The channel is optional because host_session creates the struct before the channel
// exists.
struct HostSession {
    std::optional<ch::NativeChannel> channel;
    dbg::CancellationSender cancel_tx;
    dbg::CancellationReceiver cancel;
};

// Goes the full way to a halted program: connect to the hub, hand over to the debug server, open
// the channel, send the start, take the first events. Each stage consumes the result of the one
// before, and a failure at any of them returns its error.
asio::awaitable<dbg::Result<HostSession>> host_session(asio::io_context& io, const hostsim::testing::HostSim& sim) {
    HostSession s;
    auto [tx, rx] = dbg::cancellation_signal();
    s.cancel_tx = std::move(tx);
    s.cancel = rx;
    auto ctx = plain_context("testuser", "Secret1");
    auto credentials = dbg::dap::native::debugger_credentials(ctx);
    dbg::hub::HubConnectRequest request{
        *credentials, {}, *dbg::hub::new_hub_endpoint("127.0.0.1", sim.port("debughub")), s.cancel};
    auto hub = co_await dbg::hub::connect_hub(std::move(request), base::async::steady_clock());
    if (!hub) co_return std::unexpected(hub.error().error);
    dbg::hub::HandoverRequest handover{std::move(*hub), *credentials, {}, s.cancel};
    auto session = co_await dbg::hub::hand_over(std::move(handover), base::async::steady_clock());
    if (!session) co_return std::unexpected(session.error());
    auto channel = ch::open_persistent_channel(io.get_executor(), std::move(*session), ch::make_channel_state(),
                                               base::async::steady_clock());
    if (!channel) co_return std::unexpected(channel.error());
    s.channel.emplace(std::move(*channel));
    base::SecureBuffer start;
    // Library and program, as host_model defines them. The order of the strings and numbers is the
    // layout of the request, so they cannot be rearranged.
    for (auto text : {"DBGLIB", "PAGES"}) (void)dbg::dap::native::encode_request_string(start, text);
    base::append_u32(start, 0);
    for (auto text : {"", "*SUBMIT", "", "", "", ""}) (void)dbg::dap::native::encode_request_string(start, text);
    base::append_u32(start, 0);
    ch::NativeCommand launch{ch::CommandKind::Start, 501, std::move(start)};
    if (auto written = co_await ch::round_trip(*s.channel, std::move(launch), s.cancel); !written)
        co_return std::unexpected(written.error());
    // Both events must be taken here. If one were left in the channel, the first watch_controller
    // in HostSimSourcePage would return it in place of the source page.
    for (int i = 0; i < 2; ++i)  // Started, then the start-up halt
        if (auto e = co_await ch::watch_controller(*s.channel); !e) co_return std::unexpected(e.error());
    co_return s;
}

void HostSimSourcePage(benchmark::State& state) {
    const bool wide = state.range(0) != 0;
    auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None, .extra = host_model()});
    if (!sim) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    asio::io_context io;
    std::vector<double> micros;
    std::size_t bytes = 0;
    const bench::HostSimCpu cpu(**sim);
    run(io, [&]() -> asio::awaitable<bool> {
        auto s = co_await host_session(io, **sim);
        if (!s) {
            state.SkipWithError(s.error().display().c_str());
            co_return false;
        }
        for (auto _ : state) {
            // Built anew for each request because it is moved into the command. The clock for the
            // percentiles starts after this, though the loop's own time includes it.
            base::SecureBuffer page;
            (void)dbg::dap::native::encode_request_string(page, wide ? "WIDE.SRC" : "NARROW.SRC");
            base::append_u32(page, 1);
            // The wide page is 512 lines of 1000 characters, 1,024,000 bytes at two bytes each and
            // so just under 1 MiB. The narrow page is one line of 500, or 1000 bytes.
            base::append_u32(page, wide ? 512 : 1);
            base::append_u32(page, 1);
            const auto t0 = Clock::now();
            ch::NativeCommand request{ch::CommandKind::Inspection, 505, std::move(page)};
            auto written = co_await ch::round_trip(*s->channel, std::move(request), s->cancel);
            auto event = co_await ch::watch_controller(*s->channel);
            micros.push_back(since(t0));
            // Checks the type of the event too, so that some other event is not timed as if it
            // were a page.
            if (!written || !event || !std::holds_alternative<dbg::protocol::SourceEvent>(*event)) {
                state.SkipWithError("no source page");
                break;
            }
            // Two bytes for each unit of text, leaving out the header and the other fields. The
            // same page is requested every time, so the last value stands for all iterations.
            bytes = 2 * std::get<dbg::protocol::SourceEvent>(*event).text.size();
        }
        co_await ch::signal_shutdown(*s->channel);
        co_return true;
    }());
    cpu.report(state);
    report_percentiles(state, micros, bytes);
}

// ---- the large locals reply ------------------------------------------------------------

Bytes locals_payload() {
    // 65,536 nodes of 62 bytes (texts of a few characters): 3.9 MiB, under the 4 MiB of the one large reply.
    Bytes p;
    put_text(p, u"VIEW");
    for (int i = 0; i < 3; ++i) put_u32(p, 0);
    // The node count must match the number of nodes written by the loop below.
    put_u32(p, 65536);
    for (int i = 0; i < 65536; ++i) {
        // One node adds up as 6 + 4 + 12 + 12 + 4 + 16 + 4 + 4 = 62 bytes. With the 28 bytes in
        // front, the payload is 65,536 * 62 + 28 = 4,063,260 bytes, below the 4,194,304 of 4 MiB.
        put_text(p, u"V");
        put_u32(p, 1);
        put_text(p, u"NAME");
        put_text(p, u"NAME");
        put_u32(p, 7);
        put_text(p, u"123456");
        put_text(p, u"");
        put_u32(p, 0);
    }
    return p;
}

void DecodeIndexedLocals(benchmark::State& state) {
    const Bytes payload = locals_payload();
    for (auto _ : state) {
        // The decoder takes the frame by move, so a new one is made per iteration and the copy is
        // part of the time. CopyLocalsPayload measures that copy alone, and the difference is the
        // cost of the pass.
        dbg::wire::NativeFrame frame{1508, base::SecureBuffer(std::span<const std::uint8_t>(payload))};
        auto event = dbg::protocol::locals_budget::decode_locals_event(std::move(frame), 7.60001);
        // The budgeted pass is being measured only if the reply comes back in the indexed form, so
        // any other outcome ends the run with an error.
        if (!event || !std::holds_alternative<dbg::protocol::IndexedLocalsEvent>(*event)) {
            state.SkipWithError("not the indexed form");
            break;
        }
        benchmark::DoNotOptimize(event);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void CopyLocalsPayload(benchmark::State& state) {
    const Bytes payload = locals_payload();
    for (auto _ : state) {
        // What the pass starts from as well: the payload in a buffer of its own.
        base::SecureBuffer copy{std::span<const std::uint8_t>(payload)};
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

// ---- idle sessions ----------------------------------------------------------------------

double process_cpu_seconds() {
    // User and system time of the whole process, all threads together. A difference between two
    // calls is therefore the CPU used by all sessions at once.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void IdleHeartbeatingSessions(benchmark::State& state) {
    constexpr int kSessions = 8;
    constexpr auto kIdle = std::chrono::seconds(5);
    auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None, .extra = host_model()});
    if (!sim) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    asio::io_context io;
    for (auto _ : state) {
        run(io, [&]() -> asio::awaitable<bool> {
            std::vector<HostSession> sessions;
            // All sessions are up before the first CPU reading, so connecting and launching are
            // not counted as idle cost.
            for (int i = 0; i < kSessions; ++i) {
                auto s = co_await host_session(io, **sim);
                if (!s) {
                    state.SkipWithError(s.error().display().c_str());
                    co_return false;
                }
                sessions.push_back(std::move(*s));
            }
            const bench::HostSimCpu cpu(**sim);
            const double cpu_before = process_cpu_seconds();
            asio::steady_timer idle(io, kIdle);
            // Suspends this coroutine alone. The io_context keeps running and serves the
            // heartbeats; a blocking sleep would hold them up.
            co_await idle.async_wait(asio::use_awaitable);
            const double seconds = std::chrono::duration<double>(kIdle).count();
            // CPU seconds per second of waiting, for the eight sessions together: 0.05 s used over
            // the 5 s gives 0.01.
            state.counters["client_cpu_per_s"] = (process_cpu_seconds() - cpu_before) / seconds;
            // The host's figure may be unavailable, and then its counter is left out instead of
            // being shown as zero.
            if (auto host = cpu.seconds()) state.counters["hostsim_cpu_per_s"] = *host / seconds;
            for (auto& s : sessions) {
                // Has to be asked before the shutdown, which ends the session itself. A session
                // that ended during the wait would make the CPU figure cover fewer than eight.
                if (ch::recorded_end(*s.channel)) state.SkipWithError("a session ended while idle");
                co_await ch::signal_shutdown(*s.channel);
            }
            co_return true;
        }());
    }
}

// Second argument: 1 a source event (its text converted), 0 an event passed on undecoded.
BENCHMARK(ChannelRoundTrip)->Args({1024, 1})->Args({1024 * 1024, 1})->Args({1024 * 1024, 0})->UseRealTime();
// Real time is used for the socket benchmarks because much of an exchange is spent waiting, which
// CPU time would not show.
BENCHMARK(RawSocketExchange)->Arg(1024)->Arg(1024 * 1024)->UseRealTime();
// Argument 0 asks for the narrow page and 1 for the wide one.
BENCHMARK(HostSimSourcePage)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(DecodeIndexedLocals)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyLocalsPayload)->Unit(benchmark::kMillisecond);
// A single iteration is fixed because it already waits five seconds. The result lies in the
// counters and not in the elapsed time.
BENCHMARK(IdleHeartbeatingSessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
