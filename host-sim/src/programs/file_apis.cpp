// QSYS/QUSRMBRD (retrieve member description, MBRD0100) and QSYS/QDBRTVFD
// (retrieve database file description, FILD0100 file header and FILD0200
// record format header) over source, data and logical files.

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/faults/faults.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"
#include "host-sim/src/programs/db_files.hpp"

#include <fmt/format.h>

namespace hostsim::programs {
namespace {

// Read in qdbrtvfd only when a FILD0200 image is built, so FILD0100 answers are unaffected.
const faults::FaultRegistrar ccsid_unknown_fault{
    {"ccsid-unknown", "QDBRTVFD (request QDBRTVFD) FILD0200 marks the record format's CCSID as not valid"}};

// Resolves the qualified file of parameter `param` for the job, following an
// override when the caller asks for override processing. Reports failures
// through `error` and leaves `failed` with the handler's result.
std::optional<DbFile> resolve_file(ProgramCall& call, std::optional<std::size_t> error, std::size_t param,
                                   bool overrides, bool& failed) {
    auto name = name_param(call, param, 0, 10);
    auto library = name_param(call, param, 10, 10);
    // An override replaces both name and library, and everything after this point, messages
    // included, speaks of the override's target and not of the file the caller named.
    if (overrides) {
        if (auto o = cl::find_override(call.job, name)) {
            name = o->to_file;
            library = o->library;
        }
    }
    // *LIBL and *CURLIB are left to locate_object. Only a library given by name can be reported as
    // missing (CPF9810), separately from a missing file (CPF9812).
    if (library != "*LIBL" && library != "*CURLIB" &&
        !call.host.state->library_exists(call.job.resolve_library(library))) {
        failed = api_error(call, error, "CPF9810", fmt::format("Library {} not found.", library), library);
        return std::nullopt;
    }
    auto key = locate_object(call, library, name, "*FILE");
    std::optional<DbFile> file;
    if (key) file = find_db_file(*call.host.state, *key, name);
    if (!file) {
        failed = api_error(call, error, "CPF9812", fmt::format("File {} in library {} not found.", name, library),
                           name + library);
        return std::nullopt;
    }
    // Tested after the lookup because the lock is asked for under the library key that was found,
    // which a special value such as *LIBL does not give.
    if (locked_by_other_job(call, file->library, file->name, "*FILE")) {
        failed = api_error(
            call, error, "CPF9803",
            fmt::format("Cannot allocate object {} in library {}.", file->name, shown_library(file->library)));
        return std::nullopt;
    }
    return file;
}

// Checks run in a fixed order: receiver length, format, override value, file, member. The first
// failure decides the message. After resolve_file gives nothing, `failed` already holds the result
// to return, so no second error is raised.
bool qusrmbrd(ProgramCall& call) {
    constexpr std::size_t kReceiver = 0, kLength = 1, kFormat = 2, kFile = 3, kMember = 4, kOverride = 5;
    auto error = error_param(call, 6);
    if (auto id = api_exception(call, "QUSRMBRD", "CPF9815")) return api_error(call, error, *id, "QUSRMBRD failed.");
    auto length = call.int32(kLength);
    // Eight bytes hold the two leading counts, bytes returned and bytes available, so a smaller
    // receiver is refused. The length is also held against the parameter's real size, so that the
    // caller cannot announce more room than it passed.
    if (!length || *length < 8 || static_cast<std::size_t>(*length) > call.params[kReceiver].data.size()) {
        return api_error(call, error, "CPF3C24", "Length of the receiver variable is not valid.");
    }
    auto format = name_param(call, kFormat, 0, 8);
    if (format != "MBRD0100")
        return api_error(call, error, "CPF3C21", fmt::format("Format name {} is not valid.", format), format);
    auto override_byte = name_param(call, kOverride, 0, 1);
    if (override_byte != "0" && override_byte != "1") {
        return api_error(call, error, "CPF3C90", fmt::format("Override processing value {} not valid.", override_byte));
    }
    bool failed = false;
    auto file = resolve_file(call, error, kFile, override_byte == "1", failed);
    if (!file) return failed;
    auto member_name = name_param(call, kMember, 0, 10);
    auto members = db_members(*call.host.state, *file);
    std::optional<state::MemberInfo> member;
    // *FIRST and *LAST follow the order db_members returns. For a file without members both fall
    // through to the search by name, find nothing there and end in CPF9815.
    if (member_name == "*FIRST" && !members.empty()) member = members.front();
    else if (member_name == "*LAST" && !members.empty()) member = members.back();
    else {
        for (const auto& m : members) {
            if (m.name == member_name) member = m;
        }
    }
    if (!member) {
        return api_error(call, error, "CPF9815",
                         fmt::format("Member {} file {} in library {} not found.", member_name, file->name,
                                     shown_library(file->library)),
                         member_name + file->name);
    }
    // MBRD0100.
    Structure out(136, call.job.ccsid);
    // Bytes returned is limited by the receiver while bytes available stays at the full size: a
    // length of 50 gives 50 and 136.
    out.u32(0, static_cast<std::uint32_t>(std::min<std::int64_t>(136, *length)));
    out.u32(4, 136);
    out.name(8, 10, file->name);
    out.name(18, 10, shown_library(file->library));
    out.name(28, 10, member->name);
    out.name(38, 10, file->kind == FileKind::Logical ? "LF" : "PF");
    out.name(48, 10, member->type);
    out.name(58, 13, host_timestamp(member->created));
    out.name(71, 13, host_timestamp(member->changed));
    out.text(84, 50, member->text);
    // One-character indicator of a source file. Logical files report "0" here even when the file
    // under them is a source file.
    out.name(134, 1, file->kind == FileKind::Source ? "1" : "0");
    out.name(135, 1, "0");
    fill_receiver(call, kReceiver, *length, out.data());
    return succeed(call, error);
}

// File header attribute bits of FILD0100's first attribute byte.
constexpr std::uint8_t kLogicalFile = 0x20;
// Combined by OR with the bit above in file_header. A data file sets neither bit, so its attribute
// byte is 0.
constexpr std::uint8_t kSourceFile = 0x08;

// Builds the full 400-byte header whatever the receiver holds; qdbrtvfd shortens it afterwards.
// The member count is passed in because this function has no access to the State. `ccsid` is the
// job's and governs how text is encoded, whereas the file's own CCSID is stored as data at offset
// 134.
wire::Bytes file_header(const DbFile& file, std::uint32_t ccsid, std::size_t members) {
    constexpr std::size_t kSize = 400;
    Structure s(kSize, ccsid);
    s.u32(0, kSize);
    s.u32(4, kSize);
    std::uint8_t attributes = 0;
    if (file.kind == FileKind::Logical) attributes |= kLogicalFile;
    if (file.kind == FileKind::Source) attributes |= kSourceFile;
    s.bytes(8, wire::Bytes{attributes, 0});
    s.u16(10, file.kind == FileKind::Logical ? 1 : 0);  // based-on physical files
    s.u16(12, 1);                                       // record formats
    s.u32(14, static_cast<std::uint32_t>(members));     // members
    s.name(18, 10, file.name);
    s.name(28, 10, shown_library(file.library));
    s.name(38, 13, host_timestamp(file.created));
    s.text(84, 50, file.text);
    s.u32(134, file.ccsid);
    s.u16(304, static_cast<std::uint16_t>(file.record_length));
    return std::move(s.data());
}

// Same division of work as file_header, with 256 bytes. The CCSID at offset 45 is written even
// when `ccsid_valid` is false; only the flag at offset 61 tells the caller whether to believe it.
wire::Bytes format_header(const DbFile& file, std::uint32_t ccsid, bool ccsid_valid) {
    constexpr std::size_t kSize = 256;
    Structure s(kSize, ccsid);
    s.u32(0, kSize);
    s.u32(4, kSize);
    s.name(8, 10, file.name);         // record format name
    s.name(18, 13, "0000000000000");  // format level identifier
    s.u16(45, static_cast<std::uint16_t>(file.ccsid));
    s.bytes(61, wire::Bytes{static_cast<std::uint8_t>(ccsid_valid ? 0x04 : 0x00)});  // the CCSID at 45 is valid
    // A source record has three fields: sequence number, date and text. Files of the other kinds
    // are described as having a single field.
    s.u32(62, file.kind == FileKind::Source ? 3 : 1);                                // fields
    s.u32(66, static_cast<std::uint32_t>(file.record_length));
    s.text(70, 50, file.text);
    return std::move(s.data());
}

// One image is built according to the format, then fitted to the receiver, and the name of the
// file that was really used goes into a separate parameter. The system and format-type values are
// checked against their permitted literals but do not change the answer.
bool qdbrtvfd(ProgramCall& call) {
    constexpr std::size_t kReceiver = 0, kLength = 1, kReturnedName = 2, kFormat = 3, kFile = 4, kOverride = 6,
                          kSystem = 7, kFormatType = 8;
    auto error = error_param(call, 9);
    if (auto id = api_exception(call, "QDBRTVFD", "CPF9812")) return api_error(call, error, *id, "QDBRTVFD failed.");
    auto length = call.int32(kLength);
    if (!length || *length < 8 || static_cast<std::size_t>(*length) > call.params[kReceiver].data.size()) {
        return api_error(call, error, "CPF3C24", "Length of the receiver variable is not valid.");
    }
    auto format = name_param(call, kFormat, 0, 8);
    if (format != "FILD0100" && format != "FILD0200") {
        return api_error(call, error, "CPF3C21", fmt::format("Format name {} is not valid.", format), format);
    }
    auto override_byte = name_param(call, kOverride, 0, 1);
    auto system = name_param(call, kSystem, 0, 10);
    auto format_type = name_param(call, kFormatType, 0, 10);
    if ((override_byte != "0" && override_byte != "1") || (system != "*LCL" && system != "*FILETYPE") ||
        (format_type != "*INT" && format_type != "*EXT")) {
        return api_error(call, error, "CPF3C90", "Literal value cannot be changed.");
    }
    bool failed = false;
    auto file = resolve_file(call, error, kFile, override_byte == "1", failed);
    if (!file) return failed;
    auto image = format == "FILD0100"
                     ? file_header(*file, call.job.ccsid, db_members(*call.host.state, *file).size())
                     : format_header(*file, call.job.ccsid, !api_fault(call, "QDBRTVFD", "ccsid-unknown"));
    // Bytes returned is what fits the caller's receiver.
    Structure fitted(image.size(), call.job.ccsid);
    fitted.bytes(0, image);
    // Overwrites the first count only; the second keeps the full size from the image. FILD0100
    // with a length of 100 reports 100 returned and 400 available, which tells the caller how
    // large a receiver to bring next time.
    fitted.u32(0, static_cast<std::uint32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(image.size()), *length)));
    fill_receiver(call, kReceiver, *length, fitted.data());
    Structure returned(20, call.job.ccsid);
    // The resolved name and library, so a caller that used an override or *LIBL learns which file
    // the description belongs to.
    returned.name(0, 10, file->name);
    returned.name(10, 10, shown_library(file->library));
    call.put_bytes(kReturnedName, 0, returned.data());
    return succeed(call, error);
}

// These objects tie the handlers to their program names; no other code here refers to the
// handlers. The parameter numbers have to follow the indexes used above: qusrmbrd reads 0 to 5 and
// looks for its error code at 6, qdbrtvfd reads up to 8 and has its error code at 9.
const ProgramRegistrar qusrmbrd_program{{"QSYS", "QUSRMBRD", 6, 8, qusrmbrd}};
const ProgramRegistrar qdbrtvfd_program{{"QSYS", "QDBRTVFD", 10, 10, qdbrtvfd}};

}  // namespace
}  // namespace hostsim::programs
