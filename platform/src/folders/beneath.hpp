#pragma once
// Paths resolved beneath an open folder through descriptors, so that what is
// checked is what is then used. The folder is opened once; each component is
// opened from the folder before it without following a link
// (O_NOFOLLOW), and a link met on the way is read and its target walked in
// its place: a relative target from the link's folder, an absolute one only
// when it names a place under the root's own path. ".." never goes above the
// root. Another process that swaps a folder on the path for a link between
// two steps changes which folder the walk reaches, never whether it stays
// beneath the root: the folder finally reached is held open, and files are
// opened, created and renamed relative to that descriptor.
//
// Blocking system calls; safe from any thread (nothing shared).

#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::folders {

// An open folder to resolve beneath, and its absolute, link-free path (the
// place absolute link targets are measured against; empty: an absolute
// target always leaves it).
struct Root {
    int fd = -1;
    std::string_view path;
};

struct BeneathError {
    enum class Kind {
        Escapes,  // the path or a link on it leads outside the root
        System,   // a system call failed (`os_code`), for instance ENOENT
    };
    Kind kind = Kind::System;
    int os_code = 0;
    // The path walked up to the failure, relative to the root, links
    // replaced by what they named ("" at the root).
    std::string reached;
};

struct WalkOptions {
    // Missing folders on the way are made (mode 0777, narrowed by the umask).
    bool create_folders = false;
    // A link as the last component is read and walked too; otherwise the
    // link itself is the result.
    bool follow_final = true;
    // Links read in one walk before it gives up with ELOOP.
    int max_links = 40;
    // Follow only links owned by this process's user or by root, as the
    // system does in shared sticky folders: a link another local user put on
    // the way (in a folder of theirs) is Escapes, so they cannot steer where
    // the walk goes.
    bool own_links_only = false;
};

// Where a path leads: the folder that holds its last component (held open)
// and that component's name, "." when the path names the folder itself.
struct Located {
    base::UniqueFd folder;
    std::string name;
    // The path walked, relative to the root, links replaced ("" for the root).
    std::string relative;
    // Whether `name` was present when it was looked at.
    bool exists = false;
};

// Walks `relative` (components separated by "/"; "", "." skipped; an
// absolute path counts from the root) beneath `root`. A missing last
// component is not an error (`exists` false); a missing folder before it is
// ENOENT unless `create_folders`.
std::expected<Located, BeneathError> locate_beneath(Root root, std::string_view relative, WalkOptions options = {});

// Opens the located name itself, never through a link (a link put there
// since it was located fails with ELOOP): `flags` | O_NOFOLLOW | O_CLOEXEC.
std::expected<base::UniqueFd, int> open_located(const Located& at, int flags, mode_t mode = 0);

// locate_beneath, then open_located; a missing last component is ENOENT
// unless `flags` hold O_CREAT.
std::expected<base::UniqueFd, BeneathError> open_beneath(Root root, std::string_view relative, int flags,
                                                        WalkOptions options = {}, mode_t mode = 0);

// The sub-folder `name` of the open folder `folder`, never through a link,
// readable (for listing): ENOTDIR or ELOOP for anything else.
std::expected<base::UniqueFd, int> open_subfolder(int folder, const char* name);

// The folder `path` (absolute, or from the working folder) names, opened
// once and held, so that what is made and renamed in it afterwards stays
// there whatever the path comes to name: walked from "/" with only the
// user's own and root's links followed (`own_links_only`), missing folders
// made when `create`. The descriptor (readable) and its link-free path.
struct HeldFolder {
    base::UniqueFd fd;
    std::string path;
};
std::expected<HeldFolder, BeneathError> hold_folder(std::string_view path, bool create);

struct FolderEntry {
    std::string name;
    unsigned char type = 0;  // DT_* as the folder gave it (DT_UNKNOWN: look with fstatat)
};

// The names in an open folder ("." and ".." left out), in the order the
// system gives them; the folder's descriptor stays open and unchanged.
std::expected<std::vector<FolderEntry>, int> read_folder_entries(int folder);

// Removes the folder `name` of the open folder `folder` and everything in
// it, every step relative to a descriptor opened without following a link:
// links are removed, never followed, also one swapped in for a folder while
// the removal runs (that folder is then left alone). An errno value on
// failure (ELOOP past 512 levels), 0 on success.
int remove_tree_at(int folder, const std::string& name);
// The same for everything in the open folder, which stays.
int remove_folder_contents(int folder);

}  // namespace platform::folders
