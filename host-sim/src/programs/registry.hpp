#pragma once
// Host programs callable through the remote-command server: a table of C++
// handlers keyed by library and name. Each program lives in its own file and
// registers itself with a static ProgramRegistrar.

#include "host-sim/src/rmtcmd/messages.hpp"
#include "host-sim/src/wire/bytes.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hostsim {
struct Host;
namespace state {
struct Job;
}
}  // namespace hostsim

namespace hostsim::programs {

inline constexpr std::uint16_t kInput = 11;
inline constexpr std::uint16_t kOutput = 22;
inline constexpr std::uint16_t kInOut = 33;

struct Parameter {
    wire::Bytes data;  // always max_length bytes: the input zero-filled, the output as the program left it
    std::uint32_t max_length = 0;
    std::uint16_t usage = kInput;
};

class ProgramCall {
public:
    ProgramCall(Host& host, state::Job& job, std::vector<Parameter>& params) : host(host), job(job), params(params) {}
    Host& host;
    state::Job& job;
    std::vector<Parameter>& params;
    std::vector<rmtcmd::HostMessage> messages;

    // Records an escape message; returns false for the handler.
    bool fail(std::string id, std::string text);

    // Typed views of parameter `index` (big-endian binary, job-CCSID text).
    std::optional<std::int32_t> int32(std::size_t index) const;
    std::string text(std::size_t index, std::size_t offset, std::size_t length) const;
    void put_int32(std::size_t index, std::size_t offset, std::int32_t value);
    // Text in the job CCSID, blank-padded to `length` (cut when longer).
    void put_text(std::size_t index, std::size_t offset, std::size_t length, const std::string& value);
    void put_bytes(std::size_t index, std::size_t offset, wire::ByteView value);

    // The standard error-code parameter: when it provides room (bytes
    // provided >= 8) a failure is reported there and the call succeeds;
    // otherwise the failure is an escape message. Returns the handler result.
    bool error(std::size_t error_param, std::string id, std::string text, const std::string& data = {});
};

struct ProgramDef {
    std::string library;  // QSYS for system programs
    std::string name;
    // Accepted parameter counts (inclusive).
    std::size_t min_params = 0;
    std::size_t max_params = 0;
    // Returns false when the program ended with an escape message.
    std::function<bool(ProgramCall&)> run;
};

void register_program(ProgramDef def);
const ProgramDef* find_program(const std::string& library, const std::string& name);
// Library and name of every registered program, sorted.
std::vector<std::pair<std::string, std::string>> program_names();

struct ProgramRegistrar {
    explicit ProgramRegistrar(ProgramDef def) { register_program(std::move(def)); }
};

}  // namespace hostsim::programs
