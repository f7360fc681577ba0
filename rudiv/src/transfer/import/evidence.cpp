/*
 * Checks an archive's evidence in two ways: alone, in validate_manifest, and against a listing of
 * the save file itself, in check_native_provenance. The first bounds sizes before it builds sets
 * or parses names, then rebuilds the export request from the declared selection and refuses a
 * selection that does not come back the same. The second compares library, save command, inventory
 * and owners in that order and stops at the first difference. Both finish through
 * check_exact_selection or go on from it, so declared and actual rows meet one selection rule.
 */
#include "rudiv/src/transfer/import/evidence.hpp"

#include "base/error.hpp"
#include "rudiv/src/transfer/import/destination.hpp"
#include "rudiv/src/transfer/import/names.hpp"
#include "rudiv/src/transfer/members.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <algorithm>
#include <map>

namespace rudiv::transfer::import {

namespace {

std::string debug_of(const LibraryObject& o) {
    return "LibraryObject { name: " + base::debug_quote(o.name) + ", object_type: " + base::debug_quote(o.object_type) +
           ", member: " + base::debug_quote(o.member) + ", attribute: " + base::debug_quote(o.attribute) + " }";
}

// Lists at most ten rows of `from` that `without` lacks, in set order. Shared rows are skipped
// before the limit is tested, so they do not use up places.
std::string first_rows(const std::set<LibraryObject>& from, const std::set<LibraryObject>& without) {
    std::string out = "[";
    std::size_t n = 0;
    for (const auto& row : from) {
        if (without.contains(row)) continue;
        if (n == 10) break;
        if (n++ != 0) out += ", ";
        out += debug_of(row);
    }
    return out + "]";
}

// A row counts as different when its key is absent from `other` or has another owner there, so a
// changed owner shows up in both directions of the comparison. The limit is ten, as in first_rows.
std::string first_owners(const std::map<ObjectKey, std::string>& from, const std::map<ObjectKey, std::string>& other) {
    std::string out = "[";
    std::size_t n = 0;
    for (const auto& [key, owner] : from) {
        const auto there = other.find(key);
        if (there != other.end() && there->second == owner) continue;
        if (n == 10) break;
        if (n++ != 0) out += ", ";
        out += "((";
        out += base::debug_quote(key.first) + ", " + base::debug_quote(key.second) + "), " +
               base::debug_quote(owner) + ")";
    }
    return out + "]";
}

// The characters #, $ and @ sit at different code points in different EBCDIC CCSIDs, so names with
// them, like names outside ASCII, may decode differently. An empty name is plain, which keeps
// object rows out of the national-name test in check_native_provenance.
bool plain_member_name(std::string_view member) {
    return std::all_of(member.begin(), member.end(), [](char c) {
        // Without the cast a signed char holding 0xC3 would be negative and pass the test for
        // ASCII.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && c != '#' && c != '$' && c != '@';
    });
}

// The name comes back from the container parser unchanged: canonical.
zezuz::Result<bool> canonical_name(std::string_view name) {
    auto parsed = parse_copy_container(name);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    return *parsed == name;
}

bool fits(const SelectionItem& item) {
    return item.name.size() <= 10 && item.object_type.size() <= 11 && item.member.size() <= 10;
}

bool same_selection(const ExportSelection& rebuilt, const ExportSelection& declared) {
    if (rebuilt.index() != declared.index()) return false;
    const auto* a = std::get_if<MemberItems>(&rebuilt);
    const auto* b = std::get_if<MemberItems>(&declared);
    if (a && a->source_file != b->source_file) return false;
    return selection_items_of(rebuilt) == selection_items_of(declared);
}

// The export request that would have produced the declared selection.
zezuz::Result<ExportRequest> rebuilt_request(const ArchiveEvidence& evidence, std::uint64_t budget) {
    if (std::holds_alternative<LibrarySelection>(evidence.selection)) {
        return export_request_for_container(evidence.source_library, budget);
    }
    const auto paths = selection_item_paths(evidence.source_library, evidence.selection);
    if (std::holds_alternative<ObjectItems>(evidence.selection)) {
        // The older item list has to repeat an objects selection item for item and in the same
        // order; for the other kinds validate_manifest requires it to be empty.
        if (evidence.legacy_object_view != selection_items_of(evidence.selection)) {
            return std::unexpected(invalid_input("legacy object view differs from explicit scope"));
        }
        return object_export_request(paths, budget);
    }
    return member_export_request(paths, budget);
}

}  // namespace

zezuz::Result<void> validate_manifest(const ArchiveEvidence& evidence, std::uint64_t budget) {
    if (evidence.source_name_ccsid) {
        if (auto known = check_name_ccsid(*evidence.source_name_ccsid); !known) {
            return known;
        }
    }
    if (evidence.inventory.size() > kMaxEvidenceRows || evidence.owners.size() > kMaxEvidenceRows) {
        return std::unexpected(invalid_input("declared archive evidence exceeds 100000 rows"));
    }
    const auto& digest = evidence.archive_sha256;
    // With a budget of 2000 a length of 1056 passes (2 x 528), 1000 leaves a remainder of 472 and
    // 2112 is over budget. The digest is checked for form only; nothing is hashed here.
    if (budget == 0 || evidence.archive_length == 0 || evidence.archive_length > budget ||
        evidence.archive_length % 528 != 0 || digest.size() != 64 ||
        digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::unexpected(invalid_input("invalid archive length, budget or lowercase SHA-256"));
    }
    auto library = canonical_name(evidence.source_library);
    if (!library) {
        return std::unexpected(std::move(library.error()));
    }
    if (!*library) {
        return std::unexpected(invalid_input("noncanonical source library"));
    }
    const auto& items = selection_items_of(evidence.selection);
    const bool has_items = !std::holds_alternative<LibrarySelection>(evidence.selection);
    const bool fields_fit =
        (!has_items || items.size() <= kMaxSelectionItems) && evidence.legacy_object_view.size() <= kMaxSelectionItems &&
        std::all_of(items.begin(), items.end(), fits) &&
        std::all_of(evidence.legacy_object_view.begin(), evidence.legacy_object_view.end(), fits) &&
        std::all_of(evidence.inventory.begin(), evidence.inventory.end(),
                    [](const LibraryObject& row) {
                        // A member name may take 40 bytes, ten characters of up to four UTF-8
                        // bytes each; is_native_member_name below counts the characters.
                        return row.name.size() <= 10 && row.object_type.size() <= 11 && row.member.size() <= 40 &&
                               row.attribute.size() <= 10;
                    }) &&
        std::all_of(evidence.owners.begin(), evidence.owners.end(), [](const OwnerRow& row) {
            return row.name.size() <= 10 && row.object_type.size() <= 11 && row.owner.size() <= 10;
        });
    if (!fields_fit) {
        return std::unexpected(invalid_input("declared archive fields exceed native name/selection limits"));
    }
    // Runs the declared selection through the export request builders, so that anything they
    // refuse is an error and anything they rewrite shows up when the result is compared with the
    // declaration.
    auto request = rebuilt_request(evidence, budget);
    if (!request) {
        return std::unexpected(std::move(request.error()));
    }
    if (!same_selection(request->selection, evidence.selection) ||
        (!std::holds_alternative<ObjectItems>(evidence.selection) && !evidence.legacy_object_view.empty())) {
        return std::unexpected(invalid_input("noncanonical archive selection"));
    }
    auto released = with_target_release(std::move(*request), evidence.requested_target_release);
    if (!released) {
        return std::unexpected(std::move(released.error()));
    }
    // Duplicates are found by shrinkage: three rows of which two are equal leave a set of two,
    // fewer than declared. The owner map is keyed by name and type, so two owners for one object
    // shrink it as well.
    const std::set<LibraryObject> inventory(evidence.inventory.begin(), evidence.inventory.end());
    std::map<ObjectKey, std::string> owners;
    for (const auto& row : evidence.owners) owners.emplace(ObjectKey{row.name, row.object_type}, row.owner);
    if (inventory.empty() || inventory.size() < evidence.inventory.size() || owners.size() < evidence.owners.size()) {
        return std::unexpected(invalid_input("empty or duplicate declared archive evidence"));
    }
    std::set<ObjectKey> object_rows;
    std::size_t object_row_count = 0;
    for (const auto& row : inventory) {
        auto name = canonical_name(row.name);
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        // The length and asterisk tests must come before the substr(1) below: a type of just "*"
        // fails here and never reaches the parser.
        bool valid = *name && (row.member.empty() || inspection::is_native_member_name(row.member)) &&
                     row.object_type.size() > 1 && row.object_type.front() == '*';
        if (valid) {
            auto type = canonical_name(std::string_view(row.object_type).substr(1));
            if (!type) {
                return std::unexpected(std::move(type.error()));
            }
            valid = *type;
        }
        if (!valid) {
            return std::unexpected(invalid_input("invalid native identity in declared evidence"));
        }
        // Only rows without a member stand for objects and need an owner. The counter counts rows,
        // not distinct keys, so two rows with the same name and type cannot be covered by one
        // owner.
        if (row.member.empty()) {
            object_rows.emplace(row.name, row.object_type);
            ++object_row_count;
        }
    }
    for (const auto& [key, owner] : owners) {
        auto canonical = canonical_name(owner);
        if (!canonical) {
            return std::unexpected(std::move(canonical.error()));
        }
        if (!*canonical || !object_rows.contains(key)) {
            return std::unexpected(invalid_input("invalid declared saved owner"));
        }
    }
    // Each owner was matched to an object row above, so equal counts mean that no object lacks
    // one. Three object rows with two owners pass the loop and fail here.
    if (object_row_count != owners.size()) {
        return std::unexpected(invalid_input("missing declared saved owner"));
    }
    if (auto exact = check_exact_selection(inventory, evidence.selection); !exact) {
        return exact;
    }
    if (members::evidence_estimate(*released, inventory, owners) > members::kEvidenceBudget) {
        return std::unexpected(data_error("portable archive evidence exceeds the 7 MiB metadata budget"));
    }
    return {};
}

// The evidence is moved into the result only after validation has read it, and the budget goes
// with it because the length was checked against that limit.
zezuz::Result<CheckedEvidence> inspect_manifest(ArchiveEvidence evidence, std::uint64_t budget) {
    if (auto valid = validate_manifest(evidence, budget); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return CheckedEvidence{std::move(evidence), budget};
}

zezuz::Result<void> check_exact_selection(const std::set<LibraryObject>& inventory, const ExportSelection& selection) {
    return reports::check_save_report(inventory, selection);
}

// Relies on validate_manifest for the form of the evidence: duplicate rows would simply merge in
// the sets and maps built here.
zezuz::Result<void> check_native_provenance(const ArchiveEvidence& evidence, const inspection::InspectedSave& save) {
    const bool library_save = std::holds_alternative<LibrarySelection>(evidence.selection);
    // The two sides must agree in both directions: a whole-library selection needs SAVLIB, and an
    // object or member selection must not have it.
    if (save.library != evidence.source_library || library_save != (save.save_command == "SAVLIB")) {
        return std::unexpected(data_error("native archive differs from declared source or save kind"));
    }
    std::set<LibraryObject> actual(save.members.begin(), save.members.end());
    for (const auto& object : save.objects) actual.insert(object.identity);
    const std::set<LibraryObject> declared(evidence.inventory.begin(), evidence.inventory.end());
    if (actual == declared) {
        std::map<ObjectKey, std::string> declared_owners;
        for (const auto& row : evidence.owners) declared_owners[ObjectKey{row.name, row.object_type}] = row.owner;
        std::map<ObjectKey, std::string> actual_owners;
        for (const auto& object : save.objects) {
            actual_owners[ObjectKey{object.identity.name, object.identity.object_type}] = object.owner;
        }
        if (actual_owners != declared_owners) {
            return std::unexpected(data_error("native archive saved owners differ: actual " +
                                              first_owners(actual_owners, declared_owners) + "; expected " +
                                              first_owners(declared_owners, actual_owners)));
        }
        return check_exact_selection(actual, evidence.selection);
    }
    // Tests both directions, and one differing row with a national member name is enough. A
    // declared "A#1" against a saved "AÄ1" counts; a missing "ABC" does not and is reported as an
    // ordinary difference below. With a CCSID present this test is skipped.
    const auto national_difference = [&] {
        if (evidence.source_name_ccsid) return false;
        const auto differs = [](const std::set<LibraryObject>& a, const std::set<LibraryObject>& b) {
            return std::any_of(a.begin(), a.end(),
                               [&](const LibraryObject& row) { return !b.contains(row) && !plain_member_name(row.member); });
        };
        return differs(actual, declared) || differs(declared, actual);
    };
    if (national_difference()) {
        return std::unexpected(zezuz::error::with_category(
            zezuz::error::ErrorCategory::Unsupported,
            base::IoError(base::IoErrorKind::Unsupported,
                          "legacy package lacks sourceNameCcsid; differing national member names cannot be reconciled "
                          "without guessing")));
    }
    return std::unexpected(data_error("native archive inventory differs: missing " + first_rows(declared, actual) +
                                      "; unexpected " + first_rows(actual, declared)));
}

zezuz::Result<ObjectSnapshot> check_saved_library(const inspection::InspectedSave& save) {
    ObjectSnapshot description;
    description.name = save.library;
    description.library = "QSYS";
    description.object_type = "LIB";
    description.asp = 1;
    for (const auto& object : save.objects) {
        // Without a *LIB entry, as in a SAVOBJ save, attribute, owner and text keep their
        // defaults. The search can stop at the first one because check_native_save refuses a
        // second.
        if (object.identity.object_type != "*LIB") continue;
        if (object.identity.attribute != "PROD" && object.identity.attribute != "TEST") {
            return std::unexpected(data_error("unsupported saved library attribute"));
        }
        description.attribute = object.identity.attribute;
        description.owner = object.owner;
        description.text = object.text;
        break;
    }
    return description;
}

}  // namespace rudiv::transfer::import
