// An agent session's start, beside what the same work costs without it:
//  - from the page's init message to bridge/session-ready, with an app
//    server's stand-in that answers at once and ten shipped skill archives
//    to unpack, through kestrune on its standard streams; beside the
//    stand-in started and fed the same lines directly (goal: under 50 ms
//    added);
//  - the memory of 32 idle sessions: kestrune's resident memory with them
//    ready, and its growth per session.
// kestrune is the program built beside this benchmark, with a project
// folder made here from the package's templates.

#include "bench_programs.hpp"
#include "bench_support.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quovanta_bench;

// The steps are a list without its brackets, so each scenario writer here puts them between
// `{"steps":[` and `]}`. `thr-bench` appears only in the result of the last step, thread/start,
// which is why StandInFedDirectly can wait for that text as its end.
const std::string kBootstrap =
    R"({"expect":"initialize","result":{}},{"expect":"account/login/start","result":{"type":"apiKey"}},)"
    R"({"send":{"method":"account/login/completed","params":{"success":true}}},{"expect":"account/read","result":{}},)"
    R"({"expect":"thread/start","result":{"thread":{"id":"thr-bench"}}})";

// A skill archive of `files` deflated files of about 4 KiB.
void write_skill_archive(const fs::path& file, const std::string& name, int files) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, file.c_str());
    std::string text;
    // The 200 lines come to 9,290 bytes before deflating. All entries share this one text.
    for (int i = 0; i < 200; ++i) text += "Step " + std::to_string(i) + ": read the member, then run the check.\n";
    for (int i = 0; i < files; ++i) {
        archive_entry* e = archive_entry_new();
        // The first entry is SKILL.md and the rest are numbered from 1: `skill0` with 12 files
        // holds skill0/SKILL.md and skill0/references/part1.md to part11.md.
        const std::string path = name + "/" + (i == 0 ? std::string("SKILL.md") : "references/part" + std::to_string(i) + ".md");
        archive_entry_set_pathname(e, path.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size belongs to the header, so it is set before archive_write_header and must equal
        // the bytes written after it.
        archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
        archive_write_header(a, e);
        archive_write_data(a, text.data(), text.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, without which the file is no complete archive.
    archive_write_close(a);
    archive_write_free(a);
}

// kestrune on its standard streams with a project folder of the package's
// templates and ten skills, and a key stored by a first session.
class KestruneRun {
public:
    // Lays out the whole folder before the program starts, since the arguments and environment it
    // is given point into it. The data and home folders lie under root_ too, so each run starts
    // from its own state.
    KestruneRun() : root_(temp_dir()) {
        fs::create_directories(root_ / "project/.codex");
        fs::copy(fs::path(AI_PACKAGE_DIR) / ".codex", root_ / "project/.codex", fs::copy_options::recursive);
        fs::create_directories(root_ / "project/.codex/skills");
        for (int i = 0; i < 10; ++i) {
            const std::string name = "skill" + std::to_string(i);
            write_skill_archive(root_ / "project/.codex/skills" / (name + ".zip"), name, 12);
        }
        fs::create_directories(root_ / "home");
        // The temporary stream is closed at the end of this statement, so the scenario is fully on
        // disk before kestrune starts.
        std::ofstream(root_ / "scenario.json") << R"({"steps":[)" << kBootstrap << "]}";
        kestrune_.emplace(KESTRUNE_BINARY, std::vector<std::string>{"--project-dir", (root_ / "project").string()},
                          std::vector<std::pair<std::string, std::string>>{
                              {"XDG_DATA_HOME", (root_ / "data").string()},
                              {"HOME", (root_ / "home").string()},
                              {"CODEX_APP_SERVER_BIN", APP_SERVER_STAND_IN},
                              {"QUOVANTA_MCP_BIN", (fs::path(AI_PACKAGE_DIR) / "mcp/quovanta-mcp").string()},
                              {"APP_SERVER_SCENARIO", (root_ / "scenario.json").string()},
                              {"KESTRUNE_LOG", "warn"}});
    }
    // The order matters: ask for the stop, wait for its line, let go of the process, and only then
    // remove the folder it was working in.
    ~KestruneRun() {
        kestrune_->send("{\"event\":\"stop\"}\n");
        (void)kestrune_->until("\"stopped\"");
        kestrune_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    bool ready() { return kestrune_->until("\"ready\"").has_value(); }
    void open(const std::string& id) {
        // The id also serves as the client_uuid. It goes into the JSON unescaped here and in
        // text() and close(), so it must hold no quote or backslash; callers use plain ones such
        // as `s1` or `idle0`.
        kestrune_->send(R"({"event":"message","id":")" + id + R"(","payload":{"action":"open","context":{"client_uuid":")" + id +
                        R"("}},"source":"yvo"})" "\n");
    }
    void text(const std::string& id, const std::string& json_text) {
        // The frame travels as a JSON string inside another JSON message, so `{"type":"init"}`
        // goes out as `{\"type\":\"init\"}`. Only quotes and backslashes are escaped: the text
        // must hold no line breaks or other control characters.
        std::string escaped;
        for (char c : json_text) {
            if (c == '"' || c == '\\') escaped.push_back('\\');
            escaped.push_back(c);
        }
        kestrune_->send(R"({"event":"message","id":")" + id + R"(","payload":{"action":"frame","frame":{"data":")" + escaped +
                        R"(","kind":"text"}},"source":"yvo"})" "\n");
    }
    void close(const std::string& id) {
        // Only sends the request. A caller that needs the session gone waits for its `closed` line
        // afterwards.
        kestrune_->send(R"({"event":"message","id":")" + id + R"(","payload":{"action":"close"},"source":"yvo"})" "\n");
    }
    // Waits for a line with the text; false when kestrune ended.
    bool until(const std::string& text) { return kestrune_->until(text).has_value(); }
    long rss_kib() const {
        std::ifstream status("/proc/" + std::to_string(kestrune_->child.pid) + "/status");
        // The value follows the 6 characters of `VmRSS:`; atol skips the blanks before the number
        // and stops at the unit, so `VmRSS:   20480 kB` gives 20480. Without such a line the
        // result is 0.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
        return 0;
    }
    // The first session stores the key; later ones start without asking.
    bool first_session() {
        // Needs ready() to have succeeded. It returns only once the session is reported closed, so
        // no session is open when the measuring starts. The awaited text must match kestrune's
        // output exactly, key order included.
        open("first");
        text("first", R"({"type":"init"})");
        text("first", R"({"type":"api-key","key":"sk-bench-0123456789abcdef"})");
        if (!until("bridge/permissions/snapshot")) return false;
        close("first");
        return until(R"("id":"first","payload":{"action":"closed"})");
    }

private:
    fs::path root_;
    // Optional because the constructor's body has to fill the folder first, and because the
    // destructor must end the process before the folder goes.
    std::optional<Program> kestrune_;
};

// One kestrune serves all the iterations, so its own start and the first session's key exchange
// stay out of the figures.
void InitToSessionReady(benchmark::State& state) {
    KestruneRun run;
    if (!run.ready() || !run.first_session()) {
        state.SkipWithError("kestrune did not start a session");
        return;
    }
    Latencies l;
    int n = 0;
    for (auto _ : state) {
        const std::string id = "s" + std::to_string(++n);
        run.open(id);
        // The latency runs from the init message, after the open has been sent, to the
        // session-ready line.
        const auto t = Clock::now();
        run.text(id, R"({"type":"init"})");
        if (!run.until("bridge/session-ready")) {
            state.SkipWithError("the session did not get ready");
            return;
        }
        l.add(Clock::now() - t);
        // The close is awaited with the timer paused, so each round begins with the previous
        // session gone and sessions do not pile up.
        state.PauseTiming();
        run.close(id);
        (void)run.until(R"("id":")" + id + R"(","payload":{"action":"closed"})");
        state.ResumeTiming();
    }
    l.report(state);
}

void StandInFedDirectly(benchmark::State& state) {
    const fs::path root = temp_dir();
    std::ofstream(root / "scenario.json") << R"({"steps":[)" << kBootstrap << "]}";
    // The requests follow the order of the `expect` steps in kBootstrap. `initialized` carries no
    // id, being a notification that gets no answer.
    const std::string lines =
        R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Quovanta AI","title":"Quovanta AI","version":"1.1.24"}}})" "\n"
        R"({"method":"initialized","params":{}})" "\n"
        R"({"id":2,"method":"account/login/start","params":{"apiKey":"sk-bench-0123456789abcdef","type":"apiKey"}})" "\n"
        R"({"id":3,"method":"account/read","params":{}})" "\n"
        R"({"id":4,"method":"thread/start","params":{"approvalPolicy":"on-request","ephemeral":true,"sandbox":"workspace-write","serviceName":"quovanta_ai"}})" "\n";
    Latencies l;
    for (auto _ : state) {
        const auto t = Clock::now();
        Program stand_in(APP_SERVER_STAND_IN, {"--listen", "stdio://"}, {{"APP_SERVER_SCENARIO", (root / "scenario.json").string()}});
        // All five lines go out in one send, without waiting for an answer between them.
        stand_in.send(lines);
        if (!stand_in.until("thr-bench")) {
            state.SkipWithError("the stand-in gave no thread");
            return;
        }
        l.add(Clock::now() - t);
    }
    l.report(state);
    std::error_code ec;
    fs::remove_all(root, ec);
}

void IdleSessionsMemory(benchmark::State& state) {
    constexpr int kSessions = 32;
    for (auto _ : state) {
        KestruneRun run;
        if (!run.ready() || !run.first_session()) {
            state.SkipWithError("kestrune did not start a session");
            return;
        }
        // Taken after the first session has opened and closed, so what kestrune allocates once for
        // its first session is not charged to the 32.
        const long before = run.rss_kib();
        for (int i = 0; i < kSessions; ++i) {
            const std::string id = "idle" + std::to_string(i);
            run.open(id);
            run.text(id, R"({"type":"init"})");
            // Each session is awaited before the next is opened, and none is closed, so all 32 are
            // ready together at the second reading.
            if (!run.until("bridge/session-ready")) {
                state.SkipWithError("a session did not get ready");
                return;
            }
        }
        const long after = run.rss_kib();
        state.counters["kestrune_rss_kib"] = static_cast<double>(after);
        // The growth is shared evenly: from 20,000 KiB to 84,000 KiB would be 64,000 / 32 = 2,000
        // KiB per session.
        state.counters["per_session_kib"] = static_cast<double>(after - before) / kSessions;
    }
}

// Real time is used because the work happens in other processes, which this thread's processor
// time would not show. The fixed count gives 30 latencies to report from.
BENCHMARK(InitToSessionReady)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(StandInFedDirectly)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
// One iteration is enough here: the result is in the two memory counters, which a further
// iteration would overwrite.
BENCHMARK(IdleSessionsMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// SIGPIPE is ignored so that writing to a child that has already ended fails with an error instead
// of killing the benchmark.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
