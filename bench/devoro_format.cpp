// Formatting a 256 KiB SQL document: time per request and the peak heap a request
// holds (counted by a global allocation hook), with the process's maximum
// resident set size for reference.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "DEVORO/src/formatting/formatting.hpp"

namespace {

std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};

void note_allocation(void* p) {
    if (p == nullptr) return;
    const auto now = g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

void note_release(void* p) {
    if (p != nullptr) g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

void* allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    note_allocation(p);
    return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    void* p = std::aligned_alloc(a, ((n == 0 ? 1 : n) + a - 1) / a * a);
    if (p == nullptr) throw std::bad_alloc();
    note_allocation(p);
    return p;
}

void release(void* p) {
    note_release(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

constexpr std::size_t kDocumentBytes = 256 * 1024;

// Statements already laid out, each behind a long comment so that the whole
// document stays within the token limit.
const std::string kTidy =
    "-- " + std::string(900, 'c') +
    "\nSELECT\n    o.id,\n    o.total\nFROM lib.orders o\nWHERE\n    o.total > 100\n    AND o.state = '" +
    std::string(200, 'x') + "';\n";
// A statement on one line that needs six edits; its gaps are as wide as the line
// breaks and indentation that replace them, so the output keeps the input's size
// (a formatted document may not grow past 262,144 bytes).
const std::string kUntidy =
    "SELECT     o.id,     o.total FROM lib.orders o WHERE     o.total > 100     AND o.state = 'open';\n";

// A document of `untidy` statements needing layout among tidy ones.
std::string document(int untidy) {
    std::string text;
    int placed = 0;
    while (text.size() + kTidy.size() + kUntidy.size() <= kDocumentBytes) {
        text += kTidy;
        if (placed < untidy) {
            text += kUntidy;
            ++placed;
        }
    }
    text.append(kDocumentBytes - text.size(), '\n');
    return text;
}

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void run(benchmark::State& state, const std::string& text) {
    std::size_t edits = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        const auto base = g_live_bytes.load();
        g_peak_bytes.store(base);
        auto result = devoro::formatting::format_document(text, std::nullopt, 4, true);
        if (!result) {
            state.SkipWithError("formatting failed");
            break;
        }
        edits = result->size();
        peak = std::max(peak, g_peak_bytes.load() - base);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["edits"] = static_cast<double>(edits);
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
    state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib());
}

void BM_FormatTidyDocument(benchmark::State& state) { run(state, document(0)); }
void BM_FormatDocumentWithEdits(benchmark::State& state) { run(state, document(static_cast<int>(state.range(0)))); }

}  // namespace

BENCHMARK(BM_FormatTidyDocument);
BENCHMARK(BM_FormatDocumentWithEdits)->Arg(16)->Arg(80);
BENCHMARK_MAIN();
