// The DAP session's message codec and a stepping session through the debug
// pipe.
//
// Codec: a stackTrace response of 1 KiB, 64 KiB and 4 MiB (frames whose
// members are out of key order, so the sorted writer has work) decoded from
// its text (parse, envelope checks and compact size), measured alone and
// encoded, next to Boost.JSON's own parse and serialize of the same text.

#include "zoredidaruv/src/debugger/dap/message/message.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace json = boost::json;
namespace message = zoredidaruv::debugger::dap::message;

// ---- codec ------------------------------------------------------------------

// A stackTrace response of about `size` bytes.
std::string stack_trace_text(std::size_t size) {
    json::array frames;
    json::object response{{"type", "response"}, {"seq", 7}, {"request_seq", 6}, {"success", true},
                          {"command", "stackTrace"}};
    std::size_t length = json::serialize(response).size() + 40;
    for (int i = 0; length < size; ++i) {
        json::object frame{{"name", "DBGLIB/ORDERS:PROC" + std::to_string(i)}, {"line", 100 + i}, {"id", i + 1},
                           {"column", 1},
                           {"source", json::object{{"sourceReference", 1}, {"name", "DBGLIB/ORDERS:ORDERS (SOURCE)"},
                                                   {"presentationHint", "normal"}}}};
        length += json::serialize(frame).size() + 1;
        frames.push_back(std::move(frame));
    }
    response["body"] = json::object{{"totalFrames", frames.size()}, {"stackFrames", std::move(frames)}};
    return json::serialize(response);
}

void size_args(benchmark::internal::Benchmark* b) { b->Arg(1 << 10)->Arg(64 << 10)->Arg(4 << 20); }

void BM_DecodeBody(benchmark::State& state) {
    const auto text = stack_trace_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto decoded = message::decode_body(text);
        if (!decoded) {
            state.SkipWithError("refused");
            break;
        }
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBody)->Apply(size_args);

void BM_BoostJsonParse(benchmark::State& state) {
    const auto text = stack_trace_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParse)->Apply(size_args);

// The envelope checks and the compact size of a value already parsed.
void BM_ValidateAndMeasure(benchmark::State& state) {
    const auto text = stack_trace_text(static_cast<std::size_t>(state.range(0)));
    const auto value = json::parse(text);
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = value;
        state.ResumeTiming();
        auto decoded = message::decode_message(std::move(copy));
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateAndMeasure)->Apply(size_args);

void BM_CompactSize(benchmark::State& state) {
    const auto value = json::parse(stack_trace_text(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(message::compact_size(value, message::kMaxMessageBytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_CompactSize)->Apply(size_args);

void BM_EncodeMessage(benchmark::State& state) {
    auto decoded = message::decode_body(stack_trace_text(static_cast<std::size_t>(state.range(0))));
    if (!decoded) {
        state.SkipWithError("refused");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(message::encode_message(*decoded));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * decoded->size));
}
BENCHMARK(BM_EncodeMessage)->Apply(size_args);

void BM_BoostJsonSerialize(benchmark::State& state) {
    const auto value = json::parse(stack_trace_text(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(json::serialize(value));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_BoostJsonSerialize)->Apply(size_args);

}  // namespace

BENCHMARK_MAIN();
