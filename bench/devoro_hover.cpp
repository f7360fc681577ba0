// Keyword hover and signature help on a large script: one tokenization of the
// document plus the table walk per request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "DEVORO/src/lsp/keyword_hover/function_documentation.hpp"
#include "DEVORO/src/lsp/keyword_hover/keyword_hover.hpp"

namespace {

// About 64 KiB of statements; the cursor sits in the last one.
std::string script() {
    std::string text;
    while (text.size() < 65536) {
        text +=
            "SELECT O.ORDER_ID, COALESCE(C.NAME, 'none'), RANK() OVER (PARTITION BY C.REGION ORDER BY O.TOTAL)\n"
            "FROM SALES.ORDERS O LEFT OUTER JOIN SALES.CUSTOMERS C ON C.CUST_ID = O.CUST_ID\n"
            "WHERE O.STATUS = 'OPEN' AND O.TOTAL BETWEEN 10 AND 500;\n";
    }
    text += "SELECT MOD(A, B) FROM T GROUP BY A";
    return text;
}

void BM_KeywordHoverPhrase(benchmark::State& state) {
    const std::string text = script();
    const auto line = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    for (auto _ : state) {
        auto result = devoro::lsp::keyword_hover::keyword_hover(text, line, 30);  // on BY
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_KeywordHoverPhrase);

void BM_KeywordHoverMiss(benchmark::State& state) {
    const std::string text = script();
    const auto line = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    for (auto _ : state) {
        auto result = devoro::lsp::keyword_hover::keyword_hover(text, line, 33);  // on A: no card
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_KeywordHoverMiss);

void BM_FunctionDocumentation(benchmark::State& state) {
    const std::string text = script();
    const auto line = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    for (auto _ : state) {
        auto result = devoro::lsp::keyword_hover::function_documentation(text, line, 15);  // after B
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_FunctionDocumentation);

}  // namespace

BENCHMARK_MAIN();
