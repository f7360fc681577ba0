#pragma once
// The save package: one ZIP file of exactly two stored entries, the save file
// `objects.savf` and its evidence `manifest.json`, in one fixed byte layout.
// The writer produces nothing else and the reader accepts nothing else, so a
// package is never interpreted loosely. This header holds what both sides
// share: the layout's constants, the manifest's typed form and its compact
// sorted-key text, the package id and the streaming digests.

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "base/zip/central_directory.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace voduzo::package {

inline constexpr std::string_view kArchiveEntry = "objects.savf";
inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kFormat = "quovanta-save";
inline constexpr std::string_view kApplication = "Quovanta";
inline constexpr std::string_view kAdapterVersion = "0.1.0";

// The ZIP format's signatures and record sizes, as the directory reader has
// them.
using base::zip::kCentralHeaderSignature;
using base::zip::kCentralHeaderSize;
using base::zip::kEndSignature;
using base::zip::kEndSize;
using base::zip::kLocalHeaderSignature;
using base::zip::kLocalHeaderSize;
using base::zip::kZip64EndSignature;
using base::zip::kZip64EndSize;
using base::zip::kZip64ExtraId;
using base::zip::kZip64LocatorSignature;
using base::zip::kZip64LocatorSize;
inline constexpr std::uint16_t kDosTime = 0x0000;
inline constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
inline constexpr std::size_t kMaxDirectoryBytes = 65536;
inline constexpr std::size_t kMaxManifestBytes = 8u * 1024 * 1024;
inline constexpr std::size_t kChunkBytes = 65536;
inline constexpr std::uint64_t kSaveRecordBytes = 528;
inline constexpr std::uint64_t kMaxCreatedSeconds = 253402300799;  // 9999-12-31T23:59:59Z
inline constexpr std::size_t kMaxAdapterVersionBytes = 128;

enum class SelectionKind { Library, Objects, Members };

struct ObjectItem {
    std::string name;
    std::string object_type;
    friend bool operator==(const ObjectItem&, const ObjectItem&) = default;
};

// One row of the save's inventory (`savedInventory`).
struct Inventory {
    std::string name;
    std::string object_type;
    std::string member;
    std::string attribute;
    friend bool operator==(const Inventory&, const Inventory&) = default;

    // One element of the list: an object with exactly the keys name,
    // objectType, member and attribute, each a string, or an array of four
    // strings in that order. `where` names the list in error texts.
    static base::Result<Inventory> deserialize(const boost::json::value& element, std::string_view where);
};

// One row of the save's owners (`savedOwners`).
struct Owner {
    std::string name;
    std::string object_type;
    std::string owner;
    friend bool operator==(const Owner&, const Owner&) = default;

    // The same with the keys name, objectType and owner (or three strings).
    static base::Result<Owner> deserialize(const boost::json::value& element, std::string_view where);
};

// What the manifest records about one save: the selection, how it was saved
// and which archive belongs to it. `objects` is used by an objects selection,
// `members` (member names) by a members selection.
struct Manifest {
    std::uint64_t created_at_unix_seconds = 0;
    std::string adapter_version{kAdapterVersion};
    SelectionKind kind = SelectionKind::Library;
    std::string source_library;
    std::string source_file;
    std::vector<ObjectItem> objects;
    std::vector<std::string> members;
    std::string requested_target_release;
    std::vector<Inventory> inventory;
    std::vector<Owner> owners;
    std::optional<std::uint16_t> source_name_ccsid;
    std::uint64_t archive_bytes = 0;
    std::string archive_sha256;  // 64 lower-case hexadecimal digits
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// 1 for an objects selection, 2 for a library or members selection.
std::uint32_t manifest_version(SelectionKind kind);

// The manifest as stored: compact JSON, keys in ascending byte order at every
// level, no trailing newline. Fails only on text that is not UTF-8.
base::Result<std::string> manifest_text(const Manifest& manifest);

// SHA-256 of the stored manifest bytes followed by the archive digest text,
// as lower-case hexadecimal: one package's content.
std::string package_id(std::string_view manifest_bytes, std::string_view archive_sha256);

// A streaming SHA-256 (lower-case hexadecimal result).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    std::string hex();

private:
    void* context_;
};

// A streaming CRC-32 as ZIP uses it.
class Crc32 {
public:
    void update(const void* data, std::size_t size);
    std::uint32_t value() const { return value_; }

private:
    std::uint32_t value_ = 0;
};

// An open descriptor closed when it goes out of scope (negative: none).
using Fd = base::UniqueFd;

// Whole-buffer positional I/O on a descriptor: an interrupted call is
// retried; a short read (end of file) is an error.
base::Result<void> read_exact_at(int fd, void* data, std::size_t size, std::uint64_t offset);
base::Result<void> write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace voduzo::package

namespace voduzo::archive_export::package {

// The manifest's item lists, the one writer of them (the import's report
// shows the same items): objects as {name, objectType}, members as {name},
// inventory rows as {name, objectType, member, attribute}, owner rows as
// {name, objectType, owner}, order kept.
boost::json::array object_items_json(const std::vector<voduzo::package::ObjectItem>& items);
boost::json::array member_items_json(const std::vector<std::string>& members);
boost::json::array saved_inventory_json(const std::vector<voduzo::package::Inventory>& rows);
boost::json::array saved_owners_json(const std::vector<voduzo::package::Owner>& rows);

}  // namespace voduzo::archive_export::package
