// The DAP session's message codec and a stepping session through the debug
// pipe.
//
// Codec: a stackTrace response of 1 KiB, 64 KiB and 4 MiB (frames whose
// members are out of key order, so the sorted writer has work) decoded from
// its text (parse, envelope checks and compact size), measured alone and
// encoded, next to Boost.JSON's own parse and serialize of the same text.
//
// Stepping: a connection of the debug pipe (a socket pair in place of the
// pipe) with the real DAP session and native session run, on a runtime of
// the size the mount gives its debug pipes, a program
// launched on host-sim and stepped with `next` until each `stopped`
// arrives: p50 and p99 of that round trip, next to four raw socket echoes
// of the same sizes, one after another (the request; its response, the
// continued and the stopped event), and to one exchange of the same frames
// (the request answered with the other three at once). Then `continue` to the end of a launched program, and
// a 20,000-line view read in 40 pages next to iconv converting the same text
// from UTF-16BE to UTF-8.
// host-sim's CPU per iteration is `hostsim_cpu`.

#include "bench/bench_run.hpp"
#include "bench/dap_frames.hpp"
#include "bench/debug_pipe_client.hpp"
#include "bench/hostsim_cpu.hpp"

#include "mount/src/debug_pipe/connection.hpp"
#include "mount/src/debug_pipe/debugger_session.hpp"
#include "mount/src/debug_pipe/registry.hpp"
#include "mount/src/debug_pipe/service.hpp"

#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/session_run.hpp"

#include "base/async/runtime.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iconv.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace json = boost::json;
namespace message = zoredidaruv::debugger::dap::message;

// ---- codec ------------------------------------------------------------------

// A stackTrace response of about `size` bytes.
std::string stack_trace_text(std::size_t size) {
    json::array frames;
    json::object response{
        {"type", "response"}, {"seq", 7}, {"request_seq", 6}, {"success", true}, {"command", "stackTrace"}};
    std::size_t length = json::serialize(response).size() + 40;
    for (int i = 0; length < size; ++i) {
        json::object frame{{"name", "DBGLIB/ORDERS:PROC" + std::to_string(i)},
                           {"line", 100 + i},
                           {"id", i + 1},
                           {"column", 1},
                           {"source", json::object{{"sourceReference", 1},
                                                   {"name", "DBGLIB/ORDERS:ORDERS (SOURCE)"},
                                                   {"presentationHint", "normal"}}}};
        length += json::serialize(frame).size() + 1;
        frames.push_back(std::move(frame));
    }
    response["body"] = json::object{{"totalFrames", frames.size()}, {"stackFrames", std::move(frames)}};
    return json::serialize(response);
}

void size_args(benchmark::internal::Benchmark* b) { b->Arg(1 << 10)->Arg(64 << 10)->Arg(4 << 20); }

void BM_DecodeBody(benchmark::State& state) {
    const auto text = stack_trace_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto decoded = message::decode_body(text);
        if (!decoded) {
            state.SkipWithError("refused");
            break;
        }
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBody)->Apply(size_args);

void BM_BoostJsonParse(benchmark::State& state) {
    const auto text = stack_trace_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParse)->Apply(size_args);

// The envelope checks and the compact size of a value already parsed.
void BM_ValidateAndMeasure(benchmark::State& state) {
    const auto text = stack_trace_text(static_cast<std::size_t>(state.range(0)));
    const auto value = json::parse(text);
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = value;
        state.ResumeTiming();
        auto decoded = message::decode_message(std::move(copy));
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateAndMeasure)->Apply(size_args);

void BM_CompactSize(benchmark::State& state) {
    const auto value = json::parse(stack_trace_text(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(message::compact_size(value, message::kMaxMessageBytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_CompactSize)->Apply(size_args);

void BM_EncodeMessage(benchmark::State& state) {
    auto decoded = message::decode_body(stack_trace_text(static_cast<std::size_t>(state.range(0))));
    if (!decoded) {
        state.SkipWithError("refused");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(message::encode_message(*decoded));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * decoded->size));
}
BENCHMARK(BM_EncodeMessage)->Apply(size_args);

void BM_BoostJsonSerialize(benchmark::State& state) {
    const auto value = json::parse(stack_trace_text(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(json::serialize(value));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_BoostJsonSerialize)->Apply(size_args);

// ---- stepping through the debug pipe --------------------------------------------

using bench::DebugHost;
using bench::PipeClient;
using bench::report_percentiles;
using bench::start_debug_host;
using Steady = std::chrono::steady_clock;

constexpr const char* kModel = R"JSON({
  "libraries": [{"name": "DBGLIB"}],
  "programs": [
    {"library": "DBGLIB", "name": "STEPLOOP", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "STEPLOOP",
       "pcml": "<pcml version=\"6.0\"><program name=\"STEPLOOP\" path=\"/QSYS.LIB/DBGLIB.LIB/STEPLOOP.PGM\"></program></pcml>",
       "views": [{"id": "STEPLOOP.SRC", "kind": "SOURCE", "main": true, "lines": ["top:", "  count += 1;", "  goto top;"]}],
       "procedures": [{"name": "STEPLOOP", "statements": [{"line": 1}, {"line": 2}, {"line": 3, "jump": 1}]}]}]},
    {"library": "DBGLIB", "name": "ENDER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "ENDER",
       "pcml": "<pcml version=\"6.0\"><program name=\"ENDER\" path=\"/QSYS.LIB/DBGLIB.LIB/ENDER.PGM\"></program></pcml>",
       "views": [{"id": "ENDER.SRC", "kind": "SOURCE", "main": true, "lines": ["x = 1;", "return;"]}],
       "procedures": [{"name": "ENDER", "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "LONGVIEW", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "LONGVIEW",
       "pcml": "<pcml version=\"6.0\"><program name=\"LONGVIEW\" path=\"/QSYS.LIB/DBGLIB.LIB/LONGVIEW.PGM\"></program></pcml>",
       "views": [{"id": "LONGVIEW.SRC", "kind": "SOURCE", "main": true,
                  "generate": {"lines": 20000, "width": 20, "text": "line"}}],
       "procedures": [{"name": "LONGVIEW", "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]}
  ]
})JSON";

DebugHost& debug_host() {
    static DebugHost host = start_debug_host(kModel);
    return host;
}

// The sizes of one step's four frames, from the last session's stepping.
std::array<std::size_t, 4>& step_frame_sizes() {
    static std::array<std::size_t, 4> sizes{96, 80, 90, 100};
    return sizes;
}

void BM_NextToStopped(benchmark::State& state) {
    auto& host = debug_host();
    if (!host.context) return state.SkipWithError(host.error.c_str());
    // The debug pipe's runtime, as the mount runs it.
    base::async::Runtime runtime(bench::debug_runtime_options());
    PipeClient client(runtime, host);
    if (!client.ready()) return state.SkipWithError("no debugReady");
    const auto thread = client.launch("STEPLOOP");
    if (!thread) return state.SkipWithError("the launch did not stop at entry");
    const std::string arguments = R"({"threadId":)" + std::to_string(*thread) + "}";
    std::vector<double> micros;
    const bench::HostSimCpu cpu(*host.sim);
    const bench::ProcessUsage usage;
    for (auto _ : state) {
        client.sizes().clear();
        const auto started = Steady::now();
        if (!client.send("next", arguments) || !client.until("stopped")) return state.SkipWithError("no stop");
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - started).count());
        if (client.sizes().size() >= 3) {
            auto& sizes = step_frame_sizes();
            sizes[0] = client.last_request();
            for (std::size_t i = 0; i < 3; ++i) sizes[i + 1] = client.sizes()[client.sizes().size() - 3 + i];
        }
    }
    cpu.report(state);
    usage.report(state);
    report_percentiles(state, micros);
    // QV_BENCH_IDLE_MS: the session then stays stopped that long, and the
    // CPU both sides use meanwhile (heartbeats only) is reported in
    // milliseconds: the looks before sleeping must leave an idle session idle.
    if (const char* idle = std::getenv("QV_BENCH_IDLE_MS")) {
        const bench::HostSimCpu idle_host(*host.sim);
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(idle, nullptr, 10)));
        ::getrusage(RUSAGE_SELF, &after);
        const auto millis = [](const rusage& u) {
            return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-3;
        };
        state.counters["idle_process_ms"] = millis(after) - millis(before);
        if (auto used = idle_host.seconds()) state.counters["idle_hostsim_ms"] = *used * 1e3;
    }
    client.disconnect();
}
BENCHMARK(BM_NextToStopped)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Times `round` on one socket of a pair while a thread runs `serve` on the
// other; shutting the pair down ends the thread.
template <typename Serve, typename Round>
void socket_pair_rounds(benchmark::State& state, Serve serve, Round round) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return state.SkipWithError("socketpair");
    std::thread server([&serve, fd = fds[1]] { serve(fd); });
    std::vector<double> micros;
    const bench::ProcessUsage usage;
    for (auto _ : state) {
        const auto started = Steady::now();
        if (!round(fds[0])) break;
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - started).count());
    }
    usage.report(state);
    report_percentiles(state, micros);
    ::shutdown(fds[0], SHUT_RDWR);
    server.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// The request and three answers of a step's sizes, echoed by a thread over a
// socket pair.
void BM_RawSocketStepEcho(benchmark::State& state) {
    const auto sizes = step_frame_sizes();
    const auto body_of = [](std::size_t size) { return std::string(size, 'x'); };
    const std::string request = bench::frame(body_of(sizes[0]));
    std::string pending, body;
    socket_pair_rounds(
        state,
        [&](int fd) {
            std::string pending, body;
            while (bench::read_frame(fd, pending, body))
                for (std::size_t i = 1; i < 4; ++i)
                    if (!bench::send_all(fd, bench::frame(body_of(sizes[i])))) return;
        },
        [&](int fd) {
            bool ok = bench::send_all(fd, request);
            for (std::size_t i = 1; ok && i < 4; ++i) ok = bench::read_frame(fd, pending, body);
            return ok;
        });
}
BENCHMARK(BM_RawSocketStepEcho)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Four echoes one after another over a socket pair, one of each of a step's
// message sizes (the request, its response, the continued and the stopped
// event): each frame sent, read back whole by a thread and returned to the
// sender before the next goes.
void BM_RawSocketFourEchoes(benchmark::State& state) {
    const auto sizes = step_frame_sizes();
    std::array<std::string, 4> frames;
    for (std::size_t i = 0; i < 4; ++i) frames[i] = bench::frame(std::string(sizes[i], 'x'));
    std::string pending, body;
    socket_pair_rounds(
        state,
        [](int fd) {
            std::string pending, body;
            while (bench::read_frame(fd, pending, body))
                if (!bench::send_all(fd, bench::frame(body))) return;
        },
        [&](int fd) {
            bool ok = true;
            for (std::size_t i = 0; ok && i < 4; ++i)
                ok = bench::send_all(fd, frames[i]) && bench::read_frame(fd, pending, body) &&
                     body.size() == sizes[i];
            return ok;
        });
}
BENCHMARK(BM_RawSocketFourEchoes)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A launched program continued from its entry stop to its end (`terminated`).
void BM_ContinueToEnd(benchmark::State& state) {
    auto& host = debug_host();
    if (!host.context) return state.SkipWithError(host.error.c_str());
    // The debug pipe's runtime, as the mount runs it.
    base::async::Runtime runtime(bench::debug_runtime_options());
    std::vector<double> micros;
    const bench::HostSimCpu cpu(*host.sim);
    for (auto _ : state) {
        state.PauseTiming();
        auto client = std::make_unique<PipeClient>(runtime, host);
        const auto thread = client->ready() ? client->launch("ENDER") : std::nullopt;
        if (!thread) return state.SkipWithError("the launch did not stop at entry");
        state.ResumeTiming();
        const auto started = Steady::now();
        if (!client->send("continue", R"({"threadId":)" + std::to_string(*thread) + "}") ||
            !client->until("terminated"))
            return state.SkipWithError("no end");
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - started).count());
        state.PauseTiming();
        client->disconnect();
        client.reset();
        state.ResumeTiming();
    }
    cpu.report(state);
    report_percentiles(state, micros);
}
BENCHMARK(BM_ContinueToEnd)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A 20,000-line SOURCE view (about 420 KB, 40 pages of 512 lines) read with
// `source` in a new session each time, so no page comes from the cache.
void BM_SourceViewOf20000Lines(benchmark::State& state) {
    auto& host = debug_host();
    if (!host.context) return state.SkipWithError(host.error.c_str());
    // The debug pipe's runtime, as the mount runs it.
    base::async::Runtime runtime(bench::debug_runtime_options());
    const bench::HostSimCpu cpu(*host.sim);
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto client = std::make_unique<PipeClient>(runtime, host);
        const auto thread = client->ready() ? client->launch("LONGVIEW") : std::nullopt;
        if (!thread) return state.SkipWithError("the launch did not stop at entry");
        auto trace = client->send("stackTrace", R"({"threadId":)" + std::to_string(*thread) + "}")
                         ? client->until("stackTrace")
                         : std::nullopt;
        if (!trace) return state.SkipWithError("no stack trace");
        const auto reference =
            trace->at("body").at("stackFrames").at(0).at("source").at("sourceReference").to_number<std::int64_t>();
        state.ResumeTiming();
        auto source = client->send("source", R"({"sourceReference":)" + std::to_string(reference) + "}")
                          ? client->until("source")
                          : std::nullopt;
        if (!source || !source->at("success").as_bool()) return state.SkipWithError("the view was not read");
        bytes = source->at("body").at("content").as_string().size();
        state.PauseTiming();
        client->disconnect();
        client.reset();
        state.ResumeTiming();
    }
    state.counters["view_bytes"] = static_cast<double>(bytes);
    cpu.report(state);
}
BENCHMARK(BM_SourceViewOf20000Lines)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same amount of text converted by iconv from UTF-16BE to UTF-8.
void BM_IconvUtf16beToUtf8(benchmark::State& state) {
    std::string text;
    for (int line = 1; line <= 20000; ++line) {
        std::string row = "line " + std::to_string(line);
        row.resize(20, ' ');
        text += row + "\n";
    }
    std::string utf16;
    for (unsigned char c : text) utf16 += {'\0', static_cast<char>(c)};
    iconv_t converter = ::iconv_open("UTF-8", "UTF-16BE");
    if (converter == reinterpret_cast<iconv_t>(-1)) return state.SkipWithError("iconv_open");
    std::string out(utf16.size(), '\0');
    for (auto _ : state) {
        char* in = utf16.data();
        std::size_t in_left = utf16.size();
        char* to = out.data();
        std::size_t out_left = out.size();
        ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
        if (::iconv(converter, &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1)) {
            state.SkipWithError("iconv");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    ::iconv_close(converter);
    state.counters["view_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_IconvUtf16beToUtf8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
