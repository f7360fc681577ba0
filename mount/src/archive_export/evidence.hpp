#pragma once
// The one conversion between what the transfer engine knows about a save (its
// selection, the saved inventory and owners, the archive's length and digest)
// and the manifest a save package carries. The export writes the manifest
// from the engine's evidence; the import reads the engine's selection and
// evidence back from it.

#include "mount/src/archive_export/package/format.hpp"

#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/request.hpp"
#include "rudiv/src/transfer/selection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voduzo::archive_export::package {

// What one verified export hands to the package writer.
struct VerifiedExport {
    rudiv::transfer::ExportRequest request;
    rudiv::transfer::export_::SaveEvidence evidence;
    std::optional<std::uint16_t> command_ccsid;
    std::uint64_t archive_bytes = 0;
    std::string archive_sha256;
};

// The manifest of one verified export, created at `created_at_unix_seconds`.
voduzo::package::Manifest build_manifest(const VerifiedExport& done, std::uint64_t created_at_unix_seconds);

}  // namespace voduzo::archive_export::package

namespace voduzo::archive_import::package {

// The items of an objects package as the engine's selection items (member
// names empty, order kept); the list is consumed.
std::vector<rudiv::transfer::SelectionItem> object_selection_items(std::vector<voduzo::package::ObjectItem>&& objects);

// The engine's selection of what a package holds.
rudiv::transfer::ExportSelection selection_of(const voduzo::package::Manifest& manifest);

// The engine's evidence of what a package holds (inventory and owners).
rudiv::transfer::export_::SaveEvidence evidence_of(const voduzo::package::Manifest& manifest);

}  // namespace voduzo::archive_import::package
