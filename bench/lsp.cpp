// The language server through a Unix socket pair, as an editor reaches it: a
// client thread writes framed requests and reads the framed answers of a server
// session (`serve_lsp_connection`) running on its own runtime.
//   - completion on a 256 KiB document with the cursor in the last statement;
//     the SQL owner answers on another task the way the editor session's
//     controller does (statement analysis, candidates from catalog rows) but
//     with rows made in process, so no host round trip is in the figure
//     (compare with bench_devoro_completion, the same work without the server);
//   - a request answered at once (-32601) next to a raw socket echo of the
//     same bytes (the floor of one round trip through the socket);
//   - pull diagnostics, formatting and document symbols of 256 KiB;
//   - one didChange of 128 range edits on 256 KiB, followed by the -32601
//     probe that shows it has been applied (subtract BM_LspMethodNotFound);
//   - a script of 5,000 ordinary lines (1,250 four-line statements, past one
//     tokenized range): completion, hover and formatting in its middle, and
//     the same completion from the npm SQL language server
//     (sql-language-server, tools/lsp-reference, started by node on a socket
//     pair as its stdio) on the same text in the same run: compare
//     BM_LspLongScriptCompletion with BM_ReferenceLongScriptCompletion (the
//     reference offers neither hover nor formatting).
// Single requests are timed; p50 and p99 are reported as counters (microseconds),
// with cpu_us, the process's CPU time per request (all threads).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/json/writer.hpp"

#include "DEVORO/src/analysis/analysis.hpp"
#include "DEVORO/src/catalog_lookup/catalog_lookup.hpp"
#include "DEVORO/src/completion/completion.hpp"
#include "DEVORO/src/formatting/formatting.hpp"
#include "DEVORO/src/lsp/io/transport.hpp"

namespace {

using namespace devoro;
namespace json = boost::json;

constexpr std::size_t kDocumentBytes = 256 * 1024;
const std::string kUri = "file:///bench/big.sql";

// The same document as bench_devoro_completion: statements with long literals
// and comments keep it under the tokenizer's 8192 tokens; the last statement
// holds the cursor.
std::string document(std::string_view last) {
    const std::string filler = "-- " + std::string(200, 'c') + "\nSELECT '" + std::string(1200, 'x') +
                               "', o.ID FROM MYLIB.ORDERS o JOIN MYLIB.CUSTOMERS c ON o.CID = c.ID WHERE o.ID = 1;\n";
    std::string text;
    while (text.size() + filler.size() + last.size() <= kDocumentBytes) text += filler;
    text.append(kDocumentBytes - text.size() - last.size(), ' ');
    return text + std::string(last);
}

// The editor session's completion without the host: the statement analysed at
// the cursor, every declared need answered with up to 128 rows matching its
// prefix, the candidates built. Answers on the runtime, then wakes the server.
class BenchOwner final : public lsp::LspOwner {
public:
    explicit BenchOwner(base::async::Executor executor) : executor_(std::move(executor)) {}
    // Answers inside complete(), for the in-process measure without threads.
    BenchOwner() = default;

    std::expected<lsp::OwnerContext, lsp::LspBridgeStatus> admit_owner_request() override {
        return lsp::OwnerContext{"BENCHOWNER", "ctx", "1", "editor-owner", lsp::kEditorOwnerKind};
    }

    std::unique_ptr<lsp::OwnerOperation> complete(lsp::PositionRequest request,
                                                  std::shared_ptr<lsp::InFlightLspRequest>) override {
        auto arrival = std::make_shared<Arrival>();
        if (!executor_) {
            arrival->deliver(answer(std::move(request)));
            return std::make_unique<Operation>(arrival);
        }
        boost::asio::post(*executor_, [arrival, request = std::move(request)]() mutable {
            arrival->deliver(answer(std::move(request)));
        });
        return std::make_unique<Operation>(arrival);
    }

private:
    struct Arrival {
        std::mutex lock;
        std::optional<lsp::OwnerOutcome> outcome;
        std::optional<lsp::LspWaker> waker;
        void deliver(lsp::OwnerOutcome value) {
            std::optional<lsp::LspWaker> wake;
            {
                std::lock_guard guard(lock);
                outcome = std::move(value);
                wake = std::exchange(waker, std::nullopt);
            }
            if (wake && *wake) (*wake)();
        }
    };
    struct Operation final : lsp::OwnerOperation {
        explicit Operation(std::shared_ptr<Arrival> a) : arrival(std::move(a)) {}
        std::shared_ptr<Arrival> arrival;
        std::optional<lsp::OwnerOutcome> poll(const lsp::LspWaker& waker) override {
            std::lock_guard guard(arrival->lock);
            if (arrival->outcome) return std::exchange(arrival->outcome, std::nullopt);
            arrival->waker = waker;
            return std::nullopt;
        }
    };

    static lsp::OwnerOutcome answer(lsp::PositionRequest request) {
        // A keyword's hover, found at admission, comes back as the editor session gives it.
        if (request.method == lsp::PositionMethod::Hover && request.keyword) return lsp::OwnerKeywordHover{*request.keyword};
        if (request.method != lsp::PositionMethod::Completion) return lsp::OwnerNothing{};
        const auto& s = request.stamp;
        const analysis::SqlAnalysisRequest analysis_request{.document_id = s.documentId,
                                                            .document_revision = s.documentRevision,
                                                            .request_id = s.requestId,
                                                            .context_id = s.contextId,
                                                            .context_revision = s.contextRevision,
                                                            .cursor = {s.cursor.line, s.cursor.character},
                                                            .text = std::move(request.text),
                                                            .schema_path = {"MYLIB"},
                                                            .default_schema = "MYLIB",
                                                            .offer_schemas = true,
                                                            .statements = std::move(request.statements)};
        auto analysed = analysis::analyze_statement(analysis_request, 2, nullptr, false);
        if (!analysed) return lsp::owner_refusal_error(lsp::LspBridgeStatus::internal);
        std::vector<catalog_lookup::CatalogLookupResult> lookups;
        for (const auto& need : analysed->needs) {
            std::vector<catalog_lookup::CatalogRow> rows;
            const std::string& prefix = analysis::need_prefix(need);
            for (int i = 0; i < 128; ++i)
                rows.push_back({prefix + "NAME_" + std::to_string(1000 + i), std::string("DECIMAL(9, 2)")});
            auto admitted = catalog_lookup::admit_catalog_need(*analysed, need, std::move(rows),
                                                               catalog_lookup::LookupStatus::Complete);
            if (!admitted) return lsp::owner_refusal_error(lsp::LspBridgeStatus::internal);
            lookups.push_back(std::move(*admitted));
        }
        auto result = completion::complete_sql_candidates(*analysed, lookups);
        if (!result) return lsp::owner_refusal_error(lsp::LspBridgeStatus::internal);
        return lsp::OwnerCompletion{std::move(*result), lsp::kEditorOwnerKind};
    }

    std::optional<base::async::Executor> executor_;
};

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string framed(std::string_view body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Reads whole framed messages from a blocking socket.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}
    // The next body, or the whole message (header and body) when `whole`.
    std::string next(bool whole = false) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
        const auto at = buffer_.find("Content-Length: ");
        const std::size_t length = std::stoul(buffer_.substr(at + 16, end - at - 16));
        while (buffer_.size() < end + 4 + length) fill();
        std::string out = whole ? buffer_.substr(0, end + 4 + length) : buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return out;
    }

private:
    void fill() {
        char chunk[65536];
        const auto n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("the server closed the connection");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    int fd_;
    std::string buffer_;
};

std::pair<int, int> socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    return {fds[0], fds[1]};
}

// One server session on its own runtime, initialized, with the document open
// and authorized against the bench owner.
class Session {
public:
    explicit Session(const std::string& text) {
        auto [client, server] = socket_pair();
        client_ = client;
        reader_.emplace(client_);
        owner_ = std::make_shared<BenchOwner>(runtime_.executor());
        (void)lsp::owner::authorize_document(*owners_, kUri, owner_);
        serving_ = runtime_.spawn(lsp::io::serve_lsp_connection(server, server, owners_));
        const json::value capabilities = json::parse(R"({"textDocument":{
            "hover":{"contentFormat":["markdown","plaintext"]},
            "definition":{},"references":{},"documentSymbol":{"hierarchicalDocumentSymbolSupport":true},
            "formatting":{},"rangeFormatting":{},"diagnostic":{},
            "completion":{"completionItem":{"snippetSupport":true}}}})");
        request("initialize", json::object{{"capabilities", capabilities}});
        notify("initialized", json::object{});
        notify("textDocument/didOpen",
               json::object{{"textDocument",
                             json::object{{"uri", kUri}, {"languageId", "sql"}, {"version", version_}, {"text", text}}}});
    }
    ~Session() {
        ::close(client_);
        if (serving_) (void)runtime_.block_on(serving_->join());
    }

    // The answer's body.
    std::string request(std::string_view method, json::value params) {
        send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}}));
        return reader_->next();
    }
    void notify(std::string_view method, json::value params) {
        send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}));
    }
    void send(std::string_view body) { write_all(client_, framed(body)); }
    std::string read() { return reader_->next(); }
    std::int32_t next_version() { return ++version_; }

private:
    base::async::Runtime runtime_{{.worker_threads = 2}};
    std::shared_ptr<lsp::DocumentOwnerTable> owners_ = std::make_shared<lsp::DocumentOwnerTable>();
    std::shared_ptr<BenchOwner> owner_;
    std::optional<base::async::JoinHandle<base::Result<void>>> serving_;
    int client_ = -1;
    std::optional<FrameReader> reader_;
    std::int64_t id_ = 0;
    std::int32_t version_ = 1;
};

json::object text_document() { return json::object{{"textDocument", json::object{{"uri", kUri}}}}; }

// CPU time of the whole process (client, server and owner threads): steadier
// than wall time on a loaded machine.
double process_cpu_micros() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Timings {
    std::vector<double> micros;
    double cpu = 0;
    template <class F>
    void time(F&& f) {
        const auto cpu_begin = process_cpu_micros();
        const auto begin = std::chrono::steady_clock::now();
        f();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        cpu += process_cpu_micros() - cpu_begin;
    }
    void report(benchmark::State& state) {
        if (micros.empty()) return;
        state.counters["cpu_us"] = cpu / static_cast<double>(micros.size());
        std::sort(micros.begin(), micros.end());
        auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
    }
};

// Fails the benchmark unless the body is a result (not an error).
bool check_result(benchmark::State& state, const std::string& body) {
    const auto value = json::parse(body);
    if (value.as_object().contains("result")) return true;
    state.SkipWithError(("not a result: " + body.substr(0, 300)).c_str());
    return false;
}

void completion(benchmark::State& state, std::string_view last) {
    const auto bar = last.find('|');
    const std::string statement = std::string(last.substr(0, bar)) + std::string(last.substr(bar + 1));
    const std::string text = document(statement);
    const auto line = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    const auto character = static_cast<std::int64_t>(text.size() - text.rfind('\n') - 1 - statement.size() + bar);
    Session session(text);
    json::object params = text_document();
    params["position"] = json::object{{"line", line}, {"character", character}};
    Timings timings;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string body;
        timings.time([&] { body = session.request("textDocument/completion", params); });
        if (bytes == 0 && !check_result(state, body)) return;
        bytes = body.size();
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    timings.report(state);
}

// A keyword completion: the statement declares no catalog need.
void BM_LspCompletionKeywords(benchmark::State& state) {
    completion(state, "SELECT o.ID FROM MYLIB.ORDERS o WHERE o.TOTAL > 1 |");
}
BENCHMARK(BM_LspCompletionKeywords)->UseRealTime();

// Columns of two tables, answered with rows made in process (as bench_devoro_completion's BM_CompletionColumns/2).
void BM_LspCompletionColumns(benchmark::State& state) {
    completion(state, "SELECT o.| FROM MYLIB.ORDERS o JOIN MYLIB.CUSTOMERS c ON o.CID = c.ID WHERE o.TOTAL > 1");
}
BENCHMARK(BM_LspCompletionColumns)->UseRealTime();

// The same completion through the message loop alone (no socket, no threads):
// admission, the owner's work, the answer's checks and conversion, and the
// response written as the transport writes it.
void BM_LspCompletionColumnsInProcess(benchmark::State& state) {
    const std::string last = "SELECT o.| FROM MYLIB.ORDERS o JOIN MYLIB.CUSTOMERS c ON o.CID = c.ID WHERE o.TOTAL > 1";
    const auto bar = last.find('|');
    const std::string statement = last.substr(0, bar) + last.substr(bar + 1);
    const std::string text = document(statement);
    const auto line = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    const auto character = static_cast<std::int64_t>(text.size() - text.rfind('\n') - 1 - statement.size() + bar);
    auto owners = std::make_shared<lsp::DocumentOwnerTable>();
    auto owner = std::make_shared<BenchOwner>();
    (void)lsp::owner::authorize_document(*owners, kUri, owner);
    lsp::LspServer server = lsp::new_server(owners);
    const lsp::LspWaker waker = [] {};
    auto send = [&](const json::value& message) {
        auto answer = lsp::serve_message(server, json::serialize(message));
        return lsp::response::answer_request(answer, waker);
    };
    send(json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object{{"capabilities", json::object{}}}}});
    send(json::object{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object{}}});
    send(json::object{{"jsonrpc", "2.0"},
                      {"method", "textDocument/didOpen"},
                      {"params", json::object{{"textDocument", json::object{{"uri", kUri}, {"languageId", "sql"}, {"version", 1}, {"text", text}}}}}});
    json::object params = text_document();
    params["position"] = json::object{{"line", line}, {"character", character}};
    const std::string body = json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "textDocument/completion"}, {"params", params}});
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer = lsp::serve_message(server, body);
        auto polled = lsp::response::answer_request(answer, waker);
        // The transport writes the text the answer measured, or writes the value.
        auto written = polled.written ? std::move(*polled.written)
                                      : base::json::write(polled.response, {.sort_keys = true, .invalid_utf8 = base::json::InvalidUtf8::Replace})
                                            .value_or(std::string());
        bytes = written.size();
        benchmark::DoNotOptimize(written);
    }
    if (bytes < 1000) state.SkipWithError("no completion list");
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LspCompletionColumnsInProcess);

const std::string kUnknown = R"({"jsonrpc":"2.0","id":7,"method":"bench/unknownMethod","params":{}})";

void BM_LspMethodNotFound(benchmark::State& state) {
    Session session("SELECT 1 FROM SYSIBM.SYSDUMMY1");
    Timings timings;
    for (auto _ : state) {
        timings.time([&] {
            session.send(kUnknown);
            benchmark::DoNotOptimize(session.read());
        });
    }
    timings.report(state);
}
BENCHMARK(BM_LspMethodNotFound)->UseRealTime();

// The same framed bytes sent back by a thread that reads whole messages.
void BM_RawSocketEcho(benchmark::State& state) {
    auto [client, server] = socket_pair();
    std::thread echo([fd = server] {
        FrameReader reader(fd);
        try {
            for (;;) write_all(fd, reader.next(true));
        } catch (const std::exception&) {
        }
        ::close(fd);
    });
    FrameReader reader(client);
    const std::string message = framed(kUnknown);
    Timings timings;
    for (auto _ : state) {
        timings.time([&] {
            write_all(client, message);
            benchmark::DoNotOptimize(reader.next());
        });
    }
    ::shutdown(client, SHUT_RDWR);
    echo.join();
    ::close(client);
    timings.report(state);
}
BENCHMARK(BM_RawSocketEcho)->UseRealTime();

// The document of bench_devoro_format: statements already laid out, each behind
// a long comment (within the tokenizer's 8192 tokens and the formatter's work
// bound), with 64 one-line statements among them that need six edits each.
std::string layout_document() {
    const std::string tidy = "-- " + std::string(900, 'c') +
                             "\nSELECT\n    o.id,\n    o.total\nFROM lib.orders o\nWHERE\n    o.total > 100\n    AND o.state = '" +
                             std::string(200, 'x') + "';\n";
    const std::string untidy =
        "SELECT     o.id,     o.total FROM lib.orders o WHERE     o.total > 100     AND o.state = 'open';\n";
    std::string text;
    int placed = 0;
    while (text.size() + tidy.size() + untidy.size() <= kDocumentBytes) {
        text += tidy;
        if (placed++ < 64) text += untidy;
    }
    return text.append(kDocumentBytes - text.size(), '\n');
}

// Whole-document navigation takes at most 32 statements: 32 named common
// table expressions, each statement behind a long comment.
std::string symbols_document() {
    std::string text;
    const std::size_t each = kDocumentBytes / 32;
    for (int i = 0; i < 32; ++i) {
        const std::string name = "T" + std::to_string(i);
        const std::string statement = "\nWITH " + name + " AS (SELECT ID FROM ORDERS) SELECT ID FROM " + name + ";\n";
        text += "-- " + std::string(each - 3 - statement.size(), 'c') + statement;
    }
    return text;
}

// Each request timed on its own; the first answer must be a result.
template <class Server>
void timed_requests(benchmark::State& state, Server& server, std::string_view method, const json::object& params) {
    Timings timings;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string body;
        timings.time([&] { body = server.request(method, params); });
        if (bytes == 0 && !check_result(state, body)) return;
        bytes = body.size();
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    timings.report(state);
}

void whole_document(benchmark::State& state, const std::string& text, std::string_view method, json::object params) {
    Session session(text);
    timed_requests(state, session, method, params);
}

void BM_LspDiagnostics(benchmark::State& state) { whole_document(state, layout_document(), "textDocument/diagnostic", text_document()); }
BENCHMARK(BM_LspDiagnostics)->UseRealTime();

void BM_LspFormatting(benchmark::State& state) {
    auto params = text_document();
    params["options"] = json::object{{"tabSize", 4}, {"insertSpaces", true}};
    whole_document(state, layout_document(), "textDocument/formatting", params);
}
BENCHMARK(BM_LspFormatting)->UseRealTime();

void BM_LspDocumentSymbols(benchmark::State& state) {
    whole_document(state, symbols_document(), "textDocument/documentSymbol", text_document());
}
BENCHMARK(BM_LspDocumentSymbols)->UseRealTime();

// 128 one-character range edits spread over the document (its size stays the
// same), then the -32601 probe, whose answer comes after the change is applied.
void BM_LspDidChange128Edits(benchmark::State& state) {
    const std::string text = document("SELECT o.ID FROM MYLIB.ORDERS o WHERE o.TOTAL > 1");
    const auto lines = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    Session session(text);
    Timings timings;
    char letter = 'a';
    for (auto _ : state) {
        state.PauseTiming();
        json::array changes;
        letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
        for (std::int64_t i = 0; i < 128; ++i) {
            // A character inside the comment of a filler statement (even lines), so the SQL stays the same.
            const std::int64_t line = 2 * ((i * (lines / 2 - 1)) / 128);
            json::object range{{"start", json::object{{"line", line}, {"character", 5}}},
                               {"end", json::object{{"line", line}, {"character", 6}}}};
            changes.push_back(json::object{{"range", std::move(range)}, {"text", std::string(1, letter)}});
        }
        const std::string body = json::serialize(json::object{
            {"jsonrpc", "2.0"},
            {"method", "textDocument/didChange"},
            {"params", json::object{{"textDocument", json::object{{"uri", kUri}, {"version", session.next_version()}}},
                                    {"contentChanges", std::move(changes)}}}});
        state.ResumeTiming();
        timings.time([&] {
            session.send(body);
            session.send(kUnknown);
            benchmark::DoNotOptimize(session.read());
        });
    }
    // The document is still known after the edits: diagnostics answer a result.
    if (!check_result(state, session.request("textDocument/diagnostic", text_document()))) return;
    timings.report(state);
}
BENCHMARK(BM_LspDidChange128Edits)->UseRealTime();

// ---- A long script, next to the npm SQL language server -------------------------------------------

// 1,250 statements of four lines, as formatted SQL is written: 5,000 lines,
// about 41,000 tokens; the 701st statement's third line is line 2,802.
std::string long_script() {
    const std::string statement =
        "SELECT o.ORDER_ID, o.CUSTOMER_ID,\n  UPPER(c.NAME)\n"
        "FROM MYLIB.ORDERS o JOIN MYLIB.CUSTOMERS c ON c.ID = o.CUSTOMER_ID\n"
        "WHERE o.STATUS = 'OPEN' AND o.TOTAL > 100;\n";
    std::string text;
    for (int i = 0; i < 1250; ++i) text += statement;
    return text;
}
constexpr std::int64_t kLongScriptStatement = 2800;

// A position of the 701st statement: `line` of its four, `character`.
json::object long_script_position(std::int64_t line, std::int64_t character) {
    auto params = text_document();
    params["position"] = json::object{{"line", kLongScriptStatement + line}, {"character", character}};
    return params;
}

// The npm SQL language server on its stdio, a socket pair's end, started by
// node; initialized with the same document open. Requests the server sends
// meanwhile are answered with null, its notifications passed over.
class ReferenceServer {
public:
    explicit ReferenceServer(const std::string& text) {
        if (::access(QV_LSP_REFERENCE, R_OK) != 0) return;
        auto [client, server] = socket_pair();
        client_ = client;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(server, 0);
            ::dup2(server, 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            ::execlp("node", "node", QV_LSP_REFERENCE, "up", "--method", "stdio", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(server);
        reader_.emplace(client_);
        const json::value capabilities = json::parse(R"({"workspace":{"configuration":false},"textDocument":{
            "completion":{"completionItem":{"snippetSupport":true}}}})");
        request("initialize", json::object{{"processId", nullptr}, {"rootUri", nullptr}, {"capabilities", capabilities}});
        notify("initialized", json::object{});
        notify("textDocument/didOpen",
               json::object{{"textDocument", json::object{{"uri", kUri}, {"languageId", "sql"}, {"version", 1}, {"text", text}}}});
    }
    ~ReferenceServer() {
        if (client_ >= 0) ::close(client_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return reader_.has_value(); }

    // The answer's body.
    std::string request(std::string_view method, json::value params) {
        const auto id = ++id_;
        send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
        for (;;) {
            auto body = reader_->next();
            const auto message = json::parse(body);
            const auto& object = message.as_object();
            if (object.contains("method")) {
                if (object.contains("id"))
                    send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", object.at("id")}, {"result", nullptr}}));
                continue;
            }
            if (object.contains("id") && object.at("id") == json::value(id)) return body;
        }
    }
    void notify(std::string_view method, json::value params) {
        send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}));
    }

private:
    void send(std::string_view body) { write_all(client_, framed(body)); }
    int client_ = -1;
    pid_t pid_ = -1;
    std::optional<FrameReader> reader_;
    std::int64_t id_ = 0;
};

// After "SELECT o.": the columns of MYLIB.ORDERS, answered by the bench owner.
void BM_LspLongScriptCompletion(benchmark::State& state) {
    Session session(long_script());
    timed_requests(state, session, "textDocument/completion", long_script_position(0, 9));
}
BENCHMARK(BM_LspLongScriptCompletion)->UseRealTime();

void BM_ReferenceLongScriptCompletion(benchmark::State& state) {
    ReferenceServer server(long_script());
    if (!server.running()) {
        state.SkipWithError("sql-language-server is not installed in tools/lsp-reference (npm install there)");
        return;
    }
    timed_requests(state, server, "textDocument/completion", long_script_position(0, 9));
}
BENCHMARK(BM_ReferenceLongScriptCompletion)->UseRealTime();

// The keyword JOIN of the statement's third line.
void BM_LspLongScriptHover(benchmark::State& state) {
    Session session(long_script());
    timed_requests(state, session, "textDocument/hover", long_script_position(2, 22));
}
BENCHMARK(BM_LspLongScriptHover)->UseRealTime();

// The whole script, formatted a statement at a time.
void BM_LspLongScriptFormatting(benchmark::State& state) {
    Session session(long_script());
    auto params = text_document();
    params["options"] = json::object{{"tabSize", 4}, {"insertSpaces", true}};
    timed_requests(state, session, "textDocument/formatting", params);
}
BENCHMARK(BM_LspLongScriptFormatting)->UseRealTime();

// ---- A long script as an editor formats and edits it ------------------------------------------

// 5,000 lines as people type them, none laid out as the formatter lays them
// out (about 1,900 statements to change).
std::string unformatted_script() {
    static constexpr std::string_view kLines[] = {
        "select o.id,   o.total , i.qty\n",
        "from mylib.orders o   join mylib.items i on o.id=i.order_id\n",
        "where o.total >  100 and i.qty<5;\n",
        "insert into mylib.log (id, note) values (1, 'x');\n",
        "update mylib.orders set total = total+1 where id = 7;\n",
        "create table mylib.t1 (id integer not null,\n",
        "      name varchar(20));\n",
        "\n",
    };
    std::string text;
    for (int i = 0; i < 5'000; ++i) text += kLines[i % std::size(kLines)];
    return text;
}

// The formatter in process on that script: the edits the server answers
// with (one per changed statement, or one in all), without the server.
void BM_FormatterLongScriptInProcess(benchmark::State& state) {
    const auto text = unformatted_script();
    Timings timings;
    for (auto _ : state) {
        std::size_t edits = 0;
        timings.time([&] {
            const auto answer = formatting::format_document(text, std::nullopt, 4, true, nullptr,
                                                            formatting::EditShape::Joined);
            edits = answer ? answer->size() : 0;
        });
        if (edits == 0) {
            state.SkipWithError("nothing formatted");
            return;
        }
        state.counters["edits"] = static_cast<double>(edits);
    }
    timings.report(state);
}
BENCHMARK(BM_FormatterLongScriptInProcess)->UseRealTime();

// Debian's neovim formatting the script through the server: the request, the
// answer applied to its buffer, the edits sent back as a change, and a probe
// answered once the server has read them (lsp_neovim_format.lua); its own
// timings of QV_ROUNDS rounds in one run.
void BM_NeovimLongScriptFormatting(benchmark::State& state) {
    if (std::system("command -v nvim >/dev/null 2>&1 && command -v socat >/dev/null 2>&1") != 0) {
        state.SkipWithError("nvim or socat is not installed");
        return;
    }
    char folder_pattern[] = "/tmp/bench-lsp-nvim-XXXXXX";
    const std::string folder = ::mkdtemp(folder_pattern);
    const std::string file = folder + "/script.sql";
    const std::string socket_path = folder + "/lsp.sock";
    const std::string results = folder + "/results.txt";
    {
        FILE* out = std::fopen(file.c_str(), "w");
        const auto text = unformatted_script();
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
    base::async::Runtime runtime({.worker_threads = 2});
    auto owners = std::make_shared<lsp::DocumentOwnerTable>();
    auto owner = std::make_shared<BenchOwner>(runtime.executor());
    (void)lsp::owner::authorize_document(*owners, "file://" + file, owner);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        state.SkipWithError("the socket could not be bound");
        return;
    }
    std::vector<base::async::JoinHandle<base::Result<void>>> sessions;
    std::thread acceptor([&] {
        while (true) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            sessions.push_back(runtime.spawn(lsp::io::serve_lsp_connection(fd, fd, owners)));
        }
    });
    const int rounds = 20;
    std::vector<double> micros;
    for (auto _ : state) {
        const std::string command = "cd '" + folder + "' && QV_LSP_SOCKET='" + socket_path + "' QV_SQL_FILE='" + file +
                                    "' QV_ROUNDS=" + std::to_string(rounds) + " QV_RESULTS='" + results +
                                    "' timeout 600 nvim --headless --clean -n -c 'luafile " QV_NVIM_FORMAT_BENCH "'";
        if (std::system(command.c_str()) != 0) state.SkipWithError("nvim failed");
    }
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
    FILE* in = std::fopen(results.c_str(), "r");
    char line[256];
    while (in && std::fgets(line, sizeof line, in)) {
        if (std::strncmp(line, "FAIL", 4) == 0) {
            state.SkipWithError(line);
            break;
        }
        micros.push_back(std::atof(line));
    }
    if (in) std::fclose(in);
    std::system(("rm -rf '" + folder + "'").c_str());
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["rounds"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_NeovimLongScriptFormatting)->Iterations(1)->UseRealTime();

// Pull diagnostics of the 5,000-line script after one edit: a didChange of
// one character, then the diagnostic request, timed together (the server
// checks the script statement by statement).
void BM_LspLongScriptDiagnosticsAfterEdit(benchmark::State& state) {
    Session session(unformatted_script());
    Timings timings;
    bool odd = false;
    for (auto _ : state) {
        std::string body;
        timings.time([&] {
            odd = !odd;
            const json::object range{{"start", json::object{{"line", 2'502}, {"character", 25}}},
                                     {"end", json::object{{"line", 2'502}, {"character", 25}}}};
            json::object change{{"range", range}, {"text", odd ? " " : ""}};
            if (!odd) {
                change["range"] = json::object{{"start", json::object{{"line", 2'502}, {"character", 25}}},
                                               {"end", json::object{{"line", 2'502}, {"character", 26}}}};
            }
            session.notify("textDocument/didChange",
                           json::object{{"textDocument", json::object{{"uri", kUri}, {"version", session.next_version()}}},
                                        {"contentChanges", json::array{std::move(change)}}});
            body = session.request("textDocument/diagnostic", text_document());
        });
        if (!check_result(state, body)) return;
    }
    timings.report(state);
}
BENCHMARK(BM_LspLongScriptDiagnosticsAfterEdit)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
