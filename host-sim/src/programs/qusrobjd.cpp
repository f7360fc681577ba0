// QSYS/QUSROBJD: retrieve object description, formats OBJD0100 and OBJD0200.
// Parameters: receiver (out), receiver length (int32), format (char 8),
// qualified object name (char 20), object type (char 10), error code (in/out).

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/programs/registry.hpp"

#include <fmt/format.h>

#include <ctime>

namespace hostsim::programs {
namespace {

// CYYMMDDHHMMSS as the host shows object dates.
std::string host_timestamp(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}{:02}{:02}{:02}{:02}{:02}{:02}", tm.tm_year >= 100 ? 1 : 0, tm.tm_year % 100, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool qusrobjd(ProgramCall& call) {
    constexpr std::size_t kReceiver = 0, kLength = 1, kFormat = 2, kName = 3, kType = 4, kError = 5;
    auto length = call.int32(kLength);
    if (!length || *length < 8 || static_cast<std::size_t>(*length) > call.params[kReceiver].data.size()) {
        return call.error(kError, "CPF3C24", "Length of the receiver variable is not valid.");
    }
    auto format = call.text(kFormat, 0, 8);
    std::size_t size = format == "OBJD0100" ? 90 : format == "OBJD0200" ? 180 : 0;
    if (size == 0) return call.error(kError, "CPF3C21", fmt::format("Format name {} is not valid.", format), format);
    auto name = call.text(kName, 0, 10);
    auto library = call.text(kName, 10, 10);
    auto type = call.text(kType, 0, 10);
    if (type != "*LIB" && library != "*LIBL" && library != "*CURLIB" && library != "QTEMP" &&
        !call.host.state->library_exists(library)) {
        return call.error(kError, "CPF9810", fmt::format("Library {} not found.", library), library);
    }
    std::optional<std::string> found;
    if (type == "*LIB") {
        if (call.host.state->library_exists(call.job.resolve_library(name))) found = "QSYS";
    } else {
        found = cl::locate(call.host, call.job, library, name, type);
    }
    if (!found) {
        return call.error(kError, "CPF9801", fmt::format("Object {} in library {} not found.", name, library),
                          name + library);
    }
    auto info = type == "*LIB" ? call.host.state->object("QSYS", call.job.resolve_library(name), "*LIB")
                               : call.host.state->object(*found, name, type);
    if (!info) return call.error(kError, "CPF9801", fmt::format("Object {} in library {} not found.", name, library));

    // Build the whole format, then copy what fits into the receiver.
    std::vector<Parameter> scratch{Parameter{wire::Bytes(size, 0), static_cast<std::uint32_t>(size), kOutput}};
    ProgramCall out(call.host, call.job, scratch);
    out.put_int32(0, 0, static_cast<std::int32_t>(std::min<std::size_t>(size, static_cast<std::size_t>(*length))));
    out.put_int32(0, 4, static_cast<std::int32_t>(size));
    out.put_text(0, 8, 10, type == "*LIB" ? cl::shown(info->name) : name);
    out.put_text(0, 18, 10, cl::shown(*found));
    out.put_text(0, 28, 10, type);
    out.put_text(0, 38, 10, cl::shown(*found));
    out.put_int32(0, 48, 1);
    out.put_text(0, 52, 10, "QSECOFR");
    out.put_text(0, 62, 2, "*S");
    out.put_text(0, 64, 13, host_timestamp(info->created));
    out.put_text(0, 77, 13, host_timestamp(info->created));
    if (size == 180) {
        out.put_text(0, 90, 10, info->attribute);
        out.put_text(0, 100, 50, info->text);
        out.put_text(0, 150, 30, "");
    }
    call.put_bytes(kReceiver, 0, wire::ByteView(scratch[0].data).first(std::min<std::size_t>(size, static_cast<std::size_t>(*length))));
    if (auto provided = call.int32(kError); provided && *provided >= 8) call.put_int32(kError, 4, 0);
    return true;
}

const ProgramRegistrar registrar{{"QSYS", "QUSROBJD", 6, 7, qusrobjd}};

}  // namespace
}  // namespace hostsim::programs
