// A native debug session through the mount's debug pipe against host-sim:
// the client's side of a socket pair speaks DAP to the pipe's forwarding, the
// debugger's DAP session and its native session run behind it. Measured:
// `next` until its `stopped` event (p50 and p99 in microseconds beside the
// mean), next to four raw socket echoes of the same message sizes and to a
// `threads` request, which needs no host work; `continue`
// until the program's end (exited and terminated); and the first `source`
// request of a 20,000-line source view (40 pages of 512 lines), next to iconv
// converting the same text from UTF-16BE to UTF-8. host-sim's CPU beside
// each.

#include "mount/src/debug_pipe/connection.hpp"
#include "mount/src/debug_pipe/debugger_session.hpp"

#include "zoredidaruv/src/debugger/dap/native/session_run.hpp"
#include "zoredidaruv/src/debugger/metadata/metadata.hpp"
#include "zoredidaruv/src/debugger/mod.hpp"

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <iconv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace dbg = zoredidaruv::debugger;
namespace dp = voduzo::debug_pipe;
namespace json = boost::json;
using Steady = std::chrono::steady_clock;

// LOOPER runs its three statements for ever (a `next` always stops again),
// ENDER ends after its second, BIGSRC's main view has 20,000 lines (20
// characters each, within the 512 KiB a source view may hold).
constexpr const char* kModel = R"JSON({
  "libraries": [{"name": "DBGLIB"}],
  "programs": [
    {"library": "DBGLIB", "name": "LOOPER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "LOOPER",
       "pcml": "<pcml version=\"6.0\"><program name=\"LOOPER\" path=\"/QSYS.LIB/DBGLIB.LIB/LOOPER.PGM\"></program></pcml>",
       "views": [{"id": "LOOPER.SRC", "kind": "SOURCE", "main": true, "lines": ["loop:", "  x = x + 1;", "  goto loop;"]}],
       "procedures": [{"name": "LOOPER", "variables": [{"name": "X", "type": "INT4"}],
         "statements": [{"line": 1}, {"line": 2}, {"line": 3, "jump": 1}]}]}]},
    {"library": "DBGLIB", "name": "ENDER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "ENDER",
       "pcml": "<pcml version=\"6.0\"><program name=\"ENDER\" path=\"/QSYS.LIB/DBGLIB.LIB/ENDER.PGM\"></program></pcml>",
       "views": [{"id": "ENDER.SRC", "kind": "SOURCE", "main": true, "lines": ["x = 1;", "return;"]}],
       "procedures": [{"name": "ENDER", "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "BIGSRC", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "BIGSRC",
       "pcml": "<pcml version=\"6.0\"><program name=\"BIGSRC\" path=\"/QSYS.LIB/DBGLIB.LIB/BIGSRC.PGM\"></program></pcml>",
       "views": [{"id": "BIGSRC.SRC", "kind": "SOURCE", "main": true,
                  "generate": {"lines": 20000, "width": 20, "text": "src"}}],
       "procedures": [{"name": "BIGSRC", "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]}
  ]
})JSON";

// Describes nothing; a launch only needs it bound and told of commands.
class BenchProvider final : public dbg::metadata::MetadataProvider {
public:
    // Answers with an error value rather than throwing, so a caller that asks for a description
    // gets a normal refusal it can handle.
    base::async::Awaitable<dbg::Result<dbg::metadata::ObjectDescription>> describe_object(
        dbg::metadata::MetadataSession&, std::string, std::string, std::string) override {
        co_return std::unexpected(dbg::unsupported_error("not described"));
    }
    base::async::Awaitable<dbg::Result<dbg::metadata::SourceFileMetadata>> describe_source_file(
        dbg::metadata::MetadataSession&, std::string, std::string) override {
        co_return std::unexpected(dbg::unsupported_error("not described"));
    }
    // Reports success because this provider keeps nothing that a command could make stale.
    dbg::Result<void> invalidate_after_command(dbg::metadata::MetadataSession&) override { return {}; }
};
class BenchFactory final : public dbg::metadata::MetadataProviderFactory {
public:
    // Ignores the metadata session it is given and makes a new provider for each call, since
    // BenchProvider has no state to tie to a session.
    dbg::Result<std::unique_ptr<dbg::metadata::MetadataProvider>> bind(const dbg::metadata::MetadataSession&) override {
        return std::make_unique<BenchProvider>();
    }
};

// The length counts the bytes of the body alone, without the header: the body "hello" becomes
// "Content-Length: 5", a blank line and those five bytes.
std::string frame(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; }

// Loops because a stream socket may take only part of a large buffer in one call. An empty string
// succeeds without a call; the first failed send gives false, with part of the bytes perhaps
// already gone.
bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole bench process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one Content-Length frame into `body`.
bool read_frame(int fd, std::string& pending, std::string& body) {
    // Bytes received past the end of a frame stay in `pending` for the next call, so one socket
    // must be read with the same `pending` each time. A false return means the peer closed or recv
    // failed, perhaps in mid-frame.
    for (;;) {
        if (auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
            // Takes the number after the first colon, so Content-Length has to be the first
            // header. stoul skips the space and stops at the carriage return. For "Content-Length:
            // 5" the blank line is found at 17, and the whole frame is 17 + 4 + 5 = 26 bytes.
            const std::size_t length = std::stoul(pending.substr(pending.find(':') + 1));
            const std::size_t total = end + 4 + length;
            while (pending.size() < total) {
                char chunk[262144];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return false;
                pending.append(chunk, static_cast<std::size_t>(n));
            }
            body.assign(pending, end + 4, length);
            // Drops just this frame; when one recv brought two frames, the second is now at the
            // front and the next call returns it without touching the socket.
            pending.erase(0, total);
            return true;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

// host-sim, the signed-on settings and the runtime the sessions run on.
struct Host {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    std::optional<dbg::DebuggerConnectionSettings> settings;
    // Declared after `sim` and `settings`, so it is destroyed before them and its worker threads
    // are gone by the time those two go away.
    base::async::Runtime runtime{{.worker_threads = 2}};
    std::string error;

    // Each step needs the one before: the simulator must run to sign on, and the signed-on context
    // is needed to build the settings. A failure leaves `settings` empty and the reason in
    // `error`, which is why the benchmarks test `settings` before anything else.
    Host() {
        hostsim::testing::Options options;
        options.tls = hostsim::testing::TlsIdentity::None;
        options.extra = json::parse(kModel).as_object();
        auto started = hostsim::testing::HostSim::start(std::move(options));
        if (!started) {
            error = started.error();
            return;
        }
        sim = std::move(*started);
        auto context = bench_support::sign_on(bench_support::io(), *sim);
        if (!context) {
            error = context.error().display();
            return;
        }
        auto built = dbg::build_settings(*context, sim->port("command"), sim->port("debughub"));
        if (!built) {
            error = built.error().display();
            return;
        }
        // Both fields are set before the settings are moved into place, because each PipeSession
        // starts its debugger session from the finished copy.
        built->native_execution = true;
        built->metadata_provider = std::make_shared<BenchFactory>();
        settings = std::move(*built);
    }
};

// One client of the debug pipe with the debugger's session behind it.
class PipeSession {
public:
    // Starts the debugger session first, then joins it to one end of a socket pair through the
    // forwarding task; the other end is the client's. A failure is left in `error` instead of
    // thrown, and launch_to_entry refuses to go on when it is set.
    explicit PipeSession(Host& host) : host_(host) {
        auto starter = dp::debugger_session_starter(host.runtime.executor(), base::async::steady_clock(),
                                                    dbg::dap::native::owner::native_session_services());
        auto started = starter(*host.settings, dp::session_limits());
        if (!started) {
            error = started.error()->display();
            return;
        }
        // Kept so that the destructor can still wait for the session's report after the pipe and
        // its task have ended.
        control_ = started->control;
        dp::framing::PipeHandle::Socket a(host.runtime.executor()), b(host.runtime.executor());
        boost::asio::local::connect_pair(a, b);
        // release() takes the descriptor away from the Asio socket, so `b` no longer closes it and
        // the destructor of this class must. The client side then uses plain send and recv on the
        // bench thread.
        client_ = b.release();
        auto pipe = std::make_shared<dp::framing::PipeHandle>(std::move(a));
        registry_ = dp::registry::new_registry();
        auto id = registry_->register_session();
        // The value stays false for the whole session. The sending half lives in `stop_`, which
        // outlasts the forwarding task because the destructor joins that task before any member is
        // destroyed.
        auto [stop, watching] = base::async::watch<bool>(false);
        stop_.emplace(std::move(stop));
        auto environment = std::make_shared<dp::DebugEnvironment>();
        environment->start_session = starter;
        // The pipe is shared between the frame reader and the forwarding itself, so both work on
        // the same socket.
        dp::ForwardInput in{.reader = std::make_shared<dp::framing::FrameReader>(pipe),
                            .pipe = pipe,
                            .debug_session_id = *id,
                            .greeting = dp::announce(1, std::string(32, 'A'), 1),
                            .native_execution_allowed = true,
                            .input = started->input,
                            .output = std::move(started->output),
                            .mount_stop = watching,
                            .registry = registry_};
        // Forwarding runs on the host's worker threads, which leaves the bench thread free to
        // block in recv as a real client would.
        task_.emplace(host.runtime.spawn(dp::forward_session(std::move(in), std::move(environment))));
        std::string ready;
        // The greeting has to be taken off the socket here, or next() would hand it out as the
        // first DAP message. Reading it with read_frame also keeps it out of `sizes`.
        if (!read_frame(client_, pending_, ready)) error = "no debugReady";
    }
    // The order matters: say goodbye while the pipe still works, close the client's end, wait for
    // the forwarding task, and then wait for the session's report. A session that is still busy
    // would otherwise run on into the next measurement.
    ~PipeSession() {
        if (client_ >= 0) {
            // After an error the answers may never come, and after `terminated` has been read
            // there is no second one to wait for; in both cases the socket is just closed.
            if (error.empty() && !ended_) {
                (void)request("disconnect", {});
                (void)until_event("terminated");
            }
            ::close(client_);
        }
        // Comes after the close, which the forwarding side sees as the end of its input. `task_`
        // is empty when the constructor stopped early.
        if (task_) (void)host_.runtime.block_on(task_->join());
        // The owner's cleanup has run once the report is out.
        if (control_) {
            // The report is an optional that is filled in later, hence the wait on has_value().
            // Thirty seconds bound the wait, and a timeout is ignored so that teardown always
            // moves on to the next session.
            auto report = control_->cleanup_subscription().report;
            auto waiting = base::async::timeout(
                base::async::steady_clock(), std::chrono::seconds(30),
                report.wait_for([](const std::optional<voduzo::dap::RetainedReport>& r) { return r.has_value(); }));
            (void)host_.runtime.block_on(std::move(waiting));
        }
    }

    // Sends a request; its `seq`.
    int send(std::string_view command, json::object arguments) {
        // Numbers start at 1 and rise by one per request; answer() matches a response by this
        // number.
        json::object message{{"seq", ++seq_}, {"type", "request"}, {"command", command}};
        // An empty object is left out of the message altogether, so `threads` goes out with no
        // `arguments` member.
        if (!arguments.empty()) message["arguments"] = std::move(arguments);
        const std::string body = json::serialize(message);
        // Records the body without its header, as next() does, because RawSocketEchoes puts its
        // own header on a body of the same size.
        sizes.push_back(body.size());
        // A failed send is only noted in `error`; the sequence number is returned all the same.
        if (!send_all(client_, frame(body))) error = "send failed";
        return seq_;
    }
    // Blocks until a whole message has arrived. An empty result means the socket was closed or
    // failed, not that there is nothing to read yet.
    std::optional<json::object> next() {
        std::string body;
        if (!read_frame(client_, pending_, body)) return std::nullopt;
        sizes.push_back(body.size());
        return json::parse(body).as_object();
    }
    // Messages until the response to `seq` (returned).
    std::optional<json::object> answer(int seq) {
        // Events that arrive before the response are read and dropped, and a later until_event
        // cannot find them. Use request() only where the awaited event follows the response;
        // otherwise use send() and then until_event().
        while (auto message = next())
            if (message->at("type") == "response" && message->at("request_seq").to_number<int>() == seq) return message;
        error = "no response";
        return std::nullopt;
    }
    std::optional<json::object> request(std::string_view command, json::object arguments) {
        return answer(send(command, std::move(arguments)));
    }
    std::optional<json::object> until_event(std::string_view event) {
        // Everything before the wanted event is dropped, responses and other events alike, so
        // several events must be awaited in the order they arrive.
        while (auto message = next())
            if (message->at("type") == "event" && message->at("event").as_string() == event) {
                // Tells the destructor that the program has already ended, so it skips the
                // disconnect exchange.
                if (event == "terminated") ended_ = true;
                return message;
            }
        error = std::string("no ") + std::string(event);
        return std::nullopt;
    }
    // initialize, launch, configurationDone and the stop at entry; the
    // stopped thread.
    std::optional<std::int64_t> launch_to_entry(std::string_view program) {
        // Keeps the constructor's error as the reason; a request on a session that never connected
        // would replace it.
        if (!error.empty()) return std::nullopt;
        (void)request("initialize", {{"adapterID", "zid"}});
        // stopOnEntry is what produces the `stopped` event awaited at the end of this method. The
        // programs in kModel accept no parameters, and the launch states that none are given.
        json::object zezuz{{"contractVersion", 1},
                           {"stopOnEntry", true},
                           {"parameters", {{"mode", "confirmedNone"}}},
                           {"program", {{"library", "DBGLIB"}, {"name", program}, {"kind", "PGM"}}}};
        auto launched = request("launch", {{"zezuz", std::move(zezuz)}});
        if (!launched || !launched->at("success").as_bool()) {
            // A refused launch puts the whole response into `error`, so the skipped benchmark
            // shows the host's own reason.
            error = launched ? json::serialize(*launched) : "no launch response";
            return std::nullopt;
        }
        // Relies on `initialized` coming after the launch response, since answer() would have
        // dropped an earlier one. configurationDone goes out only after it, as DAP requires.
        if (!until_event("initialized")) return std::nullopt;
        (void)request("configurationDone", {});
        auto stopped = until_event("stopped");
        if (!stopped) return std::nullopt;
        return stopped->at("body").at("threadId").to_number<std::int64_t>();
    }

    std::string error;
    std::vector<std::size_t> sizes;  // every message body, both directions

private:
    Host& host_;
    // Stays -1 until the socket pair is connected; the destructor takes that to mean there is no
    // client side to close.
    int client_ = -1;
    int seq_ = 0;
    bool ended_ = false;
    // Bytes received beyond the last frame read; next() and the constructor share it.
    std::string pending_;
    std::shared_ptr<voduzo::dap::DapSessionControl> control_;
    dp::registry::SharedRegistry registry_;
    std::optional<base::async::WatchSender<bool>> stop_;
    std::optional<base::async::JoinHandle<base::Result<void>>> task_;
};

// Built on the first call and shared by the benchmarks, so host-sim starts and signs on once. A
// failed start is kept as well, and each benchmark then skips with the same message.
Host& host() {
    static Host h;
    return h;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The sizes of one `next` exchange's messages, for the raw echoes.
std::vector<std::size_t>& next_exchange_sizes() {
    // Empty until NextToStopped has finished a run, for example when a filter leaves that
    // benchmark out.
    static std::vector<std::size_t> sizes;
    return sizes;
}

// One session serves the whole loop: LOOPER jumps back to its first statement, so it never runs
// out of steps however many iterations the library picks.
void NextToStopped(benchmark::State& state) {
    auto& h = host();
    if (!h.settings) return state.SkipWithError(h.error.c_str());
    PipeSession s(h);
    const auto thread = s.launch_to_entry("LOOPER");
    if (!thread) return state.SkipWithError(s.error.c_str());
    // Created after the launch, so host-sim's work for starting the program is not counted as
    // stepping.
    const bench::HostSimCpu cpu(*h.sim);
    std::vector<double> micros;
    for (auto _ : state) {
        // Cleared each time so that the list ends up holding one exchange, the last, and not the
        // sum of them all.
        s.sizes.clear();
        const auto began = Steady::now();
        // send() and not request(): the response and `continued` are passed over on the way to
        // `stopped`, and the time covers all of them.
        s.send("next", {{"threadId", *thread}});
        if (!s.until_event("stopped")) return state.SkipWithError(s.error.c_str());
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - began).count());
    }
    next_exchange_sizes() = s.sizes;
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["messages"] = static_cast<double>(s.sizes.size());
    cpu.report(state);
}
// Wall time is needed because the bench thread mostly sleeps in recv while the work happens on
// other threads and in host-sim.
BENCHMARK(NextToStopped)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `threads` at a stop: one request and its answer through the pipe, the
// session and the owner, with no host work; the fixed part of `next`.
void ThreadsAtAStop(benchmark::State& state) {
    auto& h = host();
    if (!h.settings) return state.SkipWithError(h.error.c_str());
    PipeSession s(h);
    if (!s.launch_to_entry("LOOPER")) return state.SkipWithError(s.error.c_str());
    std::vector<double> micros;
    for (auto _ : state) {
        const auto began = Steady::now();
        // The answer alone ends the round; no event is awaited, as the program does not move.
        if (!s.request("threads", {})) return state.SkipWithError(s.error.c_str());
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - began).count());
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(ThreadsAtAStop)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The messages of one `next` exchange (the request, its response, continued
// and stopped, whatever the session sent), each echoed by a thread reading
// frames off a socket pair.
void RawSocketEchoes(benchmark::State& state) {
    auto sizes = next_exchange_sizes();
    if (sizes.empty()) sizes = {64, 96, 128, 192};
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return state.SkipWithError("socketpair");
    // Ends when read_frame fails, which the shutdown after the loop brings about. The thread has
    // its own `pending`, apart from the one the measuring side reads with.
    std::thread echo([fd = fds[1]] {
        std::string pending, body;
        while (read_frame(fd, pending, body))
            if (!send_all(fd, frame(body))) break;
    });
    // Framed before the loop, so the sender's building of strings is not timed.
    std::vector<std::string> frames;
    for (auto size : sizes) frames.push_back(frame(std::string(size, 'x')));
    std::string pending, body;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto began = Steady::now();
        // Each frame must be back before the next one leaves, so four sizes cost four full round
        // trips, one after another.
        for (const auto& bytes : frames)
            if (!send_all(fds[0], bytes) || !read_frame(fds[0], pending, body)) return state.SkipWithError("echo");
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - began).count());
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["messages"] = static_cast<double>(sizes.size());
    ::shutdown(fds[0], SHUT_RDWR);
    // The thread must be finished before the descriptors are closed, since it may still be inside
    // recv on one of them.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(RawSocketEchoes)->Unit(benchmark::kMicrosecond)->UseRealTime();

// From `continue` at the entry stop to `terminated`; the launch before and
// the session's end after are not timed.
void ContinueToEnd(benchmark::State& state) {
    auto& h = host();
    if (!h.settings) return state.SkipWithError(h.error.c_str());
    // Spans the whole loop. Pausing the benchmark's timer does not pause this count, so it also
    // takes in the launches and session ends.
    const bench::HostSimCpu cpu(*h.sim);
    for (auto _ : state) {
        state.PauseTiming();
        // ENDER runs to its end once per launch, so each iteration needs its own session; the
        // pointer lets that session be destroyed while the timer is paused.
        auto s = std::make_unique<PipeSession>(h);
        const auto thread = s->launch_to_entry("ENDER");
        if (!thread) return state.SkipWithError(s->error.c_str());
        state.ResumeTiming();
        s->send("continue", {{"threadId", *thread}});
        // `exited` is awaited first because waiting for `terminated` would drop it. Reading
        // `terminated` also lets the destructor skip the disconnect.
        if (!s->until_event("exited") || !s->until_event("terminated")) return state.SkipWithError(s->error.c_str());
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
    cpu.report(state);
}
BENCHMARK(ContinueToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The last view read by ViewInPages, kept so that IconvView can convert the very same text.
std::string& view_text() {
    static std::string text;
    return text;
}

// The first `source` request of the 20,000-line view: 40 pages read from
// the host and joined; a new session each time, so that nothing is cached.
void ViewInPages(benchmark::State& state) {
    auto& h = host();
    if (!h.settings) return state.SkipWithError(h.error.c_str());
    const bench::HostSimCpu cpu(*h.sim);
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<PipeSession>(h);
        if (!s->launch_to_entry("BIGSRC")) return state.SkipWithError(s->error.c_str());
        auto loaded = s->request("loadedSources", {});
        if (!loaded) return state.SkipWithError(s->error.c_str());
        // Kept as a JSON value and sent back unchanged. BIGSRC has a single view, so the first
        // entry is the one wanted.
        const auto reference = loaded->at("body").at("sources").as_array().at(0).at("sourceReference");
        state.ResumeTiming();
        // The only timed step. At 512 lines a page, 39 pages hold 19,968 lines, so a fortieth is
        // needed for the last 32. The time includes parsing the response on this side.
        auto text = s->request("source", {{"sourceReference", reference}});
        state.PauseTiming();
        if (!text || !text->at("success").as_bool())
            return state.SkipWithError(text ? json::serialize(*text).c_str() : s->error.c_str());
        // Copied out while the timer is paused and before the session is reset.
        view_text() = std::string(text->at("body").at("content").as_string());
        bytes = view_text().size();
        s.reset();
        state.ResumeTiming();
    }
    state.counters["lines"] = static_cast<double>(std::count(view_text().begin(), view_text().end(), '\n'));
    // Multiplies the size of the last view by the iterations, which works because each iteration
    // reads the same generated source.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    cpu.report(state);
}
BENCHMARK(ViewInPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// UTF-8 to UTF-16BE, the form the host's pages carry the text in.
std::string utf16be(const std::string& utf8) {
    // Puts a zero byte before each input byte, so "src" becomes 00 73 00 72 00 63, twice the
    // length.
    std::string out;
    out.reserve(utf8.size() * 2);
    for (unsigned char c : utf8) {
        out.push_back('\0');
        out.push_back(static_cast<char>(c));  // the view's text is ASCII
    }
    return out;
}

// iconv converting the view's text from UTF-16BE to UTF-8 in one call.
void IconvView(benchmark::State& state) {
    std::string text = view_text();
    if (text.empty()) {
        for (int i = 1; i <= 20000; ++i) {
            // Used when ViewInPages has not run. Rows are padded to 20 characters: "20000 src
            // 20000" has 15 and gets five spaces. With the newline that makes 21 * 20,000 =
            // 420,000 bytes.
            std::string line = std::to_string(i) + " src " + std::to_string(i);
            line.resize(20, ' ');
            text += line + "\n";
        }
    }
    const std::string wide = utf16be(text);
    iconv_t cd = ::iconv_open("UTF-8", "UTF-16BE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return state.SkipWithError("iconv_open");
    // Always large enough: a two-byte UTF-16 unit becomes at most three bytes of UTF-8, and there
    // are four here. One call can therefore convert everything without running out of room.
    std::string out(wide.size() * 2, '\0');
    for (auto _ : state) {
        // iconv moves these pointers and counts forward as it converts, so they are set again for
        // each iteration. The cast only satisfies its signature; the input is not written.
        char* in = const_cast<char*>(wide.data());
        std::size_t in_left = wide.size();
        char* to = out.data();
        std::size_t out_left = out.size();
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (::iconv(cd, &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1)) {
            ::iconv_close(cd);
            return state.SkipWithError("iconv");
        }
        benchmark::DoNotOptimize(out.data());
    }
    ::iconv_close(cd);
    // Counts the UTF-8 bytes, not the UTF-16 input, so the rate can be compared with that of
    // ViewInPages.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(IconvView)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Benchmarks normally run in the order they are registered, which puts NextToStopped before
// RawSocketEchoes and ViewInPages before IconvView; each second one uses what the first left
// behind.
BENCHMARK_MAIN();
