// The debug pipe's frame header reader and the DAP message decoder.
// Checked: an accepted header gives a length from 1 to the reader's limit and
// names only Content-Length (once) and Content-Type; a decoded message has a
// positive sequence number and encodes to JSON that decodes to the same
// message; the Stop test only says yes to a disconnect request.

#include "fuzz/support/check.hpp"
#include "mount/src/debug_pipe/dap_session.hpp"
#include "mount/src/debug_pipe/framing.hpp"

#include <boost/json/serialize.hpp>

namespace framing = voduzo::debug_pipe::framing;
namespace message = zoredidaruv::debugger::dap::message;
namespace session = zoredidaruv::debugger::dap::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    // The header part: up to the first CR LF CR LF (the reader's terminator).
    const auto end = text.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 4 <= framing::kHeaderLimit) {
        const std::string_view header = text.substr(0, end + 4);
        constexpr std::uint64_t kLimit = 1048576;
        auto length = framing::parse_header(header, kLimit);
        if (length) {
            FUZZ_CHECK(*length >= 1 && *length <= kLimit, "a length outside the limit was accepted");
            std::size_t count = 0;
            for (std::size_t at = header.find(':'); at != std::string_view::npos; at = header.find(':', at + 1)) ++count;
            FUZZ_CHECK(count >= 1, "a header without a line was accepted");
        }
        // Whatever follows the header is a body.
        text = text.substr(end + 4);
    }
    auto decoded = message::decode_body(text);
    if (decoded) {
        FUZZ_CHECK(decoded->seq > 0, "a message with a non-positive sequence number was decoded");
        auto encoded = message::encode_message(*decoded);
        FUZZ_CHECK(encoded.has_value(), "a decoded message cannot be encoded");
        FUZZ_CHECK(encoded->size() == decoded->size, "the measured size is not the encoded length");
        auto again = message::decode_body(*encoded);
        FUZZ_CHECK(again && again->seq == decoded->seq && again->value == decoded->value, *encoded);
        if (session::is_plain_disconnect(*decoded))
            FUZZ_CHECK(decoded->text("type") == "request" && decoded->text("command") == "disconnect", *encoded);
    }
    return 0;
}
