// One keyword completion pass at the end of a WHERE clause, by statement length
// and completion mode: every keyword offered costs one shape check of the whole
// statement, so the pass grows with tokens times keywords tried.

#include <benchmark/benchmark.h>

#include <string>

#include "DEVORO/src/syntax/keyword_completion.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace {

std::string statement(std::size_t predicates) {
    std::string s = "SELECT a.id, b.name FROM lib.orders a JOIN lib.customers b ON a.cid = b.id WHERE a.total > 1";
    for (std::size_t i = 1; i < predicates; ++i) s += " AND b.name LIKE 'A%'";
    return s + " ";
}

void BM_KeywordPass(benchmark::State& state) {
    const std::string text = statement(static_cast<std::size_t>(state.range(0)));
    const auto tokens = *devoro::tokenizer::tokenize_bounded(text);
    const auto refs = devoro::tokenizer::significant_tokens(tokens);
    const devoro::syntax::SyntaxRequest request{text, false, devoro::syntax::CompletionTrigger::Manual};
    const auto mode = static_cast<std::uint8_t>(state.range(1));
    for (auto _ : state) {
        auto answer = devoro::syntax::parse_statement(refs, request, text.size(), mode);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["tokens"] = static_cast<double>(refs.size());
}
BENCHMARK(BM_KeywordPass)->ArgsProduct({{1, 10, 100, 400}, {0, 2, 3}});

}  // namespace

BENCHMARK_MAIN();
