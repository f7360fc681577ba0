/*
 * Sorts requested paths into source members and other entries with require_member_target, then
 * asks the host for their versions. The batch call answers the other entries during its first pass
 * and only collects the members, which it then queries one source file at a time. A table of
 * optional slots, indexed by input position, brings both kinds back into the caller's order. The
 * single-path calls make the same choice without any grouping. A failed target check or query ends
 * the call with that error, so a batch is never returned in part.
 */
#include "rudiv/src/filesystem/remote_versions.hpp"

#include "rudiv/src/enrichment/source_members.hpp"
#include "rudiv/src/filesystem/command/member_versions.hpp"
#include "rudiv/src/filesystem/ifs/entry_version.hpp"
#include "rudiv/src/filesystem/member_target.hpp"

#include <unordered_map>

namespace rudiv::filesystem {

using boost::asio::awaitable;

namespace {

// The members asked for in one source file, with their input positions.
struct SourceFileGroup {
    // Library and file are spelled as in the first member met; later members of the group may
    // differ in case.
    std::string library;
    std::string file;
    // slots[k] is the input position of queries[k]. The two vectors must grow together, because
    // answers are matched by k alone.
    std::vector<std::size_t> slots;
    std::vector<command::MemberQuery> queries;
};

// Folding the case puts mylib/qrpglesrc and MYLIB/QRPGLESRC in one group, under the key
// MYLIB/QRPGLESRC.
std::string group_key(const qsys::QsysMemberPath& member) {
    return qsys::ascii_upper(member.library) + '/' + qsys::ascii_upper(member.file);
}

}  // namespace

RemoteVersion missing_version(std::string_view path) { return RemoteVersion{.path = std::string(path)}; }

awaitable<zezuz::Result<std::vector<RemoteVersion>>> remote_versions(qsys::CommandFileSessionPair pair,
                                                                     std::vector<std::string> paths) {
    // An empty slot means no answer arrived, which differs from a version whose `exists` is false.
    std::vector<std::optional<RemoteVersion>> slots(paths.size());
    std::vector<SourceFileGroup> groups;
    // Holds indexes, not pointers, since `groups` may reallocate as it grows.
    std::unordered_map<std::string, std::size_t> group_of;

    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto target = co_await require_member_target(pair, paths[i]);
        if (!target) co_return std::unexpected(std::move(target.error()));
        if (*target) {
            auto& member = **target;
            // A new key gets the index of the group appended on the next line, so the third
            // distinct file gets 2; a known key keeps its old index.
            auto [at, added] = group_of.try_emplace(group_key(member), groups.size());
            if (added) groups.push_back(SourceFileGroup{member.library, member.file, {}, {}});
            auto& group = groups[at->second];
            group.slots.push_back(i);
            // The member is moved away here, so its key and group names have to be taken first.
            group.queries.push_back(command::MemberQuery{paths[i], std::move(member)});
            continue;
        }
        auto version = co_await filesystem::ifs::entry_version(pair.files, paths[i]);
        if (!version) co_return std::unexpected(std::move(version.error()));
        slots[i] = std::move(*version);
    }

    for (auto& group : groups) {
        auto versions = co_await command::member_versions(pair, group.library, group.file, group.queries);
        if (!versions) co_return std::unexpected(std::move(versions.error()));
        // With members of one file at inputs 0 and 2, `group.slots` is {0, 2} and the second
        // answer lands at 2. A short answer leaves slots empty, which the last loop turns into an
        // error.
        for (std::size_t k = 0; k < group.slots.size() && k < versions->size(); ++k)
            slots[group.slots[k]] = std::move((*versions)[k]);
    }

    std::vector<RemoteVersion> result;
    result.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) co_return std::unexpected(zezuz::error::from_message("no version result for " + paths[i]));
        result.push_back(std::move(*slots[i]));
    }
    co_return result;
}

awaitable<zezuz::Result<RemoteVersion>> remote_version(qsys::CommandFileSessionPair pair, std::string path) {
    auto target = co_await require_member_target(pair, path);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (!*target) co_return co_await filesystem::ifs::entry_version(pair.files, std::move(path));
    command::MemberQuery query{std::move(path), std::move(**target)};
    co_return co_await command::member_version(pair, query);
}

awaitable<zezuz::Result<std::optional<std::string>>> member_change_stamp(qsys::CommandFileSessionPair pair,
                                                                        std::string path) {
    auto target = co_await require_member_target(pair, path);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // A path that names no member is a success without a stamp, not an error.
    if (!*target) co_return std::optional<std::string>();
    co_return co_await command::member_change_stamp(pair, **target);
}

awaitable<zezuz::Result<enrichment::ListingResult>> list_with_member_metadata(std::string path,
                                                                              qsys::CommandFileSessionPair pair,
                                                                              const ListingFilters& filters,
                                                                              bool extended_names) {
    auto listed = co_await qsys::session::list_source_file_entries(pair, std::move(path), filters, extended_names);
    if (!listed) co_return std::unexpected(zezuz::error::from_message(std::move(listed.error())));
    co_return std::move(*listed);
}

}  // namespace rudiv::filesystem
