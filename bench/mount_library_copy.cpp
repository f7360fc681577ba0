// A library of 1,000 source members moved between two host-sim processes
// (127.0.0.1 and 127.0.0.2, the same ports), two ways:
//   BM_LibraryCopy1000Members: `voduzo-mount --library-copy` (preview,
//     execute, result);
//   BM_ExportImport1000Members: `voduzo-mount --archive-export` of the
//     library into a .savfx package, then `--archive-import` of it (an open
//     for the package id, then preview and execute) into a new library.
// Each reports the wall time of its runs, the host requests of both hosts,
// host-sim's CPU time beside the programs' own.
//
//   scripts/bench.sh mount_library_copy

#include "bench/hostsim_requests.hpp"

#include "host-sim/testing/host_sim.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Drives the mount binary as a child process over JSON lines on its standard input and output, and
// counts what the two hosts spend on it. hosts() sets up both host-sim processes and a stub of the
// source mount's command pipe on first use, and both benchmarks share them. measure() runs
// copy_once or export_import_once per iteration and reads the hosts' counters before and after the
// loop. Those two functions hold the conversations, and run_tool starts the program, hands it to
// the conversation and collects its CPU time. The ports, the mount id and the ticket text must
// agree between the stub, the hosts and the program's settings.
extern char** environ;

namespace {

namespace json = boost::json;

// Names are built with four digits, M0000 to M0999 for this count.
constexpr int kMembers = 1000;
// The pipe name carries this as eight hex digits, 00C0FFEE; source_login() passes the same id as
// text, so the two change together.
constexpr std::uint32_t kMountId = 0xC0FFEE;

json::object source_config() {
    json::array members;
    for (int i = 0; i < kMembers; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "M%04d", i);
        json::array lines;
        for (int l = 0; l < 20; ++l) lines.emplace_back("dsply 'member " + std::string(name) + " line " + std::to_string(l) + "';");
        members.push_back(json::object{{"name", name}, {"type", "RPGLE"}, {"lines", std::move(lines)}});
    }
    return json::object{
        {"serialNumber", "BENCHSRC1"},
        {"libraries",
         json::array{json::object{
             {"name", "BENCHLIB"},
             {"text", "1,000 members"},
             {"sourceFiles", json::array{json::object{{"name", "QRPGLESRC"},
                                                      {"recordLength", 92},
                                                      {"ccsid", 37},
                                                      {"attribute", "PF-SRC"},
                                                      {"members", std::move(members)}}}}}}}};
}

// The source mount's command pipe: every getLibraryCopyContext names
// BENCHLIB.
class SourceMountPipe {
public:
    // The thread starts only once bind and listen have succeeded. On a failure before that fd_ is
    // -1, listening() is false and the destructor has nothing to stop.
    explicit SourceMountPipe(const std::string& runtime_dir) {
        const std::string directory = runtime_dir + "/voduzo";
        ::mkdir(directory.c_str(), 0700);
        char name[64];
        std::snprintf(name, sizeof name, "\\\\.\\pipe\\VODUZO.Command.%08X", kMountId);
        auto path = platform::local_pipe::socket_path_for_pipe(directory, name);
        if (!path) return;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the bytes after the copied path end it as a C string.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path->data(), path->size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // Serves one connection at a time: one request line, one reply line, then close. The loop
        // ends when accept4 fails, which the destructor brings about with shutdown.
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                // Read byte by byte up to the newline. A client that closes without sending leaves
                // an empty line, which fails to parse below and gets no reply.
                std::string line;
                char c = 0;
                while (::recv(client, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
                // A parse error or a missing key throws, and an exception leaving a thread's
                // function would end the whole benchmark. It is dropped here and the client is
                // simply closed.
                try {
                    auto request = json::parse(line).as_object();
                    // The id and zizirUr are echoed from the request, so the reply carries the
                    // caller's own values.
                    json::object reply{{"id", request.at("id")},
                                       {"version", 1},
                                       {"zizirUr", request.at("zizirUr")},
                                       {"ok", true}};
                    if (request.at("type") == "getCopyContext") {
                        // The ticket's selection: the whole library.
                        reply["type"] = "copyContext";
                        // The ticket text is the one export_import_once passes in the environment,
                        // and host and user are those of source_login(). The reply is fixed: the
                        // request's own ticket is not looked at.
                        reply["selection"] = json::object{{"kind", "library"},
                                                          {"library", "BENCHLIB"},
                                                          {"sourceFile", nullptr},
                                                          {"paths", json::array{"/QSYS.LIB/BENCHLIB.LIB"}},
                                                          {"relativePaths", json::array{"QSYS/BENCHLIB"}},
                                                          {"host", "127.0.0.1"},
                                                          {"user", "TESTUSER"},
                                                          {"ticket", "BENCH-TICKET"}};
                    } else {
                        // Any type other than getCopyContext is answered this way.
                        reply["type"] = "libraryCopyContext";
                        reply["selection"] =
                            json::object{{"library", "BENCHLIB"}, {"host", "127.0.0.1"}, {"user", "TESTUSER"}};
                    }
                    // The newline ends the message for a reader that goes by lines. MSG_NOSIGNAL
                    // keeps a client that has already gone from raising SIGPIPE in the benchmark.
                    const std::string text = json::serialize(reply) + "\n";
                    (void)::send(client, text.data(), text.size(), MSG_NOSIGNAL);
                } catch (...) {
                }
                ::close(client);
            }
        });
    }
    // The order matters: shutdown wakes the thread blocked in accept4, join waits for it, and only
    // then is the descriptor closed, so its number cannot be reused while the thread still holds
    // it.
    ~SourceMountPipe() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::thread thread_;
};

// Filled in the order of the setup, so whatever follows a failed step stays null or empty. A pipe
// that is set means both hosts are running.
struct Hosts {
    std::unique_ptr<hostsim::testing::HostSim> source;
    std::unique_ptr<hostsim::testing::HostSim> destination;
    std::string runtime_dir;
    std::unique_ptr<SourceMountPipe> pipe;
};

// Made on the first call and kept for the process. A failed setup is kept as well: later calls get
// the same partly filled struct, and nothing is tried again.
Hosts* hosts() {
    static Hosts* made = [] {
        auto* h = new Hosts();
        auto source = hostsim::testing::HostSim::start(
            {.tls = hostsim::testing::TlsIdentity::None, .extra = source_config()});
        if (!source) return h;
        h->source = std::move(*source);
        // The destination takes the source's port numbers because run_tool passes a single set of
        // port options for both hosts. The differing loopback address lets the same numbers be
        // bound twice.
        json::object extra{{"serialNumber", "BENCHDST2"},
                           {"listenAddress", "127.0.0.2"},
                           {"ports", json::object{{"signon", h->source->port("signon")},
                                                  {"command", h->source->port("command")},
                                                  {"file", h->source->port("file")}}}};
        auto destination =
            hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None, .extra = extra});
        if (!destination) return h;
        h->destination = std::move(*destination);
        // mkdtemp replaces the X's in this string, so the directory's real name is known only
        // after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "voduzo-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return h;
        h->runtime_dir = pattern;
        h->pipe = std::make_unique<SourceMountPipe>(h->runtime_dir);
        return h;
    }();
    return made;
}

// One run of the mount program in a tool mode: `mode` with the source
// host's options, the runtime directory of the stub source mount and
// `variables`; `talk` writes its requests and reads its lines (it returns an
// error text, empty when the run did what it should). The program's CPU
// seconds, or a message.
using Talk = std::function<std::string(const std::function<void(const std::string&)>& write_line,
                                       const std::function<std::string()>& next_line)>;

// The conversation runs on this thread between the spawn and the wait, so a program that neither
// answers nor exits holds the benchmark here.
std::expected<double, std::string> run_tool(Hosts& h, const std::string& mode, std::vector<std::string> variables,
                                            const Talk& talk) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child, while the dup2 actions give it plain
    // copies as its standard input and output. If the child inherited the write end of its own
    // input, it would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> words{VODUZO_MOUNT_BINARY, mode, "--signon-port", std::to_string(h.source->port("signon")),
                                   "--command-port", std::to_string(h.source->port("command")),
                                   "--file-port", std::to_string(h.source->port("file"))};
    // These pointers lead into the strings of `words`, so that vector must be complete by now;
    // growing it later could move the text.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    // Settings of the calling shell are left out so they cannot change a run, and XDG_RUNTIME_DIR
    // is left out because it is set anew below. Everything else, such as PATH, is passed on.
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("VODUZO_") || entry.starts_with("ZEZUZ_") || entry.starts_with("XDG_RUNTIME_DIR="))
            continue;
        environment.emplace_back(entry);
    }
    // The directory under which SourceMountPipe made its socket folder.
    environment.push_back("XDG_RUNTIME_DIR=" + h.runtime_dir);
    for (auto& v : variables) environment.push_back(std::move(v));
    // As with argv, the pointers are taken only after the last string has been added.
    std::vector<char*> envp;
    for (auto& v : environment) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) return std::unexpected("spawn");
    // The negation uses the result of write; with GCC a cast to void alone does not silence the
    // unused-result warning.
    const auto write_line = [&](const std::string& text) { (void)!::write(in[1], text.data(), text.size()); };
    std::string output;
    std::size_t from = 0;
    // One read may bring several lines or part of one, so the text is gathered in `output` and
    // `from` marks the first character not yet handed out. After reading "a\nb" the first call
    // returns "a" and sets `from` to 2; "b" waits for its newline. An empty return means end of
    // output or a read error, and a last line without a newline is not returned.
    const auto next_line = [&]() -> std::string {
        for (;;) {
            const auto end = output.find('\n', from);
            if (end != std::string::npos) {
                std::string line = output.substr(from, end - from);
                from = end + 1;
                return line;
            }
            char buffer[65536];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) return {};
            output.append(buffer, static_cast<std::size_t>(n));
        }
    };
    const std::string error = talk(write_line, next_line);
    ::close(in[1]);
    ::close(out[0]);
    // Both pipe ends are closed before this wait. A program still reading requests then sees the
    // end of its input and can finish; with the pipe open the two could wait for each other.
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!error.empty()) return std::unexpected(mode + ": " + error);
    // User plus system time. With 1 s 200,000 us of user and 300,000 us of system time this is 1 +
    // 500,000 / 1e6 = 1.5. The microseconds may add up to more than a second, which the division
    // handles.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The first line of `type` (progress and other lines skipped), or empty.
std::string line_of(const std::function<std::string()>& next_line, std::string_view type) {
    // A plain text match, so it relies on the program writing JSON without a space after the
    // colon. The closing quote keeps a longer type name with the same beginning from matching.
    const std::string wanted = "\"type\":\"" + std::string(type) + "\"";
    // An empty line counts as the end of the output, as next_line gives no other sign of it.
    for (std::string line = next_line(); !line.empty(); line = next_line()) {
        if (line.find(wanted) != std::string::npos) return line;
    }
    return {};
}

// Used where the program signs on to the source: the copy and the export. The id is kMountId in
// hex, without the leading zeros of the pipe name.
std::vector<std::string> source_login() {
    return {"ZEZUZ_HOST=127.0.0.1", "ZEZUZ_USER=TESTUSER", "ZEZUZ_PASSWORD=Secret1",
            "VODUZO_COPY_SOURCE_MOUNT_ID=C0FFEE"};
}

// One run of the copy program: the preview, its execution and the result.
std::expected<double, std::string> copy_once(Hosts& h, const std::string& destination_library) {
    auto variables = source_login();
    for (std::string v : {"VODUZO_COPY_SOURCE_PATH=QSYS/BENCHLIB", "VODUZO_COPY_DESTINATION_PASSWORD=Secret1",
                          "VODUZO_COPY_DESTINATION_HOST=127.0.0.2", "VODUZO_COPY_DESTINATION_USER=TESTUSER"})
        variables.push_back(v);
    // The source is the program's main sign-on here, and the destination comes in through the
    // variables added above.
    return run_tool(h, "--library-copy", std::move(variables), [&](const auto& write_line, const auto& next_line) {
        write_line(R"({"type":"preview","sourceLibrary":"BENCHLIB","destinationLibrary":")" + destination_library +
                   R"(","maximumArchiveBytes":4294967296,"targetRelease":"*CURRENT"})" "\n");
        // Taken with next_line, not line_of: the preview has to be the first line written.
        // Progress lines are skipped only for the result.
        const std::string preview = next_line();
        if (preview.find("\"libraryCopyPreview\"") == std::string::npos) return "no preview: " + preview;
        // The execute request names the preview by this id. The parsed document is a temporary, so
        // `id` has to be a copy, which plain auto makes.
        const auto id = json::parse(preview).as_object().at("operationId").as_string();
        write_line(R"({"type":"execute","operationId":")" + std::string(id) + "\"}\n");
        const std::string result = line_of(next_line, "libraryCopyResult");
        if (result.find("\"ok\":true") == std::string::npos) return "copy failed: " + result.substr(0, 400);
        // Spelled out because a lambda without a declared return type needs the same type in all
        // its returns; "" would not compile beside the strings above.
        return std::string();
    });
}

// The same library through a package: the export, then the import's open and
// its preview with execution. The three programs' CPU seconds, or a message.
std::expected<double, std::string> export_import_once(Hosts& h, const std::string& destination_library) {
    // Named after the destination library, so the runs of one process do not share a package. The
    // remove that follows accepts a missing file.
    const std::string package = h.runtime_dir + "/" + destination_library + ".savfx";
    std::filesystem::remove(package);
    auto exporting = source_login();
    exporting.push_back("VODUZO_COPY_SELECTION_TICKET=BENCH-TICKET");
    auto exported =
        run_tool(h, "--archive-export", std::move(exporting), [&](const auto& write_line, const auto& next_line) {
            write_line(R"({"type":"export","outputPath":")" + package +
                       R"(","maximumArchiveBytes":4294967296,"targetRelease":"*CURRENT"})" "\n");
            const std::string result = line_of(next_line, "archiveExportResult");
            if (result.find("\"ok\":true") == std::string::npos) return "export failed: " + result.substr(0, 400);
            return std::string();
        });
    if (!exported) return exported;
    // The import signs on to the destination as its main host and gets no source mount id: its
    // input is the package alone. The port options are still the source's, which fit because both
    // hosts use the same numbers.
    const std::vector<std::string> destination{"ZEZUZ_HOST=127.0.0.2", "ZEZUZ_USER=TESTUSER", "ZEZUZ_PASSWORD=Secret1"};
    // Carries the id from the first import process to the second, since the two share nothing but
    // the package file.
    std::string package_id;
    auto opened = run_tool(h, "--archive-import", destination, [&](const auto& write_line, const auto& next_line) {
        write_line(R"({"type":"open","path":")" + package + R"(","maximumArchiveBytes":4294967296})" "\n");
        const std::string line = line_of(next_line, "archiveImportOpened");
        if (line.empty()) return std::string("no package description");
        package_id = json::parse(line).as_object().at("package").as_object().at("id").as_string();
        return std::string();
    });
    if (!opened) return opened;
    auto imported = run_tool(h, "--archive-import", destination, [&](const auto& write_line, const auto& next_line) {
        write_line(R"({"type":"preview","path":")" + package + R"(","expectedPackageId":")" + package_id +
                   R"(","destination":")" + destination_library +
                   R"(","maximumArchiveBytes":4294967296,"libraryCreationPolicy":"createIfMissing"})" "\n");
        const std::string preview = line_of(next_line, "archiveImportPreview");
        // Also fails when the program ended without a preview, as line_of then returns an empty
        // string.
        if (preview.find("\"canExecute\":true") == std::string::npos) return "no preview: " + preview.substr(0, 400);
        const auto id = json::parse(preview).as_object().at("operationId").as_string();
        write_line(R"({"type":"execute","operationId":")" + std::string(id) + "\"}\n");
        const std::string result = line_of(next_line, "archiveImportResult");
        if (result.find("\"ok\":true") == std::string::npos) return "import failed: " + result.substr(0, 400);
        return std::string();
    });
    if (!imported) return imported;
    std::filesystem::remove(package);
    return *exported + *opened + *imported;
}

using Run = std::expected<double, std::string> (*)(Hosts&, const std::string&);

// Runs `run` per iteration into a new library of the destination, with its
// counters.
void measure(benchmark::State& state, Run run, const std::string& prefix) {
    // Called before the timing loop, so starting the hosts is not part of the first iteration's
    // time.
    auto* h = hosts();
    if (!h->destination || !h->pipe || !h->pipe->listening()) {
        state.SkipWithError("two host-sim processes (127.0.0.1, 127.0.0.2) and the stub source mount are needed");
        return;
    }
    // Counted from here, so requests made during the setup are left out.
    const double source_before = bench::host_request_total(*h->source);
    const double destination_before = bench::host_request_total(*h->destination);
    const auto source_cpu = h->source->cpu_time();
    const auto destination_cpu = h->destination->cpu_time();
    double program_cpu = 0;
    // Shared by both benchmarks and never reset, because the hosts keep the libraries of earlier
    // runs. Run once each in order, they use COPY0 to COPY2, then PKG3 to PKG5.
    static int run_number = 0;
    for (auto _ : state) {
        auto used = run(*h, prefix + std::to_string(run_number++));
        if (!used) {
            state.SkipWithError(used.error().c_str());
            return;
        }
        program_cpu += *used;
    }
    // The library divides such a counter by the number of iterations: 30 requests over 3 runs show
    // as 10.
    const auto per = [&](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
    state.counters["source_requests"] = per(bench::host_request_total(*h->source) - source_before);
    state.counters["destination_requests"] = per(bench::host_request_total(*h->destination) - destination_before);
    state.counters["program_cpu"] = per(program_cpu);
    // The counter is left out unless all four readings exist; a missing one would otherwise pass
    // for a low figure.
    if (source_cpu && destination_cpu) {
        const auto source_now = h->source->cpu_time();
        const auto destination_now = h->destination->cpu_time();
        if (source_now && destination_now)
            state.counters["hostsim_cpu"] =
                per((*source_now - *source_cpu).count() + (*destination_now - *destination_cpu).count());
    }
    state.counters["members"] = kMembers;
}

void BM_LibraryCopy1000Members(benchmark::State& state) { measure(state, copy_once, "COPY"); }

void BM_ExportImport1000Members(benchmark::State& state) { measure(state, export_import_once, "PKG"); }

// The work is done in other processes, so the benchmark's own CPU time says little and wall time
// is used. The fixed count keeps the library from choosing its own number of these long runs.
BENCHMARK(BM_LibraryCopy1000Members)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExportImport1000Members)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
