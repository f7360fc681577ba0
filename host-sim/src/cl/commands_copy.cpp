// Commands that move data between files and directories of the host:
// CPYF and CPYSRCF (a source member into another source file's member),
// CRTDIR and RMVDIR (IFS directories), CHGJOB (job attributes) and CALL
// (a registered program with CL parameters).
//
// CPYF with FMTOPT(*NOCHK) copies each record's bytes as they are: the data
// is read in the from-file's CCSID and read back in the to-file's, cut or
// blank-padded to its width. CPYSRCF converts the characters from the
// from-file's CCSID to the to-file's (a character the target cannot hold
// ends the copy) and cuts records to the target's width.

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/member_checks.hpp"
#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/fileserver/ifs_tree.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/registry.hpp"
#include "host-sim/src/state/job.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace hostsim::cl {
namespace {

// FROMFILE(LIB/FILE) and its member, resolved to a source file.
struct SourceMember {
    // What locate() returned, used for every state lookup; messages pass it through shown() first.
    std::string library;  // key
    std::string file;
    // For a target this can still be empty or *FROMMBR when source_member() returns; copy_member()
    // then puts the from-member's name in.
    std::string member;
    // Its CCSID and record length decide how copied_data() reads, cuts and writes the text.
    state::SourceFileInfo info;
};

std::optional<SourceMember> source_member(CommandContext& ctx, const std::string& file_keyword,
                                          const std::string& member_keyword, bool must_exist) {
    auto q = ctx.qualified(file_keyword);
    // No message is added for a missing or invalid name; the closing message of copy_member() is
    // then the only one.
    if (!q || !valid_name(q->name)) return std::nullopt;
    auto lib = locate(ctx.host, ctx.job, q->library, q->name, "*FILE");
    if (!lib) {
        ctx.messages.push_back(rmtcmd::diagnostic(
            "CPF2817", fmt::format("File {} in library {} not found.", q->name, q->library)));
        return std::nullopt;
    }
    // A *FILE found by locate() need not hold source, so this second lookup turns the others away.
    auto info = ctx.host.state->source_file(*lib, q->name);
    if (!info) {
        ctx.messages.push_back(
            rmtcmd::diagnostic("CPF2817", fmt::format("File {} in {} is not a source file.", q->name, shown(*lib))));
        return std::nullopt;
    }
    auto member = ctx.text(member_keyword, "*FIRST");
    // *FIRST becomes the first member listed, or an empty name when the file has none. *FROMMBR
    // passes through unchanged for copy_member() to replace.
    if (member == "*FIRST" || member == "*FROMMBR") {
        auto members = ctx.host.state->members(*lib, q->name);
        if (member == "*FIRST") member = members.empty() ? std::string() : members.front().name;
    }
    // Demanded of the from-file only; a target member may be missing because the copy can create
    // it.
    if (must_exist && (member.empty() || !ctx.host.state->member_exists(*lib, q->name, member))) {
        ctx.messages.push_back(rmtcmd::diagnostic(
            "CPF9815", fmt::format("Member {} file {} in library {} not found.", member, q->name, shown(*lib))));
        return std::nullopt;
    }
    return SourceMember{*lib, q->name, member, *info};
}

// One record's data as the target holds it; nullopt when a character cannot
// be held (CPYSRCF).
std::optional<std::string> copied_data(const std::string& data, const SourceMember& from, const SourceMember& to,
                                       bool convert) {
    // The record length includes 12 bytes for the sequence number and date, so 92 leaves 80 for
    // the text. The max() keeps a length under 12 from turning into a huge unsigned width.
    const auto width = static_cast<std::size_t>(std::max(0, to.info.record_length - 12));
    if (convert) {
        // Encoding in the target's CCSID is the test for characters it cannot hold. The width then
        // counts bytes in that encoding, and decoding the cut bytes gives the text as the target
        // will show it.
        auto bytes = wire::encode(data, to.info.ccsid);
        if (!bytes) return std::nullopt;
        if (bytes->size() > width) bytes->resize(width);
        auto text = wire::decode(*bytes, to.info.ccsid);
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }
    // No conversion: the from-file's bytes, read as the to-file's.
    auto bytes = wire::encode(data, from.info.ccsid);
    if (!bytes) return std::nullopt;
    if (bytes->size() > width) bytes->resize(width);
    // Reading the same bytes under another CCSID can change characters: a dollar sign is X'5B' in
    // CCSID 37, and that byte reads as a pound sign in CCSID 285.
    auto text = wire::decode(*bytes, to.info.ccsid);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Converts all records in memory before it creates or writes anything, so a record that cannot be
// converted leaves the target member untouched.
bool copy_member(CommandContext& ctx, const std::string& command, bool convert) {
    auto& st = *ctx.host.state;
    // Adds the closing message after the specific one already pushed, and gives the false that
    // ends the command.
    auto fail = [&] { return ctx.fail("CPF2817", "Copy command ended because of error."); };
    auto from = source_member(ctx, "FROMFILE", "FROMMBR", true);
    if (!from) return fail();
    auto to = source_member(ctx, "TOFILE", "TOMBR", false);
    if (!to) return fail();
    // Settles the target's name: with TOMBR left out and a to-file without members, copying member
    // MAIN creates MAIN there. Everything below relies on the final name.
    if (ctx.text("TOMBR", "*FIRST") == "*FROMMBR" || to->member.empty()) to->member = from->member;
    auto option = ctx.text("MBROPT", "*NONE");
    if (option != "*NONE" && option != "*REPLACE" && option != "*ADD")
        return ctx.fail("CPD0084", "Value for parameter MBROPT not valid.");
    // Asked before the target is read or changed, and only now because the check needs the settled
    // member name.
    if (!member_free(ctx, command, to->library, to->file, to->member)) return false;
    const bool exists = st.member_exists(to->library, to->file, to->member);
    // *NONE may create a member but not touch one that exists, so replacing or adding has to be
    // asked for.
    if (exists && option == "*NONE") {
        ctx.messages.push_back(rmtcmd::diagnostic(
            "CPF2864", fmt::format("Not authorized to member {} with MBROPT(*NONE).", to->member)));
        return fail();
    }
    auto from_info = st.member(from->library, from->file, from->member);
    std::vector<state::SourceRecord> records;
    // Only the text of a record changes; its other fields go to the target as they were read.
    for (auto r : st.read_records(from->library, from->file, from->member)) {
        auto data = copied_data(r.srcdta, *from, *to, convert);
        if (!data) {
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF2958", fmt::format("Record of member {} cannot be converted to CCSID {}.", from->member,
                                       to->info.ccsid)));
            return fail();
        }
        r.srcdta = std::move(*data);
        records.push_back(std::move(r));
    }
    // The write hands over the member's full contents, so the existing records are put in front of
    // the new ones: 3 present and 2 copied make 5 written. For a member that does not exist yet,
    // *ADD acts like *REPLACE.
    if (option == "*ADD" && exists) {
        auto existing = st.read_records(to->library, to->file, to->member);
        existing.insert(existing.end(), records.begin(), records.end());
        records = std::move(existing);
    }
    // Type and text are set only when the member is created, so an existing target keeps its own.
    // CPYF creates members with both blank, while CPYSRCF by default carries over those of the
    // from-member.
    if (!exists) {
        auto type = command == "CPYSRCF" && ctx.text("SRCTYPE", "*FROMMBR") == "*FROMMBR" && from_info
                        ? from_info->type
                        : std::string();
        auto text = command == "CPYSRCF" && ctx.text("TEXT", "*FROMMBR") == "*FROMMBR" && from_info
                        ? from_info->text
                        : std::string();
        // The member has to exist before its records are written, and a failure here stops the
        // copy before that.
        if (st.add_member(to->library, to->file, to->member, type, text) != state::Status::Ok) return fail();
    }
    if (st.write_records(to->library, to->file, to->member, records) != state::Status::Ok) return fail();
    ctx.complete("CPC2955", fmt::format("{} records copied from member {}.", records.size(), from->member));
    return true;
}

bool cpyf(CommandContext& ctx) {
    auto format = ctx.text("FMTOPT", "*NONE");
    // Each of these values is accepted, but only *NOCHK changes the copy: the other three convert
    // characters as CPYSRCF does.
    if (format != "*NOCHK" && format != "*NONE" && format != "*MAP" && format != "*DROP")
        return ctx.fail("CPD0084", "Value for parameter FMTOPT not valid.");
    return copy_member(ctx, "CPYF", format != "*NOCHK");
}

bool cpysrcf(CommandContext& ctx) { return copy_member(ctx, "CPYSRCF", true); }

// The real path of an IFS directory a command names (not in QSYS.LIB).
std::optional<std::filesystem::path> directory_path(CommandContext& ctx, const std::string& path, bool must_exist) {
    // Resolved on behalf of the job, against the root of the simulated file system.
    fileserver::IfsTree tree(ctx.host, &ctx.job, ctx.host.state->ifs_root());
    auto node = tree.resolve(path, false);
    // A path inside QSYS, a link or a node with no place on disk gives nullopt, which the callers
    // report as an object not found.
    if (!node || node->qsys || node->link || node->disk.empty()) return std::nullopt;
    // Removal needs an existing directory; creation passes false, since the path is expected to be
    // free.
    if (must_exist && !node->exists) return std::nullopt;
    return node->disk;
}

bool crtdir(CommandContext& ctx) {
    auto path = ctx.text("DIR");
    auto disk = directory_path(ctx, path, false);
    if (!disk) return ctx.fail("CPFA0A9", fmt::format("Object not found.  Object is {}.", path));
    std::error_code ec;
    // Tested ahead of mkdir so that an existing object gets its own message instead of the general
    // refusal below.
    if (std::filesystem::exists(*disk, ec))
        return ctx.fail("CPFA0A0", fmt::format("Object already exists.  Object is {}.", path));
    // Missing parents are not created: a path of two new levels takes two commands, the outer one
    // first.
    if (!std::filesystem::is_directory(disk->parent_path(), ec))
        return ctx.fail("CPFA0A9", fmt::format("Object not found.  Object is {}.", path));
    // DTAAUT(*EXCLUDE) OBJAUT(*NONE): only the owner may use it.
    const auto data_authority = ctx.text("DTAAUT", "*INDIR");
    // Mode 0700 leaves the directory to its owner, and 0755 lets others list and enter it. The
    // process umask can take further bits away.
    if (::mkdir(disk->c_str(), data_authority == "*EXCLUDE" ? 0700 : 0755) != 0)
        return ctx.fail("CPFA0B1", fmt::format("Requested operation not allowed.  Object is {}.", path));
    ctx.complete("CPCA081", fmt::format("Directory {} created.", path));
    return true;
}

bool rmvdir(CommandContext& ctx) {
    auto path = ctx.text("DIR");
    auto subtree = ctx.text("SUBTREE", "*NONE");
    if (subtree != "*NONE" && subtree != "*ALL") return ctx.fail("CPD0084", "Value for parameter SUBTREE not valid.");
    auto disk = directory_path(ctx, path, true);
    std::error_code ec;
    if (!disk || !std::filesystem::is_directory(*disk, ec))
        return ctx.fail("CPFA0A9", fmt::format("Object not found.  Object is {}.", path));
    // The root and its tmp directory stay even with SUBTREE(*ALL). Directories below them can be
    // removed.
    if (*disk == ctx.host.state->ifs_root() || *disk == ctx.host.state->ifs_root() / "tmp")
        return ctx.fail("CPFA0B1", fmt::format("Requested operation not allowed.  Object is {}.", path));
    // With *NONE, remove() deletes only an empty directory and returns false on failure. With
    // *ALL, remove_all() returns a count, and on an error the largest value of its type, so the
    // error code is tested as well as the zero.
    if (subtree == "*NONE" ? !std::filesystem::remove(*disk, ec) : std::filesystem::remove_all(*disk, ec) == 0 || ec)
        return ctx.fail("CPFA0AC", fmt::format("Directory {} not removed: it is not empty.", path));
    ctx.complete("CPCA084", fmt::format("Directory {} removed.", path));
    return true;
}

bool chgjob(CommandContext& ctx) {
    // Checked before the CCSID is applied, so a wrong value here leaves the job unchanged.
    auto reply = ctx.text("INQMSGRPY", "*SAME");
    if (reply != "*SAME" && reply != "*RQD" && reply != "*DFT" && reply != "*SYSRPYL")
        return ctx.fail("CPD0084", "Value for parameter INQMSGRPY not valid.");
    if (auto c = ctx.text("CCSID", "*SAME"); c != "*SAME") {
        // Text that is not a number, a value outside 1 to 65535 and a CCSID the converter does not
        // know all get the same message.
        auto n = whole_number(c);
        if (!n || *n < 1 || *n > 65535 || !wire::ccsid_supported(static_cast<std::uint32_t>(*n)))
            return ctx.fail("CPF1842", fmt::format("Cannot access CCSID {}.", c));
        // Takes effect at once for later work of this job, such as the strings that CALL encodes.
        ctx.job.ccsid = static_cast<std::uint32_t>(*n);
    }
    return true;
}

// A CL parameter of CALL as the program receives it: a quoted string in the
// job's CCSID, X'..' as its bytes, a number as packed decimal (15, 5).
std::optional<wire::Bytes> call_parameter(CommandContext& ctx, const Value& v, const Value* hex_string) {
    // Hexadecimal data skips the CCSID entirely. Two digits make one byte, so X'C1F0' gives C1 and
    // F0, and an odd number of digits is refused.
    if (hex_string) {
        const auto& h = hex_string->text;
        if (h.size() % 2 != 0) return std::nullopt;
        wire::Bytes out;
        for (std::size_t i = 0; i < h.size(); i += 2) {
            unsigned value = 0;
            if (std::sscanf(h.substr(i, 2).c_str(), "%2x", &value) != 1) return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(value));
        }
        return out;
    }
    // Tested before the number case, so a quoted '5' is passed as a character and an unquoted 5 as
    // packed decimal.
    if (v.kind == Value::Kind::String) {
        auto bytes = wire::encode(v.text, ctx.job.ccsid);
        return bytes ? std::optional<wire::Bytes>(*bytes) : std::nullopt;
    }
    if (auto n = whole_number(v.text)) {
        // 15 digits, 5 of them decimals, then the sign nibble.
        auto digits = fmt::format("{:015}", std::llabs(*n) * 100000LL);
        // With the sign the 15 digits fill 16 half bytes, or 8 bytes. The value 5 is scaled to
        // 500000 and becomes 00 00 00 00 05 00 00 0F; for -5 the last byte is 0D.
        digits.push_back(*n < 0 ? 'D' : 'F');
        wire::Bytes out;
        for (std::size_t i = 0; i < digits.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        return out;
    }
    // Any other unquoted word is passed as its characters, encoded like a quoted string.
    auto bytes = wire::encode(v.text, ctx.job.ccsid);
    return bytes ? std::optional<wire::Bytes>(*bytes) : std::nullopt;
}

bool call(CommandContext& ctx) {
    auto q = ctx.qualified("PGM");
    if (!q || !valid_name(q->name)) return ctx.fail("CPD0084", "Value for parameter PGM not valid.");
    // Programs are looked up by an exact library, so an unqualified name or *CURLIB is taken as
    // QSYS.
    const auto library = q->library == "*LIBL" || q->library == "*CURLIB" ? std::string("QSYS") : q->library;
    const auto* def = programs::find_program(library, q->name);
    if (!def) return ctx.fail("CPF0001", fmt::format("Error found on CALL command: program {} not found.", q->name));
    std::vector<programs::Parameter> params;
    if (const Value* parm = ctx.value("PARM")) {
        // A single value does not arrive as a list, so it is wrapped in one to let the loop handle
        // both forms.
        std::vector<Value> items = parm->kind == Value::Kind::List ? parm->items : std::vector<Value>{*parm};
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Value* hex = nullptr;
            // X'..' arrives as two items, the word X and a string. Taking the string advances the
            // index so that it is not passed again; an X with no string after it stays an ordinary
            // word.
            if (items[i].kind == Value::Kind::Word && items[i].text == "X" && i + 1 < items.size() &&
                items[i + 1].kind == Value::Kind::String)
                hex = &items[++i];
            auto bytes = call_parameter(ctx, items[i], hex);
            if (!bytes) return ctx.fail("CPD0084", "Value for parameter PARM not valid.");
            // Read before the bytes are moved into the parameter on the next line, after which
            // their size could not be relied on.
            auto n = static_cast<std::uint32_t>(bytes->size());
            params.push_back({std::move(*bytes), n, programs::kInOut});
        }
    }
    // Counted after conversion, so X'..' is one parameter although it came as two items.
    if (params.size() < def->min_params || params.size() > def->max_params)
        return ctx.fail("CPD0172", fmt::format("Parameters passed on CALL do not match those required by {}.", q->name));
    programs::ProgramCall program(ctx.host, ctx.job, params);
    const bool ran = def->run(program);
    // Copied whether or not the program succeeded, so the messages behind a failure reach the
    // caller too.
    ctx.messages.insert(ctx.messages.end(), program.messages.begin(), program.messages.end());
    return ran;
}

// The entries marked true are required. FROMMBR is not one of them here, so leaving it out copies
// the first member.
const CommandRegistrar cpyf_command{{"CPYF",
                                     {{"FROMFILE", true},
                                      {"TOFILE", true},
                                      {"FROMMBR"},
                                      {"TOMBR"},
                                      {"MBROPT"},
                                      {"CRTFILE"},
                                      {"FMTOPT"},
                                      {"SRCOPT"},
                                      {"ERRLVL"},
                                      {"PRINT"},
                                      {"RCDFMT"}},
                                     cpyf}};
// FROMMBR is required here, unlike for CPYF, though its value may still be *FIRST.
const CommandRegistrar cpysrcf_command{{"CPYSRCF",
                                        {{"FROMFILE", true},
                                         {"TOFILE", true},
                                         {"FROMMBR", true},
                                         {"TOMBR"},
                                         {"MBROPT"},
                                         {"SRCOPT"},
                                         {"SRCCHGDATE"},
                                         {"TEXT"},
                                         {"SRCTYPE"}},
                                        cpysrcf}};
const CommandRegistrar crtdir_command{{"CRTDIR", {{"DIR", true}, {"DTAAUT"}, {"OBJAUT"}, {"CRTOBJAUD"}}, crtdir}};
const CommandRegistrar rmvdir_command{{"RMVDIR", {{"DIR", true}, {"RMVLNK"}, {"SUBTREE"}}, rmvdir}};
const CommandRegistrar chgjob_command{
    {"CHGJOB", {{"JOB"}, {"JOBPTY"}, {"OUTPTY"}, {"PRTDEV"}, {"OUTQ"}, {"RUNPTY"}, {"INQMSGRPY"}, {"CCSID"}, {"LOG"}},
     chgjob}};
// PARM may be left out; the program then gets no parameters, which call() checks against the
// program's minimum.
const CommandRegistrar call_command{{"CALL", {{"PGM", true}, {"PARM"}}, call}};

}  // namespace
}  // namespace hostsim::cl
