// QSYS/QCMDCHK (check command syntax): the command string (its length a
// packed decimal (15, 5)) is checked as the command processor would check it
// before running it: the command must exist and its keywords, positional
// values and required parameters be right; a CALL's program name and its
// PARM values must be ones a CALL can pass. Nothing runs. A failure is the
// diagnostic of the first error and the escape CPF0006.

#include "host-sim/src/cl/parser.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/debugger/parm.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

namespace hostsim::programs {
namespace {

// A packed decimal (15, 5) holding a whole number, or none.
std::optional<std::size_t> cmdchk_length(wire::ByteView b) {
    if (b.size() != 8) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const int high = b[i] >> 4, low = b[i] & 0x0F;
        if (high > 9) return std::nullopt;
        digits += static_cast<char>('0' + high);
        if (i + 1 < b.size()) {
            if (low > 9) return std::nullopt;
            digits += static_cast<char>('0' + low);
        } else if (low != 0x0F && low != 0x0C) {
            return std::nullopt;  // a negative or unsigned length is no length
        }
    }
    if (digits.substr(10) != "00000") return std::nullopt;
    return static_cast<std::size_t>(std::stoull(digits.substr(0, 10)));
}

bool cmdchk_refuse(ProgramCall& call, rmtcmd::HostMessage diagnostic) {
    call.messages.push_back(std::move(diagnostic));
    return call.fail("CPF0006", "Errors occurred in command.");
}

bool qcmdchk(ProgramCall& call) {
    constexpr std::size_t kCommand = 0, kLength = 1;
    auto length = cmdchk_length(call.params[kLength].data);
    if (!length || *length > call.params[kCommand].data.size() || *length > cl::kMaxCommandLength) {
        return call.fail("CPF0005", "Length of command string not valid.");
    }
    auto text = wire::decode(wire::ByteView(call.params[kCommand].data).first(*length), call.job.ccsid);
    if (!text) return cmdchk_refuse(call, rmtcmd::diagnostic("CPD0013", "Character not valid in command string."));
    auto checked = cl::check_command(*text);
    if (!checked) return cmdchk_refuse(call, checked.error().message);
    if (checked->def->name == "CALL") {
        auto pgm = cl::value_text(checked->values.at("PGM"));
        auto slash = pgm.find('/');
        auto object = slash == std::string::npos ? pgm : pgm.substr(slash + 1);
        auto library = slash == std::string::npos ? std::string("*LIBL") : pgm.substr(0, slash);
        if (!cl::valid_name(object) || (library != "*LIBL" && library != "*CURLIB" && !cl::valid_name(library))) {
            return cmdchk_refuse(call, rmtcmd::diagnostic("CPD0078", fmt::format("Value '{}' for parameter PGM not a valid name.", pgm)));
        }
        if (auto parm = text->find("PARM("); parm != std::string::npos) {
            // The PARM values between the keyword's parentheses.
            int depth = 0;
            std::size_t end = parm + 4;
            bool quoted = false;
            for (; end < text->size(); ++end) {
                const char c = (*text)[end];
                if (c == '\'') quoted = !quoted;
                if (quoted) continue;
                if (c == '(') ++depth;
                if (c == ')' && --depth == 0) break;
            }
            auto values = text->substr(parm + 5, end > parm + 5 ? end - parm - 5 : 0);
            if (auto params = debugger::entry_parameters(values, call.job.ccsid); !params) {
                return cmdchk_refuse(call, rmtcmd::diagnostic(params.error().id, params.error().text));
            }
        }
    }
    return true;
}

const ProgramRegistrar qcmdchk_program{{"QSYS", "QCMDCHK", 2, 2, qcmdchk}};

}  // namespace
}  // namespace hostsim::programs
