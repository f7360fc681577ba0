#pragma once
// Completes a program's launch interface with what the host can tell about
// its entry parameters before anything is called: the parameter types and
// CCSIDs the debugger encodes, then, for an ILE program, the PCML of its
// entry module (RPII0100) or, without one, its entry module's source member
// (found in the PGML0100 bound-module list and read through the source
// provider; an ILE CL program's source by its CL header, any other by the RPG
// reader); for an OPM CL program the preview of its recorded CL source
// when the settings trust the native classification. Every host step has its
// own 15-second deadline and every payload a byte budget; the revision folds
// in every host text the interface was derived from.

#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::dap::interface::discovery {

inline constexpr auto kStepDeadline = std::chrono::seconds(15);
inline constexpr std::uint32_t kFirstRpiiReceiver = 65536;
inline constexpr std::uint32_t kMaxBoundModuleBytes = 1048576;
inline constexpr std::uint64_t kMaxSourceBytes = 1048576;

// The IFS path of a source member: /QSYS.LIB/<library>.LIB/<file>.FILE/<member>.MBR.
std::string source_path(std::string_view library, std::string_view file, std::string_view member);

// A native parameter count a CL header is checked against: a non-negative
// integer below 2^32; none for anything else.
std::optional<std::uint32_t> native_count(const boost::json::value* count);

// Writes the supported parameter types and character CCSIDs into the interface.
void write_supported_lists(boost::json::object& interface);

// The launch interface completed, or the first error (which loses it). All
// host work goes through the descriptor's metadata session.
base::async::Awaitable<Result<LaunchInterface>> discover_program(LaunchInterface launch, ByteSpan pgmi,
                                                                 std::string_view library, std::string_view program,
                                                                 native::TargetDescriptor& descriptor,
                                                                 const DebuggerConnectionSettings& settings,
                                                                 base::async::Clock& clock);

}  // namespace zoredidaruv::debugger::dap::interface::discovery
