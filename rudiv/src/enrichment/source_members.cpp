#include "rudiv/src/enrichment/source_members.hpp"

#include "rudiv/src/enrichment/directory_entries.hpp"
#include "rudiv/src/enrichment/friendly_names.hpp"
#include "rudiv/src/enrichment/library_objects.hpp"
#include "rudiv/src/filesystem/member_target.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/source_write/member_write.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rudiv::qsys::session {

namespace {

using boost::asio::awaitable;
using Entries = std::vector<ifs::AttributeEntry>;

constexpr std::string_view kMemberSuffix = ".MBR";
constexpr std::uint16_t kFileKind = 0;

// Only the exact upper-case suffix marks a member: 'hello.mbr' is a file.
bool has_member_suffix(std::string_view name) { return name.ends_with(kMemberSuffix); }

std::string_view stem_of(std::string_view name) {
    return has_member_suffix(name) ? name.substr(0, name.size() - kMemberSuffix.size()) : name;
}

// Entries are keyed as the file service spells them; it already shows the
// national letters of member names as '#', '@' and '$'.
std::string entry_key(std::string_view name) { return ascii_upper(stem_of(name)); }

std::string member_key(std::string_view member_name) { return ascii_upper(map_national_name_characters(member_name)); }

std::string native_member_path(std::string_view library, std::string_view file, std::string_view stem) {
    std::string path = "/QSYS.LIB/";
    path.append(library).append(".LIB/").append(file).append(".FILE/").append(stem).append(".MBR");
    return path;
}

std::string link_path(std::string_view directory, std::string_view name) {
    while (directory.ends_with('/')) directory.remove_suffix(1);
    std::string path(directory);
    path.append("/").append(name);
    return path;
}

template <class Keep>
void keep_entries(Entries& entries, Keep keep) {
    std::erase_if(entries, [&](const ifs::AttributeEntry& entry) { return !keep(entry); });
}

void filter_by_name(Entries& entries, std::string_view path, const filesystem::ListingFilters& filters) {
    if (parse_file_path(path)) {
        keep_entries(entries, [&](const auto& e) { return filters.admits_entry(stem_of(e.name)); });
    } else if (is_qsys_root_path(path)) {
        keep_entries(entries,
                     [&](const auto& e) { return filters.admits_library_only(filesystem::entry_base_name(e.name)); });
    } else if (is_qsys_path(path)) {
        keep_entries(entries,
                     [&](const auto& e) { return filters.admits_object_name(filesystem::entry_base_name(e.name)); });
    } else {
        keep_entries(entries, [&](const auto& e) { return filters.admits_file(e); });
    }
}

struct MemberFields {
    std::string name;
    std::string source_type;
    std::string text;
};

using MemberTable = std::unordered_map<std::string, MemberFields>;
using ChangeTable = std::unordered_map<std::string, std::string>;

// What a source file's listing attaches to its member items.
struct SourceFileListing {
    std::string library;
    std::string file;
    ChangeTable changes;
};

std::string metadata_unavailable(std::string_view library, std::string_view file, std::string_view error) {
    return "ZID i source metadata is unavailable for " + std::string(library) + "/" + std::string(file) + ": " +
           std::string(error);
}

// Completes the member entries of a source file from one member list. Returns
// the change table for the member items (empty when the list or the CCSID could
// not be had).
awaitable<ChangeTable> complete_members(CommandFileSessionPair pair, std::string library, std::string file,
                                        SourceFileMetadata metadata, Entries& entries,
                                        std::vector<std::string>& warnings, const filesystem::ListingFilters& filters) {
    auto listing = list_members(pair.command, library, file);
    auto members = co_await std::move(listing);
    if (!members) {
        warnings.push_back(metadata_unavailable(library, file, members.error().display()));
        co_return ChangeTable{};
    }

    // Staging members of saves that were cut off go before they are listed.
    {
        std::vector<std::string> names;
        names.reserve(members->size());
        for (const auto& member : *members) names.push_back(member.name);
        auto removal = rudiv::source_write::remove_left_staging_members(pair, ascii_upper(library), ascii_upper(file),
                                                                 std::move(names));
        const auto removed = co_await std::move(removal);
        if (!removed.empty()) {
            std::erase_if(*members, [&](const MemberListEntry& m) {
                return std::find(removed.begin(), removed.end(), m.name) != removed.end();
            });
            keep_entries(entries, [&](const ifs::AttributeEntry& entry) {
                return !has_member_suffix(entry.name) ||
                       std::find(removed.begin(), removed.end(), entry_key(entry.name)) == removed.end();
            });
        }
    }

    MemberTable table(members->size());
    ChangeTable changes(members->size());
    for (auto& member : *members) {
        auto key = member_key(member.name);
        changes.insert_or_assign(key, std::move(member.changed));
        table.insert_or_assign(std::move(key), MemberFields{std::move(member.name), std::move(member.source_type),
                                                            std::move(member.text)});
    }
    members->clear();

    keep_entries(entries, [&](const ifs::AttributeEntry& entry) {
        const auto key = entry_key(entry.name);
        const auto found = table.find(key);
        if (found == table.end()) return filters.admits_member(key, std::nullopt, std::nullopt);
        return filters.admits_member(key, found->second.source_type, found->second.text);
    });
    if (entries.empty()) co_return changes;

    std::uint16_t ccsid = 0;
    if (metadata.ccsid) {
        ccsid = *metadata.ccsid;
    } else {
        const auto first =
            std::find_if(entries.begin(), entries.end(), [](const auto& e) { return has_member_suffix(e.name); });
        if (first == entries.end()) co_return changes;
        const auto path = native_member_path(library, file, stem_of(first->name));
        auto request = ifs::write::source_member_ccsid(pair.files, path);
        auto found = co_await std::move(request);
        if (!found) {
            warnings.push_back(metadata_unavailable(library, file, found.error()->display()));
            co_return ChangeTable{};
        }
        ccsid = *found;
    }

    std::vector<std::string> missing;
    for (auto& entry : entries) {
        if (!has_member_suffix(entry.name)) continue;
        auto node = table.extract(entry_key(entry.name));
        if (node.empty()) {
            missing.push_back("QUSLMBR did not return source metadata for " +
                              native_member_path(library, file, stem_of(entry.name)));
            continue;
        }
        auto& fields = node.mapped();
        ifs::set_entry_enrichment(entry, {library, file}, std::move(fields.name), std::move(fields.source_type),
                                  std::move(fields.text), ccsid, metadata.record_length);
    }
    for (auto& warning : missing) warnings.push_back(std::move(warning));
    co_return changes;
}

// The final member filter, with what the entries now tell about themselves.
void filter_members(Entries& entries, const filesystem::ListingFilters& filters) {
    keep_entries(entries, [&](const ifs::AttributeEntry& entry) {
        const auto name = stem_of(entry.name);
        if (!entry.member_details) return filters.admits_member(name, std::nullopt, std::nullopt);
        return filters.admits_member(name, entry.member_details->source_type, entry.member_details->text);
    });
}

std::string link_unavailable(std::string_view path, std::string_view error) {
    return "ZID i source metadata is unavailable for link " + std::string(path) + ": " + std::string(error);
}

// Plain files (and unfollowed links) of an IFS directory that lead to a source
// member take that member's attributes and metadata under their own name. A
// link that cannot be resolved or described stays as listed, with a warning:
// one odd link must not make the whole directory unlistable. A failure of the
// sessions themselves (lost connection, broken exchange) is no fault of the
// link: it ends the listing with its text, as every later request would fail
// the same way and the links would silently lose their metadata.
awaitable<std::optional<std::string>> complete_links(CommandFileSessionPair pair, std::string directory,
                                                     Entries& entries, std::vector<std::string>& warnings,
                                                     bool extended_names) {
    for (auto& entry : entries) {
        if (entry.object_kind != kFileKind && !entry.is_link()) continue;
        auto path = link_path(directory, entry.name);
        auto resolution = filesystem::require_member_target(pair, path);
        auto target = co_await std::move(resolution);
        if (!target) {
            if (enrichment::is_session_failure(target.error())) co_return target.error().display();
            warnings.push_back(link_unavailable(path, target.error().display()));
        }
        if (!target || !*target) {
            // Not a member: a link shows what the file server reaches through it.
            auto shown = co_await ifs::show_link_target(pair.files, path, entry);
            if (!shown) co_return shown.error()->display();
            continue;
        }
        auto description = enrichment::describe_linked_entry(pair, path, extended_names);
        auto described = co_await std::move(description);
        if (!described) {
            if (enrichment::is_session_failure(described.error())) co_return described.error().display();
            warnings.push_back(link_unavailable(path, described.error().display()));
            continue;
        }
        if (described->first.empty()) {
            warnings.push_back(link_unavailable(path, "missing alias stat"));
            continue;
        }
        auto name = std::move(entry.name);
        entry = std::move(described->first.front().entry);
        entry.name = std::move(name);
    }
    co_return std::nullopt;
}

}  // namespace

awaitable<std::expected<enrichment::ListingResult, std::string>> list_source_file_entries(
    CommandFileSessionPair pair, std::string path, const filesystem::ListingFilters& filters, bool extended_names) {
    const auto native = native_path_for(path);
    auto listing = ifs::list_directory(pair.files, native);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(listed.error()->display());
    Entries entries = std::move(*listed);

    filter_by_name(entries, path, filters);
    if (entries.empty()) co_return enrichment::ListingResult{};

    std::vector<std::string> warnings;
    std::optional<SourceFileListing> source_file;
    const auto file_path = parse_file_path(path);
    if (file_path) {
        auto lookup = source_file_metadata(pair.command, file_path->library, file_path->file);
        auto metadata = co_await std::move(lookup);
        if (!metadata) {
            warnings.push_back("ZID i source-file metadata is unavailable for " + file_path->library + "/" +
                               file_path->file + ": " + metadata.error().display());
        } else if (*metadata) {
            auto completion =
                complete_members(pair, file_path->library, file_path->file, **metadata, entries, warnings, filters);
            auto changes = co_await std::move(completion);
            source_file = SourceFileListing{file_path->library, file_path->file, std::move(changes)};
        }
        filter_members(entries, filters);
    } else if (auto library = parse_library_path(path)) {
        auto completion =
            enrichment::enrich_library_objects(pair, std::move(*library), entries, warnings, filters, false);
        if (auto enriched = co_await std::move(completion); !enriched)
            co_return std::unexpected(enriched.error().display());
    } else if (is_qsys_root_path(path)) {
        auto completion =
            enrichment::enrich_library_objects(pair, std::string("QSYS"), entries, warnings, filters, true);
        if (auto enriched = co_await std::move(completion); !enriched)
            co_return std::unexpected(enriched.error().display());
    }

    if (!is_qsys_path(native)) {
        auto completion = complete_links(pair, path, entries, warnings, extended_names);
        if (auto failure = co_await std::move(completion)) co_return std::unexpected(std::move(*failure));
    }

    std::vector<enrichment::ListingItem> items;
    items.reserve(entries.size());
    for (auto& entry : entries) {
        enrichment::ListingItem item;
        item.display_name = enrichment::friendly_entry_name(path, entry, extended_names);
        if (source_file && has_member_suffix(entry.name)) {
            enrichment::MemberReference member{source_file->library, source_file->file,
                                               std::string(stem_of(entry.name)), std::nullopt};
            if (auto change = source_file->changes.extract(entry_key(entry.name)); !change.empty())
                member.last_change = std::move(change.mapped());
            item.member = std::move(member);
        }
        item.entry = std::move(entry);
        items.push_back(std::move(item));
    }
    co_return enrichment::ListingResult{std::move(items), std::move(warnings)};
}

}  // namespace rudiv::qsys::session
