#include "rudiv/src/filesystem/command/member_versions.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/qsys/source_file/metadata.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"
#include "rudiv/src/qsys/write_targets.hpp"

#include <unordered_map>

namespace rudiv::filesystem::command {

using boost::asio::awaitable;

namespace {

struct ListedMember {
    std::string last_change;
    std::string source_type;
};

struct ModificationTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// Upper-cased member name -> its member-list data; a later entry wins.
std::unordered_map<std::string, ListedMember> member_map(const std::string& library, const std::string& file,
                                                         std::vector<qsys::MemberListEntry> listed) {
    std::unordered_map<std::string, ListedMember> members;
    for (auto& entry : listed) {
        auto parsed = qsys::parse_native_path("/QSYS/" + library + "/" + file + "/" + entry.name);
        if (!parsed) continue;
        members[qsys::ascii_upper(parsed->member)] = {std::move(entry.changed), std::move(entry.source_type)};
    }
    return members;
}

// Upper-cased member name -> modification time of its "<NAME>.MBR" entry.
std::unordered_map<std::string, ModificationTime> modification_map(
    const std::vector<rudiv::ifs::AttributeEntry>& entries) {
    constexpr std::string_view kSuffix = ".MBR";
    std::unordered_map<std::string, ModificationTime> times;
    for (const auto& entry : entries) {
        const std::string_view name = entry.name;
        if (name.size() <= 3 || !name.ends_with(kSuffix)) continue;
        times[qsys::ascii_upper(name.substr(0, name.size() - kSuffix.size()))] = {entry.modified_seconds,
                                                                                  entry.modified_nanos};
    }
    return times;
}

}  // namespace

awaitable<zezuz::Result<std::vector<RemoteVersion>>> member_versions(qsys::CommandFileSessionPair pair,
                                                                     std::string library, std::string file,
                                                                     const std::vector<MemberQuery>& queries) {
    auto listed = co_await qsys::session::list_members(pair.command, library, file);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    const auto members = member_map(library, file, std::move(*listed));

    auto entries = co_await rudiv::ifs::list_directory(pair.files, "/QSYS.LIB/" + library + ".LIB/" + file + ".FILE");
    if (!entries) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(entries.error())));
    const auto times = modification_map(*entries);

    std::vector<RemoteVersion> versions;
    versions.reserve(queries.size());
    for (const auto& query : queries) {
        const std::string key = qsys::ascii_upper(query.member.member);
        const auto& asked_type = query.member.source_type;
        bool type_fits = !asked_type;
        std::optional<std::string> token;
        if (auto listed_member = members.find(key); listed_member != members.end()) {
            type_fits = !asked_type || qsys::ascii_iequals(*asked_type, listed_member->second.source_type);
            token = listed_member->second.last_change;
        }
        const auto time = times.find(key);
        if (time == times.end() || !type_fits) {
            versions.push_back(missing_version(query.path));
            continue;
        }
        versions.push_back(RemoteVersion{.path = query.path,
                                         .exists = true,
                                         .directory = false,
                                         .size = std::nullopt,
                                         .modified_unix_seconds = time->second.seconds,
                                         .modified_nanoseconds = time->second.nanoseconds,
                                         .change_token = std::move(token)});
    }
    co_return versions;
}

namespace {

awaitable<zezuz::Result<qsys::DescribedMember>> describe(qsys::CommandFileSessionPair pair,
                                                         const qsys::QsysMemberPath& member) {
    if (auto checked = qsys::source_file::require_same_channel(pair.command.state, pair.command.channel); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return co_await qsys::retrieve_described_member(pair.command.channel, member.library, member.file,
                                                       member.member);
}

// The member's last-change stamp; none when the host gives none.
std::optional<std::string> change_stamp(qsys::DescribedMember& described) {
    if (described.last_change.empty()) return std::nullopt;
    return std::move(described.last_change);
}

}  // namespace

awaitable<zezuz::Result<std::optional<std::string>>> member_change_stamp(qsys::CommandFileSessionPair pair,
                                                                        const qsys::QsysMemberPath& member) {
    auto described = co_await describe(pair, member);
    if (!described) co_return std::unexpected(std::move(described.error()));
    co_return change_stamp(*described);
}

awaitable<zezuz::Result<RemoteVersion>> member_version(qsys::CommandFileSessionPair pair, const MemberQuery& query) {
    auto entry = co_await rudiv::ifs::path_attributes(pair.files, query.member.native_path);
    if (!entry) {
        if (qsys::is_not_found_message(entry.error()->display())) co_return missing_version(query.path);
        co_return std::unexpected(zezuz::error::from_boxed_error(std::move(entry.error())));
    }
    auto described = co_await describe(pair, query.member);
    if (!described) co_return std::unexpected(std::move(described.error()));
    const auto& asked_type = query.member.source_type;
    if (asked_type && !qsys::ascii_iequals(*asked_type, described->description.source_type))
        co_return missing_version(query.path);
    co_return RemoteVersion{.path = query.path,
                            .exists = true,
                            .directory = false,
                            .size = std::nullopt,
                            .modified_unix_seconds = entry->modified_seconds,
                            .modified_nanoseconds = entry->modified_nanos,
                            .change_token = change_stamp(*described)};
}

}  // namespace rudiv::filesystem::command
