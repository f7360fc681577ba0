#pragma once
// Child paths of the drive's directory listings.

#include <string>
#include <string_view>

namespace rudiv::filesystem::directory {

// "/" + name under the root, else parent + "/" + name; no normalisation.
std::string join_child_path(std::string_view parent, std::string_view name);

}  // namespace rudiv::filesystem::directory
