#pragma once
// Opens a save package chosen on the workstation: proves its exact shape,
// reads its manifest strictly, and extracts its save file into a private
// temporary file while checking length, CRC-32 and SHA-256.
//
// Linux has no share modes that would keep others from changing the package
// while it is read. The package is opened without following a final symbolic
// link, its identity (device, inode, size, modification time) is compared
// before and after, and the content is held to its CRC-32, SHA-256 and
// package id. What remains: a writer that changes bytes in place and restores
// the modification time within one read is not seen by the identity check;
// the digests still catch any change to the bytes that were extracted.

#include "mount/src/archive_export/package/format.hpp"
#include "mount/src/archive_export/package/temp_file.hpp"

#include "base/error.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::archive_import::package {

struct OpenedPackage {
    voduzo::package::Manifest manifest;
    std::string id;                   // the package id
    boost::json::value description;   // {id, path, manifest, localIntegrityChecked}
    voduzo::package::TempFile save_file;  // the extracted objects.savf; removed when discarded
};

struct OpenOptions {
    std::uint64_t maximum_archive_bytes = 0;
    // The id of an earlier opening; a package whose id differs (digits
    // compared without regard to case) was replaced in between.
    std::optional<std::string> expected_package_id;
    const std::atomic<bool>* cancel = nullptr;
    // Where the extracted save file goes; empty: the system's temporary directory.
    std::filesystem::path temp_directory;
    // The import's checks of the declared evidence, run before anything is
    // extracted and again at the end; none when empty.
    std::function<base::Result<void>(const voduzo::package::Manifest&, std::uint64_t)> check_evidence;
};

// An absolute path whose file name ends in ".savfx" (any case) after a
// stem; open_package refuses every other path with kChoosePackagePath.
bool is_package_path(const std::filesystem::path& path);
inline constexpr std::string_view kChoosePackagePath = "Choose an absolute .savfx package path";

base::Result<OpenedPackage> open_package(const std::string& path, const OpenOptions& options);

}  // namespace voduzo::archive_import::package
