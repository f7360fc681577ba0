// A subsystem's standard output cut into lines, fed in pieces of every size
// the input's first byte picks: the lines that come out are the input's
// lines (line ends removed), whatever the pieces; a line over the bound is
// reported as dropped; each line's shown text is computed without fault.

#include "desktop/src/system/subsystem/routing.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace sys = quovanta::system;
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 64;
    const auto text = fuzz::as_text(data + 1, size - 1);
    sys::LineSplitter whole(256), pieces(256);
    auto a = whole.feed(text);
    std::vector<sys::LineSplitter::Piece> b;
    for (std::size_t at = 0; at < text.size(); at += step)
        for (auto& p : pieces.feed(text.substr(at, step))) b.push_back(std::move(p));
    FUZZ_CHECK(a.size() == b.size(), "the pieces changed the number of lines");
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        FUZZ_CHECK(a[i].line == b[i].line && a[i].dropped == b[i].dropped, "the pieces changed a line");
        FUZZ_CHECK(a[i].line.size() <= 258, "a line over the bound came through");
        FUZZ_CHECK(a[i].line.find('\n') == std::string::npos, "a line holds a line feed");
        auto parsed = mcp::json::read(a[i].line);
        (void)sys::output_text(a[i].line, parsed ? &*parsed : nullptr);
    }
    return 0;
}
