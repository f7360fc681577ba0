#include "rudiv/src/transfer/plans.hpp"

#include "base/error.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <algorithm>

namespace rudiv::transfer::destination_library {

namespace {
std::string_view policy_text(CreationPolicy policy) {
    return policy == CreationPolicy::CreateIfMissing ? "createIfMissing" : "existingOnly";
}
}  // namespace

boost::json::object library_plan_json(const DestinationPlan& plan) {
    return boost::json::object{{"action", plan.exists ? "reuse" : "create"},
                               {"destination", plan.destination},
                               {"exists", plan.exists},
                               {"policy", policy_text(plan.policy)}};
}

boost::json::value optional_library_plan_json(const std::optional<DestinationPlan>& plan) {
    if (!plan) {
        return nullptr;
    }
    return library_plan_json(*plan);
}

boost::json::array container_plans_json(const std::vector<PlanItem>& items) {
    boost::json::array out;
    for (const auto& item : items) {
        out.push_back(boost::json::object{
            {"destination", item.destination}, {"exists", item.exists}, {"source", item.source}});
    }
    return out;
}

}  // namespace rudiv::transfer::destination_library

namespace rudiv::transfer::archive_import {

boost::json::array inventory_json(const std::vector<LibraryObject>& rows) {
    boost::json::array out;
    for (const auto& row : rows) {
        out.push_back(boost::json::object{{"attribute", row.attribute},
                                          {"member", row.member},
                                          {"name", row.name},
                                          {"objectType", row.object_type}});
    }
    return out;
}

boost::json::array objects_json(const std::vector<inspection::SavedObject>& rows) {
    boost::json::array out;
    for (const auto& row : rows) {
        out.push_back(boost::json::object{{"attribute", row.identity.attribute},
                                          {"name", row.identity.name},
                                          {"objectType", row.identity.object_type},
                                          {"owner", row.owner},
                                          {"text", row.text}});
    }
    return out;
}

}  // namespace rudiv::transfer::archive_import

namespace rudiv::transfer::import {

zezuz::Result<ImportOptions> check_source_file_policy(std::string_view destination, bool overwrite,
                                                                  std::optional<CreationPolicy> member_container_policy,
                                                                  bool members_package,
                                                                  std::optional<CreationPolicy> library_creation_policy) {
    if (!members_package && member_container_policy) {
        return std::unexpected(invalid_input("Source-file creation policy requires a members package"));
    }
    if (destination.empty()) {
        return std::unexpected(invalid_input("restore destination is required"));
    }
    return ImportOptions{std::string(destination), overwrite, member_container_policy,
                                     library_creation_policy};
}

}  // namespace rudiv::transfer::import

namespace rudiv::transfer {

void members::clear_publication_paths(std::vector<std::string>& recovery_paths, const std::string& candidate_path,
                                      const std::optional<std::string>& backup, const std::string& library,
                                      const std::string& file) {
    std::erase(recovery_paths, candidate_path);
    if (backup) {
        clear_member_path(recovery_paths, library, file, *backup);
    }
}

void members::clear_member_path(std::vector<std::string>& recovery_paths, const std::string& library,
                                const std::string& file, const std::string& member) {
    std::erase(recovery_paths, "/QSYS.LIB/" + library + ".LIB/" + file + ".FILE/" + member + ".MBR");
}

void inspection::append_listing_rows(std::vector<SaveFileRow>& rows,
                                     std::span<const std::span<const std::uint8_t>> entries, std::uint16_t ccsid) {
    for (const auto entry : entries) {
        rows.push_back(SaveFileRow{{entry.begin(), entry.end()}, ccsid});
    }
}

void logical::add_logical_member_identities(std::set<LibraryObject>& identities, const std::string& file,
                                            const std::set<std::string>& members) {
    for (const auto& member : members) {
        identities.insert(LibraryObject{file, "*FILE", member, "LF"});
    }
}

std::set<LibraryObject> restore::with_library_attribute(const std::set<LibraryObject>& identities,
                                                        const std::string& attribute) {
    std::set<LibraryObject> out;
    for (auto identity : identities) {
        if (identity.object_type == "*LIB") {
            identity.attribute = attribute;
        }
        out.insert(std::move(identity));
    }
    return out;
}

std::set<ObjectKey> restore::saved_object_pairs(const std::set<LibraryObject>& identities) {
    std::set<ObjectKey> pairs;
    for (const auto& identity : identities) {
        if (identity.member.empty() && identity.object_type != "*LIB") {
            pairs.emplace(identity.name, identity.object_type);
        }
    }
    return pairs;
}

}  // namespace rudiv::transfer
