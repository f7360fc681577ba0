// The mount-SQL chain as an agent's client meets it: client → connector
// (quovanta_mount_sql_mcp) → broker (plovern) → mount (voduzo-mount on a
// FUSE drive) → host-sim, every one its own process.
//
// - `ping` and a small `execute` through the chain, next to the same sent
//   straight on the mount's SQL-MCP socket (what the broker and connector
//   add) and a raw two-hop Unix-socket echo (what two relaying processes
//   cost at the least). Counters p50_us and p99_us of one round trip.
// - 64 `execute` calls at once on 64 connections (four clients of 16).
// - Relay bytes/s of 1 KiB and 8 MiB messages through connector and broker,
//   next to a plain socket copy of the same bytes.
// - `list_mounts` over 16 stand-in drives (mount-sql-stand-in).
// Counters `*_cpu`: CPU seconds per iteration of host-sim, plovern, the
// connector and the mount (the CPU column is the benchmark's own thread);
// times and rates are wall-clock.

#include "bench/hostsim_cpu.hpp"
#include "bench/mounted_drive.hpp"
#include "bench/unix_socket.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn, so a child sees the environment as setenv last left it. Chain::start
// relies on this when it sets variables before starting a program.
extern char** environ;

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CPU seconds a process has used so far (user and system), from /proc.
std::optional<double> process_cpu(pid_t pid) {
    // The second field of this line is the program's name in parentheses, and that name may itself
    // hold spaces and parentheses. Fields are therefore counted from the last ')', not from the
    // start of the line.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    // The text is empty when the process is gone and its file cannot be opened; there is no ')'
    // then, and the caller gets nullopt.
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // The state is field 3 and cmajflt field 13, so eleven words are skipped and the next two are
    // the user and system ticks.
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    // The kernel counts in clock ticks: at 100 ticks a second, 250 user and 50 system ticks give
    // 3.0 seconds.
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The counters p50_us and p99_us of round trips in microseconds.
void report_percentiles(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    // With 200 samples these are the elements at 100 and 198. With 100 samples or fewer the p99
    // index is the last one, so p99_us is then the slowest round trip.
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// A program with its standard input and output on pipes, read line by line.
class LineChild {
public:
    // Leaves pid_ at -1 when the pipes or the program cannot be made, which running() reports;
    // nothing is thrown for it. `program` is a path, as posix_spawn does not search PATH.
    LineChild(const std::string& program, std::vector<std::string> args) {
        int in[2], out[2];
        // Close-on-exec keeps these ends out of every other child. A later child holding a copy of
        // the write end would keep this one from seeing the end of its input. The dup2 actions
        // below clear the flag on the child's own descriptors 0 and 1.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> words{program};
        for (auto& a : args) words.push_back(std::move(a));
        std::vector<char*> argv;
        // argv points into the strings of `words`, so `words` must be complete before this loop
        // and must outlive the spawn call.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are closed here by now, so a read of output_ meets end of file once the
        // child has exited, and line() returns nullopt instead of waiting on.
        input_ = in[1];
        output_ = out[0];
    }
    // Closing the input comes first, as its end is what asks the child to leave. The child then
    // has 40 seconds, looked at every 5 ms, before SIGKILL; either way it is reaped and leaves no
    // zombie.
    ~LineChild() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            int status = 0;
            const auto give_up = Clock::now() + std::chrono::seconds(40);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > give_up) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Closed after the child has gone, so that its last writes do not meet a pipe without a
        // reader.
        if (output_ >= 0) ::close(output_);
    }
    // A copy would close the same descriptors and wait for the same process a second time.
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // A pipe may take a part of the bytes, so the rest is offered again until none is left. False
    // means that some of the bytes may have gone out already.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(input_, bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Blocks until a whole line is there. Buffered bytes with no line feed after them are not
    // handed out when the output ends.
    std::optional<std::string> line() { return read_line(output_, buffer_); }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        // The destructor closes input_ unless it is negative; the -1 keeps it from closing a
        // number that another descriptor may have taken since.
        input_ = -1;
    }

    // One read may bring several lines, and what follows the first stays in `buffer`: after
    // "a\nb\nc" the call returns "a", the next returns "b" without reading, and "c" waits for its
    // line feed. A descriptor must therefore be read with the same buffer each time. Static, so
    // that the socket clients below can use it on descriptors of their own.
    static std::optional<std::string> read_line(int fd, std::string& buffer) {
        for (;;) {
            const auto lf = buffer.find('\n');
            if (lf != std::string::npos) {
                std::string out = buffer.substr(0, lf);
                buffer.erase(0, lf + 1);
                return out;
            }
            char chunk[65536];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // A signal that interrupts the read is not the end of the stream, so the read is made
            // again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    std::string buffer_;
};

// One MCP client through a connector of its own: requests written, their
// responses read back by id.
class AgentClient {
public:
    explicit AgentClient(const fs::path& runtime_dir)
        : connector_(QV_CONNECTOR_BINARY, {"--runtime-dir", runtime_dir.string()}) {}
    // Sends the request and the notification together, then reads one line, since a notification
    // has no response. It must come before any tool call, and it uses id 0; call_all counts from
    // 1.
    bool initialize() {
        if (!connector_.running()) return false;
        connector_.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                         "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
        auto reply = connector_.line();
        return reply && reply->find("\"result\"") != std::string::npos;
    }
    // Sends `calls` tool calls at once and waits for all their results.
    std::vector<bj::value> call_all(const std::vector<std::pair<std::string, bj::object>>& calls) {
        std::string lines;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            bj::object request{{"jsonrpc", "2.0"},
                               {"id", ++next_id_},
                               {"method", "tools/call"},
                               {"params", bj::object{{"name", calls[i].first}, {"arguments", calls[i].second}}}};
            lines += bj::serialize(request) + "\n";
        }
        // Every request is written before the first response is read, which lets the calls overlap
        // in the programs behind the connector.
        connector_.write(lines);
        std::vector<bj::value> out;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto line = connector_.line();
            if (!line) break;
            auto response = bj::parse(*line);
            const auto* result = response.as_object().if_contains("result");
            const auto* structured = result && result->is_object() ? result->as_object().if_contains("structuredContent")
                                                                   : nullptr;
            // A response without structured content, such as a JSON-RPC error, is passed on whole.
            // Callers find their expected member missing and can print the response as the reason.
            out.push_back(structured ? *structured : response);
        }
        return out;
    }
    // Gives a null value when no response came, so callers test is_object() before they look
    // inside.
    bj::value call(const std::string& name, bj::object arguments) {
        auto all = call_all({{name, std::move(arguments)}});
        return all.empty() ? bj::value() : std::move(all.front());
    }
    // One request line as given; its response line.
    std::optional<std::string> round_trip(const std::string& line) {
        if (!connector_.write(line)) return std::nullopt;
        return connector_.line();
    }
    pid_t pid() const { return connector_.pid(); }

private:
    LineChild connector_;
    std::int64_t next_id_ = 0;
};

// The mount's own SQL-MCP socket, greeted and opened, as a client of the
// mount speaks it.
class MountSocketClient {
public:
    // Two exchanges in fixed order: the greeting, whose reply merely has to arrive, and the `open`
    // request, whose result holds the context that run() must send along. A result without those
    // members makes at() throw.
    bool open(const std::string& socket, const std::string& instance) {
        fd_ = bench::connect_to(socket);
        if (fd_ < 0) return false;
        if (!send(R"({"version":1,"zizirUr":"0000BEEF","instanceId":")" + instance + R"(","idleTimeoutMinutes":30})"
                  "\n"))
            return false;
        if (!LineChild::read_line(fd_, buffer_)) return false;
        if (!send(R"({"version":1,"seq":1,"type":"open","mode":"normal"})" "\n")) return false;
        auto ack = LineChild::read_line(fd_, buffer_);
        if (!ack) return false;
        const auto result = bj::parse(*ack).at("result");
        context_id_ = std::string(result.at("contextId").as_string());
        context_revision_ = std::string(result.at("contextRevision").as_string());
        return true;
    }
    ~MountSocketClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The first ping is number 2, as the `open` request has used 1.
    bool ping() {
        const std::string seq = std::to_string(++seq_);
        return send(R"({"version":1,"seq":)" + seq + R"(,"type":"ping"})" "\n") && reply_of(seq);
    }
    // Each run sends the context the last one returned, so runs on one client go one after
    // another. The sequence number also serves as document revision and request id, which makes
    // every run a new revision even when the text is the same.
    bool run(const std::string& sql) {
        const std::string seq = std::to_string(++seq_);
        bj::object stamp{{"documentId", "bench"},      {"documentRevision", seq},       {"requestId", "r" + seq},
                         {"contextId", context_id_}, {"contextRevision", context_revision_},
                         {"cursor", bj::object{{"line", 0}, {"character", 0}}}};
        const bj::object start{{"line", 0}, {"character", 0}};
        // The selection covers the whole text as a single line, so `sql` must hold no line feed.
        // For kSmallQuery it ends at character 30.
        const bj::object end{{"line", 0}, {"character", sql.size()}};
        bj::object snapshot{{"version", 5},
                            {"text", sql},
                            {"stamp", std::move(stamp)},
                            {"selection", bj::object{{"start", start}, {"end", end}}}};
        bj::object request{{"version", 1}, {"seq", seq_}, {"type", "run"}, {"snapshot", std::move(snapshot)}};
        if (!send(bj::serialize(request) + "\n")) return false;
        auto reply = reply_of(seq);
        if (!reply) return false;
        const auto result = bj::parse(*reply).at("result");
        // The run may have moved the context on; the new id and revision replace the old ones
        // before the next run is stamped with them.
        if (const auto* context = result.as_object().if_contains("context"); context && context->is_object()) {
            context_id_ = std::string(context->at("contextId").as_string());
            context_revision_ = std::string(context->at("contextRevision").as_string());
        }
        return result.at("ok").as_bool();
    }

private:
    bool send(const std::string& line) {
        // MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would end the
        // benchmark. A send that takes a part of the line counts as failed.
        return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    }
    // The reply with this sequence number; run events before it are skipped.
    std::optional<std::string> reply_of(const std::string& seq) {
        for (;;) {
            auto line = LineChild::read_line(fd_, buffer_);
            if (!line) return std::nullopt;
            // The comma belongs to the match: without it, a search for number 1 would also accept
            // number 12.
            if (line->find("\"seq\":" + seq + ",") != std::string::npos) return line;
        }
    }
    int fd_ = -1;
    // Holds the number used last; 1 is the one written out in open().
    std::int64_t seq_ = 1;
    std::string buffer_, context_id_, context_revision_;
};

// A broker of its own on a private runtime folder.
struct BrokerProcess {
    std::unique_ptr<LineChild> process;
    fs::path runtime_dir;
    // Returns after the broker's first line of output, so a client started next finds it ready.
    // Blocks until that line comes or the output ends; the latter gives false.
    bool start(const fs::path& dir, std::vector<std::string> extra = {}) {
        runtime_dir = dir;
        std::vector<std::string> args{"--runtime-dir", dir.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<LineChild>(QV_PLOVERN_BINARY, args);
        auto ready = process->line();
        return ready && ready->find("\"ready\"") != std::string::npos;
    }
    void stop() {
        if (!process) return;
        process->close_input();
        // Reading to the end of the output keeps the broker from blocking on a full pipe while it
        // shuts down, and returns once that pipe is closed. The reset then reaps the process.
        while (process->line()) {
        }
        process.reset();
    }
};

// Owns every process of the benchmarks and the work folder they share. start() brings them up in
// the order they depend on each other and stops at the first step that fails, with the reason left
// in `failure`; stop() takes them down the other way round and copes with a start that got part of
// the way.
struct Chain {
    std::string failure;
    bench::MountedDrive drive;
    std::unique_ptr<bench::MountProgram> mount;
    fs::path work;
    BrokerProcess broker, stand_in_broker;
    std::unique_ptr<LineChild> stand_ins;
    std::unique_ptr<AgentClient> agent;
    // The id that the `execute` benchmark sends through `agent`. BM_Execute64AtOnce gives this
    // connection up and stores a new id here, so it must be read afresh and not kept.
    std::string connection;
    std::string mcp_socket, instance;

    void start() {
        char pattern[] = "/tmp/bench-mount-sql-XXXXXX";
        if (!::mkdtemp(pattern)) {
            failure = "no work folder";
            return;
        }
        work = pattern;
        fs::create_directories(work / "xdg");
        // This must be set before the first program is started, as a child's environment is fixed
        // when it is spawned.
        fs::permissions(work / "xdg", fs::perms::owner_all, fs::perm_options::replace);
        // Every program of the chain finds the others' sockets here.
        ::setenv("XDG_RUNTIME_DIR", (work / "xdg").c_str(), 1);
        hostsim::testing::Options options;
        options.extra = bj::parse(R"({"libraries":[{"name":"MCPLIB","text":"bench"}]})").as_object();
        if (!drive.start_host(options, "bench-mount-sql")) {
            failure = drive.failure;
            return;
        }
        // The mount is given /docs as its remote root, so the folder is made before the mount
        // starts.
        fs::create_directories(drive.host_side("docs"));
        // The mount id is the same number that the clients send as 0000BEEF in their `connect`
        // calls and socket greeting; a change here has to be made there too.
        auto mounted = drive.mount("drive", {"--remote-root", "/docs", "--mount-id", "0xBEEF", "--sql-port",
                                             std::to_string(drive.sim->port("database")), "--allow-mcp-commands", "true"});
        if (!mounted) {
            failure = mounted.error();
            return;
        }
        mount = std::move(*mounted);
        // Waits at most 500 times 10 ms, about five seconds, for the mount to print its instance
        // id. When the time runs out the loop just ends, and the check for empty values below
        // reports it with what the mount did print.
        for (int i = 0; i < 500 && mount->output().find("SQL instance ID: ") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string said = mount->output();
        // The rest of the line after `label`, or an empty string when the label was not printed:
        // "SQL instance ID: abc" gives "abc".
        const auto printed = [&](const std::string& label) {
            const auto at = said.find(label);
            return at == std::string::npos ? std::string()
                                           : said.substr(at + label.size(), said.find('\n', at) - at - label.size());
        };
        mcp_socket = printed("SQL-MCP socket: ");
        instance = printed("SQL instance ID: ");
        if (mcp_socket.empty() || instance.empty()) {
            failure = "the mount printed no SQL-MCP socket: " + said;
            return;
        }
        if (!broker.start(work / "broker")) {
            failure = "plovern did not start";
            return;
        }
        agent = std::make_unique<AgentClient>(broker.runtime_dir);
        if (!agent->initialize()) {
            failure = "the connector did not reach plovern";
            return;
        }
        // Opened once here, so that the `execute` benchmark times calls and not the making of a
        // connection.
        const auto made = agent->call("connect", bj::object{{"zizirUr", "0000BEEF"}});
        if (!made.is_object() || !made.as_object().contains("connectionId")) {
            failure = "connect failed: " + bj::serialize(made);
            return;
        }
        connection = std::string(made.at("connectionId").as_string());

        // Sixteen stand-in drives in a mount-table file of their own.
        fs::create_directories(work / "stand-in");
        fs::permissions(work / "stand-in", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(work / "mounttable").flush();
        stand_ins = std::make_unique<LineChild>(
            QV_STAND_IN_BINARY, std::vector<std::string>{"--directory", (work / "stand-in").string(), "--mount-table",
                                                         (work / "mounttable").string(), "--mount-root",
                                                         work.string(), "--drives", "16"});
        // An optional without a value also differs from "ready", so this covers a program that did
        // not start or ended early.
        if (stand_ins->line() != "ready") {
            failure = "the stand-in drives did not start";
            return;
        }
        ::setenv("VODUZO_TEST_MOUNT_TABLE", (work / "mounttable").c_str(), 1);
        const bool started = stand_in_broker.start(work / "broker-16", {"--mount-directory", (work / "stand-in").string()});
        ::unsetenv("VODUZO_TEST_MOUNT_TABLE");
        if (!started) failure = "the stand-ins' plovern did not start";
    }
    // Clients go before their brokers, brokers before the drives they talk to, the mount before
    // its host, and the folder with the sockets last. Each step does nothing for a part that was
    // not started.
    void stop() {
        agent.reset();
        broker.stop();
        stand_in_broker.stop();
        stand_ins.reset();
        mount.reset();
        drive.stop();
        std::error_code ignored;
        // The error code form keeps a file that cannot be removed from throwing during the
        // shutdown.
        if (!work.empty()) fs::remove_all(work, ignored);
    }
};

using Held = bench::HeldDrive<Chain>;

// p50 and p99 of the round trips, in microseconds, and the CPU counters.
class Latencies {
public:
    // `connectors`: the connectors whose CPU time counts (the chain's own
    // when none are named).
    explicit Latencies(Chain& c, std::vector<pid_t> connectors = {})
        : chain_(c), hostsim_(*c.drive.sim), connectors_(std::move(connectors)) {
        // connectors_ must be filled before pids() is called, as the starting values are stored in
        // the order pids() gives.
        if (connectors_.empty()) connectors_.push_back(c.agent->pid());
        for (const pid_t pid : pids()) start_.push_back(process_cpu(pid).value_or(0));
    }
    void add(Clock::duration d) { samples_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
    void report(benchmark::State& state) {
        report_percentiles(state, samples_);
        hostsim_.report(state);
        const auto now = pids();
        std::vector<double> used;
        // Both lists come from pids(), so entry i is the same process at the start and now. The
        // difference spans the whole run because one round trip can be shorter than a clock tick.
        for (std::size_t i = 0; i < now.size(); ++i) used.push_back(process_cpu(now[i]).value_or(0) - start_[i]);
        double connectors = 0;
        // Entries 0 and 1 are the broker and the mount; whatever follows is a connector, and their
        // times are added up.
        for (std::size_t i = 2; i < used.size(); ++i) connectors += used[i];
        // kAvgIterations divides by the iteration count: 0.5 CPU seconds over 1,000 iterations are
        // reported as 0.0005.
        state.counters["plovern_cpu"] = benchmark::Counter(used[0], benchmark::Counter::kAvgIterations);
        state.counters["mount_cpu"] = benchmark::Counter(used[1], benchmark::Counter::kAvgIterations);
        state.counters["connector_cpu"] = benchmark::Counter(connectors, benchmark::Counter::kAvgIterations);
    }

private:
    // The order is fixed: broker, mount, then connectors. report() picks its counters by these
    // positions.
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out{chain_.broker.process->pid(), chain_.mount->pid()};
        out.insert(out.end(), connectors_.begin(), connectors_.end());
        return out;
    }
    Chain& chain_;
    bench::HostSimCpu hostsim_;
    std::vector<pid_t> connectors_;
    std::vector<double> start_;
    std::vector<double> samples_;
};

// Null means that the benchmark cannot run, and the callers return at once.
Chain* usable(benchmark::State& state) { return bench::usable_drive<Chain>(state); }

// Runs `once` for each iteration and keeps its time as one sample. The CPU figures start here, so
// whatever the caller set up before is not in them. A false from `once` ends the benchmark with an
// error and no counters.
template <class F>
void timed(benchmark::State& state, Chain& c, F&& once) {
    Latencies l(c);
    for (auto _ : state) {
        const auto begun = Clock::now();
        if (!once()) return state.SkipWithError("a round trip failed");
        l.add(Clock::now() - begun);
    }
    l.report(state);
}

void BM_PingThroughChain(benchmark::State& state) {
    auto* c = usable(state);
    if (!c) return;
    // Starts far above the ids that call_all hands out from 1, so the two ranges stay apart on the
    // shared client.
    std::int64_t id = 1'000'000;
    timed(state, *c, [&] {
        auto reply = c->agent->round_trip(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"ping"})" "\n");
        return reply && reply->find("\"result\":{}") != std::string::npos;
    });
}
// Nearly all the work is done in other processes, so the number of iterations is chosen by
// wall-clock time; the CPU time of this thread would say little about a round trip.
BENCHMARK(BM_PingThroughChain)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PingOnMountSocket(benchmark::State& state) {
    auto* c = usable(state);
    if (!c) return;
    // Greeted and opened before the timing starts, and closed by its destructor, so each run has a
    // connection of its own.
    MountSocketClient direct;
    if (!direct.open(c->mcp_socket, c->instance)) return state.SkipWithError("the mount's socket did not open");
    timed(state, *c, [&] { return direct.ping(); });
}
BENCHMARK(BM_PingOnMountSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Shared by the `execute` benchmarks and the direct run, so that their times differ by the path
// and not by the statement.
constexpr std::string_view kSmallQuery = "SELECT 1 FROM SYSIBM.SYSDUMMY1";

void BM_ExecuteThroughChain(benchmark::State& state) {
    auto* c = usable(state);
    if (!c) return;
    timed(state, *c, [&] {
        const auto result = c->agent->call("execute", bj::object{{"connectionId", c->connection}, {"sql", kSmallQuery}});
        const auto* o = result.if_object();
        // An error response has no "report" and fails the round trip, as does a report whose "ok"
        // is false.
        return o && o->contains("report") && result.at("report").at("ok").as_bool();
    });
}
BENCHMARK(BM_ExecuteThroughChain)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunOnMountSocket(benchmark::State& state) {
    auto* c = usable(state);
    if (!c) return;
    MountSocketClient direct;
    if (!direct.open(c->mcp_socket, c->instance)) return state.SkipWithError("the mount's socket did not open");
    timed(state, *c, [&] { return direct.run(std::string(kSmallQuery)); });
}
BENCHMARK(BM_RunOnMountSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Client → relay → echo, each hop a Unix socket and each relay direction a
// thread: the least two relaying processes could add.
void BM_TwoHopEcho(benchmark::State& state) {
    // The line goes from client[0] to client[1], over a relay thread to onward[0], on to onward[1]
    // where it is echoed, and back the same way.
    int client[2], onward[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, onward) != 0)
        return state.SkipWithError("no socket pair");
    // Ends at end of file, an error or a short write, then closes the writing side of `to`, so
    // that the next reader in the row sees the end as well.
    const auto copy = [](int from, int to) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n <= 0 || ::write(to, chunk, static_cast<std::size_t>(n)) != n) break;
        }
        ::shutdown(to, SHUT_WR);
    };
    std::thread there(copy, client[1], onward[0]), back(copy, onward[0], client[1]);
    std::thread echo([fd = onward[1]] {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0 || ::write(fd, chunk, static_cast<std::size_t>(n)) != n) break;
        }
    });
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    std::string buffer;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto begun = Clock::now();
        (void)!::write(client[0], line.data(), line.size());
        if (!LineChild::read_line(client[0], buffer)) return state.SkipWithError("the echo ended");
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
    }
    ::shutdown(client[0], SHUT_WR);
    // The end travels the same path: client[0] is shut, `there` ends and shuts onward[0], which
    // ends the echo. The echo thread shuts nothing itself, so onward[1] is shut from here; without
    // that, `back` would wait in read and its join would not return. The descriptors are closed
    // after all three joins, when no thread uses them.
    there.join();
    ::shutdown(onward[1], SHUT_WR);
    echo.join();
    back.join();
    for (int fd : {client[0], client[1], onward[0], onward[1]}) ::close(fd);
    report_percentiles(state, samples);
}
BENCHMARK(BM_TwoHopEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 64 `execute` calls at once on 64 connections: four clients (a session
// holds at most 16 connections), each sending its 16 calls together.
void BM_Execute64AtOnce(benchmark::State& state) {
    auto* c = usable(state);
    if (!c) return;
    // The broker holds at most 64 connections: the chain's own goes while
    // these run, and comes back after.
    (void)c->agent->call("disconnect", bj::object{{"connectionId", c->connection}});
    // A destructor does the reconnecting so that it also happens on the early returns below. It is
    // declared before `agents` and so runs after their connectors have ended.
    struct Reconnect {
        Chain& chain;
        ~Reconnect() {
            const auto made = chain.agent->call("connect", bj::object{{"zizirUr", "0000BEEF"}});
            if (made.is_object() && made.as_object().contains("connectionId"))
                chain.connection = std::string(made.at("connectionId").as_string());
        }
    } reconnect{*c};
    std::vector<std::unique_ptr<AgentClient>> agents;
    std::vector<std::vector<std::string>> connections(4);
    for (int a = 0; a < 4; ++a) {
        agents.push_back(std::make_unique<AgentClient>(c->broker.runtime_dir));
        if (!agents.back()->initialize()) return state.SkipWithError("a connector did not start");
        for (int i = 0; i < 16; ++i) {
            const auto made = agents.back()->call("connect", bj::object{{"zizirUr", "0000BEEF"}});
            if (!made.is_object() || !made.as_object().contains("connectionId"))
                return state.SkipWithError(("connect failed: " + bj::serialize(made)).c_str());
            connections[a].emplace_back(made.at("connectionId").as_string());
        }
    }
    std::vector<pid_t> connector_pids;
    for (const auto& a : agents) connector_pids.push_back(a->pid());
    // All four connectors are named, so connector_cpu is their sum; the chain's own connector is
    // idle here and left out.
    Latencies l(*c, connector_pids);
    for (auto _ : state) {
        const auto begun = Clock::now();
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int a = 0; a < 4; ++a) {
            // `a` is captured by value because the loop changes it while the threads run; the rest
            // is shared by reference and outlives the joins below.
            threads.emplace_back([&, a] {
                std::vector<std::pair<std::string, bj::object>> calls;
                for (const auto& id : connections[a])
                    calls.emplace_back("execute", bj::object{{"connectionId", id}, {"sql", kSmallQuery}});
                // Counting is enough here, as the results may come in any order. `ok` is atomic
                // because the four threads add to it together.
                for (const auto& r : agents[a]->call_all(calls))
                    if (r.is_object() && r.as_object().contains("report")) ++ok;
            });
        }
        // One sample covers the whole batch, from before the threads start until the last of the
        // 64 results is in, so p50_us and p99_us are times per batch and not per call.
        for (auto& t : threads) t.join();
        if (ok != 64) return state.SkipWithError("not every execute succeeded");
        l.add(Clock::now() - begun);
    }
    l.report(state);
    // Gives calls per second: batches of 32 ms would show as 2,000.
    state.SetItemsProcessed(state.iterations() * 64);
    // Done after the report, so that closing 64 connections is in none of the figures.
    for (int a = 0; a < 4; ++a)
        for (const auto& id : connections[a]) (void)agents[a]->call("disconnect", bj::object{{"connectionId", id}});
}
BENCHMARK(BM_Execute64AtOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

// Requests of about `size` bytes (a ping with a padded member) through the
// connector and the broker, which read, check and write each one again.
void BM_RelayThroughput(benchmark::State& state) {
    auto* c = usable(state);
    if (!c) return;
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
    const std::string tail = "\"}}\n";
    // The padding brings the line to 8 bytes under `size`: 1,016 for an argument of 1,024. `size`
    // must be larger than head, tail and those 8 bytes together, as the subtraction is unsigned
    // and would wrap round.
    const std::string line = head + std::string(size - head.size() - tail.size() - 8, 'x') + tail;
    Latencies l(*c);
    for (auto _ : state) {
        auto reply = c->agent->round_trip(line);
        if (!reply || reply->find("\"result\":{}") == std::string::npos) return state.SkipWithError("no pong");
    }
    l.report(state);
    // Counts the request's real length and not the short reply, so the rate is that of one
    // direction.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RelayThroughput)->Arg(1024)->Arg(8 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same bytes copied from one socket to another by a plain read/write
// loop and drained.
void BM_SocketCopy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Bytes go into in[0], the relay thread moves them from in[1] to out[0], and this thread
    // drains out[1].
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0)
        return state.SkipWithError("no socket pair");
    // The sockets send through as much kernel memory as the chain's do.
    const int send_buffer = 4 << 20;
    // Set on the two ends that are written to, as it is the sender's buffer that is enlarged. The
    // kernel may grant less than asked, and the result is not checked.
    for (int fd : {in[0], out[0]}) (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    std::thread relay([from = in[1], to = out[0]] {
        std::vector<char> chunk(1 << 20);
        for (;;) {
            const ssize_t n = ::read(from, chunk.data(), chunk.size());
            if (n <= 0) break;
            // A write may take a part of the chunk, so it goes on from `done` until all n bytes
            // are out; otherwise the reader would wait for bytes that were dropped.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(to, chunk.data() + done, static_cast<std::size_t>(n - done));
                if (w <= 0) return;
                done += w;
            }
        }
        ::shutdown(to, SHUT_WR);
    });
    const std::string message(size, 'x');
    std::vector<char> sink(1 << 20);
    const auto send_all = [&] {
        for (std::size_t done = 0; done < message.size();) {
            const ssize_t w = ::write(in[0], message.data() + done, message.size() - done);
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
    };
    for (auto _ : state) {
        // A small message fits the sockets' buffers: written, then read; a
        // large one is written by a thread while it is read.
        std::optional<std::thread> writer;
        // Writing 8 MiB from this thread before reading any would fill the buffers on both sides
        // of the relay, and then writer and relay would both wait for a reader that has not begun.
        if (size <= 65'536) send_all();
        else writer.emplace(send_all);
        for (std::size_t got = 0; got < size;) {
            // Asks for no more than is left of this message, so that the count stops exactly at
            // `size`; 8 MiB take at least eight reads into the 1 MiB sink.
            const ssize_t n = ::read(out[1], sink.data(), std::min(sink.size(), size - got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Must be joined before `writer` goes out of scope at the end of the iteration, since
        // destroying a joinable thread ends the program.
        if (writer) writer->join();
    }
    ::shutdown(in[0], SHUT_WR);
    // Shutting in[0] ends the relay's read; the sockets are closed after the relay has finished
    // with them.
    relay.join();
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SocketCopy)->Arg(1024)->Arg(8 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

// list_mounts over sixteen stand-in drives: each asked on its command pipe
// for its SQL description and its command permission.
void BM_ListMounts16(benchmark::State& state) {
    auto* c = usable(state);
    if (!c) return;
    AgentClient agent(c->stand_in_broker.runtime_dir);
    if (!agent.initialize()) return state.SkipWithError("the connector did not reach the stand-ins' plovern");
    std::vector<double> samples;
    // Read after initialize(), so the start of the session is not in the CPU figures. Latencies is
    // not used here because it measures the chain's broker and mount, which take no part in this.
    const double broker_before = process_cpu(c->stand_in_broker.process->pid()).value_or(0);
    const double stand_ins_before = process_cpu(c->stand_ins->pid()).value_or(0);
    for (auto _ : state) {
        const auto begun = Clock::now();
        const auto listed = agent.call("list_mounts", {});
        // A listing that leaves out a drive would look faster than it is, so anything but 16 ends
        // the benchmark; the message is cut to 400 characters.
        if (!listed.is_object() || listed.at("mounts").as_array().size() != 16)
            return state.SkipWithError(("not 16 mounts: " + bj::serialize(listed)).substr(0, 400).c_str());
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
    }
    report_percentiles(state, samples);
    state.counters["plovern_cpu"] = benchmark::Counter(
        process_cpu(c->stand_in_broker.process->pid()).value_or(0) - broker_before, benchmark::Counter::kAvgIterations);
    state.counters["stand_in_cpu"] = benchmark::Counter(process_cpu(c->stand_ins->pid()).value_or(0) - stand_ins_before,
                                                        benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ListMounts16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench::drive_benchmark_main<Chain>(argc, argv); }
