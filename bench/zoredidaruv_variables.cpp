// The debugger's values at a stop, through the debug pipe against host-sim
// (a socket pair in place of the pipe, the real DAP session and native
// session run):
//
// - An array of 10,000 elements paged in windows of 256: the time per page
//   (each read from the host once), next to one raw socket echo of the same
//   bytes: those of the DAP request and its response, and all the page
//   moves (the host's request and receipt as well); beside it, where that time goes:
//   the same page answered from the window the stop kept (no host exchange),
//   and a window of one element read from the host.
// - The first page of a Locals tree of 2,048 and 4,096 nodes, plain (the
//   tree form) and indexed (values of about 1 KiB, 4 MiB at 4,096 nodes),
//   read at a fresh stop, next to serialising the same rows once.
// - 128 breakpoints set and removed again (256 writes, each confirmed by
//   its receipt), next to 256 socket echoes.
// - A setVariable round trip (the target read, the write and its
//   read-back), next to two socket echoes.
// host-sim's CPU per iteration is `hostsim_cpu`; the pages and the echoes
// also report the median and 99th percentile of one (p50_us, p99_us).

#include "bench/debug_pipe_client.hpp"
#include "bench/hostsim_cpu.hpp"

#include "mount/src/debug_pipe/service.hpp"

#include <boost/json/serialize.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace json = boost::json;
using bench::DebugHost;
using bench::PipeClient;
using Steady = std::chrono::steady_clock;

// The CPU seconds of this whole process (the DAP session, the owner and
// the channel as well as the client's thread) per iteration, as
// `process_cpu`.
class ProcessCpu {
public:
    ProcessCpu() : start_(now()) {}
    void report(benchmark::State& state) const {
        state.counters["process_cpu"] = benchmark::Counter(now() - start_, benchmark::Counter::kAvgIterations);
    }

private:
    static double now() {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    double start_;
};

// Programs of the model: VALUES (an array of 10,000, a counter, 200
// executable lines for breakpoints); L2048, L4096 (plain Locals of small
// integers); X2048, X4096 (Locals of 1 KiB values, the indexed form).
std::string variables_model() {
    const auto program = [](const std::string& name, json::array variables, int lines) {
        json::array text, statements;
        for (int line = 1; line <= lines; ++line) {
            text.push_back(json::string("line " + std::to_string(line)));
            json::object statement{{"line", line}};
            if (line == lines) statement["jump"] = 1;
            statements.push_back(std::move(statement));
        }
        return json::object{
            {"library", "DBGLIB"},
            {"name", name},
            {"attribute", "RPGLE"},
            {"minParameters", 0},
            {"maxParameters", 0},
            {"modules",
             json::array{json::object{
                 {"name", name},
                 {"pcml", "<pcml version=\"6.0\"><program name=\"" + name + "\" path=\"/QSYS.LIB/DBGLIB.LIB/" + name +
                              ".PGM\"></program></pcml>"},
                 {"views", json::array{json::object{
                               {"id", name}, {"kind", "SOURCE"}, {"main", true}, {"lines", std::move(text)}}}},
                 {"procedures", json::array{json::object{{"name", name},
                                                         {"view", 0},
                                                         {"variables", std::move(variables)},
                                                         {"statements", std::move(statements)}}}}}}}};
    };
    const auto scalars = [](int count, bool wide) {
        json::array variables;
        for (int i = 1; i <= count; ++i) {
            if (wide)
                variables.push_back(json::object{{"name", "V" + std::to_string(i)},
                                                 {"type", "CHAR"},
                                                 {"length", 480},
                                                 {"value", "value " + std::to_string(i)}});
            else
                variables.push_back(
                    json::object{{"name", "V" + std::to_string(i)}, {"type", "INT4"}, {"value", std::to_string(i)}});
        }
        return variables;
    };
    json::array values{
        json::object{{"name", "QTY"}, {"type", "INT4"}, {"value", "7"}},
        json::object{
            {"name", "BIG"}, {"type", "ARRAY"}, {"element", json::object{{"type", "INT4"}}}, {"count", 10000}}};
    json::array programs{program("VALUES", std::move(values), 200), program("L2048", scalars(2048, false), 2),
                         program("L4096", scalars(4096, false), 2), program("X2048", scalars(2048, true), 2),
                         program("X4096", scalars(4096, true), 2)};
    return json::serialize(
        json::object{{"libraries", json::array{json::object{{"name", "DBGLIB"}}}}, {"programs", std::move(programs)}});
}

DebugHost& debug_host() {
    static const std::string model = variables_model();
    static DebugHost host = bench::start_debug_host(model.c_str());
    return host;
}

// A stop's frame and its Locals reference.
struct Stop {
    std::int64_t frame = 0;
    std::int64_t locals = 0;
    std::int64_t source = 0;
};

std::optional<Stop> inspect_stop(PipeClient& client, std::int64_t thread) {
    if (!client.send("stackTrace", R"({"threadId":)" + std::to_string(thread) + "}")) return std::nullopt;
    auto trace = client.until("stackTrace");
    if (!trace || !trace->at("success").as_bool()) return std::nullopt;
    Stop stop;
    const auto& frame = trace->at("body").at("stackFrames").at(0);
    stop.frame = frame.at("id").to_number<std::int64_t>();
    stop.source = frame.at("source").at("sourceReference").to_number<std::int64_t>();
    if (!client.send("scopes", R"({"frameId":)" + std::to_string(stop.frame) + "}")) return std::nullopt;
    auto scopes = client.until("scopes");
    if (!scopes || !scopes->at("success").as_bool()) return std::nullopt;
    stop.locals = scopes->at("body").at("scopes").at(0).at("variablesReference").to_number<std::int64_t>();
    return stop;
}

// Steps to the next stop and inspects it.
std::optional<Stop> next_stop(PipeClient& client, std::int64_t thread) {
    if (!client.send("next", R"({"threadId":)" + std::to_string(thread) + "}") || !client.until("stopped"))
        return std::nullopt;
    return inspect_stop(client, thread);
}

// A session of the debug pipe launched to its entry stop, inspected.
struct Launched {
    // The debug pipe's runtime, as the mount runs it.
    explicit Launched(const char* program) : runtime(bench::debug_runtime_options()) {
        auto& host = debug_host();
        if (!host.context) {
            error = host.error;
            return;
        }
        client = std::make_unique<PipeClient>(runtime, host);
        if (const auto launched = client->ready() ? client->launch(program) : std::nullopt) {
            thread = *launched;
            stop = inspect_stop(*client, thread);
        }
        if (!stop) error = "the launch did not stop at entry";
    }
    // The client goes first: its end waits on the runtime.
    base::async::Runtime runtime;
    std::unique_ptr<PipeClient> client;
    std::int64_t thread = 0;
    std::optional<Stop> stop;
    std::string error;
};

std::optional<json::object> variables(PipeClient& client, std::int64_t reference, std::string paging = "") {
    if (!client.send("variables", R"({"variablesReference":)" + std::to_string(reference) + paging + "}"))
        return std::nullopt;
    auto answer = client.until("variables");
    if (!answer || !answer->at("success").as_bool()) return std::nullopt;
    return answer;
}

// The native frames host-sim's debug server has received so far, by kind
// (heartbeats left out).
std::map<std::string, double> host_frames(DebugHost& host) {
    std::map<std::string, double> out;
    auto answer = host.sim->control(json::object{{"debugFrames", true}});
    if (!answer || !answer->contains("frames") || !answer->at("frames").is_object()) return out;
    for (const auto& [kind, n] : answer->at("frames").as_object())
        if (kind != "541" && n.is_number()) out[std::string(kind)] = n.to_number<double>();
    return out;
}

// Frames of these sizes echoed by a thread over a socket pair: one
// request, then `answers` frames back, `rounds` times per iteration.
struct EchoSizes {
    std::size_t request = 0;
    std::vector<std::size_t> answers;
};

void echo_rounds(benchmark::State& state, const EchoSizes& sizes, int rounds) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return state.SkipWithError("socketpair");
    std::vector<std::string> answers;
    for (const auto size : sizes.answers) answers.push_back(bench::frame(std::string(size, 'x')));
    std::thread echo([&, fd = fds[1]] {
        std::string pending, body;
        while (bench::read_frame(fd, pending, body))
            for (const auto& answer : answers)
                if (!bench::send_all(fd, answer)) return;
    });
    const std::string request = bench::frame(std::string(sizes.request, 'x'));
    std::string pending, body;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto started = Steady::now();
        bool ok = true;
        for (int round = 0; ok && round < rounds; ++round) {
            ok = bench::send_all(fds[0], request);
            for (std::size_t i = 0; ok && i < answers.size(); ++i) ok = bench::read_frame(fds[0], pending, body);
        }
        if (!ok) break;
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - started).count());
    }
    bench::report_percentiles(state, micros);
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// ---- array pages ----------------------------------------------------------------

EchoSizes& page_sizes() {
    static EchoSizes sizes{110, {16000}};
    return sizes;
}

// All a page moves, as one exchange: the DAP request and the host request
// out, the host's receipt and the DAP answer back.
EchoSizes& page_bytes_sizes() {
    static EchoSizes sizes{220, {36000}};
    return sizes;
}

// What this process's TCP sockets have sent (and had acknowledged) and
// received so far, read from each one's TCP_INFO: during a page only the
// debug channel to host-sim carries anything.
struct TcpBytes {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

TcpBytes tcp_bytes() {
    // glibc's tcp_info stops at tcpi_total_retrans; the kernel's goes on
    // with the pacing rates and then these two counts.
    static_assert(sizeof(tcp_info) == 104);
    constexpr std::size_t kBytesAcked = sizeof(tcp_info) + 16;
    constexpr std::size_t kBytesReceived = kBytesAcked + 8;
    TcpBytes out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        const auto name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
        unsigned char info[256]{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &length) != 0 || length < kBytesReceived + 8) continue;
        std::uint64_t acked = 0, received = 0;
        std::memcpy(&acked, info + kBytesAcked, 8);
        std::memcpy(&received, info + kBytesReceived, 8);
        out.sent += acked;
        out.received += received;
    }
    return out;
}

// Windows of `size` elements of the 10,000 in turn, each read from the host
// (a new stop, outside the timing, once all are read); or, `kept`, the first
// window again and again, answered from what the stop kept (no host
// exchange). Counts host-sim's frames per window by kind (`host_516`).
void array_pages(benchmark::State& state, int size, bool kept) {
    Launched session("VALUES");
    if (!session.error.empty()) return state.SkipWithError(session.error.c_str());
    auto& client = *session.client;
    const auto* thread = &session.thread;
    auto& stop = session.stop;
    auto& host = debug_host();
    const int windows = (10000 + size - 1) / size;
    std::int64_t array = 0;
    int window = windows;
    const auto read = [&](int start) {
        const auto count = std::min(size, 10000 - start);
        return variables(client, array,
                         R"(,"start":)" + std::to_string(start) + R"(,"count":)" + std::to_string(count));
    };
    // The timed page is read as a frame and checked to be the success
    // response to its request; every 50th is kept and read in full after
    // the loop (its rows counted and checked), so that the client's own JSON
    // parse stays out of what the page measures. QV_BENCH_PARSE_EVERY_PAGE
    // parses each in the loop instead (as the client did before), to compare.
    static const bool parse_every_page = std::getenv("QV_BENCH_PARSE_EVERY_PAGE") != nullptr;
    std::string body;
    std::vector<std::pair<int, std::string>> samples;
    std::size_t pages = 0;
    const auto page = [&](int start) {
        if (parse_every_page) {
            auto answer = read(start);
            if (answer && pages % 50 == 0) body = json::serialize(*answer);
            return answer.has_value();
        }
        const auto count = std::min(size, 10000 - start);
        return client.send("variables", R"({"variablesReference":)" + std::to_string(array) + R"(,"start":)" +
                                            std::to_string(start) + R"(,"count":)" + std::to_string(count) + "}") &&
               client.answered("variables", body);
    };
    const auto frames_before = host_frames(host);
    const bench::HostSimCpu cpu(*host.sim);
    const ProcessCpu process;
    std::vector<double> micros;
    for (auto _ : state) {
        if (window == windows) {
            state.PauseTiming();
            if (array != 0) stop = next_stop(client, *thread);
            auto locals = stop ? variables(client, stop->locals) : std::nullopt;
            if (!locals) return state.SkipWithError("no Locals");
            for (const auto& row : locals->at("body").at("variables").as_array())
                if (row.at("name") == "BIG") array = row.at("variablesReference").to_number<std::int64_t>();
            if (kept && !read(0)) return state.SkipWithError("the page was not read");
            window = 0;
            state.ResumeTiming();
        }
        client.sizes().clear();
        const int start = kept ? 0 : window * size;
        const bool sized = size == 256 && !kept && window == 0;
        const auto tcp_before = sized ? tcp_bytes() : TcpBytes{};
        const auto started = Steady::now();
        if (!page(start)) return state.SkipWithError("the page was not read");
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - started).count());
        if (pages++ % 50 == 0) samples.emplace_back(start, body);
        if (sized && !client.sizes().empty()) {
            const auto tcp_after = tcp_bytes();
            page_sizes() = {client.last_request(), {client.sizes().back()}};
            page_bytes_sizes() = {client.last_request() + (tcp_after.sent - tcp_before.sent),
                                  {(tcp_after.received - tcp_before.received) + client.sizes().back()}};
        }
        if (!kept) ++window;
    }
    cpu.report(state);
    process.report(state);
    bench::report_percentiles(state, micros);
    for (const auto& [start, text] : samples) {
        const auto answer = json::parse(text);
        const auto* rows = answer.is_object() && answer.at("success") == true
                               ? answer.at("body").at("variables").if_array()
                               : nullptr;
        std::set<std::string> names;
        const auto row_ok = [&](const json::value& row) {
            const auto* object = row.if_object();
            return object && object->at("name").is_string() && object->at("value").is_string() &&
                   object->at("variablesReference") == 0 &&
                   names.insert(std::string(object->at("name").get_string())).second;
        };
        if (!rows || rows->size() != static_cast<std::size_t>(std::min(size, 10000 - start)) ||
            !std::all_of(rows->begin(), rows->end(), row_ok))
            return state.SkipWithError("a page did not hold its rows");
    }
    for (const auto& [kind, n] : host_frames(host)) {
        const auto before = frames_before.contains(kind) ? frames_before.at(kind) : 0.0;
        if (n > before)
            state.counters["host_" + kind] = benchmark::Counter(n - before, benchmark::Counter::kAvgIterations);
    }
    client.disconnect();
}

// A window of 256 read from the host: what the goal measures.
void BM_ArrayPageOf256(benchmark::State& state) { array_pages(state, 256, false); }
BENCHMARK(BM_ArrayPageOf256)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

// Where the time of a page goes: the same 256 rows answered from the kept
// window (the DAP side alone), and a window of one element read from the
// host (the host round trip with next to no rows) or kept (a DAP request and
// its answer with next to nothing in them).
void BM_ArrayPageOf256Kept(benchmark::State& state) { array_pages(state, 256, true); }
BENCHMARK(BM_ArrayPageOf256Kept)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
void BM_ArrayPageOf1(benchmark::State& state) { array_pages(state, 1, false); }
BENCHMARK(BM_ArrayPageOf1)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
void BM_ArrayPageOf1Kept(benchmark::State& state) { array_pages(state, 1, true); }
BENCHMARK(BM_ArrayPageOf1Kept)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

void BM_RawSocketPageEcho(benchmark::State& state) { echo_rounds(state, page_sizes(), 1); }
BENCHMARK(BM_RawSocketPageEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);
// One echo of every byte a page of 256 moves, the host's included (its
// sizes reported as `request_bytes` and `answer_bytes`).
void BM_RawSocketPageBytesEcho(benchmark::State& state) {
    echo_rounds(state, page_bytes_sizes(), 1);
    state.counters["request_bytes"] = static_cast<double>(page_bytes_sizes().request);
    state.counters["answer_bytes"] = static_cast<double>(page_bytes_sizes().answers.front());
}
BENCHMARK(BM_RawSocketPageBytesEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- the first page of a Locals tree ------------------------------------------------

// The Locals of a fresh stop (one native read, the tree or its index built,
// the top-level rows rendered): 2,048 or 4,096 nodes.
void first_locals_page(benchmark::State& state, const char* program) {
    Launched session(program);
    if (!session.error.empty()) return state.SkipWithError(session.error.c_str());
    auto& client = *session.client;
    const auto* thread = &session.thread;
    auto& stop = session.stop;
    auto& host = debug_host();
    const bench::HostSimCpu cpu(*host.sim);
    const ProcessCpu process;
    std::size_t rows = 0;
    for (auto _ : state) {
        if (!stop) return state.SkipWithError("no stop");
        auto locals = variables(client, stop->locals);
        if (!locals) return state.SkipWithError("no Locals");
        rows = locals->at("body").at("variables").as_array().size();
        state.PauseTiming();
        stop = next_stop(client, *thread);
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
    cpu.report(state);
    process.report(state);
    client.disconnect();
}
void BM_FirstLocalsPagePlain(benchmark::State& state) {
    first_locals_page(state, state.range(0) == 2048 ? "L2048" : "L4096");
}
BENCHMARK(BM_FirstLocalsPagePlain)->Arg(2048)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
void BM_FirstLocalsPageIndexed(benchmark::State& state) {
    first_locals_page(state, state.range(0) == 2048 ? "X2048" : "X4096");
}
BENCHMARK(BM_FirstLocalsPageIndexed)
    ->Arg(2048)
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// The same rows serialised once: what the answer has to write at least.
void serialise_rows(benchmark::State& state, bool wide) {
    json::array rows;
    for (int i = 1; i <= state.range(0); ++i) {
        std::string value = wide ? "value " + std::to_string(i) : std::to_string(i);
        if (wide) value.resize(480, ' ');
        rows.push_back(json::object{{"name", "V" + std::to_string(i)},
                                    {"value", std::move(value)},
                                    {"variablesReference", 0},
                                    {"evaluateName", "V" + std::to_string(i)}});
    }
    const json::object response{{"type", "response"},
                                {"request_seq", 9},
                                {"success", true},
                                {"command", "variables"},
                                {"body", json::object{{"variables", std::move(rows)}}}};
    for (auto _ : state) benchmark::DoNotOptimize(json::serialize(response));
}
void BM_SerialiseRowsPlain(benchmark::State& state) { serialise_rows(state, false); }
BENCHMARK(BM_SerialiseRowsPlain)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
void BM_SerialiseRowsIndexed(benchmark::State& state) { serialise_rows(state, true); }
BENCHMARK(BM_SerialiseRowsIndexed)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// ---- breakpoints ----------------------------------------------------------------------

// 128 breakpoints set in one request and removed in the next: 256 native
// writes, each answered by its receipt.
void BM_BreakpointChanges128(benchmark::State& state) {
    Launched session("VALUES");
    if (!session.error.empty()) return state.SkipWithError(session.error.c_str());
    auto& client = *session.client;
    const auto& stop = session.stop;
    auto& host = debug_host();
    std::string lines;
    for (int line = 2; line < 130; ++line) {
        if (!lines.empty()) lines += ",";
        lines += "{\"line\":";
        lines += std::to_string(line);
        lines += "}";
    }
    const auto source = R"({"source":{"sourceReference":)" + std::to_string(stop->source) + R"(},"breakpoints":[)";
    const bench::HostSimCpu cpu(*host.sim);
    const ProcessCpu process;
    for (auto _ : state) {
        for (const std::string& set : {lines, std::string()}) {
            if (!client.send("setBreakpoints", source + set + "]}")) return state.SkipWithError("not sent");
            auto answer = client.until("setBreakpoints");
            if (!answer || !answer->at("success").as_bool()) return state.SkipWithError("not placed");
        }
    }
    cpu.report(state);
    process.report(state);
    client.disconnect();
}
BENCHMARK(BM_BreakpointChanges128)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RawSocket256Echoes(benchmark::State& state) { echo_rounds(state, {120, {120}}, 256); }
BENCHMARK(BM_RawSocket256Echoes)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- setVariable --------------------------------------------------------------------------

EchoSizes& set_sizes() {
    static EchoSizes sizes{130, {90}};
    return sizes;
}

void BM_SetVariableRoundTrip(benchmark::State& state) {
    Launched session("VALUES");
    if (!session.error.empty() || !variables(*session.client, session.stop->locals))
        return state.SkipWithError("the launch did not stop at entry");
    auto& client = *session.client;
    const auto& stop = session.stop;
    auto& host = debug_host();
    const bench::HostSimCpu cpu(*host.sim);
    const ProcessCpu process;
    int value = 0;
    for (auto _ : state) {
        client.sizes().clear();
        if (!client.send("setVariable", R"({"variablesReference":)" + std::to_string(stop->locals) +
                                            R"(,"name":"QTY","value":")" + std::to_string(++value % 1000) + "\"}"))
            return state.SkipWithError("not sent");
        auto answer = client.until("setVariable");
        if (!answer || !answer->at("success").as_bool()) return state.SkipWithError("not changed");
        if (value == 1 && !client.sizes().empty()) set_sizes() = {client.last_request(), {client.sizes().back()}};
        // A change makes the Locals shown stale: they are read again, outside the timing.
        state.PauseTiming();
        if (!variables(client, stop->locals)) return state.SkipWithError("no Locals");
        state.ResumeTiming();
    }
    cpu.report(state);
    process.report(state);
    client.disconnect();
}
BENCHMARK(BM_SetVariableRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_RawSocketTwoEchoes(benchmark::State& state) { echo_rounds(state, set_sizes(), 2); }
BENCHMARK(BM_RawSocketTwoEchoes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
