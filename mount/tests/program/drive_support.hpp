#pragma once
// What the real-mount checks of the drive share: the host's library of
// source files, whole reads, shell runs and the check scripts.

#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace program_test {

// A host-sim configuration with an IFS root and `library`, whose source files
// `files` each hold HELLO and ORDERS.
inline boost::json::object source_library_config(const std::string& library, const std::string& text,
                                                 const std::vector<std::string>& files) {
    boost::json::array described;
    for (const auto& name : files) {
        described.push_back(
            {{"name", name},
             {"recordLength", 92},
             {"ccsid", 37},
             {"text", "RPG"},
             {"members",
              {{{"name", "HELLO"}, {"type", "RPGLE"}, {"text", "Say hello"}, {"lines", {"**FREE", "dsply 'hello';"}}},
               {{"name", "ORDERS"}, {"type", "RPGLE"}, {"text", "Orders"}, {"lines", {"**FREE"}}}}}});
    }
    return {{"ifsRoot", "ifs"},
            {"libraries", {{{"name", library}, {"text", text}, {"sourceFiles", std::move(described)}}}}};
}

// Read in blocks up to the end (through the drive, or of a plain file): a
// character at a time, the sanitized tests spent seconds here.
inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0) text.append(block, static_cast<std::size_t>(in.gcount()));
    return text;
}

// The command line that runs a check script of mount/tests/program/python
// with python3; none when python3 cannot import `module`.
inline std::optional<std::string> python_check(const std::string& module, const std::string& script) {
    const std::string python = base::testing::python3();
    if (std::system((python + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    const std::filesystem::path path =
        std::filesystem::path(base::testing::build_path(QV_SOURCE_DIR)) / "mount/tests/program/python" / script;
    return python + " '" + path.string() + "'";
}

struct ShellRun {
    int status = -1;
    std::string out;
    std::string err;
};

}  // namespace program_test
