// The program information APIs, answered from the debugger's program model:
// QSYS/QCLRPGMI (retrieve program information, PGMI0100), QSYS/QBNRPII
// (retrieve program interface information, RPII0100: the PCML documents of
// the bound modules) and QSYS/QBNLPGMI (list the modules bound into a
// program, PGML0100, into a user space).

#include "host-sim/src/debugger/world.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"
#include "host-sim/src/programs/list_space.hpp"
#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

namespace hostsim::programs {
namespace {

constexpr std::size_t kPgmi0100 = 536;
constexpr std::size_t kRpiiHeader = 48;
constexpr std::size_t kRpiiEntry = 44;
constexpr std::size_t kPgml0100 = 508;
// Stands in for a parameter count the model does not have; read as a signed 32-bit number it is
// -1.
constexpr std::uint32_t kUnknownCount = 0xFFFFFFFF;

// Constructed at startup so that the knob is registered before a call; qbnrpii looks it up under
// the same name, so the two strings must stay equal.
const faults::FaultRegistrar rpii_available_fault{
    {"rpii-available", "QBNRPII reports `value` bytes available (default one more than it has)"}};

// Tries the library as given, then walks the job's search order for the two special values,
// stopping at the first library that holds the name. The type is compared only after that, so a
// program of another type found first gives nullptr. The shared pointer keeps the program alive
// for callers that hold pointers into it.
std::shared_ptr<const debugger::Program> model_program(ProgramCall& call, const std::string& library,
                                                       const std::string& name, const std::string& type) {
    auto& model = debugger::world(call.host).model();
    auto p = model.find(library, name);
    if (!p && (library == "*LIBL" || library == "*CURLIB")) {
        for (const auto& lib : call.job.search_order()) {
            if ((p = model.find(lib, name))) break;
        }
    }
    if (!p || p->type() != type) return nullptr;
    return p;
}

bool qclrpgmi(ProgramCall& call) {
    constexpr std::size_t kReceiver = 0, kLength = 1, kFormat = 2, kName = 3;
    // Fetched before anything else because every later failure is reported through it.
    auto error = error_param(call, 4);
    auto length = checked_receiver(call, kReceiver, kLength, kFormat, "PGMI0100", error);
    if (!length) return length.error();
    auto name = name_param(call, kName, 0, 10);
    auto library = name_param(call, kName, 10, 10);
    auto p = model_program(call, library, name, "*PGM");
    if (!p) {
        return api_error(call, error, "CPF9811", fmt::format("Program {} in library {} not found.", name, library),
                         name + library);
    }
    Structure out(kPgmi0100, call.job.ccsid);
    // Bytes returned, then bytes available: a length of 100 gives 100 and 536, which tells the
    // caller that a larger receiver is needed.
    out.u32(0, static_cast<std::uint32_t>(std::min<std::size_t>(kPgmi0100, static_cast<std::size_t>(*length))));
    out.u32(4, kPgmi0100);
    out.name(8, 10, p->name);
    out.name(18, 10, p->library);
    out.name(28, 10, "QSECOFR");
    out.name(38, 10, p->attribute);
    out.name(48, 13, host_timestamp(state::now_seconds()));
    out.name(61, 10, p->source.file);
    out.name(71, 10, p->source.library);
    out.name(81, 10, p->source.member);
    out.text(110, 50, p->text);
    out.name(160, 1, p->ile ? "B" : " ");
    out.u32(220, p->min_parameters.value_or(kUnknownCount));
    out.u32(224, p->max_parameters.value_or(kUnknownCount));
    // Offsets 348 to 367 hold the entry module's name and library, 10 bytes each. An ILE program
    // may have no entry module, hence the null tests; any other program gets the same 20 bytes
    // blanked.
    if (p->ile) {
        auto [module, procedure] = p->entry();
        out.name(348, 10, module ? module->name : std::string());
        out.name(358, 10, module ? module->library : std::string());
    } else {
        out.blanks(348, 20);
    }
    fill_receiver(call, kReceiver, *length, out.data());
    return succeed(call, error);
}

// Selects the modules first, then appends one entry and document per module to a growing image,
// and fills in the total sizes last, when they are known. The receiver length is applied only at
// the end, so the offsets always describe the whole image.
bool qbnrpii(ProgramCall& call) {
    constexpr std::size_t kReceiver = 0, kLength = 1, kFormat = 2, kName = 3, kType = 4, kModule = 5;
    auto error = error_param(call, 6);
    auto length = checked_receiver(call, kReceiver, kLength, kFormat, "RPII0100", error);
    if (!length) return length.error();
    auto type = name_param(call, kType, 0, 10);
    if (type != "*PGM" && type != "*SRVPGM") {
        return api_error(call, error, "CPF3C31", fmt::format("Object type {} is not valid.", type), type);
    }
    auto name = name_param(call, kName, 0, 10);
    auto library = name_param(call, kName, 10, 10);
    auto module_name = name_param(call, kModule, 0, 10);
    auto module_library = name_param(call, kModule, 10, 10);
    auto p = model_program(call, library, name, type);
    if (!p) {
        return api_error(call, error, "CPF9811", fmt::format("Program {} in library {} not found.", name, library),
                         name + library);
    }
    // One entry per bound module that carries interface information: its
    // 44-byte entry, then its document.
    std::vector<const debugger::Module*> modules;
    for (const auto& m : p->modules) {
        if (m.pcml.empty()) continue;
        // A named module must match by name, and by library only when one was given.
        if (module_name != "*ALLBNDMOD" && (m.name != module_name || (!module_library.empty() && m.library != module_library))) {
            continue;
        }
        modules.push_back(&m);
    }
    wire::Bytes image(kRpiiHeader, 0);
    // Writes big-endian: 308 (0x134) becomes 00 00 01 34. The helpers take offsets and capture the
    // vector by reference because resize may move its storage. Neither one grows the image, so the
    // target range must already exist.
    auto put = [&image](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    auto put_bytes = [&image](std::size_t at, const wire::Bytes& b) { std::copy(b.begin(), b.end(), image.begin() + static_cast<std::ptrdiff_t>(at)); };
    put_bytes(8, name_bytes(p->name, 10));
    put_bytes(18, name_bytes(p->library, 10));
    put_bytes(28, name_bytes(type, 10));
    put_bytes(38, name_bytes("", 2));
    put(44, static_cast<std::uint32_t>(modules.size()));
    // Offset of the first entry, or 0 when no module qualified.
    put(40, modules.empty() ? 0 : static_cast<std::uint32_t>(kRpiiHeader));
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const auto& m = *modules[i];
        auto document = wire::encode(m.pcml, m.pcml_ccsid);
        if (!document) document = wire::encode(m.pcml, 1208);
        const auto entry = image.size();
        // Room for the entry and its document has to be made before either is written.
        image.resize(entry + kRpiiEntry + document->size(), 0);
        const auto data = entry + kRpiiEntry;
        // Entries form a chain of offsets from the start of the image, ended by 0. With documents
        // of 100 and 50 bytes, the first entry is at 48 with data at 92 and points to 192; the
        // second has its data at 236, holds 0 here, and the image ends at 286.
        put(entry, i + 1 < modules.size() ? static_cast<std::uint32_t>(data + document->size()) : 0);
        put_bytes(entry + 4, name_bytes(m.name, 10));
        put_bytes(entry + 14, name_bytes(m.library, 10));
        put(entry + 24, m.pcml_ccsid);
        put(entry + 28, 1);
        put(entry + 32, static_cast<std::uint32_t>(data));
        put(entry + 36, static_cast<std::uint32_t>(document->size()));
        put(entry + 40, static_cast<std::uint32_t>(document->size()));
        put_bytes(data, *document);
    }
    auto available = static_cast<std::uint32_t>(image.size());
    // A negative fault value reports one byte more than the image has, and any other value
    // replaces the count. Bytes returned below still comes from the real image size.
    if (auto v = api_fault(call, "QBNRPII", "rpii-available")) available = *v < 0 ? available + 1 : static_cast<std::uint32_t>(*v);
    put(0, static_cast<std::uint32_t>(std::min<std::size_t>(image.size(), static_cast<std::size_t>(*length))));
    put(4, available);
    fill_receiver(call, kReceiver, *length, image);
    return succeed(call, error);
}

// Checks the user space, the format and the program in that order, and builds the list only when
// all three are good. The result goes into the space, so there is no receiver or length here.
bool qbnlpgmi(ProgramCall& call) {
    constexpr std::size_t kSpace = 0, kFormat = 1, kName = 2;
    auto error = error_param(call, 3);
    auto space_name = name_param(call, kSpace, 0, 10);
    auto space_library = name_param(call, kSpace, 10, 10);
    auto key = locate_object(call, space_library, space_name, "*USRSPC");
    std::optional<state::UserSpaceInfo> space;
    if (key) space = state::user_space(*call.host.state, *key, space_name);
    // Empty if either lookup failed, so getting past this test also means key has a value, which
    // the write at the end relies on.
    if (!space) {
        return api_error(call, error, "CPF9801",
                         fmt::format("Object {} in library {} not found.", space_name, space_library),
                         space_name + space_library);
    }
    auto format = name_param(call, kFormat, 0, 8);
    if (format != "PGML0100") {
        return api_error(call, error, "CPF3C21", fmt::format("Format name {} is not valid.", format), format);
    }
    auto name = name_param(call, kName, 0, 10);
    auto library = name_param(call, kName, 10, 10);
    auto p = model_program(call, library, name, "*PGM");
    if (!p) {
        return api_error(call, error, "CPF9811", fmt::format("Program {} in library {} not found.", name, library),
                         name + library);
    }
    ListImage image;
    image.api = "QBNLPGMI";
    image.format = format;
    image.ccsid = call.job.ccsid;
    image.created = state::now_seconds();
    // The five fields fill the 48 bytes exactly (10 + 10 + 8 + 10 + 10). With the 20-byte header
    // section the list starts at 192 + 48 + 20 = 260.
    Structure input(48, call.job.ccsid);
    input.name(0, 10, space_name);
    input.name(10, 10, space_library);
    input.name(20, 8, format);
    input.name(28, 10, name);
    input.name(38, 10, library);
    image.input = std::move(input.data());
    Structure header(20, call.job.ccsid);
    header.name(0, 10, p->name);
    header.name(10, 10, p->library);
    image.header = std::move(header.data());
    // Must equal the size of each Structure built below, since build_list places entries at
    // multiples of it.
    image.entry_size = kPgml0100;
    for (const auto& m : p->modules) {
        Structure e(kPgml0100, call.job.ccsid);
        e.name(0, 10, p->name);
        e.name(10, 10, p->library);
        e.name(20, 10, m.name);
        e.name(30, 10, m.library);
        e.name(40, 10, m.source.file);
        e.name(50, 10, m.source.library);
        e.name(60, 10, m.source.member);
        e.name(70, 10, p->attribute);
        e.name(80, 13, host_timestamp(state::now_seconds()));
        image.entries.push_back(std::move(e.data()));
    }
    // build_list does not refuse a space too small for the fixed sections, so that is done here,
    // while image still owns its data. A space under 260 bytes fails; one of 260 to 767 bytes
    // passes but has no room for an entry, which needs 768.
    if (kGenericHeaderSize + image.input.size() + image.header.size() > space->size) {
        return api_error(call, error, "CPF3CAA", fmt::format("List is too large for user space {}.", space_name));
    }
    auto bytes = build_list(std::move(image), space->size);
    if (state::write_user_space(*call.host.state, *key, space_name, 0, bytes) != state::Status::Ok) {
        return api_error(call, error, "CPF3CAA", fmt::format("List is too large for user space {}.", space_name));
    }
    return succeed(call, error);
}

// Registered at startup like the fault above. Each count is one more than the index of the error
// parameter, the last one (4 gives 5, 6 gives 7, 3 gives 4), so a change to a parameter list has
// to be made in both places.
const ProgramRegistrar qclrpgmi_program{{"QSYS", "QCLRPGMI", 5, 5, qclrpgmi}};
const ProgramRegistrar qbnrpii_program{{"QSYS", "QBNRPII", 7, 7, qbnrpii}};
const ProgramRegistrar qbnlpgmi_program{{"QSYS", "QBNLPGMI", 4, 4, qbnlpgmi}};

}  // namespace
}  // namespace hostsim::programs
