#pragma once
// The installed applications' file work: the resolution of the paths they
// give, whole-text reads with a size bound, folder commands, and text
// writes that publish whole files only (a new file beside the target,
// flushed, checked, renamed into place, the folder flushed), with an
// optional expected-contents guard and a backup copy.
//
// Resolution confines nothing: what limits an application's file access is
// its permission, checked by the command before any path is resolved.

#include "desktop/src/packages/application/registry.hpp"

#include "base/unique_fd.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::sdk::fs {

// The largest file a read takes into memory.
inline constexpr std::size_t kMaxReadBytes = std::size_t(16) << 20;

// Environment references (%NAME%, then $NAME, ${NAME}, ${NAME:-default},
// $$), a leading "~" for the home folder, and a relative result joined onto
// the application's main folder. Touches nothing on disk.
std::expected<std::filesystem::path, std::string> resolve_path(std::string_view application_id, std::string_view path,
                                                               const application::ApplicationPackageRegistry& registry);

// The whole file as UTF-8 text, at most kMaxReadBytes: "could not read
// <path>: <error>".
std::expected<std::string, std::string> read_text_task(const std::filesystem::path& path);

// As read_text_task; none when the file (or a folder on its path) is missing.
std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path);

// Whether the path's metadata can be read, following links.
bool exists(const std::filesystem::path& path);

std::expected<void, std::string> create_dir_task(const std::filesystem::path& path);
std::expected<void, std::string> remove_dir_task(const std::filesystem::path& path);
std::expected<void, std::string> rename_task(const std::filesystem::path& from, const std::filesystem::path& to);

struct DirectoryEntry {
    std::string name;
    std::string path;
    bool is_file = false;
    bool is_directory = false;
};

// The folder's entries, links neither followed nor counted as files or
// folders, sorted by their lower-cased names (stable).
std::expected<std::vector<DirectoryEntry>, std::string> read_dir_task(const std::filesystem::path& path);

// A file that must not exist yet, with all of `bytes` in it, flushed to the
// disk; removed again when writing or flushing fails. `mode` as open(2)
// takes it (narrowed by the umask). The `_at` form makes `name` in the open
// folder `folder`, never through a link.
std::expected<base::UniqueFd, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                          unsigned mode = 0666);
std::expected<base::UniqueFd, std::string> write_new_file_at(int folder, const std::string& name,
                                                             std::string_view bytes, unsigned mode = 0666);

// A fresh random version-4 UUID, hyphenated, for temporary names.
std::string fresh_uuid();

// Flushes a folder, so that names made or renamed in it survive a crash.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// platform::folders::hold_folder, with its refusals as texts.
struct HeldFolder {
    base::UniqueFd fd;
    std::filesystem::path path;
};
std::expected<HeldFolder, std::string> hold_folder(const std::filesystem::path& folder, bool create);

// Removes its file when it goes away, ignoring failures (a staged file
// that was not published).
class TempFileGuard {
public:
    explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    // `name` in the open folder `folder` (which must outlive the guard).
    TempFileGuard(int folder, std::string name) : folder_(folder), path_(std::move(name)) {}
    ~TempFileGuard();
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    // Published: nothing left to remove.
    void disarm() { path_.clear(); }

private:
    int folder_ = -1;
    std::filesystem::path path_;
};

// Moves the staged file to the target in one rename: over the old file when
// the target existed, and never over a file that appeared meanwhile when it
// did not; then flushes the folder. The `_at` form renames within the open
// folder `folder`.
std::expected<void, std::string> publish_replacement(const std::filesystem::path& temporary,
                                                     const std::filesystem::path& target, bool existed);
std::expected<void, std::string> publish_replacement_at(int folder, const std::string& temporary,
                                                        const std::string& target, bool existed);

// What the target must hold before the write: a text, or nothing at all.
using ExpectedContents = std::optional<std::string>;

// Writes `text` as the target's whole content. With `expected`, the
// target must still hold exactly that (or still be absent); with `backup`,
// the old text is first copied to that new file in the target's folder.
// All writes of the program are serialised. The target as written (its
// canonical folder joined with its name) on success.
std::expected<std::filesystem::path, std::string> write_text_atomic(const std::filesystem::path& target,
                                                                    std::string_view text,
                                                                    const std::optional<ExpectedContents>& expected,
                                                                    const std::optional<std::filesystem::path>& backup);

}  // namespace quovanta::sdk::fs
