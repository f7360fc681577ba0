#pragma once
// The wait for the environment manager's ready signal: one TCP connection to
// its loopback listener, the WebSocket upgrade of "/ready" offering the
// access token as the subprotocol "quovanta.token.<token>" beside
// "quovanta", then messages until the text "on_ready" (as a text or binary
// message) arrives. Pings are answered with pongs, every other message is
// dropped. Nothing is retried: a refused connect, a failed upgrade, a close
// frame, a receive that sees no data for `receive_timeout`, a broken
// connection or the whole wait passing `overall_bound` ends it as failed.
// The connection is always reset at the end (linger 0), never closed with a
// close frame.
//
// Blocking socket calls: run it on a thread that may block.

#include "base/async/clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quovanta_client {

inline constexpr std::string_view kReadyText = "on_ready";
inline constexpr std::string_view kDefaultReadyAddress = "127.0.0.1:4875";

struct ReadyWaitOptions {
    // "127.0.0.1:4875" or "[::1]:4875": a loopback address only.
    std::string address = std::string(kDefaultReadyAddress);
    std::string token;
    std::chrono::milliseconds receive_timeout{10000};
    // The whole wait, on `clock`: a server that keeps sending without ever
    // saying it is ready does not hold the splash for ever.
    base::async::Clock* clock = nullptr;
    base::async::Duration overall_bound = std::chrono::seconds(60);
    // The longest message the wait reads (the signal is 8 bytes); a longer
    // one breaks the wait.
    std::size_t max_message_bytes = 64 * 1024;
    // Told once the upgrade is accepted: the wait is registered then.
    std::function<void()> on_waiting;
};

enum class ReadyOutcome { Ready, Failed };

// `error_line` hears one line for each failure the wait reports (none for a
// close frame from the server).
ReadyOutcome wait_for_ready(const ReadyWaitOptions& options, const std::function<void(std::string_view)>& error_line);

// The address to wait on: YVO_BIND_ADDRESS's value when it names a loopback
// address with a port (the environment manager listens there then), else
// 127.0.0.1:4875.
std::string ready_address(const char* bind_address);

// The access token from its file: read only when it is a regular file of
// this user's with no access for anybody else; the reason otherwise.
std::expected<std::string, std::string> read_access_token(const std::string& path);

// Where the environment manager leaves its token: "yvo-access-token" in the
// per-user runtime folder.
std::expected<std::string, std::string> access_token_path();

}  // namespace quovanta_client
