/*
 * Keeps the table of host programs and gives handlers bounded access to their parameters.
 * Registrars fill the table, and callers look programs up by library and name. Reads outside a
 * parameter yield nothing and writes are cut to its size, so a handler cannot grow a buffer.
 * Failures end either as an escape message or in the caller's error code.
 */
#include "host-sim/src/programs/registry.hpp"

#include "host-sim/src/net/host.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <algorithm>
#include <map>

namespace hostsim::programs {
namespace {
// A function-local static is built on first use, so registrars in other source files can run in
// any order during static initialization.
std::map<std::pair<std::string, std::string>, ProgramDef>& table() {
    static std::map<std::pair<std::string, std::string>, ProgramDef> t;
    return t;
}
}  // namespace

void register_program(ProgramDef def) {
    // The key is copied before def is moved from. Registering the same library and name again
    // replaces the earlier entry.
    auto key = std::make_pair(def.library, def.name);
    table()[key] = std::move(def);
}

const ProgramDef* find_program(const std::string& library, const std::string& name) {
    auto it = table().find({library, name});
    // The pointer refers to the entry inside the map and stays valid as other programs are added.
    return it == table().end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, std::string>> program_names() {
    std::vector<std::pair<std::string, std::string>> out;
    // The map's key order sorts the result by library, then name.
    for (const auto& [key, def] : table()) out.push_back(key);
    return out;
}

bool ProgramCall::fail(std::string id, std::string text) {
    messages.push_back(rmtcmd::escape(std::move(id), std::move(text)));
    return false;
}

std::optional<std::int32_t> ProgramCall::int32(std::size_t index) const {
    if (index >= params.size() || params[index].data.size() < 4) return std::nullopt;
    const auto& d = params[index].data;
    // Widening to unsigned first keeps a high byte of 0x80 or more from being shifted into a
    // signed int's sign bit.
    return static_cast<std::int32_t>((std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                                     (std::uint32_t{d[2]} << 8) | d[3]);
}

std::string ProgramCall::text(std::size_t index, std::size_t offset, std::size_t length) const {
    if (index >= params.size()) return {};
    const auto& d = params[index].data;
    if (offset >= d.size()) return {};
    // The offset check above keeps this subtraction from wrapping.
    length = std::min(length, d.size() - offset);
    return wire::name_from_field(wire::ByteView(d).subspan(offset, length), job.ccsid);
}

void ProgramCall::put_bytes(std::size_t index, std::size_t offset, wire::ByteView value) {
    if (index >= params.size()) return;
    auto& d = params[index].data;
    if (offset >= d.size()) return;
    std::copy_n(value.begin(), std::min(value.size(), d.size() - offset),
                d.begin() + static_cast<std::ptrdiff_t>(offset));
}

void ProgramCall::put_int32(std::size_t index, std::size_t offset, std::int32_t value) {
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(value));
    put_bytes(index, offset, w.buffer());
}

void ProgramCall::put_text(std::size_t index, std::size_t offset, std::size_t length, const std::string& value) {
    put_bytes(index, offset, wire::name_field(value, length, job.ccsid));
}

bool ProgramCall::error(std::size_t error_param, std::string id, std::string text, const std::string& data) {
    auto provided = int32(error_param);
    // An omitted or too short error code reads as no value and also takes the escape path.
    if (!provided || *provided < 8) return fail(std::move(id), std::move(text));
    // ERRC0100: bytes provided, bytes available, message id, reserved, data.
    auto available = static_cast<std::int32_t>(16 + data.size());
    // Counts all the data, even what does not fit: 20 bytes give 36.
    put_int32(error_param, 4, available);
    put_text(error_param, 8, 7, id);
    put_bytes(error_param, 15, wire::Bytes{0});
    // Data starts at offset 16, so 20 bytes provided leave room for 4.
    if (!data.empty() && *provided > 16) {
        put_text(error_param, 16, std::min<std::size_t>(data.size(), static_cast<std::size_t>(*provided) - 16), data);
    }
    return true;
}

}  // namespace hostsim::programs
