/*
 * Builds package folders and manifest texts for the tests, and runs Node scripts. PackageTree
 * places everything under one temporary folder and makes missing parents first. manifest_json
 * edits a valid list of members and joins it into one object, a text that make_package can write
 * next to an index.html. run_node and have_node_package look in the same node_modules folder, so a
 * test can ask for a package before it runs a script that needs it.
 */
#include "package_fixture.hpp"


namespace quovanta_test {

namespace fs = std::filesystem;

fs::path PackageTree::file(const std::string& relative, std::string_view text) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    write_file(path, text);
    return path;
}

fs::path PackageTree::folder(const std::string& relative) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path);
    return path;
}

fs::path PackageTree::link(const std::string& relative, const fs::path& target) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    // The target need not exist, but a second link at the same path throws.
    fs::create_symlink(target, path);
    return path;
}

std::string manifest_json(const ManifestChanges& changes) {
    std::vector<std::pair<std::string, std::string>> members = {
        {"manifestVersion", "1"},
        {"id", "\"my-app\""},
        {"name", "\"My App\""},
        {"version", "\"1.0.0\""},
        {"publisher", "\"Quovanta tests\""},
        {"engines", R"({"quovanta":"^1.0.0"})"},
        {"main", "\"./index.html\""},
        {"contributes", "{}"},
    };
    // A replaced member keeps its place, so the columns expected by the manifest tests stay valid.
    // If a name is given twice, the later value wins.
    for (const auto& [name, value] : changes) {
        auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
        if (it == members.end()) members.emplace_back(name, value);
        else it->second = value;
    }
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : members) {
        if (value.empty()) continue;
        // Tied to what was written and not to the index, so removing the first member leaves no
        // leading comma.
        if (!first) out += ",";
        first = false;
        out += "\"" + name + "\":" + value;
    }
    return out + "}";
}

fs::path make_package(const fs::path& root, const std::string& name, const std::string& manifest) {
    const fs::path folder = root / name;
    fs::create_directories(folder / "dist");
    write_file(folder / "index.html", "<p>hi</p>");
    write_file(folder / "quovanta.package.json", manifest);
    return folder;
}

bool have_node_package(const std::string& name) {
    return fs::exists(fs::path(source_dir()) / "tools/node/node_modules" / name / "package.json");
}

std::optional<std::string> run_node(const std::string& script, const std::string& input) {
    // Must stay in scope until run_script returns, as Node finds its packages through it.
    ScopedEnv modules("NODE_PATH", (fs::path(source_dir()) / "tools/node/node_modules").string());
    return run_script("node", "check.js", script, input);
}

}  // namespace quovanta_test
