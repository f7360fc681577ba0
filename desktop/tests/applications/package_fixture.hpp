#pragma once
// What the application package tests share: a private folder to build
// package trees in, a manifest built from a valid one with keys changed,
// and Node run on a script (the reference implementations' side).

#include "desktop/tests/support.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quovanta_test {

// A folder tree under a private temporary folder.
class PackageTree {
public:
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& relative) const { return dir_.path() / relative; }
    // The file and its missing folders.
    std::filesystem::path file(const std::string& relative, std::string_view text = "x");
    std::filesystem::path folder(const std::string& relative);
    std::filesystem::path link(const std::string& relative, const std::filesystem::path& target);

private:
    TempDir dir_;
};

// A valid manifest's members in order; a change replaces a member's raw
// JSON value, an empty value removes the member, and a new name is added
// at the end.
using ManifestChanges = std::vector<std::pair<std::string, std::string>>;
std::string manifest_json(const ManifestChanges& changes = {});

// The package `name` in `root` with `manifest` and the files it names
// (index.html, a folder dist/).
std::filesystem::path make_package(const std::filesystem::path& root, const std::string& name, const std::string& manifest);

// `node` on `script` (packages resolved from the test tools'
// node_modules), `input` on its standard input; none without node.
std::optional<std::string> run_node(const std::string& script, const std::string& input);
// Whether the test tools hold that npm package.
bool have_node_package(const std::string& name);

}  // namespace quovanta_test
