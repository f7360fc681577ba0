#pragma once
// The JSON forms of destination plans, plan items and inventories that the
// tool modes write (keys in ascending byte order when written with
// base::json::write_sorted), the restore-destination options of an archive
// import, and the small list operations the transfer steps share.

#include "ZEZUZ/src/error/error.hpp"
#include "rudiv/src/transfer/import/destination.hpp"
#include "rudiv/src/transfer/import/inspection.hpp"
#include "rudiv/src/transfer/reports.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace rudiv::transfer::destination_library {

struct DestinationPlan {
    std::string destination;
    bool exists = false;
    CreationPolicy policy = CreationPolicy::ExistingOnly;
};

struct PlanItem {
    std::string source;
    std::string destination;
    bool exists = false;
};

boost::json::object library_plan_json(const DestinationPlan& plan);
boost::json::value optional_library_plan_json(const std::optional<DestinationPlan>& plan);
boost::json::array container_plans_json(const std::vector<PlanItem>& items);

}  // namespace rudiv::transfer::destination_library

namespace rudiv::transfer::archive_import {

boost::json::array inventory_json(const std::vector<LibraryObject>& rows);
boost::json::array objects_json(const std::vector<inspection::SavedObject>& rows);

}  // namespace rudiv::transfer::archive_import

namespace rudiv::transfer::import {

zezuz::Result<ImportOptions> check_source_file_policy(std::string_view destination, bool overwrite,
                                                                  std::optional<CreationPolicy> member_container_policy,
                                                                  bool members_package,
                                                                  std::optional<CreationPolicy> library_creation_policy);

}  // namespace rudiv::transfer::import

namespace rudiv::transfer {

namespace members {
void clear_publication_paths(std::vector<std::string>& recovery_paths, const std::string& candidate_path,
                             const std::optional<std::string>& backup, const std::string& library,
                             const std::string& file);
void clear_member_path(std::vector<std::string>& recovery_paths, const std::string& library, const std::string& file,
                       const std::string& member);
}  // namespace members

namespace inspection {
void append_listing_rows(std::vector<SaveFileRow>& rows, std::span<const std::span<const std::uint8_t>> entries,
                         std::uint16_t ccsid);
}  // namespace inspection

namespace logical {
void add_logical_member_identities(std::set<LibraryObject>& identities, const std::string& file,
                                   const std::set<std::string>& members);
}  // namespace logical

namespace restore {
std::set<LibraryObject> with_library_attribute(const std::set<LibraryObject>& identities, const std::string& attribute);
std::set<ObjectKey> saved_object_pairs(const std::set<LibraryObject>& identities);
}  // namespace restore

}  // namespace rudiv::transfer
