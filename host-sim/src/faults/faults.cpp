/*
 * Holds the table of fault names a configuration may use and the board of faults now set, and
 * answers the servers' questions about them. parse_fault turns a JSON object into a Fault, set
 * puts it on the board, and take, on which delay and shape are built, finds the oldest match and
 * uses up one set with once. The board's vector is touched only under its mutex; an atomic count
 * mirrors its size, so an empty board is recognised without locking.
 */
#include "host-sim/src/faults/faults.hpp"

#include "host-sim/src/config/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hostsim::faults {

namespace {
// A function-local static is built at the first call, so a FaultRegistrar in another source file
// can add its names during static initialisation, whatever order the files are initialised in.
std::vector<FaultInfo>& fault_table() {
    static std::vector<FaultInfo> faults = {
        {"hang", "accept (or read the request) and never answer; default request \"connect\""},
        {"close", "close the connection instead of replying; set once with a value n, n replies go out first"},
        {"cut-request",
         "cut the connection while a request arrives, before it is served; `value` n: n requests "
         "are served first"},
        {"cut-bytes",
         "cut the connection inside the request that crosses `value` bytes of requests (default 0); the "
         "requests that end within them are served"},
        {"delay", "hold the reply back `value` milliseconds (default 1000) before sending it"},
        {"truncate", "send the first `value` bytes of the reply (default half), then close"},
        {"packet-length", "replace the reply's length field with `value` (default 7), then close"},
        {"length-mismatch", "add `value` (default 2) to the reply's length field, then close"},
        {"short-reply", "cut the reply to `value` bytes (default 24) with a matching length field"},
        {"server-id", "replace the reply's server id with `value` (default 0xE002)"},
        {"reply-id", "replace the reply id with `value` (default 0xFFFF)"},
        {"item-length", "set the LL of the reply's first item to `value` (default 5)"},
        {"return-code", "reply with return code `value` instead of the real outcome"},
        {"password-level", "report password level `value` (sign-on attributes, command seed byte)"},
        {"datastream-level", "report datastream level `value`"},
        {"omit-password-level", "sign-on attributes without the password-level item"},
        {"omit-seed", "sign-on attributes without the server-seed item"},
        {"short-seed", "sign-on attributes with a 4-byte server seed (LL 10)"},
        {"omit-job-name", "start-server reply without the job-name item"},
        {"message-code-point", "command messages under code point `value` (default 0x1108)"},
    };
    return faults;
}
}  // namespace

const std::vector<FaultInfo>& known_faults() { return fault_table(); }

// The table keeps string views, not copies: the texts of `info` must live as long as the program,
// as string literals do.
FaultRegistrar::FaultRegistrar(FaultInfo info) { fault_table().push_back(info); }

// The unknown-name check comes after r.finish(), so a missing or ill-typed key is reported as such
// and not as an unknown fault "".
std::expected<Fault, std::string> parse_fault(const boost::json::value& v, const std::string& path) {
    config::ObjectReader r(v, path);
    Fault f;
    if (auto name = r.string("fault")) f.name = *name;
    else r.fail(fmt::format("{}.fault is required", path));
    if (auto s = r.string("server")) f.server = *s;
    if (auto s = r.string("request")) f.request = *s;
    if (auto b = r.boolean("once")) f.once = *b;
    // The range takes in negative numbers (a length-mismatch of -2) as well as a full unsigned
    // 32-bit field (4294967295).
    if (auto n = r.integer("value", INT32_MIN, UINT32_MAX)) f.value = *n;
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    const auto& known = known_faults();
    if (std::none_of(known.begin(), known.end(), [&](const FaultInfo& k) { return k.name == f.name; })) {
        return std::unexpected(fmt::format("{}.fault names an unknown fault \"{}\"", path, f.name));
    }
    // "*" does not cover "connect" in matches(), so a hang without a request needs this default of
    // its own to act at accept time.
    if (f.request.empty()) f.request = f.name == "hang" ? std::string(kConnect) : std::string(kAny);
    return f;
}

// Repeats the default for an empty request, for faults that did not come through parse_fault. A
// new fault goes to the back, so an older one of the same name is taken before it.
void FaultBoard::set(Fault fault) {
    std::lock_guard lock(mutex_);
    if (fault.request.empty()) fault.request = fault.name == "hang" ? std::string(kConnect) : std::string(kAny);
    faults_.push_back(std::move(fault));
    counted();
}

void FaultBoard::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    counted();
}

// Answers a copy, so a caller can walk it while take() removes entries from the board.
std::vector<Fault> FaultBoard::list() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

namespace {
// A fault on "*" matches "read-file" but not "connect"; only one that names "connect" acts when a
// connection is accepted.
bool matches(const Fault& f, std::string_view server, std::string_view request) {
    if (f.server != kAny && f.server != server) return false;
    return f.request == request || (f.request == kAny && request != kConnect);
}
}  // namespace

bool FaultBoard::active(std::string_view server, std::string_view request) const {
    if (empty()) return false;
    std::lock_guard lock(mutex_);
    return std::any_of(faults_.begin(), faults_.end(), [&](const Fault& f) { return matches(f, server, request); });
}

std::optional<Fault> FaultBoard::take(std::string_view server, std::string_view request, std::string_view name) {
    if (empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->name != name || !matches(*it, server, request)) continue;
        // Copied before the erase, which destroys the entry.
        Fault f = *it;
        if (f.once) {
            faults_.erase(it);
            counted();
        }
        return f;
    }
    return std::nullopt;
}

// No "*" for the request here, unlike matches(). The list repeats the names that shape() takes, so
// a fault added there needs its name here too.
bool FaultBoard::shapes(std::string_view server, std::string_view request) const {
    static constexpr std::string_view kShaping[] = {"hang",          "close",           "server-id",
                                                    "reply-id",      "item-length",     "short-reply",
                                                    "packet-length", "length-mismatch", "truncate"};
    if (empty()) return false;
    std::lock_guard lock(mutex_);
    return std::any_of(faults_.begin(), faults_.end(), [&](const Fault& f) {
        return (f.server == kAny || f.server == server) && f.request == request &&
               std::find(std::begin(kShaping), std::end(kShaping), f.name) != std::end(kShaping);
    });
}

// `value` counts down on the board itself. cut-request with 2: the requests see 2, 1 and 0 left,
// and the third is cut. cut-bytes with 100: a request of 60 bytes leaves 40, then one of 50
// crosses the limit and is cut, while one of exactly 40 would still be served.
bool FaultBoard::cuts(std::string_view server, std::string_view request, std::size_t request_bytes) {
    if (empty()) return false;
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const bool by_request = it->name == "cut-request";
        if ((!by_request && it->name != "cut-bytes") || !matches(*it, server, request)) continue;
        const auto spent = by_request ? std::int64_t{1} : static_cast<std::int64_t>(request_bytes);
        const auto left = it->value.value_or(0);
        if (left >= spent) {
            it->value = left - spent;
            // The search goes on, so a later matching fault counts this request too.
            continue;
        }
        if (it->once) {
            faults_.erase(it);
            counted();
        }
        return true;
    }
    return false;
}

// A negative value gives no wait rather than a negative duration.
std::optional<std::chrono::milliseconds> FaultBoard::delay(std::string_view server, std::string_view request) {
    auto f = take(server, request, "delay");
    if (!f) return std::nullopt;
    return std::chrono::milliseconds(std::max<std::int64_t>(0, f->value.value_or(1000)));
}

// The order of the steps matters: hang and close end the work at once, field changes come next,
// and the changes of length or size last. Several faults can act on one reply.
Delivery FaultBoard::shape(std::string_view server, std::string_view request, wire::Bytes reply,
                           std::size_t first_item) {
    Delivery d;
    if (take(server, request, "hang")) {
        d.hang = true;
        return d;
    }
    if (auto f = take(server, request, "close")) {
        // Set once with a value n: n replies go out, the next one is cut.
        if (f->once && f->value && *f->value > 0) {
            // take() has removed the fault, so it is set again with one less. With n = 2 the board
            // holds 1 after the first reply and 0 after the second, and the third reply is the one
            // not sent.
            auto later = *f;
            later.value = *f->value - 1;
            set(std::move(later));
        } else {
            d.close = true;
            return d;
        }
    }
    // Writes big-endian and drops a write that would run past the end of the reply, so a reply too
    // short for the field stays as it is.
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        if (reply.size() >= at + 2) {
            reply[at] = static_cast<std::uint8_t>(v >> 8);
            reply[at + 1] = static_cast<std::uint8_t>(v);
        }
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, static_cast<std::uint16_t>(v >> 16));
        put16(at + 2, static_cast<std::uint16_t>(v));
    };
    if (auto f = take(server, request, "server-id")) put16(6, static_cast<std::uint16_t>(f->value.value_or(0xE002)));
    if (auto f = take(server, request, "reply-id")) put16(18, static_cast<std::uint16_t>(f->value.value_or(0xFFFF)));
    if (auto f = take(server, request, "item-length"))
        put32(first_item, static_cast<std::uint32_t>(f->value.value_or(5)));
    if (auto f = take(server, request, "short-reply")) {
        // At least 4 bytes stay, so that the length field rewritten below still fits. A value
        // above the reply's size leaves its size alone.
        auto n = static_cast<std::size_t>(std::max<std::int64_t>(4, f->value.value_or(24)));
        if (n < reply.size()) reply.resize(n);
        put32(0, static_cast<std::uint32_t>(reply.size()));
    }
    if (auto f = take(server, request, "packet-length")) {
        put32(0, static_cast<std::uint32_t>(f->value.value_or(7)));
        d.close_after = true;
    }
    if (auto f = take(server, request, "length-mismatch")) {
        // Counts from the reply's real size, so it overrides packet-length when both are set: a
        // reply of 40 bytes announces 42 by default.
        put32(0, static_cast<std::uint32_t>(static_cast<std::int64_t>(reply.size()) + f->value.value_or(2)));
        d.close_after = true;
    }
    // The length field is left as it is: a reply of 80 bytes cut to 40 still announces 80, and the
    // client waits for the rest until the connection closes.
    if (auto f = take(server, request, "truncate")) {
        auto n = static_cast<std::size_t>(
            std::max<std::int64_t>(0, f->value.value_or(static_cast<std::int64_t>(reply.size() / 2))));
        if (n < reply.size()) reply.resize(n);
        d.close_after = true;
    }
    d.bytes = std::move(reply);
    return d;
}

}  // namespace hostsim::faults
