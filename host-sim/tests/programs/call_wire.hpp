#pragma once
// Parameters and replies of program calls as a client sends and reads them
// over the command server: the tests' own encoding, apart from host-sim's
// (big-endian numbers with the in-process fixture's `be32`).

#include "host-sim/src/rmtcmd/rle.hpp"
#include "host-sim/src/wire/ccsid.hpp"
#include "host-sim/src/wire/datastream.hpp"
#include "host-sim/tests/process/raw_client.hpp"
#include "host-sim/tests/programs/program_fixture.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace hostsim_call_test {

using hostsim::wire::Bytes;
using Param = hostsim_test::CommandClient::Param;

inline Bytes field(const std::string& text, std::size_t width) { return hostsim::wire::name_field(text, width, 37); }
inline Param input(Bytes data) {
    auto n = static_cast<std::uint32_t>(data.size());
    return Param{std::move(data), n, 11};
}

// The output parameters of a call reply, expanded.
inline std::vector<Bytes> outputs(const Bytes& reply) {
    std::vector<Bytes> out;
    auto items = hostsim::wire::parse_items(reply, 24);
    if (!items) return out;
    for (const auto& item : *items) {
        auto length = hostsim_test::u32(Bytes(item.data.begin(), item.data.end()), 0);
        auto usage = static_cast<std::uint16_t>(item.data[4] << 8 | item.data[5]);
        auto data = item.data.subspan(6);
        if (usage == 22 || usage == 23) {
            auto expanded = hostsim::rmtcmd::rle_expand(data, length);
            out.push_back(expanded ? *expanded : Bytes{});
        } else {
            Bytes plain(data.begin(), data.end());
            plain.resize(length, 0);
            out.push_back(std::move(plain));
        }
    }
    return out;
}

}  // namespace hostsim_call_test
