#pragma once
// The requests of copies between hosts, restores of an archive and archive
// exports, built from paths and fully checked before any host is asked; and
// the native paths of each selected item on both sides.

#include "rudiv/src/qsys/records.hpp"
#include "rudiv/src/transfer/selection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rudiv::transfer {

// What to do with a destination library or source file that is missing.
enum class CreationPolicy : std::uint8_t { ExistingOnly, CreateIfMissing };

// Whether something existed when the plan was previewed.
enum class PreviewExistence : std::uint8_t { NotRecorded, Missing, Existing };

// The description of an object as the host gives it (library descriptions in
// plans and previews; the type without its '*').
using ObjectSnapshot = qsys::ObjectDescription;

// The whole library.
struct LibrarySelection {
    friend bool operator==(const LibrarySelection&, const LibrarySelection&) = default;
};
// Objects of the source library.
struct ObjectItems {
    std::vector<SelectionItem> items;
    friend bool operator==(const ObjectItems&, const ObjectItems&) = default;
};
// Members of one source file, to a source file of the destination library.
struct MemberItems {
    std::string source_file;
    std::string destination_file;
    std::vector<SelectionItem> items;
    CreationPolicy source_file_creation = CreationPolicy::ExistingOnly;
    friend bool operator==(const MemberItems&, const MemberItems&) = default;
};
using TransferSelection = std::variant<LibrarySelection, ObjectItems, MemberItems>;

// The items of a selection (empty for a whole library).
const std::vector<SelectionItem>& selection_items_of(const TransferSelection& selection);

struct CopyRequest {
    std::string source_library;
    std::string destination_library;
    std::string target_release = "*CURRENT";
    PreviewExistence library_at_preview = PreviewExistence::NotRecorded;
    std::optional<ObjectSnapshot> library_snapshot;
    TransferSelection selection;
    std::uint64_t max_archive_bytes = 0;
    bool overwrite = false;
    CreationPolicy member_container_policy = CreationPolicy::ExistingOnly;
    PreviewExistence member_container_at_preview = PreviewExistence::NotRecorded;
    std::optional<CreationPolicy> library_creation_policy;
};

// A request for selected objects or members of one library: a CopyRequest
// whose selection is ObjectItems or MemberItems. The engine runs all kinds
// through one record; the name says which kind a function yields.
using ObjectCopyRequest = CopyRequest;

using ExportSelection = std::variant<LibrarySelection, ObjectItems, MemberItems>;

struct ExportRequest {
    std::string source_library;
    std::string target_release = "*CURRENT";
    ExportSelection selection;  // MemberItems without a destination file
    std::uint64_t max_archive_bytes = 0;
};

zezuz::Result<CopyRequest> validate_copy_request(std::string_view source, std::string_view destination,
                                                 std::uint64_t max_archive_bytes);
zezuz::Result<ObjectCopyRequest> object_copy_request(const std::vector<std::string>& paths, std::string_view destination,
                                               std::uint64_t max_archive_bytes);
zezuz::Result<ObjectCopyRequest> member_copy_request(const std::vector<std::string>& paths, std::string_view destination,
                                               std::uint64_t max_archive_bytes);
zezuz::Result<CopyRequest> with_target_release(CopyRequest request, std::string_view release);

zezuz::Result<ExportRequest> validate_export_request(std::string source_library, ExportSelection selection,
                                                     std::uint64_t max_archive_bytes);
zezuz::Result<ExportRequest> export_request_for_container(std::string_view path, std::uint64_t max_archive_bytes);
zezuz::Result<ExportRequest> object_export_request(const std::vector<std::string>& paths,
                                                   std::uint64_t max_archive_bytes);
zezuz::Result<ExportRequest> member_export_request(const std::vector<std::string>& paths,
                                                   std::uint64_t max_archive_bytes);
zezuz::Result<ExportRequest> with_target_release(ExportRequest request, std::string_view release);

// The native paths of one selected item on the source and the destination.
struct ItemPaths {
    std::string source_path;
    std::string destination_path;
    bool destination_exists = false;
};
std::vector<ItemPaths> selection_items(const CopyRequest& request);

}  // namespace rudiv::transfer
