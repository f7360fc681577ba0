// Member identity commands: RNMM (rename a member within its file) and CHGPFM
// with MBR and SRCTYPE (change a member's source type); and the checks the
// member commands share.

#include "host-sim/src/cl/member_checks.hpp"
#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/faults/faults.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/allocations.hpp"
#include "host-sim/src/state/member_changes.hpp"

#include <fmt/format.h>

namespace hostsim::cl {
namespace {

// Renames members of source files and changes their source type and text, and gives the other
// member commands the shared authority, lock and not-found answers. rnmm and chgpfm take the same
// path: member_file finds the library, the names are validated, then come the authority check, the
// existence check and the lock check, and after them the change itself. Each check that refuses
// has recorded its messages in the CommandContext, so the caller just returns. The fault knobs
// registered here are consulted by name through knob_hits, which lets a test force these refusals,
// or a foreign change after a rename.
const faults::FaultRegistrar member_not_authorized_knob{
    {"member-not-authorized",
     "member commands (request ADDPFM, RMVM, RNMM or CHGPFM) fail with CPF2189 as for a user without "
     "authority to the file; with `once`, `value` matching commands pass first"}};
const faults::FaultRegistrar member_in_use_knob{
    {"member-in-use",
     "member commands (request ADDPFM, RMVM, RNMM or CHGPFM) fail with CPF3203 as if another job "
     "held the member; with `once`, `value` matching commands pass first"}};
const faults::FaultRegistrar member_changed_after_rename_knob{
    {"member-changed-after-rename",
     "RNMM (request RNMM): right after the rename another job changes the renamed member's text to \"changed by "
     "another job\", so that the member no longer reads back as it was renamed; with `once`, `value` renames pass "
     "first"}};

// Whether the knob hits this run of the command. A `once` knob with a value
// lets that many matching commands pass before it hits.
bool knob_hits(Host& host, const std::string& command, std::string_view name) {
    // take hands over the fault set for this command. A counting `once` fault is put back with its
    // value reduced by one until it reaches 0. With value 2, the first run stores 1 and passes,
    // the second stores 0 and passes, and the third finds 0 and hits.
    auto f = host.faults.take("command", command, name);
    if (!f) return false;
    if (f->once && f->value && *f->value > 0) {
        auto next = *f;
        next.value = *f->value - 1;
        host.faults.set(std::move(next));
        return false;
    }
    return true;
}

}  // namespace

// Returns true when the command may go on. On a hit two messages are left, in this order: the
// diagnostic CPF2189 with the cause, then the CPF2207 failure that ends the command.
bool member_authority(CommandContext& ctx, const std::string& command, const std::string& library,
                      const std::string& file) {
    if (!knob_hits(ctx.host, command, "member-not-authorized")) return true;
    ctx.messages.push_back(rmtcmd::diagnostic(
        "CPF2189", fmt::format("Not authorized to object {} in {} type *FILE.", file, shown(library))));
    return ctx.fail("CPF2207",
                    fmt::format("Not authorized to use object {} in library {} type *FILE.", file, shown(library)));
}

// Returns true when no conflicting holder is found. The lock asked about is an exclusive one on
// the single member, not on the whole file, so a lock on a sibling member is not what is being
// looked for.
bool member_free(CommandContext& ctx, const std::string& command, const std::string& library, const std::string& file,
                 const std::string& member) {
    const state::LockTarget target{library, file, "*FILE", member};
    const bool held =
        state::conflicting_holder(*ctx.host.state, ctx.job.number, target, state::LockState::Exclusive).has_value();
    // The order of the two tests matters: when the member is really held the knob is not
    // consulted, so a counted `once` fault loses none of its passes to a genuine conflict.
    if (!held && !knob_hits(ctx.host, command, "member-in-use")) return true;
    ctx.messages.push_back(rmtcmd::diagnostic(
        "CPF3203", fmt::format("Cannot allocate member {} file {} in library {}.", member, file, shown(library))));
    return ctx.fail("CPF3220", fmt::format("Cannot do operation on file {} in {}.", file, shown(library)));
}

// Reports a missing member for both commands. rnmm and chgpfm also come here when the state
// reports a failure after their own existence check had passed.
bool member_not_found(CommandContext& ctx, const std::string& library, const std::string& file,
                      const std::string& member) {
    ctx.messages.push_back(rmtcmd::diagnostic(
        "CPF9815",
        fmt::format("Member {} file {} in library {} not found (object not found).", member, file, shown(library))));
    return ctx.fail("CPF3C27", fmt::format("Member {} not changed in file {} in {}.", member, file, shown(library)));
}

namespace {

bool refuse_member_name(CommandContext& ctx, const std::string& value, const std::string& keyword) {
    return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter {} not a valid name.", value, keyword));
}

// The library key of a source file named by FILE, or a failure recorded.
std::optional<std::string> member_file(CommandContext& ctx, const QualifiedName& q) {
    // The special values are let past the library name check; any other library must be a valid
    // name before locate is asked.
    bool special = q.library == "*LIBL" || q.library == "*CURLIB";
    if (!valid_name(q.name) || (!special && !valid_name(q.library))) {
        refuse_member_name(ctx, q.library + "/" + q.name, "FILE");
        return std::nullopt;
    }
    auto lib = locate(ctx.host, ctx.job, q.library, q.name, "*FILE");
    // Finding a *FILE object is not enough. A file that is not a source file also ends in CPF3012,
    // because the member commands work on source members.
    if (!lib || !ctx.host.state->source_file(*lib, q.name)) {
        // A special value is shown as it was typed, since no single library was found for it; a
        // named library is shown in its resolved form.
        auto shown_lib = special ? q.library : shown(ctx.job.resolve_library(q.library));
        ctx.fail("CPF3012", fmt::format("File {} in library {} not found.", q.name, shown_lib));
        return std::nullopt;
    }
    return lib;
}

// All names are checked before the knobs are consulted, so a malformed command uses up no pass of
// a counted fault. Authority is answered before existence, so a user without it gets CPF2207 even
// for a member that is not there.
bool rnmm(CommandContext& ctx) {
    auto q = *ctx.qualified("FILE");
    auto mbr = ctx.text("MBR");
    auto new_name = ctx.text("NEWMBR");
    auto lib = member_file(ctx, q);
    if (!lib) return false;
    if (!valid_name(mbr)) return refuse_member_name(ctx, mbr, "MBR");
    if (!valid_name(new_name)) return refuse_member_name(ctx, new_name, "NEWMBR");
    if (!member_authority(ctx, "RNMM", *lib, q.name)) return false;
    if (!ctx.host.state->member_exists(*lib, q.name, mbr)) return member_not_found(ctx, *lib, q.name, mbr);
    if (!member_free(ctx, "RNMM", *lib, q.name, mbr)) return false;
    switch (state::rename_member(*ctx.host.state, *lib, q.name, mbr, new_name)) {
        case state::Status::Ok:
            // The foreign change comes after a successful rename and does not alter the reply:
            // CPC3201 is still sent, and the difference shows when the member is read back under
            // its new name.
            if (knob_hits(ctx.host, "RNMM", "member-changed-after-rename")) {
                state::change_member_text(*ctx.host.state, *lib, q.name, new_name, "changed by another job");
            }
            ctx.complete("CPC3201",
                         fmt::format("Member {} in file {} in {} renamed to {}.", mbr, q.name, shown(*lib), new_name));
            return true;
        // The diagnostic gives the reason, then the break leads to the general CPF3178 below.
        // Other unexpected states reach CPF3178 without a reason.
        case state::Status::AlreadyExists:
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF3184",
                fmt::format("Member {} already exists in file {} in library {}.", new_name, q.name, shown(*lib))));
            break;
        case state::Status::MemberNotFound:
            return member_not_found(ctx, *lib, q.name, mbr);
        default:
            break;
    }
    return ctx.fail("CPF3178", fmt::format("Member {} in file {} in {} not renamed.", mbr, q.name, shown(*lib)));
}

bool chgpfm(CommandContext& ctx) {
    auto q = *ctx.qualified("FILE");
    auto lib = member_file(ctx, q);
    if (!lib) return false;
    auto mbr = ctx.text("MBR");
    if (!valid_name(mbr)) return refuse_member_name(ctx, mbr, "MBR");
    auto type = ctx.text("SRCTYPE", "*SAME");
    if (type != "*SAME" && type != "*NONE" && !valid_name(type)) return refuse_member_name(ctx, type, "SRCTYPE");
    if (!member_authority(ctx, "CHGPFM", *lib, q.name)) return false;
    // Read before the change because SRCTYPE(*SAME) needs the member's present type.
    auto current = ctx.host.state->member(*lib, q.name, mbr);
    if (!current) return member_not_found(ctx, *lib, q.name, mbr);
    if (!member_free(ctx, "CHGPFM", *lib, q.name, mbr)) return false;
    // Both special values are turned into a real type here, as the state is given plain text:
    // *SAME becomes the current type and *NONE the empty string.
    if (type == "*SAME") type = current->type;
    if (type == "*NONE") type.clear();
    if (state::change_member_type(*ctx.host.state, *lib, q.name, mbr, type) != state::Status::Ok)
        return member_not_found(ctx, *lib, q.name, mbr);
    // Omitting TEXT means *SAME and skips the call altogether, whereas *BLANK does call it, with
    // an empty text.
    if (auto text = ctx.text("TEXT", "*SAME"); text != "*SAME" &&
        state::change_member_text(*ctx.host.state, *lib, q.name, mbr, text == "*BLANK" ? std::string() : text) !=
            state::Status::Ok)
        return member_not_found(ctx, *lib, q.name, mbr);
    ctx.complete("CPC7303", fmt::format("Member {} of file {} in {} changed.", mbr, q.name, shown(*lib)));
    return true;
}

const CommandRegistrar rnmm_command{{"RNMM", {{"FILE", true}, {"MBR", true}, {"NEWMBR", true}}, rnmm}};
const CommandRegistrar chgpfm_command{{"CHGPFM", {{"FILE", true}, {"MBR", true}, {"SRCTYPE"}, {"TEXT"}}, chgpfm}};

}  // namespace
}  // namespace hostsim::cl
