// The transfer engine's work on large listings and reports, without a host:
//   ReportParse/<rows>: a save report of <rows> saved objects (H/R/T rows with
//     hex-encoded columns) read by the strict report reader.
//   SaveReportCheck/<rows>: its objects checked against an object selection
//     of the same objects.
//   ListingAcceptance/<rows>: one save of <rows> objects (SAVF0100 and
//     SAVF0200 rows in CCSID 37) through the acceptance rules.
// The listing side of an inspection, the host-to-host stream and the
// download with its verify read need host-sim and are not measured here.

#include "rudiv/src/transfer/import/inspection.hpp"
#include "rudiv/src/transfer/reports.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace rudiv::transfer;

std::string hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    return out;
}

std::string object_name(std::size_t i) { return "O" + std::to_string(i); }

std::string save_report(std::size_t rows) {
    std::string text = "H|" + std::to_string(rows) + "\n";
    const std::string count = std::to_string(rows);
    const std::string padded = std::string(10 - count.size(), '0') + count;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string columns[] = {"*MBR", "SRC", object_name(i), "*PGM", "", "1", "", padded, "000000", "0",
                                       "RPGLE", "QPGMR"};
        text += "R";
        for (const auto& column : columns) text += "|" + hex(column);
        text += "\n";
    }
    return text + "T|" + std::to_string(rows) + "\n";
}

void ReportParse(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::string text = save_report(rows);
    for (auto _ : state) {
        auto parsed = reports::parse_export_report(text, "SRC", false);
        if (!parsed) state.SkipWithError(parsed.error().display().c_str());
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void SaveReportCheck(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto parsed = reports::parse_export_report(save_report(rows), "SRC", false);
    ObjectItems selection;
    for (std::size_t i = 0; i < rows; ++i) selection.items.push_back({object_name(i), "*PGM", ""});
    const TransferSelection selected = selection;
    for (auto _ : state) {
        auto checked = reports::check_save_report(parsed->objects, selected);
        if (!checked) state.SkipWithError(checked.error().display().c_str());
        benchmark::DoNotOptimize(checked);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

// CCSID 37 of upper-case letters, digits, '*' and blanks.
void put_text(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width, std::string_view text) {
    for (std::size_t i = 0; i < width; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        std::uint8_t e = 0x40;
        if (c >= 'A' && c <= 'I') e = static_cast<std::uint8_t>(0xC1 + (c - 'A'));
        else if (c >= 'J' && c <= 'R') e = static_cast<std::uint8_t>(0xD1 + (c - 'J'));
        else if (c >= 'S' && c <= 'Z') e = static_cast<std::uint8_t>(0xE2 + (c - 'S'));
        else if (c >= '0' && c <= '9') e = static_cast<std::uint8_t>(0xF0 + (c - '0'));
        else if (c == '*') e = 0x5C;
        bytes[at + i] = e;
    }
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void ListingAcceptance(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> save(102, 0);
    put_text(save, 0, 10, "SRC");
    put_text(save, 10, 10, "SAVOBJ");
    put_u32(save, 28, 1);
    put_u32(save, 36, static_cast<std::uint32_t>(rows));
    put_text(save, 54, 6, "V7R4M0");
    const std::vector<inspection::SaveFileRow> saves = {{save, 37}};
    std::vector<inspection::SaveFileRow> objects;
    for (std::size_t i = 0; i < rows; ++i) {
        std::vector<std::uint8_t> b(214, 0);
        put_text(b, 0, 10, object_name(i));
        put_text(b, 10, 10, "SRC");
        put_text(b, 20, 10, "*PGM");
        put_text(b, 30, 10, "RPGLE");
        put_u32(b, 56, 1);
        put_text(b, 60, 1, "1");
        put_text(b, 61, 10, "QPGMR");
        put_text(b, 154, 50, "TEXT");
        objects.push_back({std::move(b), 37});
    }
    for (auto _ : state) {
        auto accepted = inspection::check_native_save(saves, objects, {});
        if (!accepted) state.SkipWithError(accepted.error().display().c_str());
        benchmark::DoNotOptimize(accepted);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

BENCHMARK(ReportParse)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveReportCheck)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingAcceptance)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
