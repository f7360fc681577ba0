/*
 * Writes save-package launches as a JSON array of objects holding just the path; no launches give
 * an empty array.
 */
#include "desktop/src/mount_import/launches.hpp"

#include <boost/json.hpp>

namespace quovanta_lib::mount_import {

std::string to_json(const std::vector<SavePackageLaunch>& launches) {
    boost::json::array out;
    for (const auto& launch : launches) out.push_back(boost::json::object{{"path", launch.path}});
    return boost::json::serialize(out);
}

}  // namespace quovanta_lib::mount_import
