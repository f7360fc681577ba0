#include "rudiv/src/transfer/import/evidence.hpp"

#include "base/error.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <algorithm>
#include <map>

namespace rudiv::transfer::import {

namespace {

std::string debug_of(const LibraryObject& o) {
    return "LibraryObject { name: " + base::debug_quote(o.name) + ", object_type: " + base::debug_quote(o.object_type) +
           ", member: " + base::debug_quote(o.member) + ", attribute: " + base::debug_quote(o.attribute) + " }";
}

std::string first_rows(const std::set<LibraryObject>& from, const std::set<LibraryObject>& without) {
    std::string out = "[";
    std::size_t n = 0;
    for (const auto& row : from) {
        if (without.contains(row)) continue;
        if (n == 10) break;
        out += (n++ ? ", " : "") + debug_of(row);
    }
    return out + "]";
}

std::string first_owners(const std::map<ObjectKey, std::string>& from, const std::map<ObjectKey, std::string>& other) {
    std::string out = "[";
    std::size_t n = 0;
    for (const auto& [key, owner] : from) {
        const auto there = other.find(key);
        if (there != other.end() && there->second == owner) continue;
        if (n == 10) break;
        out += (n++ ? ", " : "") + std::string("((") + base::debug_quote(key.first) + ", " +
               base::debug_quote(key.second) + "), " + base::debug_quote(owner) + ")";
    }
    return out + "]";
}

bool plain_member_name(std::string_view member) {
    return std::all_of(member.begin(), member.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && c != '#' && c != '$' && c != '@';
    });
}

}  // namespace

zezuz::Result<void> check_exact_selection(const std::set<LibraryObject>& inventory, const ExportSelection& selection) {
    return reports::check_save_report(inventory, selection);
}

zezuz::Result<void> check_native_provenance(const ArchiveEvidence& evidence, const inspection::InspectedSave& save) {
    const bool library_save = std::holds_alternative<LibrarySelection>(evidence.selection);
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
