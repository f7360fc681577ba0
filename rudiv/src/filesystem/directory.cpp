#include "rudiv/src/filesystem/directory.hpp"

namespace rudiv::filesystem::directory {

std::string join_child_path(std::string_view parent, std::string_view name) {
    std::string out;
    if (parent != "/") out = parent;
    out += '/';
    out += name;
    return out;
}

}  // namespace rudiv::filesystem::directory
