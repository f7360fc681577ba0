/*
 * Turns paths and a byte limit into copy and export requests, and turns a copy request back into
 * the native paths of its items. Each path-based builder first reduces its input to a library,
 * plus selected items where there are any, and then goes through validate_copy_request or
 * validate_export_request, which hold the rules on system libraries and the limit. A copy request
 * gets its selection after that check, while an export passes it through. with_target_release is a
 * separate later step that replaces the default release. The first failure ends the work and is
 * returned in place of a request.
 */
#include "rudiv/src/transfer/request.hpp"

#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/transfer/mod.hpp"

namespace rudiv::transfer {

namespace {

// Has static lifetime, so selection_items_of can hand out a reference even for a whole library,
// which holds no item list of its own.
const std::vector<SelectionItem> kNoItems;

// Where selected members go. The creation policy follows from the form in which the destination
// was written, not from asking the host whether the file exists.
struct MemberDestination {
    std::string library;
    std::string file;
    CreationPolicy creation;
};

// Tries three forms in turn. A destination that parses as a library alone keeps the source file's
// name and lets a missing file be created. A destination that also names the file, as a QSYS path
// or in the form parse_file_path reads, requires that file to exist.
zezuz::Result<MemberDestination> member_destination(std::string_view destination, const std::string& source_file) {
    if (auto library = parse_copy_container(destination)) {
        return MemberDestination{std::move(*library), source_file, CreationPolicy::CreateIfMissing};
    }
    const auto pieces = split_transfer_path(destination);
    // From here a QSYS path is final: a bad one is an error and does not fall through to the last
    // form. Library and file make three pieces, so /QSYS.LIB/TEST.LIB/NEWSRC.FILE fits, while a
    // path that goes on to a member has four and is refused.
    if (is_qsys_lib_name(pieces.front())) {
        if (pieces.size() != 3) {
            return std::unexpected(invalid_input("member destination must be a canonical source-file container"));
        }
        auto library = resolve_container(pieces[1], ".LIB");
        if (!library) {
            return std::unexpected(std::move(library.error()));
        }
        auto file = resolve_container(pieces[2], ".FILE");
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        return MemberDestination{std::move(*library), std::move(*file), CreationPolicy::ExistingOnly};
    }
    const auto file_path = qsys::parse_file_path(destination);
    if (!file_path) {
        return std::unexpected(invalid_input("member destination must be a QSYS library or source-file container"));
    }
    auto library = parse_copy_container(file_path->library);
    if (!library) {
        return std::unexpected(std::move(library.error()));
    }
    return MemberDestination{std::move(*library), file_path->file, CreationPolicy::ExistingOnly};
}


}  // namespace

// For object and member selections the reference points into the argument, so it must not outlive
// that variant or an assignment to it.
const std::vector<SelectionItem>& selection_items_of(const TransferSelection& selection) {
    if (const auto* objects = std::get_if<ObjectItems>(&selection)) {
        return objects->items;
    }
    if (const auto* members = std::get_if<MemberItems>(&selection)) {
        return members->items;
    }
    return kNoItems;
}

zezuz::Result<CopyRequest> validate_copy_request(std::string_view source, std::string_view destination,
                                                 std::uint64_t max_archive_bytes) {
    auto source_library = parse_copy_container(source);
    if (!source_library) {
        return std::unexpected(std::move(source_library.error()));
    }
    auto destination_library = parse_copy_container(destination);
    if (!destination_library) {
        return std::unexpected(std::move(destination_library.error()));
    }
    // The two sides differ: a destination is refused for any name starting with Q, a source just
    // for QSYS and QTEMP. QGPL can therefore be copied from but not copied to.
    if (destination_library->starts_with('Q') || *source_library == "QSYS" || *source_library == "QTEMP") {
        return std::unexpected(invalid_input("system libraries are unavailable for this copy operation"));
    }
    if (max_archive_bytes == 0) {
        return std::unexpected(invalid_input("library copy requires a positive archive byte limit"));
    }
    CopyRequest request;
    request.source_library = std::move(*source_library);
    request.destination_library = std::move(*destination_library);
    request.max_archive_bytes = max_archive_bytes;
    return request;
}

zezuz::Result<ObjectCopyRequest> object_copy_request(const std::vector<std::string>& paths, std::string_view destination,
                                               std::uint64_t max_archive_bytes) {
    auto selected = selection::select_objects(paths);
    if (!selected) {
        return std::unexpected(std::move(selected.error()));
    }
    auto request = validate_copy_request(selected->library, destination, max_archive_bytes);
    // The selection is filled in only on success; otherwise the validation error passes through
    // the return below untouched.
    if (request) {
        request->selection = ObjectItems{std::move(selected->items)};
    }
    return request;
}

zezuz::Result<ObjectCopyRequest> member_copy_request(const std::vector<std::string>& paths, std::string_view destination,
                                               std::uint64_t max_archive_bytes) {
    auto selected = selection::select_members(paths);
    if (!selected) {
        return std::unexpected(std::move(selected.error()));
    }
    // Needs the source file's name, because a destination that is a library alone reuses it.
    auto target = member_destination(destination, selected->source_file);
    if (!target) {
        return std::unexpected(std::move(target.error()));
    }
    // The file name goes through the same parser as a library name, even when it came from the
    // source selection, and the parsed result is what the request stores.
    auto file = parse_copy_container(target->file);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto request = validate_copy_request(selected->library, target->library, max_archive_bytes);
    if (request) {
        // Moving out of `selected` is left until here because its source file and library are both
        // read by the calls above.
        request->selection = MemberItems{std::move(selected->source_file), std::move(*file),
                                         std::move(selected->items), target->creation};
    }
    return request;
}

// Works on its own copy of the request, so a release that fails to parse leaves a caller's
// original as it was.
zezuz::Result<CopyRequest> with_target_release(CopyRequest request, std::string_view release) {
    auto parsed = parse_target_release(release);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    request.target_release = std::move(*parsed);
    return request;
}

zezuz::Result<ExportRequest> validate_export_request(std::string source_library, ExportSelection selection,
                                                     std::uint64_t max_archive_bytes) {
    // There is no destination to check, so just the two refused source names and the limit remain.
    // The release starts as *CURRENT until with_target_release sets another.
    if (source_library == "QSYS" || source_library == "QTEMP") {
        return std::unexpected(invalid_input("system libraries are unavailable for archive export"));
    }
    if (max_archive_bytes == 0) {
        return std::unexpected(invalid_input("archive export requires a positive archive byte limit"));
    }
    return ExportRequest{std::move(source_library), "*CURRENT", std::move(selection), max_archive_bytes};
}

zezuz::Result<ExportRequest> export_request_for_container(std::string_view path, std::uint64_t max_archive_bytes) {
    auto library = parse_copy_container(path);
    if (!library) {
        return std::unexpected(std::move(library.error()));
    }
    return validate_export_request(std::move(*library), LibrarySelection{}, max_archive_bytes);
}

zezuz::Result<ExportRequest> object_export_request(const std::vector<std::string>& paths,
                                                   std::uint64_t max_archive_bytes) {
    auto selected = selection::select_objects(paths);
    if (!selected) {
        return std::unexpected(std::move(selected.error()));
    }
    return validate_export_request(std::move(selected->library), ObjectItems{std::move(selected->items)},
                                   max_archive_bytes);
}

zezuz::Result<ExportRequest> member_export_request(const std::vector<std::string>& paths,
                                                   std::uint64_t max_archive_bytes) {
    auto selected = selection::select_members(paths);
    if (!selected) {
        return std::unexpected(std::move(selected.error()));
    }
    // An export has no destination, so the destination file stays empty and the policy is the one
    // that creates nothing.
    return validate_export_request(std::move(selected->library),
                                   MemberItems{std::move(selected->source_file), {}, std::move(selected->items),
                                               CreationPolicy::ExistingOnly},
                                   max_archive_bytes);
}

zezuz::Result<ExportRequest> with_target_release(ExportRequest request, std::string_view release) {
    auto parsed = parse_target_release(release);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    request.target_release = std::move(*parsed);
    return request;
}

// Keeps the order of the selected items. A whole library has none and gives an empty list;
// destination_exists starts false, as the host is not asked here.
std::vector<ItemPaths> selection_items(const CopyRequest& request) {
    const auto* members = std::get_if<MemberItems>(&request.selection);
    std::vector<ItemPaths> paths;
    for (const auto& item : selection_items_of(request.selection)) {
        const std::string type(qsys::bare_object_type(item.object_type));
        // Members may land in a file of another name, while objects keep theirs. With member PAY
        // of file SRC going from APP to file NEWSRC in TEST, the paths are
        // /QSYS.LIB/APP.LIB/SRC.FILE/PAY.MBR and /QSYS.LIB/TEST.LIB/NEWSRC.FILE/PAY.MBR.
        const std::string& destination_name = members ? members->destination_file : item.name;
        ItemPaths entry{"/QSYS.LIB/" + request.source_library + ".LIB/" + item.name + "." + type,
                        "/QSYS.LIB/" + request.destination_library + ".LIB/" + destination_name + "." + type, false};
        if (!item.member.empty()) {
            entry.source_path += "/" + item.member + ".MBR";
            entry.destination_path += "/" + item.member + ".MBR";
        }
        paths.push_back(std::move(entry));
    }
    return paths;
}

}  // namespace rudiv::transfer
