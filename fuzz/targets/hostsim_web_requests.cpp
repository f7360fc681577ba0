// What the simulated host's web port reads: the fuzz input is a connection's
// client bytes (HTTP requests, before any session or with a made-up cookie),
// and the server answers, refuses with 400 or closes; it never crashes, and
// it serves the next connection.

#include "fuzz/support/check.hpp"
#include "fuzz/support/host_session.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// The client reads no answer until its bytes are all sent: past this much
// input the answers (the probe page is 2 KiB) could fill the socket.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    std::string text(fuzz::as_text(data, size));
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The wait page sleeps for real (up to a second a request): a fuzz
    // input of many would only time out.
    if (text.find("/pages/wait") != std::string::npos) return 0;
    fuzz::HostSession::instance().converse("web", false, fuzz::as_bytes(data, size), true);
    return 0;
}
