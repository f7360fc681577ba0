// QSYS/QUSROBJD: retrieve object description, formats OBJD0100 and OBJD0200.
// Parameters: receiver (out), receiver length (int32), format (char 8),
// qualified object name (char 20; library *LIBL and *CURLIB through the
// job's library list), object type (char 10); optional: error code (in/out),
// then the ASP control (only the system ASP here, so it is not read).

#include "host-sim/src/debugger/world.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"
#include "host-sim/src/state/owners.hpp"

#include <fmt/format.h>

namespace hostsim::programs {
namespace {

bool qusrobjd(ProgramCall& call) {
    constexpr std::size_t kReceiver = 0, kLength = 1, kFormat = 2, kName = 3, kType = 4;
    auto error = error_param(call, 5);
    if (auto id = api_exception(call, "QUSROBJD", "CPF9801")) return api_error(call, error, *id, "QUSROBJD failed.");
    auto length = call.int32(kLength);
    if (!length || *length < 8 || static_cast<std::size_t>(*length) > call.params[kReceiver].data.size()) {
        return api_error(call, error, "CPF3C24", "Length of the receiver variable is not valid.");
    }
    auto format = name_param(call, kFormat, 0, 8);
    std::size_t size = format == "OBJD0100" ? 90 : format == "OBJD0200" ? 180 : 0;
    if (size == 0)
        return api_error(call, error, "CPF3C21", fmt::format("Format name {} is not valid.", format), format);
    auto name = name_param(call, kName, 0, 10);
    auto library = name_param(call, kName, 10, 10);
    auto type = name_param(call, kType, 0, 10);
    auto& state = *call.host.state;
    if (type.empty() || type[0] != '*' || type == "*ALL") {
        return api_error(call, error, "CPF3C31", fmt::format("Object type {} is not valid.", type), type);
    }
    if (type != "*LIB" && library != "*LIBL" && library != "*CURLIB" &&
        !state.library_exists(call.job.resolve_library(library))) {
        return api_error(call, error, "CPF9810", fmt::format("Library {} not found.", library), library);
    }
    // A library is an object of QSYS whatever library the caller named.
    std::optional<std::string> found;
    std::optional<state::ObjectInfo> info;
    if (type == "*LIB") {
        auto key = call.job.resolve_library(name);
        if ((info = state.object("QSYS", key, "*LIB"))) found = "QSYS";
    } else if ((found = locate_object(call, library, name, type))) {
        info = state.object(*found, name, type);
    }
    if (!found || !info) {
        return api_error(call, error, "CPF9801", fmt::format("Object {} in library {} not found.", name, library),
                         name + library);
    }

    Structure out(size, call.job.ccsid);
    out.u32(0, static_cast<std::uint32_t>(std::min<std::size_t>(size, static_cast<std::size_t>(*length))));
    out.u32(4, static_cast<std::uint32_t>(size));
    out.name(8, 10, type == "*LIB" ? shown_library(info->name) : name);
    out.name(18, 10, shown_library(*found));
    out.name(28, 10, type);
    out.name(38, 10, shown_library(*found));
    out.u32(48, 1);
    const auto key = type == "*LIB" ? info->name : name;
    out.name(52, 10, state::object_owner(state, *found, key, type));
    out.name(62, 2, "*S");
    out.name(64, 13, host_timestamp(info->created));
    out.name(77, 13, host_timestamp(info->created));
    if (size == 180) {
        out.name(90, 10, type == "*LIB" ? state::library_type(state, info->name) : info->attribute);
        out.text(100, 50, info->text);
        out.blanks(150, 30);
        // A program records the source member it was compiled from.
        if (auto source = debugger::recorded_source(call.host, *found, name, type)) {
            out.name(150, 10, source->file);
            out.name(160, 10, source->library);
            out.name(170, 10, source->member);
        }
    }
    fill_receiver(call, kReceiver, *length, out.data());
    return succeed(call, error);
}

const ProgramRegistrar qusrobjd_program{{"QSYS", "QUSROBJD", 5, 7, qusrobjd}};

}  // namespace
}  // namespace hostsim::programs
