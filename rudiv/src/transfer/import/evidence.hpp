#pragma once
// What an archive declares about its save (the evidence written at export):
// first checked on its own (well formed, canonical and self-consistent, as an
// export of this system writes it), then held against what the save file's
// own listing proves: the same library and kind of save, the same objects and
// members, the same owners, exactly the selection. Pure.

#include "ZEZUZ/src/error/error.hpp"
#include "rudiv/src/transfer/import/inspection.hpp"
#include "rudiv/src/transfer/reports.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rudiv::transfer::import {

struct OwnerRow {
    std::string name;
    std::string object_type;
    std::string owner;
    friend bool operator==(const OwnerRow&, const OwnerRow&) = default;
};

// The evidence of one exported save file: what the export proved it saved,
// and the save file's length and digest. The package writer takes it from the
// export; the package reader rebuilds it from a manifest.
struct ArchiveEvidence {
    std::string source_library;
    // The kind and its items: objects {name, "*TYPE", ""}; members {source
    // file, "*FILE", member} with the source file (no destination file).
    ExportSelection selection;
    // The older packages' second item list: equal to the items of an objects
    // selection, empty otherwise.
    std::vector<SelectionItem> legacy_object_view;
    std::string requested_target_release = "*CURRENT";
    std::vector<LibraryObject> inventory;  // in the order the save reported them
    std::vector<OwnerRow> owners;          // in the order the save reported them
    std::optional<std::uint16_t> source_name_ccsid;
    std::uint64_t archive_length = 0;  // a positive multiple of 528 when valid
    std::string archive_sha256;        // 64 lower-case hexadecimal digits
    friend bool operator==(const ArchiveEvidence&, const ArchiveEvidence&) = default;
};

inline constexpr std::size_t kMaxEvidenceRows = 100'000;

// The declared evidence on its own, against the import's archive byte limit:
// row and field bounds first, then length and digest, canonical library,
// selection and release, native identities and owners, the exact selection
// and the 7 MiB estimate. The first rule broken is the error.
zezuz::Result<void> validate_manifest(const ArchiveEvidence& evidence, std::uint64_t budget);

// Evidence that passed validate_manifest, with the budget it passed under.
struct CheckedEvidence {
    ArchiveEvidence evidence;
    std::uint64_t budget = 0;
};
// The package reader's check: the evidence and its budget, or the error.
zezuz::Result<CheckedEvidence> inspect_manifest(ArchiveEvidence evidence, std::uint64_t budget);

// The inventory against the exact selection.
zezuz::Result<void> check_exact_selection(const std::set<LibraryObject>& inventory, const ExportSelection& selection);

zezuz::Result<void> check_native_provenance(const ArchiveEvidence& evidence, const inspection::InspectedSave& save);

// The description of the saved library as the listing shows it.
zezuz::Result<ObjectSnapshot> check_saved_library(const inspection::InspectedSave& save);

}  // namespace rudiv::transfer::import
