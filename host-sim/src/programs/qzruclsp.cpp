// QSYS/QZRUCLSP (call a service-program procedure) for the procedures
// QteDumpModuleVariables of QSYS/QTEDMPV (dump_module_variables.cpp) and
// Qp0lCvtPathToQSYSObjName of QSYS/QP0LLIB2: an IFS path, links followed,
// converted to the QSYS object it names (format QSYS0100). Failures of the
// call itself go to QZRUCLSP's error code; failures of the conversion to the
// procedure's own error code (CPFA0DB: the path is not a QSYS object).

#include "host-sim/src/fileserver/ifs_tree.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"
#include "host-sim/src/programs/dump_module_variables.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

namespace hostsim::programs {
namespace {

constexpr std::size_t kServiceProgram = 0, kExport = 1, kCount = 4, kCallError = 5, kReturnValue = 6, kPath = 7,
                      kReceiver = 8, kFormat = 9, kProvided = 10, kCcsid = 11, kProcedureError = 12;
constexpr std::size_t kQsys0100 = 184;
constexpr std::size_t kPathHeader = 32;

// The NUL-terminated export name in CCSID 37.
std::string export_name(const ProgramCall& call) {
    const auto& d = call.params[kExport].data;
    std::size_t end = 0;
    while (end < d.size() && d[end] != 0) ++end;
    auto text = wire::decode(wire::ByteView(d).first(end), 37);
    return text ? *text : std::string();
}

// The path of a Qlg_Path_Name_T structure with the path inside it.
std::optional<std::string> path_text(const ProgramCall& call) {
    const auto& d = call.params[kPath].data;
    wire::Reader r(d);
    auto ccsid = r.u32(0);
    auto type = r.u32(12);
    auto length = r.u32(16);
    if (!ccsid || !type || !length || (*type != 0 && *type != 2) || *length == 0 ||
        *length > d.size() - std::min(d.size(), kPathHeader)) {
        return std::nullopt;
    }
    auto bytes = wire::ByteView(d).subspan(kPathHeader, *length);
    auto text = wire::decode(bytes, *ccsid == 13488 ? 1200 : *ccsid);
    if (!text || text->find('\0') != std::string::npos) return std::nullopt;
    return *text;
}

// QSYS names are invariant bytes; a job sees them in its own CCSID (the
// bytes of "#" are "Æ" to a CCSID 277 job). `to_job` turns a stored name into
// the job's view, `from_job` a path the job wrote into stored names.
std::string recode(const std::string& text, std::uint32_t from, std::uint32_t to) {
    if (from == to) return text;
    auto bytes = wire::encode(text, from);
    if (!bytes) return text;
    auto decoded = wire::decode(*bytes, to);
    return decoded ? *decoded : text;
}

// A name field of QSYS0100: the job's view of the name in the requested
// CCSID (zero-filled, so NUL-terminated).
wire::Bytes receiver_name(const std::string& name, std::uint32_t job_ccsid, std::uint32_t ccsid) {
    auto shown = recode(name, 37, job_ccsid);
    if (ccsid == 1208) return wire::Bytes(shown.begin(), shown.end());
    auto encoded = wire::encode(shown, ccsid);
    return encoded ? *encoded : wire::Bytes(shown.begin(), shown.end());
}

bool in_qsys(const std::string& path) {
    return path.size() >= 9 && fileserver::ascii_upper(path.substr(0, 9)) == "/QSYS.LIB" &&
           (path.size() == 9 || path[9] == '/');
}

bool procedure_failed(ProgramCall& call, const std::string& id, const std::string& text) {
    call.put_int32(kReturnValue, 0, -1);
    call.error(kProcedureError, id, text);
    return succeed(call, kCallError);
}

bool qzruclsp(ProgramCall& call) {
    auto program = name_param(call, kServiceProgram, 0, 10);
    auto library = name_param(call, kServiceProgram, 10, 10);
    if (program == "QTEDMPV" && (library == "QSYS" || library == "*LIBL")) return dump_module_variables(call);
    if (program != "QP0LLIB2" || (library != "QSYS" && library != "*LIBL")) {
        return api_error(call, kCallError, "CPF9801",
                         fmt::format("Object {} in library {} not found.", program, library), program + library);
    }
    // The procedure takes six arguments: they and the return value follow the
    // six parameters of the call itself.
    if (export_name(call) != "Qp0lCvtPathToQSYSObjName" || call.int32(kCount).value_or(0) != 6 ||
        call.params.size() != kProcedureError + 1) {
        return api_error(call, kCallError, "CPF3C1D", "Length specified in parameter not valid.");
    }
    if (auto id = api_exception(call, "QZRUCLSP", "CPFA0A9")) return procedure_failed(call, *id, "Object not found.");
    auto format = name_param(call, kFormat, 0, 8);
    auto provided = call.int32(kProvided).value_or(0);
    auto ccsid = static_cast<std::uint32_t>(call.int32(kCcsid).value_or(0));
    if (ccsid == 0) ccsid = call.job.ccsid;
    if (format != "QSYS0100" || provided < 8 || !wire::ccsid_supported(ccsid)) {
        return procedure_failed(call, "CPFA0A2", "Information passed to this operation was not valid.");
    }
    auto path = path_text(call);
    if (!path || path->empty() || (*path)[0] != '/') {
        return procedure_failed(call, "CPFA0A2", "Information passed to this operation was not valid.");
    }
    fileserver::IfsTree tree(call.host, &call.job, call.host.state->ifs_root());
    auto node = tree.resolve(in_qsys(*path) ? recode(*path, call.job.ccsid, 37) : *path, true);
    if (!node || !node->exists) return procedure_failed(call, "CPFA0A7", "Path name not found.");
    if (!node->qsys) return procedure_failed(call, "CPFA0DB", "Object not in the QSYS file system.");

    const auto& q = node->q;
    std::string lib = q.level == fileserver::QsysLevel::Root ? "QSYS" : shown_library(q.library);
    std::string object, type, member;
    if (q.level == fileserver::QsysLevel::Object || q.level == fileserver::QsysLevel::Member) {
        object = q.object;
        type = q.type;
    }
    if (q.level == fileserver::QsysLevel::Library && q.library == "QSYS") lib = "QSYS";
    if (q.level == fileserver::QsysLevel::Member) member = q.member;

    Structure out(kQsys0100, call.job.ccsid);
    out.u32(0, static_cast<std::uint32_t>(std::min<std::int64_t>(kQsys0100, provided)));
    out.u32(4, kQsys0100);
    out.u32(8, ccsid);
    out.bytes(12, receiver_name(lib, call.job.ccsid, ccsid));
    out.bytes(40, receiver_name("*LIB", call.job.ccsid, ccsid));
    if (!object.empty()) {
        out.bytes(60, receiver_name(object, call.job.ccsid, ccsid));
        out.bytes(88, receiver_name(type, call.job.ccsid, ccsid));
    }
    if (!member.empty()) {
        out.bytes(108, receiver_name(member, call.job.ccsid, ccsid));
        out.bytes(136, receiver_name("*MBR", call.job.ccsid, ccsid));
    }
    out.bytes(156, receiver_name("*SYSBAS", call.job.ccsid, ccsid));
    fill_receiver(call, kReceiver, provided, out.data());
    call.put_int32(kReturnValue, 0, 0);
    if (auto p = call.int32(kProcedureError); p && *p >= 8) call.put_int32(kProcedureError, 4, 0);
    return succeed(call, kCallError);
}

// Six parameters of its own, then the optional return value and up to nine
// procedure arguments.
const ProgramRegistrar qzruclsp_program{{"QSYS", "QZRUCLSP", 6, 16, qzruclsp}};

}  // namespace
}  // namespace hostsim::programs
