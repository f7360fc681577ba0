#pragma once
// Reads a whole file the test itself made (a CA bundle of host-sim, say).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zezuz::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace zezuz::testing
