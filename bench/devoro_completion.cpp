// Completion latency with the cursor in the last statement of a 256 KiB document:
// statement analysis (tokenizing the whole document, name scope, keyword pass),
// then candidates from catalog answers of every declared need. Reports the median
// and the 99th percentile of single requests as counters (microseconds): of the
// wall-clock time (p50_us, p99_us) and of the thread's CPU time (p50_cpu_us,
// p99_cpu_us), which a busy machine's waits for a processor leave out.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "DEVORO/src/analysis/analysis.hpp"
#include "DEVORO/src/catalog_lookup/catalog_lookup.hpp"
#include "DEVORO/src/completion/completion.hpp"

namespace {

using namespace devoro;

constexpr std::size_t kDocumentBytes = 256 * 1024;

// Statements with long literals and comments keep the whole document under the
// tokenizer's 8192 tokens; the last statement holds the cursor.
std::string document(std::string_view last) {
    const std::string filler = "-- " + std::string(200, 'c') + "\nSELECT '" + std::string(1200, 'x') +
                               "', o.ID FROM MYLIB.ORDERS o JOIN MYLIB.CUSTOMERS c ON o.CID = c.ID WHERE o.ID = 1;\n";
    std::string text;
    while (text.size() + filler.size() + last.size() <= kDocumentBytes) text += filler;
    text.append(kDocumentBytes - text.size() - last.size(), ' ');
    return text + std::string(last);
}

analysis::SqlAnalysisRequest request(std::string text, std::size_t cursor, std::vector<std::string> path) {
    analysis::SqlAnalysisRequest r;
    r.document_id = "bench";
    r.document_revision = "1";
    r.request_id = "1";
    r.context_id = "ctx";
    r.context_revision = "1";
    r.cursor = text::offset_to_position(text, cursor).value();
    r.text = std::move(text);
    r.schema_path = std::move(path);
    r.default_schema = "MYLIB";
    r.offer_schemas = true;
    return r;
}

// Answers every need with up to 128 rows that match its prefix.
std::string fmt_name(std::string_view name, std::string_view quantile) {
    return std::string(quantile) + (name.empty() ? "" : "_") + std::string(name) + "_us";
}

std::vector<catalog_lookup::CatalogLookupResult> answers(const analysis::StatementAnalysis& a) {
    std::vector<catalog_lookup::CatalogLookupResult> out;
    for (const auto& need : a.needs) {
        std::vector<catalog_lookup::CatalogRow> rows;
        const std::string& prefix = analysis::need_prefix(need);
        for (int i = 0; i < 128; ++i)
            rows.push_back({prefix + "NAME_" + std::to_string(1000 + i), std::string("DECIMAL(9, 2)")});
        out.push_back(
            catalog_lookup::admit_catalog_need(a, need, std::move(rows), catalog_lookup::LookupStatus::Complete)
                .value());
    }
    return out;
}

void report(benchmark::State& state, std::vector<double>& micros, std::string_view name) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    state.counters[fmt_name(name, "p50")] = at(0.50);
    state.counters[fmt_name(name, "p99")] = at(0.99);
}

double thread_cpu_micros() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void run(benchmark::State& state, std::string_view last, std::vector<std::string> path, std::uint8_t mode) {
    const auto bar = last.find('|');
    const std::string statement = std::string(last.substr(0, bar)) + std::string(last.substr(bar + 1));
    const std::string text = document(statement);
    const auto req = request(text, text.size() - statement.size() + bar, std::move(path));
    std::vector<double> micros;
    std::vector<double> cpu_micros;
    std::size_t candidates = 0;
    for (auto _ : state) {
        const double cpu_begin = thread_cpu_micros();
        auto begin = std::chrono::steady_clock::now();
        auto analyzed = analysis::analyze_statement(req, mode, nullptr, false);
        if (!analyzed) {
            state.SkipWithError(std::string(to_string(analyzed.error())).c_str());
            return;
        }
        auto results = answers(*analyzed);
        auto completed = completion::complete_sql_candidates(*analyzed, results);
        benchmark::DoNotOptimize(completed);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        cpu_micros.push_back(thread_cpu_micros() - cpu_begin);
        candidates = completed ? completed->candidates.size() : 0;
    }
    state.counters["candidates"] = static_cast<double>(candidates);
    report(state, micros, "");
    report(state, cpu_micros, "cpu");
}

void BM_CompletionColumns(benchmark::State& state) {
    run(state, "SELECT o.| FROM MYLIB.ORDERS o JOIN MYLIB.CUSTOMERS c ON o.CID = c.ID WHERE o.TOTAL > 1", {"MYLIB"},
        static_cast<std::uint8_t>(state.range(0)));
}
BENCHMARK(BM_CompletionColumns)->Arg(2)->Arg(3);

void BM_CompletionJoinColumns(benchmark::State& state) {
    run(state, "SELECT | FROM MYLIB.ORDERS o, MYLIB.CUSTOMERS c", {"MYLIB"}, 3);
}
BENCHMARK(BM_CompletionJoinColumns);

void BM_CompletionTables(benchmark::State& state) {
    run(state, "SELECT * FROM ORDERS o JOIN |", {"A", "B", "C", "D", "E", "F", "G", "MYLIB"},
        static_cast<std::uint8_t>(state.range(0)));
}
BENCHMARK(BM_CompletionTables)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
