// The language server's header reader: any byte stream is taken one byte at a
// time until the header is complete or refused; a complete header never passes
// 8 KiB and a length it gives never passes 64 MiB (a body over 1 MiB is read
// and dropped, not kept).

#include "DEVORO/src/lsp/io/framing.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    devoro::lsp::io::HeaderScanner scanner;
    std::size_t fed = 0;
    for (const char c : text) {
        ++fed;
        const auto step = scanner.feed(c);
        if (step == devoro::lsp::io::HeaderScanner::Step::Invalid) return 0;
        if (step == devoro::lsp::io::HeaderScanner::Step::Complete) {
            FUZZ_CHECK(fed <= devoro::lsp::io::kMaxHeaderBytes, "header past its bound");
            const auto length = scanner.content_length();
            if (length) FUZZ_CHECK(*length <= devoro::lsp::io::kMaxDroppedBodyBytes, "length past the dropping bound");
            scanner.reset();
            fed = 0;
        }
    }
    (void)devoro::lsp::io::content_type_is_supported(text);
    return 0;
}
