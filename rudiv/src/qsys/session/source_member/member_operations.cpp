#include "rudiv/src/qsys/session/source_member/member_operations.hpp"

#include "rudiv/src/qsys/names.hpp"
#include "rudiv/src/qsys/session/source_write/member_write.hpp"
#include "rudiv/src/qsys/source_file/physical_file.hpp"

namespace rudiv::qsys::session::source_member {

namespace {

zezuz::ZezuzError text_error(std::string text) { return zezuz::error::from_message(std::move(text)); }

// Runs a member command on a checked session and judges its return code.
Task<void> run_member_command(source_file::CheckedSession session, std::string label, std::string command) {
    auto reply = co_await run_command(session, std::move(command));
    if (!reply) co_return std::unexpected(reply.error());
    if (auto ok = check_command_return_code(label, *reply); !ok) co_return std::unexpected(text_error(ok.error()));
    co_return zezuz::Result<void>{};
}

}  // namespace

Task<void> require_source_file(CommandSession& session, std::string library, std::string file) {
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await source_file::require_source_physical_file(session.channel, session.state.metadata,
                                                                 std::move(library), std::move(file));
}

namespace {

// A member command of a source physical file: the file is checked first, then
// the command runs on the checked session.
Task<void> run_source_file_command(CommandSession& session, const std::string& library, const std::string& file,
                                   std::string label, std::string command) {
    if (auto ok = co_await require_source_file(session, library, file); !ok) co_return std::unexpected(ok.error());
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await run_member_command(*checked, std::move(label), std::move(command));
}

}  // namespace

Task<void> create_member(CommandSession& session, std::string library, std::string file, std::string member,
                         std::string source_type) {
    if (auto ok = validate_member_identity(library, file, member, source_type); !ok)
        co_return std::unexpected(text_error(ok.error()));
    co_return co_await run_source_file_command(
        session, library, file, "create source member",
        "ADDPFM FILE(" + library + "/" + file + ") MBR(" + member + ") SRCTYPE(" + source_type + ")");
}

Task<std::uint64_t> create_member_with_text(CommandFileSessionPair pair, QsysMemberPath member, std::string text) {
    if (!member.source_type)
        co_return std::unexpected(
            text_error("new source members require a friendly name with a source-type extension"));
    if (auto created =
            co_await create_member(pair.command, member.library, member.file, member.member, *member.source_type);
        !created)
        co_return std::unexpected(created.error());
    auto written = co_await ::rudiv::source_write::run_member_write(pair, member.library, member.file, member.member,
                                                                    member.native_path, std::move(text));
    if (written) co_return *written;
    // The member is new: nothing of the caller's is lost when it goes again.
    auto removed = co_await delete_member(pair.command, member.library, member.file, member.member);
    if (removed) co_return std::unexpected(written.error());
    co_return std::unexpected(
        text_error(written.error().display() +
                   "; additionally could not remove the incomplete source member: " + removed.error().display()));
}

Task<void> delete_member(CommandSession& session, std::string library, std::string file, std::string member) {
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    if (auto ok = validate_member_names(library, file, member); !ok) co_return std::unexpected(text_error(ok.error()));
    if (auto ok =
            co_await source_file::require_source_physical_file(session.channel, session.state.metadata, library, file);
        !ok)
        co_return std::unexpected(ok.error());
    co_return co_await run_member_command(*checked, "delete source member",
                                          "RMVM FILE(" + library + "/" + file + ") MBR(" + member + ")");
}

Task<void> rename_member(CommandSession& session, std::string library, std::string file, std::string member,
                         std::string new_member) {
    if (auto ok = validate_member_names(library, file, member); !ok) co_return std::unexpected(text_error(ok.error()));
    if (auto ok = validate_member_names(library, file, new_member); !ok)
        co_return std::unexpected(text_error(ok.error()));
    if (ascii_iequals(member, new_member))
        co_return std::unexpected(text_error("source-member rename requires a different member name"));
    co_return co_await run_source_file_command(
        session, library, file, "rename source member",
        "RNMM FILE(" + library + "/" + file + ") MBR(" + member + ") NEWMBR(" + new_member + ")");
}

Task<void> change_member_type(CommandSession& session, std::string library, std::string file, std::string member,
                              std::string source_type) {
    if (auto ok = validate_member_identity(library, file, member, source_type); !ok)
        co_return std::unexpected(text_error(ok.error()));
    co_return co_await run_source_file_command(
        session, library, file, "change source member type",
        "CHGPFM FILE(" + library + "/" + file + ") MBR(" + member + ") SRCTYPE(" + source_type + ")");
}

Task<MemberDescription> retrieve_member_description(CommandSession& session, std::string library, std::string file,
                                                    std::string member) {
    co_return co_await member_description(session, std::move(library), std::move(file), std::move(member));
}

Task<std::string> rename_or_retype_member(CommandSession& session, std::string from, std::string to,
                                          QsysMemberPath source, QsysMemberPath destination) {
    if (auto ok = member_rename_destination(from, to); !ok) co_return std::unexpected(text_error(ok.error()));
    auto destination_type = validate_member_move(source, destination);
    if (!destination_type) co_return std::unexpected(text_error(destination_type.error()));
    auto current = co_await retrieve_member_description(session, source.library, source.file, source.member);
    if (!current) co_return std::unexpected(current.error());
    // A friendly name that does not describe the member as it is names no file.
    auto not_found = [&] { return text_error("file not found: " + from); };
    if (source.source_type && !ascii_iequals(*source.source_type, current->source_type))
        co_return std::unexpected(not_found());
    if (!member_rename_source(from, current->text)) co_return std::unexpected(not_found());

    const bool renames = !ascii_iequals(source.member, destination.member);
    const bool retypes = !ascii_iequals(current->source_type, *destination_type);
    if (renames) {
        auto renamed = co_await rename_member(session, source.library, source.file, source.member, destination.member);
        if (!renamed) co_return std::unexpected(renamed.error());
    }
    if (!retypes) co_return *destination_type;
    const auto& member = renames ? destination.member : source.member;
    auto retyped = co_await change_member_type(session, source.library, source.file, member, *destination_type);
    if (retyped) co_return *destination_type;
    if (!renames) co_return std::unexpected(retyped.error());
    // The rename and the type change are two host commands: undo the first.
    auto undone = co_await rename_member(session, source.library, source.file, destination.member, source.member);
    if (undone)
        co_return std::unexpected(
            text_error(retyped.error().display() + "; the member rename was rolled back successfully"));
    co_return std::unexpected(
        text_error(retyped.error().display() +
                   "; additionally could not roll the member rename back: " + undone.error().display()));
}

}  // namespace rudiv::qsys::session::source_member
