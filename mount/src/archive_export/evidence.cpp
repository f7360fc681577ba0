/*
 * Flattens what the engine knows about a finished export into manifest fields, and builds the
 * engine's selection and evidence back from those fields. build_manifest serves the export;
 * selection_of and evidence_of serve the import and have to mirror it, because a value that one
 * direction writes and the other skips does not survive the round trip. The functions keep no
 * state, and the last two leave the manifest they read unchanged.
 */
#include "mount/src/archive_export/evidence.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace voduzo::archive_export::package {

namespace fmt = voduzo::package;
using rudiv::transfer::ExportSelection;
using rudiv::transfer::LibrarySelection;
using rudiv::transfer::MemberItems;
using rudiv::transfer::ObjectItems;
using rudiv::transfer::SelectionItem;

fmt::Manifest build_manifest(const VerifiedExport& done, std::uint64_t created_at_unix_seconds) {
    fmt::Manifest manifest;
    manifest.created_at_unix_seconds = created_at_unix_seconds;
    manifest.source_library = done.request.source_library;
    manifest.requested_target_release = done.request.target_release;
    std::visit(
        [&](const auto& selection) {
            using S = std::decay_t<decltype(selection)>;
            // The final else takes whatever is neither a library nor a list of objects, so a new
            // alternative with the same fields as MemberItems would compile and be recorded as
            // members.
            if constexpr (std::is_same_v<S, LibrarySelection>) {
                manifest.kind = fmt::SelectionKind::Library;
            } else if constexpr (std::is_same_v<S, ObjectItems>) {
                manifest.kind = fmt::SelectionKind::Objects;
                for (const auto& item : selection.items) manifest.objects.push_back({item.name, item.object_type});
            } else {
                manifest.kind = fmt::SelectionKind::Members;
                manifest.source_file = selection.source_file;
                for (const auto& item : selection.items) manifest.members.push_back(item.member);
            }
        },
        done.request.selection);
    for (const auto& row : done.evidence.inventory) {
        manifest.inventory.push_back({row.name, row.object_type, row.member, row.attribute});
    }
    // A (name, type) key mapped to an owner becomes one flat row: {"PAY", "*PGM"} owned by "ANN"
    // is stored as PAY, *PGM, ANN, and evidence_of joins the first two into the key again.
    for (const auto& [key, owner] : done.evidence.owners) {
        manifest.owners.push_back({key.first, key.second, owner});
    }
    manifest.source_name_ccsid = done.command_ccsid;
    manifest.archive_bytes = done.archive_bytes;
    manifest.archive_sha256 = done.archive_sha256;
    return manifest;
}

}  // namespace voduzo::archive_export::package

namespace voduzo::archive_import::package {

namespace fmt = voduzo::package;
using rudiv::transfer::ExportSelection;
using rudiv::transfer::LibrarySelection;
using rudiv::transfer::MemberItems;
using rudiv::transfer::ObjectItems;
using rudiv::transfer::SelectionItem;
namespace export_ = rudiv::transfer::export_;

std::vector<SelectionItem> object_selection_items(std::vector<fmt::ObjectItem>&& objects) {
    std::vector<SelectionItem> items;
    items.reserve(objects.size());
    for (auto& object : objects) items.push_back({std::move(object.name), std::move(object.object_type), {}});
    objects.clear();
    return items;
}

ExportSelection selection_of(const fmt::Manifest& manifest) {
    switch (manifest.kind) {
    case fmt::SelectionKind::Library: return LibrarySelection{};
    case fmt::SelectionKind::Objects: {
        // object_selection_items empties the list it is given, so a copy is handed over and the
        // caller's const manifest stays whole.
        auto objects = manifest.objects;
        return ObjectItems{object_selection_items(std::move(objects))};
    }
    case fmt::SelectionKind::Members: {
        MemberItems members;
        members.source_file = manifest.source_file;
        for (const auto& member : manifest.members) {
            // The manifest keeps bare member names, so the file and type are filled in here:
            // source file SRC with member PAY gives {SRC, *FILE, PAY}.
            members.items.push_back({manifest.source_file, "*FILE", member});
        }
        return members;
    }
    }
    return LibrarySelection{};
}

export_::SaveEvidence evidence_of(const fmt::Manifest& manifest) {
    export_::SaveEvidence evidence;
    for (const auto& row : manifest.inventory) {
        evidence.inventory.insert({row.name, row.object_type, row.member, row.attribute});
    }
    // Assignment by key means that of two rows with the same name and type, the later owner stays.
    for (const auto& row : manifest.owners) evidence.owners[{row.name, row.object_type}] = row.owner;
    return evidence;
}

}  // namespace voduzo::archive_import::package
