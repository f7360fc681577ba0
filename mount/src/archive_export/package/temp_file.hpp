#pragma once
// Private temporary files of the package layer: created exclusively (an
// existing name is never reused), owner-only (0600), named by a prefix, six
// random letters and digits and a suffix, and removed when discarded unless
// published onto their destination.

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace voduzo::package {

class TempFile {
public:
    static base::Result<TempFile> create(const std::filesystem::path& directory, std::string_view prefix,
                                         std::string_view suffix);
    TempFile() = default;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    // Flushes the file's data to the disk.
    base::Result<void> sync() const;
    // Moves the file onto `destination`: with `replace` in one rename that
    // replaces what is there, otherwise only when nothing is there
    // (renameat2 RENAME_NOREPLACE, or link and unlink where the file system
    // lacks it). Then flushes the directory. Afterwards the file is no longer
    // removed when discarded.
    base::Result<void> publish(const std::filesystem::path& destination, bool replace);

private:
    void discard() noexcept;
    std::filesystem::path path_;
    int fd_ = -1;
};

// Flushes a directory's entries to the disk.
base::Result<void> sync_directory(const std::filesystem::path& directory);

}  // namespace voduzo::package
