// The MCP servers' costs, each beside a baseline that does the least the same
// job needs:
// - tools/call of stat, and of read_file_raw on a 1 MiB file, through
//   quovanta_mcp as its own process, beside a raw pipe echo (cat) of the same
//   request and reply bytes;
// - search of a 100,000-file tree beside grep -rIF over the same tree;
// - reading and pretty-printing a 50 MiB JSON document beside Python's json;
// - 1,000 JSON Patch operations on a 10 MiB document;
// - a source-navigation tool's round trip to the web stand-in beside a raw
//   HTTP request to it.

#include "dravenhol-mcp/src/tools/source_tools.hpp"
#include "product-mcp/src/json/value.hpp"
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/http.hpp"
#include "product-mcp/src/tools/workspace/json/patch.hpp"
#include "product-mcp/testing/web_stand_in.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A child on pipes: writes a line, reads one reply line.
class Child {
public:
    // Makes two pipes and forks: the child gets `in[0]` as stdin and `out[1]` as stdout, the
    // parent keeps `in[1]` and `out[0]`. It does not wait for the program to be ready, so a failed
    // exec shows up only later, in `round_trip`.
    Child(const std::string& program, const fs::path& cwd) {
        int in[2], out[2];
        if (::pipe(in) || ::pipe(out)) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::close(in[1]);
            ::close(out[0]);
            // Changes the folder in the child alone, so a relative path in a request, such as
            // "data.txt", resolves there while the parent stays where it is. `_exit` leaves
            // without running the parent's exit handlers in the forked copy.
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execl(program.c_str(), program.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // `waitpid` blocks until the child has ended and reaps it, so no zombie is left when a
    // benchmark function is run several times.
    ~Child() {
        ::close(to_);
        ::close(from_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Sends one line and reads until `reply_bytes` arrived or a line end.
    std::string round_trip(const std::string& line) {
        // Written from a thread of its own: an echo answers while the line is
        // still being written.
        auto write_all = [this, &line] {
            // A pipe may take only part of the line in one write, so the loop goes on from `done`.
            for (std::size_t done = 0; done < line.size();) {
                ssize_t n = ::write(to_, line.data() + done, line.size() - done);
                if (n <= 0) std::abort();
                done += static_cast<std::size_t>(n);
            }
        };
        std::thread writer;
        // A short line fits into an empty pipe's buffer, so writing it inline returns at once.
        // With a 1 MiB line, `cat` would block on its full output while this side blocked on its
        // full input, and neither would move on; hence the thread there.
        if (line.size() > 16384)
            writer = std::thread(write_all);
        else
            write_all();
        std::string reply;
        char buf[65536];
        // The reply counts as complete when the last byte read so far is a newline. This relies on
        // one request being outstanding at a time and answered by one line. An echo of 1 MiB plus
        // its newline takes at least 17 reads of 64 KiB.
        while (reply.empty() || reply.back() != '\n') {
            ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) std::abort();
            reply.append(buf, static_cast<std::size_t>(n));
        }
        // The thread uses `line` by reference, and destroying a joinable thread terminates the
        // program, so it is joined before returning.
        if (writer.joinable()) writer.join();
        return reply;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// The process id keeps concurrent runs apart. The same name gives the same folder again, with its
// earlier contents; main() removes the common parent.
fs::path scratch(const std::string& name) {
    auto p = fs::temp_directory_path() / ("bench_product_mcp_" + std::to_string(::getpid())) / name;
    fs::create_directories(p);
    return p;
}

// `tool` and `args` are pasted in unescaped, so `args` must already be valid JSON without line
// breaks: the closing newline marks the end of the request.
std::string call_line(int id, const std::string& tool, const std::string& args) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
           tool + "\",\"arguments\":" + args + "}}\n";
}

void ProgramCall(benchmark::State& state, const std::string& tool, std::size_t file_bytes) {
    const auto dir = scratch("call");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts.
    std::ofstream(dir / "data.txt") << std::string(file_bytes, 'x');
    Child server(QUOVANTA_MCP_BINARY, dir);
    const std::string line = call_line(1, tool, R"({"path":"data.txt"})");
    std::vector<double> micros;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bytes = server.round_trip(line).size();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // The median is the upper one: of 10 samples, index 5, the sixth smallest. It keeps a slow
    // first call, which may still include the server's startup, from shifting the figure much.
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// `cat` returns the line as it came, so the same `bytes` travel in both directions; the throughput
// counts them once and leaves out the newline.
void PipeEcho(benchmark::State& state, std::size_t bytes) {
    Child cat("/bin/cat", fs::temp_directory_path());
    const std::string line = std::string(bytes, 'x') + "\n";
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(cat.round_trip(line));
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_StatThroughProgram(benchmark::State& state) { ProgramCall(state, "stat", 10); }
void BM_PipeEchoOfAStatExchange(benchmark::State& state) { PipeEcho(state, 250); }
void BM_ReadFileRaw1MiBThroughProgram(benchmark::State& state) { ProgramCall(state, "read_file_raw", 1 << 20); }
void BM_PipeEcho1MiB(benchmark::State& state) { PipeEcho(state, 1 << 20); }

// Built on the first call and then shared, so the search and grep benchmarks read the same files;
// both call it before their timed loops.
const fs::path& search_tree() {
    static const fs::path root = [] {
        auto r = scratch("tree");
        std::mt19937 rng(1);
        for (int i = 0; i < 100000; ++i) {
            auto d = r / ("d" + std::to_string(i % 100)) / ("e" + std::to_string(i % 7));
            // 100 and 7 have no common factor, so the first 700 values of `i` meet each d/e pair
            // once. File 700 lands in d0/e0 again, which file 0 created.
            if (i < 700) fs::create_directories(d);
            // The needle goes into files 0, 997, 1994 and so on up to 99700, which makes 101
            // matches.
            std::ofstream(d / ("f" + std::to_string(i) + ".txt"))
                << "line one of file " << i << "\nsome text " << rng() << (i % 997 == 0 ? " needle\n" : "\n");
        }
        return r;
    }();
    return root;
}

void BM_Search100kFiles(benchmark::State& state) {
    const auto& root = search_tree();
    const auto previous = fs::current_path();
    // The search arguments name no folder, so the tree is made the current one. That setting is
    // process-wide and is put back after the loop.
    fs::current_path(root);
    for (auto _ : state) {
        auto r = mcp::tools::call_tool(quovanta_mcp::tools::all_tools, "search",
                                       *mcp::json::read(R"({"pattern":"needle","max_count":-1})"));
        benchmark::DoNotOptimize(r);
    }
    fs::current_path(previous);
}

void BM_Grep100kFiles(benchmark::State& state) {
    // Each pass also pays for starting a shell and grep. That work runs in other processes, so
    // real time is the figure to compare, not this process's CPU time.
    const std::string cmd = "grep -rIF needle '" + search_tree().string() + "' > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}

const fs::path& big_json() {
    static const fs::path file = [] {
        auto p = scratch("json") / "big.json";
        std::ofstream out(p);
        out << "[";
        std::mt19937_64 rng(3);
        std::size_t written = 1;
        // `written` starts at 1 for the opening bracket, and the loop stops at the first item that
        // reaches 50 MiB, so the file is slightly larger than that.
        for (int i = 0; written < (50u << 20); ++i) {
            std::ostringstream item;
            item << (i ? "," : "") << "{\"id\":" << i << ",\"name\":\"item " << rng() << "\",\"price\":" << (rng() % 100000) / 100.0
                 << ",\"tags\":[\"a\",\"b\"],\"ok\":true}";
            out << item.str();
            written += item.str().size();
        }
        out << "]";
        return p;
    }();
    return file;
}

void BM_ReadAndPrettyPrint50MiB(benchmark::State& state) {
    std::ifstream in(big_json());
    std::stringstream text;
    text << in.rdbuf();
    // The text is in memory before timing starts, so the loop measures parsing and printing alone,
    // whereas the Python command also starts an interpreter and reads the file.
    const std::string s = text.str();
    for (auto _ : state) {
        auto v = mcp::json::read(s);
        benchmark::DoNotOptimize(mcp::json::write_pretty(*v));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_PythonJson50MiB(benchmark::State& state) {
    const std::string cmd = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); json.dumps(d, indent=2)\" '" +
                            big_json().string() + "'";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}

void BM_Patch1000OpsOn10MiB(benchmark::State& state) {
    mcp::json::Array items;
    for (int i = 0; items.size() < 210000; ++i)
        items.push_back(mcp::json::object({{"id", i}, {"name", "item " + std::to_string(i)}, {"price", i * 0.5}}));
    mcp::json::Value doc = mcp::json::object({{"items", std::move(items)}});
    std::string ops = "[";
    // The four kinds take turns, 250 of each: 4 replaces the price of item 28, 5 adds to item 5, 6
    // tests that item 6*3 has id 18, 7 copies item 7. Copies go to the end ("/-"), so no index
    // shifts and each id still equals its index when tested.
    for (int i = 0; i < 1000; ++i) {
        ops += (i ? "," : "");
        switch (i % 4) {
            case 0: ops += R"({"op":"replace","path":"/items/)" + std::to_string(i * 7) + R"(/price","value":1.5})"; break;
            case 1: ops += R"({"op":"add","path":"/items/)" + std::to_string(i) + R"(/extra","value":[1,2]})"; break;
            case 2: ops += R"({"op":"test","path":"/items/)" + std::to_string(i * 3) + R"(/id","value":)" + std::to_string(i * 3) + "}"; break;
            case 3: ops += R"({"op":"copy","from":"/items/)" + std::to_string(i) + R"(","path":"/items/-"})"; break;
        }
    }
    ops += "]";
    quovanta_mcp::tools::workspace::JsonPatchArgs args;
    mcp::json::Object wrapper;
    wrapper.set("path", "x");
    wrapper.set("patch", *mcp::json::read(ops));
    // A true result here means the arguments were refused, the reverse of `apply_patch` below,
    // where false is the failure.
    if (quovanta_mcp::tools::workspace::decode_json_patch_args(wrapper, args)) std::abort();
    state.counters["document_bytes"] = static_cast<double>(mcp::json::write_compact(doc).size());
    for (auto _ : state) {
        state.PauseTiming();
        // The patch changes its document, so each pass needs a fresh copy; otherwise every pass
        // would start with 250 more items. The copying is kept out of the timing.
        mcp::json::Value copy = doc;
        state.ResumeTiming();
        if (!quovanta_mcp::tools::workspace::apply_patch(copy, args.patch)) std::abort();
        benchmark::DoNotOptimize(mcp::json::write_pretty(copy));
    }
}

// Started on first use and shared by both HTTP benchmarks until the program exits.
mcp_testing::WebStandIn& stand_in() {
    static mcp_testing::WebStandIn web;
    return web;
}

void BM_SourceToolRoundTrip(benchmark::State& state) {
    ::setenv("DRAVENHOL_API_URL", (stand_in().base_url() + "/api/source").c_str(), 1);
    for (auto _ : state) {
        auto r = mcp::tools::call_tool(dravenhol_mcp::tools::all_tools, "get_source_info",
                                       *mcp::json::read(R"({"nodeName":"ORD100R"})"));
        benchmark::DoNotOptimize(r);
    }
}

void BM_RawHttpRequest(benchmark::State& state) {
    // The address is built once, outside the timed loop, and asks for the same node name as the
    // tool call above.
    const std::string url = stand_in().base_url() + "/api/source?func=loadSource&nodeName=ORD100R";
    for (auto _ : state) benchmark::DoNotOptimize(mcp::http::fetch({"GET", url, {}, std::nullopt}, nullptr));
}

}  // namespace

BENCHMARK(BM_StatThroughProgram)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeEchoOfAStatExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFileRaw1MiBThroughProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeEcho1MiB)->Unit(benchmark::kMillisecond);
// The fixed count stops the library from choosing its own. Without it, a benchmark function may be
// called several times with growing counts, repeating its setup.
BENCHMARK(BM_Search100kFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Grep100kFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAndPrettyPrint50MiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PythonJson50MiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Patch1000OpsOn10MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SourceToolRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawHttpRequest)->Unit(benchmark::kMicrosecond);

// With SIGPIPE ignored, writing to a child that has ended returns an error and `round_trip`
// aborts, instead of the signal killing the program silently.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // Runs after the last benchmark, since the shared tree and JSON file are needed until then.
    // The `ec` overload keeps a failed removal from throwing.
    fs::remove_all(fs::temp_directory_path() / ("bench_product_mcp_" + std::to_string(::getpid())), ec);
    return 0;
}
