// File and member commands: CRTSRCPF, ADDPFM, RMVM, and CHKOBJ.

#include "host-sim/src/cl/member_checks.hpp"
#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/cl/save_support.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <charconv>

namespace hostsim::cl {
namespace {

// Creates source files, adds and removes their members, and checks that objects exist. The
// handlers validate names first, then resolve the library, and only then query or change the
// shared state, so later messages can name the library actually used. The member commands share
// source_file_library for that lookup. Several failures are reported in two parts, a diagnostic
// with the cause followed by the command's own failure message. Handlers return true on success
// and pass back the result of ctx.fail otherwise.
bool bad_name(CommandContext& ctx, const std::string& value, const std::string& keyword) {
    return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter {} not a valid name.", value, keyword));
}

// The library part may be a valid name or one of *LIBL and *CURLIB; the object name gets no such
// exception.
bool valid_qualified(const QualifiedName& q) {
    bool special = q.library == "*LIBL" || q.library == "*CURLIB";
    return valid_name(q.name) && (special || valid_name(q.library));
}

// Turns the special value *BLANK into an empty description, so that the word itself is not stored
// as text.
std::string description(const std::string& text) { return text == "*BLANK" ? std::string() : text; }

bool crtsrcpf(CommandContext& ctx) {
    auto q = *ctx.qualified("FILE");
    // Creation needs a single library, so the search value *LIBL is replaced before the name is
    // validated and resolved.
    if (q.library == "*LIBL") q.library = "*CURLIB";
    if (!valid_qualified(q)) return bad_name(ctx, q.library + "/" + q.name, "FILE");
    auto lib = target_library(ctx.job, q.library);
    auto rcdlen = whole_number(ctx.text("RCDLEN", "92"));
    // Both bounds are inclusive. An unreadable number is caught by the first test, before the
    // value is dereferenced.
    if (!rcdlen || *rcdlen < 13 || *rcdlen > 32766) {
        return ctx.fail("CPD0084", "Value for parameter RCDLEN not valid.");
    }
    // Starts from the job's CCSID, which stands unless the command names another one that the wire
    // layer supports.
    std::uint32_t ccsid = ctx.job.ccsid;
    if (auto c = ctx.text("CCSID", "*JOB"); c != "*JOB") {
        auto n = whole_number(c);
        if (!n || !wire::ccsid_supported(static_cast<std::uint32_t>(*n))) {
            return ctx.fail("CPD0084", fmt::format("Value '{}' for parameter CCSID not valid.", c));
        }
        ccsid = static_cast<std::uint32_t>(*n);
    }
    auto text = description(ctx.text("TEXT"));
    auto status = ctx.host.state->create_source_file(lib, q.name, static_cast<int>(*rcdlen), ccsid, text);
    if (status == state::Status::LibraryNotFound) {
        ctx.messages.push_back(rmtcmd::diagnostic("CPF2110", fmt::format("Library {} not found.", shown(lib))));
        return ctx.fail("CPF7302", fmt::format("File {} not created in library {}.", q.name, shown(lib)));
    }
    // A missing library has been handled above, so any other unsuccessful status is reported as an
    // existing file.
    if (status != state::Status::Ok) {
        ctx.messages.push_back(
            rmtcmd::diagnostic("CPF5813", fmt::format("File {} in library {} already exists.", q.name, shown(lib))));
        return ctx.fail("CPF7302", fmt::format("File {} not created in library {}.", q.name, shown(lib)));
    }
    ctx.complete("CPC7301", fmt::format("File {} created in library {}.", q.name, shown(lib)));
    auto mbr = ctx.text("MBR", "*NONE");
    // *FILE names the member after the file: FILE(MYLIB/SRC) MBR(*FILE) adds member SRC. This must
    // come before the name check, which is meant for real names.
    if (mbr == "*FILE") mbr = q.name;
    if (mbr != "*NONE") {
        if (!valid_name(mbr)) return bad_name(ctx, mbr, "MBR");
        ctx.host.state->add_member(lib, q.name, mbr, "", text);
        ctx.complete("CPC7305", fmt::format("Member {} added to file {} in {}.", mbr, q.name, shown(lib)));
    }
    return true;
}

// The library holding a source file, or a failure recorded on `ctx`.
std::optional<std::string> source_file_library(CommandContext& ctx, const QualifiedName& q) {
    auto lib = locate(ctx.host, ctx.job, q.library, q.name, "*FILE");
    // Finding a *FILE object is not enough; one that is not a source file is reported as not found
    // too.
    if (!lib || !ctx.host.state->source_file(*lib, q.name)) {
        // A qualifier that begins with an asterisk, such as *LIBL, is shown as typed because no
        // single library was found. Other names are resolved first.
        auto shown_lib = q.library.rfind('*', 0) == 0 ? q.library : shown(ctx.job.resolve_library(q.library));
        ctx.fail("CPF3012", fmt::format("File {} in library {} not found.", q.name, shown_lib));
        return std::nullopt;
    }
    return lib;
}

bool addpfm(CommandContext& ctx) {
    auto q = *ctx.qualified("FILE");
    if (!valid_qualified(q)) return bad_name(ctx, q.library + "/" + q.name, "FILE");
    auto mbr = ctx.text("MBR");
    if (!valid_name(mbr)) return bad_name(ctx, mbr, "MBR");
    auto lib = source_file_library(ctx, q);
    // The failure is already recorded on ctx by source_file_library, so returning false here
    // avoids a second message.
    if (!lib) return false;
    auto type = ctx.text("SRCTYPE", "*NONE");
    if (type == "*NONE") type.clear();
    // Authority is tested before member_free, and the short-circuit skips the second check when
    // the first refuses. Both come before add_member, so a refusal changes nothing.
    if (!member_authority(ctx, "ADDPFM", *lib, q.name) || !member_free(ctx, "ADDPFM", *lib, q.name, mbr)) return false;
    if (ctx.host.state->add_member(*lib, q.name, mbr, type, description(ctx.text("TEXT"))) != state::Status::Ok) {
        ctx.messages.push_back(rmtcmd::diagnostic(
            "CPF5812", fmt::format("Member {} already exists in file {} in library {}.", mbr, q.name, shown(*lib))));
        return ctx.fail("CPF7306", fmt::format("Member {} not added to file {} in {}.", mbr, q.name, shown(*lib)));
    }
    ctx.complete("CPC7305", fmt::format("Member {} added to file {} in {}.", mbr, q.name, shown(*lib)));
    return true;
}

bool rmvm(CommandContext& ctx) {
    auto q = *ctx.qualified("FILE");
    if (!valid_qualified(q)) return bad_name(ctx, q.library + "/" + q.name, "FILE");
    auto mbr = ctx.text("MBR");
    if (!valid_name(mbr)) return bad_name(ctx, mbr, "MBR");
    auto lib = source_file_library(ctx, q);
    if (!lib) return false;
    if (!member_authority(ctx, "RMVM", *lib, q.name)) return false;
    // Only an existing member is tested for being free. A missing one goes on to remove_member,
    // whose failure produces the "not found" messages below.
    if (ctx.host.state->member_exists(*lib, q.name, mbr) && !member_free(ctx, "RMVM", *lib, q.name, mbr)) return false;
    if (ctx.host.state->remove_member(*lib, q.name, mbr) != state::Status::Ok) {
        ctx.messages.push_back(rmtcmd::diagnostic(
            "CPF3C26",
            fmt::format("Member {} not found in file {} in library {} (object not found).", mbr, q.name, shown(*lib))));
        return ctx.fail("CPF7310", fmt::format("Member {} not removed from file {} in {}.", mbr, q.name, shown(*lib)));
    }
    ctx.complete("CPC7309", fmt::format("Member {} removed from file {} in {}.", mbr, q.name, shown(*lib)));
    return true;
}

// Narrows the check step by step: object type, library, object, then member. Success sends no
// completion message, so the return value alone carries the answer.
bool chkobj(CommandContext& ctx) {
    auto q = *ctx.qualified("OBJ");
    if (!valid_qualified(q)) return bad_name(ctx, q.library + "/" + q.name, "OBJ");
    auto type = ctx.text("OBJTYPE");
    if (type.empty() || type[0] != '*') return ctx.fail("CPD0084", "Value for parameter OBJTYPE not valid.");
    if (type == "*USRPRF") {
        // User profiles are objects of QSYS.
        if ((q.library != "QSYS" && q.library != "*LIBL") || !profile_exists(ctx, q.name))
            return ctx.fail("CPF9801", fmt::format("Object {} in library QSYS not found.", q.name));
        return true;
    }
    if (type == "*LIB") {
        // For *LIB the object name is itself the library to look up, and the qualifier plays no
        // part.
        if (!ctx.host.state->library_exists(ctx.job.resolve_library(q.name))) {
            return ctx.fail("CPF9801", fmt::format("Object {} in library QSYS not found.", q.name));
        }
        return true;
    }
    // Tests an explicitly named library on its own, so that a missing library gives CPF9810 rather
    // than the CPF9801 used for a missing object. The special values and QTEMP bypass this test
    // and go straight to locate.
    if (q.library != "*LIBL" && q.library != "*CURLIB" && q.library != "QTEMP" &&
        !ctx.host.state->library_exists(q.library)) {
        return ctx.fail("CPF9810", fmt::format("Library {} not found.", q.library));
    }
    auto lib = locate(ctx.host, ctx.job, q.library, q.name, type);
    if (!lib) {
        return ctx.fail("CPF9801",
                        fmt::format("Object {} in library {} type {} not found.", q.name,
                                    q.library == "*LIBL" ? "*LIBL" : shown(target_library(ctx.job, q.library)), type));
    }
    auto mbr = ctx.text("MBR", "*NONE");
    if (mbr != "*NONE" && type == "*FILE") {
        // *FIRST is met by any member at all, so it fails only for a file without members. MBR is
        // ignored for object types other than *FILE.
        bool found = mbr == "*FIRST" ? !ctx.host.state->members(*lib, q.name).empty()
                                     : ctx.host.state->member_exists(*lib, q.name, mbr);
        if (!found) {
            return ctx.fail("CPF9815",
                            fmt::format("Member {} file {} in library {} not found.", mbr, q.name, shown(*lib)));
        }
    }
    return true;
}

const CommandRegistrar crtsrcpf_command{
    {"CRTSRCPF", {{"FILE", true}, {"RCDLEN"}, {"MBR"}, {"TEXT"}, {"CCSID"}}, crtsrcpf}};
const CommandRegistrar addpfm_command{{"ADDPFM", {{"FILE", true}, {"MBR", true}, {"TEXT"}, {"SRCTYPE"}}, addpfm}};
const CommandRegistrar rmvm_command{{"RMVM", {{"FILE", true}, {"MBR", true}}, rmvm}};
const CommandRegistrar chkobj_command{{"CHKOBJ", {{"OBJ", true}, {"OBJTYPE", true}, {"MBR"}, {"AUT"}}, chkobj}};

}  // namespace
}  // namespace hostsim::cl
