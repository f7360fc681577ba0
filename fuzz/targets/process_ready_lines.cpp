// A child's standard output as the process manager's start-up wait reads it
// (desktop): the input's first byte picks the size of the pieces it comes in,
// the probe's kind and the line bound, its text up to the first NUL is the
// probe's text (a line or a JSON event's name), the rest is the output.
// Checked: the wait is ready in the piece that ends the first line of at
// most the bound (its CR bytes at the end removed) that passes the probe,
// and not before; the unfinished line held never exceeds the bound.

#include "desktop/src/system/process/manager.hpp"
#include "fuzz/support/check.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace process = quovanta::process;

// The offset of the line feed that ends the first line passing the probe.
std::optional<std::size_t> first_ready_line(std::string_view output, const process::ReadinessProbe& probe,
                                            std::size_t bound) {
    std::size_t at = 0;
    for (std::size_t nl; (nl = output.find('\n', at)) != output.npos; at = nl + 1) {
        std::string_view line = output.substr(at, nl - at);
        if (line.size() > bound) continue;
        while (line.ends_with('\r')) line.remove_suffix(1);
        if (process::line_passes(probe, line)) return nl;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 32;
    const std::size_t bound = 1 + (data[0] >> 6) * 24;
    std::string_view rest = fuzz::as_text(data + 1, size - 1);
    const auto end = std::min(rest.find('\0'), rest.size());
    process::ReadinessProbe probe;
    probe.kind = data[0] & 0x20 ? process::ReadinessProbe::Kind::ExactLine : process::ReadinessProbe::Kind::JsonEvent;
    probe.text = std::string(rest.substr(0, end));
    const std::string_view output = rest.substr(std::min(end + 1, rest.size()));

    const auto expected = first_ready_line(output, probe, bound);
    process::ReadyLines lines(bound);
    std::optional<std::size_t> ready_in;  // the first byte of the piece the wait was ready in
    for (std::size_t at = 0; at < output.size() && !ready_in; at += step) {
        if (lines.feed(output.substr(at, step), probe)) ready_in = at;
        FUZZ_CHECK(lines.buffered() <= bound, "an unfinished line held past the bound");
    }
    FUZZ_CHECK(ready_in.has_value() == expected.has_value(),
               ready_in ? "ready without a ready line" : "a ready line missed");
    if (expected) FUZZ_CHECK(*ready_in == *expected / step * step, "ready in another piece than the ready line's end");
    return 0;
}
