#pragma once
// The debuggable interface of one host program, described for the command
// pipe without starting a debug session: a short-lived metadata session, the
// program's PGMI0100 information, the discovery, whether the program can be
// launched with values alone, then the session's source work settled and its
// host job ended and waited for. A close that cannot be confirmed turns the
// whole answer into an error, even when the interface was found: the
// description never leaves a host job behind unannounced.

#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "zoredidaruv/src/debugger/metadata/metadata.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace zoredidaruv::debugger::dap::interface {

inline constexpr auto kConnectDeadline = std::chrono::seconds(10);
inline constexpr auto kProgramInformationDeadline = std::chrono::seconds(15);
inline constexpr auto kCloseDeadline = std::chrono::seconds(5);
inline constexpr std::uint32_t kProgramInformationBytes = 1024;

inline constexpr std::string_view kDescriptionCloseUnverified = "debug interface metadata session close unverified";

// The command pipe's program selection.
struct DebugProgramRequest {
    std::string library;
    std::string name;
    std::string kind;
};

// The launch interface from the program's PGMI0100 record; `receiver` keeps
// the record for the discovery.
base::async::Awaitable<Result<LaunchInterface>> read_launch_interface(metadata::MetadataSession& session,
                                                                      std::string_view library,
                                                                      std::string_view program,
                                                                      std::vector<std::uint8_t>& receiver,
                                                                      base::async::Clock& clock);

// The program interface (with `valueOnlyArguments`) or the error.
base::async::Awaitable<Result<boost::json::object>> describe_debug_program(const DebuggerConnectionSettings& settings,
                                                                           DebugProgramRequest request,
                                                                           base::async::Clock& clock);

}  // namespace zoredidaruv::debugger::dap::interface
