#include "rudiv/src/enrichment/library_objects.hpp"

#include "rudiv/src/enrichment/directory_entries.hpp"
#include "rudiv/src/ifs/paths.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/records.hpp"
#include "rudiv/src/qsys/session/source_files/catalog.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace rudiv::qsys {

void attach_details(ifs::AttributeEntry& entry, const ObjectListEntry& object) {
    entry.text = object.text;
    entry.list_details = std::make_unique<ObjectDetails>(
        ObjectDetails{object.library, object.name, object.object_type, object.attribute, object.text});
}

}  // namespace rudiv::qsys

namespace rudiv::enrichment {

namespace {

using Text = std::optional<std::string>;

// "<NAME>.<TYPE>" as the file service names the object, both sides upper-cased
// so that a listing's spelling of a name does not matter; the national letters
// of a name decoded in the job's CCSID become the invariant characters that the
// file service shows.
std::string object_key(const qsys::ObjectListEntry& object) {
    std::string_view type = object.object_type;
    type = qsys::bare_object_type(type);
    return qsys::ascii_upper(qsys::map_national_name_characters(object.name)) + "." + qsys::ascii_upper(type);
}

// The catalog holds system names as the host's SQL catalog spells them: a
// national letter of the job's CCSID (as the object list decodes it) is there
// the invariant character, so both spellings are looked up.
bool in_catalog(const std::set<std::string>& catalog, const std::string& object_name) {
    const auto name = qsys::ascii_upper(object_name);
    return catalog.contains(name) || catalog.contains(qsys::ascii_upper(qsys::map_national_name_characters(name)));
}

std::uint16_t kind_code(qsys::QsysContainerKind kind) {
    return kind == qsys::QsysContainerKind::Container ? qsys::kContainerKind : qsys::kNonContainerKind;
}

}  // namespace

boost::asio::awaitable<zezuz::Result<void>> enrich_library_objects(qsys::CommandFileSessionPair pair,
                                                                   std::string library,
                                                                   std::vector<ifs::AttributeEntry>& entries,
                                                                   std::vector<std::string>& warnings,
                                                                   const filesystem::ListingFilters& filters,
                                                                   bool libraries) {
    const Text none;
    auto admits = [&](std::string_view base, const Text& type, const Text& attribute, const Text& text) {
        return libraries ? filters.admits_library_object(base, type, attribute, text)
                         : filters.admits_object(base, type, attribute, text);
    };

    auto listed = co_await qsys::session::list_objects(pair.command, "*ALL", library, "ALL");
    if (!listed && is_session_failure(listed.error())) co_return std::unexpected(std::move(listed.error()));
    if (!listed) {
        // Without the list only the names are known: classify and filter by them.
        warnings.push_back(
            fmt::format("ZID i object metadata is unavailable for library {}: {}", library, listed.error().display()));
        std::vector<ifs::AttributeEntry> kept;
        kept.reserve(entries.size());
        for (auto& entry : entries) {
            entry.object_kind = qsys::component_kind(entry.name);
            if (admits(filesystem::entry_base_name(entry.name), none, none, none)) kept.push_back(std::move(entry));
        }
        entries = std::move(kept);
        co_return zezuz::Result<void>{};
    }

    // Later objects of one key win.
    std::unordered_map<std::string, const qsys::ObjectListEntry*> index;
    index.reserve(listed->size());
    for (const auto& object : *listed) index.insert_or_assign(object_key(object), &object);

    // Asked at most once, and only for a physical file the attribute leaves open.
    std::optional<std::set<std::string>> catalog;
    bool catalog_tried = false;

    std::vector<ifs::AttributeEntry> pending = std::move(entries);
    entries.clear();
    entries.reserve(pending.size());
    for (auto& entry : pending) {
        const auto found = index.find(qsys::ascii_upper(entry.name));
        const qsys::ObjectListEntry* object = found == index.end() ? nullptr : found->second;
        Text type, attribute, text;
        if (object) {
            type = object->object_type;
            attribute = object->attribute;
            text = object->text;
        }
        const auto base = filesystem::entry_base_name(entry.name);
        const bool general = admits(base, type, attribute, text);
        entry.object_kind = qsys::component_kind(entry.name);

        if (!object) {
            warnings.push_back(fmt::format(
                "ZID i object metadata is unavailable for {}/{}; folder status is unconfirmed", library, entry.name));
            if (general) entries.push_back(std::move(entry));
            continue;
        }

        // A file the filters admit as a source file counts only if it turns out a folder.
        bool source = false;
        if ((!libraries || filters.admits_library(base, text)) && qsys::ascii_iequals(object->object_type, "FILE"))
            source = filters.admits_object(base, std::string("FILE"), std::string("PF-SRC"), text);
        if (!general && !source) continue;

        bool survives = false;
        const auto container = qsys::object_container_kind(object->object_type, object->attribute);
        if (container != qsys::QsysContainerKind::Undetermined) {
            entry.object_kind = kind_code(container);
            survives = general || (container == qsys::QsysContainerKind::Container && source);
        } else {
            if (!catalog_tried) {
                catalog_tried = true;
                // The catalog's SQL compares the library's text exactly, and
                // the catalog spells an unquoted name in upper case, as the
                // host's path parse and its name fields take it in any case.
                const auto catalog_library =
                    library.find('"') == std::string::npos ? qsys::ascii_upper(library) : library;
                auto queried =
                    co_await qsys::session::source_files::query_source_file_catalog(pair, catalog_library);
                if (queried) {
                    catalog = std::move(*queried);
                } else if (is_session_failure(queried.error())) {
                    co_return std::unexpected(std::move(queried.error()));
                } else {
                    warnings.push_back(fmt::format("ZID i bulk source-file metadata is unavailable for {}: {}", library,
                                                   queried.error().display()));
                }
            }
            if (catalog && in_catalog(*catalog, object->name)) {
                entry.object_kind = qsys::kContainerKind;
                survives = general || source;
            } else {
                entry.object_kind = qsys::kNonContainerKind;
                survives = general;
            }
        }
        if (!survives) continue;
        qsys::attach_details(entry, *object);
        entries.push_back(std::move(entry));
    }
    co_return zezuz::Result<void>{};
}

}  // namespace rudiv::enrichment
