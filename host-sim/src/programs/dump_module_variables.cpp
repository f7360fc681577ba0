/*
 * Answers one page of a module's variable names as a DMPV0100 image: a 48-byte header followed by
 * one section per name. dump_module_variables checks the call, finds the program and module,
 * collects the distinct names, cuts out the page the continuation handle asks for and lays it out.
 * The handle carries the index of the next name, so no state is kept between calls and the name
 * list is rebuilt for each page. Configured faults bend single fields of the image on the way.
 * Once the call's shape is accepted, failures go through dump_failed and are reported as the
 * procedure's own.
 */
#include "host-sim/src/programs/dump_module_variables.hpp"

#include "host-sim/src/debugger/world.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <set>

namespace hostsim::programs {
namespace {

// Parameters of the QZRUCLSP call: its six, the return value, then the
// procedure's nine.
constexpr std::size_t kDumpExport = 1, kDumpCount = 4, kDumpCallError = 5, kDumpReturnValue = 6, kDumpReceiver = 7,
                      kDumpReceiverLength = 8, kDumpFormat = 9, kDumpProgram = 10, kDumpType = 11, kDumpModule = 12,
                      kDumpHandle = 14, kDumpProcedureError = 15;
// One more than the highest index above. The handler demands exactly this many parameters before
// it uses the later indexes.
constexpr std::size_t kDumpParameters = 16;
// The header ends with the 16-byte handle at offset 32, so the first section starts at 48.
constexpr std::size_t kDumpHeader = 48;
// Each name is written this many bytes into its section. The same constant feeds both the section
// length and the stored name offset, which keeps the two in step.
constexpr std::size_t kDumpSectionHeader = 56;
constexpr std::uint32_t kProcedureParameters = 9;

const faults::FaultRegistrar dmpv_faults[] = {
    faults::FaultRegistrar{{"dmpv-page-size", "QteDumpModuleVariables puts `value` names into one page"}},
    faults::FaultRegistrar{{"dmpv-library", "DMPV0100 pages name library QOTHERLIB"}},
    faults::FaultRegistrar{{"dmpv-repeat-handle", "a DMPV0100 page asked for with a continuation hands the same continuation back"}},
    faults::FaultRegistrar{{"dmpv-section-kind", "the first DMPV0100 section is of kind `value` (default 5)"}},
    faults::FaultRegistrar{{"dmpv-values", "the first names-only DMPV0100 section carries values"}},
    faults::FaultRegistrar{{"dmpv-trailing", "17 bytes follow the last DMPV0100 section"}},
    faults::FaultRegistrar{{"dmpv-duplicate", "the first name of a DMPV0100 page appears twice"}},
    faults::FaultRegistrar{{"dmpv-no-prefix", "DMPV0100 names without their ampersand"}},
    faults::FaultRegistrar{{"dmpv-incomplete", "a DMPV0100 page reports more bytes available than returned, with no continuation"}},
};

// The export name ends at the first zero byte, or at the end of the parameter if there is none.
// Text that cannot be decoded becomes an empty string, which then fails the comparison with the
// expected name.
std::string dump_export_name(const ProgramCall& call) {
    const auto& d = call.params[kDumpExport].data;
    std::size_t end = 0;
    while (end < d.size() && d[end] != 0) ++end;
    return wire::decode(wire::ByteView(d).first(end), 37).value_or("");
}

// The call of QZRUCLSP itself succeeds while the procedure fails: the return value is -1, the
// message goes into the procedure's error code, and the outer error code reports success.
bool dump_failed(ProgramCall& call, const std::string& id, const std::string& text) {
    call.put_int32(kDumpReturnValue, 0, -1);
    call.error(kDumpProcedureError, id, text);
    return succeed(call, kDumpCallError);
}

// The continuation handle of the page that starts at name `next`.
wire::Bytes dump_handle_for(std::size_t next) { return name_bytes(fmt::format("HSIMDMPV{:08}", next), 16); }

// Reads back what dump_handle_for wrote: "HSIMDMPV00000003" resumes at name 3. Sixteen EBCDIC
// blanks (0x40) mean a first call and give 0; other contents give nullopt.
std::optional<std::size_t> dump_resume_from(wire::ByteView handle) {
    if (std::all_of(handle.begin(), handle.end(), [](std::uint8_t b) { return b == 0x40; })) return 0;
    auto text = wire::decode(handle, 37);
    if (!text || text->size() != 16 || !text->starts_with("HSIMDMPV")) return std::nullopt;
    auto digits = text->substr(8);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // The length and digit checks above leave exactly eight digits, at most 99999999, so stoul can
    // neither throw nor overflow.
    return static_cast<std::size_t>(std::stoul(digits));
}

}  // namespace

bool dump_module_variables(ProgramCall& call) {
    // A wrong export or parameter count is reported in the outer error code, because the
    // procedure's own parameters cannot be relied on to exist yet.
    if (dump_export_name(call) != "QteDumpModuleVariables" || call.int32(kDumpCount).value_or(0) != kProcedureParameters ||
        call.params.size() != kDumpParameters) {
        return api_error(call, kDumpCallError, "CPF3C1D", "Length specified in parameter not valid.");
    }
    auto format = name_param(call, kDumpFormat, 0, 8);
    auto provided = call.int32(kDumpReceiverLength).value_or(0);
    if (format != "DMPV0100" || provided < static_cast<std::int32_t>(kDumpHeader) ||
        static_cast<std::size_t>(provided) > call.params[kDumpReceiver].data.size()) {
        return dump_failed(call, "CPF3C21", "Format or receiver length not valid.");
    }
    auto program = name_param(call, kDumpProgram, 0, 10);
    auto library = name_param(call, kDumpProgram, 10, 10);
    auto type = name_param(call, kDumpType, 0, 10);
    auto module_name = name_param(call, kDumpModule, 0, 10);
    auto p = debugger::world(call.host).model().find(library, program);
    if (!p || p->type() != type) {
        return dump_failed(call, "CPF9811", fmt::format("Program {} in library {} not found.", program, library));
    }
    const auto* module = p->module(module_name);
    if (!module) {
        return dump_failed(call, "CPF9812", fmt::format("Module {} not found in program {}.", module_name, program));
    }
    const auto handle = wire::ByteView(call.params[kDumpHandle].data).first(16);
    auto start = dump_resume_from(handle);
    if (!start) return dump_failed(call, "CPF3C1D", "Continuation handle not valid.");

    // The module's variables, first declaration of each name, CL names with
    // their ampersand.
    const bool cl = p->attribute == "CLP" || p->attribute == "CLLE";
    // Only CL programs (CLP and CLLE) get the ampersand, and the knob can take it away from them.
    const bool prefix = cl && !api_fault(call, "QZRUCLSP", "dmpv-no-prefix");
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& proc : module->procedures) {
        for (const auto& v : proc.variables) {
            auto upper = v.name;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Names are compared in upper case and kept in order of first declaration. The order
            // has to be the same on each call, since a handle is only an index into this list.
            if (seen.insert(upper).second) names.push_back((prefix ? "&" : "") + upper);
        }
    }
    // Without the page-size knob all names go into one page, so a continuation is offered only
    // when the knob is set to less than the number of names left.
    std::size_t per_page = names.size();
    if (auto v = api_fault(call, "QZRUCLSP", "dmpv-page-size"); v && *v > 0) per_page = static_cast<std::size_t>(*v);
    // A handle that points past the end is clamped and yields an empty page. With 5 names, start 3
    // and pages of 4, the page covers indexes 3 and 4.
    const auto first = std::min(*start, names.size());
    const auto last = std::min(names.size(), first + per_page);
    std::vector<std::string> page(names.begin() + static_cast<std::ptrdiff_t>(first),
                                  names.begin() + static_cast<std::ptrdiff_t>(last));
    // Added after `last` is fixed, so the duplicate raises the reported count but does not move
    // the continuation.
    if (api_fault(call, "QZRUCLSP", "dmpv-duplicate") && !page.empty()) page.push_back(page.front());

    wire::Bytes out(kDumpHeader, 0);
    // Numbers are stored big-endian, highest byte first. `out` is captured by reference, so the
    // helper still writes to the right buffer after the resizes below.
    auto put = [&out](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    auto put_bytes = [&out](std::size_t at, const wire::Bytes& b) {
        std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    };
    const auto shown_library = api_fault(call, "QZRUCLSP", "dmpv-library") ? std::string("QOTHERLIB") : library;
    put_bytes(12, text_bytes(shown_library, 10, call.job.ccsid));
    put_bytes(22, text_bytes(program, 10, call.job.ccsid));
    const bool more = last < names.size();
    // A page asked for with a continuation can be made to hand the same
    // continuation back (a loop a client must notice).
    const bool continued = *start > 0;
    if (continued && api_fault(call, "QZRUCLSP", "dmpv-repeat-handle")) {
        put_bytes(32, wire::Bytes(handle.begin(), handle.end()));
    } else {
        put_bytes(32, more ? dump_handle_for(last) : wire::Bytes(16, 0x40));
    }
    auto kind_fault = api_fault(call, "QZRUCLSP", "dmpv-section-kind");
    const bool values_fault = api_fault(call, "QZRUCLSP", "dmpv-values").has_value();
    std::size_t t = kDumpHeader;
    for (std::size_t i = 0; i < page.size(); ++i) {
        auto name = wire::encode(page[i], call.job.ccsid).value_or(wire::Bytes{});
        // Rounds the section up to a multiple of 16: a 5-byte name needs 61 bytes and takes 64,
        // and a 9-byte name needs 65 and takes 80.
        const auto length = (kDumpSectionHeader + name.size() + 15) / 16 * 16;
        out.resize(t + length, 0);
        const bool last_section = i + 1 == page.size();
        put(t, static_cast<std::uint32_t>(length));
        // Offset of the next section from the start of the image; 0 marks the last one.
        put(t + 4, last_section ? 0 : static_cast<std::uint32_t>(t + length));
        put(t + 8, i == 0 && kind_fault ? static_cast<std::uint32_t>(*kind_fault < 0 ? 5 : *kind_fault) : 0);
        put(t + 28, static_cast<std::uint32_t>(t + kDumpSectionHeader));
        put(t + 32, static_cast<std::uint32_t>(name.size()));
        if (i == 0 && values_fault) put(t + 36, 1);
        put_bytes(t + kDumpSectionHeader, name);
        t += length;
    }
    if (api_fault(call, "QZRUCLSP", "dmpv-trailing")) out.resize(out.size() + 17, 0);
    // The sizes are filled in last, after the sections and any trailing bytes have given the image
    // its final length.
    put(0, static_cast<std::uint32_t>(out.size()));
    put(4, static_cast<std::uint32_t>(out.size()) + (api_fault(call, "QZRUCLSP", "dmpv-incomplete") ? 100 : 0));
    put(8, static_cast<std::uint32_t>(page.size()));
    // A page that does not fit is refused whole and not cut off, unlike the retrieve APIs, which
    // return a shortened structure.
    if (out.size() > static_cast<std::size_t>(provided)) {
        return dump_failed(call, "CPF3C24", "Length of the receiver variable is not valid.");
    }
    fill_receiver(call, kDumpReceiver, provided, out);
    call.put_int32(kDumpReturnValue, 0, 0);
    // Clears the bytes-available field to signal no error, but only if the caller provided at
    // least the 8 bytes that reach that far.
    if (auto e = call.int32(kDumpProcedureError); e && *e >= 8) call.put_int32(kDumpProcedureError, 4, 0);
    return succeed(call, kDumpCallError);
}

}  // namespace hostsim::programs
