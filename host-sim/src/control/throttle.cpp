/*
 * Paces the file server's replies to a byte rate that can change at run time. The control handler
 * checks a request and stores its rate in one process-wide atomic, which write_throttled reads
 * before each slice. While the rate is non-zero, each slice is followed by a timer wait; at zero,
 * whatever is left goes out in a single write.
 */
#include "host-sim/src/control/throttle.hpp"

#include "host-sim/src/config/strict_json.hpp"
#include "host-sim/src/control/control.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace hostsim::control {
namespace {

// Replies leave in slices of a twentieth of a second's worth.
constexpr std::uint64_t kSlicesPerSecond = 20;
constexpr std::int64_t kMaxRate = std::int64_t{1} << 40;

// Shared by the control handler and every reply being written, hence atomic.
std::atomic<std::uint64_t> file_rate{0};

std::expected<boost::json::object, std::string> set_throttle(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("throttle must be the only key");
    config::ObjectReader r(request.at("throttle"), "throttle");
    auto server = r.string("server").value_or("");
    auto rate = r.integer("bytesPerSecond", 0, kMaxRate);
    // A missing key leaves the reader without an error, so it is reported here; an error already
    // found is kept.
    if (!rate && r.ok()) r.fail("throttle.bytesPerSecond is required");
    // Must come before *rate is used: past this point the optional holds a value.
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    if (server != "file") return std::unexpected("throttle.server must be \"file\"");
    file_rate.store(static_cast<std::uint64_t>(*rate));
    spdlog::info("control: file replies throttled to {} bytes/s (0: none)", *rate);
    boost::json::object answer;
    answer["bytesPerSecond"] = *rate;
    return answer;
}

const ControlRegistrar throttle_registrar{"throttle", set_throttle};

}  // namespace

std::uint64_t throttle_rate(std::string_view server) { return server == "file" ? file_rate.load() : 0; }

boost::asio::awaitable<bool> write_throttled(net::Connection& conn, std::string_view server, wire::ByteView bytes) {
    std::uint64_t rate = throttle_rate(server);
    if (rate == 0) co_return co_await conn.write(bytes);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!bytes.empty()) {
        // The rate is read again per slice, so lifting the throttle frees a reply under way.
        rate = throttle_rate(server);
        if (rate == 0) co_return co_await conn.write(bytes);
        // At 1048576 bytes/s a slice is 52428 bytes. Below 20 bytes/s the division gives 0, and
        // the floor of 1 keeps the loop moving.
        const auto slice = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes.size(), std::max<std::uint64_t>(1, rate / kSlicesPerSecond)));
        if (!co_await conn.write(bytes.first(slice))) co_return false;
        bytes = bytes.subspan(slice);
        // The wait follows from the bytes just sent, so a short last slice waits less: 1 byte at 5
        // bytes/s takes 200 ms.
        timer.expires_after(std::chrono::nanoseconds(slice * 1'000'000'000ull / rate));
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return false;
    }
    co_return true;
}

}  // namespace hostsim::control
