#pragma once
// What an archive declares about its save (the evidence written at export)
// held against what the save file's own listing proves: the same library and
// kind of save, the same objects and members, the same owners, exactly the
// selection. Pure.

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
};

struct ArchiveEvidence {
    std::string source_library;
    ExportSelection selection;
    std::vector<LibraryObject> inventory;
    std::vector<OwnerRow> owners;
    std::optional<std::uint16_t> source_name_ccsid;
};

// The inventory against the exact selection.
zezuz::Result<void> check_exact_selection(const std::set<LibraryObject>& inventory, const ExportSelection& selection);

zezuz::Result<void> check_native_provenance(const ArchiveEvidence& evidence, const inspection::InspectedSave& save);

// The description of the saved library as the listing shows it.
zezuz::Result<ObjectSnapshot> check_saved_library(const inspection::InspectedSave& save);

}  // namespace rudiv::transfer::import
