#pragma once
// The versions of members of one source file: one member list (last-change
// stamps and source types) and one file-service listing of the source file
// (modification times), however many of its members are asked for; or of one
// member by its own entry and description.

#include "rudiv/src/filesystem/remote_versions.hpp"
#include "rudiv/src/qsys/paths.hpp"

#include <utility>
#include <vector>

namespace rudiv::filesystem::command {

// One member asked for: the caller's path and the member it names.
struct MemberQuery {
    std::string path;
    qsys::QsysMemberPath member;
};

// One version per query, in query order. A member the listing does not show,
// or asked for with a source type other than its listed one, is missing.
boost::asio::awaitable<zezuz::Result<std::vector<RemoteVersion>>> member_versions(
    qsys::CommandFileSessionPair pair, std::string library, std::string file, const std::vector<MemberQuery>& queries);

// The version of one member: the attributes of its entry (modification time)
// and its description (last-change stamp and source type), two requests
// whatever the source file's size. The same answer as member_versions for
// that member: missing when the entry is not found or the source type differs.
boost::asio::awaitable<zezuz::Result<RemoteVersion>> member_version(qsys::CommandFileSessionPair pair,
                                                                    const MemberQuery& query);

// The member's last-change stamp from its description; absent when blank.
boost::asio::awaitable<zezuz::Result<std::optional<std::string>>> member_change_stamp(
    qsys::CommandFileSessionPair pair, const qsys::QsysMemberPath& member);

}  // namespace rudiv::filesystem::command
