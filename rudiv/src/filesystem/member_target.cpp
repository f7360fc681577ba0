/*
 * Decides how a path is to be treated, trying the cheapest evidence first: its own text, then a
 * refusal of QSYS paths that are not members, then a host lookup through links. The write variant
 * starts from that answer and adds its own refusals, including one for new files under a linked
 * container. An absent member is a successful answer, distinct from an error.
 */
#include "rudiv/src/filesystem/member_target.hpp"

#include "rudiv/src/ifs/paths.hpp"
#include "rudiv/src/ifs/verify.hpp"
#include "rudiv/src/qsys/session/path_resolution/path_resolution.hpp"
#include "rudiv/src/qsys/write_targets.hpp"

namespace rudiv::filesystem {

using boost::asio::awaitable;

namespace {

constexpr std::string_view kLinkedObjectContent =
    "linked QSYS object content is not supported; a source member is required";
constexpr std::string_view kUnsafeResolvedName =
    "resolved QSYS name cannot be represented safely; this target is not supported";
constexpr std::string_view kLinkedContainerWrite =
    "ordinary file writes through a linked QSYS container are not supported; a resolved source member is required";

zezuz::ZezuzError failure(std::string_view text) { return zezuz::error::from_message(std::string(text)); }

}  // namespace

MemberTarget member_from_resolved_name(std::string_view resolved) {
    auto member = qsys::parse_native_path(resolved);
    if (!member) return std::unexpected(failure(kLinkedObjectContent));
    // Parsing may succeed and still change the name, so the path rebuilt from the parts is
    // compared with what the host gave.
    if (!qsys::ascii_iequals(member->native_path, resolved)) return std::unexpected(failure(kUnsafeResolvedName));
    return std::optional<qsys::QsysMemberPath>(std::move(*member));
}

awaitable<MemberTarget> require_member_target(qsys::CommandFileSessionPair pair, std::string path) {
    // A path that spells out a member needs no host exchange.
    if (auto member = qsys::parse_native_path(path)) co_return std::optional<qsys::QsysMemberPath>(std::move(*member));
    if (auto refused = qsys::reject_qsys_object_content(path); !refused)
        co_return std::unexpected(zezuz::error::from_boxed_error(std::move(refused.error())));

    const std::string normalized = rudiv::ifs::normalize_remote_path(path);
    auto resolved = co_await rudiv::ifs::verify_directory_entry(pair.command.channel, pair.files, normalized);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    // No QSYS name behind the path means an ordinary entry, and the caller goes on with the IFS
    // branch.
    if (!*resolved) co_return std::optional<qsys::QsysMemberPath>{};
    co_return member_from_resolved_name(**resolved);
}

awaitable<MemberTarget> require_member_for_write(qsys::CommandFileSessionPair pair, std::string path) {
    auto target = co_await require_member_target(pair, path);
    if (!target) co_return target;
    if (*target) {
        // Checks the path as the caller gave it, not the resolved member.
        if (auto refused = qsys::linked_member_write_target(path); !refused)
            co_return std::unexpected(std::move(refused.error()));
        co_return target;
    }

    // A new ordinary file: its directory must not be a QSYS container reached
    // through a link, where only members can be written.
    const std::string normalized = rudiv::ifs::normalize_remote_path(path);
    const auto slash = normalized.rfind('/');
    // Without a slash there is no parent directory to look up.
    if (slash == std::string::npos) co_return std::optional<qsys::QsysMemberPath>{};
    // "/home/a.txt" gives "/home"; for "/a.txt" the slash is at 0 and the cut would be empty, so
    // the root is named outright.
    const std::string parent = slash == 0 ? std::string("/") : normalized.substr(0, slash);
    auto name = co_await qsys::session::path_resolution::convert_path_to_qsys_name(pair.command.channel, parent);
    if (!name) co_return std::unexpected(std::move(name.error()));
    // Any QSYS name for the parent is enough to refuse.
    if (*name) co_return std::unexpected(failure(kLinkedContainerWrite));
    co_return std::optional<qsys::QsysMemberPath>{};
}

}  // namespace rudiv::filesystem
