// Tokenizing and splitting a 256 KiB SQL script, next to a plain memchr scan of
// the same buffer as the floor of what any byte scan can cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "DEVORO/src/statements/script/script.hpp"
#include "DEVORO/src/statements/statements.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace {

// Both builders return exactly this many bytes, so the byte rates of the benchmarks below are
// taken over inputs of equal length and can be compared directly.
constexpr std::size_t kScriptBytes = 256 * 1024;

// A script the splitter accepts: statements with long literals and comments keep
// the whole document under the token limit.
std::string sparse_script() {
    // One copy is 513 bytes and two lines: a 103-character comment line, then the SELECT line.
    const std::string statement = "-- " + std::string(100, 'c') + "\nSELECT '" + std::string(360, 'x') +
                                  "', \"Col\" FROM MYLIB.ORDERS WHERE ID = 1;\n";
    std::string script;
    while (script.size() + statement.size() <= kScriptBytes) script += statement;
    // 511 copies fill 262,143 bytes, so a single space is added here. Padding with spaces leaves
    // the newline count at two per statement, which the last-line calculation for the cursor
    // depends on.
    script.append(kScriptBytes - script.size(), ' ');
    return script;
}

// Ordinary dense SQL (far more tokens than one tokenized range may hold).
std::string dense_script() {
    const std::string statement =
        "SELECT a.id, b.name, COUNT(*) AS n FROM lib.orders a JOIN lib.customers b ON a.cid = b.id "
        "WHERE a.total > 100.5 AND b.name LIKE 'A%' GROUP BY a.id, b.name;\n";
    std::string script;
    while (script.size() + statement.size() <= kScriptBytes) script += statement;
    // At 156 bytes a statement, 1,680 copies take 262,080 bytes and 64 spaces make up the rest.
    script.append(kScriptBytes - script.size(), ' ');
    return script;
}

void BM_MemchrScan(benchmark::State& state) {
    const std::string script = sparse_script();
    for (auto _ : state) {
        std::size_t lines = 0;
        const char* p = script.data();
        const char* end = p + script.size();
        // The remaining length shrinks as p moves past each newline; memchr returns null once no
        // newline is left, which ends the pass.
        while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
            ++lines;
            ++p;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}

void scan_all(benchmark::State& state, const std::string& script) {
    for (auto _ : state) {
        std::size_t count = 0;
        // Starts again at zero in each iteration, so every pass scans from the beginning of the
        // script. Within a pass the loop relies on next_token moving it forward.
        std::uint64_t position = 0;
        for (;;) {
            auto token = devoro::tokenizer::next_token(script, position, true);
            // Two cases end the pass: a failed result, and a successful one that holds no token.
            if (!token || !*token) break;
            ++count;
        }
        // Keeps the count observable, so the compiler cannot discard it as unused.
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}

void BM_NextTokenSparse(benchmark::State& state) { scan_all(state, sparse_script()); }
void BM_NextTokenDense(benchmark::State& state) { scan_all(state, dense_script()); }

void BM_SplitScript(benchmark::State& state) {
    const std::string script = sparse_script();
    for (auto _ : state) {
        auto spans = devoro::statements::script::split_script(script, U';', {}, false, std::nullopt);
        if (!spans) state.SkipWithError("split failed");
        benchmark::DoNotOptimize(spans);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}

void BM_SplitStatementsCursorAtEnd(benchmark::State& state) {
    const std::string script = sparse_script();
    // With lines counted from zero, 1,022 newlines give 1021, the SELECT line of the last
    // statement; the line after it holds only the padding space.
    const auto last_line = static_cast<std::uint32_t>(std::count(script.begin(), script.end(), '\n') - 1);
    for (auto _ : state) {
        auto selection = devoro::statements::split_statements(script, last_line, 3, std::nullopt);
        if (!selection) state.SkipWithError("selection failed");
        benchmark::DoNotOptimize(selection);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}

}  // namespace

BENCHMARK(BM_MemchrScan);
BENCHMARK(BM_NextTokenSparse);
BENCHMARK(BM_NextTokenDense);
BENCHMARK(BM_SplitScript);
BENCHMARK(BM_SplitStatementsCursorAtEnd);
BENCHMARK_MAIN();
