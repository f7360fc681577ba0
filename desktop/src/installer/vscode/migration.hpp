#pragma once
// Moving the product's editor extensions to the split set: the payload
// folder's three .vsix files (described by extension.json, each checked by
// size, SHA-256 digest and its own package manifest) are installed through
// the editor's command-line program, confirmed by its listing, and only
// then are the two earlier extensions uninstalled. migration-result.json in
// the payload folder records the outcome of every run.
//
// A .vsix is installed from a private copy of the bytes that were verified
// (in a folder only this user can reach), never from the payload's own path,
// which another program could replace after the check.
//
// The editor's program: a path with a slash is used as given; a bare name
// (code, code-insiders or codium) is looked up on PATH.

#include "desktop/src/installer/vscode/version.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::installer {

struct PayloadExtension {
    std::string id;
    vscode::Version version;
    std::string file;
    std::string sha256;
    // The verified bytes' private copy.
    std::filesystem::path verified_copy;
};

struct Bundle {
    std::uint32_t version = 0;
    std::vector<std::string> replaces;
    std::vector<PayloadExtension> extensions;
};

using InstalledVersions = std::map<std::string, vscode::Version>;

// `private_folder` receives the verified copies.
std::expected<Bundle, std::string> read_migration_payload(const std::filesystem::path& payload, const std::filesystem::path& private_folder);

std::expected<InstalledVersions, std::string> parse_installed_extensions(std::string_view listing);

std::expected<void, std::string> verify_replacement_set(const std::vector<PayloadExtension>& extensions, const InstalledVersions& installed);

// The editor program's standard output, or an error text.
std::expected<std::string, std::string> vscode_cli(const std::string& launcher, const std::optional<std::string>& profile,
                                                   const std::vector<std::string>& arguments);

std::expected<void, std::string> migrate_vscode_extensions(const std::filesystem::path& payload, const std::string& launcher,
                                                           const std::optional<std::string>& profile);

}  // namespace quovanta::installer
