/*
 * Draws bytes with getrandom until the span is full, and passes them to to_hex for the textual
 * form.
 */
#include "base/random.hpp"

#include "base/bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace base {

bool fill_random(std::span<unsigned char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        // One call may deliver fewer bytes than asked, so each pass asks for the rest behind
        // `got`; an empty span makes no call.
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> random_hex(std::size_t bytes, bool upper) {
    std::vector<unsigned char> raw(bytes);
    if (!fill_random(raw)) return std::nullopt;
    return to_hex(raw, upper ? HexCase::Upper : HexCase::Lower);
}

}  // namespace base
