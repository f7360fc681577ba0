/*
 * Turns the bytes of the debugger's introductions into structs and back, with no I/O of its own:
 * the caller has already read the bytes or will send them. Both parsers walk one PayloadReader
 * from front to back, so the order of the reads is the wire layout. They stop with an error text
 * at the first field that fails, and also refuse bytes left over at the end. The builder writes
 * its fields in a fixed order and checks none of them, so odd values set by the caller go out as
 * given.
 */
#include "host-sim/src/debugger/handshake.hpp"

#include "host-sim/src/debugger/payload.hpp"

#include <cmath>

namespace hostsim::debugger {

std::expected<ClientHandshake, std::string> parse_client_handshake(wire::ByteView version, wire::ByteView body) {
    ClientHandshake out;
    out.version = double_from(version);
    // NaN compares false with everything and would pass `<= 0`, hence the isfinite test.
    if (!std::isfinite(out.version) || out.version <= 0) return std::unexpected("client data version not usable");
    PayloadReader r(body);
    auto name = r.text();
    if (!name) return std::unexpected("client name: " + name.error());
    auto address = r.text();
    if (!address) return std::unexpected("client address: " + address.error());
    auto seed_length = r.u32();
    if (!seed_length || *seed_length != 8) return std::unexpected("client seed length is not 8");
    auto seed = r.raw(8);
    if (!seed) return std::unexpected("client seed truncated");
    if (!r.at_end()) return std::unexpected("bytes after the client seed");
    out.client_name = std::move(*name);
    out.address = std::move(*address);
    std::copy(seed->begin(), seed->end(), out.seed.begin());
    return out;
}

wire::Bytes build_host_handshake(const HostHandshake& h) {
    PayloadWriter w;
    w.raw(double_bytes(h.version));
    if (h.oversized_name) {
        w.field(wire::Bytes(*h.oversized_name, 0x00));
    } else {
        w.text(h.system_name);
    }
    w.text(h.address);
    w.u32(h.selector);
    w.field(h.seed);
    // At 7.6 the body ends with the seed; at 7.60001 the indicator word follows it.
    if (h.version > kVersion76) w.u32(h.indicator);
    return w.take();
}

std::expected<Authentication, std::string> parse_authentication(wire::ByteView body) {
    PayloadReader r(body);
    Authentication out;
    auto user = r.text();
    if (!user) return std::unexpected("user profile: " + user.error());
    auto selector = r.u32();
    if (!selector) return std::unexpected("selector truncated");
    auto length = r.u32();
    if (!length || *length != 20) return std::unexpected("substitute length is not 20");
    auto substitute = r.raw(20);
    if (!substitute) return std::unexpected("substitute truncated");
    if (!r.at_end()) return std::unexpected("bytes after the substitute");
    out.user = std::move(*user);
    out.selector = *selector;
    out.substitute.assign(substitute->begin(), substitute->end());
    return out;
}

}  // namespace hostsim::debugger
