#pragma once
// Which local folders each application's web views may read through the
// local-file ("asset") protocol. A grant names one application and one
// folder: the folder of a local view entry of that application's manifest
// (replaced as a whole by every discovery, so a grant lasts only until the
// next one) or of a local window entry it opened (kept while the
// application stays registered). The protocol's handler asks with the
// application of the calling web view, never with one a page names.
//
// Thread-safe: one mutex, held for a lookup or an update only.

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::application {

using FolderGrants = std::map<std::string, std::set<std::filesystem::path>, std::less<>>;

class LocalFileGrants {
public:
    // Discovery: the view-entry folders by application; window grants of
    // applications not in `registered` are withdrawn too.
    void replace_view_grants(FolderGrants view_folders, const std::set<std::string, std::less<>>& registered);
    // A local window entry's folder, for that application.
    void grant_window_folder(std::string_view id, const std::filesystem::path& folder);
    // The folders `id` may read below (both kinds), sorted.
    std::vector<std::filesystem::path> folders_of(std::string_view id) const;
    // `canonical_file` lies below a folder granted to `id`.
    bool allows(std::string_view id, const std::filesystem::path& canonical_file) const;

private:
    mutable std::mutex lock_;
    FolderGrants views_;
    FolderGrants windows_;
};

}  // namespace quovanta::application
