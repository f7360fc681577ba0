// QSYS/QCMDEXC: runs the CL command of its first parameter; the second is
// the command's length as packed decimal (15,5).

#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/programs/registry.hpp"
#include "host-sim/src/state/job.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <optional>

namespace hostsim::programs {
namespace {

// Packed decimal digits/sign to an integer part; nullopt when malformed.
std::optional<long long> packed_integer(wire::ByteView d, int scale) {
    if (d.empty()) return std::nullopt;
    long long v = 0;
    // Two digits a byte, less the final sign nibble: 8 bytes hold 15 digits. With scale 5, 00 00
    // 00 00 10 00 00 0F gives 10.
    int digits = static_cast<int>(d.size()) * 2 - 1;
    for (int i = 0; i < digits; ++i) {
        std::uint8_t b = d[static_cast<std::size_t>(i / 2)];
        std::uint8_t nib = (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
        if (nib > 9) return std::nullopt;
        // Fraction digits must be decimal too, but their value is dropped, not rounded.
        if (i < digits - scale) v = v * 10 + nib;
    }
    std::uint8_t sign = d.back() & 0x0F;
    // A sign nibble must be A to F; B and D are negative.
    if (sign < 0x0A) return std::nullopt;
    return (sign == 0x0B || sign == 0x0D) ? -v : v;
}

bool qcmdexc(ProgramCall& call) {
    const auto& text_param = call.params[0];
    auto length = packed_integer(call.params[1].data, 5);
    // Checked before the cast and first(), which need a length from 0 up to the parameter's size;
    // zero passes as an empty command.
    if (!length || *length < 0 || static_cast<std::size_t>(*length) > text_param.data.size()) {
        return call.fail("CPF0005", "Length of command string not valid.");
    }
    auto text = wire::decode(wire::ByteView(text_param.data).first(static_cast<std::size_t>(*length)), call.job.ccsid);
    if (!text) return call.fail("CPF0005", "Command string not valid in the job CCSID.");
    auto outcome = cl::run_command(call.host, call.job, *text);
    // The command's messages replace the call's list even when it failed, so the caller sees why.
    call.messages = std::move(outcome.messages);
    return outcome.ok;
}

const ProgramRegistrar qcmdexc_program{{"QSYS", "QCMDEXC", 2, 3, qcmdexc}};

}  // namespace
}  // namespace hostsim::programs
