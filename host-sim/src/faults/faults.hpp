#pragma once
// Fault injection: knobs that make a server answer as a broken or unusual host
// would. Set in the start configuration or at runtime through the control
// endpoint; each fault names the server and the request it hits.

#include "host-sim/src/wire/bytes.hpp"

#include <boost/json/fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::faults {

// Request labels (reply points) a fault can name; "connect" is the moment a
// connection is accepted, "*" any reply point.
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kAny = "*";

struct Fault {
    std::string name;
    std::string server = "*";  // a server name or "*"
    std::string request;       // a reply point label or "*"; empty = the fault's default
    bool once = false;         // consumed by its first use
    std::optional<std::int64_t> value;
};

// Every fault name the servers know, with a one-line description.
struct FaultInfo {
    std::string_view name;
    std::string_view description;
};
const std::vector<FaultInfo>& known_faults();

// Fault names a server adds from its own file (static registration).
struct FaultRegistrar {
    explicit FaultRegistrar(FaultInfo info);
};

std::expected<Fault, std::string> parse_fault(const boost::json::value& v, const std::string& path);

// What a connection does with one reply after the faults shaped it.
struct Delivery {
    wire::Bytes bytes;
    bool hang = false;         // send nothing and never answer again
    bool close = false;        // send nothing, close the connection
    bool close_after = false;  // send `bytes`, then close
};

class FaultBoard {
public:
    void set(Fault fault);
    void clear();
    std::vector<Fault> list() const;

    // The first fault named `name` that matches the server and reply point;
    // a fault set `once` is removed by this call.
    std::optional<Fault> take(std::string_view server, std::string_view request, std::string_view name);

    // Whether any fault would match the server and reply point (whatever
    // its name): without one, a reply goes out as it was built.
    bool active(std::string_view server, std::string_view request) const;

    // Whether a fault that `shape` applies names exactly this server and reply
    // point (a program call's reply faults may name the program instead).
    bool shapes(std::string_view server, std::string_view request) const;

    // Whether the request of `request_bytes` that has just arrived is cut
    // off ("cut-request", "cut-bytes"): the connection went while it was on
    // its way, so the host holds only a part of it and never serves it.
    // "cut-request" lets `value` (default 0) matching requests through
    // first, "cut-bytes" the matching requests that end within `value`
    // bytes (default 0); once that is used up, the next matching request
    // is cut, and with `once` only that one.
    bool cuts(std::string_view server, std::string_view request, std::size_t request_bytes);

    // How long a "delay" fault holds the reply back, when one matches.
    std::optional<std::chrono::milliseconds> delay(std::string_view server, std::string_view request);

    // Applies the byte-level faults to a built reply. `first_item` is the
    // offset of the first LL/CP item the client reads in this reply.
    Delivery shape(std::string_view server, std::string_view request, wire::Bytes reply, std::size_t first_item);

    // Whether no fault is set, read without the mutex: most requests meet
    // an empty board, and its many lookups per request then cost nothing (a
    // server with many knobs to ask for one reply asks this once first).
    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

private:
    void counted() { count_.store(faults_.size(), std::memory_order_release); }

    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace hostsim::faults
